// Time helpers for the two clocks of the system: the 32-bit millisecond tick (intervals and
// time-outs) and the SYSTEMTIME record (recording times). They keep no state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/StringEx.h"
#include "compat/SystemTime.h"

// Whether intervalMs has passed since *storedTick, by compat::GetTickCount. Across a wrap of the
// counter the distance counts one less than the true one. The stored tick is not updated.
bool IsTickElapsed(const std::uint32_t* storedTick, std::uint32_t intervalMs);
// The same against the caller's tick; a current tick below the stored one counts as elapsed.
bool IsTickElapsedAt(const std::uint32_t* storedTick, std::uint32_t current, std::uint32_t intervalMs);

// "yyyy-mm-dd hh:mm:ss" and "yyyy-mm-dd".
CStringEx SystemTimeToString(const SYSTEMTIME& st);
CStringEx SystemDateToString(const SYSTEMTIME& st);
CStringEx GetLocalTimeString();

// Reads year, month, day and optionally hour, minute, second: runs of digits separated by runs
// of anything else ("18-9-1 7:5"). Years 1 to 98 mean 2000 + year. The output is cleared first
// and stays cleared on failure.
bool StringToSystemTimeA(const char* text, SYSTEMTIME* out);
bool StringToSystemTimeW(const char16_t* text, SYSTEMTIME* out);

// Calendar arithmetic on the record as it stands (no time zone involved). A record that is not a
// valid date counts from 1601-01-01; a result outside the file-time range is all zeros.
SYSTEMTIME* SystemTimeAddSeconds(SYSTEMTIME* out, const SYSTEMTIME* in, int seconds);
// Years and months first, the day fitted to the resulting month (01-31 + 1 month = 02-28),
// then the days.
SYSTEMTIME* SystemTimeAdd(SYSTEMTIME* out, const SYSTEMTIME* in, int years, int months, int days);
// a - b in whole seconds, truncated toward zero and held within the int range.
int SystemTimeDiff(const SYSTEMTIME* a, const SYSTEMTIME* b);
// -1, 0 or 1 to the second. An unset time (year 0) on either side gives 1 only when b's year is
// below a's, so two unset times give -1: this is no order, never sort with it.
int CompareSystemTime(const SYSTEMTIME* a, const SYSTEMTIME* b);

// Seconds since 1970-01-01 UTC to local time; all fields 0 when it cannot be converted.
SYSTEMTIME* TimeToSystemTime(SYSTEMTIME* out, std::int64_t seconds);
// The record read as local standard time (daylight saving off), so that equal clock times of a
// summer and a winter day lie whole days apart. -1 when it cannot be converted.
std::int64_t SystemTimeToTime(const SYSTEMTIME* st);
std::int64_t SystemTimeToTimeT(const SYSTEMTIME* st);

// Appends from..to cut at the month ends: (from, end of its month 23:59:59), each whole month
// between, (first of to's month 00:00:00, to). Nothing when from lies after to in another month.
void SplitRangeByMonth(const SYSTEMTIME* from, const SYSTEMTIME* to,
                       std::vector<std::pair<SYSTEMTIME, SYSTEMTIME>>* out);
