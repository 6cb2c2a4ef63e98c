#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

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

// What a short refill leaves is the format's silence, never the sound the buffer held before.
TEST(Wave, ShortRefillLeavesSilence) {
  for (const int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    FakeQueue queue;
    const auto frame = Pattern(30, 3);
    queue.frames = {frame};
    CWave wave;
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = static_cast<WORD>(bits);
    wave.SetFormat(&format, 1280);
    wave.SetPcm(true);
    wave.SetSource(&queue);
    std::vector<std::uint8_t> buffer(100, 0x55);
    EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 100, &wave), 30);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    const std::uint8_t silence = bits == 8 ? 0x80 : 0x00;
    EXPECT_EQ(std::count(buffer.begin() + 30, buffer.end(), silence), 70);
    std::fill(buffer.begin(), buffer.end(), 0x55);
    EXPECT_EQ(CWave::Refill(reinterpret_cast<char*>(buffer.data()), 100, &wave), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), silence), 100);
  }
}

// The sound has played out once the queue is empty and two refills in a row found nothing: the
// second is for the buffer that held the last sound.
TEST(Wave, DrainedOnceBothBuffersCameBackEmpty) {
  FakeQueue queue;
  queue.frames = {Pattern(100, 1)};
  CWave wave;
  wave.SetPcm(true);
  wave.SetSource(&queue);
  EXPECT_TRUE(wave.Drained(false)) << "nothing to wait for while not playing";
  wave.Play();  // without a format no device opens: the refills below are the only ones
  char buffer[64];
  const int expected[] = {64, 36, 0, 0};
  for (int i = 0; i < 4; ++i) {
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
