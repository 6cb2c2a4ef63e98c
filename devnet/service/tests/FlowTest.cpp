// The per-device traffic counter: read-and-clear, keys, wrap, and adds racing reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "service/CodecUtil.h"

namespace {

// Checks that CDevFlowMgr keeps one running count per id and that GetFlow hands a count over once:
// it returns 1 and clears the count, then returns 0 and leaves the out value alone. For dev-a, 100
// + 23 reads as 123; for dev-c, 0xFFFFFFFF + 2 wraps to 1. The second test races a polling reader
// against eight writers.
TEST(DevFlowMgr, ReadClearsAndKeysStayApart) {
  CDevFlowMgr flows;
  flows.AddFlow("dev-a", 100);
  flows.AddFlow("dev-b", 7);
  flows.AddFlow("dev-a", 23);
  flows.AddFlow("", 5);  // the empty id is a key like any other
  DWORD count = 0;
  EXPECT_EQ(flows.GetFlow("dev-a", &count), 1);
  EXPECT_EQ(count, 123u);
  count = 999;
  EXPECT_EQ(flows.GetFlow("dev-a", &count), 0);
  EXPECT_EQ(count, 999u) << "a read with nothing counted leaves the out value";
  EXPECT_EQ(flows.GetFlow("dev-b", &count), 1);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(flows.GetFlow("", &count), 1);
  EXPECT_EQ(count, 5u);
  flows.AddFlow("dev-c", 0xFFFFFFFFu);
  flows.AddFlow("dev-c", 2);
  EXPECT_EQ(flows.GetFlow("dev-c", &count), 1);
  EXPECT_EQ(count, 1u) << "a count wraps at 32 bits";
}

TEST(DevFlowMgr, AddsFromEightThreadsWithReadsBetweenLoseNothing) {
  CDevFlowMgr flows;
  constexpr int kThreads = 8, kAdds = 20000;
  std::atomic<bool> done{false};
  std::uint64_t read = 0;
  std::thread reader([&] {
    DWORD count = 0;
    while (!done.load()) {
      // Every successful read takes its count away, so the reader must sum them.
      if (flows.GetFlow("dev", &count)) read += count;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) flows.AddFlow("dev", static_cast<DWORD>(1 + t));
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  DWORD rest = 0;
  // Picks up what was added after the reader's last pass.
  if (flows.GetFlow("dev", &rest)) read += rest;
  // 20000 * 36 = 720000.
  EXPECT_EQ(read, std::uint64_t{kAdds} * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));
}

}  // namespace
