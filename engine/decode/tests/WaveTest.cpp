#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "compat/Sync.h"
#include "decode/AudioDecoder.h"
#include "voice/HiVoice.h"

namespace kestra {
namespace {

class FakeQueue : public CWave::Source {
 public:
  int TakeFrame(std::uint8_t* buffer, int capacity, int* length) override {
    if (frames.empty()) return 0;
    const auto f = std::move(frames.front());
    frames.pop_front();
    *length = static_cast<int>(f.size());
    if (*length <= capacity) std::memcpy(buffer, f.data(), f.size());
    return 1;
  }
  std::deque<std::vector<std::uint8_t>> frames;
};

std::vector<std::uint8_t> Pattern(int n, int seed) {
  std::vector<std::uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

// Drains the sound output in refills of `chunk` bytes.
std::vector<std::uint8_t> Drain(CWave& wave, int chunk) {
  std::vector<std::uint8_t> all, buffer(chunk);
  for (;;) {
    const int n = CWave::Refill(reinterpret_cast<char*>(buffer.data()), chunk, &wave);
    EXPECT_LE(n, chunk);
    if (n <= 0) return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
}

// PCM passes unchanged; what does not fit one refill starts the next, so nothing is lost.
TEST(Wave, PcmIsCarriedAcrossRefills) {
  FakeQueue queue;
  const auto a = Pattern(3000, 1), b = Pattern(1500, 2);
  queue.frames = {a, b};
  CWave wave;
  wave.SetPcm(true);
  wave.SetSource(&queue);
  std::vector<std::uint8_t> buffer(2048);
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 2048, &wave), 2048);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), a.begin()));
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 2048, &wave), 2048);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 952, a.begin() + 2048));
  EXPECT_TRUE(std::equal(buffer.begin() + 952, buffer.end(), b.begin()));
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 2048, &wave), 1500 - 1096);
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 2048, &wave), 0);
}

// Decoded sound (here G.711 frames that decode to twice their size) reaches the device whole, in
// order, whatever the refill size; frames above 8192 bytes are passed over.
TEST(Wave, DecodedSoundIsNeverCut) {
  FakeQueue queue;
  std::vector<std::uint8_t> codes;
  for (int i = 0; i < 4; ++i) {
    auto f = Pattern(i == 2 ? 8192 : 1000 + i * 37, i);
    codes.insert(codes.end(), f.begin(), f.end());
    queue.frames.push_back(f);
    if (i == 1) queue.frames.push_back(std::vector<std::uint8_t>(9000, 0x11));
  }
  CWave wave;
  wave.SetSource(&queue);
  wave.SetDecoder(CreateAudioDecoder(kAudioUlaw, 0, false));
  const auto out = Drain(wave, 1280);
  ASSERT_EQ(out.size(), codes.size() * 2);
  for (size_t i = 0; i < codes.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, out.data() + 2 * i, 2);
    const std::int16_t expected =
        codes[i] == 0x7F ? -2 : codes[i] == 0xFF ? 2 : voice::UlawToLinear(codes[i]);
    ASSERT_EQ(s, expected) << i;
  }
}

// Without a decoder the first frame chooses one from the channel's codec and is not played.
TEST(Wave, FirstFrameChoosesTheDecoder) {
  FakeQueue queue;
  // Voice frames of 88 bytes: IMA ADPCM (codec 0 picks the voice layer's mode 3).
  std::vector<std::uint8_t> frame = {0x00, 0x01, 42, 0x00, 0x00, 0x00, 0x00, 0x00};
  frame.resize(88, 0x77);
  queue.frames = {frame, frame};
  CWave wave;
  wave.SetCodec(0, false);
  wave.SetSource(&queue);
  const auto out = Drain(wave, 4096);
  auto* decoder = dynamic_cast<CADECHis*>(wave.Decoder());
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->Mode(), 3);
  EXPECT_EQ(out.size(), 160u * 2);
}

// What a short refill leaves is the silence of the format played, never the sound the buffer held before.
// Decoded sound is 16-bit whatever the stored format says: u-law stored as 8-bit samples is silent at 0.
TEST(Wave, ShortRefillLeavesSilence) {
  struct Case {
    int bits;
    bool pcm;
    std::uint8_t silence;
  };
  for (const Case& c : {Case{8, true, 0x80}, Case{16, true, 0x00}, Case{8, false, 0x00}}) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.pcm ? " pcm" : " u-law"));
    FakeQueue queue;
    const auto frame = Pattern(30, 3);
    queue.frames = {frame};
    CWave wave;
    WAVEFORMATEX format{};
    format.wFormatTag = c.pcm ? WAVE_FORMAT_PCM : 7;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = static_cast<WORD>(c.bits);
    wave.SetFormat(&format, 1280);
    wave.SetPcm(c.pcm);
    if (!c.pcm) wave.SetDecoder(CreateAudioDecoder(kAudioUlaw, 0, false));
    wave.SetSource(&queue);
    const int sound = c.pcm ? 30 : 60;
    std::vector<std::uint8_t> buffer(100, 0x55);
    EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 100, &wave), sound);
    if (c.pcm) {
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    }
    EXPECT_EQ(std::count(buffer.begin() + sound, buffer.end(), c.silence), 100 - sound);
    std::fill(buffer.begin(), buffer.end(), 0x55);
    EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 100, &wave), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), c.silence), 100);
  }
}

// The sound has played out once the queue is empty and two refills in a row found nothing: the
// second is for the buffer that held the last sound.
TEST(Wave, DrainedOnceBothBuffersCameBackEmpty) {
  FakeQueue queue;
  queue.frames = {Pattern(160, 1)};
  CWave wave;
  wave.SetPcm(true);
  wave.SetSource(&queue);
  EXPECT_TRUE(wave.Drained(false)) << "nothing to wait for while not playing";
  wave.Play();  // without a format no device opens: the refills below are the only ones
  char buffer[64];
  const int expected[] = {64, 64, 32, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(wave.Drained(true)) << i;
    EXPECT_EQ(CWave::Refill(buffer, 64, &wave), expected[i]) << i;
  }
  EXPECT_TRUE(wave.Drained(true));
  EXPECT_FALSE(wave.Drained(false)) << "frames still queued";
  queue.frames.push_back(Pattern(10, 2));
  EXPECT_EQ(CWave::Refill(buffer, 64, &wave), 10);
  EXPECT_FALSE(wave.Drained(true));
  wave.Stop();
  EXPECT_TRUE(wave.Drained(false));
}

// When the output starts, the device asks for its first sound one buffer's time later, while the channel's
// reader may still be getting ahead of it. The output waits, playing silence, until the buffer asked for is
// full with 150 ms of sound to spare (at most a buffer; a buffer while the rate is unknown), so a slow start
// makes the silence before the first sound longer instead of leaving a gap after its first frames; then
// every sample follows in order.
TEST(Wave, StartWaitsUntilTheReaderIsAhead) {
  struct Case {
    const char* name;
    bool pcm;
    int rate;        // 0: no format given
    int frameBytes;  // as queued; u-law doubles in decoding
    int buffer;
    int enough;  // frames that fill the buffer with the lead to spare
  };
  const Case cases[] = {
      {"pcm", true, 11025, 882, 5120, 10},                 // 5120 + 3307 bytes (150 ms)
      {"ulaw", false, 8000, 320, 2000, 7},                 // 2000 + 2000 bytes of decoded sound
      {"ulaw, short buffers", false, 8000, 320, 1000, 4},  // 1000 + 1000, not the 2400 of 150 ms
      {"no rate", true, 0, 882, 5120, 12},                 // two buffers
  };
  // A format makes Play open a sound device: with none to be had, the refills below are the only ones.
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  const std::string savedDriver = driver ? driver : "";
  setenv("SDL_AUDIODRIVER", "none", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compat::ManualTick tick(5000);
    tick.Install();
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(Pattern(c.frameBytes, i));
    auto feed = [&](FakeQueue& queue, int from, int to) {
      for (int i = from; i < to; ++i) queue.frames.push_back(frames[i]);
    };
    auto attach = [&](CWave& wave, FakeQueue& queue) {
      if (c.rate > 0) {
        WAVEFORMATEX format{};
        format.wFormatTag = c.pcm ? WAVE_FORMAT_PCM : 7;
        format.nChannels = 1;
        format.nSamplesPerSec = static_cast<DWORD>(c.rate);
        format.wBitsPerSample = c.pcm ? 16 : 8;
        format.nBlockAlign = format.wBitsPerSample / 8;
        format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
        wave.SetFormat(&format, c.buffer);
      }
      wave.SetPcm(c.pcm);
      if (!c.pcm) wave.SetDecoder(CreateAudioDecoder(kAudioUlaw, 0, false));
      wave.SetSource(&queue);
    };
    // What the same frames give without a start: the sound in order.
    FakeQueue all;
    feed(all, 0, 30);
    CWave plain;
    attach(plain, all);
    const auto expected = Drain(plain, c.buffer);

    FakeQueue queue;
    CWave wave;
    attach(wave, queue);
    wave.Play();
    feed(queue, 0, 2);
    std::vector<std::uint8_t> buffer(c.buffer, 0x55);
    std::vector<std::uint8_t> played;
    auto refill = [&] {
      std::fill(buffer.begin(), buffer.end(), 0x55);
      const int n = CWave::Refill(reinterpret_cast<char*>(buffer.data()), c.buffer, &wave);
      played.insert(played.end(), buffer.begin(), buffer.begin() + std::max(n, 0));
      tick.Advance(100);
      return n;
    };
    EXPECT_EQ(refill(), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), c.buffer) << "silence while the sound waits";
    EXPECT_FALSE(wave.Drained(true)) << "sound taken from the queue is still to play";
    feed(queue, 2, c.enough - 1);
    EXPECT_EQ(refill(), 0);
    feed(queue, c.enough - 1, c.enough);
    EXPECT_EQ(refill(), c.buffer);
    feed(queue, c.enough, 30);
    // A short refill is padded with silence: only the last one may be short.
    while (refill() == c.buffer) {
    }
    EXPECT_EQ(refill(), 0);
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected);
  }
  if (driver) {
    setenv("SDL_AUDIODRIVER", savedDriver.c_str(), 1);
  } else {
    unsetenv("SDL_AUDIODRIVER");
  }
}

// A channel whose sound never gets that far ahead (a short recording, a slow reader) still plays what it has
// once the wait's bound has passed.
TEST(Wave, StartWaitIsBounded) {
  compat::ManualTick tick(7);
  tick.Install();
  FakeQueue queue;
  const auto frame = Pattern(300, 4);
  queue.frames = {frame};
  CWave wave;
  wave.SetPcm(true);
  wave.SetSource(&queue);
  wave.Play();
  std::vector<std::uint8_t> buffer(1000);
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 1000, &wave), 0);
  tick.Advance(CWave::kStartWaitMs - 1);
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 1000, &wave), 0);
  tick.Advance(1);
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 1000, &wave), 300);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
  // Stopped and started again, the output waits afresh.
  wave.Stop();
  queue.frames = {frame};
  wave.Play();
  EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 1000, &wave), 0);
}

TEST(Wave, EmptyQueueOrNoSourceFillsNothing) {
  CWave wave;
  char buffer[64];
  EXPECT_EQ(CWave::Refill(buffer, 64, &wave), 0);
  FakeQueue queue;
  wave.SetSource(&queue);
  EXPECT_EQ(CWave::Refill(buffer, 64, &wave), 0);
  EXPECT_EQ(CWave::Refill(buffer, 64, nullptr), 0);
}

}  // namespace
}  // namespace kestra
