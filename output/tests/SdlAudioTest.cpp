#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "WavePlayer.h"

namespace glimmet {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kBufferBytes = 1280;
constexpr int kAmplitude = 12000;

struct Tone {
  double phase = 0;
  static int CALLBACK Write(char* buffer, int bytes, void* user) {
    auto* t = static_cast<Tone*>(user);
    auto* samples = reinterpret_cast<std::int16_t*>(buffer);
    for (int i = 0; i < bytes / 2; ++i) {
      samples[i] = std::int16_t(std::lround(kAmplitude * std::sin(t->phase)));
      t->phase += 2 * std::numbers::pi * 1000 / kRate;
    }
    return bytes;
  }
};

// Plays a 1 kHz tone for half a second through SDL's disk driver and returns the samples it wrote.
std::vector<std::int16_t> PlayTone(int volume) {
  const fs::path file = fs::temp_directory_path() / ("glimmet-disk-" + std::to_string(getpid()) + ".raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);

  WavePlayer player;
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = kRate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = kRate * 2;
  Tone tone;
  EXPECT_TRUE(player.SetWaveFormat(f, kBufferBytes));
  player.SetWriteCallback(&tone, &Tone::Write);
  player.SetVolume(volume);
  player.Play();
  EXPECT_EQ(player.OutputState(), WavePlayer::kPlaying) << "SDL could not open the disk driver";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  player.Stop();
  EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);

  std::ifstream in(file, std::ios::binary);
  std::vector<std::int16_t> samples;
  for (std::int16_t s; in.read(reinterpret_cast<char*>(&s), 2);) samples.push_back(s);
  fs::remove(file);
  return samples;
}

TEST(SdlWavePlayer, PlaysSilenceThenTheTone) {
  const std::vector<std::int16_t> samples = PlayTone(100);
  ASSERT_GT(samples.size(), std::size_t(kRate / 4)) << "less than a quarter second was played";
  // The two primed buffers (kBufferBytes bytes each, two bytes a sample) are silence.
  for (int i = 0; i < kBufferBytes; ++i) ASSERT_EQ(samples[std::size_t(i)], 0) << "sample " << i;

  // Rising zero crossings over whole periods between the first and the last one.
  std::vector<double> rising;
  for (std::size_t i = kBufferBytes + 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0)
      rising.push_back(double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]));
  ASSERT_GT(rising.size(), 100u);
  const double hz = double(rising.size() - 1) * kRate / (rising.back() - rising.front());
  EXPECT_NEAR(hz, 1000, 10);
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), kAmplitude);
}

TEST(SdlWavePlayer, VolumeScalesTheSamples) {
  const std::vector<std::int16_t> samples = PlayTone(50);
  ASSERT_GT(samples.size(), std::size_t(kRate / 4));
  const int peak = *std::max_element(samples.begin(), samples.end());
  EXPECT_NEAR(peak, kAmplitude / 2, 1);
}

}  // namespace
}  // namespace glimmet
