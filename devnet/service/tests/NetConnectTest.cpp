// Network connections over the real pool on loopback: accepted connections, out-going connects with
// their time-outs and retries (on a hand-driven tick), refusals by the pool, and the handle's use
// from several threads.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlainListener.h"
#include "TestUtil.h"
#include "compat/Sync.h"
#include "service/CodecUtil.h"
#include "service/NetConnect.h"

namespace {

using namespace tarnel_test;

// The pool's adoption of an out-going socket, refused on request.
std::atomic<bool> g_refuseAdoption{false};

}  // namespace

// These two names work only when the test is linked with the linker's --wrap option for
// TARNEL_BindTcpConn: calls to the function then reach __wrap_, and __real_ is the pool's own one.
// C linkage keeps the names unmangled, as the option needs.
extern "C" int __real_TARNEL_BindTcpConn(ConnHandle handle, int connectedSocket) noexcept;
extern "C" int __wrap_TARNEL_BindTcpConn(ConnHandle handle, int connectedSocket) noexcept {
  // Returns before the real function runs, so the pool learns nothing of the socket; the connect
  // step is left to give back both the socket and the context.
  if (g_refuseAdoption.load()) return TARNEL_ERR_SOCKET;
  return __real_TARNEL_BindTcpConn(handle, connectedSocket);
}

namespace {

// Records what the pool and the connect steps tell the connection.
class TestConn : public CNetConnTcp {
 public:
  // The result decides who owns the buffer: 0 leaves it with the pool, 1 takes it over until
  // FreeKept returns it. The bytes are copied first because a buffer left with the pool may not be
  // read later. The lock is needed since the pool's threads write here while the test reads.
  int OnRecvData(NetIOBuffer* buffer, sockaddr_in*) override {
    std::lock_guard<std::mutex> lock(m_);
    received_.append(buffer->data, buffer->length);
    if (!keep) return 0;
    kept_.push_back(*buffer);
    return 1;
  }
  void OnSendComplete() override { ++sendsDone; }
  // The counter rises before the event is noted, so a test on another thread that needs the event
  // waits on Events(), not on the counter.
  void DoDisConnect() override {
    ++disconnects;
    Note("disconnect");
  }
  // Noted before the base class closes, so a "close" event says that closing has begun, not that
  // it is done. A second call adds a second event.
  void CloseConn() override {
    Note("close");
    CNetConnTcp::CloseConn();
  }
  void OnConnected() override { ++connected; }

  std::string Received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  void FreeKept() {
    std::lock_guard<std::mutex> lock(m_);
    for (NetIOBuffer& b : kept_) EXPECT_EQ(TARNEL_FreeNetIOBuffer(&b), 0);
    kept_.clear();
  }
  // A pool buffer holding `text`, handed to SendData.
  int Send(const std::string& text) {
    // Returns -1 when the pool has no buffer, otherwise the result of SendData. The buffer belongs
    // to SendData from then on, even when the send is refused, so nothing is freed here. The text
    // must fit one pool buffer.
    NetIOBuffer b{};
    if (TARNEL_GetNetIOBuffer(&b) != 0) return -1;
    std::memcpy(b.data, text.data(), text.size());
    b.length = static_cast<std::uint16_t>(text.size());
    return SendData(&b, nullptr);
  }

  bool keep = false;  // set before the pool sees the connection
  std::atomic<int> sendsDone{0}, disconnects{0}, connected{0};

 private:
  void Note(const char* event) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(event);
  }
  std::mutex m_;
  std::string received_;
  std::vector<NetIOBuffer> kept_;
  std::vector<std::string> events_;
};

// A pool listener whose accepted connections become TestConns, as a server's accept callback does.
struct Acceptor {
  // The connection is set up and bound before it is added to the list, so a test that sees Count()
  // reach 1 can use At(0) at once.
  static BOOL CALLBACK OnAccept(ConnHandle, ConnHandle handle, void* user) {
    auto* self = static_cast<Acceptor*>(user);
    auto conn = std::make_unique<TestConn>();
    conn->keep = self->keep;
    conn->BindConn(handle);
    std::lock_guard<std::mutex> lock(self->m);
    self->conns.push_back(std::move(conn));
    return TRUE;
  }
  // The reference stays good after the lock is released: a growing vector moves the unique_ptrs,
  // not the TestConns, and nothing is erased before the fixture goes.
  TestConn& At(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return *conns.at(i);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return conns.size();
  }
  std::mutex m;
  std::vector<std::unique_ptr<TestConn>> conns;
  bool keep = false;
  ConnHandle listener = nullptr;
};

// A port on which nothing listens: bound for a moment to learn a free number.
std::uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // getsockname has replaced the zero port with the one the kernel chose. As the socket never
  // listened and is now closed, a connect to this port is refused at once instead of timing out.
  return ntohs(sa.sin_port);
}

class NetConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnel::MgrOptions options;
    options.monitorPeriodMs = INFINITE;  // monitor passes only when a test asks
    // Set before the start that is to use them, then put back to the defaults so that a later
    // start in this process does not inherit them.
    tarnel::NextStartOptions() = options;
    ASSERT_EQ(TARNEL_StartTarnel(128, 2048), 0);
    tarnel::NextStartOptions() = {};
  }
  void TearDown() override {
    // The flag is global, so it is cleared here too: a failed ASSERT leaves its test early and
    // would otherwise pass the refusal on to the next one.
    g_refuseAdoption = false;
    TARNEL_StopTarnel();  // no callback after this: the connections below may go
  }

  std::size_t FreeBuffers() { return Mgr().BufferPool()->FreeCount(); }
  std::size_t FreeContexts() { return Mgr().ContextPool()->FreeCount(); }
  void Listen() {
    ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, &acceptor_, &Acceptor::OnAccept, &acceptor_.listener), 0);
  }
  std::uint16_t ListenPort() { return Port(acceptor_.listener); }
  // With the periodic monitor off, each poll runs a pass itself; without it a closed connection
  // would stay unreleased. False when the wait runs out.
  bool Released(CNetConnect& conn) {
    return WaitFor([&] {
      Mgr().MonitorPass();
      return conn.IsReleased();
    });
  }
  // Steps the connect on the real clock until `done`.
  bool StepUntil(TestConn& conn, const std::function<bool()>& done) {
    return WaitFor([&] {
      conn.CheckConnect();
      return done();
    });
  }

  Acceptor acceptor_;
  std::unique_ptr<TestConn> out_ = std::make_unique<TestConn>();
};

TEST_F(NetConnectTest, AcceptedConnectionKeepsTheBufferItAskedFor) {
  acceptor_.keep = true;
  Listen();
  // Taken after Listen and before the client connects, so the differences below come from this one
  // connection.
  const std::size_t idle = FreeBuffers();
  const int client = ConnectTo(ListenPort());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitFor([&] { return acceptor_.Count() == 1; }));
  TestConn& conn = acceptor_.At(0);
  EXPECT_TRUE(conn.IsAccepted());
  EXPECT_FALSE(conn.IsReleased());
  ASSERT_TRUE(SendAll(client, "hello"));
  ASSERT_TRUE(WaitFor([&] { return conn.Received() == "hello"; }));
  // Out: the kept buffer and the next receive posted.
  EXPECT_TRUE(WaitFor([&] { return FreeBuffers() == idle - 2; })) << FreeBuffers() << " of " << idle;
  conn.FreeKept();
  // The one still out is the posted receive, which comes back only with the release.
  EXPECT_EQ(FreeBuffers(), idle - 1);
  ::close(client);
  ASSERT_TRUE(Released(conn));
  EXPECT_EQ(FreeBuffers(), idle);
}

TEST_F(NetConnectTest, CompletedSendsCountUnderTheDeviceId) {
  Listen();
  DWORD count = 0;
  CDevFlowMgr::GetInstance().GetFlow("", &count);  // whatever an earlier test left
  // The clients connect one at a time, each awaited, so that index 0 is surely the named
  // connection and index 1 the anonymous one.
  const int named = ConnectTo(ListenPort());
  ASSERT_TRUE(WaitFor([&] { return acceptor_.Count() == 1; }));
  const int anonymous = ConnectTo(ListenPort());
  ASSERT_TRUE(WaitFor([&] { return acceptor_.Count() == 2; }));
  TestConn& a = acceptor_.At(0);
  TestConn& b = acceptor_.At(1);
  a.SetDeviceId("flow-device-with-a-name-longer-than-sixty-three-characters-0123456789");
  // The id given has 69 characters and is cut to 63; the flow is therefore looked up below by
  // GetDeviceId(), not by the long text.
  EXPECT_EQ(a.GetDeviceId().size(), 63u);
  EXPECT_EQ(a.Send(std::string(100, 'a')), 1);
  EXPECT_EQ(a.Send(std::string(20, 'a')), 1);
  EXPECT_EQ(b.Send(std::string(50, 'b')), 1);
  EXPECT_EQ(RecvUpTo(named, 120), std::string(120, 'a'));
  EXPECT_EQ(RecvUpTo(anonymous, 50), std::string(50, 'b'));
  // The peer can have the bytes before the completion is reported, so the counts are read only
  // after the callbacks: 100 + 20 = 120 for the named connection.
  ASSERT_TRUE(WaitFor([&] { return a.sendsDone == 2 && b.sendsDone == 1; }));
  EXPECT_EQ(CDevFlowMgr::GetInstance().GetFlow(a.GetDeviceId(), &count), 1);
  EXPECT_EQ(count, 120u);
  EXPECT_EQ(CDevFlowMgr::GetInstance().GetFlow("", &count), 0) << "nothing counted without a device id";
  ::close(named);
  ::close(anonymous);
}

TEST_F(NetConnectTest, PeerCloseIsReportedOnceThenReleased) {
  Listen();
  const std::size_t idle = FreeBuffers();
  const int client = ConnectTo(ListenPort());
  ASSERT_TRUE(WaitFor([&] { return acceptor_.Count() == 1; }));
  TestConn& conn = acceptor_.At(0);
  ::close(client);
  // The close follows the disconnect report on the pool's thread: wait for the second event.
  ASSERT_TRUE(WaitFor([&] { return conn.Events().size() >= 2; }));
  EXPECT_EQ(conn.Events(), (std::vector<std::string>{"disconnect", "close"}));
  EXPECT_FALSE(conn.IsReleased()) << "released only by the monitor";
  ASSERT_TRUE(Released(conn));
  EXPECT_EQ(conn.Send("late"), 0) << "no handle after the close";
  conn.CloseConn();  // closing twice is harmless
  EXPECT_EQ(conn.disconnects, 1);
  EXPECT_EQ(FreeBuffers(), idle) << "the late send's buffer is back too";
}

TEST_F(NetConnectTest, OutgoingConnectionIsAdoptedAndCarriesDataBothWays) {
  PlainListener device;
  out_->SetServerAddr("127.0.0.1", device.port);
  // The kernel completes the handshake from the listen queue, so the connection is up before the
  // device accepts it.
  ASSERT_TRUE(StepUntil(*out_, [&] { return out_->IsConnected(); }));
  const int peer = device.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(out_->connected, 1);
  EXPECT_EQ(out_->GetConnectAttempts(), 1);
  EXPECT_FALSE(out_->IsAccepted());
  EXPECT_FALSE(out_->IsConnecting());
  for (int i = 0; i < 5; ++i) out_->CheckConnect();  // a bound pool context: nothing starts
  EXPECT_EQ(out_->GetConnectAttempts(), 1);
  EXPECT_EQ(out_->connected, 1);
  EXPECT_FALSE(device.Pending());

  ASSERT_TRUE(SendAll(peer, "from device"));
  EXPECT_TRUE(WaitFor([&] { return out_->Received() == "from device"; }));
  EXPECT_EQ(out_->Send("to device"), 1);
  EXPECT_EQ(RecvUpTo(peer, 9), "to device");

  out_->CloseConn();
  EXPECT_EQ(RecvUpTo(peer, 1), "") << "the close reaches the device";
  ::close(peer);
  EXPECT_TRUE(Released(*out_));
  EXPECT_EQ(out_->disconnects, 0) << "our own close is not a loss";
}

TEST_F(NetConnectTest, RefusedTargetIsTriedTwicePerCycle) {
  out_->SetServerAddr("127.0.0.1", ClosedPort());
  ASSERT_TRUE(StepUntil(*out_, [&] { return out_->disconnects == 1; }));
  EXPECT_EQ(out_->GetConnectAttempts(), 2);
  EXPECT_EQ(out_->Events(), (std::vector<std::string>{"disconnect", "close"}));
  EXPECT_FALSE(out_->IsConnecting());
  // Opens a new cycle of two attempts but keeps the running total, hence 2 + 2 = 4 below.
  out_->ResetConnect();
  ASSERT_TRUE(StepUntil(*out_, [&] { return out_->disconnects == 2; }));
  EXPECT_EQ(out_->GetConnectAttempts(), 4);
  EXPECT_EQ(out_->connected, 0);
}

TEST_F(NetConnectTest, AnyAddressIsNeverConnectedAndEachAttemptTimesOut) {
  PlainListener device(htonl(INADDR_ANY));
  compat::ManualTick tick(1000);
  // Installed before the first CheckConnect, so that the attempt's start is taken from this tick.
  tick.Install();
  out_->SetServerAddr("0.0.0.0", device.port);
  out_->CheckConnect();
  EXPECT_TRUE(out_->IsConnecting());
  // The first attempt starts at tick 1000, still runs at 5999 and fails at 6000, where the same
  // call starts the second. That one fails at 11000, and only then is the loss reported.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    tick.Advance(CNetConnTcp::kConnectTimeoutMs - 1);
    out_->CheckConnect();
    EXPECT_EQ(out_->GetConnectAttempts(), attempt) << "not at 4999 ms";
    EXPECT_EQ(out_->disconnects, 0);
    tick.Advance(1);
    out_->CheckConnect();
  }
  EXPECT_EQ(out_->GetConnectAttempts(), 2);
  EXPECT_EQ(out_->disconnects, 1);
  EXPECT_FALSE(out_->IsConnecting());
  EXPECT_FALSE(device.Pending(100)) << "nothing reached the listener";
}

TEST_F(NetConnectTest, ContextOrAdoptionRefusedByThePoolIsAFailedAttempt) {
  PlainListener device;
  const int fds = CountOpenFds();
  const std::size_t contexts = FreeContexts();
  g_refuseAdoption = true;
  out_->SetServerAddr("127.0.0.1", device.port);
  ASSERT_TRUE(StepUntil(*out_, [&] { return out_->disconnects == 1; }));
  EXPECT_EQ(out_->GetConnectAttempts(), 2);
  EXPECT_EQ(out_->connected, 0);
  EXPECT_TRUE(out_->IsReleased());
  EXPECT_EQ(CountOpenFds(), fds) << "both sockets closed";
  EXPECT_EQ(FreeContexts(), contexts) << "the refused contexts went back";
  // The refusal came after the TCP handshake, so the listener still has the connection queued;
  // reading it shows the end at once.
  const int peer = device.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(RecvUpTo(peer, 1), "");
  ::close(peer);

  // A stopped pool gives no context at all.
  g_refuseAdoption = false;
  TARNEL_StopTarnel();
  // Counted anew, since the stopped pool no longer holds its own descriptors.
  const int fdsStopped = CountOpenFds();
  auto stopped = std::make_unique<TestConn>();
  stopped->SetServerAddr("127.0.0.1", device.port);
  ASSERT_TRUE(StepUntil(*stopped, [&] { return stopped->disconnects == 1; }));
  EXPECT_EQ(stopped->GetConnectAttempts(), 2);
  EXPECT_EQ(CountOpenFds(), fdsStopped);
}

TEST_F(NetConnectTest, StopConnectWhileConnectingLeavesNoDescriptor) {
  PlainListener device(htonl(INADDR_ANY));
  const int fds = CountOpenFds();
  // An attempt on this address stays pending until its time-out, so the stop is sure to meet one
  // under way.
  out_->SetServerAddr("0.0.0.0", device.port);
  out_->CheckConnect();
  ASSERT_TRUE(out_->IsConnecting());
  EXPECT_EQ(CountOpenFds(), fds + 1);
  out_->StopConnect();
  EXPECT_FALSE(out_->IsConnecting());
  EXPECT_EQ(CountOpenFds(), fds);
  out_->CheckConnect();  // a new attempt after a stop
  out_->ResetConnect();  // drops it again
  EXPECT_EQ(CountOpenFds(), fds);
}

TEST_F(NetConnectTest, CloseSendAndTimeoutRaceCleanly) {
  Listen();
  const std::size_t idle = FreeBuffers();
  for (int round = 0; round < 20; ++round) {
    const int client = ConnectTo(ListenPort());
    ASSERT_TRUE(WaitFor([&] { return acceptor_.Count() == static_cast<std::size_t>(round + 1); }));
    TestConn& conn = acceptor_.At(static_cast<std::size_t>(round));
    // Keeps the peer's receive window open for the sender. It ends only when the connection
    // closes, so its join also shows that the close reaches the peer without a monitor pass.
    std::thread drain([client] {
      char buffer[4096];
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    });
    std::atomic<bool> go{false};
    std::thread sender([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 200; ++i) {
        conn.Send("0123456789");
        conn.SetRecvTimeout(30000);
      }
    });
    std::thread closer([&] {
      while (!go.load()) {
      }
      // Delays the close by one more call each round, from 0 to 19, so that it falls at different
      // points of the sender's loop.
      for (int i = 0; i < round; ++i) conn.SetRecvTimeout(20000);
      conn.CloseConn();
      // A time-out set after the close has to be harmless, as the sender goes on setting them too.
      conn.SetRecvTimeout(10000);
    });
    go = true;
    sender.join();
    closer.join();
    drain.join();
    ASSERT_TRUE(Released(conn)) << "round " << round;
  }
  EXPECT_EQ(FreeBuffers(), idle) << "every refused send freed its buffer";
}

}  // namespace
