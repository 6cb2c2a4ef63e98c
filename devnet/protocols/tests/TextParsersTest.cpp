// The qvt, YD and Unimv signalling parsers on signalling connections of the real pool over loopback:
// devices send packets built by the test, read the answers at their end, and the test's callbacks
// see what the application would. TCP connections choose their parser from their first bytes.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RxvFrames.h"
#include "SignTestUtil.h"
#include "LoginServiceKit.h"
#include "ZorvTestLog.h"
#include "protocols/SignParseQvt.h"
#include "protocols/SignParseUnimv.h"
#include "protocols/SignParseYD.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"

namespace {

using rxv_test::Fields;
using rxv_test::Pack;
using tarnel_test::SendAll;

// A qvt packet; `withHash`: its length counts the '#'.
std::string Qvt(const std::vector<std::string>& fields, bool withHash = false) {
  // The length runs from the comma after it: ",7,V109,dev1,,250131 235959" makes 27, or 28 with
  // the '#'.
  return Pack(fields, "%%dc", withHash);
}

// A qvt state packet: time, valid, longitude, latitude, map fields, speed, course, then `extra`.
std::vector<std::string> State(int serial, const std::string& kind, const std::string& id, const std::string& lon,
                               std::vector<std::string> extra = {}) {
  // Fifteen fields, indexes 0 to 14, so `extra` begins at index 15 and three extras make the 18
  // fields of a login. The map pair 113.6 and 22.6 differs from the position on purpose of the
  // checks: a parser that took the wrong pair would report other numbers.
  std::vector<std::string> f = {std::to_string(serial), kind, id, "", "250131 235959", "1", lon, "22.5", "1",
                                "113.6", "22.6", "60", "90", "1", "3"};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// The Base64 text of `text`, from coreutils.
std::string Base64(const std::string& text) {
  // An encoder outside the program keeps a mistake in its own codec from cancelling out in the
  // test. For example, "dev1:x" gives "ZGV2MTp4". `-w0` turns line wrapping off, which would
  // otherwise break up long texts.
  testsupport::TestDir dir;
  const std::string file = dir.Path() + "in";
  testsupport::WriteFile(file, text);
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({"base64", "-w0", file}, &out), 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
std::string YdPacket(DWORD command, const std::string& payload = {}, DWORD length = 0xFFFFFFFFu) {
  std::string p(20, '\0');
  // The header is five 4-byte words in the machine's own byte order: the command, three zeros and
  // the payload's length. 0xFFFFFFFF stands for "use the real size", so that one value cannot be
  // sent as a false length. Command 1 with "ZGV2MTp4" gives 1, 0, 0, 0, 8 and then the eight
  // characters, 28 bytes in all.
  const DWORD words[5] = {command, 0, 0, 0, length != 0xFFFFFFFFu ? length : static_cast<DWORD>(payload.size())};
  std::memcpy(p.data(), words, sizeof words);
  return p + payload;
}
DWORD Word(const std::string& s, std::size_t at) {
  DWORD v = 0;
  // Copying avoids a misaligned read. There is no range check, so callers first make sure that `s`
  // holds four bytes from `at`.
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

class TextParsersTest : public ::testing::Test {
 protected:
  // If an assertion here fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    // The YD and Unimv login answers carry this address and port, and their tests compare them
    // literally.
    serv_.SetMediaSvrAddr("10.1.2.3", 6604);
    serv_.SetDevLoginCB(this, [](DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                 ZorvAppHandle* handle, void* u) {
      auto* self = static_cast<TextParsersTest*>(u);
      std::lock_guard<std::mutex> lock(self->m_);
      self->logins_.push_back(*info);
      // Appended directly and not through `Event`, which would lock `m_` a second time and
      // deadlock.
      self->events_.push_back("login:" + std::string(info->deviceId));
      *handle = 5;
      // Read at each login, so a test can accept one device and then refuse others by setting
      // `accept_` to 0.
      return self->accept_.load();
    });
    serv_.SetDevLogoutCB(this, [](const char* id, VehicleState*, ZorvAppHandle, int, void* u) {
      static_cast<TextParsersTest*>(u)->Event("logout:" + std::string(id));
    });
    serv_.SetVehicleRunningCB(this, [](ZorvAppHandle, const char* id, VehicleState* s, void* u) {
      // One line holds id, longitude, latitude, speed, course, status and packed time in this
      // order. Coordinates are in millionths of a degree, so 113.5 appears as 113500000. Tests
      // match by prefix, so a field moved to another place changes what they find.
      static_cast<TextParsersTest*>(u)->Event("running:" + std::string(id) + ":" + std::to_string(s->longitude) + ":" +
                                              std::to_string(s->latitude) + ":" + std::to_string(s->speed()) + ":" +
                                              std::to_string(s->course()) + ":" + std::to_string(s->status) + ":" +
                                              std::to_string(s->dateTime));
    });
    serv_.SetAlarmServiceCB(this, [](ZorvAppHandle, const char* id, DevAlarmRecord* a, void* u) {
      // The order is id, type, key, first text and first parameter. An empty text leaves two
      // colons together, as in "::0" at the end.
      static_cast<TextParsersTest*>(u)->Event("alarm:" + std::string(id) + ":" + std::to_string(a->alarmType) + ":" +
                                              a->alarmKey + ":" + a->text1 + ":" + std::to_string(a->param[0]));
      return 1;
    });
    acceptor_.make = [this] { return std::make_unique<CSignConnTcp>(log_.Writer(), &serv_); };
    ASSERT_EQ(acceptor_.Listen(), 0);
    // Port 0 lets the system choose a free one, which is read back below for the senders. All UDP
    // clients of a test send to this one socket and so share `udp_`.
    ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udpHandle_), 0);
    udp_.BindConn(udpHandle_);
    udpPort_ = tarnel_test::Port(udpHandle_);
  }
  void TearDown() override {
    // The UDP socket and the pool go first, while `udp_`, the mutex and the event list that their
    // callbacks use still exist; those members are destroyed before `pool_`. Only then are records
    // and connections parted, and the device ends closed.
    TARNEL_CloseUdpListen(udpHandle_);
    TARNEL_StopTarnel();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
    for (int fd : fds_) ::close(fd);
  }

  void Event(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
  }
  std::vector<std::string> Events(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    // A plain prefix test: "running:dev1" would also match a device named "dev10". End the prefix
    // with a colon where ids can share a beginning.
    std::vector<std::string> out;
    for (const std::string& e : events_)
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }
  // The events beginning with `prefix` once `count` of them came (or the wait ran out).
  std::vector<std::string> WaitEvents(const std::string& prefix, std::size_t count = 1, int ms = 3000) {
    // The result of the wait is dropped. After a timeout the caller gets fewer than `count`
    // events, so it must check the size or use `at`, whose exception fails the test.
    tarnel_test::WaitFor([&] { return Events(prefix).size() >= count; }, ms);
    return Events(prefix);
  }
  DevLoginInfo LastLogin() {
    std::lock_guard<std::mutex> lock(m_);
    // With no login yet this is a zeroed record, so a comparison with an expected login fails
    // instead of reading an empty list.
    return logins_.empty() ? DevLoginInfo{} : logins_.back();
  }

  int Tcp() {
    auto [fd, conn] = acceptor_.Connect();
    // EXPECT and not ASSERT, since ASSERT can only leave a function that returns nothing. A bad
    // descriptor is therefore still returned to the caller.
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  int UdpClient(sockaddr_in* at = nullptr) {
    sockaddr_in local{};
    const int fd = UdpDevice(&local);
    EXPECT_GE(fd, 0);
    if (at != nullptr) *at = local;
    fds_.push_back(fd);
    return fd;
  }
  void SendUdp(int fd, const std::string& datagram) {
    const sockaddr_in to = tarnel_test::Loopback(udpPort_);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  static std::string ReadDatagram(int fd) {
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    // An empty string means a failed receive or an empty datagram; the two cannot be told apart
    // here.
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
  }
  // Sends a qvt datagram and reads the answer's fields.
  std::vector<std::string> Ask(int fd, const std::string& datagram) {
    // The next datagram to arrive is taken as the answer, whatever it answers. An earlier answer
    // left unread would shift all later ones by one, so use this only when nothing is pending on
    // `fd`.
    SendUdp(fd, datagram);
    return Fields(ReadDatagram(fd));
  }
  int QvtLoggedIn(const std::string& id, sockaddr_in* at = nullptr) {
    const int fd = UdpClient(at);
    // The three empty extras bring the packet to the 18 fields that a login needs.
    std::vector<std::string> login = State(1, "V101", id, "113.5", {"", "", ""});
    const std::vector<std::string> r = Ask(fd, Qvt(login));
    EXPECT_EQ(r.size(), 9u);
    // Guards the index, because the size check above does not stop the function.
    if (r.size() == 9) {
      EXPECT_EQ(r[8], "1");
    }
    return fd;
  }

  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  tarnel_test::StartedPool pool_;
  CSignConnUdp udp_{log_.Writer(), &serv_};
  ConnHandle udpHandle_ = nullptr;
  std::uint16_t udpPort_ = 0;
  std::vector<int> fds_;

  std::mutex m_;
  std::atomic<int> accept_{1};
  std::vector<DevLoginInfo> logins_;
  std::vector<std::string> events_;
};

// ---- qvt ----

TEST_F(TextParsersTest, QvtLoginKeepAliveLogout) {
  const int fd = UdpClient();
  // 17 fields: ignored, unanswered.
  SendUdp(fd, Qvt(State(1, "V101", "dev1", "113.5", {"", ""})));
  // The silent wait also gives the packet time to be handled, which is what makes the empty login
  // list below mean something.
  EXPECT_TRUE(Quiet(fd));
  EXPECT_TRUE(Events("login:").empty());
  // 18 fields: the login block, the answer "1", the state reported.
  std::vector<std::string> r = Ask(fd, Qvt(State(1, "V101", "dev1", "113.5", {"", "", ""})));
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[1], "C100");
  EXPECT_EQ(r[5], "V101");
  EXPECT_EQ(r[8], "1");
  DevLoginInfo expect{};
  // The rest stays zero and the whole structure is compared byte by byte, so a parser that filled
  // in any further field would fail.
  std::strcpy(expect.deviceId, "dev1");
  expect.infoFlag = 2;
  expect.protocolType = 2;
  const DevLoginInfo seen = LastLogin();
  EXPECT_EQ(std::memcmp(&seen, &expect, sizeof expect), 0) << "only the id and bytes 128 and 134";
  // 2025-01-31 23:59:59 packed; valid, bit 15.
  const std::string packed = std::to_string(PackTime(SYSTEMTIME{2025, 1, 5, 31, 23, 59, 59, 0}));
  // The status 32769 is 1 + 32768, bits 0 and 15. The longitude and latitude come from fields 6
  // and 7, not from the map pair.
  EXPECT_EQ(WaitEvents("running:dev1").at(0), "running:dev1:113500000:22500000:60:90:32769:" + packed);

  // 109 with either form of the length: 'C501' to the sender.
  for (bool withHash : {false, true}) {
    // The same fields are sent with length 27 and then 28, and both must be taken as one whole
    // packet.
    r = Ask(fd, Qvt({"7", "V109", "dev1", "", "250131 235959"}, withHash));
    ASSERT_EQ(r.size(), 5u) << withHash;
    EXPECT_EQ(r[1], "C501");
    EXPECT_EQ(r[2], "dev1");
  }
  // A length of six digits makes no packet.
  SendUdp(fd, "%%dc000027,7,V109,dev1,,250131 235959#");
  EXPECT_TRUE(Quiet(fd));

  // A device that is not logged in: 'C500', serial 0, the local time.
  const int other = UdpClient();
  const std::string answer = [&] {
    // Read raw and not through `Ask`, because the test checks the head and the '#', which
    // splitting into fields takes away.
    SendUdp(other, "%%dc0027,7,V109,dev9,,250131 235959#");
    return ReadDatagram(other);
  }();
  // 36 is 8 for "%%dc0027", 27 for the counted part and 1 for the '#'. The local time changes from
  // run to run but is 13 characters long, so the length stays fixed.
  ASSERT_EQ(answer.size(), 36u) << answer;
  EXPECT_EQ(answer.substr(0, 22), "%%dc0027,0,C500,dev9,,");
  EXPECT_EQ(answer.back(), '#');

  // 110: the state, the logout once, the answer; a second 110 is from a device gone offline.
  r = Ask(fd, Qvt(State(8, "V110", "dev1", "114")));
  ASSERT_GE(r.size(), 9u);
  EXPECT_EQ(r[1], "C100");
  // Comparing the whole list also proves that there was just one logout.
  EXPECT_EQ(WaitEvents("logout:"), std::vector<std::string>{"logout:dev1"});
  EXPECT_EQ(Events("running:dev1:114000000").size(), 1u);
  r = Ask(fd, Qvt(State(9, "V110", "dev1", "114")));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], "C500");
  EXPECT_EQ(Events("logout:").size(), 1u);
}

TEST_F(TextParsersTest, QvtAnswersAlarmsAndCounts) {
  const int fd = QvtLoggedIn("dev1");
  // 100: to the waiting request under "serial_number".
  CDeviceLogin* record = serv_.FindDeviceLogin("dev1");
  // The record found carries a reference that `DelRef` gives back below.
  ASSERT_NE(record, nullptr);
  auto* response = new CResponseBase;
  // The key joins the serial and the number of the answered command: serial "21" and "C508" in the
  // datagram make "21_508". The request is registered and its callback set before the datagram
  // goes out, or the answer could arrive with nobody waiting.
  ASSERT_EQ(record->AddResponse("21_508", response), 1);
  std::string seen;
  response->SetCallback(
      [](const BYTE* data, int, const void* extra, int*, int*, void* user) {
        *static_cast<std::string*>(user) =
            NetGetField(reinterpret_cast<const char*>(data), *static_cast<const NetFieldList*>(extra), 6);
        return 1;
      },
      &seen);
  SendUdp(fd, Qvt({"21", "V100", "dev1", "", "250131 235959", "C508", "ok"}));
  EXPECT_TRUE(response->WaitReply(3000));
  EXPECT_EQ(seen, "ok");
  // The request is taken out before the record's reference is given up. Its callback writes into
  // the local `seen`, so it must not stay registered past this test.
  record->RemoveResponse(response);
  record->DelRef();
  EXPECT_TRUE(Quiet(fd)) << "an answer is not answered";

  // A datagram is counted once, under the id it names.
  DWORD count = 0;
  // Reading a count also takes it out, so this call discards the traffic of the login and of the
  // answer above. What is read next is the position report alone, which gets no answer to add to
  // it.
  CDevFlowMgr::GetInstance().GetFlow("dev1", &count);
  const std::string report = Qvt(State(3, "V114", "dev1", "115"));
  SendUdp(fd, report);
  ASSERT_EQ(WaitEvents("running:dev1:115").size(), 1u);
  EXPECT_TRUE(Quiet(fd)) << "a position is not answered";
  ASSERT_EQ(CDevFlowMgr::GetInstance().GetFlow("dev1", &count), 1);
  EXPECT_EQ(count, report.size());

  // Alarms: the key (field 18) decides repeats for 121 and 123; every one is answered with it.
  auto alarm = [](int serial, const std::string& kind, const std::string& key, std::vector<std::string> more) {
    // Three empty extras fill indexes 15 to 17, which puts the key at 18. What is in `more` begins
    // at index 19.
    std::vector<std::string> f = State(serial, kind, "dev1", "113", {"", "", "", key});
    f.insert(f.end(), more.begin(), more.end());
    return Qvt(f);
  };
  struct Row {
    std::string datagram;
    const char* reported;  // the alarm event, or null
  };
  // For 121, field 20 picks the type (1 gives 35, 9 gives 123) and field 21 is the text's length:
  // 3 keeps "abc", while 999 yields just the "lie" that is there. For 125 the reported key is
  // field 19 and the length comes next, so 2 cuts "xyz" to "xy", yet the answer still carries K6.
  // The repeats of 122 and 124 are reported again. An empty key is answered but not reported.
  const std::vector<Row> rows = {
      {alarm(10, "V121", "K1", {"250131 235900", "1", "3", "abc"}), "alarm:dev1:35:K1:abc:0"},
      {alarm(11, "V121", "K1", {"250131 235900", "1", "3", "abc"}), nullptr},
      {alarm(12, "V121", "K2", {"250131 235900", "9", "999", "lie"}), "alarm:dev1:123:K2:lie:0"},
      {alarm(13, "V123", "K3", {"250131 235900"}), "alarm:dev1:38:K3::0"},
      {alarm(14, "V123", "K3", {"250131 235900"}), nullptr},
      {alarm(15, "V122", "K4", {"250131 235900"}), "alarm:dev1:37:K4::0"},
      {alarm(16, "V122", "K4", {"250131 235900"}), "alarm:dev1:37:K4::0"},
      {alarm(17, "V124", "K5", {}), "alarm:dev1:121:K5::0"},
      {alarm(18, "V124", "K5", {}), "alarm:dev1:121:K5::0"},
      {alarm(19, "V125", "K6", {"G7", "2", "xyz"}), "alarm:dev1:122:G7:xy:0"},
      {alarm(20, "V121", "", {"250131 235900", "1", "3", "abc"}), nullptr},
  };
  std::size_t expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.datagram);
    // The answer is awaited before the next row goes out, so the rows are handled in order and a
    // repeat does follow its first alarm.
    const std::vector<std::string> r = Ask(fd, row.datagram);
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[1], "C100");
    EXPECT_EQ(r[8], Fields(row.datagram).at(18));
    // There is no wait for an event that must not come. One that came after all would make the
    // count too high at the next reported row, or at the check after the loop.
    if (row.reported == nullptr) continue;
    ++expected;
    const std::vector<std::string> seenAlarms = WaitEvents("alarm:", expected);
    ASSERT_EQ(seenAlarms.size(), expected);
    EXPECT_EQ(seenAlarms.back(), row.reported);
  }
  EXPECT_EQ(Events("alarm:").size(), expected);
}

TEST_F(TextParsersTest, QvtDatagramsFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kReports = 20;
  std::vector<int> sockets;
  for (int d = 0; d < kThreads; ++d) sockets.push_back(QvtLoggedIn("q" + std::to_string(d)));
  // Every login also reports a state, at longitude 113.5. These must all have arrived before the
  // list is cleared, or a late one would fail the longitude check below.
  WaitEvents("running:", kThreads);
  {
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const sockaddr_in to = tarnel_test::Loopback(udpPort_);
      for (int i = 1; i <= kReports; ++i) {
        // Each device reports its own longitude: 100 + its number.
        const std::string datagram = Qvt(State(i, "V114", "q" + std::to_string(t), std::to_string(100 + t)));
        ::sendto(sockets[static_cast<std::size_t>(t)], datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> seen = WaitEvents("running:", kThreads * kReports, 5000);
  // 8 devices with 20 reports each make 160, so more than 80 must arrive. The wait above gives up
  // after 5 s if some were lost.
  EXPECT_GT(seen.size(), static_cast<std::size_t>(kThreads * kReports / 2)) << "UDP may drop a few";
  for (const std::string& e : seen) {
    // "running:q" takes indexes 0 to 8, so the device number starts at 9. In
    // "running:q3:103000000:..." the colon is at 10, the device is 3 and the nine digits after the
    // colon must be 103000000. A mix-up between devices would show as another number.
    const std::size_t colon = e.find(':', 9);
    const int device = std::stoi(e.substr(9, colon - 9));
    EXPECT_EQ(e.substr(colon + 1, 9), std::to_string(100 + device) + "000000") << e;
  }
}

// Any sender can name any device: a flood of made-up ids from many ports leaves nothing that grows
// for good, neither a traffic count (an entry stays until the application asks for that very id) nor
// a pile of refused logins' records.
TEST_F(TextParsersTest, QvtFloodOfMadeUpIdsLeavesNothingBehind) {
  const int device = QvtLoggedIn("dev1");
  DWORD count = 0;
  // Empties the count of the login, so that the sum below starts from zero.
  CDevFlowMgr::GetInstance().GetFlow("dev1", &count);
  // Set after dev1 has logged in, so only the made-up devices are refused.
  accept_ = 0;
  std::vector<int> senders;
  for (int i = 0; i < 8; ++i) senders.push_back(UdpClient());
  // Twice the sweep interval, so that refused logins go past the point of a sweep and do not
  // merely stay below it.
  const int ghosts = 2 * CSignalServ::kRefusedSweepEvery;
  for (int i = 0; i < ghosts; ++i) {
    const int sender = senders[static_cast<std::size_t>(i) % senders.size()];
    const std::string id = "ghost" + std::to_string(i);
    // Each made-up id is tried both ways, as an unknown device's keepalive and as a refused login,
    // since either might leave an entry behind. Waiting for both answers means the datagrams have
    // been handled when the counts are read.
    ASSERT_EQ(Ask(sender, Qvt({"7", "V109", id, "", "250131 235959"})).at(1), "C500");
    ASSERT_EQ(Ask(sender, Qvt(State(1, "V101", id, "113.5", {"", "", ""}))).at(8), "0") << "refused";
  }
  const std::string keepAlive = Qvt({"8", "V109", "dev1", "", "250131 235959"});
  EXPECT_EQ(Ask(device, keepAlive).at(1), "C501");
  DWORD total = 0;
  EXPECT_TRUE(tarnel_test::WaitFor([&] {
    // Each read takes the count out, and the datagram and its answer may be counted at different
    // moments, so the parts are summed. A sum above the datagram's own size shows that the answer
    // was counted too.
    if (CDevFlowMgr::GetInstance().GetFlow("dev1", &count) != 0) total += count;
    return total > keepAlive.size();
  })) << "the device itself is counted, its datagram and the answer";

  for (int i = 0; i < ghosts; ++i)
    EXPECT_EQ(CDevFlowMgr::GetInstance().GetFlow("ghost" + std::to_string(i), &count), 0) << i;
  // At most one interval's worth of refused records may remain, plus one for dev1.
  EXPECT_LE(serv_.GetLoginCount(), static_cast<std::size_t>(CSignalServ::kRefusedSweepEvery) + 1);
}

// From another host than its login's, a logged-in device is refused, and its address, where its
// commands go, does not move there.
TEST_F(TextParsersTest, QvtDatagramsFromAnotherHostKeepTheDevicesAddress) {
  sockaddr_in home{};
  const int device = QvtLoggedIn("dev1", &home);
  sockaddr_in away{};
  const int stranger = UdpDevice(&away, "127.0.0.2");
  ASSERT_GE(stranger, 0);
  fds_.push_back(stranger);
  EXPECT_EQ(Ask(stranger, Qvt({"8", "V109", "dev1", "", "250131 235959"})).at(1), "C500");
  // A position usually gets no answer; here the refusal is one, so `Ask` has something to read.
  EXPECT_EQ(Ask(stranger, Qvt(State(9, "V114", "dev1", "100"))).at(1), "C500");
  // The true device is asked last, to show that the refused datagrams did not log it out.
  EXPECT_EQ(Ask(device, Qvt({"10", "V109", "dev1", "", "250131 235959"})).at(1), "C501");
  CDeviceLogin* record = serv_.FindDeviceLogin("dev1");
  ASSERT_NE(record, nullptr);
  // Both sides are in network byte order and are compared as they are.
  EXPECT_EQ(record->GetPeerAddr().sin_addr.s_addr, home.sin_addr.s_addr);
  EXPECT_EQ(record->GetPeerAddr().sin_port, home.sin_port);
  record->DelRef();
  // Longitude 100 was sent by the stranger alone, so it marks that report.
  EXPECT_TRUE(Events("running:dev1:100").empty());
}

// ---- YD ----

TEST_F(TextParsersTest, YdTcpLogin) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, YdPacket(1, Base64("dev1:x"))));
  // The answer is two packets back to back: a bare header, then 64 bytes made of a 20-byte header
  // and 44 of payload. Reading exactly 20 first keeps them apart.
  const std::string first = tarnel_test::RecvUpTo(fd, 20);
  const std::string second = tarnel_test::RecvUpTo(fd, 64);
  ASSERT_EQ(first.size(), 20u);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(first, YdPacket(1));
  EXPECT_EQ(Word(second, 0), 16u);
  EXPECT_EQ(Word(second, 16), 44u);
  EXPECT_EQ(Word(second, 20), 1u);
  EXPECT_EQ(Word(second, 24), 1u);
  EXPECT_STREQ(second.c_str() + 28, "10.1.2.3");
  // The port is stored low byte first: 204 + 25 * 256 = 6604. Without the casts to BYTE, 204 could
  // be read as a negative char and spoil the sum.
  EXPECT_EQ(static_cast<BYTE>(second[60]) | static_cast<BYTE>(second[61]) << 8, 6604);
  DevLoginInfo expect{};
  std::strcpy(expect.deviceId, "dev1");
  expect.infoFlag = expect.flag1 = expect.flag2 = 1;
  expect.deviceClass = 4;
  expect.protocolType = 8;
  expect.channels = 38;
  const DevLoginInfo seen = LastLogin();
  EXPECT_EQ(std::memcmp(&seen, &expect, sizeof expect), 0);

  // A heartbeat and an alarm 19 in one receive, a half third waiting.
  const std::string alarm20 = YdPacket(20);
  // Ten bytes are half a header, so the parser must handle the two whole packets and keep the rest
  // for the next receive.
  ASSERT_TRUE(SendAll(fd, YdPacket(5) + YdPacket(19) + alarm20.substr(0, 10)));
  EXPECT_EQ(tarnel_test::RecvUpTo(fd, 20), YdPacket(5));
  const std::vector<std::string> alarms = WaitEvents("alarm:dev1");
  ASSERT_EQ(alarms.size(), 1u);
  // Only the two ends are compared, as the key between them is new for each alarm. "::1" is an
  // empty text and parameter 1; command 20 gives parameter 5 below.
  EXPECT_EQ(alarms[0].substr(0, 13), "alarm:dev1:2:");
  EXPECT_EQ(alarms[0].substr(alarms[0].size() - 3), "::1");
  ASSERT_TRUE(SendAll(fd, alarm20.substr(10)));
  // The offset comes from the first alarm, so this relies on both keys being equally long.
  EXPECT_EQ(WaitEvents("alarm:dev1", 2).at(1).substr(alarms[0].size() - 3), "::5");
  EXPECT_TRUE(Quiet(fd)) << "alarms are not answered";
}

TEST_F(TextParsersTest, YdTcpRefusals) {
  struct Case {
    const char* name;
    std::string stream;
  };
  // Adding the 20-byte header to 0xFFFFFFF0 in 32 bits gives 4, which would make the packet look
  // complete; the length must be refused before such a sum is trusted.
  const std::vector<Case> cases = {
      {"no colon", YdPacket(1, Base64("dev1"))},
      {"two colons", YdPacket(1, Base64("dev1:x:y"))},
      {"payload of 4097", YdPacket(1, std::string(4097, 'A'))},
      {"length 0xFFFFFFF0", YdPacket(1, "", 0xFFFFFFF0u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Tcp();
    ASSERT_TRUE(SendAll(fd, c.stream));
    EXPECT_TRUE(Closed(fd)) << "closed, unanswered";
  }
  EXPECT_TRUE(Events("login:").empty());
  // A heartbeat before the login is not answered; after it, it is.
  auto [fd, conn] = acceptor_.Connect();
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  // The parser is set by hand so that a heartbeat can be the first thing it sees, without
  // depending on what the connection would choose from those bytes.
  conn->SetParser(std::make_unique<CSignParseYD>(conn, serv_, log_.Writer()), ZORV_PROTOCOL_TYPE_YD);
  ASSERT_TRUE(SendAll(fd, YdPacket(5)));
  EXPECT_TRUE(Quiet(fd));
  ASSERT_TRUE(SendAll(fd, YdPacket(1, Base64("dev3:x"))));
  // 84 bytes are both login answers, 20 + 64. They are read off completely so that the next 20 are
  // the heartbeat's answer.
  EXPECT_EQ(tarnel_test::RecvUpTo(fd, 84).size(), 84u);
  ASSERT_TRUE(SendAll(fd, YdPacket(5)));
  EXPECT_EQ(tarnel_test::RecvUpTo(fd, 20), YdPacket(5));
}

TEST_F(TextParsersTest, YdUdpPositionLogsIn) {
  const int fd = UdpClient();
  // The command letter works in either case. The ids differ in case too and count as two devices,
  // each with its own login.
  for (const char* letter : {"V", "v"}) {
    SCOPED_TRACE(letter);
    const std::string id = std::string("dev2") + letter;
    SendUdp(fd, Pack({"1", std::string(letter) + "114", id, "", "250131 235959", "1", "113.5", "22.5", "", "", "", "60",
                      "90", "0"},
                     "**dc"));
    const std::vector<std::string> running = WaitEvents("running:" + id);
    ASSERT_EQ(running.size(), 1u);
    // The packed time after the last colon is cut off before comparing.
    EXPECT_EQ(running[0].substr(0, running[0].rfind(':')), "running:" + id + ":113500000:22500000:60:90:1");
    EXPECT_EQ(Events("login:" + id).size(), 1u);
  }
  DevLoginInfo expect = YD_LoginInfo("dev2v");
  const DevLoginInfo seen = LastLogin();
  EXPECT_EQ(std::memcmp(&seen, &expect, sizeof expect), 0);
  // The expected record comes from the program's own `YD_LoginInfo`, so these two fields are also
  // checked against fixed numbers.
  EXPECT_EQ(seen.protocolType, 8);
  EXPECT_EQ(seen.channels, 38);
  // Online now: a second position is reported without a login.
  SendUdp(fd, Pack({"2", "V114", "dev2v", "", "250131 235959", "1", "114"}, "**dc"));
  // This packet ends after the longitude, and a position that short is still reported.
  EXPECT_EQ(WaitEvents("running:dev2v", 2).size(), 2u);
  EXPECT_EQ(Events("login:").size(), 2u);
  EXPECT_TRUE(Quiet(fd)) << "nothing is answered";

  // From another host the position is a login again, which the application sees and can refuse;
  // refused, the device's address stays where its commands go.
  sockaddr_in away{};
  const int stranger = UdpDevice(&away, "127.0.0.2");
  ASSERT_GE(stranger, 0);
  fds_.push_back(stranger);
  CDeviceLogin* record = serv_.FindDeviceLogin("dev2v");
  ASSERT_NE(record, nullptr);
  // Copied before the stranger sends, to compare with the address afterwards.
  const sockaddr_in home = record->GetPeerAddr();
  accept_ = 0;
  SendUdp(stranger, Pack({"3", "V114", "dev2v", "", "250131 235959", "1", "115"}, "**dc"));
  EXPECT_EQ(WaitEvents("login:dev2v", 2).size(), 2u);
  // Still two: the refused login's position is not reported.
  EXPECT_EQ(Events("running:dev2v").size(), 2u);
  EXPECT_EQ(record->GetPeerAddr().sin_addr.s_addr, home.sin_addr.s_addr);
  EXPECT_EQ(record->GetPeerAddr().sin_port, home.sin_port);
  record->DelRef();
}

// ---- Unimv ----

std::string Announce(const std::string& cseq, const std::string& mac = "0011AABB", const std::string& session = "s1") {
  return "ANNOUNCE rtsp://10.0.0.5/reg RTSP/1.0\r\nCSeq: " + cseq +
         "\r\nContent-Type: application/reg\r\nDevice-Mac: " + mac + "\r\nSession: " + session + "\r\n\r\n";
}
std::string Message(const std::string& cseq, const std::string& type, const std::string& body) {
  std::string m = "SET_PARAMETER rtsp://10.0.0.5 RTSP/1.0\r\nCSeq: " + cseq + "\r\n";
  // An empty type or body leaves its header out altogether, so a message with neither is a bare
  // keepalive.
  if (!type.empty()) m += "Content-Type: " + type + "\r\n";
  if (!body.empty()) m += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return m + "\r\n" + body;
}
std::string ReadAnswer(int fd) { return tarnel_test::RecvTextMessage(fd); }

TEST_F(TextParsersTest, UnimvRegistrationAndReports) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, Announce("7")));
  // The first two servers carry the port set in SetUp, while the third has 9909, which the test
  // does not set.
  const std::string servers = "dispatch-10.1.2.3,:6604\r\nspeek-10.1.2.3,:6604\r\nrecord-10.1.2.3,:9909\r\n";
  EXPECT_EQ(ReadAnswer(fd), "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: s1\r\nContent-Type: application/servers\r\n"
                            "Content-Length: " + std::to_string(servers.size()) + "\r\n\r\n" + servers);
  DevLoginInfo expect{};
  std::strcpy(expect.deviceId, "0011AABB");
  expect.infoFlag = expect.flag1 = expect.flag2 = expect.deviceClass = 1;
  expect.protocolType = 9;
  expect.channels = 0x2A;
  const DevLoginInfo seen = LastLogin();
  EXPECT_EQ(std::memcmp(&seen, &expect, sizeof expect), 0);

  // A keepalive.
  ASSERT_TRUE(SendAll(fd, Message("8", "", "")));
  // The message names no session; the "s1" in the answer is remembered from the registration.
  EXPECT_EQ(ReadAnswer(fd), "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: s1\r\n\r\n");
  // GPS: one report with the whole state, after a body that came in two pieces.
  const std::string gps = Message(
      "9", "application/alarm", "TYPE=GPSDATA;VALID=0;LAGITUDE=22.5;LONGITUDE=113.25;DATE=20250131;TIME=235959;DIRECTION=90");
  // The last five bytes, "ON=90", are held back. Content-Length tells the parser that the body is
  // incomplete, so it must neither answer nor report yet.
  ASSERT_TRUE(SendAll(fd, gps.substr(0, gps.size() - 5)));
  EXPECT_TRUE(Quiet(fd)) << "the body is not whole";
  EXPECT_TRUE(Events("running:").empty());
  ASSERT_TRUE(SendAll(fd, gps.substr(gps.size() - 5)));
  EXPECT_EQ(ReadAnswer(fd), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: s1\r\n\r\n");
  // The status 3459 expected below is 1 + 2 + 128 + 256 + 1024 + 2048. Bit 0 is set although VALID
  // is 0, and the speed is 0 because the body has none. The 5 is the weekday, a Friday.
  const std::string packed = std::to_string(PackTime(SYSTEMTIME{2025, 1, 5, 31, 23, 59, 59, 0}));
  // Bits 0 (VALID present), 1, 7, 8, 10, 11.
  EXPECT_EQ(WaitEvents("running:"), std::vector<std::string>{"running:0011AABB:113250000:22500000:0:90:3459:" + packed});
  // An alarm body.
  ASSERT_TRUE(SendAll(fd, Message("10", "application/alarm", "alarmType: 3\r\n")));
  EXPECT_EQ(ReadAnswer(fd), "RTSP/1.0 200 OK\r\nCSeq: 10\r\nSession: s1\r\n\r\n");
  const std::vector<std::string> alarms = WaitEvents("alarm:");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].substr(0, 17), "alarm:0011AABB:2:") << alarms[0];
  EXPECT_EQ(Events("running:").size(), 1u);
}

TEST_F(TextParsersTest, UnimvClosings) {
  struct Case {
    const char* name;
    std::string stream;
  };
  const std::string body(65537, 'x');
  // The first two cases come before any registration, and the third passes 4100 characters without
  // a blank line. The others register first, so that only the length can be the reason for
  // closing. 4294967295 is 2^32 - 1, and adding 1 in 32 bits gives 0. "1x" is followed by one
  // byte, so a reader that stopped at the first non-digit would find a complete body.
  const std::vector<Case> cases = {
      {"a message before the registration", "ANNOUNCE rtsp://x RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
      {"an alarm before the registration", "ANNOUNCE x\r\nCSeq: 1\r\nContent-Type: application/alarm\r\n\r\n"},
      {"a header without an end", "ANNOUNCE " + std::string(4100, 'h')},
      {"a body over the cap", Announce("1") + "X y RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 65537\r\n\r\n"},
      {"a length that would wrap", Announce("1") + "X y RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 4294967295\r\n\r\n"},
      {"a negative length", Announce("1") + "X y RTSP/1.0\r\nCSeq: 2\r\nContent-Length: -1\r\n\r\n"},
      {"a length that is no number", Announce("1") + "X y RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 1x\r\n\r\nx"},
      {"an empty length", Announce("1") + "X y RTSP/1.0\r\nCSeq: 2\r\nContent-Length:\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Tcp();
    ASSERT_TRUE(SendAll(fd, c.stream));
    EXPECT_TRUE(Closed(fd));
  }
  // The session text is cut to 31 characters.
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, Announce("3", "M2", std::string(40, 's'))));
  // The line end is part of the search, so a session longer than 31 characters would not match.
  EXPECT_NE(ReadAnswer(fd).find("Session: " + std::string(31, 's') + "\r\n"), std::string::npos);
}

// ---- Through the login service ----

TEST(TextParsersLoginService, DevicesOnTcpAndUdp) {
  LoginServiceKit service;
  ASSERT_TRUE(service.Start());
  const int udp = service.UdpClient();
  ASSERT_GE(udp, 0);
  ASSERT_TRUE(service.SendUdp(udp, Qvt(State(1, "V101", "qvt1", "101", {"", "", ""}))));
  char b[2048];
  // Waiting for the login's answer makes sure the device is known before its position is sent.
  ASSERT_GT(::recv(udp, b, sizeof b, 0), 0);
  ASSERT_TRUE(service.SendUdp(udp, Qvt(State(2, "V114", "qvt1", "102"))));
  // Sent from the same socket as the qvt device: the mark at the start, "**dc" or "%%dc", tells
  // the protocols apart, not the sender.
  ASSERT_TRUE(service.SendUdp(udp, Pack({"1", "V114", "ydu1", "", "250131 235959", "1", "103", "22.5"}, "**dc")));

  const int yd = service.Connect();
  ASSERT_GE(yd, 0);
  ASSERT_TRUE(SendAll(yd, YdPacket(1, Base64("ydt1:x"))));
  EXPECT_EQ(tarnel_test::RecvUpTo(yd, 84).size(), 84u);
  ASSERT_TRUE(SendAll(yd, YdPacket(20)));

  const int unimv = service.Connect();
  ASSERT_GE(unimv, 0);
  ASSERT_TRUE(SendAll(unimv, Announce("1", "UM1")));
  EXPECT_NE(ReadAnswer(unimv).find("200 OK"), std::string::npos);
  ASSERT_TRUE(SendAll(unimv, Message("2", "application/alarm", "TYPE=GPSDATA;LONGITUDE=104.5")));

  // Each position has its own longitude, 101 to 104, so an event shows which packet it came from.
  // The number after a login is the protocol type: 2 for qvt, 8 for YD, 9 for Unimv.
  for (const char* e : {"login:qvt1:2", "running:qvt1:101", "running:qvt1:102", "login:ydu1:8", "running:ydu1:103",
                        "login:ydt1:8", "login:UM1:9", "running:UM1:104"})
    EXPECT_TRUE(service.Has(e)) << e;
  // The alarm's key is made afresh for each alarm.
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return service.Count("alarm:ydt1:2:5:") == 1; }));
}

}  // namespace
