/*
 * Converts between calendar fields, 100-nanosecond file times counted from 1601, and Unix seconds.
 * Calendar arithmetic goes through a day number relative to 1970-01-01, which DaysFromCivil
 * produces and CivilFromDays turns back into a date. UTC conversions pass through the file-time
 * pair, while local ones rely on the C library's time zone data. Unix seconds carry no
 * milliseconds, so UtcToLocal and LocalToUtc copy that field across afterwards.
 */
#include "compat/SystemTime.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <initializer_list>

namespace compat {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), valid for any year.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Eras are 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the March-based year: 1 March is 0, and 1 April is (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself era is 4 and doe
  // 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. The corrections keep an era's
  // last day in it: 146096 - 100 + 4 - 1 = 145999, which gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

// The weekday is not checked, so callers may leave it unset. A leap second, 60, is rejected.
bool ValidDate(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 && st.wMinute <= 59 &&
         st.wSecond <= 59 && st.wMilliseconds <= 999;
}

// The C structure has no milliseconds, so they are zeroed here and callers that know them fill
// them in afterwards.
void FromTm(const std::tm& tm, SYSTEMTIME* out) {
  out->wYear = static_cast<std::uint16_t>(tm.tm_year + 1900);
  out->wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
  out->wDay = static_cast<std::uint16_t>(tm.tm_mday);
  out->wHour = static_cast<std::uint16_t>(tm.tm_hour);
  out->wMinute = static_cast<std::uint16_t>(tm.tm_min);
  out->wSecond = static_cast<std::uint16_t>(tm.tm_sec);
  out->wMilliseconds = 0;
}

// The zone's standard offset from UTC in a year: the smaller of its offsets in January and July.
// The daylight flag cannot tell: some zones' data mark winter as daylight time (a negative
// saving), which would put their standard time an hour ahead of a neighbour whose clocks agree.
bool StandardOffset(int year, long* offset) {
  tzset();
  long least = 0;
  for (unsigned month : {1u, 7u}) {
    const time_t t = static_cast<time_t>(DaysFromCivil(year, month, 1) * 86400 + 43200);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return false;
    // January seeds the minimum, because a start of zero would win over offsets east of UTC: 3600
    // and 7200 must give 3600.
    if (month == 1 || tm.tm_gmtoff < least) least = tm.tm_gmtoff;
  }
  *offset = least;
  return true;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Sunday is 0. The added 7 keeps days before 1970 from going negative: 1969-12-31 is day -1, and
// (-1 + 7 + 4) % 7 = 3, a Wednesday.
int DayOfWeek(int year, int month, int day) {
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FileTime* out) {
  if (!ValidDate(st) || st.wYear > 30827) return false;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  const std::int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond + kEpochDelta1601;
  *out = static_cast<FileTime>(secs) * kFileTimePerSecond + static_cast<FileTime>(st.wMilliseconds) * 10000u;
  return true;
}

bool FileTimeToSystemTime(FileTime ft, SYSTEMTIME* out) {
  if (ft >= 0x8000000000000000ull) return false;
  const std::int64_t secs = static_cast<std::int64_t>(ft / kFileTimePerSecond) - kEpochDelta1601;
  const unsigned ms = static_cast<unsigned>((ft % kFileTimePerSecond) / 10000u);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 second becomes day -1
  // with 86399 seconds, or 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // Values that pass the first check still reach into year 30828, which SystemTimeToFileTime
  // refuses as well. The output is untouched on either failure.
  if (y > 30827) return false;
  out->wYear = static_cast<std::uint16_t>(y);
  out->wMonth = static_cast<std::uint16_t>(m);
  out->wDay = static_cast<std::uint16_t>(d);
  out->wDayOfWeek = static_cast<std::uint16_t>(((days % 7) + 7 + 4) % 7);
  out->wHour = static_cast<std::uint16_t>(rem / 3600);
  out->wMinute = static_cast<std::uint16_t>(rem / 60 % 60);
  out->wSecond = static_cast<std::uint16_t>(rem % 60);
  out->wMilliseconds = static_cast<std::uint16_t>(ms);
  return true;
}

FileTime GetSystemTimeAsFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimespecToFileTime(ts);
}

FileTime TimespecToFileTime(const struct timespec& ts) {
  // The epoch shift comes before the unsigned cast, so times from 1601 to 1970 stay positive; the
  // time must not lie before 1601.
  return static_cast<FileTime>(ts.tv_sec + kEpochDelta1601) * kFileTimePerSecond +
         static_cast<FileTime>(ts.tv_nsec / 100);
}

void GetSystemTime(SYSTEMTIME* out) { FileTimeToSystemTime(GetSystemTimeAsFileTime(), out); }

void GetLocalTime(SYSTEMTIME* out) {
  // One clock reading supplies both the seconds and the milliseconds, so they cannot straddle a
  // second's change.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  const time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  FromTm(tm, out);
  out->wMilliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

// Milliseconds are dropped. The failure value -1 is also the valid second before 1970.
std::int64_t UtcToUnix(const SYSTEMTIME& utc) {
  FileTime ft;
  if (!SystemTimeToFileTime(utc, &ft)) return -1;
  return static_cast<std::int64_t>(ft / kFileTimePerSecond) - kEpochDelta1601;
}

std::int64_t LocalToUnix(const SYSTEMTIME& local, bool standardTime) {
  if (!ValidDate(local)) return -1;
  // Reads the fields as standard time all year. With a zone at UTC+1 and summer time at UTC+2,
  // noon on 1 July gives 11:00 UTC here but 10:00 UTC through mktime below.
  if (standardTime) {
    long offset = 0;
    if (!StandardOffset(local.wYear, &offset)) return -1;
    return DaysFromCivil(local.wYear, local.wMonth, local.wDay) * 86400 + local.wHour * 3600 + local.wMinute * 60 +
           local.wSecond - offset;
  }
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  // A negative flag makes mktime decide from the zone's rules whether daylight time applies on
  // that date.
  tm.tm_isdst = -1;
  tzset();
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) {
    // -1 is also 1969-12-31 23:59:59 UTC; tell them apart by converting back.
    std::tm back{};
    if (!localtime_r(&t, &back) || back.tm_year != local.wYear - 1900) return -1;
  }
  return static_cast<std::int64_t>(t);
}

bool UnixToLocal(std::int64_t seconds, SYSTEMTIME* out) {
  std::tm tm{};
  const time_t t = static_cast<time_t>(seconds);
  tzset();
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1601 || tm.tm_year + 1900 > 30827) {
    // Failure clears the output here, unlike in FileTimeToSystemTime.
    std::memset(out, 0, sizeof *out);
    return false;
  }
  FromTm(tm, out);
  return true;
}

bool UnixToUtc(std::int64_t seconds, SYSTEMTIME* out) {
  // Outside the file-time range the sum or the product below would overflow.
  constexpr std::int64_t kLast = static_cast<std::int64_t>(UINT64_MAX / kFileTimePerSecond) - kEpochDelta1601;
  // The lower bound is the start of 1601; the stricter upper limit, year 30827, is left to
  // FileTimeToSystemTime.
  if (seconds < -kEpochDelta1601 || seconds > kLast) return false;
  return FileTimeToSystemTime(static_cast<FileTime>(seconds + kEpochDelta1601) * kFileTimePerSecond, out);
}

bool UtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME* local) {
  const std::int64_t t = UtcToUnix(utc);
  if (t == -1 && !ValidDate(utc)) return false;
  if (!UnixToLocal(t, local)) return false;
  local->wMilliseconds = utc.wMilliseconds;
  return true;
}

bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME* utc) {
  if (!ValidDate(local)) return false;
  const std::int64_t t = LocalToUnix(local, false);
  if (!UnixToUtc(t, utc)) return false;
  utc->wMilliseconds = local.wMilliseconds;
  return true;
}

}  // namespace compat
