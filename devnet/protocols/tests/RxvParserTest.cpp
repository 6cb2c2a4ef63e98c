// The Rxv signalling parser on signalling connections of the real pool over loopback: devices send
// text frames built by the test, read the answers at their end and the test's callbacks see what the
// application would. The protocol choice of the connection picks the parser from the first bytes.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RxvFrames.h"
#include "SignTestUtil.h"
#include "LoginServiceKit.h"
#include "ZorvTestLog.h"
#include "compat/Sync.h"
#include "protocols/SignParseRxv.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"

namespace {

using namespace rxv_test;
using tarnel_test::SendAll;
using tarnel_test::StartedPool;

// A 42-field login: the report fields, the plate (30) and the network fields 31-41.
std::vector<std::string> Login(const std::string& id, const std::vector<std::string>& network, int serial = 1,
                               const std::string& kind = "V101") {
  std::vector<std::string> f = Report(serial, kind, id, TimeText());
  // Report() fills fields 0 to 23. Padding to 30 leaves 24 to 29 empty, so the plate lands on
  // index 30 and network[i] on index 31 + i. The eleven entries of kNetwork end at 41, which gives
  // 42 fields, while an empty network list gives 31, the shortest login of this shape that is
  // still answered.
  f.resize(30);
  f.push_back("P-1234");
  f.insert(f.end(), network.begin(), network.end());
  return f;
}
// The alarm time is fixed, unlike the frame time from TimeText(), so the packed word expected of
// an alarm is a constant: Packed(25, 1, 31, 12, 0, 0).
const char kAlarmTime[] = "250131 120000";
// Entry i is login field 31 + i: network type 2, name "cmnet", then 33 to 36 as "4", "2", "3",
// "9", the plate in 37, two texts in 38 and 39, "TERM1" in 40 and the zone in 41. The four numbers
// differ so that a swapped pair shows in the checks.
const std::vector<std::string> kNetwork = {"2", "cmnet", "4", "2", "3", "9", "PLATE9", "desc", "ription", "TERM1", "5"};

// One call of the login callback, held by value, so a test can look at it after the callback has
// returned. A default one has network type 0 and an empty name.
struct LoginSeen {
  DevLoginInfo info;
  int netType;
  std::string name;
};

// Callbacks turn what they get into "kind:device:values" strings in events_, or copy it into
// logins_ and alarms_. A test sends a frame, reads the answer on its socket and then looks for the
// string. m_ guards what callbacks and test share, because the callbacks run while the test body
// goes on.
class RxvParserTest : public ::testing::Test {
 protected:
  // The callbacks are set before the acceptor listens and before the UDP handle is bound, so no
  // frame can arrive while one is still missing. Each gets the fixture itself as its user pointer
  // and casts it back.
  void SetUp() override {
    // With the manual tick in place the keepalive, notice and serial check intervals pass when a
    // test calls Advance(), not with real time. A pause in Quiet() therefore does not make a
    // keepalive due.
    tick_.Install();
    ASSERT_EQ(pool_.rc(), 0);
    serv_.SetDevLoginCB(this, &OnLogin);
    serv_.SetDevLogoutCB(this, [](const char* id, VehicleState*, ZorvAppHandle app, int del, void* u) {
      static_cast<RxvParserTest*>(u)->Event("logout:" + std::string(id) + ":" + std::to_string(app) + ":" +
                                            std::to_string(del));
    });
    serv_.SetVehicleRunningCB(this, [](ZorvAppHandle, const char* id, VehicleState* s, void* u) {
      static_cast<RxvParserTest*>(u)->Event("running:" + std::string(id) + ":" + std::to_string(s->longitude) + ":" +
                                            std::to_string(s->netType()));
    });
    serv_.SetCheckAuthSerialCB(this,
                               [](ZorvAppHandle, BYTE type, BYTE factory, const char* id, const char* serial, void* u) {
                                 auto* self = static_cast<RxvParserTest*>(u);
                                 self->Event("serial:" + std::string(id) + ":" + std::to_string(type) + ":" +
                                             std::to_string(factory) + ":" + serial);
                                 return self->serialResult_.load();
                               });
    serv_.SetDeviceNotifyCB(this, [](ZorvAppHandle, const char* id, int kind, sockaddr_in* address, DWORD, void* u) {
      // For this notice the address argument holds the bytes of a SYSTEMTIME, so they are copied
      // into one instead of being read as a socket address. Year and second go into the event.
      SYSTEMTIME t;
      std::memcpy(&t, address, sizeof t);
      static_cast<RxvParserTest*>(u)->Event("notify:" + std::string(id) + ":" + std::to_string(kind) + ":" +
                                            std::to_string(t.wYear) + "-" + std::to_string(t.wSecond));
    });
    serv_.SetReadDownFileInfoCB(this, [](ZorvAppHandle, const char*, void* record, void* u) {
      auto* self = static_cast<RxvParserTest*>(u);
      // The test fills downFile_ while connections are already running, so the whole record is
      // copied out under the same lock.
      std::lock_guard<std::mutex> lock(self->m_);
      std::memcpy(record, &self->downFile_, sizeof self->downFile_);
      return 1;
    });
    serv_.SetHardwareStatusCB(this, [](ZorvAppHandle, const char* id, void* record, void* u) {
      auto* self = static_cast<RxvParserTest*>(u);
      const auto* s = static_cast<const DeviceStatusRecord*>(record);
      self->Event("status:" + std::string(id) + ":" + s->text3 + ":" + std::to_string(s->diskCount) + ":" +
                  std::to_string(s->disks[0].total) + ":" + std::to_string(s->status17));
    });
    serv_.SetNetworkStatusCB(
        this, [](ZorvAppHandle, const char* id, DevLoginInfo* info, BYTE type, char* name, void* u) {
          static_cast<RxvParserTest*>(u)->Event("network:" + std::string(id) + ":" + std::to_string(type) + ":" + name +
                                                ":" + info->plate + ":" + std::to_string(info->channels));
        });
    serv_.SetTransparentPortCB(
        this, [](ZorvAppHandle, const char* id, DWORD* when, int kind, const BYTE* data, int length, void* u) {
          std::string hex;
          // At most eight bytes are spelled out and the true length follows as its own part, so a
          // 1024-byte call still gives a short event. A length of 0 leaves the hex part empty, as
          // in "transparent:m1:0::0:1". The last part is 1 when the time word is not zero.
          for (int i = 0; i < std::min(length, 8); ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", data[i]);
            hex += b;
          }
          static_cast<RxvParserTest*>(u)->Event("transparent:" + std::string(id) + ":" + std::to_string(kind) + ":" +
                                                hex + ":" + std::to_string(length) + ":" + std::to_string(*when != 0));
        });
    serv_.SetConfigurationCB(this, [](ZorvAppHandle, const char* id, int kind, void* in, void* out, void* u) {
      auto* self = static_cast<RxvParserTest*>(u);
      std::int32_t length;
      // Both blocks start with a four-byte length and the data follows at offset 4. The length is
      // copied out with memcpy, which needs no alignment of the void pointer.
      std::memcpy(&length, in, 4);
      // The length is held at 0 or above before the cast; a negative one would become a huge
      // size_t and the string constructor would fail.
      self->Event("config:" + std::string(id) + ":" + std::to_string(kind) + ":" + std::to_string(length) + ":" +
                  std::string(static_cast<const char*>(in) + 4, static_cast<std::size_t>(std::max(length, 0))));
      std::lock_guard<std::mutex> lock(self->m_);
      std::memcpy(out, &self->configAnswerLength_, 4);
      // The data is filled with 1024 'z' whatever length is announced. How much of it comes back
      // in the answer then depends on the length alone: 3 gives "zzz" and 5000 must give no more
      // than the 1024 bytes written here.
      std::memset(static_cast<char*>(out) + 4, 'z', 1024);
    });
    serv_.SetAlarmServiceCB(this, [](ZorvAppHandle, const char*, DevAlarmRecord* alarm, void* u) {
      auto* self = static_cast<RxvParserTest*>(u);
      std::lock_guard<std::mutex> lock(self->m_);
      self->alarms_.push_back(*alarm);
      return 1;
    });
    serv_.SetDownFileCompleteCB(this, [](ZorvAppHandle, const char* id, DWORD a, DWORD b, DWORD c, void* u) {
      static_cast<RxvParserTest*>(u)->Event("downfile:" + std::string(id) + ":" + std::to_string(a) + ":" +
                                            std::to_string(b) + ":" + std::to_string(c));
    });
    // The factory runs for the acceptor's connections, so each one made here reports to this
    // fixture's serv_ and writes to its log.
    acceptor_.make = [this] { return std::make_unique<CSignConnTcp>(log_.Writer(), &serv_); };
    ASSERT_EQ(acceptor_.Listen(), 0);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The port
    // picked is read back below and SendUdp() aims at it.
    ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udpHandle_), 0);
    udp_.BindConn(udpHandle_);
    udpPort_ = tarnel_test::Port(udpHandle_);
  }
  // Listening and the pool are stopped before the records and connections are taken apart. Records
  // then let go of their connections and connections of their records, so neither side keeps the
  // other, and the test's own sockets are closed last.
  void TearDown() override {
    TARNEL_CloseUdpListen(udpHandle_);
    TARNEL_StopTarnel();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
    for (int fd : fds_) ::close(fd);
  }

  // The application's side of a login. It notes what it was given, may replace the reply text,
  // hands out application handle 77, which later shows in the logout events, and returns
  // acceptLogin_: 1 accepts, 0 refuses.
  static int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE netType,
                              const char* name, char* inOut, ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<RxvParserTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->logins_.push_back({*info, netType, name});
    // The text is noted before the copy below overwrites it in the same buffer. The "tqvt" case
    // checks that it came in as "A".
    self->replyTexts_.push_back(inOut);
    if (!self->loginReply_.empty()) std::strcpy(inOut, self->loginReply_.c_str());
    *handle = 77;
    return self->acceptLogin_.load();
  }
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
  }
  // The first event beginning with `prefix`, waited for; "" when none came.
  std::string WaitEvent(const std::string& prefix, int ms = 3000) {
    // Events are not used up by a match. A prefix that fits an earlier event returns that one at
    // once, so tests give each report its own longitude or clear events_ before they wait for the
    // same kind again.
    std::string found;
    tarnel_test::WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(m_);
          for (const std::string& e : events_)
            if (e.compare(0, prefix.size(), prefix) == 0) {
              found = e;
              return true;
            }
          return false;
        },
        ms);
    return found;
  }
  // This counts what is there now and does not wait. A count of 0 means something only after a
  // later event, an answer or Quiet() has shown that the frame in question was handled.
  std::size_t CountEvents(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    for (const std::string& e : events_) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  LoginSeen LastLogin() {
    std::lock_guard<std::mutex> lock(m_);
    // With no login yet the default value is returned, because back() on an empty vector is
    // undefined. A missing login then fails the checks instead of crashing the test.
    return logins_.empty() ? LoginSeen{} : logins_.back();
  }
  std::size_t LoginCount() {
    std::lock_guard<std::mutex> lock(m_);
    return logins_.size();
  }

  int Tcp() {
    auto [fd, conn] = acceptor_.Connect();
    EXPECT_GE(fd, 0);
    // The socket is kept for TearDown() to close, so a test may leave at any ASSERT without
    // closing it.
    fds_.push_back(fd);
    return fd;
  }
  int UdpClient() {
    sockaddr_in at{};
    const int fd = UdpDevice(&at);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void SendUdp(int fd, const std::string& datagram) {
    // The whole string goes out as one datagram. Two packed frames joined by '+' therefore reach
    // the parser together, which the notice test uses.
    const sockaddr_in to = tarnel_test::Loopback(udpPort_);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  static std::string ReadDatagram(int fd) {
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    // A failed receive gives an empty string. Fields() makes no fields of it, so an .at() on the
    // result throws and the test fails at that place.
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
  }
  // Logs `id` in over a new TCP connection and reads the answer.
  int TcpLoggedIn(const std::string& id) {
    const int fd = Tcp();
    EXPECT_TRUE(SendAll(fd, Pack(Login(id, kNetwork))));
    // The login answer is read here, so the next frame read from the socket belongs to what the
    // test sends next. Field 8 is "1" for an accepted login.
    const std::vector<std::string> r = Fields(ReadFrame(fd));
    EXPECT_EQ(r.size(), 10u);
    if (r.size() > 8) {
      EXPECT_EQ(r[8], "1");
    }
    return fd;
  }
  // Sends one frame and reads the answer's parameters (fields 8 on).
  std::vector<std::string> AskTcp(int fd, const std::vector<std::string>& fields) {
    EXPECT_TRUE(SendAll(fd, Pack(fields)));
    std::vector<std::string> r = Fields(ReadFrame(fd));
    EXPECT_GE(r.size(), 8u) << "no answer to " << fields[1];
    // Leaving here keeps the checks below from indexing past a missing or short answer. The empty
    // result then fails the caller's comparison too.
    if (r.size() < 8) return {};
    // An answer repeats the serial, kind and time of its request in fields 0, 5 and 6, under its
    // own kind "C100" and with "0" in field 7. The request needs at least five fields for this,
    // and its own parameters come back from index 8 on.
    EXPECT_EQ(r[0], fields[0]);
    EXPECT_EQ(r[1], "C100");
    EXPECT_EQ(r[5], fields[1]);
    EXPECT_EQ(r[6], fields[4]);
    EXPECT_EQ(r[7], "0");
    return std::vector<std::string>(r.begin() + 8, r.end());
  }
  // The record found comes with a reference that the caller gives back with DelRef() when done.
  // Tests that use it check for null first where the device might be unknown.
  CDeviceLogin* Record(const std::string& id) { return serv_.FindDeviceLogin(id); }
  // The alarms reported so far, taken.
  std::vector<DevAlarmRecord> TakeAlarms() {
    std::lock_guard<std::mutex> lock(m_);
    // The list is swapped for an empty one under the lock, so the next call returns just the
    // alarms raised after this one.
    return std::exchange(alarms_, {});
  }

  compat::ManualTick tick_{100000};
  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse: serv_ takes the writer of log_, and udp_ takes both, so neither may be declared
  // before what it uses.
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  StartedPool pool_;
  CSignConnUdp udp_{log_.Writer(), &serv_};
  ConnHandle udpHandle_ = nullptr;
  std::uint16_t udpPort_ = 0;
  std::vector<int> fds_;

  // m_ covers the lists, downFile_ and configAnswerLength_. It is not recursive: a test that holds
  // it must not call WaitEvent(), CountEvents(), LastLogin() or TakeAlarms(). The two callback
  // results are atomic, so a test can change them between frames without the lock.
  std::mutex m_;
  std::atomic<int> acceptLogin_{1};
  std::atomic<int> serialResult_{1};
  std::string loginReply_;
  std::vector<LoginSeen> logins_;
  std::vector<std::string> replyTexts_;
  std::vector<std::string> events_;
  std::vector<DevAlarmRecord> alarms_;
  DownFileInfoRecord downFile_{};
  // The length the configuration callback announces for its answer. The default 3 makes the
  // answered data "zzz".
  std::int32_t configAnswerLength_ = 3;
};

// The answer is read first and the block handed to the application after it. The id shows the
// difference: the answer repeats "Dev-A" as sent, while the login block, the events and the record
// use "dev-a".
TEST_F(RxvParserTest, LoginOverTcpFillsTheLoginBlock) {
  const int fd = Tcp();
  const std::vector<std::string> login = Login("Dev-A", kNetwork, 7);
  ASSERT_EQ(login.size(), 42u);
  ASSERT_TRUE(SendAll(fd, Pack(login)));
  const std::vector<std::string> r = Fields(ReadFrame(fd));
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], "7");
  EXPECT_EQ(r[1], "C100");
  EXPECT_EQ(r[2], "Dev-A") << "echoed as sent";
  // 'YYMMDD hhmmss' is 6 + 1 + 6 = 13 characters.
  EXPECT_EQ(r[4].size(), 13u);
  EXPECT_EQ(r[5], "V101");
  EXPECT_EQ(r[6], login[4]);
  EXPECT_EQ(r[7], "0");
  EXPECT_EQ(r[8], "1");
  EXPECT_EQ(r[9], "");

  ASSERT_EQ(LoginCount(), 1u);
  const LoginSeen seen = LastLogin();
  // The block is read by byte offset and not by member name, so this test also pins its layout: a
  // member moved or resized in DevLoginInfo fails here even if the parser fills it correctly by
  // name.
  const auto* b = reinterpret_cast<const BYTE*>(&seen.info);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 96), "dev-a");
  EXPECT_EQ(b[128], 1);
  EXPECT_EQ(b[129], 3) << "factory code, field 35";
  EXPECT_EQ(b[130], 9) << "field 36";
  EXPECT_EQ(b[131], 1);
  EXPECT_EQ(b[132], 1);
  EXPECT_EQ(b[133], 4);
  EXPECT_EQ(b[134], 1);
  // The low five bits hold the channels and the bits above them the model: 4 | 2 << 5 is 68.
  // Sending 4 and 2 shows which field goes to which part.
  EXPECT_EQ(b[135], 4 | 2 << 5) << "channels from field 33, model variant from 34";
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 136), "PLATE9");
  // Fields 38 and 39 arrive as "desc" and "ription" and are joined with '|' into one text.
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 0), "desc|ription");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 64), "TERM1");
  // 11 is 5 << 1 | 1: the valid mark sits in the lowest bit and the zone above it.
  EXPECT_EQ(b[171], 11) << "zone 5, valid";
  EXPECT_EQ(seen.netType, 2);
  EXPECT_EQ(seen.name, "cmnet");
  // Report() sends 113 degrees and 30 minutes. That is 113.5 degrees, or 113500000 in millionths,
  // and the last part is the network type from field 31.
  EXPECT_EQ(WaitEvent("running:dev-a"), "running:dev-a:113500000:2");
  EXPECT_TRUE(log_.Has("CSignParseRxv[dev-a]::GetNetworkInfo ZoneValid:-1, Zone:5"));

  CDeviceLogin* record = Record("dev-a");
  ASSERT_NE(record, nullptr);
  int zone = 0;
  EXPECT_TRUE(record->GetTimeZone(&zone));
  EXPECT_EQ(zone, 5);
  EXPECT_TRUE(record->IsOnline());
  record->DelRef();
  // Over TCP no alarm-server notice follows; a second login on the bound connection is not answered.
  ASSERT_TRUE(SendAll(fd, Pack(Login("dev-a", kNetwork, 8))));
  EXPECT_TRUE(Quiet(fd));
  EXPECT_EQ(LoginCount(), 1u);
}

// The cases share one fixture but use a connection and a device id of their own, so LastLogin() is
// the login just answered.
TEST_F(RxvParserTest, LoginVariants) {
  {
    SCOPED_TRACE("field 31 of two or more characters: factory code 1, no network information");
    const int fd = Tcp();
    ASSERT_TRUE(SendAll(fd, Pack(Login("g1", {"gprs", "x", "7", "7", "7", "7", "NOPE"}))));
    EXPECT_EQ(Fields(ReadFrame(fd)).at(8), "1");
    const LoginSeen seen = LastLogin();
    EXPECT_EQ(seen.info.factoryCode, 1);
    // 0x21 is 1 | 1 << 5 in the same packing. The 7s in fields 33 to 36 must not get through, and
    // the plate is the one from field 30, not the "NOPE" in field 37.
    EXPECT_EQ(seen.info.channels, 0x21);
    EXPECT_STREQ(seen.info.plate, "P-1234");
    EXPECT_EQ(seen.name, "");
  }
  {
    SCOPED_TRACE("31 fields and a second frame of network fields behind them");
    const int fd = Tcp();
    std::vector<std::string> login = Login("n1", {});
    ASSERT_EQ(login.size(), 31u);
    const std::string net = Pack({"1", "wlan", "6", "1"});
    // Both frames go out in one send. The network values come from the frame behind the login:
    // type 1, name "wlan" and 6 | 1 << 5 = 38 for channels and model.
    ASSERT_TRUE(SendAll(fd, Pack(login) + net));
    EXPECT_EQ(Fields(ReadFrame(fd)).at(8), "1");
    const LoginSeen seen = LastLogin();
    EXPECT_STREQ(seen.info.deviceId, "n1");
    EXPECT_EQ(seen.netType, 1);
    EXPECT_EQ(seen.name, "wlan");
    EXPECT_EQ(seen.info.channels, 6 | 1 << 5) << "channels 3, then the second frame's";
  }
  {
    SCOPED_TRACE("\"tqvt\": the reply text, and model before channels, field 36 before 35");
    loginReply_ = "tok-1";
    const int fd = Tcp();
    std::string first = Pack(Login("q1", kNetwork));
    // Replacing the four marker bytes leaves the length digits valid, since they count just the
    // body. ReadFrame() looks for "$$dc", so the answer to this login has to come with the plain
    // marker.
    first.replace(0, 4, "tqvt");
    ASSERT_TRUE(SendAll(fd, first));
    const std::vector<std::string> r = Fields(ReadFrame(fd));
    // One field more than the ten of a plain login: the application's reply text follows as field
    // 10.
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[8], "1");
    EXPECT_EQ(r[9], "");
    EXPECT_EQ(r[10], "tok-1");
    const LoginSeen seen = LastLogin();
    // For this marker field 33 is the model and 34 the channels, so the same "4" and "2" give 2 |
    // 4 << 5 = 130 instead of 68. Fields 35 and 36 change places likewise.
    EXPECT_EQ(seen.info.channels, 2 | 4 << 5);
    EXPECT_EQ(seen.info.factoryCode, 9);
    EXPECT_EQ(seen.info.secondCode, 3);
    // The lock is taken after LastLogin(), which locks m_ itself; the other way round the test
    // would lock up.
    std::lock_guard<std::mutex> lock(m_);
    EXPECT_EQ(replyTexts_.back(), "A") << "the callback finds \"A\" in the reply text";
  }
  {
    SCOPED_TRACE("\"88dc\" first frame in three receives: logged in once whole, the id's case kept");
    loginReply_.clear();
    const int fd = Tcp();
    std::string first = Pack(Login("QdL-7", kNetwork, 3, "V999"));
    first.replace(0, 4, "88dc");
    const std::string next = Pack(Report(4, "V114", "qdl-7", TimeText(1), 120));
    const std::string all = first + next;
    // The pieces are bytes 0 to 5, 6 to 39 and the rest. The first cut falls inside the length
    // digits, which are bytes 4 to 7, and the second inside the body, so the parser has to wait
    // both times. The last piece also brings the report behind the login.
    for (std::size_t at : {std::size_t{0}, std::size_t{6}, std::size_t{40}}) {
      const std::size_t end = at == 40 ? all.size() : at == 6 ? 40 : 6;
      ASSERT_TRUE(SendAll(fd, all.substr(at, end - at)));
      if (end < first.size()) {
        EXPECT_TRUE(Quiet(fd, 100));
      }
    }
    const std::vector<std::string> r = Fields(ReadFrame(fd));
    // Eleven fields also for this marker, though the reply text is now empty.
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[2], "QdL-7");
    EXPECT_EQ(r[8], "1");
    EXPECT_EQ(LastLogin().info.deviceId, std::string("QdL-7"));
    // The report behind it names the device in lower case and still reaches its record.
    EXPECT_EQ(WaitEvent("running:QdL-7:120"), "running:QdL-7:120500000:2");
  }
}

TEST_F(RxvParserTest, StreamFramingAndRefusals) {
  const int fd = Tcp();
  // Before any login: a report gets nothing, garbage and a marker without its '#' are skipped.
  ASSERT_TRUE(SendAll(fd, Pack(Report(1, "V114", "s1", TimeText()))));
  EXPECT_TRUE(Quiet(fd));
  std::string login = Pack(Login("s1", kNetwork));
  // The digits 0004 cover ",abc", so the '#' would have to follow there, but an 'X' does. The
  // parser must drop this head and still find the login, whose first 20 bytes come in the same
  // send.
  ASSERT_TRUE(SendAll(fd, "garbage$$dc0004,abcX" + login.substr(0, 20)));
  EXPECT_TRUE(Quiet(fd));
  // The rest of the login is followed by two stray bytes and two whole reports, so the parser has
  // to find the next marker again after a good frame.
  ASSERT_TRUE(SendAll(fd, login.substr(20) + "xx" + Pack(Report(2, "V114", "s1", TimeText(1), 114)) +
                              Pack(Report(3, "C114", "s1", TimeText(2), 115))));
  EXPECT_EQ(Fields(ReadFrame(fd)).at(8), "1");
  EXPECT_EQ(WaitEvent("running:s1:114"), "running:s1:114500000:2");
  // The pause gives the 'C' frame time to be handled, because the count below does not wait for
  // it.
  EXPECT_TRUE(Quiet(fd));
  EXPECT_EQ(CountEvents("running:s1:115"), 0u) << "a 'C' frame from a device is ignored";

  // Another device's frames on a bound connection are dropped, logged once.
  ASSERT_TRUE(SendAll(fd, Pack(Report(4, "V114", "other", TimeText(3), 116)) +
                              Pack(Report(5, "V114", "OTHER", TimeText(4), 117)) +
                              Pack(Report(6, "V114", "S1", TimeText(5), 118))));
  // The report with longitude 118 was sent last in the same stream. Once it has been seen, the two
  // before it have been dealt with, so the zero count below is a real result.
  EXPECT_EQ(WaitEvent("running:s1:118").empty(), false) << "the case of the id does not matter";
  EXPECT_EQ(CountEvents("running:s1:116") + CountEvents("running:s1:117"), 0u);
  const std::string text = log_.Text();
  const std::string line = "CSignParseRxv[s1]::AnalyzeProtocol Other device other dropped";
  EXPECT_NE(text.find(line), std::string::npos);
  // First and last find agree when the line occurs exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));

  // Logged out, then refused at the next login from the saved one: 'C500' and the connection goes.
  EXPECT_TRUE(AskTcp(fd, Report(7, "V110", "s1", TimeText(6))) == std::vector<std::string>{""});
  EXPECT_EQ(WaitEvent("logout:s1"), "logout:s1:77:0");
  // The device is logged out but its connection stays bound, so the next report makes the parser
  // log it in again and ask the callback, which now refuses.
  acceptLogin_ = 0;
  ASSERT_TRUE(SendAll(fd, Pack(Report(8, "V114", "s1", TimeText(7)))));
  const std::vector<std::string> refusal = Fields(ReadFrame(fd));
  ASSERT_EQ(refusal.size(), 5u);
  EXPECT_EQ(refusal[0], "0");
  EXPECT_EQ(refusal[1], "C500");
  EXPECT_EQ(refusal[2], "s1");
  EXPECT_TRUE(Closed(fd));

  // A refused login is answered 0 and the connection closed.
  const int other = Tcp();
  ASSERT_TRUE(SendAll(other, Pack(Login("s2", kNetwork))));
  EXPECT_EQ(Fields(ReadFrame(other)).at(8), "0");
  EXPECT_TRUE(Closed(other));
  // A login with fewer than 31 fields closes the connection unanswered.
  const int shortOne = Tcp();
  std::vector<std::string> cut = Login("s3", {});
  // An empty network list gives 31 fields. Taking off the plate leaves 30, one below the limit.
  cut.pop_back();
  ASSERT_TRUE(SendAll(shortOne, Pack(cut)));
  EXPECT_TRUE(Closed(shortOne));
}

// A head with damaged length digits: the whole frames behind it are reported as they arrive, and
// nothing is read from the damaged one.
TEST_F(RxvParserTest, DamagedLengthsHideNoLaterFrames) {
  const int fd = TcpLoggedIn("s1");
  // Longitude 999 is used by no other report here, so an event with it can come from the damaged
  // frame alone.
  const std::string damagedBase = Pack(Report(50, "V114", "s1", TimeText(50), 999));
  constexpr int kHead = 9;  // marker, digits and comma: N counts what follows, up to the '#'
  struct Case {
    const char* name;
    // The 0 stands for a length worked out in the loop, since it depends on the size of the frames
    // built there.
    int n;  // 0: reach the '#' of the second frame behind it
  };
  const Case cases[] = {
      {"9999", 9999},
      {"an end on a later frame's '#'", 0},
      {"one byte over its own frame", static_cast<int>(damagedBase.size()) - kHead + 1},
  };
  int lon = 120;
  int serial = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
      // Serial, time and longitude all go up from frame to frame, so no report repeats an earlier
      // one and each event can be told apart.
      ++serial;
      frames.push_back(Pack(Report(serial, "V114", "s1", TimeText(serial), ++lon)));
    }
    // For the 0 case the length covers the damaged frame and the first two behind it, so it ends
    // exactly on the second one's '#'. A check of the end byte alone would accept that and swallow
    // two good reports.
    const int n = c.n != 0 ? c.n
                           : static_cast<int>(damagedBase.size() + frames[0].size() + frames[1].size()) - kHead;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", n);
    std::string damaged = damagedBase;
    // The digits are bytes 4 to 7, right behind the marker. The new text has to be four characters
    // too, or the rest of the frame would move.
    damaged.replace(4, 4, digits);
    ASSERT_TRUE(SendAll(fd, damaged));
    ASSERT_TRUE(SendAll(fd, frames[0] + frames[1] + frames[2]));
    // lon was raised three times while the frames were built, so lon - 2 to lon are the reports of
    // this case.
    for (int l = lon - 2; l <= lon; ++l) EXPECT_FALSE(WaitEvent("running:s1:" + std::to_string(l)).empty()) << l;
  }
  EXPECT_EQ(CountEvents("running:s1:999"), 0u) << "a position read from the damaged frame";
  // A frame split across receives is still taken whole.
  ++serial;
  // A length that points past the data received may be a damaged one or just a frame still on its
  // way. This checks that the second case is still waited for.
  const std::string split = Pack(Report(serial, "V114", "s1", TimeText(serial), ++lon));
  ASSERT_TRUE(SendAll(fd, split.substr(0, 30)));
  ASSERT_TRUE(SendAll(fd, split.substr(30)));
  EXPECT_FALSE(WaitEvent("running:s1:" + std::to_string(lon)).empty());
}

TEST_F(RxvParserTest, CommandsOverTcp) {
  const int fd = TcpLoggedIn("h1");
  // With the default count of 24 the first tail value is field 24, the next 25 and so on. Another
  // count moves the tail: 30 puts it at field 30.
  auto msg = [](int serial, const std::string& kind, std::vector<std::string> tail = {}, int count = 24) {
    std::vector<std::string> f = Report(serial, kind, "h1", TimeText(serial), 113, count);
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };

  // 100: the waiting command gets the answer's text and fields.
  {
    CDeviceLogin* record = Record("h1");
    ASSERT_NE(record, nullptr);
    auto* response = new CResponseBase;
    // The key is the serial, '_' and the command number. The answer below has serial 21 and "C508"
    // in field 24, which is how it finds this entry.
    ASSERT_EQ(record->AddResponse("21_508", response), 1);
    response->SetKey("21_508", 21);
    std::string seen;
    // The callback gets the frame text and its field list. It notes field 27, which is "0" in the
    // answer, and whether the length is above 0, hence "0/1". It writes to a local of this test,
    // so WaitReply() comes before the comparison.
    response->SetCallback(
        [](const BYTE* data, int length, const void* extra, int*, int*, void* user) {
          const auto& fields = *static_cast<const NetFieldList*>(extra);
          *static_cast<std::string*>(user) =
              NetGetField(reinterpret_cast<const char*>(data), fields, 27) + "/" + std::to_string(length > 0);
          return 1;
        },
        &seen);
    std::vector<std::string> answer = msg(21, "V100", {"C508", "x", "y", "0"}, 24);
    ASSERT_TRUE(SendAll(fd, Pack(answer)));
    EXPECT_TRUE(response->WaitReply(3000));
    EXPECT_EQ(seen, "0/1");
    record->RemoveResponse(response);  // the waiting command's own reference
    EXPECT_TRUE(tarnel_test::WaitFor([&] { return record->GetResponseCount() == 0; })) << "and the parser's";
    record->DelRef();
    EXPECT_TRUE(Quiet(fd)) << "an answer is not answered";
  }
  // 109: the keepalive at once.
  ASSERT_TRUE(SendAll(fd, Pack(msg(2, "V109"))));
  std::vector<std::string> keepAlive = Fields(ReadFrame(fd));
  ASSERT_EQ(keepAlive.size(), 5u);
  EXPECT_EQ(keepAlive[1], "C501");
  EXPECT_EQ(keepAlive[2], "h1");
  // 114: a report, no answer; ten seconds on, the keepalive follows it.
  ASSERT_TRUE(SendAll(fd, Pack(msg(3, "V114"))));
  EXPECT_FALSE(WaitEvent("running:h1:113500000").empty());
  EXPECT_TRUE(Quiet(fd));
  tick_.Advance(10000);
  ASSERT_TRUE(SendAll(fd, Pack(msg(4, "V114"))));
  EXPECT_EQ(Fields(ReadFrame(fd)).at(1), "C501");

  // 122: the callback's result answered; a passed check keeps the connection.
  EXPECT_EQ(AskTcp(fd, msg(5, "V122", {"SER-9"})), (std::vector<std::string>{"1", ""}));
  // Type 1, factory code 3 from field 35 of the login, and the serial text from field 24 of this
  // frame.
  EXPECT_EQ(WaitEvent("serial:"), "serial:h1:1:3:SER-9");
  // 130: answered, then the notice with the frame's time.
  EXPECT_EQ(AskTcp(fd, msg(6, "V130")), std::vector<std::string>{""});
  // The event has kind 1 and then the four-digit year, so the prefix fits the years 2000 to 2099.
  // It shows that the two-digit year of the frame was completed.
  EXPECT_FALSE(WaitEvent("notify:h1:1:20").empty());
  // 140: the UTC time (the test runs eight hours east of it).
  const std::vector<std::string> utc = AskTcp(fd, msg(7, "V140"));
  ASSERT_EQ(utc.size(), 1u);
  const std::time_t now = std::time(nullptr);
  std::tm gm{};
  ::gmtime_r(&now, &gm);
  char hour[4];
  std::strftime(hour, sizeof hour, "%H", &gm);
  // Characters 7 and 8 of 'YYMMDD hhmmss' are the hour.
  EXPECT_EQ(utc[0].substr(7, 2), hour);
  // 141: the record's values and texts, each text bounded by its field (text264 fills its 256 bytes).
  {
    std::lock_guard<std::mutex> lock(m_);
    downFile_.value0 = 5;
    std::strcpy(downFile_.text4, "file.bin");
    downFile_.value260 = -2;
    // The text is filled to its last byte and has no terminator, so the answer must stop at the
    // size of the field and not at a zero byte.
    std::memset(downFile_.text264, 'k', sizeof downFile_.text264);
    std::strcpy(downFile_.text520, "srv");
    downFile_.value584 = 6602;
    std::strcpy(downFile_.text588, "key");
  }
  const std::vector<std::string> upload = AskTcp(fd, msg(8, "V141"));
  ASSERT_EQ(upload.size(), 10u);
  // The file name comes last and its length stands before it: "file.bin" has 8 characters.
  EXPECT_EQ(upload, (std::vector<std::string>{"1", "5", "-2", std::string(256, 'k'), "srv", "6602", "key", "8",
                                              "file.bin", ""}));
  EXPECT_TRUE(log_.Has("CSignParseRxv[h1]::OnDeviceReadUploadFile Ret:1,5,-2,kkk"));
  // 142: the status list from field 25 on.
  std::vector<std::string> status = msg(9, "V142", {"0"}, 24);
  // Status value k goes to field 25 + k. Field 28 is therefore text 3, 32 the number of disks
  // (value 7), 33 the first disk (value 8) and 42 the last value, 17. The text is GBK in the frame
  // and UTF-8 in the event.
  for (int k = 0; k <= 17; ++k) status.push_back(std::to_string(k));
  status[28] = "hdd\xD4\xC1";
  status[32] = "1";
  status[33] = "2048_1024";
  EXPECT_EQ(AskTcp(fd, status), std::vector<std::string>{""});
  EXPECT_EQ(WaitEvent("status:"), "status:h1:hdd\xE7\xB2\xA4:1:2048:17") << "sizes as sent for protocol type 1";
  // 143: the network fields from 31 on, plain order.
  std::vector<std::string> network = msg(10, "V143", {}, 30);
  network.push_back("NETPLATE0");
  // These start at field 31 because "NETPLATE0" took 30. The plate handed on is the "NP" of field
  // 37, and channels and model pack to 2 | 1 << 5 = 34.
  network.insert(network.end(), {"3", "4gnet", "2", "1", "0", "0", "NP"});
  EXPECT_EQ(AskTcp(fd, network), std::vector<std::string>{""});
  EXPECT_EQ(WaitEvent("network:"), "network:h1:3:4gnet:NP:" + std::to_string(2 | 1 << 5));
  // 160: field 25 raw bytes from field 27, which may hold commas.
  ASSERT_TRUE(SendAll(fd, Pack(msg(11, "V160", {"7", "5", "5", "a,b#c"}))));
  // Kind 7, count 5 and the data "a,b#c", whose bytes are 61 2C 62 23 63. The parser has to take
  // the data by its count and the frame's end by the length digits, for both ',' and '#' occur
  // inside.
  EXPECT_EQ(WaitEvent("transparent:h1:7:"), "transparent:h1:7:612C622363:5:1");
  EXPECT_TRUE(Quiet(fd));
  // 530: the configuration both ways.
  const std::vector<std::string> config = AskTcp(fd, msg(12, "V530", {"4", "3", "q,r"}));
  EXPECT_EQ(WaitEvent("config:"), "config:h1:4:3:q,r");
  // The answer repeats the kind, then gives the length the callback announced and that much of its
  // data.
  EXPECT_EQ(config, (std::vector<std::string>{"1", "4", "3", "zzz"}));
  // 600: hexadecimal data.
  EXPECT_EQ(AskTcp(fd, msg(13, "V600", {"0", "9", "8", "0102A0FF"})), std::vector<std::string>{"8"});
  // Eight digits make four bytes; the answer above gives the number of digits taken, 8, not the
  // number of bytes.
  EXPECT_EQ(WaitEvent("transparent:h1:9:"), "transparent:h1:9:0102A0FF:4:1");
  // 110: logged out once, answered.
  EXPECT_EQ(AskTcp(fd, msg(14, "V110")), std::vector<std::string>{""});
  EXPECT_EQ(WaitEvent("logout:"), "logout:h1:77:0");
  CDeviceLogin* record = Record("h1");
  EXPECT_FALSE(record->IsOnline());
  record->DelRef();
  // 122 failed: answered 0 and closed.
  const int again = TcpLoggedIn("h2");
  serialResult_ = 0;
  std::vector<std::string> check = Report(1, "V122", "h2", TimeText());
  check.push_back("bad");
  EXPECT_EQ(AskTcp(again, check), (std::vector<std::string>{"0", ""}));
  EXPECT_TRUE(Closed(again));
}

TEST_F(RxvParserTest, CountsFromTheFrameStayInsideIt) {
  const int fd = TcpLoggedIn("m1");
  // Field 24 is "k", which is no number and reads as 0, and the tail starts at field 25. The kind
  // is therefore 0 in the events of 160 and 530, while 600 takes its kind from field 25.
  auto msg = [](int serial, const std::string& kind, std::vector<std::string> tail) {
    std::vector<std::string> f = Report(serial, kind, "m1", TimeText(serial));
    f.push_back("k");
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  struct Row {
    std::vector<std::string> fields;
    std::string event;
    std::vector<std::string> answer;  // none: no answer
  } rows[] = {
      // 160: count 9999 of 3 bytes, length handed on 5000 -> 1024 (the zeroed buffer's size).
      {msg(2, "V160", {"9999", "5000", "abc"}), "transparent:m1:0:6162630000000000:1024:1", {}},
      {msg(3, "V160", {"-4", "-1", "abc"}), "transparent:m1:0::0:1", {}},
      // 530: a negative count is 0; a count past the frame takes what is there.
      {msg(4, "V530", {"-5", "abc"}), "config:m1:0:0:", {"1", "0", "3", "zzz"}},
      {msg(5, "V530", {"900", "abc"}), "config:m1:0:3:abc", {"1", "0", "3", "zzz"}},
      // 600: no more digits than field 27 has.
      {msg(6, "V600", {"7", "200", "0A0B"}), "transparent:m1:7:0A0B:2:1", {"4"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fields[1] + " " + r.event);
    {
      std::lock_guard<std::mutex> lock(m_);
      // The rows wait for the same kinds of event on the same device, so an event left from the
      // row before would be found first.
      events_.clear();
    }
    if (r.answer.empty()) {
      ASSERT_TRUE(SendAll(fd, Pack(r.fields)));
    } else {
      EXPECT_EQ(AskTcp(fd, r.fields), r.answer);
    }
    // The prefix is cut behind the second ':', for example "config:m1:". It waits for any event of
    // that kind and device and compares the whole, so a wrong value shows up as such and not as a
    // timeout.
    EXPECT_EQ(WaitEvent(r.event.substr(0, r.event.find(':', r.event.find(':') + 1) + 1)), r.event);
  }
  // The application's answer length is taken at most 1024.
  {
    std::lock_guard<std::mutex> lock(m_);
    configAnswerLength_ = 5000;
  }
  // Announced are 5000 bytes, but the callback wrote 1024. Field 2 of the answer and the text must
  // both show the smaller number.
  const std::vector<std::string> big = AskTcp(fd, msg(7, "V530", {"1", "a"}));
  ASSERT_EQ(big.size(), 4u);
  EXPECT_EQ(big[2], "1024");
  EXPECT_EQ(big[3], std::string(1024, 'z'));
  // Too short for their fields: nothing at all.
  ASSERT_TRUE(SendAll(fd, Pack(Report(8, "V600", "m1", TimeText(8), 113, 27))));
  ASSERT_TRUE(SendAll(fd, Pack(Report(9, "V160", "m1", TimeText(9), 113, 26))));
  EXPECT_TRUE(Quiet(fd));
}

TEST_F(RxvParserTest, UdpLoginNoticeAndRefusal) {
  serv_.SetAlarmSvrAddr("10.0.0.9", 7000);
  const int fd = UdpClient();
  // Unknown device: 'C500' to the sender.
  SendUdp(fd, Pack(Report(1, "V114", "u1", TimeText())));
  std::vector<std::string> r = Fields(ReadDatagram(fd));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], "C500");
  EXPECT_EQ(r[2], "u1");

  // A login answered, then the alarm-server notice at once.
  SendUdp(fd, Pack(Login("u1", kNetwork)));
  EXPECT_EQ(Fields(ReadDatagram(fd)).at(8), "1");
  r = Fields(ReadDatagram(fd));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[1], "C7212");
  EXPECT_EQ(r[2], "u1");
  EXPECT_EQ(r[5], "10.0.0.9");
  EXPECT_EQ(r[6], "7000");
  EXPECT_EQ(r[7], "1");
  // The serial is kept because repeats of the notice must carry the same one, and the device's
  // answer names it.
  const std::string noticeSerial = r[0];
  // A report within 30 s: no notice; after them: again, the same serial.
  SendUdp(fd, Pack(Report(2, "V114", "u1", TimeText(1))));
  EXPECT_FALSE(WaitEvent("running:u1:113").empty());
  EXPECT_TRUE(Quiet(fd));
  tick_.Advance(30000);
  // Both reports travel in one datagram. The 30 seconds passed make the keepalive due as well as
  // the notice, so two datagrams come back for them.
  SendUdp(fd, Pack(Report(3, "V114", "u1", TimeText(2))) + Pack(Report(4, "V114", "u1", TimeText(3))));
  std::vector<std::string> first = Fields(ReadDatagram(fd));
  std::vector<std::string> second = Fields(ReadDatagram(fd));
  std::vector<std::string> kinds = {first.at(1), second.at(1)};
  // The order of the two is not fixed by this test, so the kinds are sorted before the comparison.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"C501", "C7212"})) << "one notice for two reports";
  EXPECT_EQ((first[1] == "C7212" ? first : second)[0], noticeSerial);
  EXPECT_TRUE(Quiet(fd));
  // The device's answer to the notice ends it.
  std::vector<std::string> ack = Report(std::stoi(noticeSerial), "V100", "u1", TimeText(4));
  ack.push_back("C7212");
  SendUdp(fd, Pack(ack));
  CDeviceLogin* record = Record("u1");
  ASSERT_NE(record, nullptr);
  // The answer is handled on another thread and nothing is sent back for it, so the record itself
  // is watched. Moving the clock before this would let one more notice go out.
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return !record->IsAlarmSvrPending(); }));
  record->DelRef();
  EXPECT_TRUE(Quiet(fd));
  tick_.Advance(30000);
  SendUdp(fd, Pack(Report(5, "V109", "u1", TimeText(5))));
  EXPECT_EQ(Fields(ReadDatagram(fd)).at(1), "C501");
  EXPECT_TRUE(Quiet(fd)) << "no notice once answered";
}

TEST_F(RxvParserTest, SerialCheckMinuteOfTheVariants) {
  for (const char* marker : {"88dc", "tqvt", "$$dc"}) {
    SCOPED_TRACE(marker);
    const int fd = Tcp();
    // Each round gets its own id ("v88dc", "vtqvt", "vp"), so no record of an earlier round is met
    // again.
    const std::string id = std::string("v") + (marker[0] == '$' ? "p" : marker);
    std::string first = Pack(Login(id, kNetwork));
    first.replace(0, 4, marker);
    ASSERT_TRUE(SendAll(fd, first));
    EXPECT_FALSE(Fields(ReadFrame(fd)).empty());
    // One millisecond short of the minute the connection still works; the next Advance(1)
    // completes the 60000. The last frame is still answered with the keepalive, and the variants'
    // connection is closed after that.
    tick_.Advance(59999);
    ASSERT_TRUE(SendAll(fd, Pack(Report(2, "V114", id, TimeText(1)))));
    EXPECT_EQ(Fields(ReadFrame(fd)).at(1), "C501") << "ten seconds passed: the keepalive";
    tick_.Advance(1);
    ASSERT_TRUE(SendAll(fd, Pack(Report(3, "V109", id, TimeText(2)))));
    EXPECT_EQ(Fields(ReadFrame(fd)).at(1), "C501");
    if (marker[0] == '$') {
      EXPECT_TRUE(Quiet(fd)) << "a plain connection needs no serial check";
    } else {
      EXPECT_TRUE(Closed(fd));
    }
  }
  // A passed check keeps the variant's connection.
  const int fd = Tcp();
  std::string first = Pack(Login("vok", kNetwork));
  first.replace(0, 4, "88dc");
  ASSERT_TRUE(SendAll(fd, first));
  // The login answer is read and dropped, otherwise AskTcp() would take it for the answer to the
  // check.
  ReadFrame(fd);
  tick_.Advance(59999);
  std::vector<std::string> check = Report(2, "V122", "vok", TimeText(1));
  check.push_back("S");
  EXPECT_EQ(AskTcp(fd, check).at(0), "1");
  // The check's own answer comes first and the keepalive, due since 59999 ms have passed, follows
  // it.
  EXPECT_EQ(Fields(ReadFrame(fd)).at(1), "C501");
  // This brings the clock to 120000 ms after the login, well past the minute, and the connection
  // has to stay.
  tick_.Advance(60001);
  ASSERT_TRUE(SendAll(fd, Pack(Report(3, "V109", "vok", TimeText(2)))));
  EXPECT_EQ(Fields(ReadFrame(fd)).at(1), "C501");
  EXPECT_TRUE(Quiet(fd));
}

TEST_F(RxvParserTest, ShortLogins) {
  const int fd = Tcp();
  std::vector<std::string> login = Login("sh1", {"2", "apn"}, 1, "V98");
  ASSERT_TRUE(SendAll(fd, Pack(login)));
  const std::vector<std::string> r = Fields(ReadFrame(fd));
  ASSERT_EQ(r.size(), 12u);
  // Four values follow the eight common fields. Field 8 is "0" here although the device is logged
  // in, as the running event and the report after it show; an accepted "V101" has "1" there.
  EXPECT_EQ(std::vector<std::string>(r.begin() + 8, r.end()), (std::vector<std::string>{"0", "", "", "0"}));
  EXPECT_EQ(LastLogin().netType, 2);
  EXPECT_EQ(LastLogin().name, "apn");
  EXPECT_EQ(WaitEvent("running:sh1"), "running:sh1:113500000:2");
  ASSERT_TRUE(SendAll(fd, Pack(Report(2, "V114", "sh1", TimeText(1), 100))));
  EXPECT_FALSE(WaitEvent("running:sh1:100").empty()) << "bound to the connection";

  const int udp = UdpClient();
  SendUdp(udp, Pack(Login("sh2", {"2", "apn"}, 1, "V99")));
  EXPECT_EQ(Fields(ReadDatagram(udp)).size(), 12u);
  // The frame carries type 2 and "apn" as above, but a "V99" login over UDP hands neither on.
  EXPECT_EQ(LastLogin().netType, 0);
  EXPECT_EQ(LastLogin().name, "");
}

TEST_F(RxvParserTest, UdpDatagramsOfManyDevicesAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kDevices = 16;
  constexpr int kReports = 20;
  std::vector<int> sockets;
  // Each device has a socket of its own, so its login answer cannot be mixed up with that of
  // another.
  for (int d = 0; d < kDevices; ++d) sockets.push_back(UdpClient());
  for (int d = 0; d < kDevices; ++d) {
    SendUdp(sockets[static_cast<std::size_t>(d)], Pack(Login("d" + std::to_string(d), kNetwork)));
    EXPECT_EQ(Fields(ReadDatagram(sockets[static_cast<std::size_t>(d)])).at(8), "1");
  }
  ASSERT_EQ(LoginCount(), static_cast<std::size_t>(kDevices));
  // Each login reports its state after answering.
  tarnel_test::WaitFor([&] { return CountEvents("running:") == kDevices; });
  {
    std::lock_guard<std::mutex> lock(m_);
    // The reports made by the logins are dropped, so the count below starts at zero and comes to
    // 16 * 20 = 320 when no datagram is lost.
    events_.clear();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kReports; ++i) {
        // Thread t sends for devices t and t + 8. A device is thus used by one thread alone and
        // its reports leave in order, while different devices are sent at the same time.
        for (int d = t; d < kDevices; d += kThreads) {
          // Each device reports its own longitude: 100 + its number.
          const std::string datagram = Pack(Report(i, "V114", "d" + std::to_string(d), TimeText(i), 100 + d));
          const sockaddr_in to = tarnel_test::Loopback(udpPort_);
          ::sendto(sockets[static_cast<std::size_t>(d)], datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The result is not checked, because lost datagrams would keep the count below 320. The wait
  // then ends after five seconds and more than half must have come.
  tarnel_test::WaitFor([&] { return CountEvents("running:") == kDevices * kReports; }, 5000);
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_GT(events_.size(), static_cast<std::size_t>(kDevices * kReports / 2)) << "UDP may drop a few";
  for (const std::string& e : events_) {
    // "running:dN:LON:2": LON = (100 + N) degrees 30 minutes in millionths.
    const std::size_t colon = e.find(':', 8);
    // "running:" is eight characters and the 'd' sits at index 8, so the number starts at 9. For
    // "running:d3:103500000:2" the colon is at 10 and the device is 3, which must go with 103. A
    // state mixed up between devices would break this.
    const int device = std::stoi(e.substr(9, colon - 9));
    EXPECT_EQ(e.substr(colon + 1), std::to_string(100 + device) + "500000:2") << e;
  }
}

// ---- Device alarms ----

// An alarm frame of `id`: the report fields (status field 14 as given), the alarm time (24), the
// device's alarm id (25), four unread fields and then the type's own values.
std::vector<std::string> Alarm(int serial, int number, const std::string& id, const std::string& alarmId,
                               const std::vector<std::string>& values, const std::string& status = "0") {
  std::vector<std::string> f = Report(serial, "V" + std::to_string(number), id, TimeText());
  f[14] = status;
  f.push_back(kAlarmTime);
  f.push_back(alarmId);
  // After the alarm id there are 26 fields. Padding to 30 puts values[i] at field 30 + i.
  f.resize(30);
  f.insert(f.end(), values.begin(), values.end());
  return f;
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The packed date-time word of 'YYMMDD hhmmss'.
DWORD Packed(int y, int mo, int d, int h, int mi, int s) {
  // Year, month, day, hour, minute and second take 6, 4, 5, 5, 6 and 6 bits from the lowest up, 32
  // together. Noon of 31 January 2025 is 25 | 1 << 6 | 31 << 10 | 12 << 15 = 425049. The second is
  // made a DWORD before its shift, since 59 << 26 does not fit into an int.
  return static_cast<DWORD>(y | mo << 6 | d << 10 | h << 15 | mi << 20) | static_cast<DWORD>(s) << 26;
}

// A login of factory code `factory` (field 35), network type 2.
std::vector<std::string> LoginOfFactory(const std::string& id, const std::string& factory) {
  std::vector<std::string> network = kNetwork;
  // Entry 4 is field 35.
  network[4] = factory;
  return Login(id, network);
}

TEST_F(RxvParserTest, AlarmCommandTable) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, Pack(LoginOfFactory("dev-a", "0"))));
  ASSERT_EQ(Fields(ReadFrame(fd)).at(8), "1");
  const std::string gbk = "\xB1\xA8\xBE\xAF";  // two characters in GBK
  // One frame and the alarm it must raise. The frame's number and its values together choose the
  // type: 203 and 253 both give 3 when the first value is "1", but 53 for "0" or none. Members
  // left out of a row expect 0 or an empty text.
  struct Row {
    int number;
    std::vector<std::string> values;
    int type = 0;  // 0: no alarm
    // The begin type ties an end alarm to its start. For the low types the end is the begin type
    // plus 50, as 202 gives 2 and 252 gives 52 with base 2; from 155 on it is the next number, as
    // 155 and 156.
    int base = 0;
    int sub = 0;
    // The parameters are mostly the values behind the first, in order. Two kinds differ: 216
    // exchanges its pair, so "10", "20" gives 20 and 10, and 232 turns field 33 round, so "1"
    // gives 0 and "0" gives 1 in param[1].
    std::array<int, 4> params{};
    std::string text1{}, text2{};
  } rows[] = {
      {201, {"5", ""}, 21, 21},
      {201, {"256", ""}, 41, 41},
      {201, {"0", ""}, 45, 45},
      {201, {"-3", ""}, 45, 45},
      {201, {"4096", ""}, 45, 45},
      {201, {"2048", ""}, 44, 44},
      {201, {"5"}, 0, 0},  // no field 31: the type stays 0
      {251, {"5", ""}, 71, 21},
      {251, {"128", ""}, 76, 26},
      {202, {"7"}, 2, 2, 7},
      {252, {"7"}, 52, 2, 7},
      {203, {"0", "9"}, 53, 3, 9},
      {203, {"1", "9"}, 3, 3, 9},
      {203, {"1"}, 3, 3, 0},
      {253, {"1", "9"}, 3, 3, 9},
      {253, {}, 53, 3},
      {204, {"4"}, 4, 4, 4},
      {254, {"4"}, 54, 4, 4},
      {205, {"5"}, 5, 5, 5},
      {255, {}, 55, 5},
      {206, {"6"}, 6, 6, 6},
      {256, {"6"}, 56, 6, 6},
      {207, {"9"}, 7, 7},
      {257, {}, 57, 7},
      {208, {}, 8, 8},
      {258, {}, 58, 8},
      {209, {"1", "-12.50", "3.5", "7"}, 9, 9, 1, {-1150, 305, 700, 0}},
      {259, {"1", "2.5", "3.5"}, 59, 9},  // field 33 missing: nothing read
      {210, {"3"}, 10, 10, 3},
      {260, {"3"}, 60, 10, 3},
      {211, {"80.5", "60.0", "120.0", "3"}, 11, 11, 1, {80, 6000, 12000, 3}},
      {261, {"130.7", "60.25", "120.0", "3", "2"}, 61, 11, 0, {130, 6025, 12000, 3}},
      {261, {"130.0", "60.0", "120.0", "3", "1"}, 61, 11, 1, {130, 6000, 12000, 3}},
      {212, {"2"}, 12, 12, 2},
      {262, {"2"}, 62, 12, 2},
      {213, {"1", "2", "3"}, 13, 13, 1, {2, 3, 0, 0}},
      {263, {"1", "2"}, 63, 13},
      {214, {"1"}, 16, 16},
      {215, {}, 66, 16},
      {216, {"10", "20"}, 14, 14, 1, {20, 10, 0, 0}},
      {217, {"5"}, 15, 15, 5},
      {267, {"5"}, 65, 15, 5},
      {218, {}, 18, 18},
      {268, {}, 68, 18},
      {219, {"4"}, 49, 49, 4},
      {269, {"4"}, 99, 49, 4},
      {220, {}, 155, 155},
      {270, {}, 156, 155},
      {221, {"1", "2", "3"}, 157, 157, 1, {2, 3, 0, 0}},
      {271, {"1", "2", "3"}, 158, 157, 1, {2, 3, 0, 0}},
      {222, {}, 159, 159},
      {272, {}, 160, 159},
      {223, {}, 161, 161},
      {224, {"1", "2", "3", "4"}, 162, 162, 1, {2, 3, 4, 0}},
      {274, {"1", "2", "3", "4"}, 163, 162, 1, {2, 3, 4, 0}},
      {225, {}, 166, 166},
      {275, {}, 167, 166},
      {232, {"1", "clip.mp4", "7", "1", "250131 235959;abc", "8", "9"}, 109, 109, 1, {7, 0, 8, 9}, "clip.mp4",
       "dev-aabc;0;0;"},
      {232, {"2", "f", "7", "0", "0131 2359;a;b", "8", "9", "3", "4"}, 109, 109, 2, {7, 1, 8, 9}, "f", "GUID;3;4;"},
      {232, {"1", "f", "7"}, 109, 109},  // without field 36 nothing is read
      {233, {"1", "2", "3", "4", "5", "4", gbk}, 113, 113, 1, {2, 3, 4, 5}, "\xE6\x8A\xA5\xE8\xAD\xA6"},
      // 256 bytes of GBK grow to 384 of UTF-8: cut at the last whole character within 255.
      {233, {"1", "2", "3", "4", "5", "256", Repeat("\xB1\xA8", 128)}, 113, 113, 1, {2, 3, 4, 5},
       Repeat("\xE6\x8A\xA5", 85)},
      {235, {"2", "9"}, 27, 27, 2, {9, 0, 0, 0}},
      {285, {"2"}, 77, 27, 2},
      {241, {"2", "9"}, 33, 33, 2, {9, 0, 0, 0}},
      {291, {"2"}, 83, 33, 2},
      {301, {"1", "2", "3"}, 101, 101, 0, {1, 2, 3, 0}},
      {302, {"1", "2", "3"}, 102, 102, 0, {1, 2, 3, 0}},
      {303, {"1", "2", "3"}, 103, 103, 0, {1, 2, 3, 0}},
      {304, {"5", "6"}, 46, 46, 5, {6, 0, 0, 0}},
      {305, {"5", "6"}, 47, 47, 5, {6, 0, 0, 0}},
      {306, {"1", "2", "3"}, 106, 106, 1, {2, 3, 0, 0}},
      {226, {"1"}},
      {264, {"1", "2"}},
      {299, {}},
      {307, {}},
      {350, {}},
  };
  int serial = 10;
  for (const Row& r : rows) {
    // A repeated alarm id raises no second alarm, so each row needs a new one. The id is built
    // before serial++ in the call below and so carries the row's own serial.
    const std::string alarmId = "a" + std::to_string(serial);
    SCOPED_TRACE(std::to_string(r.number) + " " + alarmId);
    EXPECT_EQ(AskTcp(fd, Alarm(serial++, r.number, "dev-a", alarmId, r.values)), std::vector<std::string>{alarmId})
        << "every alarm frame is answered with its alarm id";
    // The alarms are taken as soon as the answer has been read, without waiting. This relies on
    // the parser reporting an alarm before it answers the frame.
    const std::vector<DevAlarmRecord> got = TakeAlarms();
    // A 201 row with type 0 still raises an alarm, just with type 0, so it goes on to the checks
    // below. The others with 0 are answered and raise nothing.
    if (r.type == 0 && r.number != 201) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const DevAlarmRecord& a = got[0];
    EXPECT_EQ(a.alarmType, r.type);
    EXPECT_EQ(a.beginType, r.base);
    EXPECT_EQ(a.subValue, r.sub);
    EXPECT_EQ((std::array<int, 4>{a.param[0], a.param[1], a.param[2], a.param[3]}), r.params);
    EXPECT_EQ(std::string(a.text1), r.text1);
    EXPECT_EQ(std::string(a.text2), r.text2);
    EXPECT_EQ(std::string(a.alarmKey), "dev-a" + alarmId);
    // A 232 frame with "1" in field 30 and a field 36 takes its time from the text in field 34,
    // here "250131 235959". With "2", or without field 36, the time of field 24 stays. The state
    // keeps field 24 in both cases.
    const DWORD when = r.number == 232 && r.values.size() > 6 && r.values[0] == "1" ? Packed(25, 1, 31, 23, 59, 59)
                                                                                    : Packed(25, 1, 31, 12, 0, 0);
    EXPECT_EQ(a.dateTime, when);
    EXPECT_EQ(a.state.dateTime, Packed(25, 1, 31, 12, 0, 0));
    EXPECT_EQ(a.state.longitude, 113500000);
    EXPECT_EQ(a.state.netType(), 2u);
  }
  // The over-speed alarm reports its state too, and logs the speed with the factory code.
  EXPECT_TRUE(log_.Has("dev-a 超速报警 80  FACTORY(0)"));
  EXPECT_EQ(CountEvents("running:dev-a"), 4u) << "the login and three over-speed alarms";
}

TEST_F(RxvParserTest, AlarmRepeatsParkingEndAndOverSpeedOfFactory14) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, Pack(LoginOfFactory("dev-r", "14"))));
  ASSERT_EQ(Fields(ReadFrame(fd)).at(8), "1");
  // The same alarm id twice: one alarm, two answers; 299 is answered even for a new id.
  EXPECT_EQ(AskTcp(fd, Alarm(2, 202, "dev-r", "x1", {"1"})), std::vector<std::string>{"x1"});
  EXPECT_EQ(AskTcp(fd, Alarm(3, 202, "dev-r", "x1", {"1"})), std::vector<std::string>{"x1"});
  EXPECT_EQ(AskTcp(fd, Alarm(4, 299, "dev-r", "x2", {})), std::vector<std::string>{"x2"});
  // Three frames were answered, but the repeat and the 299 raised nothing.
  EXPECT_EQ(TakeAlarms().size(), 1u);
  // An empty alarm id raises nothing and is answered.
  EXPECT_EQ(AskTcp(fd, Alarm(5, 202, "dev-r", "", {"1"})), std::vector<std::string>{""});
  EXPECT_TRUE(TakeAlarms().empty());

  // Parking end with the ignition on: the stop and start events first, each with a key of its own
  // and sub-value and parameter 1 exchanged.
  EXPECT_EQ(AskTcp(fd, Alarm(6, 266, "dev-r", "p1", {"10", "20"}, "0000000000000003")),
            std::vector<std::string>{"p1"});
  std::vector<DevAlarmRecord> got = TakeAlarms();
  // One frame gives three alarms, in this order: 102, 101 and then the parking end itself, 64.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].alarmType, 102);
  EXPECT_EQ(got[1].alarmType, 101);
  EXPECT_EQ(got[2].alarmType, 64);
  EXPECT_EQ(got[2].beginType, 14);
  EXPECT_EQ(std::string(got[2].alarmKey), "dev-rp1");
  // The two statuses used here, 3 and 1, differ in the bit of value 2. Set, it means ignition on
  // and a sub-value of 0; clear, it gives 1.
  EXPECT_EQ(got[2].subValue, 0) << "ignition on";
  EXPECT_EQ(got[2].param[0], 20);
  EXPECT_EQ(got[2].param[1], 10);
  for (int i = 0; i < 2; ++i) {
    // The key is 32 characters long, so it is not "dev-rp1", the device id and alarm id that the
    // parking end itself carries.
    EXPECT_EQ(std::strlen(got[i].alarmKey), 32u);
    EXPECT_EQ(got[i].subValue, 20);
    EXPECT_EQ(got[i].param[0], 0);
    EXPECT_EQ(got[i].param[1], 10);
  }
  EXPECT_STRNE(got[0].alarmKey, got[1].alarmKey);
  // Ignition off: only the start event before the end.
  EXPECT_EQ(AskTcp(fd, Alarm(7, 266, "dev-r", "p2", {"10", "20"}, "0000000000000001")),
            std::vector<std::string>{"p2"});
  got = TakeAlarms();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].alarmType, 101);
  EXPECT_EQ(got[0].param[0], 1);
  EXPECT_EQ(got[1].alarmType, 64);
  EXPECT_EQ(got[1].subValue, 1);

  // Factory code 14 keeps the speed's hundredths.
  EXPECT_EQ(AskTcp(fd, Alarm(8, 211, "dev-r", "s1", {"80.5", "60.0", "120.0", "3"})), std::vector<std::string>{"s1"});
  got = TakeAlarms();
  ASSERT_EQ(got.size(), 1u);
  // The speed is 80 * 100 plus the digits behind the point, 5. The login with factory code 0 gives
  // 80 for the same frame.
  EXPECT_EQ(got[0].param[0], 8005);
  EXPECT_EQ(got[0].subValue, 1);
  EXPECT_TRUE(log_.Has("rcm 超速报警 8005"));
}

TEST_F(RxvParserTest, AlarmDataFileAndRefusals) {
  const int fd = TcpLoggedIn("dev-t");
  // 231: transparent data; a count past the frame takes what is there.
  EXPECT_EQ(AskTcp(fd, Alarm(2, 231, "dev-t", "t1", {"5", "3", "abc"})), std::vector<std::string>{"t1"});
  // Field 30 is the kind, 31 the count and 32 the data: 5, 3 and "abc".
  EXPECT_EQ(WaitEvent("transparent:"), "transparent:dev-t:5:616263:3:1");
  EXPECT_EQ(AskTcp(fd, Alarm(3, 231, "dev-t", "t2", {"5", "999", "xy"})), std::vector<std::string>{"t2"});
  EXPECT_EQ(WaitEvent("transparent:dev-t:5:7879"), "transparent:dev-t:5:7879:2:1");
  EXPECT_EQ(AskTcp(fd, Alarm(4, 231, "dev-t", "t3", {"5", "-9", "xy"})), std::vector<std::string>{"t3"});
  EXPECT_EQ(WaitEvent("transparent:dev-t:5::"), "transparent:dev-t:5::0:1");
  // 233 with a lying count: the text ends at the '#'.
  EXPECT_EQ(AskTcp(fd, Alarm(5, 233, "dev-t", "t4", {"1", "2", "3", "4", "5", "4000", "abc"})),
            std::vector<std::string>{"t4"});
  std::vector<DevAlarmRecord> got = TakeAlarms();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].text1, "abc");
  // 234: download finished, kind 16 handed on as 27.
  EXPECT_EQ(AskTcp(fd, Alarm(6, 234, "dev-t", "t5", {"16", "2", "3"})), std::vector<std::string>{"t5"});
  EXPECT_EQ(WaitEvent("downfile:"), "downfile:dev-t:27:2:3");
  EXPECT_EQ(AskTcp(fd, Alarm(7, 234, "dev-t", "t6", {"15", "2", "3"})), std::vector<std::string>{"t6"});
  EXPECT_EQ(WaitEvent("downfile:dev-t:15"), "downfile:dev-t:15:2:3");
  EXPECT_TRUE(TakeAlarms().empty());

  // A frame of 23 fields, and one naming another device on this connection: nothing at all.
  ASSERT_TRUE(SendAll(fd, Pack(Report(8, "V202", "dev-t", TimeText(), 113, 23))));
  // The connection is bound to "dev-t", so a frame for "DEV-X" is dropped without the answer that
  // alarm frames otherwise get.
  ASSERT_TRUE(SendAll(fd, Pack(Alarm(9, 202, "DEV-X", "t7", {"1"}))));
  EXPECT_TRUE(Quiet(fd));
  // The bound device's id in other letters is the same device.
  EXPECT_EQ(AskTcp(fd, Alarm(10, 202, "DEV-T", "t8", {"1"})), std::vector<std::string>{"t8"});
  EXPECT_EQ(TakeAlarms().size(), 1u);

  // A connection that has not logged in, and a UDP device without a record: nothing.
  const int other = Tcp();
  ASSERT_TRUE(SendAll(other, Pack(Alarm(1, 202, "dev-n", "n1", {"1"}))));
  EXPECT_TRUE(Quiet(other));
  const int udp = UdpClient();
  SendUdp(udp, Pack(Alarm(1, 202, "dev-u", "u1", {"1"})));
  // An alarm from an unknown UDP device gets silence, where a report from one is told "C500".
  EXPECT_TRUE(Quiet(udp));
  EXPECT_TRUE(TakeAlarms().empty());
  // Once logged in over UDP the device's alarms are raised and answered to it.
  SendUdp(udp, Pack(Login("dev-u", kNetwork)));
  EXPECT_EQ(Fields(ReadDatagram(udp)).at(8), "1");
  // The notice is read here, so that the next datagram is the answer to the alarm.
  EXPECT_EQ(Fields(ReadDatagram(udp)).at(1), "C7212");
  SendUdp(udp, Pack(Alarm(2, 202, "dev-u", "u2", {"1"})));
  const std::vector<std::string> r = Fields(ReadDatagram(udp));
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[5], "V202");
  EXPECT_EQ(r[8], "u2");
  got = TakeAlarms();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].alarmKey, "dev-uu2");
}

// Any sender can name a device. From another host than the login's, a datagram is refused there (an
// alarm is dropped) and neither reports for the device nor takes over its address, to which its commands go; a new port
// on the device's own host (a NAT's new mapping) does take it over.
TEST_F(RxvParserTest, UdpDatagramsFromAnotherHostKeepTheDevicesAddress) {
  sockaddr_in home{};
  const int device = UdpDevice(&home);
  ASSERT_GE(device, 0);
  fds_.push_back(device);
  SendUdp(device, Pack(Login("u7", kNetwork)));
  EXPECT_EQ(Fields(ReadDatagram(device)).at(8), "1");
  // A login reports its state after answering. Waiting for that report lets the login finish
  // before the address is read from the record.
  ASSERT_FALSE(WaitEvent("running:u7").empty());
  CDeviceLogin* record = Record("u7");
  ASSERT_NE(record, nullptr);
  // Host and port are compared together, because the two halves of this test differ in just one of
  // them each: another host first, then another port.
  auto peer = [&] { return std::make_pair(record->GetPeerAddr().sin_addr.s_addr, record->GetPeerAddr().sin_port); };
  ASSERT_EQ(peer(), std::make_pair(home.sin_addr.s_addr, home.sin_port));

  sockaddr_in away{};
  const int stranger = UdpDevice(&away, "127.0.0.2");
  ASSERT_GE(stranger, 0);
  fds_.push_back(stranger);
  for (const char* kind : {"V109", "V114"}) {
    SCOPED_TRACE(kind);
    SendUdp(stranger, Pack(Report(5, kind, "u7", TimeText(), 100)));
    EXPECT_EQ(Fields(ReadDatagram(stranger)).at(1), "C500");
    EXPECT_EQ(peer(), std::make_pair(home.sin_addr.s_addr, home.sin_port));
  }
  SendUdp(stranger, Pack(Alarm(7, 202, "u7", "x1", {"1"})));
  EXPECT_TRUE(Quiet(stranger));
  // Nothing is expected, so this wait runs its full time. It is kept at 200 ms because the
  // refusals read above already show that the reports were handled.
  EXPECT_TRUE(WaitEvent("running:u7:100", 200).empty());
  EXPECT_TRUE(TakeAlarms().empty());

  sockaddr_in moved{};
  const int remapped = UdpDevice(&moved);
  ASSERT_GE(remapped, 0);
  fds_.push_back(remapped);
  SendUdp(remapped, Pack(Report(6, "V109", "u7", TimeText())));
  // A keepalive instead of "C500" shows that the new port was accepted, and the record must now
  // hold it.
  EXPECT_EQ(Fields(ReadDatagram(remapped)).at(1), "C501");
  EXPECT_EQ(peer(), std::make_pair(moved.sin_addr.s_addr, moved.sin_port));
  record->DelRef();
}

TEST_F(RxvParserTest, AlarmInformation) {
  const int fd = TcpLoggedIn("dev-i");
  auto info = [](int serial, const std::string& kind) {
    std::vector<std::string> f = Report(serial, "V502", "dev-i", TimeText(serial));
    // Fields 24 to 33: alarm time, kind, first parameter, two texts, parameters 1 to 3, sub-value
    // and key. The numbers 11 to 15 are all different, so a mixed-up field shows.
    f.insert(f.end(), {kAlarmTime, kind, "11", "name \xB1\xA8\xBE\xAF", "second", "12", "13", "14", "15",
                       "K-0123456789-0123456789-0123456789-overlong"});
    return f;
  };
  const std::vector<std::string> answer = AskTcp(fd, info(2, "1"));
  EXPECT_EQ(answer, std::vector<std::string>{""});
  const std::vector<DevAlarmRecord> got = TakeAlarms();
  ASSERT_EQ(got.size(), 1u);
  const DevAlarmRecord& a = got[0];
  EXPECT_EQ(a.alarmType, 110);
  EXPECT_EQ(a.beginType, 0);
  EXPECT_EQ(a.dateTime, Packed(25, 1, 31, 12, 0, 0));
  EXPECT_NE(a.state.dateTime, a.dateTime) << "the state keeps the frame's time";
  EXPECT_EQ((std::array<int, 4>{a.param[0], a.param[1], a.param[2], a.param[3]}), (std::array<int, 4>{11, 12, 13, 14}));
  EXPECT_EQ(a.subValue, 15);
  EXPECT_STREQ(a.text1, "name \xE6\x8A\xA5\xE8\xAD\xA6");
  EXPECT_STREQ(a.text2, "second");
  // The cut at 35 characters falls right before "overlong".
  EXPECT_EQ(std::string(a.alarmKey), std::string("K-0123456789-0123456789-0123456789-overlong").substr(0, 35));
  EXPECT_EQ(CountEvents("running:dev-i"), 2u) << "the frame's state is reported first";
  // Another kind: the state only, no answer.
  ASSERT_TRUE(SendAll(fd, Pack(info(3, "2"))));
  EXPECT_TRUE(Quiet(fd));
  EXPECT_TRUE(TakeAlarms().empty());
  EXPECT_FALSE(WaitEvent("running:dev-i").empty());
}

// Through the login service itself: one device on TCP, one on UDP, each logs in, reports and logs out.
TEST(RxvLoginService, DevicesOnTcpAndUdp) {
  // The kit runs the login service with its own callbacks and event list, so the fixture above is
  // not used here.
  LoginServiceKit service;
  ASSERT_TRUE(service.Start());
  const int tcp = service.Connect();
  ASSERT_GE(tcp, 0);
  const int udp = service.UdpClient();
  ASSERT_GE(udp, 0);
  ASSERT_TRUE(SendAll(tcp, Pack(Login("tcp-dev", kNetwork))));
  EXPECT_EQ(Fields(ReadFrame(tcp)).at(8), "1");
  ASSERT_TRUE(service.SendUdp(udp, Pack(Login("udp-dev", kNetwork))));
  char b[2048];
  // The answer is awaited before the report goes out. Otherwise the report could be parsed beside
  // the login and meet a device that is not known yet.
  ASSERT_GT(::recv(udp, b, sizeof b, 0), 0);
  ASSERT_TRUE(SendAll(tcp, Pack(Report(2, "V114", "tcp-dev", TimeText(1), 101))));
  ASSERT_TRUE(service.SendUdp(udp, Pack(Report(2, "V114", "udp-dev", TimeText(1), 102))));
  // Datagrams may be parsed side by side: the logout waits for the report.
  for (const char* e : {"login:tcp-dev:1", "login:udp-dev:1", "running:tcp-dev:101", "running:udp-dev:102"})
    EXPECT_TRUE(service.Has(e)) << e;
  ASSERT_TRUE(SendAll(tcp, Pack(Report(3, "V110", "tcp-dev", TimeText(2)))));
  ASSERT_TRUE(service.SendUdp(udp, Pack(Report(3, "V110", "udp-dev", TimeText(2)))));
  for (const char* e : {"logout:tcp-dev", "logout:udp-dev"}) EXPECT_TRUE(service.Has(e)) << e;
}

}  // namespace
