// The live sessions against a recording fake of the player: which frames reach the data callback and
// the player, in which kinds, and what a full player input costs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaLoopback.h"
#include "MediaTestKit.h"
#include "TestUtil.h"
#include "compat/Trace.h"
#include "media/MediaSessReal.h"
#include "zorvnet/MediaRecords.h"

namespace {

using mediatest::Hex;
using Bytes = std::vector<std::uint8_t>;


// Every player call, as a line; InputFrameData answers `inputResult`. Like the player, it refuses
// captures from a reset of the stream to the next key frame: there is no picture meanwhile.
struct PlayerLog {
  std::mutex m;
  std::vector<std::string> calls;
  int inputResult = 0;
  std::atomic<bool> noPicture{false};
  int Capture(const char* what, std::uint32_t h) {
    Add(what + (" " + std::to_string(h)));
    return noPicture.load() ? 1 : 0;
  }
  void Add(std::string line) {
    std::lock_guard lock(m);
    calls.push_back(std::move(line));
  }
};
PlayerLog g_player;

std::string N(std::uint32_t h) { return std::to_string(h); }

const ZorvPlayApi kFake = {
    [](std::uint32_t* out) {
      *out = 7;
      g_player.noPicture = false;
      g_player.Add("OpenPlayHandle");
      return 0;
    },
    [](std::uint32_t h, const void*, int, int bytes, int) { g_player.Add("OpenStream " + N(h) + " " + N(bytes)); return 0; },
    [](std::uint32_t h, HWND) { g_player.Add("SetPlayWnd " + N(h)); return 0; },
    [](std::uint32_t h, void*, DrawDisplayCB) { g_player.Add("SetDisplayCallBack " + N(h)); return 0; },
    [](std::uint32_t h, void*, DrawDecodeCB) { g_player.Add("SetDecCallBack " + N(h)); return 0; },
    [](std::uint32_t h, void*, ZorvPlayUsrDataCB) { g_player.Add("SetUsrDataBack " + N(h)); return 0; },
    [](std::uint32_t h, const void*, int n) { g_player.Add("SetStreamAttr " + N(h) + " " + N(n)); return 0; },
    [](std::uint32_t h, const void* d, int n, int kind, std::uint32_t, std::uint32_t) {
      g_player.Add("InputFrameData " + N(h) + " " + std::string(reinterpret_cast<const char*>(&kind), 4) + " " +
                   Hex(d, n));
      if (g_player.inputResult == 0 && kind == ZORVPLAY_FRAME_KEY) g_player.noPicture = false;
      return g_player.inputResult;
    },
    [](std::uint32_t h) {
      g_player.Add("ResetStream " + N(h));
      g_player.noPicture = true;
      return 0;
    },
    [](std::uint32_t h) { g_player.Add("ClosePlayHandle " + N(h)); return 0; },
    [](std::uint32_t h) { g_player.Add("AdjustedWndRect " + N(h)); return 0; },
    [](std::uint32_t h, int m) { g_player.Add("SetStreamMode " + N(h) + " " + N(m)); return 0; },
    [](std::uint32_t h, int d) { g_player.Add("SetDecodeVideo " + N(h) + " " + N(d)); return 0; },
    [](std::uint32_t h) { g_player.Add("PlaySound " + N(h)); return 0; },
    [](std::uint32_t h) { g_player.Add("StopSound " + N(h)); return 0; },
    [](std::uint32_t h, std::uint16_t v) { g_player.Add("SetVolume " + N(h) + " " + N(v)); return 0; },
    [](std::uint32_t h, const char*) { return g_player.Capture("CaptureBMP", h); },
    [](std::uint32_t h, const char*) { return g_player.Capture("CaptureJPEG", h); },
    [](std::uint32_t* out) { *out = 9; g_player.Add("OpenAudioPlayer"); return 0; },
    [](std::uint32_t h, const void*, int n) { g_player.Add("InputAudioHead " + N(h) + " " + N(n)); return 0; },
    [](std::uint32_t h, const void* d, int n, std::uint32_t, std::uint32_t) {
      g_player.Add("InputAudioData " + N(h) + " " + Hex(d, n));
      return 0;
    },
    [](std::uint32_t h) { g_player.Add("ResetAudioPlayer " + N(h)); return 0; },
    [](std::uint32_t h, int on) { g_player.Add("PlayAudioSound " + N(h) + " " + N(on)); return 1; },
    [](std::uint32_t h, std::uint16_t v) { g_player.Add("SetAudioVolume " + N(h) + " " + N(v)); return 1; },
    [](std::uint32_t h) { g_player.Add("CloseAudioPlayer " + N(h)); return 0; },
};

// The data callback's records, as "kind hex".
struct DataLog {
  std::mutex m;
  std::vector<std::string> records;
  static void CALLBACK Data(const BYTE* data, int length, int kind, DWORD, DWORD, void* user) {
    auto* self = static_cast<DataLog*>(user);
    const std::string k = kind < 16 ? std::to_string(kind) : std::string(reinterpret_cast<const char*>(&kind), 4);
    std::lock_guard lock(self->m);
    self->records.push_back(k + " " + Hex(data, length));
  }
  std::size_t Count() {
    std::lock_guard lock(m);
    return records.size();
  }
};

// The sessions with their frame path open to the test: frames are handed in as a connection would.
// A host of their own keeps the sessions off the library's service object and its pools.
mediatest::TestHost g_host;

class RealPlay : public CMediaSessRealPlay {
 public:
  RealPlay() : CMediaSessRealPlay(&kFake) { SetHost(&g_host); }
  using CMediaSessRealPlay::OnMediaData;
  using CMediaSessRealPlay::OnStartSess;
};
class RealAudio : public CMediaSessRealAudio {
 public:
  RealAudio() : CMediaSessRealAudio(&kFake) { SetHost(&g_host); }
  using CMediaSessRealAudio::OnMediaData;
};

struct In {
  int type;
  Bytes data;
};

const Bytes kI = {0, 0, 0, 1, 0x65, 0xAA};
const Bytes kP = {0, 0, 0, 1, 0x41, 0xBB};
const Bytes kIWithAud = {0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x65, 0xCC};
const Bytes kPShortCode = {0, 0, 1, 9, 0x10, 0x41, 0xDD};
const Bytes kAudOnly = {0, 0, 0, 1, 9};

struct Case {
  const char* name;
  bool window;
  int inputResult;
  std::vector<In> frames;
  std::vector<std::string> data;    // what the data callback saw
  std::vector<std::string> player;  // the player calls after the start
  int traceLines;
};

const Case kCases[] = {
    {"P, P, I, P: only the I frame and the P after it", true, 0,
     {{MEDIA_DATA_VIDEO_PREDICTED, kP}, {MEDIA_DATA_VIDEO_PREDICTED, kP}, {MEDIA_DATA_VIDEO_KEY, kI},
      {MEDIA_DATA_VIDEO_PREDICTED, kP}},
     {"00dc 0000000165aa", "01dc 0000000141bb"},
     {"InputFrameData 7 00dc 0000000165aa", "InputFrameData 7 01dc 0000000141bb"}, 0},
    {"a leading delimiter is cut; 00 00 01 09 is not one", true, 0,
     {{MEDIA_DATA_VIDEO_KEY, kIWithAud}, {MEDIA_DATA_VIDEO_PREDICTED, kPShortCode}},
     {"00dc 0000000165cc", "01dc 000001091041dd"},
     {"InputFrameData 7 00dc 0000000165cc", "InputFrameData 7 01dc 000001091041dd"}, 0},
    {"a 5-byte frame is passed whole", true, 0,
     {{MEDIA_DATA_VIDEO_KEY, kAudOnly}},
     {"00dc 0000000109"},
     {"InputFrameData 7 00dc 0000000109"}, 0},
    {"heads go to the player only as the stream's head; audio and extra frames pass the wait", true, 0,
     {{MEDIA_DATA_STREAM_HEAD, Bytes(512, 0)}, {MEDIA_DATA_AUDIO_FRAME, {1, 2}}, {MEDIA_DATA_OTHER_FRAME, {3}},
      {MEDIA_DATA_AUDIO_HEAD, {4}}},
     {"1 " + std::string(1024, '0'), "02dc 0102", "09dc 03"},
     {"SetStreamAttr 7 512", "InputFrameData 7 02dc 0102", "InputFrameData 7 09dc 03"}, 0},
    {"a full input resets the stream once, with one trace line", true, -3,
     {{MEDIA_DATA_VIDEO_KEY, kI}},
     {"00dc 0000000165aa"},
     {"InputFrameData 7 00dc 0000000165aa", "ResetStream 7"}, 1},
    {"window 0: no player call, the callback is still fed", false, 0,
     {{MEDIA_DATA_STREAM_HEAD, Bytes(512, 0)}, {MEDIA_DATA_VIDEO_KEY, kI}},
     {"1 " + std::string(1024, '0'), "00dc 0000000165aa"},
     {}, 0},
};

int TraceLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("ZORVPLAY_InputFrameData Full") != std::string::npos) ++n;
  return n;
}

TEST(RealPlaySession, FramesToTheCallbackAndThePlayer) {
  const std::string trace = "/tmp/zorvnet-real-trace-" + std::to_string(getpid());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::remove(trace.c_str());
    compat::SetTraceTarget(trace.c_str());
    g_player.calls.clear();
    g_player.inputResult = c.inputResult;
    DataLog data;
    auto* s = new RealPlay;
    s->SetDataCallBack(&data, &DataLog::Data);
    static GlimmetRenderTarget window{};
    ASSERT_EQ(s->StartRealPlay(c.window ? &window : nullptr), 0);
    EXPECT_EQ(s->StartRealPlay(nullptr), 1);
    const std::vector<std::string> opened = {"OpenPlayHandle",     "OpenStream 7 2097152",   "SetPlayWnd 7",
                                             "SetDisplayCallBack 7", "SetDecCallBack 7", "SetUsrDataBack 7"};
    EXPECT_EQ(g_player.calls, c.window ? opened : std::vector<std::string>{});
    g_player.calls.clear();

    s->OnStartSess();
    for (const In& f : c.frames) s->OnMediaData(f.type, f.data.data(), int(f.data.size()), 0, 0, 0);

    EXPECT_EQ(data.records, c.data);
    EXPECT_EQ(g_player.calls, c.player);
    compat::SetTraceTarget("");
    EXPECT_EQ(TraceLines(trace), c.traceLines);

    g_player.calls.clear();
    EXPECT_EQ(s->StopRealPlay(), 0);
    EXPECT_EQ(s->StopRealPlay(), 1);
    EXPECT_EQ(g_player.calls, c.window ? std::vector<std::string>{"ClosePlayHandle 7"} : std::vector<std::string>{});
    CMediaSession::Delete(s);
  }
  std::remove(trace.c_str());
}

// Without a player the controls answer 1 (sound, volume, capture) or call nothing (window fit); the
// stream mode and decode switch go out with handle 0.
TEST(RealPlaySession, ControlsWithoutAPlayer) {
  g_player.calls.clear();
  auto* s = new RealPlay;
  EXPECT_EQ(s->PlaySound(1), 1);
  EXPECT_EQ(s->SetVolume(5), 1);
  EXPECT_EQ(s->CaptureBMP("x"), 1);
  EXPECT_EQ(s->CaptureJPEG("x"), 1);
  EXPECT_EQ(s->AdjustedWndRect(), 0);
  EXPECT_EQ(s->SetStreamMode(1), 0);
  EXPECT_EQ(s->SetDecodeVideo(0), 0);
  EXPECT_EQ(g_player.calls, (std::vector<std::string>{"SetStreamMode 0 1", "SetDecodeVideo 0 0"}));
  CMediaSession::Delete(s);
}

// A callback pair given while the player is open reaches it at once; the volume goes as 16 bits.
TEST(RealPlaySession, ControlsWithAPlayer) {
  static GlimmetRenderTarget window{};
  auto* s = new RealPlay;
  ASSERT_EQ(s->StartRealPlay(&window), 0);
  g_player.calls.clear();
  s->SetDecCallBack(nullptr, nullptr);
  s->SetDisplayCallBack(nullptr, nullptr);
  s->SetDecUsrDataCallBack(nullptr, nullptr);
  EXPECT_EQ(s->PlaySound(1), 0);
  EXPECT_EQ(s->PlaySound(0), 0);
  EXPECT_EQ(s->SetVolume(0x12345), 0);
  EXPECT_EQ(s->CaptureJPEG("x"), 0);
  EXPECT_EQ(s->AdjustedWndRect(), 0);
  EXPECT_EQ(g_player.calls,
            (std::vector<std::string>{"SetDecCallBack 7", "SetDisplayCallBack 7", "SetUsrDataBack 7", "PlaySound 7",
                                      "StopSound 7", "SetVolume 7 9029", "CaptureJPEG 7", "AdjustedWndRect 7"}));
  EXPECT_EQ(s->CloseRealPlay(), 0);
  CMediaSession::Delete(s);
}

// A frame that overflows the player's input resets its stream, and until the next key frame the
// player refuses captures: the session answers 1 as the player did, and 0 again once it has a picture.
TEST(RealPlaySession, ACaptureAfterTheInputOverflowedFails) {
  static GlimmetRenderTarget window{};
  auto* s = new RealPlay;
  ASSERT_EQ(s->StartRealPlay(&window), 0);
  s->OnStartSess();
  const auto input = [&](int type, const Bytes& frame, int answer) {
    g_player.inputResult = answer;
    s->OnMediaData(type, frame.data(), int(frame.size()), 0, 0, 0);
    g_player.inputResult = 0;
  };
  input(MEDIA_DATA_VIDEO_KEY, kI, 0);
  EXPECT_EQ(s->CaptureJPEG("x"), 0);
  input(MEDIA_DATA_VIDEO_PREDICTED, kP, ZORVPLAY_INPUT_FULL);
  input(MEDIA_DATA_VIDEO_PREDICTED, kP, 0);
  EXPECT_EQ(s->CaptureJPEG("x"), 1);
  EXPECT_EQ(s->CaptureBMP("x"), 1);
  input(MEDIA_DATA_VIDEO_KEY, kI, 0);
  EXPECT_EQ(s->CaptureBMP("x"), 0);
  EXPECT_EQ(s->CloseRealPlay(), 0);
  CMediaSession::Delete(s);
}

// Live audio: heads and data reach the callback as kinds 1 and 2; without a player the calls go out
// with handle 0.
TEST(RealAudioSession, HeadsAndDataWithAndWithoutAPlayer) {
  for (int open : {1, 0}) {
    SCOPED_TRACE(open);
    g_player.calls.clear();
    DataLog data;
    auto* s = new RealAudio;
    s->SetDataCallBack(&data, &DataLog::Data);
    ASSERT_EQ(s->Start(open), 0);
    EXPECT_EQ(s->Start(open), 1);
    const Bytes head(512, 0), record = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD5, 0x55};
    s->OnMediaData(MEDIA_DATA_AUDIO_HEAD, head.data(), 512, 0, 0, 0);
    s->OnMediaData(MEDIA_DATA_AUDIO_DATA, record.data(), int(record.size()), 0, 0, 0);
    s->OnMediaData(MEDIA_DATA_VIDEO_KEY, kI.data(), int(kI.size()), 0, 0, 0);
    const std::string h = open ? "9" : "0";
    std::vector<std::string> expected = {"InputAudioHead " + h + " 512",
                                         "InputAudioData " + h + " " + Hex(record.data(), int(record.size()))};
    if (open) expected.insert(expected.begin(), "OpenAudioPlayer");
    EXPECT_EQ(g_player.calls, expected);
    EXPECT_EQ(data.records, (std::vector<std::string>{"1 " + Hex(head.data(), 512),
                                                      "2 " + Hex(record.data(), int(record.size()))}));
    EXPECT_EQ(s->PlayAudioSound(1), 1);  // the player's answer
    g_player.calls.clear();
    EXPECT_EQ(s->Stop(), 0);
    EXPECT_EQ(g_player.calls, (std::vector<std::string>{"CloseAudioPlayer " + h}));
    EXPECT_EQ(s->Stop(), 1);
    CMediaSession::Delete(s);
  }
}

// ---- Controls over a real connection ------------------------------------------------------------

using mediatest::MediaLoopback;
using mediatest::ParserCalls;

// A device that registered for `guid`: its first frame has reached the session's data callback.
int Attach(MediaLoopback& lb, DataLog& data, const std::string& guid) {
  const std::size_t before = data.Count();
  const int fd = lb.Device(mediatest::Registration(guid) + mediatest::TestFrameBytes(MEDIA_DATA_AUDIO_FRAME, "hi"));
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return data.Count() > before; })) << "not attached";
  return fd;
}

// A live session on the loopback's host, waiting under `guid` for a device's registration.
RealPlay* Registered(MediaLoopback& lb, DataLog& data, const char* guid) {
  RealPlay* s = lb.Adopt(new RealPlay, guid);
  s->SetDataCallBack(&data, &DataLog::Data);
  return s;
}

// Controls given before a connection wait for a tick that finds one; two stream changes send the
// last stream once. An attachment forgets a key frame asked for before it. A new connection is asked
// for the audio again, not for the stream change.
TEST(RealPlaySession, ControlsWaitForAConnectionAndFollowAReattachment) {
  MediaLoopback lb;
  DataLog data;
  RealPlay* s = Registered(lb, data, "live");
  ASSERT_EQ(s->StartRealPlay(nullptr), 0);

  s->RequireChangeStream(3);
  s->RequireChangeStream(5);
  s->RequireAudio(1);
  s->RequireIFrame();
  s->Run();  // nothing attached: nothing is sent
  EXPECT_EQ(s->GetStream(), 5);

  const int first = Attach(lb, data, "live");
  s->Run();
  s->Run();
  s->RequireIFrame();
  s->Run();
  EXPECT_EQ(ParserCalls(*s), (std::vector<std::string>{"RequireAudio", "ChangeStream 5", "SendHeartbeat 1",
                                                        "SendHeartbeat 1", "RequireIFrame", "SendHeartbeat 1"}));

  lb.Hangup(first);
  ASSERT_TRUE(tarnel_test::WaitFor([&] { return !s->IsAttached(0); }));
  s->RequireIFrame();
  Attach(lb, data, "live");
  s->Run();
  EXPECT_EQ(ParserCalls(*s), (std::vector<std::string>{"RequireAudio", "SendHeartbeat 1"}));

  mediatest::TestRegistry::Get().Remove("live");
  EXPECT_EQ(s->StopRealPlay(), 0);
  CMediaSession::Delete(s);
}

// ---- Threads -------------------------------------------------------------------------------------

// The application's thread changes controls, callback pairs and the stream while a connection's
// thread delivers frames and the pool's thread ticks: every value is read whole (the tsan tree
// checks it).
TEST(RealPlaySession, ControlsFromTheApplicationWhileFramesAndTicksRun) {
  MediaLoopback lb;
  DataLog data;
  RealPlay* s = Registered(lb, data, "threads");
  static GlimmetRenderTarget window{};
  ASSERT_EQ(s->StartRealPlay(&window), 0);
  Attach(lb, data, "threads");

  std::atomic<bool> stop{false};
  std::thread frames([&] {
    while (!stop) {
      s->OnMediaData(MEDIA_DATA_VIDEO_KEY, kI.data(), int(kI.size()), 0, 0, 0);
      s->OnMediaData(MEDIA_DATA_VIDEO_PREDICTED, kP.data(), int(kP.size()), 0, 0, 0);
      s->OnStartSess();
    }
  });
  std::thread ticks([&] {
    while (!stop) s->Run();
  });
  for (int i = 0; i < 300; ++i) {
    s->RequireIFrame();
    s->RequireAudio(i);
    s->RequireChangeStream(i);
    s->SetDecCallBack(reinterpret_cast<void*>(std::uintptr_t(i)), nullptr);
    s->SetDisplayCallBack(reinterpret_cast<void*>(std::uintptr_t(i)), nullptr);
    s->SetDecUsrDataCallBack(nullptr, nullptr);
    s->SetUsrDataCallBack(nullptr, nullptr);
    s->SetVolume(i);
  }
  stop = true;
  frames.join();
  ticks.join();
  EXPECT_EQ(s->GetStream(), 299);

  mediatest::TestRegistry::Get().Remove("threads");
  EXPECT_EQ(s->StopRealPlay(), 0);
  CMediaSession::Delete(s);
}

}  // namespace
