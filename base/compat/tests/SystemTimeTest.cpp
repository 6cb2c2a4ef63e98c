#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "compat/SystemTime.h"

namespace {

SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(y);
  st.wMonth = static_cast<std::uint16_t>(mo);
  st.wDay = static_cast<std::uint16_t>(d);
  st.wHour = static_cast<std::uint16_t>(h);
  st.wMinute = static_cast<std::uint16_t>(mi);
  st.wSecond = static_cast<std::uint16_t>(s);
  st.wMilliseconds = static_cast<std::uint16_t>(ms);
  return st;
}

class TzScope {
 public:
  explicit TzScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

}  // namespace

TEST(SystemTime, FileTimeRoundTripAndEpochs) {
  compat::FileTime ft = 0;
  ASSERT_TRUE(compat::SystemTimeToFileTime(St(1601, 1, 1), &ft));
  EXPECT_EQ(ft, 0u);
  ASSERT_TRUE(compat::SystemTimeToFileTime(St(1970, 1, 1), &ft));
  EXPECT_EQ(ft, 116444736000000000ull);
  ASSERT_TRUE(compat::SystemTimeToFileTime(St(2024, 2, 29, 23, 59, 58, 999), &ft));
  SYSTEMTIME back{};
  ASSERT_TRUE(compat::FileTimeToSystemTime(ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wSecond, 58);
  EXPECT_EQ(back.wMilliseconds, 999);
  EXPECT_FALSE(compat::SystemTimeToFileTime(St(2023, 2, 29), &ft));
  EXPECT_FALSE(compat::SystemTimeToFileTime(St(1600, 12, 31), &ft));
  EXPECT_FALSE(compat::SystemTimeToFileTime(St(2023, 13, 1), &ft));
}

TEST(SystemTime, LocalAndUtcAcrossDaylightSaving) {
  TzScope tz("Europe/Berlin");
  SYSTEMTIME utc{};
  ASSERT_TRUE(compat::LocalToUtc(St(2018, 3, 25, 1, 30), &utc));  // before the change, UTC+1
  EXPECT_EQ(utc.wHour, 0);
  ASSERT_TRUE(compat::LocalToUtc(St(2018, 3, 25, 3, 30), &utc));  // after it, UTC+2
  EXPECT_EQ(utc.wHour, 1);
  SYSTEMTIME local{};
  ASSERT_TRUE(compat::UtcToLocal(St(2018, 7, 1, 12, 0, 0, 250), &local));
  EXPECT_EQ(local.wHour, 14);
  EXPECT_EQ(local.wMilliseconds, 250);
  // Standard-time reading: summer and winter noon differ by whole days only.
  const auto summer = compat::LocalToUnix(St(2018, 7, 1, 12), true);
  const auto winter = compat::LocalToUnix(St(2018, 1, 1, 12), true);
  EXPECT_EQ((summer - winter) % 86400, 0);
  EXPECT_EQ(compat::UtcToUnix(St(1970, 1, 2)), 86400);
}

TEST(SystemTime, UnixSecondsOutsideTheCalendarAreRefused) {
  const std::int64_t last = compat::UtcToUnix(St(30827, 12, 31, 23, 59, 59));
  SYSTEMTIME out{};
  ASSERT_TRUE(compat::UnixToUtc(last, &out));
  EXPECT_EQ(out.wYear, 30827);
  EXPECT_EQ(out.wSecond, 59);
  // 2e12 seconds once wrapped the file time round to an ordinary date in the year 6891.
  for (std::int64_t seconds : {last + 1, std::int64_t{2'000'000'000'000}, INT64_MAX, -compat::kEpochDelta1601 - 1,
                               INT64_MIN})
    EXPECT_FALSE(compat::UnixToUtc(seconds, &out)) << seconds;
  ASSERT_TRUE(compat::UnixToUtc(-compat::kEpochDelta1601, &out));
  EXPECT_EQ(out.wYear, 1601);
  EXPECT_FALSE(compat::UnixToLocal(INT64_MAX, &out));
}

TEST(SystemTime, StandardTimeReadingTakesTheZonesWinterOffset) {
  // Dublin's data mark winter as daylight time; its clocks still agree with London's all year, and
  // so must the standard-time reading of either. In the south, standard time is the July offset.
  struct Row {
    const char* zone;
    int month;
    std::int64_t utcHour;  // of local noon read as standard time
  } const rows[] = {
      {"Europe/London", 1, 12}, {"Europe/London", 7, 12},   {"Europe/Dublin", 1, 12},
      {"Europe/Dublin", 7, 12}, {"Europe/Berlin", 1, 11},   {"Europe/Berlin", 7, 11},
      {"Australia/Sydney", 1, 2}, {"Australia/Sydney", 7, 2}, {"UTC", 7, 12},
  };
  for (const Row& r : rows) {
    TzScope tz(r.zone);
    const std::int64_t midnightUtc = compat::UtcToUnix(St(2024, r.month, 15));
    EXPECT_EQ(compat::LocalToUnix(St(2024, r.month, 15, 12), true), midnightUtc + r.utcHour * 3600)
        << r.zone << " month " << r.month;
  }
}
