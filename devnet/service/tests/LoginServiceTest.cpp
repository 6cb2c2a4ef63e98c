// The login service over the real pool on loopback: the protocol choice of a device's first bytes
// (against the library's parsers and against a stand-in parser for every protocol), the UDP slots,
// the listeners and extra ports, the management pass on a hand-driven tick, AddVehicleState, and
// devices that misbehave. Terminals are the test's own socket code with frames built from the
// standard (Jt808Frames.h).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Jt808Frames.h"
#include "Jt808Terminal.h"
#include "RxvFrames.h"
#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "compat/Sync.h"
#include "compat/Trace.h"
#include "media/RequestJT808.h"
#include "protocols/SignParseHanV.h"
#include "protocols/SignParseJT808.h"
#include "service/DeviceLogin.h"
#include "service/Service.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"

namespace {

using namespace tarnel_test;

constexpr const char* kPhone = "013912345678";

// ---- A stand-in parser for every protocol: it keeps what it was given ----

struct FakeSeen {
  SignParser parser;
  CSignConnTcp* connection;
};
std::mutex gFakeLock;
std::vector<FakeSeen> gFakes;

// Each chunk it takes for a whole packet, and its device logs in with the first: the protocol's own
// receive time-out holds from there (for TQ, none).
class FakeParser : public CSignParseBase {
 public:
  FakeParser(CSignConnTcp* connection, CSignalServ& server)
      : CSignParseBase(connection, connection != nullptr), server_(server) {}
  int ParseCommand(CNetConnect*, const BYTE*, int length, const sockaddr_in*, std::string*) override {
    bytes += length;
    NoteWholePacket();
    if (GetConnection() != nullptr && bytes == length) {
      CDeviceLogin* record = server_.FindOrCreateLogin("fake");
      BindDeviceLogin(record);
      record->DelRef();
    }
    return 0;
  }
  std::atomic<int> bytes{0};

 private:
  CSignalServ& server_;
};

// The service's parser table hands parsers the service's device interface; the stand-in reaches
// past it to the service it runs in.
template <SignParser P>
std::unique_ptr<CSignParseBase> MakeFakeTcp(CSignConnTcp& connection, CDeviceEvents& server, LogWriter*) {
  std::lock_guard<std::mutex> lock(gFakeLock);
  gFakes.push_back({P, &connection});
  return std::make_unique<FakeParser>(&connection, static_cast<CSignalServ&>(server));
}
template <SignParser P>
std::unique_ptr<CSignParseBase> MakeFakeDatagram(CDeviceEvents& server, LogWriter*) {
  return std::make_unique<FakeParser>(nullptr, static_cast<CSignalServ&>(server));
}
#define FAKE_ROW(P) {SignParser::P, &MakeFakeTcp<SignParser::P>, &MakeFakeDatagram<SignParser::P>}
const SignParserRow kFakeRows[] = {FAKE_ROW(kHanV), FAKE_ROW(kRxv),  FAKE_ROW(kRxvQdl), FAKE_ROW(kRxvTqvt),
                                   FAKE_ROW(kRxvCrypto), FAKE_ROW(kJT808), FAKE_ROW(kRM), FAKE_ROW(kGM),
                                   FAKE_ROW(kTQ), FAKE_ROW(kYD), FAKE_ROW(kUnimv), FAKE_ROW(kBSJ),
                                   FAKE_ROW(kQvt)};
#undef FAKE_ROW

// What the library builds, one a line so that protocols added side by side merge.
const std::set<SignParser> kLibraryTcpParsers = {
    SignParser::kBSJ,        //
    SignParser::kGM,         //
    SignParser::kHanV,       //
    SignParser::kJT808,      //
    SignParser::kRM,         //
    SignParser::kRxv,        //
    SignParser::kRxvCrypto,  //
    SignParser::kRxvQdl,     //
    SignParser::kRxvTqvt,    //
    SignParser::kTQ,         //
    SignParser::kUnimv,      //
    SignParser::kYD,         //
};
const std::set<int> kLibraryUdpSlots = {
    CSignConnUdp::kSlotBSJ,  //
    CSignConnUdp::kSlotQvt,  //
    CSignConnUdp::kSlotRxv,  //
    CSignConnUdp::kSlotTQ,   //
    CSignConnUdp::kSlotYD,   //
};

// The last connection a stand-in parser was made for, with its protocol.
bool LastFake(FakeSeen* out) {
  std::lock_guard<std::mutex> lock(gFakeLock);
  if (gFakes.empty()) return false;
  *out = gFakes.back();
  return true;
}
std::size_t FakeCount() {
  std::lock_guard<std::mutex> lock(gFakeLock);
  return gFakes.size();
}

// ---- First chunks, one per row of the choice ----

Bytes Le32(std::uint32_t v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

struct DetectCase {
  const char* name;
  Bytes first;
  int order;  // 0: nothing matches
  SignParser parser;
  int testedType;  // 0: always taken
  int protocolType;
  DWORD timeout;
  const char* unsupported;  // the refusal line's type name
  // As a stream's first bytes, more are awaited: they match nothing yet but may still begin a
  // packet, or an earlier row than the one they match may still match once more bytes come.
  bool waits = false;
};

Bytes Jt808Heartbeat() { return Frame({.id = 0x0002}); }

std::vector<DetectCase> DetectCases() {
  using P = SignParser;
  return {
      {"HanV", Cat({Le32(0x20001001), Le32(12), Text("abcd")}), 1, P::kHanV, 4, 4, 180000, "ZORV_PROTOCOL_TYPE_HANV"},
      {"Rxv", Text("$$dc0001,1"), 2, P::kRxv, 1, 1, 180000, "ZORV_PROTOCOL_TYPE_RXV"},
      {"Qdl", Text("88dc0001"), 3, P::kRxvQdl, 16, 1, 180000, "ZORV_PROTOCOL_TYPE_QDL"},
      {"Tqvt", Text("tqvt0001"), 4, P::kRxvTqvt, 0, 1, 180000, nullptr},
      {"RxvCrypto", Text("$#dc0001"), 5, P::kRxvCrypto, 1, 1, 180000, "ZORV_PROTOCOL_TYPE_RXV"},
      {"JT808", Jt808Heartbeat(), 6, P::kJT808, 6, 6, 360000, "ZORV_PROTOCOL_TYPE_JT808"},
      {"RM", Text("99dc0001"), 7, P::kRM, 7, 7, 180000, "ZORV_PROTOCOL_TYPE_RM"},
      {"GM", Bytes{0x78, 0x78, 0x0D, 0x01}, 8, P::kGM, 5, 5, 180000, "ZORV_PROTOCOL_TYPE_GOOME"},
      {"TQstar", Text("*HQ,123,V1#"), 9, P::kTQ, 3, 3, 0, "ZORV_PROTOCOL_TYPE_TQ"},
      {"TQdollar", Text("$x"), 9, P::kTQ, 3, 3, 0, "ZORV_PROTOCOL_TYPE_TQ"},
      {"TQp", Text("P12345"), 9, P::kTQ, 3, 3, 0, "ZORV_PROTOCOL_TYPE_TQ"},
      {"YD", Cat({Le32(1), Le32(0), Le32(0), Le32(9), Le32(4), Text("body")}), 10, P::kYD, 8, 8, 180000,
       "ZORV_PROTOCOL_TYPE_YD"},
      {"Unimv", Text("ANNOUNCE rtsp://x"), 11, P::kUnimv, 9, 9, 180000, "ZORV_PROTOCOL_TYPE_UNIMV"},
      {"BSJ", Bytes{0x29, 0x29, 0x80, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x82, 0x0D}, 12, P::kBSJ, 10, 10, 720000,
       "ZORV_PROTOCOL_TYPE_BSJ"},
      // Near misses.
      {"Jt808Short", Cat({{0x7E}, Bytes(10, 0x11)}), 0, P::kJT808, 0, 0, 0, nullptr, true},
      {"HanVTooShortForItsLength", Cat({Le32(0x20001001), Le32(13), Text("abcd")}), 0, P::kHanV, 0, 0, 0, nullptr,
       true},
      {"YDTooShortForItsLength", Cat({Le32(1), Le32(0), Le32(0), Le32(0), Le32(5), Text("body")}), 0, P::kYD, 0, 0,
       0, nullptr, true},
      {"Garbage", Text("hello"), 0, P::kHanV, 0, 0, 0, nullptr},
      {"Announce7", Text("ANNOUNC"), 0, P::kUnimv, 0, 0, 0, nullptr, true},
      {"HalfOfBsjHead", Text("ab)"), 0, P::kBSJ, 0, 0, 0, nullptr, true},
      // Whole, they are the later row's; as a stream's first bytes they may still be the earlier one's.
      {"LoneDollar", Text("$"), 9, P::kTQ, 3, 3, 0, "ZORV_PROTOCOL_TYPE_TQ", true},
      {"Jt808ShortHoldingBsjHead", Cat({{0x7E}, Bytes(4, 0x11), Text("))"), Bytes(4, 0x11)}), 12, P::kBSJ, 10, 10,
       720000, "ZORV_PROTOCOL_TYPE_BSJ", true},
      {"HanVShortHoldingBsjHead", Cat({Le32(0x20001001), Le32(16), Text("a))")}), 12, P::kBSJ, 10, 10, 720000,
       "ZORV_PROTOCOL_TYPE_BSJ", true},
      {"YDShortHoldingBsjHead", Cat({Le32(1), Le32(0), Le32(0), Le32(0), Le32(5), Text("))")}), 12, P::kBSJ, 10, 10,
       720000, "ZORV_PROTOCOL_TYPE_BSJ", true},
  };
}

// The text ends a line of the log.
bool HasLine(const std::string& log, const std::string& text) {
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t end = at + text.size();
    if (end == log.size() || log[end] == '\r' || log[end] == '\n') return true;
  }
  return false;
}

int MaskWithout(int type) { return static_cast<int>(kDefaultProtocolMask & ~(1u << type)); }

// Keeps the process's protocol mask for the length of a test.
class MaskScope {
 public:
  explicit MaskScope(int mask) : saved_(CProtocolMgr::GetInstance().GetProtocol()) {
    CProtocolMgr::GetInstance().SetProtocol(mask);
  }
  ~MaskScope() { CProtocolMgr::GetInstance().SetProtocol(saved_); }

 private:
  int saved_;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
int TraceCount(const std::string& path, const std::string& text) { return Count(testsupport::ReadFile(path), text); }

TEST(ProtocolChoice, EachRowEnabledAndDisabled) {
  testsupport::TestDir dir;
  const std::string trace = dir.Path() + "trace.txt";
  for (const DetectCase& c : DetectCases()) {
    SCOPED_TRACE(c.name);
    const SignProtocolRow* row = DetectSignProtocol(c.first.data(), static_cast<int>(c.first.size()));
    bool wait = false;
    EXPECT_EQ(ChooseSignProtocol(c.first.data(), static_cast<int>(c.first.size()), &wait), c.waits ? nullptr : row);
    EXPECT_EQ(wait, c.waits);
    {  // As a stream's first bytes: chosen, or awaiting more without a refusal.
      TestLog log;
      CSignConnTcp conn(log.Writer(), nullptr, kFakeRows);
      bool more = false;
      EXPECT_EQ(conn.ParseProtocolFactory(c.first.data(), static_cast<int>(c.first.size()), &more),
                c.order != 0 && !c.waits);
      EXPECT_EQ(more, c.waits);
      EXPECT_EQ(log.Text().find("Unsupport"), std::string::npos);
    }
    if (c.order == 0) {
      EXPECT_EQ(row, nullptr);
      TestLog log;
      CSignConnTcp conn(log.Writer(), nullptr, kFakeRows);
      EXPECT_FALSE(conn.ParseProtocolFactory(c.first.data(), static_cast<int>(c.first.size())));
      EXPECT_EQ(conn.GetParser(), nullptr);
      EXPECT_EQ(log.Text().find("Unsupport"), std::string::npos) << "unrecognised data closes without a line";
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->order, c.order);
    EXPECT_EQ(row->testedType, c.testedType);

    {  // Enabled: its parser, its type, its time-out.
      MaskScope mask(static_cast<int>(kDefaultProtocolMask));
      compat::SetTraceTarget(trace.c_str());
      TestLog log;
      CSignConnTcp conn(log.Writer(), nullptr, kFakeRows);
      const std::size_t before = FakeCount();
      EXPECT_TRUE(conn.ParseProtocolFactory(c.first.data(), static_cast<int>(c.first.size())));
      compat::SetTraceTarget("");
      FakeSeen seen{};
      ASSERT_EQ(FakeCount(), before + 1);
      ASSERT_TRUE(LastFake(&seen));
      EXPECT_EQ(seen.parser, c.parser);
      EXPECT_EQ(seen.connection, &conn);
      EXPECT_EQ(conn.GetProtocolType(), c.protocolType);
      EXPECT_EQ(conn.GetRecvTimeout(), c.timeout);
      EXPECT_EQ(log.Text().find("Unsupport"), std::string::npos);
    }
    {  // Disabled: the line and no parser; "tqvt" is taken whatever the mask says.
      MaskScope mask(c.testedType != 0 ? MaskWithout(c.testedType) : 0);
      TestLog log;
      CSignConnTcp conn(log.Writer(), nullptr, kFakeRows);
      const bool taken = conn.ParseProtocolFactory(c.first.data(), static_cast<int>(c.first.size()));
      if (c.unsupported == nullptr) {
        EXPECT_TRUE(taken);
        EXPECT_EQ(conn.GetProtocolType(), c.protocolType);
      } else {
        EXPECT_FALSE(taken);
        EXPECT_EQ(conn.GetParser(), nullptr);
        EXPECT_EQ(conn.GetProtocolType(), 0);
        EXPECT_TRUE(HasLine(log.Text(), std::string("CSignConnTcp::ParseProtocolFactory Unsupport ") + c.unsupported))
            << log.Text();
      }
    }
    {  // The library's own parsers; the others close without a line.
      TestLog log;
      CSignConnTcp conn(log.Writer());
      const bool built = kLibraryTcpParsers.count(c.parser) != 0;
      EXPECT_EQ(conn.ParseProtocolFactory(c.first.data(), static_cast<int>(c.first.size())), built);
      EXPECT_EQ(log.Text().find("Unsupport"), std::string::npos);
    }
  }
  EXPECT_EQ(TraceCount(trace, "TQ p模式 6"), 1);
  const std::vector<DetectCase> cases = DetectCases();
  const auto bsj = std::count_if(cases.begin(), cases.end(), [](const DetectCase& c) { return c.order == 12; });
  EXPECT_EQ(TraceCount(trace, "BSJ tcp reg"), static_cast<int>(bsj));
}

TEST(ProtocolChoice, UdpSlots) {
  struct SlotCase {
    const char* datagram;
    int slot;
    int type;
  } cases[] = {
      {"$$dc0001", CSignConnUdp::kSlotRxv, 1}, {"%%dc0001", CSignConnUdp::kSlotQvt, 2},
      {"**dc0001", CSignConnUdp::kSlotYD, 8},  {"*HQ,1#", CSignConnUdp::kSlotTQ, 3},
      {"M123", CSignConnUdp::kSlotTQ, 3},      {"ab))", CSignConnUdp::kSlotBSJ, 10},
      {"hello", -1, 0},                        {"88dc0001", -1, 0},
  };
  CProtocolMgr all;
  CProtocolMgr none;
  none.SetProtocol(0);
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.datagram);
    const auto* data = reinterpret_cast<const BYTE*>(c.datagram);
    const int length = static_cast<int>(std::strlen(c.datagram));
    EXPECT_EQ(CSignConnUdp::GetParseSlot(data, length, all), c.slot);
    EXPECT_EQ(CSignConnUdp::GetParseSlot(data, length, none), -1);
    if (c.type != 0) {
      CProtocolMgr without;
      without.SetProtocol(MaskWithout(c.type));
      EXPECT_EQ(CSignConnUdp::GetParseSlot(data, length, without), -1);
    }
  }
  // The slots come from the parsers' datagram forms.
  CSignalServ serv;
  CSignConnUdp fakes(nullptr, &serv, kFakeRows);
  CSignConnUdp library(nullptr, &serv);
  for (int slot = 0; slot < CSignConnUdp::kSlotCount; ++slot) {
    EXPECT_EQ(fakes.GetSlotParser(slot) != nullptr, slot != 2) << slot;
    EXPECT_EQ(library.GetSlotParser(slot) != nullptr, kLibraryUdpSlots.count(slot) != 0)
        << slot;
  }
}

// ---- Over loopback ----

using testsupport::ListeningOn;
std::uint16_t FreePort() { return testsupport::FreeTcpUdpPort(); }

using testsupport::HoldPort;

// The peer closed (EOF or reset) within `ms`.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char b[512];
    const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The service's end of the client's connection still sends, where neither the service nor the pool
// sends on a connection it has closed: a 0 byte goes out on each connection `which` picks, once it
// does, until one reaches `fd`, or `fd` sees the end of its stream. (Each connection is held while
// it is sent on, so that a close cannot reap it under the test.)
bool StillSends(CSignalServ& serv, int fd, const std::function<bool(CSignConnTcp&)>& which) {
  std::set<const CSignConnTcp*> probed;
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<CSignConnTcp*> picked;
    serv.VisitConnections([&](CSignConnTcp& conn) {
      if (probed.count(&conn) == 0 && which(conn)) {
        conn.AddRef();
        picked.push_back(&conn);
      }
    });
    for (CSignConnTcp* conn : picked) {
      const BYTE probe = 0;
      NetIOBuffer buffer{};
      if (TakeIOBuffer(&probe, 1, &buffer)) conn->SendData(&buffer, nullptr);
      probed.insert(conn);
      conn->DelRef();
    }
    if (::poll(&p, 1, 20) == 1) {
      char b = 1;
      return ::recv(fd, &b, 1, 0) == 1 && b == 0;
    }
  }
  return false;
}
bool StillSends(CSignalServ& serv, int fd, const CSignConnTcp* conn) {
  return StillSends(serv, fd, [&](CSignConnTcp& c) { return &c == conn; });
}
// The connection that chose no protocol and has handled `bytes` bytes.
std::function<bool(CSignConnTcp&)> Unchosen(std::size_t bytes) {
  return [bytes](CSignConnTcp& conn) { return conn.GetProtocolType() == 0 && conn.GetHandledBytes() == bytes; };
}

Bytes Registration() {
  Bytes model = Text("M8");
  model.resize(8, 0);
  return Cat({Be16(44), Be16(300), Text("70111"), model, Text("T000001"), {2}, Text("P1")});
}

// A 0x0200 body: alarm and status words, a position, the local time `second` seconds from now (BCD).
Bytes Position(std::uint32_t alarm, std::uint32_t status, int second) {
  const std::time_t at = std::time(nullptr) + second;
  std::tm t{};
  ::localtime_r(&at, &t);
  auto bcd = [](int v) { return static_cast<BYTE>((v / 10) << 4 | (v % 10)); };
  return Cat({Be32(alarm), Be32(status), Be32(22500000), Be32(114000000), Be16(10), Be16(600), Be16(90),
              {bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday), bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec)}});
}

// Starts the service on a free port, both kinds; its number, 0 when none could be had.
std::uint16_t StartOnAFreePort(CSignalServ& serv) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreePort();
    if (serv.StartLoginService(port, port) == 1) return port;
  }
  return 0;
}

class LoginServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    serv_.SetSettingsFolder(dir_.Path());
    serv_.SetDevLoginCB(this, &OnLogin);
    serv_.SetDevLogoutCB(this, &OnLogout);
    serv_.SetVehicleRunningCB(this, &OnRunning);
    serv_.SetAlarmServiceCB(this, &OnAlarm);
  }
  void TearDown() override {
    serv_.StopLoginService();
    TARNEL_StopTarnel();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    for (int fd : clients_) ::close(fd);
  }

  std::uint16_t Start() {
    const std::uint16_t port = StartOnAFreePort(serv_);
    if (port == 0) ADD_FAILURE() << "no port";
    return port;
  }
  int Client(std::uint16_t port) {
    const int fd = ConnectTo(port);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    return fd;
  }
  // Registers and authenticates over the connection; true when both were answered with success.
  bool LogIn(int fd, const std::string& phone = kPhone) {
    const Reply reg = Ask(fd, {.id = 0x0100, .phone = phone, .serial = 1, .body = Registration()});
    if (reg.id != 0x8100 || reg.body.size() < 3 || reg.body[2] != 0) return false;
    const Bytes code(reg.body.begin() + 3, reg.body.end());
    return Ask(fd, {.id = 0x0102, .phone = phone, .serial = 2, .body = code}).body == Common(2, 0x0102, 0);
  }

  // Logs a device in with no connection, as a datagram's login does; the login callback's result.
  int LogInWithoutAConnection(const std::string& id) {
    DevLoginInfo info{};
    std::strncpy(info.deviceId, id.c_str(), sizeof info.deviceId - 1);
    VehicleState state{};
    char inOut[512] = {};
    ZorvAppHandle handle = 0;
    return serv_.OnDeviceReg(nullptr, id.c_str(), &info, &state, 0, "", inOut, &handle, nullptr, 6, nullptr, nullptr);
  }

  static int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                              ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<LoginServiceTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->logins_.push_back(*info);
    *handle = 77;
    return self->accept_;
  }
  static void CALLBACK OnLogout(const char* id, VehicleState*, ZorvAppHandle, int flag, void* user) {
    auto* self = static_cast<LoginServiceTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->logouts_.emplace_back(id, flag);
  }
  static void CALLBACK OnRunning(ZorvAppHandle, const char* id, VehicleState* state, void* user) {
    auto* self = static_cast<LoginServiceTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->reports_.emplace_back(id, *state);
  }
  static int CALLBACK OnAlarm(ZorvAppHandle, const char*, DevAlarmRecord* alarm, void* user) {
    auto* self = static_cast<LoginServiceTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->alarms_.push_back(alarm->alarmType);
    return 1;
  }
  // Every JT/T 808 message parsed counts in frames_.
  void CountFrames() {
    serv_.SetDevSourcePackCB(&frames_, [](const char*, int, const BYTE*, int, void* user) {
      ++*static_cast<std::atomic<int>*>(user);
    });
  }
  std::size_t Logins() {
    std::lock_guard<std::mutex> lock(m_);
    return logins_.size();
  }
  std::size_t Reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_.size();
  }
  std::vector<std::pair<std::string, int>> Logouts() {
    std::lock_guard<std::mutex> lock(m_);
    return logouts_;
  }

  testsupport::TestDir dir_;
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  StartedPool pool_;
  std::vector<int> clients_;

  std::mutex m_;
  int accept_ = 1;
  std::vector<DevLoginInfo> logins_;
  std::vector<std::pair<std::string, int>> logouts_;
  std::vector<std::pair<std::string, VehicleState>> reports_;
  std::vector<int> alarms_;
  std::atomic<int> frames_{0};
};

TEST_F(LoginServiceTest, Jt808OverLoopbackWithItsReceiveTimeOut) {
  compat::ManualTick tick(1000);
  tick.Install();
  const std::uint16_t port = Start();
  const int fd = Client(port);
  const Reply reg = Ask(fd, {.id = 0x0100, .serial = 1, .body = Registration()});
  EXPECT_EQ(reg.id, 0x8100);
  ASSERT_TRUE(WaitFor([&] { return serv_.GetConnectionCount() == 1; }));

  tick.Advance(360000 - 1);
  Mgr().MonitorPass();
  EXPECT_TRUE(StillSends(serv_, fd, [](CSignConnTcp&) { return true; })) << "kept at the time-out - 1 ms";
  tick.Advance(1);
  Mgr().MonitorPass();
  EXPECT_TRUE(ClosedWithin(fd, 5000)) << "closed at the JT/T 808 time-out";
}

// A connection of the service that chose no protocol has handled `bytes` bytes. Its type and count
// are what another thread may read of it; the parser is the receiving thread's.
bool HandledByAnUnchosen(CSignalServ& serv, std::size_t bytes) {
  bool seen = false;
  serv.VisitConnections([&](CSignConnTcp& conn) {
    seen = seen || (conn.GetProtocolType() == 0 && conn.GetHandledBytes() == bytes);
  });
  return seen;
}

TEST_F(LoginServiceTest, EveryRowOverLoopbackWithStandInParsers) {
  CSignalServ fakes(log_.Writer(), kFakeRows);
  fakes.SetSettingsFolder(dir_.Path());
  compat::ManualTick tick(1000);
  tick.Install();
  const std::uint16_t port = StartOnAFreePort(fakes);
  ASSERT_NE(port, 0);
  for (const DetectCase& c : DetectCases()) {
    SCOPED_TRACE(c.name);
    const std::size_t before = FakeCount();
    const int fd = Client(port);
    Send(fd, c.first);
    if (c.order == 0 || c.waits) {
      if (c.waits) {
        // Kept while the rest may come, until the first packet's time is up.
        EXPECT_TRUE(StillSends(fakes, fd, Unchosen(c.first.size())))
            << "bytes that may begin a packet wait for the rest";
        tick.Advance(CSignConnTcp::kFirstPacketTimeoutMs);
        Mgr().MonitorPass();
      }
      EXPECT_TRUE(ClosedWithin(fd, 5000)) << "unrecognised data is closed";
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return FakeCount() == before + 1; }));
    FakeSeen seen{};
    ASSERT_TRUE(LastFake(&seen));
    // Made just before the connection records its choice, which comes after its time-out.
    EXPECT_TRUE(WaitFor([&] { return seen.connection->GetProtocolType() == c.protocolType; }));
    // The clock moves only once the chunk is handled: until then the pool's default time-out holds.
    ASSERT_TRUE(WaitFor([&] { return seen.connection->GetHandledBytes() == c.first.size(); }));
    const DWORD timeout = c.timeout != 0 ? c.timeout : 0x7FFFFFFF;
    tick.Advance(timeout - 1);
    Mgr().MonitorPass();
    EXPECT_TRUE(StillSends(fakes, fd, seen.connection));
    tick.Advance(1);
    Mgr().MonitorPass();
    if (c.timeout != 0)
      EXPECT_TRUE(ClosedWithin(fd, 5000));
    else
      EXPECT_TRUE(StillSends(fakes, fd, seen.connection)) << "TQ has no time-out";
  }
  {  // Mask 0: every connection is closed after its first data, but "tqvt" and bytes that wait.
    MaskScope mask(0);
    for (const DetectCase& c : DetectCases()) {
      SCOPED_TRACE(c.name);
      const std::size_t before = FakeCount();
      const int fd = Client(port);
      Send(fd, c.first);
      if (c.waits) {
        EXPECT_TRUE(StillSends(fakes, fd, Unchosen(c.first.size())));
      } else if (c.order != 0 && c.testedType == 0) {
        ASSERT_TRUE(WaitFor([&] { return FakeCount() == before + 1; }));
        FakeSeen seen{};
        ASSERT_TRUE(LastFake(&seen));
        ASSERT_TRUE(WaitFor([&] { return seen.connection->GetHandledBytes() == c.first.size(); }));
        EXPECT_TRUE(StillSends(fakes, fd, seen.connection));
      } else {
        EXPECT_TRUE(ClosedWithin(fd, 5000));
      }
    }
  }
  fakes.StopLoginService();
  TARNEL_StopTarnel();
  fakes.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
}

// TCP keeps no message edges: a device's first packet may come in pieces, each handled before the
// next arrives. Every row's first bytes cut after one, two and three bytes (a recorder's "$", "$$"
// and "$$d", a ciphered one's "$", "$#" and "$#d", which pass TQ's test of the first byte), in the
// middle and one byte short of the end choose its protocol, its parser is handed every byte and the
// connection is kept; a real JT/T 808 registration cut after its flag, inside its head and one byte
// short of the shortest frame, and a recorder's login cut after "$", "$$" and "$$d", are answered.
TEST_F(LoginServiceTest, AFirstPacketInPiecesChoosesItsProtocol) {
  CSignalServ fakes(log_.Writer(), kFakeRows);
  fakes.SetSettingsFolder(dir_.Path());
  const std::uint16_t port = StartOnAFreePort(fakes);
  ASSERT_NE(port, 0);
  for (const DetectCase& c : DetectCases()) {
    if (c.order == 0 || c.waits) continue;
    const std::size_t size = c.first.size();
    for (const std::size_t cut : std::set<std::size_t>{1, 2, 3, size / 2, size - 1}) {
      if (cut == 0 || cut >= size) continue;
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      const std::size_t before = FakeCount();
      const int fd = Client(port);
      Send(fd, Bytes(c.first.begin(), c.first.begin() + static_cast<std::ptrdiff_t>(cut)));
      // The piece is handled before the rest is sent: by a parser already, or kept.
      ASSERT_TRUE(WaitFor([&] { return FakeCount() > before || HandledByAnUnchosen(fakes, cut); }));
      Send(fd, Bytes(c.first.begin() + static_cast<std::ptrdiff_t>(cut), c.first.end()));
      ASSERT_TRUE(WaitFor([&] { return FakeCount() == before + 1; }));
      FakeSeen seen{};
      ASSERT_TRUE(LastFake(&seen));
      EXPECT_EQ(seen.parser, c.parser);
      EXPECT_TRUE(WaitFor([&] { return seen.connection->GetHandledBytes() == c.first.size(); }));
      EXPECT_EQ(static_cast<FakeParser*>(seen.connection->GetParser())->bytes.load(),
                static_cast<int>(c.first.size()));
      EXPECT_EQ(seen.connection->GetProtocolType(), c.protocolType);
      EXPECT_TRUE(StillSends(fakes, fd, seen.connection)) << "the connection is kept";
    }
  }
  fakes.StopLoginService();

  const std::uint16_t library = Start();
  const Bytes registration = Frame({.id = 0x0100, .serial = 1, .body = Registration()});
  for (const std::size_t cut : {std::size_t{1}, std::size_t{6}, std::size_t{14}}) {
    SCOPED_TRACE(cut);
    const int fd = Client(library);
    Send(fd, Bytes(registration.begin(), registration.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_TRUE(WaitFor([&] { return HandledByAnUnchosen(serv_, cut); }));
    Send(fd, Bytes(registration.begin() + static_cast<std::ptrdiff_t>(cut), registration.end()));
    EXPECT_EQ(ReadReply(fd).id, 0x8100);
  }
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(cut);
    const std::string id = "rec-" + std::to_string(cut);
    std::vector<std::string> fields = rxv_test::Report(1, "V101", id, rxv_test::TimeText());
    fields.resize(30);
    fields.push_back("P-1234");
    fields.insert(fields.end(), {"2", "cmnet", "4", "2", "3", "9", "PLATE9", "desc", "ription", "TERM1", "5"});
    const Bytes login = Text(rxv_test::Pack(fields));
    const int fd = Client(library);
    Send(fd, Bytes(login.begin(), login.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_TRUE(WaitFor([&] { return HandledByAnUnchosen(serv_, cut); }));
    Send(fd, Bytes(login.begin() + static_cast<std::ptrdiff_t>(cut), login.end()));
    const std::vector<std::string> answer = rxv_test::Fields(rxv_test::ReadFrame(fd));
    ASSERT_GE(answer.size(), 9u) << "the recorder is answered";
    EXPECT_EQ(answer[1], "C100");
    EXPECT_EQ(answer[8], "1");
    std::lock_guard<std::mutex> lock(m_);
    ASSERT_FALSE(logins_.empty());
    EXPECT_STREQ(logins_.back().deviceId, id.c_str());
    EXPECT_EQ(logins_.back().protocolType, ZORV_PROTOCOL_TYPE_RXV);
  }
  TARNEL_StopTarnel();
  fakes.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
}

TEST_F(LoginServiceTest, PortsTakenAndExtraPorts) {
  // A port taken for TCP, then one taken for UDP: 0, and nothing of ours stays bound.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const std::uint16_t port = FreePort();
    const int held = HoldPort(port, type);
    ASSERT_GE(held, 0);
    EXPECT_EQ(serv_.StartLoginService(port, port), 0);
    EXPECT_FALSE(serv_.IsLoginServiceRunning());
    ::close(held);
    EXPECT_TRUE(ListeningOn(port).empty()) << port;
  }

  // PortOther with pieces that are skipped; PortCur names the login port.
  const std::uint16_t login = FreePort();
  const std::uint16_t p1 = FreePort();
  const std::uint16_t p2 = FreePort();
  testsupport::WriteFile(dir_.Path() + "libzorvnet.ini", "[CONFIG]\nPortCur=" + std::to_string(login) +
                                                             "\nPortOther=" + std::to_string(p1) + ",,0,70000," +
                                                             std::to_string(p2) + "\n");
  ASSERT_EQ(serv_.StartLoginService(login, login), 1);
  const auto extras = serv_.GetExtraPorts();
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0].port, p1);
  EXPECT_EQ(extras[1].port, p2);
  EXPECT_TRUE(extras[0].bound && extras[1].bound);
  for (std::uint16_t port : {login, p1, p2}) EXPECT_EQ(ListeningOn(port), (std::set<std::string>{"tcp", "udp"})) << port;
  // An extra port is a login port like the first.
  EXPECT_EQ(Ask(Client(p2), {.id = 0x0100, .serial = 1, .body = Registration()}).id, 0x8100);

  // Stop, then start on the same ports: answered again, and the extra ports are gone with the stop.
  serv_.StopLoginService();
  for (std::uint16_t port : {login, p1, p2}) EXPECT_TRUE(ListeningOn(port).empty()) << port;
  // A taken extra port leaves the others working.
  const int held = HoldPort(p1, SOCK_STREAM);
  ASSERT_GE(held, 0);
  ASSERT_EQ(serv_.StartLoginService(login, login), 1);
  ASSERT_EQ(serv_.GetExtraPorts().size(), 2u);
  EXPECT_FALSE(serv_.GetExtraPorts()[0].bound);
  EXPECT_TRUE(serv_.GetExtraPorts()[1].bound);
  EXPECT_EQ(Ask(Client(p2), {.id = 0x0100, .serial = 1, .body = Registration()}).id, 0x8100);
  EXPECT_EQ(Ask(Client(login), {.id = 0x0100, .serial = 1, .body = Registration()}).id, 0x8100);
  ::close(held);
  EXPECT_EQ(ListeningOn(p1), std::set<std::string>{}) << "a failed extra port leaves nothing bound";
  serv_.StopLoginService();

  // PortCur unequal to the login port: none.
  const std::uint16_t other = FreePort();
  ASSERT_EQ(serv_.StartLoginService(other, other), 1);
  EXPECT_TRUE(serv_.GetExtraPorts().empty());
  EXPECT_TRUE(ListeningOn(p2).empty());
}

// A datagram parser that takes its time, so a datagram is still being parsed when the service stops.
class SlowDatagramParser : public CSignParseBase {
 public:
  SlowDatagramParser() : CSignParseBase(nullptr, false) {}
  int ParseCommand(CNetConnect*, const BYTE*, int length, const sockaddr_in*, std::string*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bytes += length;
    return 0;
  }
  std::atomic<int> bytes{0};
};
const SignParserRow kSlowRxvRows[] = {
    {SignParser::kRxv, nullptr, [](CDeviceEvents&, LogWriter*) -> std::unique_ptr<CSignParseBase> {
       return std::make_unique<SlowDatagramParser>();
     }}};

// Datagrams keep arriving on the login port and an extra port while the service stops and starts
// again: a datagram in a parser when its socket closes must not find the parser gone.
TEST_F(LoginServiceTest, StopsAndStartsWhileDatagramsArrive) {
  CSignalServ slow(log_.Writer(), kSlowRxvRows);
  slow.SetSettingsFolder(dir_.Path());
  const std::uint16_t login = FreePort();
  const std::uint16_t extra = FreePort();
  testsupport::WriteFile(dir_.Path() + "libzorvnet.ini",
                         "[CONFIG]\nPortCur=" + std::to_string(login) + "\nPortOther=" + std::to_string(extra) + "\n");
  ASSERT_EQ(slow.StartLoginService(login, login), 1);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!done) {
      for (std::uint16_t port : {login, extra}) {
        to.sin_port = htons(port);
        ::sendto(fd, "$$dc0001,1", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    slow.StopLoginService();
    EXPECT_EQ(slow.StartLoginService(login, login), 1);
  }
  done = true;
  sender.join();
  slow.StopLoginService();
  TARNEL_StopTarnel();
}

// A thread that ends within `ms` is joined; one still waiting then is deadlocked, and no teardown could
// get past it.
void JoinWithin(std::thread& thread, const std::atomic<bool>& done, int ms) {
  if (!WaitFor([&] { return done.load(); }, ms)) {
    std::fprintf(stderr, "deadlocked: the thread did not end within %d ms\n", ms);
    std::_Exit(3);
  }
  thread.join();
}

// The port of a stopped service, free again for TCP and UDP.
bool PortFree(std::uint16_t port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = HoldPort(port, type);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

// Two application threads stop at once, or one starts while another stops: a stop returns only with
// the listeners closed (also when another stop did the work), and what the service says of itself is
// what the port shows.
TEST_F(LoginServiceTest, StartsAndStopsFromTwoThreadsAtOnce) {
  const std::uint16_t port = Start();
  for (int round = 0; round < 40; ++round) {
    if (!serv_.IsLoginServiceRunning()) {
      ASSERT_EQ(serv_.StartLoginService(port, port), 1) << round;
    }
    const bool startToo = round % 2 == 1;
    std::atomic<int> ready{0};
    std::atomic<int> boundAfterStop{0};
    std::mutex probe;  // the two stoppers' probes would take the port from each other
    auto boundAfter = [&] {
      std::lock_guard<std::mutex> lock(probe);
      if (!PortFree(port)) ++boundAfterStop;
    };
    auto together = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::atomic<bool> firstDone{false};
    std::atomic<bool> secondDone{false};
    std::thread first([&] {
      together();
      serv_.StopLoginService();
      if (!startToo) boundAfter();
      firstDone = true;
    });
    std::thread second([&] {
      together();
      if (startToo) {
        serv_.StartLoginService(port, port);
      } else {
        serv_.StopLoginService();
        boundAfter();
      }
      secondDone = true;
    });
    JoinWithin(first, firstDone, 10000);
    JoinWithin(second, secondDone, 10000);
    EXPECT_EQ(boundAfterStop.load(), 0) << "round " << round;
    EXPECT_EQ(serv_.IsLoginServiceRunning(), !PortFree(port)) << "round " << round;
  }
  serv_.StopLoginService();
  EXPECT_TRUE(PortFree(port));
}

// The management thread's logout callback stops the service. While an application thread's stop
// waits for that thread, the callback's stop returns at once; alone, it leaves the thread to end its
// pass, and a later stop from the application returns only once that pass is over, so nothing runs
// on the service afterwards.
TEST_F(LoginServiceTest, StopsFromTheLogoutCallback) {
  compat::ManualTick tick(5000);
  tick.Install();
  serv_.SetOfflineTimeout(30000);
  serv_.SetManagePeriod(5);
  struct Callback {
    CSignalServ* serv;
    bool waitForApplication;
    std::atomic<int> entered{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> returned{false};
  };
  for (bool waitForApplication : {true, false}) {
    SCOPED_TRACE(waitForApplication ? "with the application's stop" : "alone");
    Callback cb{&serv_, waitForApplication};
    serv_.SetDevLogoutCB(&cb, [](const char*, VehicleState*, ZorvAppHandle, int, void* user) {
      auto* self = static_cast<Callback*>(user);
      if (++self->entered != 1) return;
      // The application's stop is under way once the service no longer says it runs.
      if (self->waitForApplication) WaitFor([&] { return !self->serv->IsLoginServiceRunning(); }, 3000);
      self->serv->StopLoginService();
      self->stopped = true;
      if (!self->waitForApplication) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      self->returned = true;
    });
    const std::uint16_t port = Start();
    ASSERT_EQ(LogInWithoutAConnection(waitForApplication ? "first" : "second"), 1);
    tick.Advance(30000);  // the next pass logs the device out
    if (!waitForApplication) {
      ASSERT_TRUE(WaitFor([&] { return cb.stopped.load(); }));
    }
    ASSERT_TRUE(WaitFor([&] { return cb.entered.load() == 1; }));
    std::atomic<bool> done{false};
    std::thread application([&] {
      serv_.StopLoginService();
      done = true;
    });
    JoinWithin(application, done, 10000);
    EXPECT_TRUE(cb.returned.load()) << "the pass is over once the application's stop returns";
    EXPECT_TRUE(cb.stopped.load());
    EXPECT_FALSE(serv_.IsLoginServiceRunning());
    EXPECT_TRUE(PortFree(port));
  }
}

// A start from a callback while the management thread that a callback's stop left is still ending is
// refused, as one that meets a stop under way is: a second thread would run beside it. From the
// application's thread the start waits for that thread, and the service runs again.
TEST_F(LoginServiceTest, AStartFromACallbackWhileAStoppedManagerEndsIsRefused) {
  compat::ManualTick tick(5000);
  tick.Install();
  serv_.SetOfflineTimeout(30000);
  serv_.SetManagePeriod(5);
  struct Callback {
    CSignalServ* serv;
    std::uint16_t port;
    std::atomic<int> started{-1};
    std::atomic<bool> running{true};
  };
  Callback cb{&serv_, Start()};
  serv_.SetDevLogoutCB(&cb, [](const char*, VehicleState*, ZorvAppHandle, int, void* user) {
    auto* self = static_cast<Callback*>(user);
    if (self->started.load() != -1) return;
    self->serv->StopLoginService();
    self->running = self->serv->IsLoginServiceRunning();
    self->started = self->serv->StartLoginService(self->port, self->port);
  });
  ASSERT_EQ(LogInWithoutAConnection("dev"), 1);
  tick.Advance(30000);  // the next pass logs the device out
  ASSERT_TRUE(WaitFor([&] { return cb.started.load() != -1; }));
  EXPECT_FALSE(cb.running.load());
  EXPECT_EQ(cb.started.load(), 0) << "refused beside the management thread still ending";
  EXPECT_FALSE(serv_.IsLoginServiceRunning());
  serv_.SetDevLogoutCB(nullptr, nullptr);
  EXPECT_EQ(serv_.StartLoginService(cb.port, cb.port), 1) << "once that thread has ended";
  serv_.StopLoginService();
}

TEST_F(LoginServiceTest, ManagementOnTheTick) {
  compat::ManualTick tick(5000);
  tick.Install();
  serv_.SetOfflineTimeout(30000);
  auto login = [&](const char* id) { EXPECT_EQ(LogInWithoutAConnection(id), 1); };
  login("silent");
  login("held");
  login("back");
  serv_.ManageProcess();  // starts the position tick
  tick.Advance(29999);
  serv_.ManageProcess();
  EXPECT_TRUE(Logouts().empty()) << "none at 29999 ms";
  tick.Advance(1);
  serv_.ManageProcess();
  serv_.ManageProcess();
  using L = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Logouts(), (L{{"back", 0}, {"held", 0}, {"silent", 0}})) << "once each, at 30000 ms";

  CDeviceLogin* held = serv_.FindDeviceLogin("held");
  ASSERT_NE(held, nullptr);
  tick.Advance(1800000 - 1000);
  login("back");  // a new login in between: online again, never removed
  tick.Advance(999);
  serv_.ManageProcess();
  EXPECT_EQ(Logouts().size(), 3u) << "none at 1800000 - 1 ms";
  tick.Advance(1);
  serv_.ManageProcess();
  EXPECT_EQ(Logouts().back(), (std::pair<std::string, int>{"silent", 1}));
  EXPECT_EQ(Logouts().size(), 4u) << "the held record stays";
  EXPECT_EQ(serv_.FindDeviceLogin("silent"), nullptr);
  held->DelRef();
  tick.Advance(10000);
  serv_.ManageProcess();
  EXPECT_EQ(Logouts().back(), (std::pair<std::string, int>{"held", 1}));
  EXPECT_EQ(serv_.GetLoginCount(), 1u);
  EXPECT_EQ(serv_.CheckDevOnline("back"), 1);
}

TEST_F(LoginServiceTest, ReapingAndThePositionLine) {
  compat::ManualTick tick(5000);
  tick.Install();
  const std::uint16_t port = Start();
  const int fd = Client(port);
  ASSERT_TRUE(WaitFor([&] { return serv_.GetConnectionCount() == 1; }));
  Send(fd, Text("garbage"));
  ASSERT_TRUE(ClosedWithin(fd, 5000));
  ::close(fd);  // the pool's close ends once the peer's has come
  clients_.clear();
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    serv_.ManageProcess();
    return serv_.GetConnectionCount() == 0;
  }));

  auto lines = [&] {
    const std::string text = log_.Text();
    int n = 0;
    for (std::size_t at = text.find("CSignalServ::ManageProcess(Time:"); at != std::string::npos;
         at = text.find("CSignalServ::ManageProcess(Time:", at + 1))
      ++n;
    return n;
  };
  VehicleState state{};
  const int start = lines();
  serv_.CBVehicleRunning(0, "x", &state);
  tick.Advance(59999);
  serv_.ManageProcess();
  EXPECT_EQ(lines(), start) << "not before 60000 ms";
  tick.Advance(1);
  serv_.ManageProcess();
  EXPECT_EQ(lines(), start + 1);
  EXPECT_TRUE(log_.Has("---GPSCount:" + std::to_string(serv_.GetPositionCount()) + ")"));
  tick.Advance(60000);
  serv_.ManageProcess();
  EXPECT_EQ(lines(), start + 1) << "the count did not change";
  tick.Advance(30000);
  serv_.CBVehicleRunning(0, "x", &state);
  serv_.ManageProcess();
  EXPECT_EQ(lines(), start + 1) << "60000 ms counted from the last pass that looked";
  tick.Advance(30000);
  serv_.ManageProcess();
  EXPECT_EQ(lines(), start + 2);
}

TEST_F(LoginServiceTest, SecondLoginOverANewConnectionClosesTheOld) {
  const std::uint16_t port = Start();
  const int first = Client(port);
  ASSERT_TRUE(LogIn(first));
  const int second = Client(port);
  ASSERT_TRUE(LogIn(second));
  EXPECT_TRUE(ClosedWithin(first, 5000));
  EXPECT_EQ(serv_.GetLoginCount(), 1u);
  // The new connection carries the device's reports.
  Send(second, Frame({.id = 0x0200, .serial = 3, .body = Position(0, 0, 1)}));
  EXPECT_EQ(ReadReply(second).body, Common(3, 0x0200, 0));
  EXPECT_TRUE(WaitFor([&] { return Reports() == 1; }));
}

// A terminal that reads everything it is sent, sending in bursts: each burst is answered whole and
// the terminal keeps its connection, however many answers wait at one moment; the same for the
// application's commands sent in a loop. The terminal reads continuously, through a 256 KiB buffer.
TEST_F(LoginServiceTest, BurstsToATerminalThatReadsAreAllAnswered) {
  struct Case {
    const char* what;
    int reports;  // position reports in one write
    int texts;    // text commands the application sends in a loop
  };
  const std::uint16_t port = Start();
  int row = 0;
  for (const Case& c : {Case{"200 reports", 200, 0}, Case{"300 reports", 300, 0}, Case{"2,000 reports", 2000, 0},
                        Case{"1,000 texts", 0, 1000}}) {
    SCOPED_TRACE(c.what);
    const std::string phone = "01390000010" + std::to_string(++row);
    const int fd = ConnectTo(port, 256 * 1024);
    ASSERT_GE(fd, 0);
    clients_.push_back(fd);
    ASSERT_TRUE(LogIn(fd, phone));
    CRequestJT808 request(&serv_, log_.Writer());
    CDeviceLogin* record = serv_.FindDeviceLogin(phone);
    ASSERT_NE(record, nullptr);
    request.Setup(phone, record, 1, 5000);  // send only; the reference is the request's

    std::vector<Reply> replies;
    std::thread reader([&] {
      while (static_cast<int>(replies.size()) < c.reports + c.texts) {
        Reply r = ReadReply(fd);
        if (r.id == 0) break;
        replies.push_back(std::move(r));
      }
    });
    std::string burst;
    for (int i = 0; i < c.reports; ++i)
      burst += Str(Frame({.id = 0x0200, .phone = phone, .serial = static_cast<std::uint16_t>(10 + i),
                          .body = Position(0, 0, 1)}));
    const bool written = burst.empty() || SendAll(fd, burst);
    int sent = 0;
    for (int i = 0; i < c.texts; ++i)
      sent += request.SendText(("text " + std::to_string(i)).c_str()) == CRequestBase::kOk ? 1 : 0;
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(sent, c.texts);

    ASSERT_EQ(replies.size(), static_cast<std::size_t>(c.reports + c.texts)) << "answers before the end";
    for (int i = 0; i < c.reports; ++i) {
      const Reply& r = replies[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.id, 0x8001) << i;
      EXPECT_EQ(r.body, Common(static_cast<std::uint16_t>(10 + i), 0x0200, 0)) << i;
    }
    for (int i = 0; i < c.texts; ++i) {
      const Reply& r = replies[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.id, 0x8300) << i;
      EXPECT_EQ(r.body, Cat({{0x0C}, Text("text " + std::to_string(i))})) << i;
    }
    // Still connected: a beat is answered.
    EXPECT_EQ(Ask(fd, {.id = 0x0002, .phone = phone, .serial = 9}).body, Common(9, 0x0002, 0));
    EXPECT_FALSE(log_.Has("CSignConnTcp[" + phone + "]::SendData Sends not read"));
  }
}

// A terminal that never reads what it is sent loses its connection at its protocol's time-out once
// what waits for it stops moving, even while it goes on beating and far below the bound of unsent
// bytes. (Cut at the bound: Jt808ParserTest for its own answers, VendorLoopback for commands.)
TEST_F(LoginServiceTest, ATerminalThatNeverReadsIsCutOffAtTheTimeOut) {
  CountFrames();
  compat::ManualTick tick(1000);
  tick.Install();
  const std::uint16_t port = Start();
  const int fd = ConnectTo(port, 4096);
  ASSERT_GE(fd, 0);
  clients_.push_back(fd);
  ASSERT_TRUE(LogIn(fd));
  ASSERT_TRUE(LimitServerSendBuffer(fd, 4096));
  CDeviceLogin* record = serv_.FindDeviceLogin(kPhone);
  ASSERT_NE(record, nullptr);
  CRequestJT808 request(&serv_, log_.Writer());
  request.Setup(kPhone, record, 1, 5000);  // send only; the reference is the request's
  const std::string text(1000, 't');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(request.SendText(text.c_str()), CRequestBase::kOk);

  // The tick stood still since the texts were sent, so their last move was then. Each beat is
  // parsed after the chunk before it was done with.
  const auto beat = [&](DWORD advance) {
    tick.Advance(advance);
    const int parsed = frames_.load();
    Send(fd, Frame({.id = 0x0002, .serial = 7}));
    EXPECT_TRUE(WaitFor([&] { return frames_.load() == parsed + 1; }));
    Mgr().MonitorPass();
  };
  // Seen without reading: a read would let the texts move.
  const auto reset = [&](int ms) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  };
  beat(180000);
  beat(180000 - 1);
  EXPECT_FALSE(reset(100)) << "cut before the time-out";
  EXPECT_FALSE(log_.Has("Sends not read")) << "cut by the bound";
  beat(1);
  EXPECT_TRUE(reset(5000)) << "kept past the time-out";
}

// A device that went away leaves nothing of its connection behind: once the pool has released it,
// its parse buffer is gone at once, and its record lets it go within a moment, well before the next
// management pass, so a fleet that comes straight back does not find a connection object per device
// still there. A reference taken before keeps the object until a pass finds it unreferenced. The
// record still answers as before: online until its time-out, its login kept, a send refused with the
// buffer returned.
TEST_F(LoginServiceTest, AReleasedConnectionIsLetGoByItsRecordAtOnce) {
  const std::uint16_t port = Start();
  const int fd = Client(port);
  ASSERT_TRUE(LogIn(fd));
  const Bytes report = Frame({.id = 0x0200, .serial = 3, .body = Position(0, 0, 1)});
  Send(fd, Bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(report.size() / 2)));
  CDeviceLogin* record = serv_.FindDeviceLogin(kPhone);
  ASSERT_NE(record, nullptr);
  CNetConnect* bound = record->GetConnection();
  auto* tcp = dynamic_cast<CSignConnTcp*>(bound);
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(tcp->GetParser(), nullptr);
  EXPECT_EQ(record->GetLoginParser(), tcp->GetParser());

  ::close(fd);
  clients_.clear();
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    return tcp->IsReleased();
  }));
  EXPECT_EQ(tcp->GetParser()->GetRecvBufferSize(), 0);
  EXPECT_EQ(tcp->GetParser()->GetPendingSize(), 0);
  EXPECT_EQ(tcp->GetParser()->GetPendingData(), nullptr);

  // Far less than the pass period, and no pass run by hand.
  EXPECT_TRUE(WaitFor(
      [&] {
        CNetConnect* now = record->GetConnection();
        if (now != nullptr) now->DelRef();
        return now == nullptr;
      },
      static_cast<int>(CSignalServ::kManagePeriodMs / 4)));
  EXPECT_EQ(record->GetLoginParser(), nullptr) << "the parser went with its connection";
  EXPECT_EQ(serv_.GetConnectionCount(), 1u) << "still referenced here";
  bound->DelRef();
  serv_.ManageProcess();
  EXPECT_EQ(serv_.GetConnectionCount(), 0u);

  EXPECT_TRUE(record->IsOnline());
  const DevLoginInfo login = record->GetLoginInfo();
  EXPECT_STREQ(login.deviceId, kPhone);
  const std::size_t idle = FreePoolBuffers();
  NetIOBuffer buffer{};
  ASSERT_TRUE(BufferWith(&buffer, "late"));
  EXPECT_EQ(serv_.Send2Device(record, &buffer, ZORV_PROTOCOL_TYPE_JT808), 0);
  EXPECT_EQ(FreePoolBuffers(), idle) << "the refused buffer went back";
  record->DelRef();

  // The device comes back: a fresh connection with a buffer of its own carries its reports.
  const int again = Client(port);
  ASSERT_TRUE(LogIn(again));
  EXPECT_EQ(Ask(again, {.id = 0x0200, .serial = 3, .body = Position(0, 0, 2)}).body, Common(3, 0x0200, 0));
  EXPECT_EQ(serv_.GetConnectionCount(), 1u);
}

TEST_F(LoginServiceTest, AddVehicleState) {
  serv_.ReadSettings(dir_.Path());
  VehicleState state{};
  state.dateTime = GetPackedLocalTime();
  VehicleState bit15 = state;
  bit15.status |= 0x8000;

  serv_.AddVehicleState("unknown", &bit15, 6);
  EXPECT_EQ(Reports(), 0u);
  EXPECT_EQ(serv_.GetLoginCount(), 0u);

  ASSERT_TRUE(serv_.Get808Config().PutRecord("013900000001", "44,300,3730313131,M8,T000001,2,P1,1,1,2026-12-15 08:00:00,123"));
  ASSERT_TRUE(serv_.Get808Config().PutRecord("013900000002", "44,300,3730313131,M8,T000001,2,P1,1,1,123"));
  serv_.AddVehicleState("013900000001", &state, 1);
  serv_.AddVehicleState("013900000001", &state, 3);
  EXPECT_EQ(Reports(), 0u) << "other types do nothing";
  serv_.AddVehicleState("013900000002", &state, 6);
  EXPECT_EQ(Logins(), 0u) << "a record of 10 fields logs in nothing";
  EXPECT_TRUE(log_.Has("CSignParseJT808::S_Get808TerminalInfo Failed("));

  serv_.AddVehicleState("013900000001", &state, 6);
  ASSERT_EQ(Logins(), 1u);
  EXPECT_STREQ(logins_[0].deviceId, "013900000001");
  EXPECT_EQ(logins_[0].protocolType, 6);
  EXPECT_STREQ(logins_[0].terminal, "T000001");
  ASSERT_EQ(Reports(), 1u);
  serv_.AddVehicleState("013900000001", &bit15, 0);
  EXPECT_EQ(Reports(), 2u) << "bit 15 for a known id";
  EXPECT_EQ(Logins(), 1u);
  CDeviceLogin* record = serv_.FindDeviceLogin("013900000001");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetRefCount(), 1) << "every reference taken was given back";
  record->DelRef();

  // Refused: no report.
  accept_ = 0;
  ASSERT_TRUE(serv_.Get808Config().PutRecord("013900000003", "44,300,3730313131,M8,T000001,2,P1,1,1,x,123"));
  serv_.AddVehicleState("013900000003", &state, 6);
  EXPECT_EQ(Reports(), 2u);
}

TEST_F(LoginServiceTest, HostilePeersLeaveAWellBehavedTerminalAlone) {
  CountFrames();
  compat::ManualTick tick(1000);
  tick.Install();
  const std::uint16_t port = Start();
  const int good = Client(port);
  ASSERT_TRUE(LogIn(good));
  std::uint16_t serial = 10;
  // The good terminal beats after every hostile step and is answered each time.
  auto beats = [&] {
    ++serial;
    return Ask(good, {.id = 0x0002, .serial = serial}).body == Common(serial, 0x0002, 0);
  };
  const Bytes truncated = [] {
    Bytes f = Frame({.id = 0x0200, .serial = 1, .body = Position(0, 0, 1)});
    f.resize(f.size() / 2);
    return f;
  }();

  // A truncated frame, then the peer's close: nothing parsed, the line.
  int framesBefore = frames_.load();
  int disconnects = Count(log_.Text(), "]::DoDisConnect() ");
  {
    const int fd = ConnectTo(port);
    Send(fd, truncated);
    ASSERT_TRUE(WaitFor([&] { return serv_.GetConnectionCount() == 2; }));
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return Count(log_.Text(), "]::DoDisConnect() ") == disconnects + 1; }));
  }
  EXPECT_TRUE(beats());
  // A truncated frame, then silence: closed at the JT/T 808 time-out, while the good one beat later.
  disconnects = Count(log_.Text(), "]::DoDisConnect() ");
  {
    auto jt808 = [&] {
      int n = 0;
      serv_.VisitConnections([&](CSignConnTcp& c) {
        n += c.GetProtocolType() == 6 && c.GetHandledBytes() == truncated.size() ? 1 : 0;
      });
      return n;
    };
    const int before = jt808();
    const int fd = Client(port);
    Send(fd, truncated);
    // Handled (its protocol chosen, its time-out set) before the tick moves.
    ASSERT_TRUE(WaitFor([&] { return jt808() == before + 1; }));
    tick.Advance(1000);
    EXPECT_TRUE(beats());
    tick.Advance(360000 - 1000);
    Mgr().MonitorPass();
    EXPECT_TRUE(ClosedWithin(fd, 5000));
    ::close(fd);
    clients_.pop_back();
    EXPECT_TRUE(WaitFor([&] { return Count(log_.Text(), "]::DoDisConnect() ") == disconnects + 1; }));
  }
  EXPECT_EQ(frames_.load(), framesBefore + 2) << "only the good terminal's two beats were parsed";
  EXPECT_TRUE(beats());

  // Garbage that matches no row: closed.
  {
    const int fd = Client(port);
    Send(fd, Text("\x01\x02garbage"));
    EXPECT_TRUE(ClosedWithin(fd, 5000));
  }
  EXPECT_TRUE(beats());
  // 0x7E, then 300 KiB without a frame end: closed at the cap, with its line.
  {
    const int fd = Client(port);
    Bytes flood(300 * 1024, 0x11);
    flood[0] = 0x7E;
    ASSERT_TRUE(SendAll(fd, Str(flood)) || true);
    EXPECT_TRUE(ClosedWithin(fd, 10000));
    EXPECT_TRUE(log_.Has("]::AppendRecvData Overflow("));
  }
  EXPECT_TRUE(beats());
  // Datagrams that choose no slot are not answered.
  {
    sockaddr_in at{};
    const int fd = UdpDevice(&at);
    ASSERT_GE(fd, 0);
    const sockaddr_in to = Loopback(port);
    for (const char* text : {"hello", "$$dc0001", "%%dc1"})
      ASSERT_GT(::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 500), 0) << "no echo";
    ::close(fd);
  }
  EXPECT_TRUE(beats());

  // The same device logs in over another connection and is refused: that connection alone closes.
  const sockaddr_in peerBefore = [&] {
    CDeviceLogin* record = serv_.FindDeviceLogin(kPhone);
    const sockaddr_in peer = record->GetPeerAddr();
    record->DelRef();
    return peer;
  }();
  accept_ = 0;
  const int intruder = Client(port);
  EXPECT_FALSE(LogIn(intruder));
  EXPECT_TRUE(ClosedWithin(intruder, 5000));
  EXPECT_TRUE(log_.Has(std::string("CSignalServ[") + kPhone + "]::OnDeviceReg Refused"));
  accept_ = 1;
  EXPECT_TRUE(beats());
  EXPECT_EQ(serv_.CheckDevOnline(kPhone), 1);
  CDeviceLogin* record = serv_.FindDeviceLogin(kPhone);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetPeerAddr().sin_port, peerBefore.sin_port);
  record->DelRef();
  const std::size_t reports = Reports();
  ++serial;
  EXPECT_EQ(Ask(good, {.id = 0x0200, .serial = serial, .body = Position(0, 0, 2)}).body, Common(serial, 0x0200, 0));
  EXPECT_TRUE(WaitFor([&] { return Reports() == reports + 1; }));
}

// What a device sends after the service closed its connection is dropped unread: neither parsed nor
// logged, however much comes before the close completes.
TEST_F(LoginServiceTest, DataAfterTheServicesCloseIsDropped) {
  const std::uint16_t port = Start();
  const int fd = Client(port);
  // 0x7E, then 300 KiB without a frame end: closed at the cap of unparsed bytes, with its line.
  Bytes flood(300 * 1024, 0x11);
  flood[0] = 0x7E;
  ASSERT_TRUE(SendAll(fd, Str(flood)));
  ASSERT_TRUE(WaitFor([&] { return log_.Has("]::AppendRecvData Overflow("); }));
  // A megabyte more, which the pool reads while the close completes.
  SendAll(fd, Str(Bytes(1024 * 1024, 0x11)));
  EXPECT_EQ(Count(log_.Text(), "]::AppendRecvData Overflow("), 1);
  EXPECT_TRUE(ClosedWithin(fd, 5000));
}

// A connection that has not completed its first whole packet within the default receive time-out
// is closed, however it trickles: a TQ tracker's lone "*" (TQ has no time-out of its own), or a
// JT/T 808 frame that comes a byte every 20 s (its time-out runs from the last data). A TQ tracker
// that logged in keeps its connection for good. (The end is the same whenever the pool hands a piece
// over: each piece sets what is left of the time from the accept.)
TEST_F(LoginServiceTest, AConnectionIsClosedWithoutAWholeFirstPacketInTime) {
  compat::ManualTick tick(1000);
  tick.Install();
  const std::uint16_t port = Start();
  const std::string report = Str(Frame({.id = 0x0200, .serial = 3, .body = Position(0, 0, 1)}));
  const std::string tracker = "*HQ,4109179024,V1,120000,A,2240.5518,N,11358.3238,E,10.5,90,010125,FFFFFBFF#";
  struct Case {
    const char* what;
    int protocolType;
    std::vector<std::string> pieces;  // one every 20 s
    bool closed;
  };
  for (const Case& c :
       {Case{"TQ, one byte", ZORV_PROTOCOL_TYPE_TQ, {"*"}, true},
        Case{"TQ, a byte every 20 s", ZORV_PROTOCOL_TYPE_TQ, {"*", "H", "Q"}, true},
        Case{"JT/T 808, a byte every 20 s", ZORV_PROTOCOL_TYPE_JT808,
             {report.substr(0, 15), report.substr(15, 1), report.substr(16, 1)}, true},
        Case{"TQ, logged in", ZORV_PROTOCOL_TYPE_TQ, {tracker}, false}}) {
    SCOPED_TRACE(c.what);
    std::set<CSignConnTcp*> before;
    serv_.VisitConnections([&](CSignConnTcp& conn) { before.insert(&conn); });
    const std::size_t logins = Logins();
    const int fd = Client(port);
    Send(fd, Text(c.pieces[0]));
    // Its protocol chosen from the first piece (and the tracker logged in). Each piece is handled
    // before the clock moves on: its time-out is set from the clock when it is handled.
    std::size_t sent = c.pieces[0].size();
    const CSignConnTcp* mine = nullptr;
    const auto handled = [&] {
      serv_.VisitConnections([&](CSignConnTcp& conn) {
        if (before.count(&conn) == 0 && conn.GetProtocolType() == c.protocolType && conn.GetHandledBytes() == sent)
          mine = &conn;
      });
      return mine != nullptr;
    };
    ASSERT_TRUE(WaitFor([&] { return handled() && (c.closed || Logins() > logins); }));
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      tick.Advance(20000);
      Send(fd, Text(c.pieces[i]));
      sent += c.pieces[i].size();
      mine = nullptr;
      ASSERT_TRUE(WaitFor(handled));
    }
    tick.Advance(CSignConnTcp::kFirstPacketTimeoutMs - 1 - 20000 * (static_cast<DWORD>(c.pieces.size()) - 1));
    Mgr().MonitorPass();
    EXPECT_TRUE(StillSends(serv_, fd, mine)) << "closed before the time-out";
    tick.Advance(c.closed ? 1 : 0x7FFFFFFF);
    Mgr().MonitorPass();
    if (c.closed)
      EXPECT_TRUE(ClosedWithin(fd, 5000));
    else
      EXPECT_TRUE(StillSends(serv_, fd, mine)) << "a TQ tracker that logged in is kept";
  }
}

// Terminals on many connections at once while management passes run and the application adds
// states of its own (a ThreadSanitizer run).
TEST_F(LoginServiceTest, ManyTerminalsWhilePassesRun) {
  constexpr int kTerminals = 200;
  constexpr int kThreads = 8;
  constexpr int kReports = 3;
  const std::uint16_t port = Start();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread manager([&] {
    while (!done) {
      serv_.ManageProcess();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread application([&] {
    VehicleState state{};
    state.dateTime = GetPackedLocalTime();
    VehicleState bit15 = state;
    bit15.status |= 0x8000;
    for (int i = 0; !done; i = (i + 1) % kTerminals) {
      const std::string id = "0139" + std::to_string(10000000 + i).substr(0, 8);
      serv_.AddVehicleState(id.c_str(), &bit15, 6);
      serv_.AddVehicleState(id.c_str(), &state, 6);
    }
  });
  std::vector<std::thread> fleet;
  for (int t = 0; t < kThreads; ++t) {
    fleet.emplace_back([&, t] {
      for (int i = t; i < kTerminals; i += kThreads) {
        const std::string id = "0139" + std::to_string(10000000 + i).substr(0, 8);
        const int fd = ConnectTo(port);
        bool ok = fd >= 0 && LogIn(fd, id);
        for (int r = 0; ok && r < kReports; ++r) {
          const auto serial = static_cast<std::uint16_t>(10 + r);
          ok = Ask(fd, {.id = 0x0200, .phone = id, .serial = serial, .body = Position(0, 0, r)}).body ==
               Common(serial, 0x0200, 0);
        }
        if (!ok) ++failures;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (std::thread& t : fleet) t.join();
  done = true;
  manager.join();
  application.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(serv_.GetLoginCount(), static_cast<std::size_t>(kTerminals));
  EXPECT_GE(Logins(), static_cast<std::size_t>(kTerminals));
  EXPECT_GE(Reports(), static_cast<std::size_t>(kTerminals * kReports));
}

// A storm of logins of one device id: round after round, a JT/T 808 terminal and a HanV recorder log
// the same id in at the same moment. The application's login callback lets the two through together,
// so both fill the record at once, each replacing the connection the last round's winner left bound.
// Whichever wins, the record carries the protocol and parser of the connection it names, and every
// other connection of the device is closed.
TEST_F(LoginServiceTest, OneIdLoggedInOverTwoProtocolsAtOnce) {
  testsupport::WriteFile(dir_.Path() + "808config.ini", "[CONFIG]\nREADTERMINAL=0\n");
  std::atomic<int> arrived{0};
  serv_.SetDevLoginCB(&arrived, [](DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                   ZorvAppHandle* handle, void* user) {
    // Both logins of a round spin here until the other has come, then leave at the same moment.
    auto& count = *static_cast<std::atomic<int>*>(user);
    const int pairDone = (++count + 1) / 2 * 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (count.load() < pairDone && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    *handle = 77;
    return 1;
  });
  const std::uint16_t port = Start();
  const std::string id = "013920000001";
  const Bytes hanvLogin = [&] {
    // The 48-byte form: room for a 12-digit id before the network type.
    Bytes payload(48, 0);
    std::copy(id.begin(), id.end(), payload.begin());
    payload[24] = 1;
    return Cat({Le32(kHanvLogin), Le32(static_cast<std::uint32_t>(payload.size() + 12)), {1, 0, 0, 0}, payload});
  }();
  CDeviceLogin* record = nullptr;
  int lastWinner = -1;
  for (int round = 0; round < 60; ++round) {
    const int jt808 = Client(port);
    const int hanv = Client(port);
    Send(jt808, Frame({.id = 0x0102, .phone = id, .serial = 1, .body = Text("code")}));
    Send(hanv, hanvLogin);
    if (record == nullptr) {
      ASSERT_TRUE(WaitFor([&] { return (record = serv_.FindDeviceLogin(id)) != nullptr; }));
    }
    // Settled: one of the two bound with its own protocol and parser, the other and the last
    // round's winner closed at the device.
    int recordType = 0;
    int boundType = 0;
    bool parserMatches = false;
    bool jt808Closed = false;
    bool hanvClosed = false;
    bool lastClosed = lastWinner < 0;
    const bool settled = WaitFor(
        [&] {
          CNetConnect* bound = record->GetConnection();
          auto* tcp = dynamic_cast<CSignConnTcp*>(bound);
          recordType = record->GetProtocolType();
          boundType = tcp != nullptr ? tcp->GetProtocolType() : 0;
          parserMatches = tcp != nullptr && tcp->GetParser() == record->GetLoginParser();
          if (bound != nullptr) bound->DelRef();
          jt808Closed = jt808Closed || ClosedWithin(jt808, 20);
          hanvClosed = hanvClosed || ClosedWithin(hanv, 20);
          lastClosed = lastClosed || ClosedWithin(lastWinner, 20);
          const bool loserClosed = boundType == ZORV_PROTOCOL_TYPE_JT808 ? hanvClosed : jt808Closed;
          return boundType != 0 && recordType == boundType && parserMatches && loserClosed && lastClosed;
        },
        3000);
    ASSERT_TRUE(settled) << "round " << round << ": record type " << recordType << ", bound connection's type "
                         << boundType << (parserMatches ? "" : ", another parser") << ", JT/T 808 connection "
                         << (jt808Closed ? "closed" : "open") << ", HanV connection " << (hanvClosed ? "closed" : "open")
                         << ", the last winner's " << (lastClosed ? "closed" : "open");
    lastWinner = boundType == ZORV_PROTOCOL_TYPE_JT808 ? jt808 : hanv;
    EXPECT_FALSE(boundType == ZORV_PROTOCOL_TYPE_JT808 ? jt808Closed : hanvClosed) << "round " << round;
  }
  record->DelRef();
  EXPECT_EQ(serv_.GetLoginCount(), 1u);
}

}  // namespace
