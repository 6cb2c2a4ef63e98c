// The play clock: rate scaling, the frame modes and the due rule, as tables.
#include <gtest/gtest.h>

#include "player/MulPlay.h"
#include "player/Player.h"

namespace {

TEST(PlayClock, ScalesTicksByRateCode) {
  struct Row {
    int rate;
    std::uint32_t ms;
    std::uint64_t us;
  };
  const Row rows[] = {
      {0, 10, 10000},   {1, 10, 20000},         {2, 10, 40000},          {3, 10, 80000},
      {10, 1, 1024000}, {20, 1, 1048576000ull}, {32, 10, 10000},         {33, 10, 20000},
      {11, 10, 11000},  {15, 10, 15000},        {19, 3, 5700},           {-1, 10, 5000},
      {-3, 10, 2500},   {-3, 1, 250},           {-2147483647 - 1, 0, 0},
  };
  for (const Row& row : rows) {
    std::uint64_t remainder = 0;
    EXPECT_EQ(kestra::ScaleElapsed(row.ms, row.rate, &remainder), row.us) << "rate " << row.rate;
  }
}

TEST(PlayClock, SlowRatesKeepWhatTheDivisionLeaves) {
  // Rate -2 is a third: 10 ms steps give 3333.33 us each; over 300 steps nothing may be lost.
  std::uint64_t remainder = 0, total = 0;
  for (int i = 0; i < 300; ++i) total += kestra::ScaleElapsed(10, -2, &remainder);
  EXPECT_EQ(total, 1000000u);
  // 1.3 times of 7 ms steps: 9100 us each, also in sum.
  remainder = total = 0;
  for (int i = 0; i < 1000; ++i) total += kestra::ScaleElapsed(7, 13, &remainder);
  EXPECT_EQ(total, 9100000u);
}

TEST(PlayClock, StepsByFrameMode) {
  struct Row {
    std::uint64_t clock, earliest, delta;
    int mode;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {5000, 1000, 300, 0, 5300}, {5000, 1000, 300, 2, 5300},  // forward
      {5000, 1000, 300, 1, 4700},                              // backward
      {1200, 1000, 300, 1, 1000}, {1300, 1000, 300, 1, 1000},  // backward stops at the earliest start
      {1000, 1000, 300, 1, 1000},
      {5000, 1000, 300, 3, 5000},                              // unknown mode leaves the clock
      {~0ull - 10, 0, 300, 0, ~0ull},                          // never wraps
  };
  for (const Row& row : rows)
    EXPECT_EQ(kestra::StepClock(row.clock, row.earliest, row.delta, row.mode), row.expected)
        << row.clock << " mode " << row.mode;
}

TEST(PlayClock, DueRule) {
  constexpr std::uint64_t clock = 1'000'000'000;
  struct Row {
    std::int64_t frame;
    int mode;
    bool due;
  };
  const Row rows[] = {
      {1'000'040'000, 0, true},   // 40 ms ahead
      {1'000'050'900, 0, true},   // 50.9 ms: 50 whole milliseconds
      {1'000'051'000, 0, false},  // 51 ms
      {1'000'060'000, 0, false},
      {999'000'000, 0, true},     // late, however late
      {-5, 0, true},
      {1'000'060'000, 2, false},
      {1'000'000'001, 1, true},   // backward: later than the clock
      {1'000'000'000, 1, false},
      {999'999'999, 1, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(kestra::IsFrameDue(row.frame, clock, row.mode), row.due) << row.frame << " mode " << row.mode;
}

}  // namespace
