// Open, play, seek, pause, rate changes, channels ending and close, with exports from a second thread,
// on real threads. Meant for the sanitizer trees: it checks that nothing races, hangs or leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "FakeReader.h"
#include "kestra/Kestra.h"
#include "player/PlayParts.h"

namespace {

using fake::kBase;

TEST(PlayStress, RoundsOfControlWithASecondThread) {
  fake::Library library;
  // The fixed seed gives the same seeks and sleeps in each run; only the thread timing differs.
  std::mt19937 random(11);
  // The recordings last 800, 1080, 1360 and 1640 ms and start 100 ms apart, so their channels end
  // at different times.
  for (int i = 0; i < 4; ++i) library.Add("f" + std::to_string(i), fake::Pictures(kBase + i * 100'000, 20 + i * 7));
  kestra::SetDefaultReaderOpener(library.Opener());
  std::atomic<int> ends{0};
  for (int round = 0; round < 40; ++round) {
    PlayHandle h = nullptr;
    ASSERT_EQ(KESTRA_OpenFileEx(nullptr, "f0;f1;f2;f3", "0;3;5;9", "0;0;0;0", 4, &h), 0);
    KESTRA_SetEndCallBack(h, &ends, [](int, void* user) { ++*static_cast<std::atomic<int>*>(user); });
    KESTRA_SetBFrameCallBack(h, nullptr, [](int, const std::uint8_t*, int, std::int64_t, void*) {});
    std::atomic<bool> done{false};
    std::thread other([&] {
      std::uint32_t ms;
      std::uint64_t full;
      int w, ht;
      while (!done) {
        // Channel 4 is not among the opened ones, so calls with an unknown channel are mixed in.
        for (int c : {0, 3, 5, 9, 4}) {
          KESTRA_GetPlayTime(h, c, &ms);
          KESTRA_GetVideoSize(h, c, &w, &ht);
          KESTRA_SetZoom(h, c, 1, 1, 1);
        }
        KESTRA_GetPlayFullTime(h, &full);
        KESTRA_SetPlayRate(h, 4);
        std::this_thread::yield();
      }
    });
    KESTRA_Play(h);
    KESTRA_SetPlayRate(h, 6);
    // Second 1 lies past the end of f0, which lasts only 800 ms.
    KESTRA_SetPlayTime(h, 0, static_cast<int>(random() % 2));
    KESTRA_Pause(h, 1);
    KESTRA_Pause(h, 0);
    KESTRA_SetPlayRate(h, -1);
    KESTRA_SetPlayRate(h, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    KESTRA_Stop(h);
    KESTRA_Play(h);
    done = true;
    // The second thread uses the handle until it is joined, so this must come before the close.
    other.join();
    EXPECT_EQ(KESTRA_CloseFile(h), 0);
  }
  // The default opener points to the local library, so it is cleared before that goes away.
  kestra::SetDefaultReaderOpener({});
  // How far a round gets depends on timing, so only the sum over all rounds is checked.
  EXPECT_GT(ends.load(), 0);
}

}  // namespace
