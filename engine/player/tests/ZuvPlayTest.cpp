// Playback through the real library and reader plug-in over recordings made by mkrec, checked against
// what ffmpeg and gpsbabel make of the same bytes.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <sys/stat.h>

#include "ZuvSupport.h"
#include "testsupport/FileTraps.h"
#include "testsupport/GpsbabelPoints.h"
#include "testsupport/MemoryTarget.h"

namespace {

using zuv::RunTool;

using Point = testsupport::GpsPoint;

// ffmpeg's digest of every decoded picture of a raw stream, in order.
std::vector<std::string> FfmpegDigests(const std::string& stream) {
  std::string out;
  EXPECT_EQ(RunTool({"ffmpeg", "-v", "error", "-threads", "1", "-i", stream, "-f", "framemd5", "-pix_fmt", "yuv420p",
                     "-"},
                    &out),
            0);
  std::vector<std::string> digests;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    digests.push_back(line.substr(line.rfind(' ') + 1));
  }
  return digests;
}

// The planes of a picture without their line padding, as framemd5 hashes them.
std::string PictureDigest(const std::uint8_t* y, int yLine, const std::uint8_t* u, const std::uint8_t* v, int uvLine,
                          int width, int height) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (int r = 0; r < height; ++r) av_md5_update(md5, y + std::ptrdiff_t{r} * yLine, width);
  for (const std::uint8_t* plane : {u, v}) {
    for (int r = 0; r < (height + 1) / 2; ++r) av_md5_update(md5, plane + std::ptrdiff_t{r} * uvLine, (width + 1) / 2);
  }
  std::uint8_t sum[16];
  av_md5_final(md5, sum);
  av_free(md5);
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
  return text;
}

class ZuvPlay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_Initialize)(), 0); }
  void TearDown() override { ZUV_EXPORT(lib_, KESTRA_UnInitialize)(); }

  zuv::Library lib_;
  zuv::Scratch dir_;
};

TEST_F(ZuvPlay, ReadInfoFrameDeliversEveryPointInOrder) {
  const std::string file = dir_.Path() + "/gps.avi";
  ASSERT_EQ(zuv::MakeRecording(file, 1, {"--size", "64x64", "--duration", "5", "--audio", "none", "--info", "gps",
                                         "--speed", "30"}),
            0);
  const std::vector<Point> expected = testsupport::GpsbabelPoints(GPSBABEL, file, dir_.Path() + "/track.nmea");
  ASSERT_EQ(expected.size(), 5u);

  PlayHandle h = nullptr;
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_OpenFileEx)(nullptr, file.c_str(), "0", "0", 1, &h), 0);
  struct Seen {
    std::vector<Point> points;
    std::vector<std::int64_t> times;
    std::vector<int> channels;
  } seen;
  ZUV_EXPORT(lib_, KESTRA_SetBFrameCallBack)
  (h, &seen, [](int channel, const std::uint8_t* data, int length, std::int64_t timeUs, void* user) {
    auto* s = static_cast<Seen*>(user);
    InfoFrame frame{};
    std::memcpy(&frame, data, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof frame));
    if (!(frame.flags & INFO_FRAME_HAS_GPS)) return;
    _tagBRINNGPSInfo_S gps;
    std::memcpy(&gps, frame.parts, sizeof gps);
    s->points.push_back({gps.latitude, gps.longitude});
    s->times.push_back(timeUs);
    s->channels.push_back(channel);
  });
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_ReadInfoFrame)(h), 0);

  ASSERT_EQ(seen.points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(seen.points[i].lat, expected[i].lat, 1e-6) << i;
    EXPECT_NEAR(seen.points[i].lon, expected[i].lon, 1e-6) << i;
    EXPECT_EQ(seen.channels[i], 0);
    if (i > 0) {
      EXPECT_GT(seen.times[i], seen.times[i - 1]) << i;
    }
  }
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_CloseFile)(h), 0);
}

// What the players hand out while a two-channel group plays to its end.
struct Delivered {
  std::mutex lock;
  std::condition_variable changed;
  std::map<int, std::vector<std::string>> digests;
  std::map<int, std::pair<int, int>> sizes;
  std::map<int, int> ends;
};

TEST_F(ZuvPlay, EveryDecodedPictureOfEachChannelMatchesFfmpegInOrder) {
  // Two channels of one group with streams of their own, so a mix-up between them shows.
  struct Source {
    std::string file, stream, size;
    int width, height;
  };
  const Source sources[2] = {{dir_.Path() + "/1.avi", dir_.Path() + "/1.h264", "64x64", 64, 64},
                             {dir_.Path() + "/2.avi", dir_.Path() + "/2.h264", "80x48", 80, 48}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zuv::MakeRecording(sources[i].file, i + 1,
                                 {"--size", sources[i].size, "--duration", "2", "--gop", "10", "--audio", "none",
                                  "--info", "gps"},
                                 sources[i].stream),
              0);
  }
  const std::vector<std::string> expected[2] = {FfmpegDigests(sources[0].stream), FfmpegDigests(sources[1].stream)};
  ASSERT_EQ(expected[0].size(), 50u);
  ASSERT_EQ(expected[1].size(), 50u);

  // Channel 0 draws at its picture size, channel 1 into a target of another size.
  testsupport::MemoryTarget memory[2] = {{64, 64}, {120, 90}};
  HWND targets[2] = {memory[0].get(), memory[1].get()};
  KestraPathSlot paths[2] = {};
  for (int i = 0; i < 2; ++i) std::snprintf(paths[i], sizeof paths[i], "%s", sources[i].file.c_str());
  const std::int32_t channels[2] = {0, 1};
  PlayHandle h = nullptr;
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_OpenFile)(nullptr, paths, channels, targets, 2, nullptr, 0, 0, &h), 0);

  Delivered got;
  ZUV_EXPORT(lib_, KESTRA_SetDecCallBack)
  (h, &got,
   [](int channel, const std::uint8_t* y, int yLine, const std::uint8_t* u, const std::uint8_t* v, int uvLine,
      int width, int height, std::int64_t, int, void* user) {
     auto* d = static_cast<Delivered*>(user);
     const std::string digest = PictureDigest(y, yLine, u, v, uvLine, width, height);
     std::lock_guard<std::mutex> lock(d->lock);
     d->digests[channel].push_back(digest);
     d->sizes[channel] = {width, height};
   });
  ZUV_EXPORT(lib_, KESTRA_SetEndCallBack)(h, &got, [](int channel, void* user) {
    auto* d = static_cast<Delivered*>(user);
    std::lock_guard<std::mutex> lock(d->lock);
    ++d->ends[channel];
    d->changed.notify_all();
  });
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_Play)(h), 0);
  {
    std::unique_lock<std::mutex> lock(got.lock);
    EXPECT_TRUE(got.changed.wait_for(lock, std::chrono::seconds(20), [&] { return got.ends.size() == 2; }))
        << "channels ended: " << got.ends.size();
  }
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_CloseFile)(h), 0);

  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(got.ends[c], 1);
    EXPECT_EQ(got.sizes[c], std::make_pair(sources[c].width, sources[c].height));
    EXPECT_EQ(got.digests[c], expected[c]);
  }

  // Each target got pictures of its own size; the one at picture size shows one of ffmpeg's pictures
  // (the last drawn one: pictures closer than 16 ms apart on a busy machine are not drawn).
  const std::pair<int, int> targetSizes[2] = {{64, 64}, {120, 90}};
  std::vector<std::uint8_t> shown[2];
  for (int c = 0; c < 2; ++c) {
    EXPECT_GT(memory[c].Pictures(), 0) << c;
    testsupport::MemoryTarget::Image last = memory[c].LastPicture();
    EXPECT_EQ(std::make_pair(last.width, last.height), targetSizes[c]) << c;
    ASSERT_EQ(last.bytes.size(), std::size_t(last.width) * last.height * 4) << c;
    shown[c] = std::move(last.bytes);
  }
  std::string bgra;
  ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-threads", "1", "-i", sources[0].stream, "-f", "rawvideo", "-pix_fmt",
                     "bgra", "-"},
                    &bgra),
            0);
  ASSERT_EQ(bgra.size(), 50u * 64 * 64 * 4);
  constexpr std::size_t kPictureBytes = 64 * 64 * 4;
  int closest = 256;
  for (std::size_t at = 0; at < bgra.size(); at += kPictureBytes) {
    int worst = 0;
    for (std::size_t i = 0; i < kPictureBytes; ++i) {
      if (i % 4 == 3) continue;  // alpha
      worst = std::max(worst, std::abs(int{shown[0][i]} - int{static_cast<std::uint8_t>(bgra[at + i])}));
    }
    closest = std::min(closest, worst);
  }
  EXPECT_LE(closest, 3);
}

// A recording cut before its first picture and one with sound and GPS but no video: each channel ends
// 3 seconds after its thread started, and a seek naming it afterwards is refused without moving the clock.
TEST_F(ZuvPlay, ChannelsWithoutAPictureEndAfterThreeSeconds) {
  const std::string cut = dir_.Path() + "/1_cut.avi", sound = dir_.Path() + "/2_sound.avi";
  // The first chunk is no picture, so the stream words give the format: 16 bits.
  const std::vector<std::string> pcm = {"--size", "64x64", "--audio", "pcm", "--W2", "16"};
  std::vector<std::string> cutOptions = pcm, soundOptions = pcm;
  // Its one sound chunk is long enough for the file to hold a whole header block.
  cutOptions.insert(cutOptions.end(),
                    {"--duration", "2", "--audio-first", "--cut-chunks", "1", "--audio-rate", "32000"});
  soundOptions.insert(soundOptions.end(), {"--duration", "3", "--no-video", "--info", "gps"});
  ASSERT_EQ(zuv::MakeRecording(cut, 1, cutOptions), 0);
  ASSERT_EQ(zuv::MakeRecording(sound, 2, soundOptions), 0);

  PlayHandle h = nullptr;
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_OpenFileEx)(nullptr, (cut + ";" + sound).c_str(), "0;1", "0;0", 2, &h), 0);
  RecFileInfo info{};
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_GetFileInfo)(h, 1, &info), 0);
  struct Ends {
    std::mutex lock;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point begin;
    std::map<int, double> after;  // seconds from Play to the end report, per channel
  } ends;
  ZUV_EXPORT(lib_, KESTRA_SetEndCallBack)(h, &ends, [](int channel, void* user) {
    auto* e = static_cast<Ends*>(user);
    std::lock_guard<std::mutex> lock(e->lock);
    e->after[channel] = std::chrono::duration<double>(std::chrono::steady_clock::now() - e->begin).count();
    e->changed.notify_all();
  });
  ends.begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_Play)(h), 0);
  std::map<int, double> ended;
  {
    std::unique_lock<std::mutex> lock(ends.lock);
    EXPECT_TRUE(ends.changed.wait_for(lock, std::chrono::seconds(10), [&] { return ends.after.size() == 2; }));
    ended = ends.after;
  }
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ended.count(c), 1u);
    EXPECT_GE(ended[c], 2.9);
    EXPECT_LE(ended[c], 3.5);
  }

  std::uint64_t before = 0, after = 0;
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_GetPlayFullTime)(h, &before), 0);
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_SetPlayTime)(h, 1, 1), 1);
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_GetPlayFullTime)(h, &after), 0);
  EXPECT_GE(before, static_cast<std::uint64_t>(info.startUs));
  EXPECT_GE(after, before);  // the clock runs on from where it was
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_CloseFile)(h), 0);
}

// A FIFO named like a recording is refused at once: nothing waits for a writer.
TEST_F(ZuvPlay, FifoIsRefusedAtOnce) {
  const std::string fifo = dir_.Path() + "/1_20150109-104929_10025h.avi";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int opened = -1, converted = -1;
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(1), [&] {
    PlayHandle h = nullptr;
    opened = ZUV_EXPORT(lib_, KESTRA_OpenFileEx)(nullptr, fifo.c_str(), "0", "0", 1, &h);
    if (opened == 0) ZUV_EXPORT(lib_, KESTRA_CloseFile)(h);
  }));
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(1), [&] {
    KestraPathSlot path = {};
    std::snprintf(path, sizeof path, "%s", fifo.c_str());
    const std::int32_t channel = 0;
    ConvertHandle c = nullptr;
    converted =
        ZUV_EXPORT(lib_, KESTRA_OpenConvert)(nullptr, &path, &channel, 1, 0, 0, nullptr, 0, nullptr, nullptr, &c);
    if (converted == 0) ZUV_EXPORT(lib_, KESTRA_CloseConvert)(c);
  }));
  EXPECT_EQ(converted, 1);
}

}  // namespace
