// The transfer sessions over real loopback connections carrying the test parser: what the device's
// records become for the application, and what the application's data and controls become for the
// device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "MediaLoopback.h"
#include "MediaTestKit.h"
#include "TestUtil.h"
#include "media/MediaSessTransfer.h"
#include "service/LogAddress.h"
#include "testsupport/Threads.h"

namespace {

using mediatest::Hex;
using mediatest::MediaLoopback;
using mediatest::ParserCalls;
using mediatest::Registration;
using mediatest::StatusLog;
using mediatest::TestFrameBytes;
using Calls = std::vector<std::string>;
using Statuses = std::vector<std::pair<int, int>>;

std::string Hex(const std::string& s) { return Hex(s.data(), static_cast<int>(s.size())); }

std::string Kind(int kind) {
  return kind < 16 ? std::to_string(kind) : std::string(reinterpret_cast<const char*>(&kind), 4);
}

// What the application's callbacks saw, one line each.
struct Seen {
  std::mutex m;
  std::vector<std::string> lines;

  void Add(std::string line) {
    std::lock_guard lock(m);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m);
    return lines;
  }
  static Seen& Of(void* user) { return *static_cast<Seen*>(user); }

  static void CALLBACK Talk(const BYTE* d, int n, int kind, DWORD timeLow, DWORD, void* u) {
    Of(u).Add(Kind(kind) + " " + std::to_string(timeLow) + " " + Hex(d, n));
  }
  static void CALLBACK Playback(int, const BYTE* d, int n, int kind, DWORD timeLow, DWORD, void* u) {
    Of(u).Add(Kind(kind) + " " + std::to_string(timeLow) + " " + Hex(d, n));
  }
  static void CALLBACK File(const BYTE* d, int n, DWORD offset, void* u) {
    Of(u).Add(std::to_string(offset) + " " + Hex(d, n));
  }
  static void CALLBACK Search(const MediaSearchRecord* r, void* u) {
    Of(u).Add("search " + std::string(r->fileName, strnlen(r->fileName, sizeof r->fileName)) + " " +
              std::to_string(r->fileSize));
  }
  static void CALLBACK Tran(const BYTE* d, int n, int, void* u) { Of(u).Add("tran " + Hex(d, n)); }
  static void CALLBACK Alarm(const DevAlarmRecord* r, void* u) {
    Of(u).Add("alarm " + Hex(r, 4) + " " + Hex(reinterpret_cast<const BYTE*>(r) + 712, 4));
  }
};

// ---- From the device to the application ----------------------------------------------------------

// Each row's session waits under its own GUID.
std::string g_flowGuid;

// Opened, its callbacks set, and started (a second start answers 1).
template <typename T, auto callback = nullptr>
CMediaSession* Open(MediaLoopback& lb, Seen& seen, StatusLog& status) {
  T* s = lb.Adopt(new T, g_flowGuid);
  status.Watch(*s);
  if constexpr (!std::is_null_pointer_v<decltype(callback)>) s->SetDataCallBack(&seen, callback);
  EXPECT_EQ(s->Start(), 0);
  EXPECT_EQ(s->Start(), 1);
  return s;
}
constexpr auto Talkback = Open<CMediaSessTalkback, &Seen::Talk>;
constexpr auto Playback = Open<CMediaSessPlayback, &Seen::Playback>;
constexpr auto FileDown = Open<CMediaSessFileDown, &Seen::File>;
constexpr auto RecDown = Open<CMediaSessRecDown, &Seen::File>;
constexpr auto Search = Open<CMediaSessSearchFile, &Seen::Search>;
constexpr auto TranQuery = Open<CMediaSessTranQuery, &Seen::Tran>;
constexpr auto AlarmChannel = Open<CMediaSessAlarmChannel, &Seen::Alarm>;
constexpr auto Upload = Open<CMediaSessFileUpload>;

std::string Frame(int type, const std::string& payload, std::uint32_t time = 0) {
  return TestFrameBytes(type, payload, time);
}

// Bytes 0, 1, 2 ... of a device's playback head.
std::string Counting(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i + 1);
  return s;
}

// The stream head the player gets for a device's playback head, written out byte by byte.
std::string StreamHeadFor(const std::string& played) {
  std::string head(512, '\0');
  head[0] = 0x01;
  head[3] = 0x40;
  const auto word = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = 0; i < 4; ++i) head[to + i] = from + i < played.size() ? played[from + i] : '\0';
  };
  word(56, 4);
  word(36, 8);
  word(52, 12);
  word(40, 16);
  word(44, 20);
  word(48, 24);
  head[100] = played.size() > 60 ? played[60] : '\0';
  return head;
}

std::string SearchRecord(const char* name, std::uint32_t size) {
  MediaSearchRecord r{};
  std::strcpy(r.fileName, name);
  r.fileSize = size;
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

std::string AlarmRecord(const char* key) {
  std::string r(sizeof(DevAlarmRecord), '\0');
  std::memcpy(r.data(), key, 4);
  std::memcpy(r.data() + 712, "tail", 4);
  return r;
}

const std::string kIWithAud("\0\0\0\1\x09\x10\0\0\0\1\x65\xCC", 12);
const std::string kPShortCode("\0\0\1\x09\x10\x41\xDD", 7);
const std::string kAudOnly("\0\0\0\1\x09", 5);
const std::string kPlayedHead = Counting(kMediaPlaybackHeadKept);
const std::string kShortPlayedHead = Counting(40);

constexpr std::pair<int, int> kStarted{ZORV_MEDIA_STARTED, 0};
constexpr std::pair<int, int> kFinished{ZORV_MEDIA_FINISHED, 0};
constexpr std::pair<int, int> kLost{ZORV_MEDIA_LOST, 0};

struct Flow {
  const char* name;
  CMediaSession* (*open)(MediaLoopback&, Seen&, StatusLog&);
  std::vector<std::string> frames;  // what the device sends after its registration
  std::vector<std::string> seen;
  Statuses statuses;  // once the device has hung up
};

const Flow kFlows[] = {
    {"talkback: the device's head and voice, then its end", Talkback,
     {Frame(MEDIA_DATA_AUDIO_HEAD, "hd"), Frame(MEDIA_DATA_AUDIO_DATA, "vc", 7), Frame(MEDIA_DATA_TALK_ENDED, "")},
     {"1 0 6864", "2 7 7663"},
     {kStarted, kFinished}},
    {"playback: frames in their kinds (a JT/T 808 terminal's video comes as live frames), a delimiter cut only "
     "from a frame that holds it whole",
     Playback,
     {Frame(MEDIA_DATA_PLAYBACK_KEY, kIWithAud, 1), Frame(MEDIA_DATA_PLAYBACK_PREDICTED, kPShortCode, 2),
      Frame(MEDIA_DATA_PLAYBACK_PREDICTED, kAudOnly, 3), Frame(MEDIA_DATA_PLAYBACK_AUDIO, "au", 4),
      Frame(MEDIA_DATA_PLAYBACK_OTHER, "ex", 5), Frame(MEDIA_DATA_VIDEO_KEY, "live", 6),
      Frame(MEDIA_DATA_VIDEO_PREDICTED, "p", 7), Frame(MEDIA_DATA_AUDIO_FRAME, "dropped", 8),
      Frame(MEDIA_DATA_PLAYBACK_FINISHED, "")},
     {"00dc 1 0000000165cc", "01dc 2 000001091041dd", "01dc 3 0000000109", "02dc 4 6175", "09dc 5 6578",
      "00dc 6 6c697665", "01dc 7 70"},
     {kStarted, kFinished}},
    {"playback head: the device's own, then a stream head from its words 56, 36, 52, 40, 44, 48 and byte 60",
     Playback,
     {Frame(MEDIA_DATA_PLAYBACK_HEAD, kPlayedHead)},
     {"2 0 " + Hex(kPlayedHead), "1 0 " + Hex(StreamHeadFor(kPlayedHead))},
     {kStarted, kLost}},
    {"playback head too short for its fields: those it lacks are 0", Playback,
     {Frame(MEDIA_DATA_PLAYBACK_HEAD, kShortPlayedHead)},
     {"2 0 " + Hex(kShortPlayedHead), "1 0 " + Hex(StreamHeadFor(kShortPlayedHead))},
     {kStarted, kLost}},
    {"download: data at its offset, then length 0 ends it", FileDown,
     {Frame(MEDIA_DATA_FILE, "abc", 100), Frame(MEDIA_DATA_SEARCH_RECORD, "x"), Frame(MEDIA_DATA_FILE, "", 103)},
     {"100 616263"},
     {kStarted, kFinished}},
    {"recording download: length -1 ends it", RecDown,
     {Frame(MEDIA_DATA_FILE, "de", 0), Frame(mediatest::kFrameMinusOne, "", MEDIA_DATA_FILE)},
     {"0 6465"},
     {kStarted, kFinished}},
    {"search: whole and short records, then length 0 ends it", Search,
     {Frame(MEDIA_DATA_SEARCH_RECORD, SearchRecord("ch1/a.264", 4096)), Frame(MEDIA_DATA_SEARCH_RECORD, "short"),
      Frame(MEDIA_DATA_SEARCH_RECORD, "")},
     {"search ch1/a.264 4096", "search short 0"},
     {kStarted, kFinished}},
    {"transparent: 300 bytes whose first 256 are zero end it without a callback", TranQuery,
     {Frame(MEDIA_DATA_TRANSPARENT, std::string(256, '\0') + std::string(44, 'z'))},
     {},
     {kStarted, kFinished}},
    {"transparent: a block with a byte in its first 256 goes to the callback; an empty one ends it", TranQuery,
     {Frame(MEDIA_DATA_TRANSPARENT, std::string("\0q", 2)), Frame(MEDIA_DATA_TRANSPARENT, "")},
     {"tran 0071"},
     {kStarted, kFinished}},
    {"upload: acknowledgement done 0 amount 4096 is a notice, and no loss follows", Upload,
     {Frame(MEDIA_DATA_UPLOAD_RESULT, "", 4096)},
     {},
     {kStarted, {ZORV_MEDIA_NOTICE, 4096}}},
    {"upload: an acknowledgement with the done flag ends it", Upload,
     {Frame(MEDIA_DATA_UPLOAD_RESULT, "\x01", 0)},
     {},
     {kStarted, kFinished}},
    {"alarm channel: records, a short one padded, and a hang-up is a loss", AlarmChannel,
     {Frame(MEDIA_DATA_ALARM, AlarmRecord("AK01")), Frame(MEDIA_DATA_ALARM, "AK02")},
     {"alarm 414b3031 7461696c", "alarm 414b3032 00000000"},
     {kStarted, kLost}},
};

TEST(TransferSessions, DeviceRecordsReachTheApplication) {
  MediaLoopback lb;
  for (const Flow& f : kFlows) {
    SCOPED_TRACE(f.name);
    g_flowGuid = "flow" + std::to_string(&f - kFlows);
    Seen seen;
    StatusLog status;
    CMediaSession* s = f.open(lb, seen, status);
    std::string bytes = Registration(g_flowGuid);
    for (const std::string& frame : f.frames) bytes += frame;
    const int fd = lb.Device(bytes);

    const std::size_t beforeHangup = f.statuses.size() - (f.statuses.back() == kLost ? 1 : 0);
    EXPECT_TRUE(tarnel_test::WaitFor(
        [&] { return seen.Lines().size() >= f.seen.size() && status.Seen().size() >= beforeHangup; }));
    lb.Hangup(fd);
    // A loss is reported once the connection is off its slot: wait for the reports too.
    EXPECT_TRUE(tarnel_test::WaitFor([&] { return !s->IsAttached(0) && status.Seen().size() >= f.statuses.size(); }));
    EXPECT_EQ(seen.Lines(), f.seen);
    EXPECT_EQ(status.Seen(), f.statuses);

    lb.Close(s);
  }
}

// The application may stop a session from inside its data callback: the stop does not wait for the
// callback, and nothing more is delivered.
TEST(TransferSessions, AStopFromInsideTheCallbackReturns) {
  MediaLoopback lb;
  struct Stopper {
    CMediaSessFileDown* session;
    std::atomic<int> calls{0};
    std::atomic<int> stopped{-1};
    static void CALLBACK Data(const BYTE*, int, DWORD, void* u) {
      auto* self = static_cast<Stopper*>(u);
      ++self->calls;
      self->stopped = self->session->Stop();
    }
  } stopper{lb.Adopt(new CMediaSessFileDown, "stop")};
  stopper.session->SetDataCallBack(&stopper, &Stopper::Data);
  ASSERT_EQ(stopper.session->Start(), 0);
  const int fd = lb.Device(Registration("stop") + Frame(MEDIA_DATA_FILE, "a") + Frame(MEDIA_DATA_FILE, "b"));
  ASSERT_TRUE(tarnel_test::WaitFor([&] { return stopper.stopped.load() != -1; }));
  EXPECT_EQ(stopper.stopped.load(), 0);
  EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
  EXPECT_EQ(stopper.calls.load(), 1);
  lb.Close(stopper.session);
}

// The registry's word that the device refused the connection.
TEST(TransferSessions, RefusedPlaybackAndDownloadAreNoticesWith11) {
  StatusLog status;
  auto* playback = new CMediaSessPlayback;
  auto* download = new CMediaSessRecDown;
  status.Watch(*playback);
  status.Watch(*download);
  playback->NotifyRefused();
  download->NotifyRefused();
  EXPECT_EQ(status.Seen(), (Statuses{{ZORV_MEDIA_NOTICE, 11}, {ZORV_MEDIA_NOTICE, 11}}));
  CMediaSession::Delete(playback);
  CMediaSession::Delete(download);
}

// In device-server mode the alarm channel's out-going connection asks for media once connected.
TEST(TransferSessions, AlarmChannelOfADeviceServerAsksForMedia) {
  MediaLoopback lb;
  for (int mode : {CMediaSession::kModeDeviceServer, CMediaSession::kModeDeviceClient}) {
    auto* s = lb.Adopt(new CMediaSessAlarmChannel, "alarm");
    s->SetMode(mode);
    s->SetServerAddr("127.0.0.1", lb.port, nullptr, nullptr);
    ASSERT_EQ(s->Start(), 0);
    EXPECT_EQ(s->Start(), 1);
    CMediaConnect* c = s->GetConnect();
    EXPECT_EQ(c != nullptr ? c->GetRequestKind() : -1,
              mode == CMediaSession::kModeDeviceServer ? CMediaConnect::kRequestMedia : -1);
    if (c != nullptr) c->DelRef();
    lb.Close(s);
  }
}

// ---- From the application to the device ----------------------------------------------------------

// A MediaAudioData record of `bytes` bytes in all, its time words `low` and `high`.
std::string Voice(std::uint32_t low, std::uint32_t high = 9, std::size_t bytes = 20) {
  std::string r(bytes, 'v');
  const std::uint32_t words[3] = {static_cast<std::uint32_t>(bytes - 12), low, high};
  std::memcpy(r.data(), words, std::min<std::size_t>(bytes, 12));
  return r;
}
int Add(CMediaSessTalkback& s, const std::string& voice) {
  return s.AddVoiceDataBuf(reinterpret_cast<const BYTE*>(voice.data()), static_cast<int>(voice.size()));
}
std::string SentVoice(std::uint32_t low) { return "SendMedia 6 20 " + std::to_string(low) + " 9"; }

// The calls after the first `from`.
Calls Since(CMediaSession& s, std::size_t from) {
  const Calls all = ParserCalls(s);
  return from <= all.size() ? Calls(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()) : Calls{};
}

// A device registered for `guid`, once the session has it attached.
int AttachDevice(MediaLoopback& lb, CMediaSession& s, const std::string& guid) {
  const int fd = lb.Device(Registration(guid));
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return s.IsAttached(0); })) << "not attached";
  return fd;
}

constexpr const char* kBeat = "SendHeartbeat 1";

// An object's address as the log lines write it.
std::string Address(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, LOG_ADDR, LogAddress(object));
  return text;
}

// Voice is refused before an attachment and outside one pool buffer; it waits for the head, goes out
// only once 4 wait, and a device that does not keep up loses all but the newest. Every pool buffer
// the voice took comes back (the pool's count is read once the connections are gone: a live one
// holds its receive buffers).
TEST(TalkbackSession, VoiceWaitsForTheHeadAndGoesOutFourAtATime) {
  MediaLoopback lb;
  auto& buffers = *tarnel_test::Mgr().BufferPool();
  const std::size_t idle = buffers.FreeCount();
  auto* s = lb.Adopt(new CMediaSessTalkback, "talk");
  EXPECT_EQ(Add(*s, Voice(1)), 1);
  ASSERT_EQ(s->Start(), 0);
  EXPECT_EQ(Add(*s, Voice(1)), 1);
  const int first = AttachDevice(lb, *s, "talk");

  EXPECT_EQ(s->AddVoiceDataBuf(nullptr, 20), 1);
  for (std::size_t bytes : {std::size_t{11}, std::size_t{2049}}) EXPECT_EQ(Add(*s, Voice(1, 9, bytes)), 1) << bytes;
  EXPECT_EQ(Add(*s, Voice(1, 9, 12)), 0) << "a head alone is a record";
  EXPECT_EQ(Add(*s, Voice(1, 9, 2048)), 0);
  EXPECT_EQ(s->QueuedCount(), 2u);

  // No head: nothing but heartbeats, however much waits.
  for (std::uint32_t t = 3; t <= 4; ++t) EXPECT_EQ(Add(*s, Voice(t)), 0);
  s->Run();
  s->Run();
  EXPECT_EQ(ParserCalls(*s), (Calls{kBeat, kBeat}));

  const std::string head(512, 'h');
  s->SetVoiceDataHead(reinterpret_cast<const BYTE*>(head.data()), 512);
  s->Run();
  s->Run();
  EXPECT_EQ(Since(*s, 2), (Calls{"SendMedia 5 512 0 0", kBeat, "SendMedia 6 12 1 9", "SendMedia 6 2048 1 9",
                                 SentVoice(3), SentVoice(4), kBeat}));
  EXPECT_EQ(s->QueuedCount(), 0u);

  // 3 waiting stay; the 4th sends them all.
  std::size_t calls = ParserCalls(*s).size();
  for (std::uint32_t t = 10; t < 13; ++t) Add(*s, Voice(t));
  s->Run();
  EXPECT_EQ(Since(*s, calls), (Calls{kBeat}));
  Add(*s, Voice(13));
  s->Run();
  EXPECT_EQ(Since(*s, calls + 1), (Calls{SentVoice(10), SentVoice(11), SentVoice(12), SentVoice(13), kBeat}));

  // The 201st waiting buffer is queued; one more drops those 201 and stays alone.
  for (std::uint32_t t = 1000; t < 1201; ++t) ASSERT_EQ(Add(*s, Voice(t)), 0);
  EXPECT_EQ(s->QueuedCount(), 201u);
  Add(*s, Voice(5000));
  EXPECT_EQ(s->QueuedCount(), 1u);
  for (std::uint32_t t = 5001; t < 5004; ++t) Add(*s, Voice(t));
  calls = ParserCalls(*s).size();
  s->Run();
  EXPECT_EQ(Since(*s, calls), (Calls{SentVoice(5000), SentVoice(5001), SentVoice(5002), SentVoice(5003), kBeat}));

  // A new attachment starts again from the head, with an empty queue.
  Add(*s, Voice(6000));
  lb.Hangup(first);
  ASSERT_TRUE(tarnel_test::WaitFor([&] { return !s->IsAttached(0); }));
  const int second = AttachDevice(lb, *s, "talk");
  EXPECT_EQ(s->QueuedCount(), 0u);
  s->Run();
  EXPECT_EQ(ParserCalls(*s), (Calls{"SendMedia 5 512 0 0", kBeat}));

  lb.Close(s);
  lb.Hangup(second);
  EXPECT_TRUE(lb.ReapUntil(0));
  EXPECT_EQ(buffers.FreeCount(), idle);
}

// Buffers go out in order while few sends are pending; the queue holds 40, the end mark once, and
// a start of a running upload empties it.
TEST(UploadSession, BuffersQueueUpToFortyAndGoOutInOrder) {
  MediaLoopback lb;
  auto* s = lb.Adopt(new CMediaSessFileUpload, "up");
  ASSERT_EQ(s->Start(), 0);
  const std::string big(65536, 'b');
  const auto data = reinterpret_cast<const BYTE*>(big.data());
  EXPECT_EQ(s->AddUploadBuf(data, 65536, 1), 1) << "more than a 16-bit length holds";
  EXPECT_EQ(s->AddUploadBuf(data, -1, 1), 1);
  EXPECT_EQ(s->AddUploadBuf(nullptr, 10, 1), 1);
  EXPECT_EQ(s->AddUploadBuf(data, 65535, 100), 0);
  for (DWORD v = 101; v < 140; ++v) ASSERT_EQ(s->AddUploadBuf(data, 10, v), 0);
  EXPECT_EQ(s->AddUploadBuf(data, 10, 140), 1) << "the 41st";
  EXPECT_EQ(s->AddUploadBuf(nullptr, 0, 7), 0) << "the end mark still goes in";
  EXPECT_EQ(s->AddUploadBuf(nullptr, 0, 8), 0);
  EXPECT_EQ(s->QueuedCount(), 41u) << "a second end mark is ignored";

  s->Run();
  EXPECT_EQ(s->QueuedCount(), 41u) << "no connection: everything waits";
  AttachDevice(lb, *s, "up");
  s->Run();
  Calls expected = {"SendFileData 65535 100"};
  for (DWORD v = 101; v < 140; ++v) expected.push_back("SendFileData 10 " + std::to_string(v));
  expected.push_back("SendFileData 0 7");
  EXPECT_EQ(ParserCalls(*s), expected);
  EXPECT_EQ(s->QueuedCount(), 0u);

  s->AddUploadBuf(data, 10, 1);
  s->AddUploadBuf(nullptr, 0, 2);
  EXPECT_EQ(s->Start(), 1);
  EXPECT_EQ(s->QueuedCount(), 0u);
  EXPECT_EQ(s->AddUploadBuf(nullptr, 0, 3), 0);
  EXPECT_EQ(s->QueuedCount(), 1u) << "the end mark was forgotten too";
  lb.Close(s);
}

class TestPlayback : public CMediaSessPlayback {
 public:
  using CMediaSessPlayback::OnMediaData;
  using CMediaSessPlayback::OnTick;
};

// Controls wait for a connection and go out as pause, key frames, play time, once each; an attachment
// forgets those given before it. The stop tells the device the playback is over.
TEST(PlaybackSession, ControlsWaitForAConnectionAndTheStopEndsThePlayback) {
  MediaLoopback lb;
  auto* s = lb.Adopt(new TestPlayback, "vod");
  ASSERT_EQ(s->Start(), 0);
  EXPECT_EQ(s->SetPlayTime(1), 0);
  EXPECT_EQ(s->Pause(1), 0);
  s->OnTick();  // no connection: they stay pending
  AttachDevice(lb, *s, "vod");
  s->Run();
  EXPECT_EQ(ParserCalls(*s), (Calls{kBeat}));

  EXPECT_EQ(s->SetPlayTime(3600), 0);
  EXPECT_EQ(s->SetPlayIFrame(1), 0);
  EXPECT_EQ(s->Pause(0), 0);
  s->Run();
  s->Run();
  EXPECT_EQ(Since(*s, 1), (Calls{"PlaybackCtrl 3 0", "PlaybackCtrl 2 1", "PlaybackCtrl 1 3600", kBeat, kBeat}));

  CMediaConnect* connection = s->GetConnect();
  ASSERT_NE(connection, nullptr);
  auto* parser = dynamic_cast<mediatest::TestParser*>(connection->GetParser());
  const std::string self = Address(s), conn = Address(connection);
  mediatest::TestRegistry::Get().Remove("vod");
  EXPECT_EQ(s->Stop(), 0);
  EXPECT_EQ(s->Stop(), 1);
  EXPECT_EQ(parser->Calls().back(), "SendVodFinish");
  connection->DelRef();
  const std::string log = lb.log.Text();
  std::size_t at = 0;
  for (const std::string& line : Calls{"::OnStopSess Begin", "::OnStopSess GetConnect(" + conn + ")",
                                  "::OnStopSess SendVodFinish(" + conn + ")", "::OnStopSess End"}) {
    at = log.find("CMediaSession[" + self + "]" + line, at);
    EXPECT_NE(at, std::string::npos) << line << " in order";
  }
  CMediaSession::Delete(s);
}

// A file name that does not fit the device's 260-byte field is refused, never cut.
TEST(PlaybackSession, FileNamesFitTheDevicesField) {
  auto* playback = new CMediaSessPlayback;
  auto* download = new CMediaSessRecDown;
  const std::string fits(259, 'n');
  EXPECT_EQ(playback->SetFileName(fits.c_str()), 0);
  EXPECT_EQ(playback->SetFileName((fits + "x").c_str()), 1);
  EXPECT_EQ(playback->GetFileName(), fits);
  EXPECT_EQ(download->SetFileName("rec/1.264"), 0);
  EXPECT_EQ(download->SetFileName((fits + "x").c_str()), 1);
  EXPECT_EQ(download->GetFileName(), "rec/1.264");
  EXPECT_EQ(download->ControlDownload(), 1);
  CMediaSession::Delete(playback);
  CMediaSession::Delete(download);
}

// Destroyed sessions give back every pool buffer and heap copy still queued.
TEST(TransferSessions, DestroyedSessionsGiveTheirQueuedBuffersBack) {
  MediaLoopback lb;
  auto& buffers = *tarnel_test::Mgr().BufferPool();
  auto* talk = lb.Adopt(new CMediaSessTalkback, "talk");
  auto* upload = lb.Adopt(new CMediaSessFileUpload, "up");
  ASSERT_EQ(talk->Start(), 0);
  ASSERT_EQ(upload->Start(), 0);
  const std::size_t idle = buffers.FreeCount();  // the listener holds some
  const int fd = AttachDevice(lb, *talk, "talk");
  for (std::uint32_t t = 0; t < 10; ++t) ASSERT_EQ(Add(*talk, Voice(t)), 0);
  for (DWORD v = 0; v < 10; ++v) upload->AddUploadBuf(reinterpret_cast<const BYTE*>("data"), 4, v);
  EXPECT_EQ(talk->QueuedCount(), 10u);
  EXPECT_EQ(upload->QueuedCount(), 10u);

  lb.Close(talk);
  lb.Close(upload);
  lb.Hangup(fd);
  EXPECT_TRUE(lb.ReapUntil(0));
  EXPECT_EQ(buffers.FreeCount(), idle);
}

// ---- Threads -------------------------------------------------------------------------------------

class TestTalkback : public CMediaSessTalkback {
 public:
  using CMediaSessTalkback::OnMediaData;
};
class TestTranQuery : public CMediaSessTranQuery {
 public:
  using CMediaSessTranQuery::OnMediaData;
};

void CALLBACK NoPlayback(int, const BYTE*, int, int, DWORD, DWORD, void*) {}
void CALLBACK NoTran(const BYTE*, int, int, void*) {}

// The application's thread gives controls, callbacks, voice and uploads while a connection's thread
// delivers records and the pool's thread ticks (the tsan tree checks every value is read whole).
TEST(TransferSessions, ApplicationCallsWhileRecordsAndTicksRun) {
  MediaLoopback lb;
  auto* playback = lb.Adopt(new TestPlayback, "vod");
  auto* talk = lb.Adopt(new TestTalkback, "talk");
  auto* tran = lb.Adopt(new TestTranQuery, "tran");
  auto* upload = lb.Adopt(new CMediaSessFileUpload, "up");
  const std::vector<CMediaSession*> all = {playback, talk, tran, upload};
  ASSERT_EQ(playback->Start(), 0);
  ASSERT_EQ(talk->Start(), 0);
  ASSERT_EQ(tran->Start(), 0);
  ASSERT_EQ(upload->Start(), 0);
  for (const char* guid : {"vod", "talk", "tran", "up"}) {
    CMediaSession::Ref s(mediatest::TestRegistry::Get().Find(guid));
    AttachDevice(lb, *s.Get(), guid);
  }

  std::atomic<bool> stop{false};
  std::thread records([&] {
    const std::string voice = Voice(1), block = "tq";
    const auto* v = reinterpret_cast<const BYTE*>(voice.data());
    while (!stop) {
      playback->OnMediaData(MEDIA_DATA_PLAYBACK_KEY, v, 20, 0, 0, 0);
      talk->OnMediaData(MEDIA_DATA_AUDIO_DATA, v, 20, 0, 0, 0);
      tran->OnMediaData(MEDIA_DATA_TRANSPARENT, reinterpret_cast<const BYTE*>(block.data()), 2, 0, 0, 0);
    }
  });
  std::thread ticks([&] {
    while (!stop) {
      for (CMediaSession* s : all) s->Run();
    }
  });
  const std::string voice = Voice(2), head(512, 'h');
  for (int i = 0; i < 300; ++i) {
    playback->Pause(i);
    playback->SetPlayIFrame(i);
    playback->SetPlayTime(i);
    playback->SetDataCallBack(reinterpret_cast<void*>(std::uintptr_t(i)), &NoPlayback);
    playback->SetFileName(std::to_string(i).c_str());
    talk->SetVoiceDataHead(reinterpret_cast<const BYTE*>(head.data()), 512);
    Add(*talk, voice);
    tran->SetDataCallBack(reinterpret_cast<void*>(std::uintptr_t(i)), &NoTran);
    upload->AddUploadBuf(reinterpret_cast<const BYTE*>(voice.data()), 20, i);
  }
  stop = true;
  records.join();
  ticks.join();
  EXPECT_EQ(playback->GetFileName(), "299");

  for (CMediaSession* s : all) {
    mediatest::TestRegistry::Get().Remove(s->GetGuid());
    s->StopIO();
    CMediaSession::Delete(s);
  }
}

// A member's data callback and the status callback run at once on two threads (the data's holding a
// reference, as a connection's does), and each registers the other's callback: the data callback
// first, then the status callback while that registration has returned or waits. Neither waits for
// the other callback.
TEST(TransferSessions, DataAndStatusCallbacksRegisterEachOther) {
  MediaLoopback lb;
  struct Both {
    TestPlayback* session = nullptr;
    std::atomic<bool> inStatus{false}, inData{false}, setGo{false}, statusGo{false}, setDone{false};
    std::atomic<long> dataThread{0};
    static void CALLBACK Status(int status, int, void* u) {
      auto* self = static_cast<Both*>(u);
      if (status != ZORV_MEDIA_NOTICE) return;
      self->inStatus = true;
      tarnel_test::WaitFor([&] { return self->statusGo.load(); });
      self->session->SetDataCallBack(nullptr, nullptr);
    }
    static void CALLBACK Data(int, const BYTE*, int, int, DWORD, DWORD, void* u) {
      auto* self = static_cast<Both*>(u);
      self->inData = true;
      tarnel_test::WaitFor([&] { return self->setGo.load(); });
      self->dataThread = testsupport::ThreadId();
      self->session->SetMsgCallBack(self, &Status);
      self->setDone = true;
    }
  } both;
  both.session = lb.Adopt(new TestPlayback, "both");
  both.session->SetMsgCallBack(&both, &Both::Status);
  both.session->SetDataCallBack(&both, &Both::Data);
  ASSERT_EQ(both.session->Start(), 0);
  std::atomic<bool> statusDone{false}, dataDone{false};
  std::thread status([&] {
    both.session->NotifyStatus(ZORV_MEDIA_NOTICE, 1);
    statusDone = true;
  });
  ASSERT_TRUE(tarnel_test::WaitFor([&] { return both.inStatus.load(); }));
  both.session->AddRef();
  std::thread data([&] {
    const CMediaSession::Ref held(both.session);
    both.session->OnMediaData(MEDIA_DATA_PLAYBACK_OTHER, reinterpret_cast<const BYTE*>("x"), 1, 0, 0, 0);
    dataDone = true;
  });
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return both.inData.load(); }));
  both.setGo = true;
  EXPECT_TRUE(tarnel_test::WaitFor([&] {
    return both.setDone.load() || testsupport::WaitsIn(both.dataThread.load(), both.session, sizeof *both.session);
  }));
  both.statusGo = true;
  if (!tarnel_test::WaitFor([&] { return statusDone.load() && dataDone.load(); }, 10000)) {
    std::fprintf(stderr, "deadlock: each callback's registration waits for the other callback\n");
    std::_Exit(1);
  }
  status.join();
  data.join();
  lb.Close(both.session);
}

}  // namespace
