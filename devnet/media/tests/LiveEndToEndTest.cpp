// Live video and live audio end to end: the library's login and media services on ports the system
// chose, simulated terminals (tools/devsim) that register, log in and stream an H.264 file made by
// ffmpeg with A-law voice, and the application's side through the exports: the live session, the
// set-up handle's real-time request, and what the callbacks and a memory render target get. What the
// data callback hands out must decode to the file's own pictures (ffmpeg's framemd5).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLink.h"
#include "compat/Sync.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/MemoryTarget.h"
#include "testsupport/Ports.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/RunProgram.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/MediaRecords.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFrames = 30;  // what MakeTerminalSources makes
constexpr int kVoiceFrames = 60;  // 1.2 s of 160-byte frames

// The services run for the whole program; the sources are made once.
class Live : public ::testing::Environment {
 public:
  void SetUp() override {
    ZORVPLAY_Initialize();
    CSignalServ::GetInstance()->SetSettingsFolder(dir.Path());
    ZORVNET_RegDevLoginCB(nullptr, &Accept);
    for (int attempt = 0; attempt < 5 && signalPort == 0; ++attempt) {
      const std::uint16_t port = testsupport::FreeTcpUdpPort();
      if (ZORVNET_StartLoginService(port, port) == 0) signalPort = port;
    }
    for (int attempt = 0; attempt < 5 && mediaPort == 0; ++attempt) {
      const std::uint16_t port = testsupport::FreeTcpUdpPort();
      if (ZORVNET_StartMediaService(port, 0) == 0) mediaPort = port;
    }
    ASSERT_TRUE(testsupport::MakeTerminalSources(Video(), Audio()));
    std::ifstream in(Audio(), std::ios::binary);
    alaw.assign(std::istreambuf_iterator<char>(in), {});
    videoMd5s = testsupport::H264FrameMd5s(Video());
  }
  void TearDown() override {
    ZORVNET_StopLoginService();
    ZORVPLAY_UnInitialize();
    EXPECT_EQ(ZORVNET_UnInitialize(), 0);
  }

  static int CALLBACK Accept(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                             ZorvAppHandle* handle, void*) {
    *handle = 1;
    return 1;
  }
  std::string Video() const { return dir.Path() + "v.h264"; }
  std::string Audio() const { return dir.Path() + "a.alaw"; }


  testsupport::TestDir dir;
  std::uint16_t signalPort = 0;
  std::uint16_t mediaPort = 0;
  Bytes alaw;
  std::vector<std::string> videoMd5s;
};
Live* const gLive = static_cast<Live*>(::testing::AddGlobalTestEnvironment(new Live));

// What a session's callbacks saw.
struct Seen {
  struct Record {
    int kind;
    Bytes bytes;
  };
  std::mutex m;
  std::vector<Record> records;
  std::vector<int> statuses;

  static void CALLBACK Data(const BYTE* data, int length, int kind, DWORD, DWORD, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard lock(self->m);
    self->records.push_back({kind, Bytes(data, data + length)});
  }
  static void CALLBACK Status(int status, int, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard lock(self->m);
    self->statuses.push_back(status);
  }
  std::vector<Record> Records() {
    std::lock_guard lock(m);
    return records;
  }
  int Count(int kind) {
    std::lock_guard lock(m);
    int n = 0;
    for (const Record& r : records) n += r.kind == kind ? 1 : 0;
    return n;
  }
  int Statuses(int status) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
  }
};

// What a playback session's data callback saw.
struct Played {
  std::mutex m;
  std::vector<Seen::Record> records;
  static void CALLBACK Data(int, const BYTE* d, int n, int kind, DWORD, DWORD, void* user) {
    auto* self = static_cast<Played*>(user);
    std::lock_guard lock(self->m);
    self->records.push_back({kind, Bytes(d, d + n)});
  }
  std::vector<Seen::Record> Records() {
    std::lock_guard lock(m);
    return records;
  }
};

// The key and predicted frames in order, written as a byte stream into the test's folder; its path.
std::string WriteFrames(const std::vector<Seen::Record>& records, const std::string& name) {
  const std::string path = gLive->dir.Path() + name;
  std::ofstream out(path, std::ios::binary);
  for (const Seen::Record& r : records)
    if (r.kind == ZORVPLAY_FRAME_KEY || r.kind == ZORVPLAY_FRAME_PREDICTED)
      out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
  return path;
}

// One simulated terminal, logged in and serving the platform's commands until it is hung up on.
class Terminal {
 public:
  Terminal(std::string phone, const std::vector<std::string>& media) : phone_(std::move(phone)) {
    std::vector<std::string> args = {DEVSIM,    "--port",  std::to_string(gLive->signalPort),
                                     "--phone", phone_,    "--beats",
                                     "0",       "--reports", "0",
                                     "--serve", "50000",   "--video",
                                     gLive->Video(), "--audio", gLive->Audio()};
    args.insert(args.end(), media.begin(), media.end());
    thread_ = std::thread([this, args] { exit_ = testsupport::RunProgram(args, &out_, &err_); });
  }
  ~Terminal() { Hangup(); }

  bool WaitLogin() {
    return testsupport::WaitFor([this] { return media_test::IsLinked(phone_); }, 20s);
  }

  // Closes the terminal's signalling connection, which ends it; what it printed.
  std::string Hangup() {
    if (!thread_.joinable()) return out_;
    media_test::HangUp(phone_);
    thread_.join();
    EXPECT_EQ(exit_, 0) << err_;
    return out_;
  }
  const std::string& phone() const { return phone_; }

 private:
  std::string phone_;
  std::thread thread_;
  int exit_ = -1;
  std::string out_, err_;
};

// A live video session of the terminal, opened under its 12 digits, and the real-time request that
// brings its media connection.
class LiveVideo {
 public:
  LiveVideo(const Terminal& t, HWND window) : phone_(t.phone()) {
    EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(phone_.c_str(), phone_.c_str(), 0, 0, &handle_), 0);
    ZORVNET_SetRealDataCallBack(handle_, &seen, &Seen::Data);
    ZORVNET_SetRealMsgCallBack(handle_, &seen, &Seen::Status);
    EXPECT_EQ(ZORVNET_StartRealPlay(handle_, window), 0);
    EXPECT_EQ(ZORVNET_OpenSetupDevClientMode(phone_.c_str(), 2, 5000, &setup_), 0);
    EXPECT_EQ(Require(1), 0);
  }
  ~LiveVideo() {
    ZORVNET_CloseSetup(setup_);
    ZORVNET_CloseRealPlay(handle_);
  }
  int Require(int start) {
    return ZORVNET_SendVideoRequire(setup_, phone_.c_str(), 0, 0, start, 0, "127.0.0.1", gLive->mediaPort);
  }
  ZorvSessionHandle handle() const { return handle_; }

  std::string WriteVideo(const std::string& name) { return WriteFrames(seen.Records(), name); }
  int VideoFrames() { return seen.Count(ZORVPLAY_FRAME_KEY) + seen.Count(ZORVPLAY_FRAME_PREDICTED); }

  Seen seen;

 private:
  std::string phone_;
  ZorvSessionHandle handle_ = nullptr;
  ZorvSetupHandle setup_ = nullptr;
};

// Every row: the data callback's frames decode to the file's pictures, no predicted frame before the
// first key frame, the stream head once (codec 7, from the voice) before the first voice frame, the
// voice bytes as sent; with a render target one picture per frame; the stop within a second, and the
// request's stop flag puts 0x9102 on the wire, after which the terminal closes the media connection.
TEST(LiveVideoEndToEnd, FramesAndVoiceInEitherLayoutGroupingAndWriting) {
  struct Case {
    const char* name;
    std::vector<std::string> media;
    bool target;
  } cases[] = {
      {"layout 0, frames, whole writes", {"--layout", "0", "--group", "frame"}, false},
      {"layout 1, NAL units, random writes", {"--layout", "1", "--group", "nal", "--seed", "5"}, false},
      {"layout 0, NAL units, one-byte writes", {"--layout", "0", "--group", "nal", "--write-bytes", "1"}, false},
      {"layout 1, frames, a render target", {"--layout", "1", "--group", "frame", "--seed", "9"}, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> media = c.media;
    media.insert(media.end(), {"--pace", "flat"});
    Terminal terminal("01390000100" + std::to_string(row++), media);
    ASSERT_TRUE(terminal.WaitLogin());
    testsupport::MemoryTarget target(320, 240);
    auto live = std::make_unique<LiveVideo>(terminal, c.target ? target.get() : nullptr);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return live->VideoFrames() >= kFrames && live->seen.Count(ZORVPLAY_FRAME_AUDIO) >= kVoiceFrames; }, 30s))
        << live->VideoFrames() << " frames, " << live->seen.Count(ZORVPLAY_FRAME_AUDIO) << " voice frames";
    // Every frame drawn: its planes handed to the target before its picture, whose drawing the
    // stop lets end and after which nothing is drawn.
    const auto framesDrawn = [&] {
      int frames = 0;
      target.Pictures(&frames);
      return frames;
    };
    if (c.target) EXPECT_TRUE(testsupport::WaitFor([&] { return framesDrawn() >= kFrames; }, 30s)) << framesDrawn();
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(ZORVNET_StopRealPlay(live->handle()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
    if (c.target) {
      EXPECT_EQ(framesDrawn(), kFrames);
      EXPECT_EQ(target.Pictures(), kFrames);
    }
    EXPECT_EQ(live->Require(0), 0);

    const std::vector<Seen::Record> records = live->seen.Records();
    EXPECT_EQ(live->VideoFrames(), kFrames);
    EXPECT_EQ(testsupport::H264FrameMd5s(live->WriteVideo("got.h264")), gLive->videoMd5s);
    int heads = 0;
    bool keySeen = false;
    bool voiceSeen = false;
    Bytes voice;
    for (const Seen::Record& r : records) {
      if (r.kind == ZORVPLAY_FRAME_KEY) keySeen = true;
      if (r.kind == ZORVPLAY_FRAME_PREDICTED) {
        EXPECT_TRUE(keySeen) << "a predicted frame before the first key frame";
      }
      if (r.kind == 1) {
        ++heads;
        EXPECT_FALSE(voiceSeen) << "the head comes before the first voice frame";
        MediaStreamHead head{};
        ASSERT_EQ(r.bytes.size(), sizeof head);
        std::memcpy(&head, r.bytes.data(), sizeof head);
        EXPECT_EQ(head.codec, 7u);
      }
      if (r.kind == ZORVPLAY_FRAME_AUDIO) {
        voiceSeen = true;
        ASSERT_EQ(r.bytes.size(), 164u);
        voice.insert(voice.end(), r.bytes.begin() + 4, r.bytes.end());
      }
    }
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(voice, gLive->alaw);
    // The terminal closes on the 0x9102 it received (a close of the platform's would say so).
    live.reset();
    const std::string out = terminal.Hangup();
    EXPECT_NE(out.find("command id=0x9102 serial="), std::string::npos) << out;
    EXPECT_NE(out.find("body=01\n"), std::string::npos) << out;
    EXPECT_NE(out.find("media channel=0xA1 type=5"), std::string::npos) << out;
    EXPECT_EQ(out.find("end=terminal"), std::string::npos) << "the media connection ended before the terminal: " << out;
  }
}

// Live audio on the terminal's listening channel 98: the audio head (codec 7), then records of the
// voice frames as sent.
TEST(LiveAudioEndToEnd, Channel98BringsTheHeadThenTheVoice) {
  Terminal terminal("013900002000", {"--pace", "flat"});
  ASSERT_TRUE(terminal.WaitLogin());
  Seen seen;
  ZorvSessionHandle handle = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealAudioDevClientMode(terminal.phone().c_str(), terminal.phone().c_str(), 98, &handle), 0);
  ZORVNET_SetAudioDataCallBack(handle, &seen, &Seen::Data);
  ZORVNET_SetAudioMsgCallBack(handle, &seen, &Seen::Status);
  ASSERT_EQ(ZORVNET_StartRealAudio(handle, 0), 0);
  ZorvSetupHandle setup = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode(terminal.phone().c_str(), 2, 5000, &setup), 0);
  EXPECT_EQ(ZORVNET_SendAudioRequire(setup, terminal.phone().c_str(), 98, 1, 0, "127.0.0.1", gLive->mediaPort), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Count(2) >= kVoiceFrames; }, 30s)) << seen.Count(2);
  EXPECT_EQ(ZORVNET_StopRealAudio(handle), 0);
  EXPECT_EQ(ZORVNET_SendAudioRequire(setup, terminal.phone().c_str(), 98, 0, 0, "127.0.0.1", gLive->mediaPort), 0);

  const std::vector<Seen::Record> records = seen.Records();
  ASSERT_EQ(records.size(), 1u + kVoiceFrames);
  ASSERT_EQ(records[0].kind, 1);
  MediaAudioHead head{};
  ASSERT_EQ(records[0].bytes.size(), sizeof head);
  std::memcpy(&head, records[0].bytes.data(), sizeof head);
  EXPECT_EQ(head.codec, 7);
  Bytes voice;
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_EQ(records[i].kind, 2);
    MediaAudioData data{};
    ASSERT_EQ(records[i].bytes.size(), sizeof data + 164);
    std::memcpy(&data, records[i].bytes.data(), sizeof data);
    EXPECT_EQ(data.length, 164u);
    voice.insert(voice.end(), records[i].bytes.begin() + sizeof data + 4, records[i].bytes.end());
  }
  EXPECT_EQ(voice, gLive->alaw);
  EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);
  EXPECT_EQ(ZORVNET_CloseRealAudio(handle), 0);
  const std::string out = terminal.Hangup();
  EXPECT_NE(out.find("body=11\n"), std::string::npos) << "0x9102 of logical channel 17: " << out;
  EXPECT_NE(out.find("media channel=0x51 type=2"), std::string::npos) << out;
  EXPECT_NE(out.find("video=0 audio=60 complete=1 end="), std::string::npos) << out;
  EXPECT_EQ(out.find("end=terminal"), std::string::npos) << "the media connection ended before the terminal: " << out;
}

// Talkback with a terminal in either head layout: its voice comes to the data callback as records
// behind the audio head, and the application's voice reaches it as sent (the big-endian terminals take
// two frames under one voice header, whose unit count then covers both).
TEST(TalkEndToEnd, BothWaysInEitherLayout) {
  constexpr int kFramesOut = 8;
  for (int layout : {0, 1}) {
    SCOPED_TRACE(layout);
    const std::string heardFile = gLive->dir.Path() + "heard" + std::to_string(layout);
    Terminal terminal("01390000500" + std::to_string(layout),
                      {"--pace", "flat", "--layout", std::to_string(layout), "--heard", heardFile});
    ASSERT_TRUE(terminal.WaitLogin());
    const char* phone = terminal.phone().c_str();
    Seen seen;
    ZorvSessionHandle talk = nullptr;
    ASSERT_EQ(ZORVNET_OpenVoiceComDevClientMode(phone, phone, 0, &talk), 0);
    ZORVNET_SetVoiceComMsgCallBack(talk, &seen, &Seen::Status);
    ZORVNET_SetVoiceDataCallBack(talk, &seen, &Seen::Data);
    const BYTE head[4] = {1, 2, 3, 4};
    ASSERT_EQ(ZORVNET_SetVoiceDataHead(talk, head, sizeof head), 0);
    ASSERT_EQ(ZORVNET_StartVoiceCom(talk), 0);
    ZorvSetupHandle setup = nullptr;
    ASSERT_EQ(ZORVNET_OpenSetupDevClientMode(phone, 2, 5000, &setup), 0);
    ASSERT_EQ(ZORVNET_SendVoiceRequire(setup, phone, 0, 1, 0, "127.0.0.1", gLive->mediaPort), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Count(2) >= kVoiceFrames; }, 30s)) << seen.Count(2);

    // The terminal's voice, behind the audio head.
    const std::vector<Seen::Record> records = seen.Records();
    ASSERT_EQ(records[0].kind, 1);
    Bytes voice;
    for (std::size_t i = 1; i < records.size(); ++i) {
      ASSERT_EQ(records[i].kind, 2);
      ASSERT_EQ(records[i].bytes.size(), sizeof(MediaAudioData) + 164);
      voice.insert(voice.end(), records[i].bytes.begin() + sizeof(MediaAudioData) + 4, records[i].bytes.end());
    }
    EXPECT_EQ(voice, gLive->alaw);

    // The application's voice: records of the voice header and 160 bytes each. The session sends what
    // waits once more than three records do, so they go in fours: a tick between two adds of a longer
    // run would leave the last three waiting. The terminal writes what it hears as it comes.
    const auto heardSize = [&] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(heardFile, ec);
      return ec ? 0u : static_cast<std::size_t>(n);
    };
    Bytes expected;
    for (int i = 0; i < kFramesOut; ++i) {
      Bytes record(sizeof(MediaAudioData), 0);
      const Bytes frame = {0x00, 0x01, 0x50, 0x00};
      const Bytes samples(gLive->alaw.begin() + 160 * i, gLive->alaw.begin() + 160 * (i + 1));
      record[0] = 164;
      record.insert(record.end(), frame.begin(), frame.end());
      record.insert(record.end(), samples.begin(), samples.end());
      EXPECT_EQ(ZORVNET_AddVoiceDataBuf(talk, record.data(), static_cast<int>(record.size()), 0, 0), 0);
      if (layout == 1 || i % 2 == 0) {
        expected.insert(expected.end(), frame.begin(), frame.end());
        if (layout == 0) expected[expected.size() - 2] = 0xA0;  // 320 bytes are 160 units
      }
      expected.insert(expected.end(), samples.begin(), samples.end());
      if (i % 4 == 3) {
        EXPECT_TRUE(testsupport::WaitFor([&] { return heardSize() >= expected.size(); }, 20s))
            << heardSize() << " of " << expected.size();
      }
    }
    EXPECT_EQ(ZORVNET_StopVoiceCom(talk), 0);
    EXPECT_EQ(ZORVNET_CloseVoiceCom(talk), 0);
    EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);
    const std::string out = terminal.Hangup();
    EXPECT_NE(out.find("media channel=0x34 type=1"), std::string::npos) << out;
    std::ifstream in(heardFile, std::ios::binary);
    const Bytes heard{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(heard, expected);
  }
}

// Playback from a terminal told to connect with media type 7, in either head layout: the video it
// sends decodes to the file's pictures, the head built from the session's record comes first, and
// its closing empty packet ends the session.
TEST(PlaybackEndToEnd, VideoDecodesAndTheEmptyPacketEnds) {
  for (int layout : {0, 1}) {
    SCOPED_TRACE(layout);
    const std::string sim = "01390000700" + std::to_string(layout);
    Played played;
    Seen seen;
    ZorvSessionHandle play = nullptr;
    // The record's eleventh field is the channel the terminal's channel byte names (1, less 1).
    ASSERT_EQ(ZORVNET_OpenPlaybackDevClientMode(sim.c_str(), sim.c_str(), "f.264;;;26;3;4;3723;3733;5;1;0", &play), 0);
    ZORVNET_SetPlaybackMsgCallBack(play, &seen, &Seen::Status);
    ZORVNET_SetPlaybackDataCallBack(play, &played, &Played::Data);
    ASSERT_EQ(ZORVNET_StartPlayback(play), 0);
    std::string out, err;
    int exit = -1;
    std::thread terminal([&] {
      exit = testsupport::RunProgram(
          {DEVSIM, "stream", "--port", std::to_string(gLive->mediaPort), "--conns", "1", "--phone-base", sim.substr(1),
           "--channel-byte", "225", "--video", gLive->Video(), "--audio", gLive->Audio(), "--pace", "flat",
           "--layout", std::to_string(layout), "--seconds", "30"},
          &out, &err);
    });
    const bool ended = testsupport::WaitFor([&] { return seen.Statuses(-3) == 1; }, 30s);
    // The close ends the media connection, and with it the terminal, which has sent all it had.
    EXPECT_EQ(ZORVNET_ClosePlayback(play), 0);
    terminal.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(exit, 0) << err;
    const std::vector<Seen::Record> records = played.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].kind, 2) << "the playback head first";
    EXPECT_EQ(records[1].kind, 1) << "then the player's stream head";
    EXPECT_EQ(testsupport::H264FrameMd5s(WriteFrames(records, "played" + std::to_string(layout) + ".h264")),
              gLive->videoMd5s);
  }
}

// The playback road through the set-up handle: the request for a search record puts the playback
// body on the wire, the terminal connects with channel byte 0xE1, and the session opened with the
// same record plays the file to its end; a record without the recording's date and times is refused.
TEST(PlaybackEndToEnd, RequestedThroughTheSetupHandle) {
  const char* kRecord = "a.h264;x;x;25;1;31;3600;3660;0;1;0";
  Terminal terminal("013900008000", {"--pace", "flat"});
  ASSERT_TRUE(terminal.WaitLogin());
  const std::string& sim = terminal.phone();
  Played played;
  Seen seen;
  ZorvSessionHandle play = nullptr;
  ASSERT_EQ(ZORVNET_OpenPlaybackDevClientMode(sim.c_str(), sim.c_str(), kRecord, &play), 0);
  ZORVNET_SetPlaybackMsgCallBack(play, &seen, &Seen::Status);
  ZORVNET_SetPlaybackDataCallBack(play, &played, &Played::Data);
  ASSERT_EQ(ZORVNET_StartPlayback(play), 0);
  ZorvSetupHandle setup = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode(sim.c_str(), 2, 5000, &setup), 0);
  EXPECT_EQ(ZORVNET_SendPlayback(setup, sim.c_str(), "a;x;x;25;1;31;3600", 0, 0, 0, 1, "127.0.0.1", gLive->mediaPort), 2);
  EXPECT_EQ(ZORVNET_SendPlayback(setup, sim.c_str(), kRecord, 0, 0, 0, 1, "127.0.0.1", gLive->mediaPort), 0);
  const bool ended = testsupport::WaitFor([&] { return seen.Statuses(-3) == 1; }, 30s);
  EXPECT_EQ(ZORVNET_ClosePlayback(play), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);
  const std::string out = terminal.Hangup();
  ASSERT_TRUE(ended) << out;
  char port[8];
  std::snprintf(port, sizeof port, "%04X", gLive->mediaPort);
  EXPECT_NE(out.find(std::string("command id=0x9201 serial=1 body=093132372E302E302E31") + port +
                     "0001E102030000250131010000250131010100\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("media channel=0xE1 type=7"), std::string::npos) << out;
  const std::vector<Seen::Record> records = played.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 2) << "the playback head first";
  EXPECT_EQ(testsupport::H264FrameMd5s(WriteFrames(records, "requested.h264")), gLive->videoMd5s);
}

// The application's logout callback closes the device's live view while that view's status callback
// (here the start's) asks about the device, from a thread of the application that it waits for: the
// query answers at once, both callbacks return, and the login service stops. The time-out is reached
// on a clock of the test's own.
TEST(LiveLogout, ALogoutCallbackClosesAViewWhoseStatusCallbackAsksAboutTheDevice) {
  struct Scene {
    std::string phone;
    ZorvSessionHandle view = nullptr;
    std::atomic<bool> inStatus{false}, inLogout{false}, statusReturned{false}, logoutReturned{false};
    std::atomic<bool> asked{false}, answeredInside{false};
    std::atomic<int> answer{-1};
    std::atomic<int> deleteFlag{-1};
    std::thread asker;
  } scene;
  scene.phone = "013900005001";
  compat::ManualTick tick(compat::GetTickCount());
  tick.Install();
  CSignalServ::GetInstance()->SetManagePeriod(50);
  ZORVNET_SetOfflineTimeout(30000);
  ZORVNET_RegDevLogoutCB(&scene, [](const char* id, VehicleState*, ZorvAppHandle, int deleteFlag, void* user) {
    auto* self = static_cast<Scene*>(user);
    if (self->phone != id) return;
    self->deleteFlag = deleteFlag;
    self->inLogout = true;
    EXPECT_EQ(ZORVNET_CloseRealPlay(self->view), 0);
    self->logoutReturned = true;
  });
  Terminal terminal(scene.phone, {"--pace", "flat"});
  ASSERT_TRUE(terminal.WaitLogin());
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(scene.phone.c_str(), scene.phone.c_str(), 0, 0, &scene.view), 0);
  ZORVNET_SetRealMsgCallBack(scene.view, &scene, [](int status, int, void* user) {
    auto* self = static_cast<Scene*>(user);
    if (status != 0 || self->inStatus.exchange(true)) return;
    // Works on until the device's logout is being reported, then asks about the device.
    testsupport::WaitFor([&] { return self->inLogout.load(); }, 30s);
    self->asker = std::thread([self] {
      self->answer = ZORVNET_CheckDevOnline(self->phone.c_str());
      self->asked = true;
    });
    self->answeredInside = testsupport::WaitFor([&] { return self->asked.load(); }, 10s);
    self->statusReturned = true;
  });
  ASSERT_EQ(ZORVNET_StartRealPlay(scene.view, nullptr), 0);
  ZorvSetupHandle setup = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode(scene.phone.c_str(), 2, 5000, &setup), 0);
  EXPECT_EQ(ZORVNET_SendVideoRequire(setup, scene.phone.c_str(), 0, 0, 1, 0, "127.0.0.1", gLive->mediaPort), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return scene.inStatus.load(); }, 30s));

  tick.Advance(30001);  // the terminal sends nothing: silent past the time-out
  EXPECT_TRUE(testsupport::WaitFor([&] { return scene.logoutReturned.load() && scene.statusReturned.load(); }, 30s))
      << "logout returned " << scene.logoutReturned << ", status returned " << scene.statusReturned;
  EXPECT_TRUE(scene.answeredInside) << "the query waited for the logout callback";
  if (scene.asker.joinable()) scene.asker.join();
  EXPECT_EQ(scene.answer, ZORVNET_ERR_FAILED) << "offline";
  EXPECT_EQ(scene.deleteFlag, 0);
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    ZORVNET_StopLoginService();
    stopped = true;
  });
  EXPECT_TRUE(testsupport::WaitFor([&] { return stopped.load(); }, 30s)) << "the login service did not stop";
  stop.join();
  ZORVNET_RegDevLogoutCB(nullptr, nullptr);
  EXPECT_EQ(ZORVNET_StartLoginService(gLive->signalPort, gLive->signalPort), 0) << "for the tests after";
}

// Two terminals stream at once, one of them with a fault: that session hears -2 exactly once (pieces
// out of order only damage a frame, and play on), and the other's frames still decode to the file's.
struct FaultCase {
  const char* fault;
  bool ends;
  int row;  // keeps each case's terminals apart from the others'
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class TwoTerminals : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TwoTerminals, AFaultEndsOnlyItsOwnSession) {
  const FaultCase& c = GetParam();
  Terminal faulty("01390000300" + std::to_string(c.row), {"--pace", "flat", "--fault", c.fault, "--fault-after", "5"});
  Terminal clean("01390000400" + std::to_string(c.row), {"--pace", "flat", "--layout", "1"});
  ASSERT_TRUE(faulty.WaitLogin());
  ASSERT_TRUE(clean.WaitLogin());
  LiveVideo bad(faulty, nullptr);
  LiveVideo good(clean, nullptr);
  ASSERT_TRUE(testsupport::WaitFor([&] { return good.VideoFrames() >= kFrames; }, 30s)) << good.VideoFrames();
  if (c.ends) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return bad.seen.Statuses(-2) > 0; }, 30s));
    // A second report of the loss would come from the connection: once the pool has released it,
    // nothing of it reports any more.
    EXPECT_TRUE(testsupport::WaitFor([&] { return media_test::MediaConnectionsReleased(faulty.phone()); }, 30s));
    EXPECT_EQ(bad.seen.Statuses(-2), 1);
    EXPECT_LT(bad.VideoFrames(), kFrames);
  } else {
    // The damaged group costs a frame or two at most; the rest arrives.
    EXPECT_TRUE(testsupport::WaitFor([&] { return bad.seen.Count(ZORVPLAY_FRAME_AUDIO) >= kVoiceFrames; }, 30s));
    EXPECT_GE(bad.VideoFrames(), kFrames - 2);
    EXPECT_EQ(bad.seen.Statuses(-2), 0);
  }
  EXPECT_EQ(good.seen.Statuses(-2), 0);
  EXPECT_EQ(testsupport::H264FrameMd5s(good.WriteVideo("good.h264")), gLive->videoMd5s);
}

INSTANTIATE_TEST_SUITE_P(Faults, TwoTerminals,
                         ::testing::Values(FaultCase{"endless", true, 0}, FaultCase{"truncate", true, 1},
                                           FaultCase{"disorder", false, 2}, FaultCase{"version1", true, 3},
                                           FaultCase{"reset", true, 4}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.fault); });

}  // namespace
