/*
 * Does date arithmetic by turning SYSTEMTIME records into 64-bit file times and back, and handles
 * text, ticks and month steps directly on the fields. AddSeconds and SystemTimeDiff both go
 * through ToFileTime; SystemTimeAdd moves years and months itself and hands the days to AddSeconds
 * when they may leave the month. The narrow and wide text readers share one template and so follow
 * the same rules. No call depends on an earlier one.
 */
#include "base/TimeUtil.h"

#include <algorithm>
#include <climits>

#include "compat/Sync.h"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The 0 stored on failure is also a valid file time, so a caller that must tell a bad date apart
// has to test the result, as SplitRangeByMonth does.
bool ToFileTime(const SYSTEMTIME* st, std::int64_t* out) {
  compat::FileTime ft = 0;
  if (st == nullptr || !compat::SystemTimeToFileTime(*st, &ft)) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::int64_t>(ft);
  return true;
}

SYSTEMTIME AddSeconds(const SYSTEMTIME* in, std::int64_t seconds) {
  std::int64_t ft = 0;
  ToFileTime(in, &ft);  // an invalid date counts from 0
  std::int64_t delta = 0;
  SYSTEMTIME out{};
  // The checks run in order and stop at the first failure: the product, the sum, a time before
  // 1601, then the conversion. Each failure gives the all-zero record.
  if (__builtin_mul_overflow(seconds, static_cast<std::int64_t>(compat::kFileTimePerSecond), &delta) ||
      __builtin_add_overflow(ft, delta, &ft) || ft < 0 ||
      !compat::FileTimeToSystemTime(static_cast<compat::FileTime>(ft), &out)) {
    return SYSTEMTIME{};
  }
  return out;
}

void SetDay(SYSTEMTIME* st, int year, int month, int day, int hour, int minute, int second) {
  *st = SYSTEMTIME{};
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  st->wHour = static_cast<WORD>(hour);
  st->wMinute = static_cast<WORD>(minute);
  st->wSecond = static_cast<WORD>(second);
  st->wDayOfWeek = static_cast<WORD>(compat::DayOfWeek(year, month, day));
}

template <typename Char>
bool ParseSystemTime(const Char* text, SYSTEMTIME* out) {
  if (out == nullptr) return false;
  *out = SYSTEMTIME{};
  if (text == nullptr) return false;
  auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
  // Saturated well above every limit below, so a long digit run cannot overflow.
  constexpr long kCap = 1'000'000;
  long v[6] = {};
  int n = 0;
  // "18-9-1 7:5" fills v with 18, 9, 1, 7, 5 and leaves the seconds at 0, with n = 5. Signs count
  // as separators, so no value is negative, and text after the sixth number is not read.
  for (const Char* p = text; n < 6;) {
    while (*p != Char(0) && !isDigit(*p)) ++p;
    if (*p == Char(0)) break;
    long value = 0;
    for (; isDigit(*p); ++p) value = std::min(value * 10 + (*p - Char('0')), kCap);
    v[n++] = value;
  }
  long year = v[0];
  const long month = v[1], day = v[2], hour = v[3], minute = v[4], second = v[5];
  // These limits also make the WORD casts below lossless. A number cut off at kCap fails here, as
  // it is above every limit.
  if (n < 3 || year == 0 || year > 0xFFFF || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  if (year < 99) year += 2000;
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month);
  out->wDay = static_cast<WORD>(day);
  out->wHour = static_cast<WORD>(hour);
  out->wMinute = static_cast<WORD>(minute);
  out->wSecond = static_cast<WORD>(second);
  return true;
}

}  // namespace

bool IsTickElapsed(const std::uint32_t* storedTick, std::uint32_t intervalMs) {
  if (storedTick == nullptr) return true;
  const std::uint32_t current = compat::GetTickCount();
  // Example across a wrap: stored 0xFFFFFFF0 and current 5 give 15 + 5 = 20, where the true
  // distance is 21.
  const std::uint32_t elapsed =
      current >= *storedTick ? current - *storedTick : (0xFFFFFFFFu - *storedTick) + current;
  return elapsed >= intervalMs;
}

bool IsTickElapsedAt(const std::uint32_t* storedTick, std::uint32_t current, std::uint32_t intervalMs) {
  if (storedTick == nullptr || current < *storedTick) return true;
  return current - *storedTick >= intervalMs;
}

CStringEx SystemTimeToString(const SYSTEMTIME& st) {
  CStringEx s;
  s.Format("%4d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
           st.wSecond);
  return s;
}

CStringEx SystemDateToString(const SYSTEMTIME& st) {
  CStringEx s;
  s.Format("%4d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  return s;
}

CStringEx GetLocalTimeString() {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  return SystemTimeToString(now);
}

bool StringToSystemTimeA(const char* text, SYSTEMTIME* out) { return ParseSystemTime(text, out); }

bool StringToSystemTimeW(const char16_t* text, SYSTEMTIME* out) { return ParseSystemTime(text, out); }

SYSTEMTIME* SystemTimeAddSeconds(SYSTEMTIME* out, const SYSTEMTIME* in, int seconds) {
  if (out != nullptr) *out = AddSeconds(in, seconds);
  return out;
}

SYSTEMTIME* SystemTimeAdd(SYSTEMTIME* out, const SYSTEMTIME* in, int years, int months, int days) {
  if (out == nullptr) return out;
  if (in == nullptr || in->wMonth < 1 || in->wMonth > 12 || in->wDay < 1) {
    *out = SYSTEMTIME{};
    return out;
  }
  // Division and remainder both truncate toward zero, which leaves month between -11 and 23, so
  // one correction by 12 is enough. Example: 2018-01 with -14 months gives year 2017 and month -1,
  // corrected to 2016-11.
  std::int64_t year = static_cast<std::int64_t>(in->wYear) + years + months / 12;
  int month = in->wMonth + months % 12;
  if (month > 12) {
    month -= 12;
    ++year;
  } else if (month <= 0) {
    month += 12;
    --year;
  }
  // The year stays in 64 bits up to this test, so large arguments cannot wrap before it is
  // narrowed to int and WORD.
  if (year < 1601 || year > 30827) {
    *out = SYSTEMTIME{};
    return out;
  }
  SYSTEMTIME r = *in;
  const int day = std::min<int>(in->wDay, compat::DaysInMonth(static_cast<int>(year), month));
  r.wYear = static_cast<WORD>(year);
  r.wMonth = static_cast<WORD>(month);
  r.wDay = static_cast<WORD>(day);
  r.wDayOfWeek = static_cast<WORD>(compat::DayOfWeek(static_cast<int>(year), month, day));
  const std::int64_t sum = static_cast<std::int64_t>(day) + days;
  // Days 1 to 28 exist in every month, so the day can be set directly. Otherwise the file time
  // carries over the month end: 2019-01-31 plus 1 month and 1 day is first fitted to 02-28, the
  // sum is 29, and AddSeconds gives 03-01.
  if (sum >= 1 && sum <= 28) {
    r.wDay = static_cast<WORD>(sum);
    r.wDayOfWeek = static_cast<WORD>(compat::DayOfWeek(static_cast<int>(year), month, r.wDay));
  } else {
    r = AddSeconds(&r, static_cast<std::int64_t>(days) * kSecondsPerDay);
  }
  *out = r;
  return out;
}

int SystemTimeDiff(const SYSTEMTIME* a, const SYSTEMTIME* b) {
  std::int64_t fa = 0, fb = 0;
  ToFileTime(a, &fa);
  ToFileTime(b, &fb);
  const std::int64_t seconds = (fa - fb) / static_cast<std::int64_t>(compat::kFileTimePerSecond);
  // File times span thousands of years, while an int holds only about 68 years of seconds.
  return static_cast<int>(std::clamp<std::int64_t>(seconds, INT_MIN, INT_MAX));
}

int CompareSystemTime(const SYSTEMTIME* a, const SYSTEMTIME* b) {
  const int yearA = a ? a->wYear : 0;
  const int yearB = b ? b->wYear : 0;
  if (yearA == 0 || yearB == 0) return yearB < yearA ? 1 : -1;
  // Works on whole seconds, so times less than one second apart compare as 0.
  const int diff = SystemTimeDiff(a, b);
  return (diff > 0) - (diff < 0);
}

SYSTEMTIME* TimeToSystemTime(SYSTEMTIME* out, std::int64_t seconds) {
  if (out == nullptr) return out;
  if (!compat::UnixToLocal(seconds, out)) *out = SYSTEMTIME{};
  out->wMilliseconds = 0;
  return out;
}

std::int64_t SystemTimeToTime(const SYSTEMTIME* st) {
  if (st == nullptr) return -1;
  return compat::LocalToUnix(*st, true);
}

std::int64_t SystemTimeToTimeT(const SYSTEMTIME* st) { return SystemTimeToTime(st); }

void SplitRangeByMonth(const SYSTEMTIME* from, const SYSTEMTIME* to,
                       std::vector<std::pair<SYSTEMTIME, SYSTEMTIME>>* out) {
  if (from == nullptr || to == nullptr || out == nullptr) return;
  // A range within one month is passed on as it stands, without a check of its order or its dates.
  if (from->wYear == to->wYear && from->wMonth == to->wMonth) {
    out->emplace_back(*from, *to);
    return;
  }
  std::int64_t ftFrom = 0, ftTo = 0;
  // The loop below only counts months upward and ends on reaching to's month, so a reversed range
  // must not get there.
  if (!ToFileTime(from, &ftFrom) || !ToFileTime(to, &ftTo) || ftFrom > ftTo) return;
  SYSTEMTIME start = *from;
  int year = from->wYear, month = from->wMonth;
  while (year != to->wYear || month != to->wMonth) {
    SYSTEMTIME end;
    SetDay(&end, year, month, compat::DaysInMonth(year, month), 23, 59, 59);
    // 2018-11-20 to 2019-01-05 gives 11-20 to 11-30 23:59:59, then all of December, and after the
    // loop 01-01 00:00:00 to 01-05.
    out->emplace_back(start, end);
    if (++month > 12) {
      month = 1;
      ++year;
    }
    SetDay(&start, year, month, 1, 0, 0, 0);
  }
  out->emplace_back(start, *to);
}
