// The login side of the signalling server over the real pool on loopback: logins and refusals, the
// binding of connections, sends to a device by protocol and kind, the queries by device id, the
// server addresses, 808config.ini, and the whole under eight threads at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "compat/Ini.h"
#include "compat/Sync.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignConn.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Threads.h"

namespace {

using namespace tarnel_test;

// What DevLoginCB saw, and what it answers.
struct LoginCalls {
  std::mutex m;
  int calls = 0;
  ZorvAppHandle offered = -1;
  std::string peerIp;
  int peerPort = 0;
  BYTE netType = 0;
  std::string loginName;
  std::string description;
  std::atomic<int> accept{1};
  std::atomic<ZorvAppHandle> next{100};
};

int CALLBACK OnLogin(DevLoginInfo* info, char* peerIp, int peerPort, VehicleState*, char* scratch1, char* scratch2,
                     BYTE netType, const char* loginName, char*, ZorvAppHandle* appHandle, void* user) {
  auto* seen = static_cast<LoginCalls*>(user);
  {
    std::lock_guard<std::mutex> lock(seen->m);
    ++seen->calls;
    seen->offered = *appHandle;
    seen->peerIp = peerIp;
    seen->peerPort = peerPort;
    seen->netType = netType;
    seen->loginName = loginName;
    seen->description = info->description;
  }
  EXPECT_EQ(scratch1[0], 0);
  EXPECT_EQ(scratch2[0], 0);
  *appHandle = seen->next++;  // a refusal writes one too; it must not stick
  return seen->accept.load();
}

sockaddr_in Peer(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

DevLoginInfo Info(const char* description, BYTE channels = 0) {
  DevLoginInfo info{};
  std::strcpy(info.description, description);
  info.channels = channels;
  return info;
}

// A parser that does nothing: logins keep a pointer to theirs.
class IdleParser : public CSignParseBase {
 public:
  IdleParser() : CSignParseBase(nullptr, false) {}
  int ParseCommand(CNetConnect*, const BYTE*, int, const sockaddr_in*, std::string*) override { return 0; }
};

// The service closed the client's connection: end of file comes. One still open fails on the client's
// receive time-out.
bool ClosedByServer(int client) {
  char byte;
  return ::recv(client, &byte, 1, 0) == 0;
}

// None of the clients' connections closes or gets anything within a wait that a close under way
// reaches the client in, also on a busy machine (the service closes before the login returns).
bool StayOpen(const std::vector<int>& clients) {
  std::vector<pollfd> polled;
  for (int client : clients) polled.push_back({client, POLLIN, 0});
  return ::poll(polled.data(), polled.size(), 500) == 0;
}

class LoginMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    serv_.SetDevLoginCB(&calls_, &OnLogin);
    ASSERT_EQ(acceptor_.Listen(), 0);
  }
  // The records and the connections hold references on each other: untie them before they go.
  void TearDown() override {
    if (udp_ != nullptr) TARNEL_CloseUdpListen(udp_);
    TARNEL_StopTarnel();  // no callback after this
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
  }

  // A login of `id`; the record comes back with one reference, which the test drops.
  CDeviceLogin* Login(const char* id, CNetConnect* connection, const sockaddr_in& peer,
                      const DevLoginInfo& info = Info("login"), CSignParseBase* parser = nullptr,
                      int protocolType = ZORV_PROTOCOL_TYPE_JT808, int* result = nullptr) {
    DevLoginInfo copy = info;
    VehicleState state{};
    char inOut[512] = {};
    ZorvAppHandle handle = 0;
    CDeviceLogin* record = nullptr;
    const int rc = serv_.OnDeviceReg(&peer, id, &copy, &state, 2, "name", inOut, &handle, &record, protocolType,
                                     connection, parser);
    if (result != nullptr) *result = rc;
    EXPECT_EQ(handle, rc != 0 ? record->GetAppHandle() : handle);
    return record;
  }
  // A UDP socket of the pool wrapped as the login port's shared connection.
  CNetConnUdp* Udp() {
    EXPECT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udp_), 0);
    udpConn_.BindConn(udp_);
    return &udpConn_;
  }

  QuietUdp udpConn_;
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  LoginCalls calls_;
  SignAcceptor acceptor_;
  StartedPool pool_;
  ConnHandle udp_ = nullptr;
};

TEST_F(LoginMapTest, LoginOffersTheEarlierHandleAndKeepsOneRecordPerId) {
  compat::ManualTick tick(5000);
  tick.Install();
  IdleParser parser;
  CDeviceLogin* first = Login("dev-a", nullptr, Peer("127.1.2.3", 5000), Info("first", 0xE7), &parser);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(calls_.offered, 0) << "a new device has no handle yet";
  EXPECT_EQ(calls_.peerIp, "127.1.2.3");
  EXPECT_EQ(calls_.peerPort, 5000);
  EXPECT_EQ(calls_.netType, 2);
  EXPECT_EQ(calls_.loginName, "name");
  EXPECT_EQ(first->GetAppHandle(), 100);
  EXPECT_TRUE(first->IsOnline());
  EXPECT_STREQ(first->GetLoginInfo().description, "first");
  EXPECT_EQ(ntohs(first->GetPeerAddr().sin_port), 5000);
  EXPECT_EQ(first->GetChannelCount(), 7);
  EXPECT_EQ(first->GetProtocolType(), ZORV_PROTOCOL_TYPE_JT808);
  EXPECT_EQ(first->GetNetType(), 2);
  EXPECT_EQ(first->GetLoginParser(), &parser);
  EXPECT_EQ(first->GetLastActiveTick(), 5000u);
  EXPECT_EQ(first->GetKeepAliveTick(), 5000u);
  EXPECT_EQ(first->GetRefCount(), 1);

  tick.Advance(1000);
  CDeviceLogin* again = Login("dev-a", nullptr, Peer("127.1.2.4", 5001), Info("second"));
  EXPECT_EQ(again, first);
  EXPECT_EQ(calls_.offered, 100);
  EXPECT_EQ(first->GetAppHandle(), 101);
  EXPECT_EQ(first->GetLastActiveTick(), 6000u);
  EXPECT_EQ(first->GetLoginParser(), nullptr);
  EXPECT_STREQ(first->GetLoginInfo().description, "second");
  EXPECT_EQ(first->GetRefCount(), 2);
  EXPECT_EQ(serv_.GetLoginCount(), 1u);
  first->DelRef();
  again->DelRef();

  // Without an out-argument the login's reference is given back at once.
  const sockaddr_in peer = Peer("10.1.2.5", 1);
  DevLoginInfo info = Info("b");
  EXPECT_EQ(serv_.OnDeviceReg(&peer, "dev-b", &info, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                              nullptr),
            1);
  EXPECT_EQ(serv_.GetLoginCount(), 2u);
  CDeviceLogin* b = serv_.FindDeviceLogin("dev-b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetRefCount(), 1) << "only the finder's";
  b->DelRef();
  EXPECT_EQ(serv_.FindDeviceLogin("dev-c"), nullptr);

  serv_.SetDevLoginCB(nullptr, nullptr);
  int result = -1;
  Login("dev-c", nullptr, peer, Info("c"), nullptr, 1, &result)->DelRef();
  EXPECT_EQ(result, 0) << "nobody to accept it";
  EXPECT_EQ(serv_.CheckDevOnline("dev-c"), 0);
}

TEST_F(LoginMapTest, RebindingClosesTheOldTcpConnection) {
  auto [clientA, a] = acceptor_.Connect();
  auto [clientB, b] = acceptor_.Connect();
  ASSERT_GE(clientA, 0);
  ASSERT_GE(clientB, 0);
  CDeviceLogin* record = Login("dev", a, Peer("127.0.0.1", 1));
  a->SetDeviceLogin(record);  // as the parser binds it
  EXPECT_EQ(a->GetRefCount(), 1) << "held by the record";
  EXPECT_EQ(record->GetRefCount(), 2);

  Login("dev", b, Peer("127.0.0.1", 2))->DelRef();
  EXPECT_TRUE(ClosedByServer(clientA)) << "the old connection is closed";
  EXPECT_EQ(a->GetRefCount(), 0);
  EXPECT_EQ(a->GetDeviceLogin(), nullptr) << "and no longer holds the record";
  CNetConnect* bound = record->GetConnection();
  EXPECT_EQ(bound, b);
  bound->DelRef();
  EXPECT_EQ(serv_.GetLoginCount(), 1u);

  Login("dev", b, Peer("127.0.0.1", 2))->DelRef();
  EXPECT_TRUE(StayOpen({clientB})) << "a login over the bound connection keeps it";
  EXPECT_EQ(b->GetRefCount(), 1);
  record->DelRef();
  EXPECT_EQ(record->GetRefCount(), 0);
  ::close(clientA);
  ::close(clientB);
}

// The management pass lets a record's connection go only when it can carry nothing any more: the
// login port's UDP socket (never "bound" as a TCP connection is) and a TCP connection the pool still
// serves stay, with their parsers.
TEST_F(LoginMapTest, AManagementPassLetsGoOnlyOfAReleasedTcpConnection) {
  auto [client, live] = acceptor_.Connect();
  ASSERT_GE(client, 0);
  CSignConnTcp released;  // never adopted by the pool
  released.SetParser(std::make_unique<IdleParser>(), ZORV_PROTOCOL_TYPE_JT808);
  IdleParser udpParser;
  IdleParser liveParser;
  struct Row {
    const char* id;
    CNetConnect* connection;
    CSignParseBase* parser;
    bool kept;
  };
  const Row rows[] = {
      {"udp", Udp(), &udpParser, true},
      {"live", live, &liveParser, true},
      {"released", &released, released.GetParser(), false},
  };
  for (const Row& row : rows) Login(row.id, row.connection, Peer("127.0.0.1", 1), Info("login"), row.parser)->DelRef();
  serv_.ManageProcess();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    CDeviceLogin* record = serv_.FindDeviceLogin(row.id);
    ASSERT_NE(record, nullptr);
    CNetConnect* bound = record->GetConnection();
    EXPECT_EQ(bound, row.kept ? row.connection : nullptr);
    EXPECT_EQ(record->GetLoginParser(), row.kept ? row.parser : nullptr);
    EXPECT_TRUE(record->IsOnline());
    if (bound != nullptr) bound->DelRef();
    record->DelRef();
  }
  EXPECT_EQ(released.GetRefCount(), 0);
  ::close(client);
}

TEST_F(LoginMapTest, RefusedLoginTakesNothingOver) {
  struct Case {
    const char* name;
    bool existing;
    bool udp;
  };
  const Case cases[] = {
      {"existing record, TCP", true, false},
      {"existing record, UDP", true, true},
      {"new record, TCP", false, false},
      {"new record, UDP", false, true},
  };
  compat::ManualTick tick(1000);
  tick.Install();
  IdleParser firstParser;
  IdleParser refusedParser;
  CNetConnUdp* udp = Udp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("dev-") + c.name;
    auto [clientA, a] = acceptor_.Connect();
    auto [clientB, b] = acceptor_.Connect();
    ASSERT_GE(clientA, 0);
    ASSERT_GE(clientB, 0);
    calls_.accept = 1;
    if (c.existing) Login(id.c_str(), a, Peer("127.0.0.11", 1001), Info("first"), &firstParser)->DelRef();

    tick.Advance(8000);
    calls_.accept = 0;
    CNetConnect* offered = c.udp ? static_cast<CNetConnect*>(udp) : b;
    int result = -1;
    CDeviceLogin* record =
        Login(id.c_str(), offered, Peer("127.0.0.12", 2002), Info("refused"), &refusedParser, 1, &result);
    ASSERT_NE(record, nullptr) << "handed out all the same";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(record->GetRefCount(), 1);
    EXPECT_TRUE(log_.Has("CSignalServ[" + id + "]::OnDeviceReg Refused\r\n")) << log_.Text();
    EXPECT_TRUE(StayOpen({clientB})) << "the refused connection is not closed here";
    EXPECT_EQ(b->GetRefCount(), 0);
    EXPECT_EQ(udp->GetRefCount(), 0);
    CNetConnect* bound = record->GetConnection();
    if (c.existing) {
      EXPECT_TRUE(record->IsOnline());
      EXPECT_STREQ(record->GetLoginInfo().description, "first");
      EXPECT_EQ(ntohs(record->GetPeerAddr().sin_port), 1001);
      EXPECT_EQ(record->GetLoginParser(), &firstParser);
      EXPECT_EQ(record->GetLastActiveTick(), tick.Now() - 8000);
      EXPECT_EQ(record->GetKeepAliveTick(), tick.Now() - 8000);
      EXPECT_EQ(record->GetAppHandle(), calls_.offered) << "the earlier handle was offered and stays";
      EXPECT_EQ(record->GetProtocolType(), ZORV_PROTOCOL_TYPE_JT808);
      EXPECT_EQ(bound, a);
      EXPECT_TRUE(StayOpen({clientA})) << "the device's own connection stays";
    } else {
      EXPECT_FALSE(record->IsOnline());
      EXPECT_FALSE(record->HasLoggedIn());
      EXPECT_EQ(record->GetAppHandle(), 0);
      EXPECT_EQ(bound, nullptr);
    }
    if (bound != nullptr) bound->DelRef();
    record->DelRef();
    EXPECT_EQ(record->CanRemove(), !c.existing) << "a record that never logged in goes at the next pass";
    ::close(clientA);
    ::close(clientB);
  }
}

// A device whose offline time-out is reported while it logs in again (here from inside the logout
// callback, which stands for any login that comes while the report is made): the login accepted
// then is not undone by the time-out's report, and the report is made once.
TEST_F(LoginMapTest, ALoginAcceptedWhileTheTimeOutIsReportedStaysOnline) {
  struct Again {
    std::function<void(const char*)> login;
    int reports = 0;
  } again{[this](const char* id) { Login(id, nullptr, Peer("127.0.0.1", 2))->DelRef(); }};
  compat::ManualTick tick(1000);
  tick.Install();
  serv_.SetDevLogoutCB(&again, [](const char* id, VehicleState*, ZorvAppHandle, int deleteFlag, void* user) {
    auto* self = static_cast<Again*>(user);
    ++self->reports;
    EXPECT_EQ(deleteFlag, 0);
    self->login(id);
  });
  Login("dev-silent", nullptr, Peer("127.0.0.1", 1))->DelRef();
  tick.Advance(serv_.GetOfflineTimeout() + 1);
  serv_.ManageProcess();
  EXPECT_EQ(again.reports, 1);
  CDeviceLogin* record = serv_.FindDeviceLogin("dev-silent");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->IsOnline()) << "the login accepted after the time-out";
  EXPECT_EQ(ntohs(record->GetPeerAddr().sin_port), 2);
  record->DelRef();
  serv_.ManageProcess();
  EXPECT_EQ(again.reports, 1) << "not silent any more";
  serv_.SetDevLogoutCB(nullptr, nullptr);
}

// The device's logout is reported with no lock of the service held: a query about the device from
// another thread that the logout callback waits for answers at once, while a login of the device that
// comes meanwhile is decided only after the report (the application hears of the logout first).
TEST_F(LoginMapTest, ALogoutIsReportedWithNoLockAQueryNeedsAndBeforeALoginThatCameMeanwhile) {
  struct Report {
    std::function<void(const std::string&)> login;
    std::function<int(const std::string&)> query;
    std::function<int()> logins;
    const void* service;
    std::size_t serviceSize;
    std::thread device, asker;
    std::atomic<long> deviceThread{0};
    std::atomic<int> answered{-1};
    int loginsSeenInside = -1;
  } report{[this](const std::string& id) { Login(id.c_str(), nullptr, Peer("127.0.0.1", 2))->DelRef(); },
           [this](const std::string& id) { return serv_.CheckDevOnline(id); },
           [this] {
             std::lock_guard<std::mutex> lock(calls_.m);
             return calls_.calls;
           },
           &serv_, sizeof serv_};
  compat::ManualTick tick(1000);
  tick.Install();
  serv_.SetDevLogoutCB(&report, [](const char* id, VehicleState*, ZorvAppHandle, int, void* user) {
    auto* self = static_cast<Report*>(user);
    const std::string device = id;
    self->device = std::thread([self, device] {
      self->deviceThread = testsupport::ThreadId();
      self->login(device);
    });
    EXPECT_TRUE(WaitFor([&] { return testsupport::WaitsIn(self->deviceThread, self->service, self->serviceSize); }))
        << "the login waits for the report";
    self->asker = std::thread([self, device] { self->answered = self->query(device); });
    EXPECT_TRUE(WaitFor([&] { return self->answered.load() != -1; })) << "the query waited for the logout callback";
    self->loginsSeenInside = self->logins();
  });
  Login("dev-report", nullptr, Peer("127.0.0.1", 1))->DelRef();
  tick.Advance(serv_.GetOfflineTimeout() + 1);
  serv_.ManageProcess();
  report.device.join();
  report.asker.join();
  EXPECT_EQ(report.answered.load(), 0) << "offline while the logout is reported";
  EXPECT_EQ(report.loginsSeenInside, 1) << "the login that came meanwhile was decided during the report";
  EXPECT_EQ(report.logins(), 2);
  EXPECT_EQ(serv_.CheckDevOnline("dev-report"), 1) << "and is accepted after it";
  serv_.SetDevLogoutCB(nullptr, nullptr);
}

// Logins of one device whose callbacks are held until the test decides on each, named by the port
// of its peer address.
struct HeldLogins {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, int> decisions;  // port -> 1 accept, 0 refuse
  std::set<int> inside;

  static int CALLBACK OnLogin(DevLoginInfo*, char*, int peerPort, VehicleState*, char*, char*, BYTE, const char*,
                              char*, ZorvAppHandle* appHandle, void* user) {
    auto* self = static_cast<HeldLogins*>(user);
    std::unique_lock<std::mutex> lock(self->m);
    self->inside.insert(peerPort);
    self->cv.notify_all();
    self->cv.wait(lock, [&] { return self->decisions.count(peerPort) != 0; });
    self->inside.erase(peerPort);
    *appHandle = peerPort;
    return self->decisions[peerPort];
  }
  bool Inside(int port) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside.count(port) != 0; });
  }
  void Decide(int port, int accept) {
    std::lock_guard<std::mutex> lock(m);
    decisions[port] = accept;
    cv.notify_all();
  }
};

// Logins of a known device that overlap (it comes again on a new connection while the application
// still decides on the one before, as a device whose link froze without a word does): the record
// always shows the newest login not yet decided, or else what the last accepted login left, and the
// device is where it logged in last. An accepted login closes the connection it replaces but none that
// a login under way came on; an older login accepted after a newer one was binds nothing, and its
// connection is closed.
TEST_F(LoginMapTest, OverlappingLoginsShowTheNewestOneBeingDecided) {
  struct Step {
    int port;    // a login to decide: 1 accept, 0 refuse
    int accept;
    int shown;   // the login shown afterwards (by its port; 1 the one accepted first)
    int kept;    // the login whose handle the record keeps
    std::set<int> closed;  // connections closed by then
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the newer refused, then the older accepted", {{3, 0, 2, 1, {}}, {2, 1, 2, 2, {1}}}},
      {"the newer accepted, then the older refused", {{3, 1, 3, 3, {1}}, {2, 0, 3, 3, {1}}}},
      {"the newer accepted, then the older accepted", {{3, 1, 3, 3, {1}}, {2, 1, 3, 3, {1, 2}}}},
      {"the older accepted, then the newer refused", {{2, 1, 3, 2, {1}}, {3, 0, 2, 2, {1}}}},
      {"the older accepted, then the newer accepted", {{2, 1, 3, 2, {1}}, {3, 1, 3, 3, {1, 2}}}},
      {"both refused", {{2, 0, 3, 1, {}}, {3, 0, 1, 1, {}}}},
  };
  HeldLogins held;
  serv_.SetDevLoginCB(&held, &HeldLogins::OnLogin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("dev-") + c.name;
    std::map<int, std::pair<int, CSignConnTcp*>> conns;  // port -> client socket, connection
    for (int port : {1, 2, 3}) {
      auto [client, conn] = acceptor_.Connect();
      ASSERT_GE(client, 0);
      conns[port] = {client, conn};
    }
    // The login of `port` shows: its connection, address and information, online.
    const auto shows = [&](int port, int kept) {
      CDeviceLogin* record = serv_.FindDeviceLogin(id);
      CNetConnect* bound = record->GetConnection();
      const bool same = bound == conns[port].second && ntohs(record->GetPeerAddr().sin_port) == port &&
                        record->GetLoginInfo().description == std::to_string(port) && record->IsOnline() &&
                        record->GetAppHandle() == kept;
      if (bound != nullptr) bound->DelRef();
      record->DelRef();
      return same;
    };
    const auto login = [&](int port) {
      return std::thread([&, port] {
        DevLoginInfo info = Info(std::to_string(port).c_str());
        const sockaddr_in peer = Peer("127.0.0.1", static_cast<std::uint16_t>(port));
        ZorvAppHandle handle = 0;
        serv_.OnDeviceReg(&peer, id.c_str(), &info, nullptr, 2, "name", nullptr, &handle, nullptr,
                          ZORV_PROTOCOL_TYPE_JT808, conns[port].second, nullptr);
      });
    };
    held.Decide(1, 1);
    login(1).join();
    std::thread second = login(2);
    ASSERT_TRUE(held.Inside(2));
    EXPECT_TRUE(shows(2, 1));
    std::thread third = login(3);
    ASSERT_TRUE(held.Inside(3));
    EXPECT_TRUE(shows(3, 1));
    std::set<int> closed;
    for (const Step& step : c.steps) {
      held.Decide(step.port, step.accept);
      (step.port == 2 ? second : third).join();
      EXPECT_TRUE(shows(step.shown, step.kept)) << "after login " << step.port;
      std::vector<int> open;
      for (int port : {1, 2, 3}) {
        if (step.closed.count(port) == 0)
          open.push_back(conns[port].first);
        else if (closed.insert(port).second)
          EXPECT_TRUE(ClosedByServer(conns[port].first)) << "connection " << port << " closed";
      }
      EXPECT_TRUE(StayOpen(open)) << "after login " << step.port;
    }
    for (auto& [port, conn] : conns) {
      conn.second->ReleaseDeviceLogin();
      ::close(conn.first);
    }
    std::lock_guard<std::mutex> lock(held.m);
    held.decisions.clear();
  }
}

// A login without a connection (one the application makes through AddVehicleState from a terminal's
// record) says nothing of where the device is: accepted while an older login on a connection is still
// being decided, it leaves that login to bind its connection once accepted, and the connection stays.
TEST_F(LoginMapTest, ALoginWithoutAConnectionLeavesAnOlderOneItsConnection) {
  HeldLogins held;
  serv_.SetDevLoginCB(&held, &HeldLogins::OnLogin);
  auto [client, conn] = acceptor_.Connect();
  ASSERT_GE(client, 0);
  std::thread older([&, conn = conn] { Login("dev-record", conn, Peer("127.0.0.1", 2))->DelRef(); });
  ASSERT_TRUE(held.Inside(2));
  std::thread newer([&] { Login("dev-record", nullptr, Peer("127.0.0.1", 3))->DelRef(); });
  ASSERT_TRUE(held.Inside(3));
  held.Decide(3, 1);
  newer.join();
  held.Decide(2, 1);
  older.join();
  CDeviceLogin* record = serv_.FindDeviceLogin("dev-record");
  CNetConnect* bound = record->GetConnection();
  EXPECT_EQ(bound, conn);
  EXPECT_EQ(record->GetAppHandle(), 2);
  EXPECT_TRUE(StayOpen({client}));
  if (bound != nullptr) bound->DelRef();
  record->DelRef();
  conn->ReleaseDeviceLogin();
  ::close(client);
}

TEST_F(LoginMapTest, SendsReachTheDeviceByProtocolAndKind) {
  auto [client, tcp] = acceptor_.Connect(/*settled=*/true);
  ASSERT_GE(client, 0);
  tcp->SetParser(nullptr, ZORV_PROTOCOL_TYPE_JT808);
  const std::size_t idle = FreePoolBuffers();
  CDeviceLogin* record = Login("dev", tcp, Peer("127.0.0.1", 9));
  NetIOBuffer buffer{};

  CNetConnect* found = serv_.GetDeviceConn(record, ZORV_PROTOCOL_TYPE_JT808);
  EXPECT_EQ(found, tcp);
  EXPECT_EQ(tcp->GetRefCount(), 2);
  found->DelRef();
  EXPECT_EQ(serv_.GetDeviceConn(record, ZORV_PROTOCOL_TYPE_RXV), nullptr) << "a TCP connection of another protocol";
  EXPECT_EQ(tcp->GetRefCount(), 1);

  ASSERT_TRUE(BufferWith(&buffer, "hello"));
  EXPECT_EQ(serv_.Send2Device(record, &buffer, ZORV_PROTOCOL_TYPE_JT808), 1);
  EXPECT_EQ(RecvUpTo(client, 5), "hello");
  ASSERT_TRUE(BufferWith(&buffer, "other"));
  EXPECT_EQ(serv_.Send2Device(record, &buffer, ZORV_PROTOCOL_TYPE_RXV), 0);
  EXPECT_TRUE(WaitFor([&] { return FreePoolBuffers() == idle; })) << "both buffers back";

  // A connection that refuses the buffer: 0, and the buffer freed once.
  tcp->CloseConn();
  ASSERT_TRUE(BufferWith(&buffer, "late"));
  EXPECT_EQ(serv_.Send2Device(record, &buffer, ZORV_PROTOCOL_TYPE_JT808), 0);
  EXPECT_EQ(FreePoolBuffers(), idle);
  EXPECT_EQ(tcp->GetRefCount(), 1);

  // UDP: any protocol, to the record's peer address.
  sockaddr_in at{};
  const int device = UdpDevice(&at);
  ASSERT_GE(device, 0);
  CNetConnUdp* udp = Udp();
  const std::size_t idleWithUdp = FreePoolBuffers();  // the socket keeps receives posted
  Login("dev", udp, at)->DelRef();
  found = serv_.GetDeviceConn(record, 99);
  EXPECT_EQ(found, udp);
  found->DelRef();
  ASSERT_TRUE(BufferWith(&buffer, "datagram"));
  EXPECT_EQ(serv_.Send2Device(record, &buffer, ZORV_PROTOCOL_TYPE_TQ), 1);
  char got[64] = {};
  EXPECT_EQ(::recv(device, got, sizeof got, 0), 8);
  EXPECT_STREQ(got, "datagram");
  ::close(device);

  // No connection at all.
  record->ReleaseConnection();
  ASSERT_TRUE(BufferWith(&buffer, "nowhere"));
  EXPECT_EQ(serv_.Send2Device(record, &buffer, ZORV_PROTOCOL_TYPE_JT808), 0);
  EXPECT_TRUE(WaitFor([&] { return FreePoolBuffers() == idleWithUdp; }));
  record->DelRef();
  ::close(client);
}

TEST_F(LoginMapTest, QueriesAnswerZeroForUnknownDevices) {
  VehicleState state{};
  Jt808TerminalInfo terminal{};
  EXPECT_EQ(serv_.CheckDevOnline("unknown"), 0);
  EXPECT_EQ(serv_.GetLastestState("unknown", &state), 0);
  EXPECT_EQ(serv_.GetTerminalInfo("unknown", &terminal), 0);

  CDeviceLogin* record = Login("dev", nullptr, Peer("127.0.0.1", 1));
  EXPECT_EQ(serv_.CheckDevOnline("dev"), 1);
  EXPECT_EQ(serv_.GetTerminalInfo("dev", &terminal), 0) << "no valid terminal record";
  terminal.city = 300;
  std::strcpy(terminal.terminalId, "T000001");
  record->SetTerminalInfo(terminal);
  Jt808TerminalInfo out{};
  EXPECT_EQ(serv_.GetTerminalInfo("dev", &out), 1);
  EXPECT_EQ(std::memcmp(&out, &terminal, sizeof out), 0);

  VehicleState reported{};
  reported.dateTime = GetPackedLocalTime();
  reported.status = 3;
  reported.longitude = 113500000;
  record->CheckParkByAcc(reported, {}, nullptr);
  EXPECT_EQ(serv_.GetLastestState("dev", &state), 1);
  EXPECT_EQ(std::memcmp(&state, &reported, sizeof state), 0);
  record->SetOnline(false);
  EXPECT_EQ(serv_.CheckDevOnline("dev"), 0);
  EXPECT_EQ(record->GetRefCount(), 1) << "each query gave its reference back";
  record->DelRef();
}

TEST_F(LoginMapTest, ServerAddressesAreCutAndEveryRecordIsToldTheAlarmServer) {
  for (const char* id : {"d1", "d2", "d3"}) Login(id, nullptr, Peer("127.0.0.1", 1))->DelRef();
  const std::string longAddress(90, 'a');
  serv_.SetAlarmSvrAddr(longAddress.c_str(), 7000);
  serv_.SetMediaSvrAddr(longAddress.c_str(), 7001);
  EXPECT_EQ(serv_.GetAlarmSvrAddr(), std::string(79, 'a'));
  EXPECT_EQ(serv_.GetMediaSvrAddr(), std::string(79, 'a'));
  EXPECT_EQ(serv_.GetAlarmSvrPort(), 7000);
  EXPECT_EQ(serv_.GetMediaSvrPort(), 7001);
  int marked = 0;
  serv_.VisitLogins([&](CDeviceLogin& record) { marked += record.IsAlarmSvrPending() ? 1 : 0; });
  EXPECT_EQ(marked, 3);
  serv_.SetMediaSvrAddr(nullptr, 0);
  EXPECT_EQ(serv_.GetMediaSvrAddr(), "");
}

// ---- 808config.ini ----

struct stat StatOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st;
}

TEST(Config808, DefaultsWithoutAFileAndTheSettingsOfOne) {
  testsupport::TestDir dir;
  CSignalServ serv;
  serv.ReadSettings(dir.Path());
  EXPECT_EQ(serv.GetSameAuthentication(), 0);
  EXPECT_EQ(serv.GetAuthentication(), "7346291405");
  EXPECT_EQ(serv.GetReadTerminal(), 1);
  EXPECT_EQ(serv.GetCheckSameTime(), 1);
  EXPECT_EQ(serv.Get808Config().GetPath(), dir.Path() + "808config.ini");
  EXPECT_FALSE(serv.Get808Config().GetRecord("013912345678", nullptr));

  testsupport::WriteFile(dir.Path() + "808config.ini",
                         "[config]\nsameauthentication=1\nAUTHENTICATION=" + std::string(40, '7') +
                             "\nREADTERMINAL=0\nCHECKSAMETIME=0\n013912345678=44,300,ABCDEF0123,M1,T1,1,P,1,1,t,c\n");
  serv.ReadSettings(dir.Path());
  EXPECT_EQ(serv.GetSameAuthentication(), 1);
  EXPECT_EQ(serv.GetAuthentication(), std::string(31, '7'));
  EXPECT_EQ(serv.GetReadTerminal(), 0);
  EXPECT_EQ(serv.GetCheckSameTime(), 0);
  std::string record;
  EXPECT_TRUE(serv.Get808Config().GetRecord("013912345678", &record));
  EXPECT_EQ(record, "44,300,ABCDEF0123,M1,T1,1,P,1,1,t,c");
}

TEST(Config808, AnotherWritersChangeIsReadAndAPutReplacesTheFileWithMode0600) {
  testsupport::TestDir dir;
  const std::string path = dir.Path() + "808config.ini";
  testsupport::WriteFile(path, "; terminals\n[CONFIG]\nREADTERMINAL=1\n013900000001=first\n");
  ::chmod(path.c_str(), 0644);
  C808Config config;
  config.Load(path);
  std::string value;
  ASSERT_TRUE(config.GetRecord("013900000001", &value));
  EXPECT_EQ(value, "first");

  // Another writer, same size, the time set back: a new file all the same.
  testsupport::WriteFile(path + ".new", "; terminals\n[CONFIG]\nREADTERMINAL=1\n013900000001=again\n");
  std::filesystem::rename(path + ".new", path);
  ASSERT_TRUE(config.GetRecord("013900000001", &value));
  EXPECT_EQ(value, "again");
  // In place, the same size: its modification time tells.
  testsupport::WriteFile(path, "; terminals\n[CONFIG]\nREADTERMINAL=1\n013900000001=third\n");
  const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  ASSERT_TRUE(config.GetRecord("013900000001", &value));
  EXPECT_EQ(value, "third");

  const ino_t before = StatOf(path).st_ino;
  ASSERT_TRUE(config.PutRecord("013900000002", "44,300,M,T,1,P,1,1,2024-01-01 00:00:00,code"));
  const struct stat after = StatOf(path);
  EXPECT_NE(after.st_ino, before) << "replaced, not rewritten";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(testsupport::ListFolder(dir.Path()), std::vector<std::string>{"808config.ini"});
  EXPECT_EQ(compat::ProfileString(path, "CONFIG", "013900000002"), "44,300,M,T,1,P,1,1,2024-01-01 00:00:00,code");
  EXPECT_EQ(compat::ProfileString(path, "CONFIG", "013900000001"), "third");
  EXPECT_NE(testsupport::ReadFile(path).find("; terminals"), std::string::npos) << "other lines kept";

  EXPECT_FALSE(config.PutRecord("013900000003", "a\nREADTERMINAL=0"));
  EXPECT_FALSE(config.PutRecord("0139\n00000003", "a"));
  EXPECT_EQ(compat::ProfileInt(path, "CONFIG", "READTERMINAL", -1), 1);

  // A put without a file makes one.
  testsupport::TestDir empty;
  C808Config fresh;
  fresh.Load(empty.Path() + "808config.ini");
  ASSERT_TRUE(fresh.PutRecord("013900000009", "x"));
  EXPECT_EQ(StatOf(empty.Path() + "808config.ini").st_mode & 07777, 0600u);
}

// Records are looked up by key as the file's own reader finds them: any case, the first of two equal
// keys, quotes taken off, nothing from a second section of the same name; a put is found at once.
TEST(Config808, RecordsAreFoundAsTheFileReadsThem) {
  testsupport::TestDir dir;
  const std::string path = dir.Path() + "808config.ini";
  testsupport::WriteFile(path, "[config]\nabc123=lower\n013900000001=first\n013900000001=second\n"
                               "013900000002=\"quoted\"\n[other]\n013900000003=elsewhere\n"
                               "[CONFIG]\n013900000004=second section\n");
  C808Config config;
  config.Load(path);
  const struct {
    const char* key;
    const char* value;  // null: no record
  } rows[] = {
      {"ABC123", "lower"},       {"abc123", "lower"},        {"013900000001", "first"},
      {"013900000002", "quoted"}, {"013900000003", nullptr}, {"013900000004", nullptr},
      {"01390000000", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    std::string value;
    EXPECT_EQ(config.GetRecord(row.key, &value), row.value != nullptr);
    if (row.value != nullptr) EXPECT_EQ(value, row.value);
  }

  std::string value;
  ASSERT_TRUE(config.PutRecord("ABC123", "upper"));
  ASSERT_TRUE(config.GetRecord("abc123", &value));
  EXPECT_EQ(value, "upper");
  ASSERT_TRUE(config.PutRecord("013900000005", "new"));
  ASSERT_TRUE(config.GetRecord("013900000005", &value));
  EXPECT_EQ(value, "new");
  EXPECT_EQ(compat::ProfileString(path, "CONFIG", "013900000005"), "new");
}

// Records are keyed by the terminal's phone digits as the frame carries them; a digit nibble over 9
// can make a key that would read as a comment. Such a put is refused and leaves the file as it was,
// where it would otherwise add a line the next put cannot find, once per registration.
TEST(Config808, AKeyThatWouldNotReadBackIsRefused) {
  testsupport::TestDir dir;
  const std::string path = dir.Path() + "808config.ini";
  C808Config config;
  config.Load(path);
  ASSERT_TRUE(config.PutRecord("013900000001", "first"));
  const std::string before = testsupport::ReadFile(path);
  for (const char* key : {";13900000002", " ;13900000002", "#1", "[CONFIG]", "  "}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(config.PutRecord(key, "x"));
    EXPECT_FALSE(config.PutRecord(key, "x"));
    EXPECT_EQ(testsupport::ReadFile(path), before);
  }
}

// Two processes serving terminals from one folder register at once: neither loses the other's records.
TEST(Config808, TwoProcessesPuttingRecordsLoseNone) {
  testsupport::TestDir dir;
  const std::string path = dir.Path() + "808config.ini";
  constexpr int kEach = 100;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      C808Config config;
      config.Load(path);
      int failed = 0;
      for (int i = 0; i < kEach; ++i)
        failed += config.PutRecord("01390000" + std::to_string(p * 1000 + 1000 + i), "x") ? 0 : 1;
      ::_exit(failed == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  C808Config reader;
  reader.Load(path);
  int missing = 0;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i)
      missing += reader.GetRecord("01390000" + std::to_string(p * 1000 + 1000 + i), nullptr) ? 0 : 1;
  EXPECT_EQ(missing, 0);
}

// A put that cannot be written (here the file-size limit; a full disk fails the same write) leaves
// the file as it was and keeps no record only in memory, which would authenticate until the next
// start and then be gone.
TEST(Config808, ARecordThatCouldNotBeWrittenIsNotKept) {
  testsupport::TestDir dir;
  const std::string path = dir.Path() + "808config.ini";
  testsupport::WriteFile(path, "[CONFIG]\n013900000001=first\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    C808Config config;
    config.Load(path);
    if (config.PutRecord("013900000002", std::string(100, 'x'))) ::_exit(11);
    if (config.GetRecord("013900000002", nullptr)) ::_exit(12);
    if (!config.GetRecord("013900000001", nullptr)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit; 11: the put succeeded; 12: the record stayed in memory";
  EXPECT_EQ(testsupport::ReadFile(path), "[CONFIG]\n013900000001=first\n");
  EXPECT_EQ(testsupport::ListFolder(dir.Path()), std::vector<std::string>{"808config.ini"});
}

// ---- Everything at once ----

class TestResponse : public CResponseBase {
 public:
  ~TestResponse() override { ++deleted; }
  static inline std::atomic<int> deleted{0};
};

TEST(LoginMapStress, EightThreadsLoseNoSerialAndLeaveNoReference) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  CSignalServ serv;
  LoginCalls calls;
  serv.SetDevLoginCB(&calls, &OnLogin);
  std::vector<std::unique_ptr<CSignConnTcp>> conns;
  for (int i = 0; i < kThreads * 2; ++i) {
    conns.push_back(std::make_unique<CSignConnTcp>());
    conns.back()->SetParser(nullptr, ZORV_PROTOCOL_TYPE_JT808);
  }
  std::vector<std::vector<WORD>> serials(kThreads);
  std::atomic<int> made{0};
  std::atomic<bool> done{false};
  TestResponse::deleted = 0;

  std::thread purger([&] {
    while (!done.load()) {
      serv.VisitLogins([](CDeviceLogin& record) {
        record.PurgeResponses();
        record.PurgeAlarmKeys();
      });
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const sockaddr_in peer = Peer("127.0.0.1", static_cast<std::uint16_t>(1000 + t));
      const std::string own = "dev-" + std::to_string(t);
      for (int k = 0; k < kRounds; ++k) {
        CSignConnTcp* conn = conns[static_cast<std::size_t>(t * 2 + k % 2)].get();
        const char* id = k % 3 == 0 ? own.c_str() : "shared";
        DevLoginInfo info = Info("stress");
        VehicleState state{};
        state.dateTime = GetPackedLocalTime();
        state.status = static_cast<DWORD>(k & 1);
        ZorvAppHandle handle = 0;
        CDeviceLogin* record = nullptr;
        serv.OnDeviceReg(&peer, id, &info, &state, 0, "", nullptr, &handle, &record, 6, conn, nullptr);
        conn->SetDeviceLogin(record);
        record->CheckParkByAcc(state, kAlarmEnablesRxv, nullptr);
        VehicleState last{};
        EXPECT_EQ(serv.GetLastestState(id, &last), 1);
        if (std::strcmp(id, "shared") == 0) serials[static_cast<std::size_t>(t)].push_back(record->GetNextSerial());
        record->CheckAlarmRepeat(std::to_string(k));

        auto* response = new TestResponse;
        ++made;
        const std::string key = std::to_string(t) + "_" + std::to_string(k);
        response->SetKey(key, static_cast<DWORD>(k));
        EXPECT_EQ(record->AddResponse(key, response), 1);
        if (k % 4 == 0) {
          response->DelRef();  // left for the purge
        } else {
          CResponseBase* found = record->FindResponse(key);
          EXPECT_EQ(found, response);
          if (found != nullptr) found->OnResponse(nullptr, 0, nullptr);
          record->RemoveResponse(found);
          record->RemoveResponse(response);
        }
        if (k % 5 == 0) conn->ReleaseDeviceLogin();
        CNetConnect* bound = serv.GetDeviceConn(record, 6);
        if (bound != nullptr) bound->DelRef();
        record->DelRef();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  purger.join();

  std::set<WORD> all;
  std::size_t drawn = 0;
  for (const auto& list : serials) {
    drawn += list.size();
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), drawn) << "no serial handed out twice";
  CDeviceLogin* shared = serv.FindDeviceLogin("shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->GetNextSerial(), static_cast<WORD>(drawn + 1)) << "none lost";
  shared->DelRef();

  for (auto& conn : conns) conn->ReleaseDeviceLogin();
  serv.VisitLogins([](CDeviceLogin& record) {
    record.PurgeResponses();
    EXPECT_EQ(record.GetRefCount(), 0) << record.GetDeviceId();
    EXPECT_EQ(record.GetResponseCount(), 0u) << record.GetDeviceId();
    record.ReleaseConnection();
  });
  EXPECT_EQ(TestResponse::deleted, made);
  for (auto& conn : conns) EXPECT_EQ(conn->GetRefCount(), 0);
  EXPECT_EQ(serv.GetLoginCount(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
