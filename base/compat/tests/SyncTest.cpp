/*
 * Checks events, with and without threads, and the tick counter under a hand-driven and a running
 * source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compat/Sync.h"

TEST(Sync, ManualAndAutoResetEvents) {
  compat::Event manual(true, false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));  // stays signalled
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));

  compat::Event autoReset(false, true);
  EXPECT_TRUE(autoReset.Wait(0));
  EXPECT_FALSE(autoReset.Wait(0));  // released one waiter and reset itself
}

TEST(Sync, EventWakesWaitingThreads) {
  // Manual reset matters: one Set lets all four threads through, even one that reaches Wait later.
  // Auto-reset would release one and leave the joins waiting.
  compat::Event go(true, false);
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (go.Wait(INFINITE)) ++woke;
    });
  go.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke, 4);
}

TEST(Sync, TickSourceAndWrap) {
  compat::ManualTick tick(0xFFFFFFF0u);
  tick.Install();
  EXPECT_EQ(compat::GetTickCount(), 0xFFFFFFF0u);
  tick.Advance(0x20);
  EXPECT_EQ(compat::GetTickCount(), 0x10u);  // wraps like the 32-bit counter
  compat::SetTickSource({});
  compat::StartTickAt(0xFFFFFF00u);
  const std::uint32_t t = compat::GetTickCount();
  EXPECT_GE(t - 0xFFFFFF00u, 0u);
  // Unsigned subtraction holds across the wrap: a start of 0xFFFFFF00 and a reading of 0x10 differ
  // by 0x110, which is 272.
  EXPECT_LT(t - 0xFFFFFF00u, 1000u);
}
