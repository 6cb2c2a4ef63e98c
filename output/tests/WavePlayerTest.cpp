/*
 * Runs WavePlayer against a fake audio device, with no sound hardware and with sleeps that are
 * counted instead of waited out. Playing starts with two silent buffers in the queue;
 * audio->PlayNext() finishes the oldest one, which makes the player refill it through the write
 * callback and queue it again. What the callback wrote is therefore heard two plays later, and the
 * indexes into the played list follow from that. The last tests call the exported C functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "FakeAudioDevice.h"
#include "WavePlayer.h"
#include "glimmet/Glimmet.h"

namespace glimmet {
namespace {

using test::FakeAudio;
using test::FakeAudioDevice;

// Derives the block and byte rates from the other fields: 16 bits, 2 channels at 44100 give 4
// bytes a block and 176400 bytes a second.
WAVEFORMATEX Pcm(int bits, int channels = 1, int rate = 8000) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = WORD(channels);
  f.nSamplesPerSec = DWORD(rate);
  f.wBitsPerSample = WORD(bits);
  f.nBlockAlign = WORD(bits / 8 * channels);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  return f;
}

// Checks the half-open range from..to, so to may equal the buffer size but not pass it.
bool AllBytes(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to, std::uint8_t value) {
  return std::all_of(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to),
                     [&](auto x) { return x == value; });
}

// A refill source whose answers the test scripts: call n fills `fill` bytes with the value n.
struct Source {
  std::vector<int> answers;  // bytes reported per call; the last repeats
  std::vector<int> fills;    // bytes actually written per call; the last repeats
  int calls = 0;

  static int CALLBACK Write(char* buffer, int bytes, void* user) {
    auto* s = static_cast<Source*>(user);
    // A test that sets no answers gets 0 bytes reported, and the call is not counted.
    if (s->answers.empty()) return 0;
    const std::size_t i = std::min<std::size_t>(std::size_t(s->calls), s->answers.size() - 1);
    ++s->calls;
    // Without fills, the source writes as many bytes as it reports. The clamp keeps scripted
    // answers such as -5 or 1000 from writing outside the buffer.
    const int fill =
        std::clamp(s->fills.empty() ? s->answers[i] : s->fills[std::min(i, s->fills.size() - 1)], 0, bytes);
    // The count was raised just before, so the first call writes 1, which can't be mistaken for
    // 16-bit silence.
    std::fill(buffer, buffer + fill, char(s->calls));
    // The raw answer goes back, even when out of range, so that the player's own clamping is what
    // gets tested.
    return s->answers[i];
  }
};

class WavePlayerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  // Declared before player, as onSleep is, so both outlive it and its sleep function can still use
  // them while it is being destroyed.
  std::uint32_t sleptMs = 0;
  std::function<void(std::uint32_t)> onSleep;
  // The factory shares ownership of audio, so the test can read the device's record after the
  // player has dropped the device.
  WavePlayer player{[a = audio] { return std::make_unique<FakeAudioDevice>(a); },
                    [this](std::uint32_t ms) {
                      sleptMs += ms;
                      if (onSleep) onSleep(ms);
                    }};
  Source source;

  void Start(const WAVEFORMATEX& f, int bytes) {
    ASSERT_TRUE(player.SetWaveFormat(f, bytes));
    player.SetWriteCallback(&source, &Source::Write);
    player.Play();
    ASSERT_EQ(player.OutputState(), WavePlayer::kPlaying);
  }
};

TEST_F(WavePlayerTest, FirstTwoBuffersAreTheFormatsSilence) {
  struct Row {
    int bits;
    std::uint8_t silence;
  };
  // 8-bit PCM is unsigned with its middle at 0x80, while 16-bit samples are signed and silent at
  // 0.
  for (const Row r : {Row{16, 0x00}, Row{8, 0x80}}) {
    // The same player and record serve both rows, so the history is emptied to make Played(0) this
    // row's first buffer.
    audio->played.clear();
    source = {{64}, {}, 0};
    Start(Pcm(r.bits), 64);
    ASSERT_EQ(audio->QueuedCount(), 2u);
    ASSERT_TRUE(audio->PlayNext());
    ASSERT_TRUE(audio->PlayNext());
    EXPECT_TRUE(AllBytes(audio->Played(0), 0, 64, r.silence)) << r.bits;
    EXPECT_TRUE(AllBytes(audio->Played(1), 0, 64, r.silence)) << r.bits;
    // Each played buffer came back refilled and was queued again.
    EXPECT_EQ(source.calls, 2);
    EXPECT_EQ(audio->QueuedCount(), 2u);
    ASSERT_TRUE(audio->PlayNext());
    EXPECT_TRUE(AllBytes(audio->Played(2), 0, 64, 1));
    player.Stop();
    EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);
  }
}

// Calls 1 and 2 fill whole buffers; from call 3 on the source fills and reports half a buffer. The first
// four short refills leave the old tail; from the fifth on the tail is silence.
TEST_F(WavePlayerTest, ShortRefillsKeepTheTailUntilTheFifth) {
  source = {{64, 64, 32}, {}, 0};
  Start(Pcm(16), 64);
  // Ten plays cause ten refills, of which calls 3 to 10 are short: the 8 counted at the end.
  for (int i = 0; i < 2 + 8; ++i) ASSERT_TRUE(audio->PlayNext());
  // played[2 + k] holds refill k + 1 (k from 0)
  struct Row {
    int call;
    std::uint8_t tail;
  };
  // Two buffers take turns, odd calls filling one and even calls the other. Call 3 therefore
  // leaves the 1s of call 1 in its tail, and call 4 the 2s of call 2. Call 7 is the fifth short
  // one, so its tail is 0.
  const Row rows[] = {{3, 1}, {4, 2}, {5, 1}, {6, 2}, {7, 0}, {8, 0}};
  for (const Row& r : rows) {
    const auto b = audio->Played(std::size_t(r.call + 1));
    EXPECT_TRUE(AllBytes(b, 0, 32, std::uint8_t(r.call))) << "call " << r.call;
    EXPECT_TRUE(AllBytes(b, 32, 64, r.tail)) << "call " << r.call;
  }
  EXPECT_EQ(player.ShortRefills(), 8);
}

TEST_F(WavePlayerTest, CallbackResultIsClampedToTheBuffer) {
  struct Row {
    int answer;
    int shortRefills;
  };
  const Row rows[] = {{-5, 1}, {0, 1}, {63, 1}, {64, 0}, {1000, 0}};
  for (const Row& r : rows) {
    // The source fills the whole buffer whatever it answers, so only the reported number decides
    // whether a refill counts as short.
    source = {{r.answer}, {64}, 0};
    Start(Pcm(16), 64);
    ASSERT_TRUE(audio->PlayNext());
    // One refill has run since Start, so the count must begin again with each playback; a running
    // total would give 2 on the second row.
    EXPECT_EQ(player.ShortRefills(), r.shortRefills) << r.answer;
    player.Stop();
  }
}

TEST_F(WavePlayerTest, PausedRefillsWriteSilenceWithoutTheCallback) {
  source = {{64}, {}, 0};
  Start(Pcm(8), 64);
  player.Pause(true);
  ASSERT_TRUE(audio->PlayNext());
  ASSERT_TRUE(audio->PlayNext());
  ASSERT_TRUE(audio->PlayNext());
  EXPECT_EQ(source.calls, 0);
  EXPECT_TRUE(AllBytes(audio->Played(2), 0, 64, 0x80));
  player.Pause(false);
  // Two buffers silenced during the pause are still queued, so plays 3 and 4 are silent and play 5
  // is the first to carry callback data.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(audio->PlayNext());
  EXPECT_EQ(source.calls, 3);
  EXPECT_TRUE(AllBytes(audio->Played(4), 0, 64, 0x80));  // filled while paused
  EXPECT_TRUE(AllBytes(audio->Played(5), 0, 64, 1));
}

TEST_F(WavePlayerTest, VolumeIsKeptAcrossStopAndPlay) {
  struct Row {
    int volume;
    std::uint32_t level;
  };
  // The level holds the same 16-bit value for both channels, rounded down: 50 gives 65535 / 2 =
  // 0x7FFF and 1 gives 655 = 0x028F. The row for 200 follows the one for 0, so full level there
  // can't be a leftover.
  const Row rows[] = {{50, 0x7FFF7FFF},  {100, 0xFFFFFFFF}, {0, 0},
                      {200, 0xFFFFFFFF}, {-1, 0xFFFFFFFF},  {1, 0x028F028F}};
  for (const Row& r : rows) {
    player.SetVolume(r.volume);
    EXPECT_EQ(player.VolumeLevel(), r.level) << r.volume;
  }
  player.SetVolume(50);
  Start(Pcm(16), 64);
  EXPECT_EQ(audio->volume, 0x7FFF7FFFu);
  player.SetVolume(100);
  EXPECT_EQ(audio->volume, 0xFFFFFFFFu);
  player.SetVolume(50);
  player.Stop();
  // Wiping the device's value proves that Play sets the volume again.
  audio->volume = 0;
  player.Play();
  EXPECT_EQ(audio->volume, 0x7FFF7FFFu);
  EXPECT_EQ(player.VolumeLevel(), 0x7FFF7FFFu);
}

TEST_F(WavePlayerTest, PlayWhilePlayingChangesNothing) {
  Start(Pcm(16), 64);
  player.Play();
  EXPECT_EQ(audio->opens, 1);
  EXPECT_EQ(audio->QueuedCount(), 2u);
  EXPECT_EQ(audio->Events(), (std::vector<std::string>{"open", "write0", "write1", "start"}));
}

TEST_F(WavePlayerTest, StopThenPlayWithANewFormat) {
  Start(Pcm(16, 2, 44100), 256);
  player.Stop();
  // Reset must come before close, since a wave device refuses to close while buffers are queued.
  EXPECT_EQ(audio->Events(),
            (std::vector<std::string>{"open", "write0", "write1", "start", "reset", "close"}));
  ASSERT_TRUE(player.SetWaveFormat(Pcm(8, 1, 11025), 100));
  player.Play();
  ASSERT_EQ(player.OutputState(), WavePlayer::kPlaying);
  EXPECT_EQ(audio->opens, 2);
  EXPECT_EQ(audio->format.wBitsPerSample, 8);
  EXPECT_EQ(audio->format.nSamplesPerSec, 11025u);
  EXPECT_EQ(audio->bufferBytes, 100);
  ASSERT_TRUE(audio->PlayNext());
  EXPECT_EQ(audio->played.back().size(), 100u);
  EXPECT_TRUE(AllBytes(audio->played.back(), 0, 100, 0x80));
}

TEST_F(WavePlayerTest, OnlyPlainPcmOpensADevice) {
  // Edits a copy of a valid format, so the other fields stay as they were.
  auto with = [](auto change) {
    WAVEFORMATEX f = Pcm(16);
    change(f);
    return f;
  };
  const WAVEFORMATEX refused[] = {
      with([](WAVEFORMATEX& f) { f.wFormatTag = 2; }),
      with([](WAVEFORMATEX& f) { f.wBitsPerSample = 24; }),
      with([](WAVEFORMATEX& f) { f.nChannels = 0; }),
      with([](WAVEFORMATEX& f) { f.nChannels = 3; }),
      with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 0; }),
      WAVEFORMATEX{},
  };
  for (const WAVEFORMATEX& f : refused) {
    // SetWaveFormat accepts these formats; the refusal shows only in Play, which leaves the player
    // closed.
    ASSERT_TRUE(player.SetWaveFormat(f, 64));
    player.Play();
    EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);
  }
  EXPECT_EQ(audio->opens, 0);

  audio->failOpen = true;
  ASSERT_TRUE(player.SetWaveFormat(Pcm(16), 64));
  player.Play();
  EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);
  player.Stop();  // nothing to stop
}

TEST_F(WavePlayerTest, BufferSizeOfZeroOrLessIsRefused) {
  ASSERT_TRUE(player.SetWaveFormat(Pcm(16), 64));
  EXPECT_FALSE(player.SetWaveFormat(Pcm(8), 0));
  EXPECT_FALSE(player.SetWaveFormat(Pcm(8), -4));
  player.Play();
  // A refused call must leave the earlier size and format both in place, not just the size.
  EXPECT_EQ(audio->bufferBytes, 64);
  EXPECT_EQ(audio->format.wBitsPerSample, 16);
}

// Stop must not reset the device or free the buffers while a refill is still writing one.
TEST_F(WavePlayerTest, StopWaitsForARunningRefill) {
  // Static, because the callback is a plain function pointer and its lambda can capture nothing.
  // The flags are reset below since statics keep their values if the test is repeated.
  static std::atomic<bool> inside{false}, release{false};
  inside = false;
  release = false;
  auto blocking = [](char* buffer, int bytes, void*) -> int {
    inside = true;
    while (!release) std::this_thread::yield();
    std::fill(buffer, buffer + bytes, 7);
    return bytes;
  };
  ASSERT_TRUE(player.SetWaveFormat(Pcm(16), 64));
  player.SetWriteCallback(nullptr, blocking);
  player.Play();
  std::thread device([&] { audio->PlayNext(); });
  while (!inside) std::this_thread::yield();
  bool waitedForRefill = false;
  onSleep = [&](std::uint32_t ms) {
    // The refill is let go only once Stop sleeps in its refill wait, so the callback can't finish
    // before Stop has begun waiting for it.
    if (ms == WavePlayer::kRefillWaitStepMs) {
      waitedForRefill = true;
      release = true;
      // The injected sleep takes no real time, so this pause gives the device thread a chance to
      // finish the refill.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  player.Stop();
  device.join();
  EXPECT_TRUE(waitedForRefill);
  // The second write0 is the running refill queueing its buffer; it has to come before the reset.
  EXPECT_EQ(audio->Events(),
            (std::vector<std::string>{"open", "write0", "write1", "start", "write0", "reset", "close"}));
  EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);
  EXPECT_FALSE(audio->PlayNext());
}

TEST_F(WavePlayerTest, RefillAfterTheStopFlagQueuesNothing) {
  static WavePlayer* self = nullptr;
  self = &player;
  auto stopping = [](char*, int bytes, void*) -> int {
    self->Stop();  // from the device's own thread: must not wait on itself
    return bytes;
  };
  ASSERT_TRUE(player.SetWaveFormat(Pcm(16), 64));
  player.SetWriteCallback(nullptr, stopping);
  player.Play();
  ASSERT_TRUE(audio->PlayNext());
  ASSERT_TRUE(audio->PlayNext());  // the stop flag is set: this buffer is not refilled or queued
  // The first buffer is queued again although Stop was called during its refill, keeping 2 in the
  // queue. The second is not, which leaves 1.
  EXPECT_EQ(audio->QueuedCount(), 1u);
  // Called from outside the device's thread, this Stop can finish the closing that the one in the
  // callback could not.
  player.Stop();
  EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);
}

TEST_F(WavePlayerTest, DeviceThatNeverConfirmsCloseIsGivenUpAfterItsBound) {
  audio->confirmClose = false;
  Start(Pcm(16), 64);
  player.Stop();
  // The total equals the close wait alone, so no sleep was spent on a refill.
  EXPECT_EQ(sleptMs, WavePlayer::kCloseWaitSteps * WavePlayer::kCloseWaitStepMs);
  EXPECT_NE(player.OutputState(), WavePlayer::kPlaying);
  audio->confirmClose = true;
  // Giving up on the old device must not block a later Play, which opens a second one.
  player.Play();
  EXPECT_EQ(player.OutputState(), WavePlayer::kPlaying);
  EXPECT_EQ(audio->opens, 2);
}

TEST(WaveExports, NullPlayerGivesOne) {
  WAVEFORMATEX f = Pcm(16);
  EXPECT_EQ(GLIMMET_WVOpenWave(nullptr), 1);
  EXPECT_EQ(GLIMMET_WVSetWaveFormat(nullptr, &f, 64), 1);
  EXPECT_EQ(GLIMMET_WVSetWriteWaveCB(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(GLIMMET_WVPlayWave(nullptr), 1);
  EXPECT_EQ(GLIMMET_WVPauseWave(nullptr, 1), 1);
  EXPECT_EQ(GLIMMET_WVSetVolume(nullptr, 50), 1);
  EXPECT_EQ(GLIMMET_WVStopWave(nullptr), 1);
  EXPECT_EQ(GLIMMET_WVCloseWave(nullptr), 1);
}

TEST(WaveExports, OpenSetAndCloseWithoutPlaying) {
  WavePlayer* p = nullptr;
  ASSERT_EQ(GLIMMET_WVOpenWave(&p), 0);
  ASSERT_NE(p, nullptr);
  WAVEFORMATEX f = Pcm(16);
  // A size of 0 and a null format are both answered with 1, and the player still takes a valid
  // format afterwards.
  EXPECT_EQ(GLIMMET_WVSetWaveFormat(p, &f, 0), 1);
  EXPECT_EQ(GLIMMET_WVSetWaveFormat(p, nullptr, 64), 1);
  EXPECT_EQ(GLIMMET_WVSetWaveFormat(p, &f, 64), 0);
  EXPECT_EQ(GLIMMET_WVSetVolume(p, 50), 0);
  // Pause and stop answer 0 even though nothing was ever played.
  EXPECT_EQ(GLIMMET_WVPauseWave(p, 1), 0);
  EXPECT_EQ(GLIMMET_WVStopWave(p), 0);
  EXPECT_EQ(GLIMMET_WVCloseWave(p), 0);
}

}  // namespace
}  // namespace glimmet
