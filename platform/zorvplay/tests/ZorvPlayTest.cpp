#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "TestKit.h"
#include "testsupport/MemoryTarget.h"
#include "testsupport/RunProgram.h"
#include "testsupport/Threads.h"
#include "testsupport/WaitFor.h"
#include "ZorvPlayHooks.h"
#include "zorvplay/ZorvPlay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestra::test::AccessUnit;
using kestra::test::TempDir;

using testsupport::WaitFor;

std::vector<std::uint8_t> Head(std::uint32_t codec) {
  std::vector<std::uint8_t> head(512, 0);
  const std::uint32_t magic = 0x40000001;
  std::memcpy(head.data(), &magic, 4);
  std::memcpy(head.data() + 8, &codec, 4);
  return head;
}

// The decode callback's pictures, hashed over the real picture area as ffmpeg's framemd5 does.
struct Pictures {
  std::mutex m;
  std::vector<std::string> md5s;
  int width = 320, height = 240;
  // While closed, the callback waits: the decoding thread stands still.
  bool gateOpen = true;
  bool held = false;  // a callback waits at the gate
  std::condition_variable gate;

  static void CALLBACK Decoded(void* bits, int bytes, int w, int h, int, int mode, void* user) {
    auto* self = static_cast<Pictures*>(user);
    const auto* p = static_cast<const std::uint8_t*>(bits);
    const int cw = w / 2, ch = h / 2;
    ASSERT_EQ(mode, 3);
    ASSERT_EQ(bytes, w * h + 2 * cw * ch);
    // YV12: V before U.
    const std::uint8_t* v = p + w * h;
    const std::uint8_t* u = v + cw * ch;
    std::unique_lock lock(self->m);
    self->held = !self->gateOpen;
    self->gate.wait(lock, [self] { return self->gateOpen; });
    self->held = false;
    self->md5s.push_back(kestra::test::PictureMd5(p, w, u, v, cw, self->width, self->height));
  }
  std::size_t Count() {
    std::lock_guard lock(m);
    return md5s.size();
  }
  bool Held() {
    std::lock_guard lock(m);
    return held;
  }
  void SetGate(bool open) {
    std::lock_guard lock(m);
    gateOpen = open;
    gate.notify_all();
  }
};

class ZorvPlay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZORVPLAY_Initialize(), 0); }
  void TearDown() override {
    if (play_) {
      EXPECT_EQ(ZORVPLAY_ClosePlayHandle(play_), 0);
    }
    zorvplay::gFailCaptureWrites = false;
  }

  // A play handle drawing into a 320x240 memory target, its decode callback into `pictures_`.
  void Open(int bufferBytes, std::uint32_t headCodec = 0) {
    ASSERT_EQ(ZORVPLAY_OpenPlayHandle(&play_), 0);
    ASSERT_NE(play_, 0u);
    target_ = std::make_unique<testsupport::MemoryTarget>(320, 240);
    ASSERT_EQ(ZORVPLAY_SetPlayWnd(play_, target_->get()), 0);
    ASSERT_EQ(ZORVPLAY_SetDecCallBack(play_, &pictures_, &Pictures::Decoded), 0);
    const auto head = Head(headCodec);
    ASSERT_EQ(ZORVPLAY_SetStreamAttr(play_, head.data(), int(head.size())), 0);
    ASSERT_EQ(ZORVPLAY_OpenStream(play_, nullptr, 0, bufferBytes, 0), 0);
  }
  int Feed(const AccessUnit& au, std::uint32_t time = 0) {
    return ZORVPLAY_InputFrameData(play_, au.data.data(), int(au.data.size()),
                                   au.key ? ZORVPLAY_FRAME_KEY : ZORVPLAY_FRAME_PREDICTED, time, 0);
  }
  int TargetPictures() { return target_->Pictures(); }

  TempDir dir_;
  std::uint32_t play_ = 0;
  std::unique_ptr<testsupport::MemoryTarget> target_;
  Pictures pictures_;
};

class ZorvPlayStreams : public ZorvPlay, public ::testing::WithParamInterface<const char*> {};

// The codec is told from the frames: both streams come after a head of codec 0. Every frame gives one
// picture on the target, and the decode callback's planes equal ffmpeg's own decoding.
TEST_P(ZorvPlayStreams, OnePictureAFrameEqualToFfmpeg) {
  const std::string stream = dir_.Path("s.es");
  ASSERT_TRUE(kestra::test::MakeStream(stream, GetParam(), 320, 240, 50, 25));
  const auto units = kestra::test::SplitStream(stream);
  const auto expected = kestra::test::FfmpegFrameMd5s(stream, dir_);
  ASSERT_EQ(units.size(), 50u);
  ASSERT_EQ(expected.size(), 50u);

  Open(0x200000);
  for (std::size_t i = 0; i < units.size(); ++i) ASSERT_EQ(Feed(units[i], std::uint32_t(i * 40)), 0) << i;
  ASSERT_TRUE(WaitFor([&] { return pictures_.Count() >= 50; }, 60s)) << pictures_.Count();
  EXPECT_EQ(pictures_.md5s, expected);
  EXPECT_EQ(TargetPictures(), 50);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ZorvPlayStreams, ::testing::Values("libx264", "libx265"));

// Fed without pause while the decode callback stands still, a 64 KiB queue fills: -3. The reset does
// not wait for that callback (its caller may be what the callback waits for): the picture it holds is
// the last of the old stream, and the first after the reset is the next key frame's.
TEST_F(ZorvPlay, FullQueueAnswersMinus3AndResetWaitsForAKeyFrame) {
  const std::string stream = dir_.Path("s.es");
  ASSERT_TRUE(kestra::test::MakeStream(stream, "libx264", 320, 240, 40, 10));
  const auto units = kestra::test::SplitStream(stream);
  const auto expected = kestra::test::FfmpegFrameMd5s(stream, dir_);
  ASSERT_EQ(units.size(), 40u);
  ASSERT_TRUE(units[20].key && !units[13].key);

  pictures_.SetGate(false);
  Open(64 * 1024);
  int full = 0;
  for (int i = 0; i < 2000 && full != ZORVPLAY_INPUT_FULL; ++i) full = Feed(units[std::size_t(i) % 10]);
  EXPECT_EQ(full, ZORVPLAY_INPUT_FULL);
  ASSERT_TRUE(WaitFor([&] { return pictures_.Held(); }));

  auto reset = std::async(std::launch::async, [&] { return ZORVPLAY_ResetStream(play_); });
  const bool returned = reset.wait_for(10s) == std::future_status::ready;
  pictures_.SetGate(true);  // lets a reset that waits for the callback end
  ASSERT_TRUE(returned) << "the reset waited for the decode callback";
  EXPECT_EQ(reset.get(), 0);
  ASSERT_TRUE(WaitFor([&] { return pictures_.Count() == 1; }));
  {
    std::lock_guard lock(pictures_.m);
    pictures_.md5s.clear();
  }
  for (std::size_t i = 13; i < 30; ++i) ASSERT_EQ(Feed(units[i]), 0);
  ASSERT_TRUE(WaitFor([&] { return pictures_.Count() >= 10; }, 30s)) << pictures_.Count();
  std::this_thread::sleep_for(50ms);
  const std::vector<std::string> tail(expected.begin() + 20, expected.begin() + 30);
  EXPECT_EQ(pictures_.md5s, tail);
}

std::string Identify(const std::string& path) {
  const char* tool = std::getenv("OSTREL_IDENTIFY");
  std::string out;
  testsupport::RunProgram({tool && *tool ? tool : "identify", "-format", "%m %w %h", path}, &out);
  return out;
}

// Captures write the last picture; before the first picture, or when the write fails, they answer 1
// and leave no file behind, under the name asked for or any other.
TEST_F(ZorvPlay, CapturesTheLastPictureOrLeaveNoFile) {
  const std::string stream = dir_.Path("s.es");
  ASSERT_TRUE(kestra::test::MakeStream(stream, "libx264", 320, 240, 5, 5));
  const auto units = kestra::test::SplitStream(stream);
  const std::string shots = dir_.Path("shots");
  fs::create_directory(shots);
  Open(0x200000);

  EXPECT_EQ(ZORVPLAY_CaptureJPEG(play_, (shots + "/early.jpg").c_str()), 1);
  for (const auto& au : units) ASSERT_EQ(Feed(au), 0);
  ASSERT_TRUE(WaitFor([&] { return pictures_.Count() >= units.size(); }, 30s));
  EXPECT_TRUE(fs::is_empty(shots));

  zorvplay::gFailCaptureWrites = true;
  EXPECT_EQ(ZORVPLAY_CaptureJPEG(play_, (shots + "/failed.jpg").c_str()), 1);
  EXPECT_EQ(ZORVPLAY_CaptureBMP(play_, (shots + "/failed.bmp").c_str()), 1);
  EXPECT_TRUE(fs::is_empty(shots));
  zorvplay::gFailCaptureWrites = false;

  ASSERT_EQ(ZORVPLAY_CaptureJPEG(play_, (shots + "/a.jpg").c_str()), 0);
  ASSERT_EQ(ZORVPLAY_CaptureBMP(play_, (shots + "/a.bmp").c_str()), 0);
  EXPECT_EQ(Identify(shots + "/a.jpg"), "JPEG 320 240");
  const std::string bmp = Identify(shots + "/a.bmp");  // BMP3 is the version 3 header
  EXPECT_TRUE(bmp == "BMP 320 240" || bmp == "BMP3 320 240") << bmp;
  EXPECT_EQ(std::distance(fs::directory_iterator(shots), fs::directory_iterator()), 2);
}

// The handle's own callbacks may reset it and close it, but not end the library under it: the reset
// answers 0 and the handle decodes on; UnInitialize answers 1; the close answers 0 without waiting for
// the thread it runs on, nothing is called back after it, and the thread ends once the callback returns.
TEST_F(ZorvPlay, CallsFromTheHandlesOwnCallback) {
  struct Calls {
    std::uint32_t play = 0;
    std::mutex m;
    std::vector<int> answers;
    static void CALLBACK UserData(const std::uint8_t*, int, std::uint32_t, std::uint32_t, void* user) {
      auto* self = static_cast<Calls*>(user);
      const std::vector<int> got = self->Count() == 0
                                       ? std::vector<int>{ZORVPLAY_ResetStream(self->play), ZORVPLAY_UnInitialize()}
                                       : std::vector<int>{ZORVPLAY_ClosePlayHandle(self->play)};
      std::lock_guard lock(self->m);
      self->answers.insert(self->answers.end(), got.begin(), got.end());
    }
    std::size_t Count() {
      std::lock_guard lock(m);
      return answers.size();
    }
  } calls;
  const std::size_t threads = testsupport::SettledThreads();
  Open(0x10000);
  calls.play = play_;
  ASSERT_EQ(ZORVPLAY_SetUsrDataBack(play_, &calls, &Calls::UserData), 0);
  const std::uint8_t extra[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(ZORVPLAY_InputFrameData(play_, extra, 8, ZORVPLAY_FRAME_USER, 0, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return calls.Count() >= 2; }, 10s));
  // The second closes; a third queued behind it is not called back.
  ASSERT_EQ(ZORVPLAY_InputFrameData(play_, extra, 8, ZORVPLAY_FRAME_USER, 0, 0), 0);
  ZORVPLAY_InputFrameData(play_, extra, 8, ZORVPLAY_FRAME_USER, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return ZORVPLAY_SetDecodeVideo(play_, 1) == 1; }, 10s)) << "the handle stays open";
  play_ = 0;
  EXPECT_EQ(testsupport::ThreadsDownTo(threads, 10s), threads) << "its thread goes on";
  std::lock_guard lock(calls.m);
  EXPECT_EQ(calls.answers, (std::vector<int>{0, 1, 0}));
}

// ---- Sound ---------------------------------------------------------------------------------------

std::vector<std::int16_t> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::int16_t> samples;
  for (std::int16_t s; in.read(reinterpret_cast<char*>(&s), 2);) samples.push_back(s);
  return samples;
}

// SDL's disk driver writes what a wave player plays into this file. A-law never decodes to 0, so the
// silence around and between the sound is told from the sound itself.
std::vector<std::int16_t> NonZero(const std::vector<std::int16_t>& samples) {
  std::vector<std::int16_t> out;
  for (std::int16_t s : samples)
    if (s != 0) out.push_back(s);
  return out;
}

struct Alaw {
  std::vector<std::uint8_t> coded;
  std::vector<std::int16_t> decoded;  // ffmpeg's own pcm_alaw decoding
};

Alaw MakeAlaw(const TempDir& dir) {
  const std::string coded = dir.Path("a.al"), pcm = dir.Path("a.raw");
  const std::string ffmpeg = kestra::test::Ffmpeg();
  Alaw a;
  if (!kestra::test::RunTool({ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=8000:duration=0.5", "-ac", "1", "-c:a", "pcm_alaw",
                              "-f", "alaw", coded}) ||
      !kestra::test::RunTool({ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "alaw", "-ar", "8000", "-ac",
                              "1", "-i", coded, "-f", "s16le", pcm}))
    return a;
  a.coded = kestra::test::ReadFile(coded);
  a.decoded = ReadSamples(pcm);
  return a;
}

class ZorvPlaySound : public ZorvPlay {
 protected:
  void SetUp() override {
    ZorvPlay::SetUp();
    disk_ = dir_.Path("disk.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", disk_.c_str(), 1);
    alaw_ = MakeAlaw(dir_);
    ASSERT_EQ(alaw_.decoded.size(), 4000u);
    ASSERT_EQ(NonZero(alaw_.decoded).size(), alaw_.decoded.size());
  }
  // Waits until the whole sound was played.
  std::vector<std::int16_t> Played() {
    WaitFor([&] { return NonZero(ReadSamples(disk_)).size() >= alaw_.decoded.size(); }, 10s);
    return NonZero(ReadSamples(disk_));
  }

  std::string disk_;
  Alaw alaw_;
};

TEST_F(ZorvPlaySound, AlawFramesOfAPlayHandle) {
  Open(0x200000, ZORVPLAY_CODEC_ALAW);
  ASSERT_EQ(ZORVPLAY_PlaySound(play_), 0);
  for (std::size_t at = 0; at < alaw_.coded.size(); at += 320) {
    const int n = int(std::min<std::size_t>(320, alaw_.coded.size() - at));
    ASSERT_EQ(ZORVPLAY_InputFrameData(play_, alaw_.coded.data() + at, n, ZORVPLAY_FRAME_AUDIO, 0, 0), 0);
  }
  EXPECT_EQ(Played(), alaw_.decoded);
  EXPECT_EQ(ZORVPLAY_StopSound(play_), 0);
}

TEST_F(ZorvPlaySound, AlawRecordsOfAnAudioPlayer) {
  std::uint32_t audio = 0;
  ASSERT_EQ(ZORVPLAY_OpenAudioPlayer(&audio), 0);
  std::vector<std::uint8_t> head(512, 0);
  const std::uint32_t magic = 0x60000001;
  const std::uint16_t codec = ZORVPLAY_CODEC_ALAW;
  std::memcpy(head.data(), &magic, 4);
  std::memcpy(head.data() + 4, &codec, 2);
  ASSERT_EQ(ZORVPLAY_InputAudioHead(audio, head.data(), 512), 0);
  ASSERT_EQ(ZORVPLAY_PlayAudioSound(audio, 1), 0);
  for (std::size_t at = 0; at < alaw_.coded.size(); at += 320) {
    const std::uint32_t n = std::uint32_t(std::min<std::size_t>(320, alaw_.coded.size() - at));
    std::vector<std::uint8_t> record(12 + n, 0);
    std::memcpy(record.data(), &n, 4);
    std::memcpy(record.data() + 12, alaw_.coded.data() + at, n);
    ASSERT_EQ(ZORVPLAY_InputAudioData(audio, record.data(), int(record.size()), 0, 0), 0);
  }
  EXPECT_EQ(Played(), alaw_.decoded);
  EXPECT_EQ(ZORVPLAY_InputAudioData(audio, head.data(), 11, 0, 0), 1);
  EXPECT_EQ(ZORVPLAY_PlayAudioSound(audio, 0), 0);
  EXPECT_EQ(ZORVPLAY_CloseAudioPlayer(audio), 0);
}

// ---- Handles that are not open -------------------------------------------------------------------

// Every export but the two that open, with a handle: 0, a closed id, and any id after UnInitialize
// answer 1 and touch nothing.
TEST_F(ZorvPlay, EveryCallWithoutAnOpenHandleAnswers1) {
  std::uint8_t bytes[512] = {};
  const std::string path = dir_.Path("x.jpg");
  const std::vector<std::pair<const char*, std::function<int(std::uint32_t)>>> calls = {
      {"OpenStream", [](std::uint32_t h) { return ZORVPLAY_OpenStream(h, nullptr, 0, 4096, 0); }},
      {"SetPlayWnd", [](std::uint32_t h) { return ZORVPLAY_SetPlayWnd(h, nullptr); }},
      {"SetDisplayCallBack", [](std::uint32_t h) { return ZORVPLAY_SetDisplayCallBack(h, nullptr, nullptr); }},
      {"SetDecCallBack", [](std::uint32_t h) { return ZORVPLAY_SetDecCallBack(h, nullptr, nullptr); }},
      {"SetUsrDataBack", [](std::uint32_t h) { return ZORVPLAY_SetUsrDataBack(h, nullptr, nullptr); }},
      {"SetStreamAttr", [&](std::uint32_t h) { return ZORVPLAY_SetStreamAttr(h, bytes, 512); }},
      {"InputFrameData",
       [&](std::uint32_t h) { return ZORVPLAY_InputFrameData(h, bytes, 512, ZORVPLAY_FRAME_KEY, 0, 0); }},
      {"ResetStream", [](std::uint32_t h) { return ZORVPLAY_ResetStream(h); }},
      {"ClosePlayHandle", [](std::uint32_t h) { return ZORVPLAY_ClosePlayHandle(h); }},
      {"AdjustedWndRect", [](std::uint32_t h) { return ZORVPLAY_AdjustedWndRect(h); }},
      {"SetStreamMode", [](std::uint32_t h) { return ZORVPLAY_SetStreamMode(h, 0); }},
      {"SetDecodeVideo", [](std::uint32_t h) { return ZORVPLAY_SetDecodeVideo(h, 0); }},
      {"PlaySound", [](std::uint32_t h) { return ZORVPLAY_PlaySound(h); }},
      {"StopSound", [](std::uint32_t h) { return ZORVPLAY_StopSound(h); }},
      {"SetVolume", [](std::uint32_t h) { return ZORVPLAY_SetVolume(h, 100); }},
      {"CaptureBMP", [&](std::uint32_t h) { return ZORVPLAY_CaptureBMP(h, path.c_str()); }},
      {"CaptureJPEG", [&](std::uint32_t h) { return ZORVPLAY_CaptureJPEG(h, path.c_str()); }},
      {"InputAudioHead", [&](std::uint32_t h) { return ZORVPLAY_InputAudioHead(h, bytes, 512); }},
      {"InputAudioData", [&](std::uint32_t h) { return ZORVPLAY_InputAudioData(h, bytes, 512, 0, 0); }},
      {"ResetAudioPlayer", [](std::uint32_t h) { return ZORVPLAY_ResetAudioPlayer(h); }},
      {"PlayAudioSound", [](std::uint32_t h) { return ZORVPLAY_PlayAudioSound(h, 1); }},
      {"SetAudioVolume", [](std::uint32_t h) { return ZORVPLAY_SetAudioVolume(h, 100); }},
      {"CloseAudioPlayer", [](std::uint32_t h) { return ZORVPLAY_CloseAudioPlayer(h); }},
  };
  std::uint32_t closedPlay = 0, closedAudio = 0, livePlay = 0, liveAudio = 0;
  ASSERT_EQ(ZORVPLAY_OpenPlayHandle(&closedPlay), 0);
  ASSERT_EQ(ZORVPLAY_ClosePlayHandle(closedPlay), 0);
  ASSERT_EQ(ZORVPLAY_OpenAudioPlayer(&closedAudio), 0);
  ASSERT_EQ(ZORVPLAY_CloseAudioPlayer(closedAudio), 0);
  ASSERT_EQ(ZORVPLAY_OpenPlayHandle(&livePlay), 0);
  ASSERT_EQ(ZORVPLAY_OpenAudioPlayer(&liveAudio), 0);
  EXPECT_NE(livePlay, closedPlay);
  EXPECT_NE(liveAudio, closedAudio);

  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(0), 1) << name << " with 0";
    EXPECT_EQ(call(closedPlay), 1) << name << " with a closed play id";
    EXPECT_EQ(call(closedAudio), 1) << name << " with a closed audio id";
  }
  EXPECT_EQ(ZORVPLAY_OpenPlayHandle(nullptr), 1);
  EXPECT_EQ(ZORVPLAY_OpenAudioPlayer(nullptr), 1);

  // UnInitialize closes the handles still open; nothing answers until the next Initialize.
  ASSERT_EQ(ZORVPLAY_OpenStream(livePlay, nullptr, 0, 4096, 0), 0);
  ASSERT_EQ(ZORVPLAY_UnInitialize(), 0);
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(livePlay), 1) << name << " after UnInitialize";
    EXPECT_EQ(call(liveAudio), 1) << name << " after UnInitialize";
  }
  std::uint32_t none = 7;
  EXPECT_EQ(ZORVPLAY_OpenPlayHandle(&none), 1);
  EXPECT_EQ(ZORVPLAY_OpenAudioPlayer(&none), 1);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
