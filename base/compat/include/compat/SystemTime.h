// The recorder's date-time record, 100-ns file times and local/UTC conversion. All time-zone work
// of the system goes through this file, so tests can set TZ and get the same answers everywhere.
#pragma once

#include <cstdint>
#include <ctime>

#include "compat/Platform.h"

#pragma pack(push, 2)
struct SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;  // 0 = Sunday
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};
#pragma pack(pop)
static_assert(sizeof(SYSTEMTIME) == 16);

namespace compat {

// 100-ns intervals since 1601-01-01 00:00 (the recorder's and the Windows file-time epoch).
using FileTime = std::uint64_t;
constexpr FileTime kFileTimePerSecond = 10'000'000ull;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta1601 = 11'644'473'600ll;

// Valid dates are 1601-01-01 to 30827-12-31 with every field in range (the day checked against
// its month). On success the output is set and true is returned.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FileTime* out);
bool FileTimeToSystemTime(FileTime ft, SYSTEMTIME* out);  // day of week is computed

// Whole calendar helpers.
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12
int DayOfWeek(int year, int month, int day);  // 0 = Sunday

// Current time.
void GetLocalTime(SYSTEMTIME* out);
void GetSystemTime(SYSTEMTIME* out);  // UTC
FileTime GetSystemTimeAsFileTime();   // UTC

// Local <-> UTC through the process time zone (TZ). False when the input is not a valid date
// or the platform cannot convert it.
bool UtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME* local);
bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME* utc);

// Calendar seconds since 1970-01-01 UTC.
// LocalToUnix reads the record as local time; with standardTime it is read as standard time
// (daylight saving off: the zone's smaller offset of the year, whatever its data call daylight
// time), as the old C runtime did with tm_isdst = 0. Returns -1 when it cannot.
std::int64_t LocalToUnix(const SYSTEMTIME& local, bool standardTime);
std::int64_t UtcToUnix(const SYSTEMTIME& utc);  // -1 for an invalid date
bool UnixToLocal(std::int64_t seconds, SYSTEMTIME* out);
bool UnixToUtc(std::int64_t seconds, SYSTEMTIME* out);

// File times of files on disk (modification time as UTC file time).
FileTime TimespecToFileTime(const struct timespec& ts);

}  // namespace compat
