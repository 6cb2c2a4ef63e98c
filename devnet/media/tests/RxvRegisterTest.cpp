// The Rxv media registration over loopback: a device connects to a media server whose rows are the
// library's Rxv rows bound to a registry of the test's, sends its registration text frame, and is
// answered, bound or closed by the command's row; the session hears what the registry tells it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MediaLoopback.h"
#include "RxvPeer.h"
#include "TestUtil.h"
#include "media/DevMgr.h"
#include "media/MediaRegRxv.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"

namespace {

using mediatest::MediaLoopback;
using mediatest::StatusLog;
using rxvpeer::Le32;
using Statuses = std::vector<std::pair<int, int>>;

// The application's media callbacks, as the test sets them.
class TestRxvHost : public CMediaRxvHost {
 public:
  // Logs the call in the form the cases compare, such as "service G1 2 1" for channel 2 and stream
  // 1, then writes serviceAnswer into the caller's buffer, cut to 63 characters and a terminator.
  // An empty serviceAnswer still writes the terminator, so the caller gets an empty id and not
  // leftover bytes.
  void MediaService(const char* guid, int channel, int stream, char* deviceId) override {
    Note("service " + std::string(guid) + " " + std::to_string(channel) + " " + std::to_string(stream));
    std::snprintf(deviceId, 64, "%s", serviceAnswer.c_str());
  }
  // The device id written here is fixed at "dev1", which is why the 112 cases give no field 28:
  // the session they mean is named by this callback. The code and the return value come from the
  // case, so a refusal (return 0) and an acceptance with an error code can be tried apart.
  int MediaDownFile(const char* guid, DWORD value, const char* fileName, char* deviceId, int* result) override {
    Note("file " + std::string(guid) + " " + std::to_string(value) + " " + fileName);
    std::snprintf(deviceId, 80, "%s", "dev1");
    *result = fileCode;
    return fileAnswer;
  }
  // Hands out a copy made under the lock, so the comparison in the test does not walk the vector
  // while a callback appends to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  void Reset() {
    std::lock_guard lock(m_);
    calls_.clear();
  }
  // The callbacks read these three without taking the lock, so a case must set them before its
  // device connects.
  std::string serviceAnswer;
  int fileAnswer = 1;
  int fileCode = 0;

 private:
  void Note(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// The row functions below are captureless and cannot carry a registry with them, so they find it
// here. A test points this at its current registry before a device connects and clears it at the
// end.
CDevMgr* g_registry = nullptr;
TestRxvHost g_host;

// Works on a copy of the library's row and replaces its make function, keeping the rest of the
// row. The form has to be written out in two lambdas because a captured shortForm would rule out a
// plain function pointer; the unary plus makes that conversion and gives both arms of the
// conditional one type.
MediaSniffRow Bound(MediaSniffRow row, bool shortForm) {
  row.make =
      shortForm
          ? +[](CMediaConnect& c, std::span<const BYTE>) { return MakeRxvPair(c, true, g_registry, &g_host, 0); }
          : +[](CMediaConnect& c, std::span<const BYTE>) { return MakeRxvPair(c, false, g_registry, &g_host, 0); };
  return row;
}

// The array is static so that it outlives the call, and one set of rows serves both tests. That
// works because the rows read g_registry when a connection is made, not when they are built.
MediaSniffRows Rows() {
  static const MediaSniffRow rows[] = {Bound(kMediaRowRxvLong, false), Bound(kMediaRowRxvShort, true)};
  return rows;
}

// The acknowledgement the device read, as "result code", or "none".
std::string ReadAck(int fd, bool shortForm) {
  // These are the exact sizes of an acknowledgement with its 8-byte payload. Short form: 2 marker,
  // 2 command, 4 length and 8 payload make 16. Long form: 8 marker, 4 length, 8 for command,
  // sequence and time, 8 payload and 4 trailer make 32.
  std::string bytes = tarnel_test::RecvUpTo(fd, shortForm ? 16 : 32);
  if (bytes.empty()) return "none";
  bool bad = false;
  const auto frames = rxvpeer::TakeFrames(&bytes, shortForm, &bad);
  // One whole frame is demanded, with nothing odd about it. The sequence check has effect in the
  // long form alone, since TakeFrames reports 0 for short frames, which have no sequence.
  if (bad || frames.size() != 1 || frames[0].command != 0x6000 || frames[0].sequence != 0 ||
      frames[0].payload.size() != 8)
    return "malformed";
  // The payload is two little-endian 32-bit numbers, the result and then the code: 0 followed by
  // 0x1001 reads "0 0x1001", and a plain success reads "1 0x0".
  char text[32];
  std::snprintf(text, sizeof text, "%u 0x%X", rxvpeer::ReadLe32(frames[0].payload, 0),
                rxvpeer::ReadLe32(frames[0].payload, 4));
  return text;
}

// One registration and what must come of it. The members from hostCalls on have defaults, so a row
// in which no callback is expected can stop after its statuses.
struct Case {
  const char* name;
  // Opens (and maybe starts) the session the device means; null for none.
  std::function<CMediaSession*(CDevMgr&)> open;
  int command;
  std::map<int, std::string> fields;
  std::string ack;  // "1 0x0", "0 0x1001", "none"
  // True means that the connection stays open and the session reports itself attached; false means
  // that the server closes the connection, even where the acknowledgement was "1 0x0".
  bool bound;
  Statuses statuses;
  std::vector<std::string> hostCalls = {};
  std::string serviceAnswer = "";
  int fileAnswer = 1;
  int fileCode = 0;
};

// Wraps an opener of a particular session type and its start call into the one function type that
// Case holds. A null session is passed on without being started, so the assertion in the test
// reports it instead of a crash here.
template <typename T, typename Start>
std::function<CMediaSession*(CDevMgr&)> Opened(std::function<T*(CDevMgr&)> open, Start start) {
  return [open, start](CDevMgr& r) -> CMediaSession* {
    T* s = open(r);
    if (s != nullptr) start(s);
    return s;
  };
}

TEST(RxvRegister, EachCommandFindsItsSessionAnswersAndBinds) {
  const std::map<int, std::string> dev = {{28, "dev1"}};
  // The map is taken by value, and insert leaves existing keys alone, so a row that gave its own
  // field 28 would keep it over "dev1".
  const auto with = [&](std::map<int, std::string> more) {
    more.insert(dev.begin(), dev.end());
    return more;
  };
  const auto video = [](bool start) {
    return Opened<CMediaSessRealPlay>([](CDevMgr& r) { return r.OpenRealPlay("dev1", "G1", 2, 1); },
                                      [start](CMediaSessRealPlay* s) {
                                        if (start) s->StartRealPlay(nullptr);
                                      });
  };
  const auto startIt = [](auto* s) { s->Start(); };
  const auto upload = Opened<CMediaSessFileUpload>([](CDevMgr& r) { return r.OpenUploadFile("dev1", "G1"); }, startIt);
  // In the 102 rows, fields 30 and 31 are the channel and stream: "2" and "1" match
  // OpenRealPlay("dev1", "G1", 2, 1). In the 103 and 104 rows field 29 is the device's own
  // verdict: "0" is acknowledged with "1 0x0", yet the session hears {-1, 11} and the connection
  // is closed. In the 112 rows the callback's codes 27, 28 and 9 come back as 0x1003, 0x1004 and
  // 0x1005, and its refusal as 0x1001.
  const Case cases[] = {
      {"102 started", video(true), 102, with({{30, "2"}, {31, "1"}}), "1 0x0", true, {{0, 0}}},
      {"102 open but not started: the callback is asked, then refused",
       video(false),
       102,
       with({{30, "2"}, {31, "1"}}),
       "0 0x1001",
       false,
       {},
       {"service G1 2 1"},
       "dev1"},
      {"102 under another device id: the callback names the session's",
       video(true),
       102,
       {{28, "other"}, {30, "2"}, {31, "1"}},
       "1 0x0",
       true,
       {{0, 0}},
       {"service G1 2 1"},
       "dev1"},
      {"102 with no session at all",
       nullptr,
       102,
       with({{30, "2"}, {31, "1"}}),
       "0 0x1001",
       false,
       {},
       {"service G1 2 1"}},
      {"103 refused by the device",
       Opened<CMediaSessRecDown>([](CDevMgr& r) { return r.OpenDownload("dev1", "G1", "f"); }, startIt),
       103,
       with({{29, "0"}, {30, "f"}}),
       "1 0x0",
       false,
       {{-1, 11}}},
      {"103 accepted",
       Opened<CMediaSessRecDown>([](CDevMgr& r) { return r.OpenDownload("dev1", "G1", "f"); }, startIt),
       103,
       with({{29, "1"}, {30, "f"}}),
       "1 0x0",
       true,
       {{0, 0}}},
      {"104 refused by the device",
       Opened<CMediaSessPlayback>([](CDevMgr& r) { return r.OpenPlayback("dev1", "G1", "rec"); }, startIt),
       104,
       with({{29, "0"}, {30, "rec"}}),
       "1 0x0",
       false,
       {{-1, 11}}},
      {"105 talkback",
       Opened<CMediaSessTalkback>([](CDevMgr& r) { return r.OpenVoiceCom("dev1", "G1", 0); }, startIt),
       105,
       with({{29, "V550"}}),
       "1 0x0",
       true,
       {{0, 0}}},
      {"105 live audio in mode 2 is channel 98",
       Opened<CMediaSessRealAudio>([](CDevMgr& r) { return r.OpenRealAudio("dev1", "G1", 98); },
                                   [](CMediaSessRealAudio* s) { s->Start(0); }),
       105,
       with({{29, "V551"}, {35, "2"}, {36, "4"}}),
       "1 0x0",
       true,
       {{0, 0}}},
      {"105 of another kind: nothing sent",
       Opened<CMediaSessTalkback>([](CDevMgr& r) { return r.OpenVoiceCom("dev1", "G1", 0); }, startIt),
       105,
       with({{29, "V552"}}),
       "none",
       false,
       {}},
      {"106 upgrade",
       Opened<CMediaSessFileUpload>([](CDevMgr& r) { return r.OpenUpgrade("dev1", "G1"); }, startIt),
       106,
       dev,
       "1 0x0",
       true,
       {{0, 0}}},
      {"107 snapshot",
       Opened<CMediaSessFileDown>([](CDevMgr& r) { return r.OpenSnapshot("dev1", "G1", 3); }, startIt),
       107,
       with({{29, "3"}}),
       "1 0x0",
       true,
       {{0, 0}}},
      {"108 search",
       Opened<CMediaSessSearchFile>([](CDevMgr& r) { return r.OpenSearch("dev1", "G1"); }, startIt),
       108,
       dev,
       "1 0x0",
       true,
       {{0, 0}}},
      {"109 520 writes parameters",
       Opened<CMediaSessFileUpload>([](CDevMgr& r) { return r.OpenSetParams("dev1", "G1"); }, startIt),
       109,
       with({{29, "V520"}}),
       "1 0x0",
       true,
       {{0, 0}}},
      {"109 521 reads them",
       Opened<CMediaSessFileDown>([](CDevMgr& r) { return r.OpenGetParams("dev1", "G1"); }, startIt),
       109,
       with({{29, "V521"}}),
       "1 0x0",
       true,
       {{0, 0}}},
      {"109 with an empty kind",
       Opened<CMediaSessFileDown>([](CDevMgr& r) { return r.OpenGetParams("dev1", "G1"); }, startIt),
       109,
       dev,
       "0 0x1001",
       false,
       {}},
      {"110 transparent query",
       Opened<CMediaSessTranQuery>([](CDevMgr& r) { return r.OpenTransparentQuery("dev1", "G1"); }, startIt),
       110,
       dev,
       "1 0x0",
       true,
       {{0, 0}}},
      {"111 upload", upload, 111, dev, "1 0x0", true, {{0, 0}}},
      {"112 accepted by the callback",
       upload,
       112,
       {{30, "77"}, {32, "name.bin"}},
       "1 0x0",
       true,
       {{0, 0}},
       {"file G1 77 name.bin"}},
      {"112 code 27", upload, 112, {{30, "1"}, {32, "n"}}, "0 0x1003", false, {}, {"file G1 1 n"}, "", 1, 27},
      {"112 code 28", upload, 112, {{30, "1"}, {32, "n"}}, "0 0x1004", false, {}, {"file G1 1 n"}, "", 1, 28},
      {"112 code 9", upload, 112, {{30, "1"}, {32, "n"}}, "0 0x1005", false, {}, {"file G1 1 n"}, "", 1, 9},
      {"112 refused by the callback",
       upload,
       112,
       {{30, "1"}, {32, "n"}},
       "0 0x1001",
       false,
       {},
       {"file G1 1 n"},
       "",
       0,
       0},
  };
  // One server runs through both forms and all cases, while the registry changes under it through
  // g_registry.
  MediaLoopback lb(Rows());
  for (bool shortForm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shortForm ? " (short form)" : " (long form)"));
      StatusLog status;  // outlives the registry, whose close stops the session
      // A new registry for each case keeps sessions apart, since nearly every case reuses the
      // device id "dev1" and the key "G1".
      CDevMgr registry(&lb.host, lb.log.Writer());
      g_registry = &registry;
      g_host.Reset();
      g_host.serviceAnswer = c.serviceAnswer;
      g_host.fileAnswer = c.fileAnswer;
      g_host.fileCode = c.fileCode;
      // The session is opened and watched before the device sends its registration, so a status
      // caused by the registration cannot come before the log is listening.
      CMediaSession* session = c.open ? c.open(registry) : nullptr;
      if (c.open) {
        ASSERT_NE(session, nullptr);
        status.Watch(*session);
      }
      const int fd = lb.Device(rxvpeer::Registration(c.command, "G1", c.fields, shortForm));
      EXPECT_EQ(ReadAck(fd, shortForm), c.ack);
      if (c.bound) {
        EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 100));
        // Attachment is polled because the device may read its acknowledgement before the session
        // shows it. The session is not null here, as every case marked bound has an opener.
        EXPECT_TRUE(tarnel_test::WaitFor([&] { return session->IsAttached(0); }));
      } else {
        EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
      }
      // Waits for at least the expected number, then compares the whole list, so a surplus status
      // already logged fails too. Where none is expected the wait ends at once.
      EXPECT_TRUE(tarnel_test::WaitFor([&] { return status.Seen().size() >= c.statuses.size(); }));
      EXPECT_EQ(status.Seen(), c.statuses);
      EXPECT_EQ(g_host.Calls(), c.hostCalls);
      lb.Hangup(fd);
    }
  }
  g_registry = nullptr;
}

struct GotData {
  std::mutex m;
  std::string data;
  // The static overload is the callback and gets the object back through the user pointer given to
  // SetDataCallBack; the overload without parameters is for the test. The bytes are copied before
  // the callback returns.
  static void CALLBACK Data(const BYTE* d, int n, int, void* u) {
    auto* self = static_cast<GotData*>(u);
    std::lock_guard lock(self->m);
    self->data.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
  }
  std::string Data() {
    std::lock_guard lock(m);
    return data;
  }
};

// A registration that arrives in pieces waits for the rest; the media that follows it in the same
// read reaches the parser.
TEST(RxvRegister, PiecesWaitAndBytesAfterTheFrameReachTheParser) {
  MediaLoopback lb(Rows());
  for (bool shortForm : {false, true}) {
    SCOPED_TRACE(shortForm ? "short form" : "long form");
    GotData got;  // outlives the registry
    CDevMgr registry(&lb.host, lb.log.Writer());
    g_registry = &registry;
    CMediaSessTranQuery* query = registry.OpenTransparentQuery("dev1", "G1");
    ASSERT_NE(query, nullptr);
    // The callback is set before the session starts and before the device connects, so the first
    // media bytes already have a receiver.
    query->SetDataCallBack(&got, &GotData::Data);
    query->Start();
    const std::string registration = rxvpeer::Registration(110, "G1", {{28, "dev1"}}, shortForm);
    const std::string media = rxvpeer::Frame(shortForm, 0x6106, "first") + rxvpeer::Frame(shortForm, 0x6106, "second");
    // The first 20 bytes hold the text frame's header and its length, "0053" here, but not the
    // whole body. In the long form the cut falls just before the time field; in the short form,
    // with "@@" in front, just after the session key.
    const int fd = lb.Device(registration.substr(0, 20));
    EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 100)) << "a frame not yet whole waits";
    // The rest of the registration and both media frames go out in one send, so the read that
    // completes the registration can also hold media bytes, which must not be dropped with it.
    ASSERT_TRUE(tarnel_test::SendAll(fd, registration.substr(20) + media));
    EXPECT_EQ(ReadAck(fd, shortForm), "1 0x0");
    // The joined text shows that both payloads came through in order, without header or trailer
    // bytes between them.
    EXPECT_TRUE(tarnel_test::WaitFor([&] { return got.Data() == "firstsecond"; })) << got.Data();
    lb.Hangup(fd);
  }
  g_registry = nullptr;
}

}  // namespace
