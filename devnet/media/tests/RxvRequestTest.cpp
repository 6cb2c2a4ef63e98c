// The Rxv request builder through the set-up exports, against test recorders that log in to the
// library's own login service (one per factory code) and answer commands with 'V' 100 frames as the
// recorders do: field 24 repeats the command, field 27 is the result, the data starts at field 28.
// The recorders are written from the frame layouts with the test's own code (RxvFrames.h).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLink.h"
#include "RxvFrames.h"
#include "media/RequestRxv.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using rxv_test::Pack;

// The library's login service on a port of its own; the library ends before the static objects.
class LoginEnv : public ::testing::Environment {
 public:
  // The settings folder and the login callback are set before the service starts, so the first
  // recorder to log in already finds both in place.
  void SetUp() override {
    CSignalServ::GetInstance()->SetSettingsFolder(dir.Path());
    // Accepts whichever device logs in: it returns 1 and gives them the same handle, 1. The tests
    // tell recorders apart by device id, not by this handle.
    ZORVNET_RegDevLoginCB(nullptr, [](DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                      ZorvAppHandle* handle, void*) {
      *handle = 1;
      return 1;
    });
    // A port found free can be taken by another process before the service binds it, so up to five
    // ports are tried. The port member stays 0 until a start succeeds, which is what the loop and
    // the assertion test.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const std::uint16_t p = testsupport::FreeTcpUdpPort();
      if (ZORVNET_StartLoginService(p, p) == 0) port = p;
    }
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    ZORVNET_StopLoginService();
    EXPECT_EQ(ZORVNET_UnInitialize(), 0);
  }
  testsupport::TestDir dir;
  std::uint16_t port = 0;
};
// Registered during static initialisation, so SetUp has run before the first test body. GoogleTest
// owns and deletes the object; this pointer serves to reach the port.
LoginEnv* const gEnv = static_cast<LoginEnv*>(::testing::AddGlobalTestEnvironment(new LoginEnv));

// A command as the recorder read it: its number and its field text (what follows the time field).
struct Sent {
  int command;
  std::string fields;
  bool operator==(const Sent&) const = default;
};

// A recorder of one factory code: logged in, reading commands on a thread of its own and answering
// those it has an answer for.
class Recorder {
 public:
  // Connects, logs in and returns once the library shows the device as linked, so a set-up handle
  // can be opened on it straight away. Failures are reported as expectations and do not stop the
  // construction.
  Recorder(std::string id, int factoryCode) : id_(std::move(id)) {
    fd_ = tarnel_test::ConnectTo(gEnv->port);
    EXPECT_GE(fd_, 0);
    std::vector<std::string> login = rxv_test::Report(1, "V101", id_, rxv_test::TimeText());
    // The login is an ordinary V101 report widened to 37 fields, with the factory code placed in
    // field 35. That code decides how the library words later commands to this recorder.
    login.resize(37);
    login[35] = std::to_string(factoryCode);
    EXPECT_TRUE(tarnel_test::SendAll(fd_, Pack(login)));
    // Started in the constructor's body and not in the initialiser list: the thread uses the flag,
    // the mutex and the containers, which are declared after reader_ and would not exist yet.
    reader_ = std::thread([this] { Read(); });
    EXPECT_TRUE(testsupport::WaitFor([&] { return media_test::IsLinked(id_); }, 5s));
  }
  // The order matters. The flag is set first, the shutdown then wakes a read that is blocked, and
  // the descriptor is closed after the join, so the reader cannot touch a number the system has
  // given to another socket.
  ~Recorder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  const std::string& Id() const { return id_; }
  // The data fields (28 on) of the answer to `command`, with its result field; "" answers nothing.
  void Answer(int command, std::vector<std::string> data, std::string result = "1") {
    std::lock_guard lock(m_);
    // A later answer to the same command replaces the earlier one, as the length loop of the mode
    // 2 test needs. An entry with empty data still makes the recorder reply; a command without an
    // entry gets no reply.
    answers_[command] = {std::move(data), std::move(result)};
  }
  // Empties the list of commands received. Recorders are shared between tests, so a test that has
  // not read its commands through Next calls this at its end, or they would be taken for those of
  // a later test.
  std::vector<Sent> Take() {
    std::lock_guard lock(m_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  // The next command, waited for up to `wait`.
  Sent Next(std::chrono::milliseconds wait = 3s) {
    // This value comes back when the time runs out; callers take command 0 as "nothing was sent".
    Sent got{0, "none"};
    testsupport::WaitFor(
        [&] {
          // The lock is taken anew for each poll and released between polls, so the reader thread
          // can add the command being waited for.
          std::lock_guard lock(m_);
          if (sent_.empty()) return false;
          got = sent_.front();
          // Commands are handed out in the order they arrived, one per call.
          sent_.erase(sent_.begin());
          return true;
        },
        wait);
    return got;
  }
  std::size_t LongestFrame() const { return longest_.load(); }

 private:
  void Read() {
    while (!stop_) {
      // An empty frame leads back to the check of stop_, which is how the thread ends after the
      // destructor's shutdown.
      const std::string frame = rxv_test::ReadFrame(fd_);
      if (frame.empty()) continue;
      // Reading and then storing is enough here, because the reader thread is the only writer; the
      // atomic lets the test read the figure meanwhile. Frames skipped below count as well.
      longest_ = std::max(longest_.load(), frame.size());
      const std::vector<std::string> f = rxv_test::Fields(frame);
      // Lets through frames with at least five fields whose second begins with 'C', and leaves out
      // C100, so such frames do not turn up among the commands a test compares.
      if (f.size() < 5 || f[1].empty() || f[1][0] != 'C' || f[1] == "C100") continue;
      // The field text starts behind the time, the fifth field.
      std::size_t at = 9;
      // Position 9 is the start of the first field, behind "$$dc", four digits and a comma. Four
      // steps over commas bring it to the start of the fifth, the time.
      for (int i = 0; i < 4; ++i) at = frame.find(',', at) + 1;
      const int command = std::stoi(f[1].substr(1));
      std::vector<std::string> reply;
      {
        std::lock_guard lock(m_);
        // The time is 13 characters long, and the 14 taken off the length are those and the
        // closing "#". The text therefore keeps its leading comma, as in ",4", and is empty for a
        // command without fields. It is recorded whether or not an answer is set.
        sent_.push_back({command, frame.substr(at + 13, frame.size() - at - 14)});
        const auto it = answers_.find(command);
        if (it == answers_.end()) continue;
        // Fields 0 to 27 are laid out first, so the data appended below starts at field 28. Field
        // 0 is copied from the command, and field 24 repeats it with its letter, such as "C588".
        reply.assign(28, "");
        reply[0] = f[0];
        reply[1] = "V100";
        reply[2] = id_;
        reply[4] = rxv_test::TimeText();
        reply[24] = f[1];
        reply[27] = it->second.second;
        reply.insert(reply.end(), it->second.first.begin(), it->second.first.end());
      }
      // Sent after the lock is released, so a slow send does not hold up Next, Take or Answer.
      tarnel_test::SendAll(fd_, Pack(reply));
    }
  }

  const std::string id_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> longest_{0};
  // Guards sent_ and answers_, which the reader thread and the test's thread share.
  std::mutex m_;
  std::vector<Sent> sent_;
  std::map<int, std::pair<std::vector<std::string>, std::string>> answers_;
};

// The recorders the tests share, by factory code, and a set-up handle of each send mode.
Recorder& Device(int factoryCode) {
  // Recorders are made at first use, when the login service is already running, and live until the
  // program's static objects end. Answers given to one stay in force for later tests that use the
  // same factory code.
  static std::map<int, std::unique_ptr<Recorder>> devices;
  auto& d = devices[factoryCode];
  // The id's length enters the frame size worked out in RefusalsAtEachRoomsEdge, which counts
  // "rxv-f0"; a change to this form must be made there too.
  if (!d) d = std::make_unique<Recorder>("rxv-f" + std::to_string(factoryCode), factoryCode);
  return *d;
}

// Opens a set-up handle for one recorder and closes it at the end of the scope, checking both
// results. It is used as a local and not copied, as a copy would close the same handle twice.
struct Handle {
  Handle(Recorder& r, int mode, int timeoutMs = 3000) {
    EXPECT_EQ(ZORVNET_OpenSetupDevClientMode(r.Id().c_str(), mode, timeoutMs, &h), 0);
  }
  ~Handle() { EXPECT_EQ(ZORVNET_CloseSetup(h), 0); }
  ZorvSetupHandle h = nullptr;
};

// Builds text that may hold zero bytes, which a string made from a literal would be cut at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Every slot through its export, in send mode 1: the command and the field text on the wire.
TEST(RxvRequest, GoldenFieldTextOfEverySlot) {
  // Seven bytes of text with two '%' signs: the row expects each to go out as '?'. The binary
  // block below has a zero byte among its four and is expected unchanged, '%' included.
  ZorvDataBlock config{};
  config.length = 7;
  std::memcpy(config.data, "a%b,c%d", 7);
  ZorvDataBlock binary{};
  binary.length = 4;
  std::memcpy(binary.data, "%\0%x", 4);
  // The expected text has exactly forty T's and then goes on with value1, so the copy must stop at
  // the field's size and not look for a terminator.
  ZorvDispatchRecord dispatch{};
  std::memset(dispatch.text1, 'T', sizeof dispatch.text1);  // no terminator inside its field
  dispatch.value1 = 1;
  dispatch.value2 = -2;
  dispatch.value3 = 3;
  std::strcpy(dispatch.text2, "go");
  const int motion[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11};
  const int colours[5] = {10, 20, 30, 40, 50};
  // Ten-millionths of a degree: 1135000000 is 113.5 degrees and is sent as 113,30,0 in degrees,
  // minutes and seconds; 225000000 is 22.5 and is sent as 22,30,0.
  const int lon = 1135000000, lat = 225000000;
  // The comma and "#" also delimit the text frame, so the factory codes differ in how they carry
  // them. Code 1 escapes them as 0F 00 and 0F 01, making 5 bytes of 3; code 2 writes the 6 digits
  // 612C23; code 9 sends the 3 bytes raw.
  const BYTE transport[] = {'a', ',', '#'};
  // Each row makes one call and states what must be on the wire. Some values change on the way:
  // the snapshot's 200 goes out as -56, the same eight bits read as signed, and seconds of the day
  // become a clock time, 3661 giving 010101 and 7322 giving 020202.
  struct Row {
    const char* name;
    int factoryCode;
    std::function<int(ZorvSetupHandle)> call;
    int command;
    std::string fields;
  } rows[] = {
      {"video", 0, [](auto h) { return ZORVNET_SendVideoRequire(h, "g1", 2, 1, 1, 3, "srv", 6602); }, 508,
       ",g1,1,2,1,3,srv,6602"},
      {"voice", 0, [](auto h) { return ZORVNET_SendVoiceRequire(h, "g1", 1, 1, 0, "srv", 6602); }, 550,
       ",g1,1,1,2,0,srv,6602"},
      {"audio", 0, [](auto h) { return ZORVNET_SendAudioRequire(h, "g1", 3, 1, 0, "srv", 6602); }, 551,
       ",g1,1,3,1,0,srv,6602"},
      {"audio of channel 98", 0, [](auto h) { return ZORVNET_SendAudioRequire(h, "g1", 98, 1, 0, "srv", 6602); }, 551,
       ",g1,1,0,2,0,srv,6602"},
      {"snapshot", 0, [](auto h) { return ZORVNET_SendSnapshotJPEG(h, "k", 200, 3, "srv", 1, nullptr, nullptr); }, 510,
       ",k,-56,srv,1"},
      {"get params", 0, [](auto h) { return ZORVNET_SendGetParams(h, "k", "srv", 2); }, 521, ",k,srv,2"},
      {"set params", 0, [](auto h) { return ZORVNET_SendSetParams(h, "k", 9, "srv", "txt", 2); }, 520,
       ",k,9,srv,txt,2,"},
      // The export's order: year, month, day, channel, type, sub-type, start and end seconds.
      {"search", 0,
       [](auto h) { return ZORVNET_SendSearchFile(h, "key", 2025, 1, 31, 0, 1, 2, 3661, 7322, "srv", 6602, 0, 0); },
       701, ",key,250131 010101,020202,5,0,srv,6602"},
      {"search of type 3", 0,
       [](auto h) { return ZORVNET_SendSearchFile(h, "k", 2024, 12, 1, 4, 3, 9, 0, 86399, "s", 1, 0, 0); }, 701,
       ",k,241201 000000,235959,7,4,s,1"},
      {"search of type 5 is sent unchanged", 0,
       [](auto h) { return ZORVNET_SendSearchFile(h, "k", 2024, 12, 1, 4, 5, 1, 0, 1, "s", 1, 0, 0); }, 701,
       ",k,241201 000000,000001,5,4,s,1"},
      {"extended search", 0,
       [](auto h) {
         // The start is 31 January 2025 at 3661 seconds, sent as "250131 010101"; the end is 1
         // February at 59 seconds, sent as "250201 000059". The range may thus cross midnight and
         // a month's end, which the plain search with its single date cannot express.
         return ZORVNET_SendSearchFileEx(h, "k", 2025, 1, 31, 3661, 2025, 2, 1, 59, 6, 2, 1, "s", 1, 0, 0);
       },
       710, ",k,250131 010101,250201 000059,1,6,s,1"},
      {"extended search of type 5 is 7", 0,
       [](auto h) { return ZORVNET_SendSearchFileEx(h, "k", 2025, 1, 31, 0, 2025, 1, 31, 0, 6, 5, 1, "s", 1, 0, 0); },
       710, ",k,250131 000000,250131 000000,7,6,s,1"},
      {"log search", 0, [](auto h) { return ZORVNET_SendSearchLog(h, "k", 2025, 3, 4, 7, "s", 1); }, 701,
       ",k,7,250304,s,1"},
      {"download", 0, [](auto h) { return ZORVNET_SendDownloadFile(h, "k", "/a/b.kelv", 3, 4, "s", 1); }, 702,
       ",k,3,4,0,s,1,/a/b.kelv"},
      {"playback", 0, [](auto h) { return ZORVNET_SendPlayback(h, "k", "f.h264", 1, 2, 3, 4, "s", 5); }, 703,
       ",k,f.h264,1,2,3,4,s,5"},
      {"upgrade", 0, [](auto h) { return ZORVNET_SendUpgradeRequire(h, "k", "t2", "t3", 99, "t5", "s", 1); }, 152,
       ",k,,t3,s,1,t2,2,t5,"},
      {"transparent query", 0, [](auto h) { return ZORVNET_SendTransparentQuery(h, "k", 6, "abcd", "s", 1); }, 704,
       ",k,s,1,6,4,abcd"},
      {"upload", 0, [](auto h) { return ZORVNET_SendUploadFile(h, "k", "t2", 3, "t4", 5, "t6", "s", 1); }, 706,
       ",k,3,t4,s,1,t2,5,t6,"},
      {"PTZ unchanged", 0, [](auto h) { return ZORVNET_PtzControl(h, 1, 9, 3, 4); }, 1111, ",1,9,3,4"},
      {"PTZ of factory 6: 9 is 10", 6, [](auto h) { return ZORVNET_PtzControl(h, 1, 9, 3, 4); }, 1111, ",1,10,3,4"},
      {"PTZ of factory 6: 10 is 9", 6, [](auto h) { return ZORVNET_PtzControl(h, 1, 10, 3, 4); }, 1111, ",1,9,3,4"},
      {"PTZ of factory 7: 10 is 5", 7, [](auto h) { return ZORVNET_PtzControl(h, 1, 10, 0, 0); }, 1111, ",1,5,0,0"},
      {"PTZ of factory 7: 9 is 6", 7, [](auto h) { return ZORVNET_PtzControl(h, 1, 9, 0, 0); }, 1111, ",1,6,0,0"},
      {"PTZ of factory 7: 5 is 10", 7, [](auto h) { return ZORVNET_PtzControl(h, 1, 5, 0, 0); }, 1111, ",1,10,0,0"},
      {"PTZ of factory 7: 6 is 9", 7, [](auto h) { return ZORVNET_PtzControl(h, 1, 6, 0, 0); }, 1111, ",1,9,0,0"},
      {"preset", 0, [](auto h) { return ZORVNET_FreePresetGet(h, 4, nullptr); }, 1112, ",4"},
      {"text", 0, [](auto h) { return ZORVNET_SendText(h, "hi 50%"); }, 151, ",6,hi 50%"},
      {"control", 0, [](auto h) { return ZORVNET_SendCtrl(h, 2, "a", "b"); }, 150, ",2,a,b"},
      {"status", 0, [](auto h) { return ZORVNET_ReadDeviceStatus(h, nullptr); }, 588, ","},
      {"position interval", 0, [](auto h) { return ZORVNET_SetPositionInterval(h, 1, 2, 3, 4); }, 505, ",1,2,3,4"},
      {"set motion", 0, [&](auto h) { return ZORVNET_SetMotionParam(h, 3, motion); }, 511,
       ",3,1,2,3,4,5,6,7,8,9,10,-11"},
      {"read motion", 0, [](auto h) { return ZORVNET_ReadMotionParam(h, 3, nullptr); }, 512, ",3"},
      {"configuration: '%' in a text block", 0, [&](auto h) { return ZORVNET_TransparentConfig(h, 5, &config, 0); },
       517, ",5,7,a?b,c?d"},
      {"configuration: a block with a zero byte kept as is", 0,
       [&](auto h) { return ZORVNET_TransparentConfig(h, 5, &binary, 0); }, 517, ",5,4," + Bytes({'%', 0, '%', 'x'})},
      {"get colour", 0, [](auto h) { return ZORVNET_GetVideoColor(h, 2, nullptr); }, 723, ",2"},
      {"set colour", 0, [&](auto h) { return ZORVNET_SetVideoColor(h, 2, colours); }, 722, ",2,10,20,30,40,50"},
      {"dispatch", 0, [&](auto h) { return ZORVNET_SendDispatchCommand(h, &dispatch); }, 531,
       "," + std::string(40, 'T') + ",1,-2,3,go"},
      {"transport of factory 1: escaped", 1, [&](auto h) { return ZORVNET_SendTransPortData(h, 7, transport, 3); }, 160,
       ",7,5,3," + Bytes({'a', 0x0F, 0x00, 0x0F, 0x01})},
      {"transport of factory 2: hexadecimal", 2, [&](auto h) { return ZORVNET_SendTransPortData(h, 7, transport, 3); },
       600, ",1,7,6,612C23"},
      {"transport of factory 2: its sequence runs on", 2,
       [&](auto h) { return ZORVNET_SendTransPortData(h, 7, transport, 1); }, 600, ",2,7,2,61"},
      {"transport of factory 9: raw", 9, [&](auto h) { return ZORVNET_SendTransPortData(h, 7, transport, 3); }, 620,
       ",1,7,3,a,#"},
      {"read sea-ship position", 0, [](auto h) { return ZORVNET_ReadSeaShipStartPos(h, nullptr, nullptr); }, 119, ""},
      {"set sea-ship position", 0, [&](auto h) { return ZORVNET_SetSeaShipStartPos(h, &lon, &lat); }, 120,
       ",113,30,0,22,30,0,,,"},
      {"file notice", 0, [](auto h) { return ZORVNET_SendFileNotify(h); }, 590, ""},
  };
  // The rows run in the order written, and the two transport rows of factory 2 depend on it: they
  // expect sequence 1 and then 2. As each row opens its own handle, the count must outlast a
  // handle.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder& device = Device(r.factoryCode);
    Handle handle(device, 1);
    EXPECT_EQ(r.call(handle.h), 0);
    // Takes one command off the recorder's list. A call that sent two would leave the second to be
    // compared with the next row for the same recorder, and fail there.
    EXPECT_EQ(device.Next(), (Sent{r.command, r.fields}));
  }
  // Slots the Rxv recorders do not have.
  Handle handle(Device(0), 1);
  // These commands have no Rxv form: the result is 26.
  EXPECT_EQ(ZORVNET_CallPhone(handle.h, 0, "1"), 26);
  EXPECT_EQ(ZORVNET_SendPlaybackCtrl(handle.h, 0, 0, 0, "t"), 26);
  EXPECT_EQ(ZORVNET_SendNormalCmd(handle.h, 0x8300, "{}"), 26);
}

// Arguments that would pass a field text's room, or a frame that would not fit one I/O buffer, are
// declined with 1 and nothing goes out; one character less is sent whole.
TEST(RxvRequest, RefusalsAtEachRoomsEdge) {
  // The text around the key, ",,srv,2", takes 7 characters, leaving 252 for the key. For the log
  // search below it takes 14, leaving 497.
  const std::string key259 = std::string(259 - std::strlen(",,srv,2"), 'k');         // get params: 259 characters
  const std::string key511 = std::string(511 - std::strlen(",,7,250304,s,1"), 'k');  // log search: 511
  // A text frame: "$$dc", 4 digits, ",65535,C151,", the id, ",,", the time, ",2000,", the text, "#".
  const std::size_t textFits = 2048 - (8 + 12 + std::strlen("rxv-f0") + 2 + 13 + 6 + 1);
  // Each comma is escaped into two bytes, so 512 of them fill 1024 and the 513th would make 1026.
  // The vector holds that last one too, so the call past the edge still reads memory it owns.
  std::vector<BYTE> commas(513, ',');
  ZorvDataBlock tooLong{};
  tooLong.length = 1025;
  struct Row {
    const char* name;
    int factoryCode;
    std::function<int(ZorvSetupHandle, int extra)> call;  // extra: 0 at the edge, 1 past it
  } rows[] = {
      {"259 characters", 0,
       [&](auto h, int extra) {
         return ZORVNET_SendGetParams(h, (key259 + std::string(extra, 'k')).c_str(), "srv", 2);
       }},
      {"511 characters", 0,
       [&](auto h, int extra) {
         return ZORVNET_SendSearchLog(h, (key511 + std::string(extra, 'k')).c_str(), 2025, 3, 4, 7, "s", 1);
       }},
      {"1024 escaped bytes", 1,
       [&](auto h, int extra) { return ZORVNET_SendTransPortData(h, 7, commas.data(), 512 + extra); }},
      {"a 2048-byte frame", 0,
       [&](auto h, int extra) { return ZORVNET_SendText(h, std::string(textFits + extra, 't').c_str()); }},
  };
  // The edge is tried from both sides on the same handle: first the longest text that must go out,
  // then the same with one more character or byte, which must be declined.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder& device = Device(r.factoryCode);
    Handle handle(device, 1);
    EXPECT_EQ(r.call(handle.h, 0), 0);
    EXPECT_NE(device.Next().command, 0) << "sent at the edge";
    EXPECT_EQ(r.call(handle.h, 1), 1);
    // Silence can be shown only by waiting it out, so the wait is cut from the usual 3 seconds to
    // 300 milliseconds.
    EXPECT_EQ(device.Next(300ms).command, 0) << "nothing past it";
  }
  // Covers the frames this recorder has read since it logged in, those of earlier tests included.
  EXPECT_LE(Device(0).LongestFrame(), 2048u);
  Handle handle(Device(0), 1);
  // An overlong block and null pointers are declined with 1 as well. The check after these four
  // calls shows that none of them sent a command first and failed later.
  EXPECT_EQ(ZORVNET_TransparentConfig(handle.h, 0, &tooLong, nullptr), 1);
  EXPECT_EQ(ZORVNET_TransparentConfig(handle.h, 0, nullptr, nullptr), 1);
  EXPECT_EQ(ZORVNET_SetMotionParam(handle.h, 0, nullptr), 1);
  EXPECT_EQ(ZORVNET_SendTransPortData(handle.h, 0, nullptr, 4), 1);
  EXPECT_EQ(Device(0).Next(300ms).command, 0);
}

// Send mode 2: each reading command waits for the recorder's answer and decodes its data into the
// caller's memory; a result of 0 gives the device's code mapped.
TEST(RxvRequest, AnswersInSendModeTwo) {
  Recorder& device = Device(2);
  // A status list: status field k is field 28 + k; two disks in megabytes (factory 2
  // reports megabytes: kept as hundredths of a gigabyte).
  std::vector<std::string> status(22, "");
  status[3] = "text3";
  status[4] = "4";
  status[7] = "2";
  status[8] = "1024_512_2048_1024";
  // Total and free megabytes of each disk in turn. 1024 megabytes become 100 hundredths of a
  // gigabyte, so the first disk's total and the second disk's free space, the last number, both
  // read 100.
  status[9] = "9";
  device.Answer(588, status);
  device.Answer(512, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "-11"});
  // The comma inside "ab,cd" splits it into two fields on the wire, so a decoder going by fields
  // would return "ab". The length 5 makes it take five bytes across the comma and leave out
  // ",more".
  device.Answer(517, {"5", "ab,cd", "more"});
  device.Answer(723, {"10", "20", "30", "40", "50"});
  device.Answer(1112, {"17"});
  device.Answer(119, {"1", "1135000000", "225000000"});
  Handle handle(device, 2);

  DeviceStatusRecord record{};
  ASSERT_EQ(ZORVNET_ReadDeviceStatus(handle.h, &record), 0);
  EXPECT_STREQ(record.text3, "text3");
  EXPECT_EQ(record.status4, 4);
  EXPECT_EQ(record.diskCount, 2);
  // Compares the low 24 bits alone; the test makes no claim about the top byte.
  EXPECT_EQ(record.disks[0].total & 0xFFFFFF, 100u);
  EXPECT_EQ(record.disks[1].free, 100u);
  EXPECT_EQ(record.status9, 9);

  int params[11] = {};
  ASSERT_EQ(ZORVNET_ReadMotionParam(handle.h, 0, params), 0);
  EXPECT_EQ(params[0], 1);
  EXPECT_EQ(params[10], -11);

  ZorvDataBlock in{}, out{};
  ASSERT_EQ(ZORVNET_TransparentConfig(handle.h, 0, &in, &out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), static_cast<std::size_t>(out.length)), "ab,cd");

  int colours[5] = {};
  ASSERT_EQ(ZORVNET_GetVideoColor(handle.h, 0, colours), 0);
  EXPECT_EQ(std::vector<int>(colours, colours + 5), (std::vector<int>{10, 20, 30, 40, 50}));

  int preset = 0;
  ASSERT_EQ(ZORVNET_FreePresetGet(handle.h, 0, &preset), 0);
  EXPECT_EQ(preset, 17);

  int lon = 0, lat = 0;
  ASSERT_EQ(ZORVNET_ReadSeaShipStartPos(handle.h, &lon, &lat), 0);
  EXPECT_EQ(lon, 1135000000);
  EXPECT_EQ(lat, 225000000);
  // The first data field tells whether a position is kept. With "0" the call returns 1, although
  // two numbers follow.
  device.Answer(119, {"0", "1", "2"});
  EXPECT_EQ(ZORVNET_ReadSeaShipStartPos(handle.h, &lon, &lat), 1) << "no position kept";

  // A length past the bytes the answer holds, or past 1023, hands back an empty block.
  for (const char* length : {"9", "1024"}) {
    // "9" is more than the two bytes of "ab", and "1024" is one more than the limit of 1023. In
    // both cases the call itself still succeeds.
    device.Answer(517, {length, "ab"});
    // A value that neither case should leave behind, so an untouched block is not mistaken for an
    // emptied one.
    out.length = 77;
    ASSERT_EQ(ZORVNET_TransparentConfig(handle.h, 0, &in, &out), 0);
    EXPECT_EQ(out.length, 0) << length;
  }
  // The device's code is the answer's second-to-last field.
  device.Answer(723, {"5", ""}, "0");
  EXPECT_EQ(ZORVNET_GetVideoColor(handle.h, 0, colours), 14) << "device code 5";
  // This test reads no commands through Next, so those its calls sent are dropped here.
  device.Take();
}

// Send mode 3: 12 until the answer has come, then 0 with the result area's address.
TEST(RxvRequest, ResultAreaInSendModeThree) {
  Recorder& device = Device(3);
  Handle handle(device, 3);
  std::intptr_t area = 0;
  int unused = 0;
  EXPECT_EQ(ZORVNET_GetSetupResult(handle.h, &area, &unused), 2) << "nothing pending";

  // Polls until the code is no longer 12 and returns it, or 12 if three seconds pass. The area is
  // set to 0 first, so an address left from the previous command cannot pass for the new one's.
  const auto result = [&] {
    area = 0;
    int code = 12;
    testsupport::WaitFor([&] { return (code = ZORVNET_GetSetupResult(handle.h, &area, &unused)) != 12; }, 3s);
    return code;
  };
  EXPECT_EQ(ZORVNET_ReadMotionParam(handle.h, 0, nullptr), 0);
  // This result is certain and not a matter of timing: the recorder has no answer set for 512 at
  // this point.
  EXPECT_EQ(ZORVNET_GetSetupResult(handle.h, &area, &unused), 12) << "no answer yet";
  // An answer set now does nothing for the command already received, since the recorder looks it
  // up once on arrival. The command is therefore sent again.
  device.Answer(512, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  EXPECT_EQ(ZORVNET_ReadMotionParam(handle.h, 0, nullptr), 0);
  ASSERT_EQ(result(), 0);
  ASSERT_NE(area, 0);
  // The area is read before the next command is sent, here as eleven numbers. What it points to
  // depends on the command, so each block below casts it to its own type.
  EXPECT_EQ(reinterpret_cast<const int*>(area)[10], 11);

  // Ten status fields instead of the 22 of the mode 2 test, with a disk count of 1 and an empty
  // disk list. The count is still reported as sent.
  std::vector<std::string> status(10, "");
  status[3] = "dev-status";
  status[7] = "1";
  device.Answer(588, status);
  EXPECT_EQ(ZORVNET_ReadDeviceStatus(handle.h, nullptr), 0);
  ASSERT_EQ(result(), 0);
  const auto* record = reinterpret_cast<const DeviceStatusRecord*>(area);
  EXPECT_STREQ(record->text3, "dev-status");
  EXPECT_EQ(record->diskCount, 1);

  device.Answer(517, {"3", "xyz"});
  ZorvDataBlock in{};
  EXPECT_EQ(ZORVNET_TransparentConfig(handle.h, 0, &in, nullptr), 0);
  ASSERT_EQ(result(), 0);
  EXPECT_EQ(reinterpret_cast<const ZorvDataBlock*>(area)->length, 3);

  device.Answer(1112, {"42"});
  EXPECT_EQ(ZORVNET_FreePresetGet(handle.h, 0, nullptr), 0);
  ASSERT_EQ(result(), 0);
  EXPECT_EQ(*reinterpret_cast<const int*>(area), 42);

  device.Answer(723, {"5", "4", "3", "2", "1"});
  EXPECT_EQ(ZORVNET_GetVideoColor(handle.h, 0, nullptr), 0);
  ASSERT_EQ(result(), 0);
  EXPECT_EQ(reinterpret_cast<const int*>(area)[4], 1);

  // With no data the reply ends at its result field, which is enough to complete the command.
  device.Answer(505, {});
  EXPECT_EQ(ZORVNET_SetPositionInterval(handle.h, 1, 2, 3, 4), 0);
  ASSERT_EQ(result(), 0);
  EXPECT_EQ(area, 0) << "a command without data hands no area";
  device.Take();
}

}  // namespace
