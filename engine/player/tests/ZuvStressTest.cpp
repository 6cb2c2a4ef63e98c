// Rounds of open, play, seek, pause, rate changes, channels ending and close over real H.264 recordings
// through the real library, with exports called from a second thread. Meant for the sanitizer trees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "ZuvSupport.h"

namespace {

struct PictureSink {
  const zuv::Library* lib;
  PlayHandle h;
  std::atomic<int>* pictures;
};

TEST(ZuvStress, RoundsOfControlWithASecondThread) {
  zuv::Library lib;
  zuv::Scratch dir;
  // Files of different lengths, so channels end at different frames while the others play on.
  std::string paths;
  for (int i = 0; i < 4; ++i) {
    const std::string file = dir.Path() + "/" + std::to_string(i) + ".avi";
    ASSERT_EQ(zuv::MakeRecording(file, i + 1,
                                 {"--size", "64x64", "--duration", std::to_string(1 + i % 2), "--fps",
                                  std::to_string(10 + 5 * i), "--gop", "5", "--audio", i == 0 ? "pcm" : "none", "--audio-rate", "48000",
                                  "--info", "gps"}),
              0);
    paths += (i ? ";" : "") + file;
  }
  // A round opens four files through the plug-in, and setting up their decoders costs a quarter to
  // half a second under the sanitizers: the rounds are split over several runs of this program, each
  // with its own seed (KESTRA_STRESS_SEED) and time limit. KESTRA_STRESS_ROUNDS runs more by hand.
  const char* roundsText = std::getenv("KESTRA_STRESS_ROUNDS");
  const int rounds = roundsText ? std::atoi(roundsText) : STRESS_ROUNDS;
  const char* seedText = std::getenv("KESTRA_STRESS_SEED");
  std::mt19937 random(11 + (seedText ? std::atoi(seedText) : 0));

  auto open = ZUV_EXPORT(lib, KESTRA_OpenFileEx);
  auto close = ZUV_EXPORT(lib, KESTRA_CloseFile);
  auto play = ZUV_EXPORT(lib, KESTRA_Play);
  auto stop = ZUV_EXPORT(lib, KESTRA_Stop);
  auto pause = ZUV_EXPORT(lib, KESTRA_Pause);
  auto rate = ZUV_EXPORT(lib, KESTRA_SetPlayRate);
  auto seek = ZUV_EXPORT(lib, KESTRA_SetPlayTime);
  auto frameMode = ZUV_EXPORT(lib, KESTRA_SetFrameMode);
  auto playTime = ZUV_EXPORT(lib, KESTRA_GetPlayTime);
  auto fullTime = ZUV_EXPORT(lib, KESTRA_GetPlayFullTime);
  auto videoSize = ZUV_EXPORT(lib, KESTRA_GetVideoSize);
  auto zoom = ZUV_EXPORT(lib, KESTRA_SetZoom);
  auto sound = ZUV_EXPORT(lib, KESTRA_PlaySound);
  auto volume = ZUV_EXPORT(lib, KESTRA_SetVolume);
  ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_Initialize)(), 0);

  std::atomic<int> ends{0};
  std::atomic<int> pictures{0};
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    PlayHandle h = nullptr;
    ASSERT_EQ(open(nullptr, paths.c_str(), "0;3;5;9", "0;0;0;0", 4, &h), 0) << round;
    ZUV_EXPORT(lib, KESTRA_SetEndCallBack)(h, &ends, [](int, void* user) {
      ++*static_cast<std::atomic<int>*>(user);
    });
    // The picture callback calls exports that wait on the handle and on other channels, as a viewer that
    // shows the time and sizes would, while the threads below change time, rate and pause.
    PictureSink sink{&lib, h, &pictures};
    ZUV_EXPORT(lib, KESTRA_SetDecCallBack)
    (h, &sink,
     [](int channel, const std::uint8_t*, int, const std::uint8_t*, const std::uint8_t*, int, int, int, std::int64_t,
        int, void* user) {
       auto* sink = static_cast<PictureSink*>(user);
       ++*sink->pictures;
       std::uint32_t ms;
       int w, ht;
       ZUV_EXPORT(*sink->lib, KESTRA_GetPlayTime)(sink->h, channel, &ms);
       for (int c : {0, 3, 5, 9}) ZUV_EXPORT(*sink->lib, KESTRA_GetVideoSize)(sink->h, c, &w, &ht);
       ZUV_EXPORT(*sink->lib, KESTRA_Pause)(sink->h, 0);
     });
    std::atomic<bool> done{false};
    std::thread other([&] {
      std::uint32_t ms;
      std::uint64_t full;
      int w, ht;
      while (!done) {
        for (int c : {0, 3, 5, 9, 4}) {
          playTime(h, c, &ms);
          videoSize(h, c, &w, &ht);
          zoom(h, c, 1, 1, 1);
        }
        fullTime(h, &full);
        rate(h, 3);
        volume(h, 50);
        std::this_thread::yield();
      }
    });
    play(h);
    sound(h, 0);
    rate(h, 6);
    // Seek near the end now and then, so short channels end at some frame while others still play.
    seek(h, static_cast<int>(random() % 4), static_cast<int>(random() % 2));
    pause(h, 1);
    pause(h, 0);
    if (random() % 4 == 0) frameMode(h, 1 + static_cast<int>(random() % 2));
    rate(h, -1);
    rate(h, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    stop(h);
    frameMode(h, 0);
    play(h);
    done = true;
    other.join();
    EXPECT_EQ(close(h), 0) << round;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%d rounds in %.1f s, %d pictures, %d end reports\n", rounds, seconds, pictures.load(), ends.load());
  EXPECT_EQ(ZUV_EXPORT(lib, KESTRA_UnInitialize)(), 0);
  EXPECT_GT(ends.load(), 0);
  EXPECT_GT(pictures.load(), 0);
}

}  // namespace
