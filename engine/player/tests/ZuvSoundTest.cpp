// Sound through the real library into SDL's disk audio driver, from the first sample to the end report,
// checked sample for sample against what ffmpeg makes of the stored audio bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "ZuvSupport.h"

namespace {

using Samples = std::vector<std::int16_t>;

Samples FromS16le(const std::string& bytes) {
  Samples out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples between the format's silence that the device plays before the first sound and after the last.
Samples StripSilence(const Samples& s) {
  std::size_t from = 0, to = s.size();
  while (from < to && s[from] == 0) ++from;
  while (to > from && s[to - 1] == 0) --to;
  return Samples(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
}

// Where the played sound first leaves the expected one, and what it does there: a run of silence (a
// gap), and where in the expected sound it goes on (behind that point: a repeat; beyond it: a loss).
std::string Divergence(const Samples& got, const Samples& want, int rate) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream text;
  text << "played " << got.size() << " samples, expected " << want.size() << "; first difference at sample " << i
       << " (" << static_cast<double>(i) / rate << " s)";
  std::size_t probe = i;
  while (probe < got.size() && got[probe] == 0) ++probe;
  if (probe - i > 8) text << ": " << probe - i << " samples of silence";
  constexpr std::size_t kWindow = 64;
  if (probe + kWindow > got.size()) return text.str();
  const auto from = got.begin() + static_cast<std::ptrdiff_t>(probe);
  for (long shift = 0; shift <= 4L * rate; ++shift) {
    for (const long d : {-shift, shift}) {
      const long at = static_cast<long>(i) + d;
      if (at < 0 || static_cast<std::size_t>(at) + kWindow > want.size()) continue;
      if (!std::equal(from, from + static_cast<std::ptrdiff_t>(kWindow), want.begin() + at)) continue;
      text << "; then the expected sound from sample " << at;
      if (d != 0) text << " (" << std::abs(d) << (d < 0 ? " samples played again)" : " samples lost)");
      return text.str();
    }
  }
  return text.str();
}

enum class Stored { kPcm, kUlaw, kAac };

double Rms(const Samples& s) {
  double sum = 0;
  for (const std::int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

struct SoundCase {
  const char* name;
  std::vector<std::string> recording;  // mkrec's audio options
  int rate;
  Stored stored;
  int channel;  // the camera channel, zero-based: its file's sound is the file's first audio part
  int seconds;
};

// The wave player gets 2000-byte buffers for u-law (1000 samples, each 320-byte frame giving 640 bytes) and
// 5120-byte buffers for PCM (882-byte chunks at 11025 Hz and 25 pictures a second): neither divides.
// Without pictures the reader reports the stored format (u-law, AAC), not the PCM the decoder gives.
const SoundCase kCases[] = {
    {"Ulaw8000", {"--audio", "ulaw", "--audio-rate", "8000", "--fps", "25"}, 8000, Stored::kUlaw, 0, 10},
    {"Pcm11025", {"--audio", "pcm", "--audio-rate", "11025", "--fps", "25"}, 11025, Stored::kPcm, 2, 10},
    {"UlawNoVideo", {"--audio", "ulaw", "--audio-rate", "8000", "--no-video"}, 8000, Stored::kUlaw, 0, 3},
    {"AacNoVideo", {"--audio", "aac", "--audio-rate", "16000", "--no-video"}, 16000, Stored::kAac, 0, 3},
};

void PrintTo(const SoundCase& c, std::ostream* out) { *out << c.name; }

// The end reports of a handle.
struct Ends {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  static void CALLBACK Count(int, void* user) {
    auto* e = static_cast<Ends*>(user);
    std::lock_guard<std::mutex> guard(e->lock);
    ++e->count;
    e->changed.notify_all();
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return count > 0; });
  }
};

// The sound device is SDL's disk driver writing to played_. SDL reads these when the wave player opens
// its device. Without a delay of its own the disk driver waits one chunk's duration per chunk, so the
// device takes the sound at the pace of a real one.
template <typename Base>
class DiskSound : public Base {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played_.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");
  }
  std::uintmax_t PlayedBytes() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(played_, error);
    return error ? 0 : size;
  }

  zuv::Scratch dir_;
  const std::string played_ = dir_.Path() + "/played.raw";
};

using ZuvSoundSeek = DiskSound<::testing::Test>;

class ZuvSound : public DiskSound<::testing::TestWithParam<SoundCase>> {
 protected:

  // What the stored audio should sound like: ffmpeg's u-law expansion but for the two zero codes,
  // which the recorders' table puts one step off zero; PCM as stored; AAC as ffmpeg decodes it, which
  // only the length and loudness of another decoder's output can be held to.
  static Samples Expected(const SoundCase& c, const std::string& stored) {
    if (c.stored == Stored::kPcm) return FromS16le(ReadFile(stored));
    std::string decoded;
    const std::vector<std::string> input =
        c.stored == Stored::kAac ? std::vector<std::string>{"-f", "aac"}
                                 : std::vector<std::string>{"-f", "mulaw", "-ar", std::to_string(c.rate), "-ac", "1"};
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-i", stored, "-f", "s16le", "-"});
    EXPECT_EQ(zuv::RunTool(argv, &decoded), 0);
    Samples s = FromS16le(decoded);
    if (c.stored == Stored::kAac) return s;
    const std::string bytes = ReadFile(stored);
    EXPECT_EQ(s.size(), bytes.size());
    int special = 0;
    for (std::size_t i = 0; i < std::min(s.size(), bytes.size()); ++i) {
      const auto b = static_cast<std::uint8_t>(bytes[i]);
      if (b == 0x7F || b == 0xFF) {
        s[i] = b == 0x7F ? -2 : 2;
        ++special;
      }
    }
    // The tone's zero crossings are stored as 0xFF, so the table's own values are met.
    EXPECT_GT(special, 0);
    return s;
  }
};

TEST_P(ZuvSound, PlaysEverySampleOnceInOrder) {
  const SoundCase& c = GetParam();
  const std::string file = dir_.Path() + "/sound.avi", stored = dir_.Path() + "/audio.bin";
  std::vector<std::string> options = {"--size", "64x64", "--duration", std::to_string(c.seconds), "--info", "none",
                                      "--dump-audio", stored};
  options.insert(options.end(), c.recording.begin(), c.recording.end());
  ASSERT_EQ(zuv::MakeRecording(file, c.channel + 1, options), 0);
  const Samples expected = StripSilence(Expected(c, stored));
  // The tone starts at 0: the PCM recording's first sample counts as silence. AAC adds up to two frames:
  // the encoder's priming and the padding of the last.
  const int frameSlack = c.stored == Stored::kAac ? 2048 : 1;
  ASSERT_NEAR(static_cast<double>(expected.size()), c.seconds * c.rate, frameSlack);

  std::chrono::steady_clock::duration wall{};
  {
    zuv::Library lib;
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_Initialize)(), 0);
    KestraPathSlot paths[1] = {};
    std::snprintf(paths[0], sizeof paths[0], "%s", file.c_str());
    const std::int32_t channels[1] = {c.channel};
    PlayHandle h = nullptr;
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_OpenFile)(nullptr, paths, channels, nullptr, 1, nullptr, 0, 0, &h), 0);
    Ends ends;
    ZUV_EXPORT(lib, KESTRA_SetEndCallBack)(h, &ends, &Ends::Count);
    // Sound on before the start, so nothing is dropped as lying behind the clock.
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_PlaySound)(h, c.channel), 0);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_Play)(h), 0);
    EXPECT_TRUE(ends.Wait(std::chrono::seconds(4 * c.seconds)));
    wall = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(ZUV_EXPORT(lib, KESTRA_CloseFile)(h), 0);
    ZUV_EXPORT(lib, KESTRA_UnInitialize)();
  }

  // The disk driver writes the device's stream as it is, without a header: 16-bit samples at the rate
  // and channel count the engine opened the device with. A match sample for sample below is what shows
  // the format was the recording's.
  const std::string raw = ReadFile(played_);
  ASSERT_FALSE(raw.empty()) << "nothing reached " << played_;
  EXPECT_EQ(raw.size() % 2, 0u);
  const Samples played = StripSilence(FromS16le(raw));
  const double seconds = static_cast<double>(played.size()) / c.rate;
  std::printf("%s: %.3f s of sound in %.3f s written; end report %.3f s after the start\n", c.name, seconds,
              static_cast<double>(raw.size()) / 2 / c.rate, std::chrono::duration<double>(wall).count());
  EXPECT_NEAR(seconds, c.seconds, 0.02 * c.seconds + static_cast<double>(frameSlack) / c.rate);
  if (c.stored == Stored::kAac) {
    // Within two frames of ffmpeg's length, and as loud: sound, not silence or noise read in another format.
    EXPECT_NEAR(static_cast<double>(played.size()), static_cast<double>(expected.size()), frameSlack);
    EXPECT_NEAR(Rms(played), Rms(expected), 0.1 * Rms(expected));
    return;
  }
  // At 8000 Hz the tone repeats every 200 samples, so a stretch of whole periods played twice or lost
  // looks like the tone itself; the exact length catches it.
  EXPECT_TRUE(played == expected) << Divergence(played, expected, c.rate);
}

// A seek while the sound plays goes on from the new place at once: nothing the output held of the old
// place (the decoded rest of a frame, the device's buffers) plays after it. Restarting the output opens
// the device again, and the disk driver then starts its file anew, so the file holds what played after
// the seek: one stretch of the recording from near the new place to its end, without a gap or a jump.
TEST_F(ZuvSoundSeek, ASeekGoesOnFromTheNewPlaceWithNothingOfTheOld) {
  constexpr int kRate = 11025, kSeconds = 10, kSeekTo = 6;
  const std::string file = dir_.Path() + "/sound.avi", stored = dir_.Path() + "/audio.bin";
  ASSERT_EQ(zuv::MakeRecording(file, 1,
                               {"--size", "64x64", "--duration", std::to_string(kSeconds), "--info", "none",
                                "--dump-audio", stored, "--audio", "pcm", "--audio-rate", std::to_string(kRate),
                                "--fps", "25"}),
            0);
  const Samples expected = FromS16le(ReadFile(stored));
  {
    zuv::Library lib;
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_Initialize)(), 0);
    KestraPathSlot paths[1] = {};
    std::snprintf(paths[0], sizeof paths[0], "%s", file.c_str());
    const std::int32_t channels[1] = {0};
    PlayHandle h = nullptr;
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_OpenFile)(nullptr, paths, channels, nullptr, 1, nullptr, 0, 0, &h), 0);
    Ends ends;
    ZUV_EXPORT(lib, KESTRA_SetEndCallBack)(h, &ends, &Ends::Count);
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_PlaySound)(h, 0), 0);
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_Play)(h), 0);
    // A second of sound played, then the seek.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PlayedBytes() < std::uintmax_t{2} * kRate && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(PlayedBytes(), std::uintmax_t{2} * kRate) << "no sound reached the device";
    ASSERT_EQ(ZUV_EXPORT(lib, KESTRA_SetPlayTime)(h, 0, kSeekTo), 0);
    EXPECT_TRUE(ends.Wait(std::chrono::seconds(4 * kSeconds)));
    EXPECT_EQ(ZUV_EXPORT(lib, KESTRA_CloseFile)(h), 0);
    ZUV_EXPORT(lib, KESTRA_UnInitialize)();
  }

  // The tone repeats, so where the played stretch begins shows in its length, and that it is one
  // stretch in the recording's last samples, sample for sample.
  const Samples played = StripSilence(FromS16le(ReadFile(played_)));
  const Samples whole = StripSilence(expected);
  ASSERT_LE(played.size(), whole.size()) << "more was played than the recording holds";
  EXPECT_NEAR(static_cast<double>(played.size()) / kRate, kSeconds - kSeekTo, 0.5)
      << "the sound after the seek starts elsewhere";
  const Samples tail(whole.end() - static_cast<std::ptrdiff_t>(played.size()), whole.end());
  EXPECT_TRUE(played == tail) << Divergence(played, tail, kRate);
}

INSTANTIATE_TEST_SUITE_P(Recordings, ZuvSound, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.name); });

}  // namespace
