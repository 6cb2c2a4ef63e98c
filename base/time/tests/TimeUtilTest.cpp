/*
 * Runs the date and time functions over tables of inputs and compares results as text, so one
 * string covers every field of a SYSTEMTIME. Conversions between UTC seconds and local time use a
 * fixture that insists on Europe/Berlin; the other tests need no particular zone. Together the
 * tables fix three conventions: arithmetic works on the clock face, computed times carry a day of
 * week but parsed ones do not, and a result outside the range comes back as all zeros.
 */
#include "base/TimeUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Sync.h"

namespace {

// The day of week stays 0 whatever the date, so a nonzero w in an expected result proves that the
// tested function worked it out.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(mo);
  st.wDay = WORD(d);
  st.wHour = WORD(h);
  st.wMinute = WORD(mi);
  st.wSecond = WORD(s);
  st.wMilliseconds = WORD(ms);
  return st;
}

// Every field, so a stale day of week or a lost millisecond shows.
std::string Show(const SYSTEMTIME& st) {
  return compat::Format("%04d-%02d-%02d %02d:%02d:%02d.%03d w%d", st.wYear, st.wMonth, st.wDay,
                        st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
}

// The DST cases below only prove something in a zone that has daylight saving.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    ASSERT_TRUE(tz != nullptr && std::strcmp(tz, "Europe/Berlin") == 0) << "run with TZ=Europe/Berlin";
    SYSTEMTIME winter;
    // Berlin is one hour ahead of UTC in January, so noon UTC must read 13. Without the zone's
    // data the conversion falls back to UTC and would give 12.
    TimeToSystemTime(&winter, 1514808000);  // 2018-01-01 12:00 UTC
    ASSERT_EQ(winter.wHour, 13) << "time zone data for Europe/Berlin is missing (package tzdata)";
  }
};

// The 32-bit counter wraps to 0. In the first row 0x100 + 0x10 = 0x110 ticks pass, but across the
// wrap IsTickElapsed counts one less, so an interval of 0x110 is not over while 0x10F is. Without
// a wrap the distance is exact: 1099 - 100 = 999 falls short of 1000.
TEST(TickTest, WrapAndIntervalTable) {
  struct Row {
    std::uint32_t stored, current, interval;
    bool elapsed, elapsedAt;
  } rows[] = {
      {0xFFFFFF00u, 0x00000010u, 0x110, false, true},  // wrapped distance counts as 0x10F
      {0xFFFFFF00u, 0x00000010u, 0x10F, true, true},
      {0xFFFFFF00u, 0x00000010u, 0xFFFFFFFFu, false, true},  // At: below stored is always elapsed
      {100, 1099, 1000, false, false},
      {100, 1100, 1000, true, true},
      {100, 100, 0, true, true},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 1, false, false},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true},
  };
  compat::ManualTick tick;
  tick.Install();
  for (const Row& r : rows) {
    SCOPED_TRACE(compat::Format("stored %x current %x interval %x", r.stored, r.current, r.interval));
    tick.Set(r.current);
    EXPECT_EQ(IsTickElapsed(&r.stored, r.interval), r.elapsed);
    EXPECT_EQ(IsTickElapsedAt(&r.stored, r.current, r.interval), r.elapsedAt);
  }
}

TEST(TickTest, PeriodicWorkKeepsItsPaceAcrossTheWrap) {
  compat::ManualTick tick(0xFFFFF000u);  // 4096 ms before the counter wraps
  tick.Install();
  std::uint32_t last = compat::GetTickCount();
  int actions = 0;
  // Actions fall at 1000, 2000, 3000 and 4000 ms. The wrap at 4096 ms then makes the distance
  // count one short, so the fifth waits for the next step, at 5010. The tenth comes at 10010 ms,
  // which a loop of only 1000 steps would miss.
  for (int step = 0; step < 1005; ++step) {  // just over 10 s in 10 ms steps
    tick.Advance(10);
    if (IsTickElapsed(&last, 1000)) {
      ++actions;
      EXPECT_LT(tick.Now() - last, 1020u) << "late action at step " << step;
      last = tick.Now();
    }
  }
  EXPECT_EQ(actions, 10);
  EXPECT_LT(last, 0x10000u);  // the wrap was crossed
}

TEST(TimeText, FormatsAndCurrentTime) {
  EXPECT_EQ(SystemTimeToString(St(2018, 9, 1, 7, 5, 0)), "2018-09-01 07:05:00");
  EXPECT_EQ(SystemDateToString(St(2018, 9, 1, 7, 5, 0)), "2018-09-01");
  EXPECT_EQ(SystemDateToString(St(99, 1, 1)), "  99-01-01");
  SYSTEMTIME parsed;
  const CStringEx now = GetLocalTimeString();
  EXPECT_EQ(now.GetLength(), 19);
  ASSERT_TRUE(StringToSystemTimeA(now.GetString(), &parsed)) << now.GetString();
  EXPECT_EQ(SystemTimeToString(parsed), now);
}

// Runs of digits are the fields and what stands between them only separates. Year, month and day
// are required; missing time fields become 0, and a fourth one is ignored, as in 3:4:5:6. A
// trailing Z shifts nothing. The years 18 and 98 gain 2000, but 99 stays year 99.
TEST(TimeText, ParsingTable) {
  struct Row {
    const char* text;
    const char* want;  // null: fails
  } rows[] = {
      {"18-9-1 7:5", "2018-09-01 07:05:00.000 w0"},
      {"2018/09/01", "2018-09-01 00:00:00.000 w0"},
      {"2018-03-25T02:30:15Z", "2018-03-25 02:30:15.000 w0"},
      {"2018\xe5\xb9\xb4" "9\xe6\x9c\x88" "1\xe6\x97\xa5", "2018-09-01 00:00:00.000 w0"},
      {"  2018-1-2 3:4:5:6", "2018-01-02 03:04:05.000 w0"},
      {"99-1-1", "0099-01-01 00:00:00.000 w0"},
      {"98-1-1", "2098-01-01 00:00:00.000 w0"},
      {"2018-02-31", "2018-02-31 00:00:00.000 w0"},  // the month's length is not checked
      {"2018-12-31 23:59:59", "2018-12-31 23:59:59.000 w0"},
      {"2018-13-01", nullptr},
      {"2018-09", nullptr},
      {"0-1-1", nullptr},
      {"2018-0-1", nullptr},
      {"2018-1-0", nullptr},
      {"2018-1-32", nullptr},
      {"2018-1-1 24:00", nullptr},
      {"2018-1-1 23:60", nullptr},
      {"2018-1-1 23:59:60", nullptr},
      {"70000-1-1", nullptr},  // does not fit the year field
      {"99999999999999999999999-1-1", nullptr},
      {"2018-1-99999999999999999999999", nullptr},
      {"", nullptr},
      {"no digits", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    for (int wide = 0; wide < 2; ++wide) {
      SYSTEMTIME st;
      // A failed parse must clear the structure, not merely return false; the fill exposes any
      // field left alone.
      std::memset(&st, 0xAB, sizeof st);
      const bool ok = wide ? StringToSystemTimeW(compat::Utf8ToUtf16(r.text).c_str(), &st)
                           : StringToSystemTimeA(r.text, &st);
      EXPECT_EQ(ok, r.want != nullptr) << "wide " << wide;
      EXPECT_EQ(Show(st), r.want ? r.want : "0000-00-00 00:00:00.000 w0") << "wide " << wide;
    }
  }
  SYSTEMTIME st = St(2000, 1, 1);
  EXPECT_FALSE(StringToSystemTimeA(nullptr, &st));
  EXPECT_EQ(st.wYear, 0);
  EXPECT_FALSE(StringToSystemTimeW(nullptr, nullptr));
  // Fullwidth digits are not 0 to 9, so they only separate.
  EXPECT_TRUE(StringToSystemTimeW(u"2018\uff0d9\uff0d1", &st));
  EXPECT_EQ(Show(st), "2018-09-01 00:00:00.000 w0");
}

// INT_MAX seconds are 24855 days and 03:14:07, which leads from 2018 into January 2086.
// Milliseconds pass through unchanged. An input that is no date counts as 1601-01-01 here, while
// SystemTimeAdd answers one with all zeros.
TEST(TimeArithmetic, AddSecondsTable) {
  struct Row {
    SYSTEMTIME in;
    int seconds;
    const char* want;
  } rows[] = {
      {St(2018, 12, 31, 23, 59, 59, 500), 1, "2019-01-01 00:00:00.500 w2"},
      {St(2018, 3, 1), -1, "2018-02-28 23:59:59.000 w3"},
      {St(2020, 2, 28, 12), 86400, "2020-02-29 12:00:00.000 w6"},
      {St(2018, 1, 1), INT_MAX, "2086-01-19 03:14:07.000 w6"},
      {St(2018, 1, 1), INT_MIN, "1949-12-13 20:45:52.000 w2"},
      {St(2018, 13, 1), 60, "1601-01-01 00:01:00.000 w1"},  // invalid dates count from 1601
      {St(2018, 2, 30), 0, "1601-01-01 00:00:00.000 w1"},
      {St(1601, 1, 1), -1, "0000-00-00 00:00:00.000 w0"},  // before the range: unset
  };
  for (const Row& r : rows) {
    SYSTEMTIME out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(SystemTimeAddSeconds(&out, &r.in, r.seconds), &out);
    EXPECT_EQ(Show(out), r.want) << Show(r.in) << " + " << r.seconds;
  }
  // Input and output may be the same object, so the output must not be cleared before the input is
  // read.
  SYSTEMTIME same = St(2018, 1, 31, 23, 0, 0);
  SystemTimeAddSeconds(&same, &same, 3600);
  EXPECT_EQ(Show(same), "2018-02-01 00:00:00.000 w4");
}

// Years and months are applied first, then the day is cut to the new month's length, and days are
// added last. So 2018-01-31 plus one month minus one day goes to 02-28 and then 02-27; taking the
// day off first would end on 02-28. Months carry into years both ways: January 2018 minus 25 is
// December 2015.
TEST(TimeArithmetic, AddYearsMonthsDaysTable) {
  struct Row {
    SYSTEMTIME in;
    int years, months, days;
    const char* want;
  } rows[] = {
      {St(2018, 11, 15), 0, 3, 0, "2019-02-15 00:00:00.000 w5"},
      {St(2018, 11, 15), 0, -14, 0, "2017-09-15 00:00:00.000 w5"},
      {St(2018, 12, 15), 0, 1, 0, "2019-01-15 00:00:00.000 w2"},
      {St(2018, 1, 15), 0, -1, 0, "2017-12-15 00:00:00.000 w5"},
      {St(2018, 1, 15), 0, 25, 0, "2020-02-15 00:00:00.000 w6"},
      {St(2018, 1, 15), 0, -25, 0, "2015-12-15 00:00:00.000 w2"},
      {St(2018, 1, 15), 0, -12, 0, "2017-01-15 00:00:00.000 w0"},
      {St(2018, 1, 15), -1, 12, 0, "2018-01-15 00:00:00.000 w1"},
      // The day is fitted to the resulting month.
      {St(2018, 1, 31, 13, 14, 15, 16), 0, 1, 0, "2018-02-28 13:14:15.016 w3"},
      {St(2020, 1, 31), 0, 1, 0, "2020-02-29 00:00:00.000 w6"},
      {St(2020, 2, 29), 1, 0, 0, "2021-02-28 00:00:00.000 w0"},
      {St(2018, 3, 31), 0, 1, 0, "2018-04-30 00:00:00.000 w1"},
      {St(2018, 1, 31), 0, 1, -1, "2018-02-27 00:00:00.000 w2"},
      {St(2018, 1, 31), 0, 1, 1, "2018-03-01 00:00:00.000 w4"},
      {St(2018, 1, 31), 0, 0, 0, "2018-01-31 00:00:00.000 w3"},
      // Days: within 1..28 stored directly, else moved by whole days.
      {St(2018, 2, 20, 8), 0, 0, 10, "2018-03-02 08:00:00.000 w5"},
      {St(2018, 1, 20), 0, 0, 8, "2018-01-28 00:00:00.000 w0"},
      {St(2018, 3, 5), 0, 0, -10, "2018-02-23 00:00:00.000 w5"},
      {St(2018, 1, 1), 0, 0, 365, "2019-01-01 00:00:00.000 w2"},
      {St(2018, 1, 1), 0, 0, 4000000, "12969-08-18 00:00:00.000 w5"},
      {St(2018, 1, 1), 0, 0, 20000000, "0000-00-00 00:00:00.000 w0"},  // past the range
      // Invalid input and results outside the range give an unset time.
      {St(2018, 0, 1), 0, 1, 0, "0000-00-00 00:00:00.000 w0"},
      {St(2018, 1, 0), 0, 1, 0, "0000-00-00 00:00:00.000 w0"},
      {St(30827, 12, 1), 0, 1, 0, "0000-00-00 00:00:00.000 w0"},
      {St(1601, 1, 1), 0, -1, 0, "0000-00-00 00:00:00.000 w0"},
  };
  for (const Row& r : rows) {
    SYSTEMTIME out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(SystemTimeAdd(&out, &r.in, r.years, r.months, r.days), &out);
    EXPECT_EQ(Show(out), r.want) << Show(r.in) << " + " << r.years << "y " << r.months << "m "
                                 << r.days << "d";
  }
}

// The difference is first minus second in whole seconds: -1.5 s gives -1, where rounding down
// would give -2. From 1700 to 2100 is about 12.6 billion seconds, more than an int holds, so the
// result stops at the limit with its sign kept.
TEST(TimeArithmetic, DiffAndCompare) {
  struct Row {
    SYSTEMTIME a, b;
    int diff, cmp;
  } rows[] = {
      {St(2018, 1, 1, 0, 0, 1), St(2018, 1, 1), 1, 1},
      {St(2018, 1, 1), St(2018, 1, 1, 0, 0, 1), -1, -1},
      {St(2018, 1, 1, 0, 0, 0, 500), St(2018, 1, 1), 0, 0},  // the same second is equal
      {St(2018, 1, 1), St(2018, 1, 1, 0, 0, 1, 500), -1, -1},  // truncated toward zero
      {St(2018, 3, 1), St(2018, 2, 28), 86400, 1},
      {St(2100, 1, 1), St(1700, 1, 1), INT_MAX, 1},  // held within int
      {St(1700, 1, 1), St(2100, 1, 1), INT_MIN, -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SystemTimeDiff(&r.a, &r.b), r.diff) << Show(r.a) << " - " << Show(r.b);
    EXPECT_EQ(CompareSystemTime(&r.a, &r.b), r.cmp) << Show(r.a) << " ? " << Show(r.b);
  }
  const SYSTEMTIME unset{}, set = St(2018, 1, 1);
  EXPECT_EQ(CompareSystemTime(&unset, &set), -1);
  EXPECT_EQ(CompareSystemTime(&set, &unset), 1);
  // An unset first time gives -1 even against another unset one, so a result of 0 cannot be used
  // to detect that both are unset.
  EXPECT_EQ(CompareSystemTime(&unset, &unset), -1);
}

// In July Berlin is two hours ahead of UTC, so 12:00 UTC shows as 14:00. SystemTimeToTime reads
// the clock as standard time, one hour ahead, and turns 13:00 into that same instant. Feeding it
// the 14:00 from TimeToSystemTime would therefore give a value 3600 higher.
TEST_F(BerlinTime, CalendarSecondsOfSummerAndWinter) {
  SYSTEMTIME summer;
  EXPECT_EQ(Show(*TimeToSystemTime(&summer, 1530446400)), "2018-07-01 14:00:00.000 w0");
  SYSTEMTIME unconvertible;
  TimeToSystemTime(&unconvertible, INT64_MAX);
  EXPECT_EQ(Show(unconvertible), "0000-00-00 00:00:00.000 w0");

  // Read as standard time: the same clock time in summer and winter lies whole days apart.
  const SYSTEMTIME winterNoon = St(2018, 1, 1, 13), summerNoon = St(2018, 7, 1, 13);
  EXPECT_EQ(SystemTimeToTime(&winterNoon), 1514808000);
  EXPECT_EQ(SystemTimeToTime(&summerNoon), 1530446400);
  EXPECT_EQ(SystemTimeToTime(&summerNoon) - SystemTimeToTime(&winterNoon), 181 * 86400);
  EXPECT_EQ(SystemTimeToTimeT(&summerNoon), SystemTimeToTime(&summerNoon));
  const SYSTEMTIME bad = St(2018, 13, 1);
  EXPECT_EQ(SystemTimeToTime(&bad), -1);
  EXPECT_EQ(SystemTimeToTime(nullptr), -1);
}

TEST_F(BerlinTime, ParsedDatesAcrossTheSpringChange) {
  // Daylight saving began on 2018-03-25 at 02:00; the arithmetic is on the clock face.
  SYSTEMTIME before, after, moved;
  ASSERT_TRUE(StringToSystemTimeA("2018-03-24 12:00:00", &before));
  ASSERT_TRUE(StringToSystemTimeA("2018-03-26 12:00:00", &after));
  // Only 47 real hours lie between these noons. The expected 48 show that no zone rule enters the
  // subtraction.
  EXPECT_EQ(SystemTimeDiff(&after, &before), 2 * 86400);
  EXPECT_EQ(SystemTimeToTime(&after) - SystemTimeToTime(&before), 2 * 86400);
  EXPECT_EQ(Show(*SystemTimeAdd(&moved, &before, 0, 0, 2)), "2018-03-26 12:00:00.000 w1");

  ASSERT_TRUE(StringToSystemTimeA("2018-03-25 01:30", &before));
  // Berlin clocks jumped from 02:00 to 03:00 that night, so 02:30 never showed on them, yet the
  // sum gives it.
  EXPECT_EQ(Show(*SystemTimeAddSeconds(&moved, &before, 3600)), "2018-03-25 02:30:00.000 w0");

  // In local time, UTC instants an hour apart on either side of the change lie two hours apart.
  SYSTEMTIME local;
  // These values are 00:30 and 01:30 UTC. The change came at 01:00 UTC, so the first gains one
  // hour and the second two.
  EXPECT_EQ(Show(*TimeToSystemTime(&local, 1521937800)), "2018-03-25 01:30:00.000 w0");
  EXPECT_EQ(Show(*TimeToSystemTime(&local, 1521941400)), "2018-03-25 03:30:00.000 w0");
}

TEST_F(BerlinTime, ParsedDatesAcrossTheAutumnChange) {
  // Daylight saving ended on 2018-10-28; whole days keep the clock time.
  SYSTEMTIME start, moved;
  ASSERT_TRUE(StringToSystemTimeW(u"2018-10-27 12:00:00", &start));
  EXPECT_EQ(Show(*SystemTimeAdd(&moved, &start, 0, 0, 2)), "2018-10-29 12:00:00.000 w1");
  // Here 49 real hours lie between the noons, and the difference is still 48.
  EXPECT_EQ(SystemTimeToTime(&moved) - SystemTimeToTime(&start), 2 * 86400);
  EXPECT_EQ(CompareSystemTime(&moved, &start), 1);
}

// Each month touched gives one pair. A month's last pair ends at 23:59:59 and the next begins a
// second later. The caller's own ends are passed on as given, with day of week 0, while the month
// boundaries carry a computed one.
TEST(TimeRange, SplitByMonthTable) {
  using Pairs = std::vector<std::pair<SYSTEMTIME, SYSTEMTIME>>;
  auto show = [](const Pairs& pairs) {
    std::string s;
    for (const auto& [a, b] : pairs) s += Show(a) + " .. " + Show(b) + "\n";
    return s;
  };
  struct Row {
    // Within one month the order of from and to does not matter: 05-30 to 05-02 comes back as one
    // reversed pair. A from in a later month, or an invalid one, gives no pairs.
    SYSTEMTIME from, to;
    std::string want;
  } rows[] = {
      {St(2018, 1, 20, 8, 30), St(2018, 3, 5, 17),
       "2018-01-20 08:30:00.000 w0 .. 2018-01-31 23:59:59.000 w3\n"
       "2018-02-01 00:00:00.000 w4 .. 2018-02-28 23:59:59.000 w3\n"
       "2018-03-01 00:00:00.000 w4 .. 2018-03-05 17:00:00.000 w0\n"},
      {St(2019, 12, 10), St(2020, 2, 1),
       "2019-12-10 00:00:00.000 w0 .. 2019-12-31 23:59:59.000 w2\n"
       "2020-01-01 00:00:00.000 w3 .. 2020-01-31 23:59:59.000 w5\n"
       "2020-02-01 00:00:00.000 w6 .. 2020-02-01 00:00:00.000 w0\n"},
      {St(2018, 5, 2), St(2018, 5, 30), "2018-05-02 00:00:00.000 w0 .. 2018-05-30 00:00:00.000 w0\n"},
      {St(2018, 5, 30), St(2018, 5, 2), "2018-05-30 00:00:00.000 w0 .. 2018-05-02 00:00:00.000 w0\n"},
      {St(2018, 6, 1), St(2018, 5, 30), ""},
      {St(2018, 13, 1), St(2019, 1, 1), ""},
  };
  for (const Row& r : rows) {
    Pairs out;
    SplitRangeByMonth(&r.from, &r.to, &out);
    EXPECT_EQ(show(out), r.want) << Show(r.from) << " .. " << Show(r.to);
  }
  // One element is there beforehand, so clearing the vector would show. January to January touches
  // 13 months, counting both ends.
  Pairs out(1);
  const SYSTEMTIME from = St(2018, 1, 15), to = St(2019, 1, 15);
  SplitRangeByMonth(&from, &to, &out);
  EXPECT_EQ(out.size(), 1u + 13u);  // appends
}

}  // namespace
