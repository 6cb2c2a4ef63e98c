// Playback through the real library and reader plug-in over recordings made by mkrec, checked against
// what ffmpeg and gpsbabel make of the same bytes.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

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

// With pictures and without, each point once and in order, each in the second of the file it was
// recorded in.
TEST_F(ZuvPlay, ReadInfoFrameDeliversEveryPointInOrder) {
  for (const bool pictures : {true, false}) {
    SCOPED_TRACE(pictures ? "with pictures" : "without pictures");
    const std::string file = dir_.Path() + (pictures ? "/gps.avi" : "/gps-only.avi");
    // Without pictures, the sound makes the file as long as a recording's smallest.
    std::vector<std::string> options = {"--size",   "64x64", "--duration", "5",  "--audio", pictures ? "none" : "pcm",
                                        "--info", "gps",   "--speed",    "30"};
    if (!pictures) options.push_back("--no-video");
    ASSERT_EQ(zuv::MakeRecording(file, 1, options), 0);
    const std::vector<Point> expected = testsupport::GpsbabelPoints(GPSBABEL, file, dir_.Path() + "/track.nmea");
    ASSERT_EQ(expected.size(), 5u);

    PlayHandle h = nullptr;
    ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_OpenFileEx)(nullptr, file.c_str(), "0", "0", 1, &h), 0);
    RecFileInfo info{};
    ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_GetFileInfo)(h, 0, &info), 0);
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
      const std::int64_t second = info.startUs + std::int64_t(i) * 1000000;
      EXPECT_GE(seen.times[i], second) << i;
      EXPECT_LT(seen.times[i], second + 1000000) << i;
    }
    EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_CloseFile)(h), 0);
  }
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

// The display callback runs on the channel's thread while it draws. The calls it makes on its own handle
// (reading the play time to draw it, a stop or close that is refused there) must not wait on another
// thread's seeks and rate changes, which themselves wait for that channel.
TEST_F(ZuvPlay, CallsFromTheDisplayCallbackDoNotWaitOnSeeksOfAnotherThread) {
  const std::string file = dir_.Path() + "/1.avi";
  ASSERT_EQ(zuv::MakeRecording(file, 1, {"--size", "64x64", "--duration", "20", "--gop", "5", "--audio", "none"}), 0);
  // Only the DirectDraw displayer hands out the picture to draw on; the drawing library is the one the
  // engine loaded beside itself.
  const std::string folder = KESTRA_LIBRARY;
  void* glimmet = dlopen((folder.substr(0, folder.rfind('/')) + "/libglimmet.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(glimmet, nullptr) << dlerror();
  auto ddrawMode = reinterpret_cast<decltype(&GLIMMET_SetDdrawMode)>(dlsym(glimmet, "GLIMMET_SetDdrawMode"));
  ASSERT_NE(ddrawMode, nullptr);
  ddrawMode(1);
  testsupport::MemoryTarget memory(64, 64);
  HWND target = memory.get();
  KestraPathSlot path = {};
  std::snprintf(path, sizeof path, "%s", file.c_str());
  const std::int32_t channel = 0;
  PlayHandle h = nullptr;
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_OpenFile)(nullptr, &path, &channel, &target, 1, nullptr, 0, 0, &h), 0);
  struct Calls {
    const zuv::Library* lib;
    PlayHandle h;
    std::atomic<int> draws{0}, stopsTaken{0};

    static void OnDraw(int, HDC, int, int, int, int, int, int, int, void* user) {
      auto* c = static_cast<Calls*>(user);
      // A draw that takes a while, as text drawn on the picture does: seeks come meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::uint32_t ms = 0;
      RecFileInfo info{};
      ZUV_EXPORT(*c->lib, KESTRA_GetPlayTime)(c->h, 0, &ms);
      ZUV_EXPORT(*c->lib, KESTRA_GetFileInfo)(c->h, 0, &info);
      if (ZUV_EXPORT(*c->lib, KESTRA_Stop)(c->h) == 0 || ZUV_EXPORT(*c->lib, KESTRA_CloseFile)(c->h) == 0)
        ++c->stopsTaken;
      ++c->draws;
    }
  } calls{&lib_, h};
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_SetDisplayCallBack)(h, &calls, &Calls::OnDraw), 0);
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_Play)(h), 0);
  const auto drawing = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (calls.draws.load() == 0 && std::chrono::steady_clock::now() < drawing)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(calls.draws.load(), 0) << "no draw with the callback, " << memory.Pictures() << " pictures";

  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::thread seeker([&] {
    for (int i = 0; i < 300; ++i) {
      ZUV_EXPORT(lib_, KESTRA_SetPlayTime)(h, 0, i % 15);
      // Slow and fast in turn: each change between them empties the channel's queues.
      ZUV_EXPORT(lib_, KESTRA_SetPlayRate)(h, i % 2 == 0 ? -1 : 2);
      // The channel's own thread draws in between.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  });
  bool finished;
  {
    std::unique_lock<std::mutex> hold(lock);
    finished = changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; });
  }
  if (!finished) {
    // The seeker and the channel wait on each other for good: nothing can end them.
    ADD_FAILURE() << "seeks of another thread and the display callback's calls wait on each other ("
                  << calls.draws.load() << " draws)";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  seeker.join();
  EXPECT_EQ(calls.stopsTaken.load(), 0);
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_CloseFile)(h), 0);
  ddrawMode(0);
  dlclose(glimmet);
}

// A recording cut before its first picture ends 3 seconds after its thread started, and a seek naming
// it afterwards is refused without moving the clock. One with sound and GPS but no video hands out its
// points while it plays, each when the play clock reaches it (never before), and ends with its file.
TEST_F(ZuvPlay, ChannelsWithoutAPictureEnd) {
  const std::string cut = dir_.Path() + "/1_cut.avi", sound = dir_.Path() + "/2_sound.avi";
  constexpr int kSoundSeconds = 6;
  // The first chunk is no picture, so the sound's own format gives the format: 16 bits.
  const std::vector<std::string> pcm = {"--size", "64x64", "--audio", "pcm"};
  std::vector<std::string> cutOptions = pcm, soundOptions = pcm;
  // Its one sound chunk is long enough for the file to hold a whole header block.
  cutOptions.insert(cutOptions.end(),
                    {"--duration", "2", "--audio-first", "--cut-chunks", "1", "--audio-rate", "32000"});
  soundOptions.insert(soundOptions.end(),
                      {"--duration", std::to_string(kSoundSeconds), "--no-video", "--info", "gps"});
  ASSERT_EQ(zuv::MakeRecording(cut, 1, cutOptions), 0);
  ASSERT_EQ(zuv::MakeRecording(sound, 2, soundOptions), 0);

  PlayHandle h = nullptr;
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_OpenFileEx)(nullptr, (cut + ";" + sound).c_str(), "0;1", "0;0", 2, &h), 0);
  RecFileInfo info{}, soundInfo{};
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_GetFileInfo)(h, 0, &info), 0);
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_GetFileInfo)(h, 1, &soundInfo), 0);
  ASSERT_EQ(soundInfo.lengthMs, kSoundSeconds * 1000);
  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point begin;
    std::map<int, double> ends;  // seconds from Play to the end report, per channel
    std::vector<std::int64_t> times;  // of the points handed out, with the seconds from Play they came at
    std::vector<double> at;
    std::vector<int> channels;
  } seen;
  ZUV_EXPORT(lib_, KESTRA_SetEndCallBack)(h, &seen, [](int channel, void* user) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(s->lock);
    s->ends[channel] = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->begin).count();
    s->changed.notify_all();
  });
  ZUV_EXPORT(lib_, KESTRA_SetBFrameCallBack)
  (h, &seen, [](int channel, const std::uint8_t*, int, std::int64_t timeUs, void* user) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(s->lock);
    s->times.push_back(timeUs);
    s->at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s->begin).count());
    s->channels.push_back(channel);
  });
  seen.begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ZUV_EXPORT(lib_, KESTRA_Play)(h), 0);
  std::map<int, double> ended;
  {
    std::unique_lock<std::mutex> lock(seen.lock);
    EXPECT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(kSoundSeconds + 10),
                                      [&] { return seen.ends.size() == 2; }));
    ended = seen.ends;
  }
  EXPECT_EQ(ended.count(0), 1u);
  EXPECT_GE(ended[0], 2.9);
  EXPECT_LE(ended[0], 3.5);
  EXPECT_EQ(ended.count(1), 1u);
  EXPECT_GE(ended[1], kSoundSeconds - 0.1);
  EXPECT_LE(ended[1], kSoundSeconds + 0.6);

  // The point of the first second lies at the clock's start, which counts as delivered already.
  std::lock_guard<std::mutex> lock(seen.lock);
  ASSERT_EQ(seen.times.size(), std::size_t(kSoundSeconds - 1));
  for (std::size_t i = 0; i < seen.times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.channels[i], 1);
    const std::int64_t played = seen.times[i] - soundInfo.startUs;
    EXPECT_EQ(played, std::int64_t(i + 1) * 1000000);
    // The clock runs with the wall clock: a point due 50 ms ahead may go out that much early.
    EXPECT_GE(seen.at[i], double(played) / 1e6 - 0.1);
  }

  std::uint64_t before = 0, after = 0;
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_GetPlayFullTime)(h, &before), 0);
  EXPECT_EQ(ZUV_EXPORT(lib_, KESTRA_SetPlayTime)(h, 0, 1), 1);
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
