// The end of connections: graceful close with sends pending, closes from callbacks under the
// caller's locks, the hard close, receive time-outs and churn while the pools trim.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "TestUtil.h"

namespace {

using namespace tarnel_test;

int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info.tcpi_state;
}

DWORD SendCount(ConnHandle h) {
  DWORD n = 0;
  TARNEL_GetConnSendIOCount(h, &n);
  return n;
}

bool SendFilled(ConnHandle h, unsigned char fill) {
  NetIOBuffer b{};
  if (TARNEL_GetNetIOBuffer(&b) != 0) return false;
  std::memset(b.data, fill, 2048);
  b.length = 2048;
  if (TARNEL_SendTcpData(h, &b) == 0) return true;
  TARNEL_FreeNetIOBuffer(&b);
  return false;
}

// A connection the pool adopts with small socket buffers on both ends, so that a peer that does
// not read stops the sends quickly.
struct SmallPipe {
  int listener = -1, mine = -1, peer = -1;
  Conn conn;

  bool Open() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa = Loopback(0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) return false;
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (connect(mine, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SetTimeouts(peer);
    if (TARNEL_OpenConnect(&conn.handle) != 0) return false;
    Server::Register(conn.handle, &conn);
    return TARNEL_BindTcpConn(conn.handle, mine) == 0;
  }
  ~SmallPipe() {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
};

TEST(TarnelClose, GracefulCloseWaitsForTwoPendingSendsThenEnds) {
  SmallPipe pipe;
  StartedPool pool;
  ASSERT_TRUE(pipe.Open());
  ConnHandle h = pipe.conn.handle;

  // Send until one send stays pending, then one more: two pending while the peer does not read.
  int sent = 0;
  bool stuck = false;
  for (; sent < 200 && !stuck; ++sent) {
    ASSERT_TRUE(SendFilled(h, static_cast<unsigned char>(sent)));
    stuck = !WaitFor([&] { return SendCount(h) == 0; }, 150);
  }
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(SendFilled(h, static_cast<unsigned char>(sent++)));
  EXPECT_EQ(SendCount(h), 2u);

  ASSERT_EQ(TARNEL_CloseTcpConn(h), 0);
  EXPECT_FALSE(Mgr().IsShutdownSent(h));  // not while sends are pending

  const std::string got = RecvUpTo(pipe.peer, static_cast<std::size_t>(sent) * 2048);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent) * 2048);
  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(got.substr(static_cast<std::size_t>(i) * 2048, 2048), std::string(2048, static_cast<char>(i))) << i;
  char ch;
  EXPECT_EQ(recv(pipe.peer, &ch, 1, 0), 0);
  close(pipe.peer);
  pipe.peer = -1;
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    return pipe.conn.releases.load() == 1;
  }));
  EXPECT_EQ(pipe.conn.disconnects.load(), 0);
}

TEST(TarnelClose, HardCloseTenSecondsAfterTheShutdown) {
  compat::ManualTick tick(0xFFFFF000u);  // the ten seconds run across the wrap of the tick
  tick.Install();
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const int peer = ConnectTo(Port(server.listener));
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }));
  Conn& c = server.At(0);

  ASSERT_EQ(TARNEL_CloseTcpConn(c.handle), 0);
  ASSERT_TRUE(Mgr().IsShutdownSent(c.handle));
  char ch;
  EXPECT_EQ(recv(peer, &ch, 1, 0), 0);  // the end of the stream; the peer keeps its side open
  EXPECT_EQ(TcpState(peer), TCP_CLOSE_WAIT);

  tick.Advance(10000);  // across the wrap this is 9999 by the tick test
  Mgr().MonitorPass();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(TcpState(peer), TCP_CLOSE_WAIT);
  tick.Advance(1);
  Mgr().MonitorPass();
  // Reset, not closed in order: the peer's connection is gone at once. Having seen the end of
  // the stream first, its reads go on answering 0; its writes fail.
  EXPECT_TRUE(WaitFor([&] { return TcpState(peer) == TCP_CLOSE; }, 2000));
  EXPECT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), -1);
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    return c.releases.load() == 1;
  }));
  EXPECT_EQ(c.disconnects.load(), 0);
  close(peer);
}

// With the end of the stream stuck behind data the peer has not read, the reset is all it sees.
TEST(TarnelClose, HardCloseOfAPeerThatStoppedReadingIsAReset) {
  compat::ManualTick tick(1000);
  tick.Install();
  SmallPipe pipe;
  StartedPool pool;
  ASSERT_TRUE(pipe.Open());
  ConnHandle h = pipe.conn.handle;
  // Sends complete while the peer's window closes; stop at the first send that would not.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(SendFilled(h, 'x'));
    if (!WaitFor([&] { return SendCount(h) == 0; }, 150)) break;
  }
  // The peer takes a little, so the stuck send completes and the end of the stream stays queued.
  char chunk[4096];
  int drained = 0;
  while (SendCount(h) != 0 && drained < 64) {
    recv(pipe.peer, chunk, 512, 0);
    ++drained;
    WaitFor([&] { return SendCount(h) == 0; }, 50);
  }
  ASSERT_EQ(SendCount(h), 0u);
  ASSERT_EQ(TARNEL_CloseTcpConn(h), 0);
  ASSERT_TRUE(Mgr().IsShutdownSent(h));
  std::this_thread::sleep_for(20ms);
  if (TcpState(pipe.peer) != TCP_ESTABLISHED) GTEST_SKIP() << "the window opened again before the shutdown";
  tick.Advance(10000);
  Mgr().MonitorPass();
  ssize_t n;
  while ((n = recv(pipe.peer, chunk, sizeof chunk, 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(TarnelClose, ReceiveTimeOutIsSixtySecondsByDefaultAndOffWithZero) {
  compat::ManualTick tick(5000);
  tick.Install();
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const int quiet = ConnectTo(Port(server.listener));
  const int untimed = ConnectTo(Port(server.listener));
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 2; }));
  Conn* a = &server.At(0);
  Conn* b = &server.At(1);
  sockaddr_in local{}, peerOfA{};
  TARNEL_GetConnAddress(a->handle, &local, &peerOfA);
  sockaddr_in quietName{};
  socklen_t len = sizeof quietName;
  getsockname(quiet, reinterpret_cast<sockaddr*>(&quietName), &len);
  if (peerOfA.sin_port != quietName.sin_port) std::swap(a, b);
  ASSERT_EQ(TARNEL_SetConnRecvTimeout(b->handle, 0), 0);

  tick.Advance(59999);
  Mgr().MonitorPass();
  EXPECT_FALSE(Mgr().IsClosing(a->handle));
  tick.Advance(1);
  Mgr().MonitorPass();
  EXPECT_TRUE(Mgr().IsClosing(a->handle));
  char ch;
  EXPECT_EQ(recv(quiet, &ch, 1, 0), 0);

  // A send after the shutdown is refused and the buffer stays the caller's; the disconnect it
  // reports comes later, never inside the caller's own call.
  static thread_local bool insideSend = false;
  static std::atomic<int> reportedInside{0};
  TARNEL_SetConnDisConnectCB(a->handle, a, [](void* user) {
    if (insideSend) reportedInside++;
    static_cast<Conn*>(user)->disconnects++;
  });
  NetIOBuffer out{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&out), 0);
  out.length = 1;
  insideSend = true;
  EXPECT_EQ(TARNEL_SendTcpData(a->handle, &out), 1);
  insideSend = false;
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&out), 0);
  ASSERT_TRUE(WaitFor([&] { return a->disconnects.load() == 1; }));
  EXPECT_EQ(reportedInside.load(), 0);

  tick.Advance(3000000);
  Mgr().MonitorPass();
  EXPECT_FALSE(Mgr().IsClosing(b->handle));
  close(quiet);
  close(untimed);
  ASSERT_TRUE(WaitFor([&] { return a->disconnects.load() == 1 && b->disconnects.load() == 1; }));
  a->CloseOnce();
  b->CloseOnce();
}

// Callbacks close their connection under a lock of the caller's that another thread holds while
// it closes the same connections.
TEST(TarnelClose, ClosesFromCallbacksUnderTheCallersLockNeitherDeadlockNorRepeat) {
  static std::mutex callerLock;
  Server server;
  StartedPool pool;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, &server,
                                 [](ConnHandle l, ConnHandle h, void* user) -> BOOL {
                                   Server::OnAccept(l, h, user);
                                   TARNEL_AddConnRefCount(h);  // keeps the handle ours until the end
                                   // Accepts of one listener complete side by side: find our own
                                   // record, not merely the newest one.
                                   auto* s = static_cast<Server*>(user);
                                   Conn* c = nullptr;
                                   {
                                     std::lock_guard<std::mutex> lock(s->m);
                                     for (auto& conn : s->conns)
                                       if (conn->handle == h) c = conn.get();
                                   }
                                   TARNEL_SetConnDisConnectCB(h, c, [](void* u) {
                                     auto* conn = static_cast<Conn*>(u);
                                     std::lock_guard<std::mutex> lock(callerLock);
                                     conn->disconnects++;
                                     TARNEL_CloseTcpConn(conn->handle);
                                   });
                                   TARNEL_SetConnRecvDataCB(h, c, [](NetIOBuffer*, sockaddr_in*, void* u) -> BOOL {
                                     std::lock_guard<std::mutex> lock(callerLock);
                                     TARNEL_CloseTcpConn(static_cast<Conn*>(u)->handle);
                                     return FALSE;
                                   });
                                   return TRUE;
                                 },
                                 &server.listener),
            0);
  constexpr int kConns = 60;
  std::vector<int> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(ConnectTo(Port(server.listener)));
  ASSERT_TRUE(WaitFor([&] { return server.Count() == kConns; }));

  std::thread closer([&] {
    for (int i = 0; i < kConns; ++i) {
      std::lock_guard<std::mutex> lock(callerLock);
      TARNEL_CloseTcpConn(server.At(static_cast<std::size_t>(i)).handle);
    }
  });
  for (int i = 0; i < kConns; ++i) {
    if (i % 2 == 0) SendAll(clients[static_cast<std::size_t>(i)], "bye");
    close(clients[static_cast<std::size_t>(i)]);
  }
  closer.join();
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    for (int i = 0; i < kConns; ++i)
      if (static_cast<tarnel::SockCtxt*>(server.At(static_cast<std::size_t>(i)).handle)->pendingRecvs.load() != 0)
        return false;
    return true;
  }));
  for (int i = 0; i < kConns; ++i) {
    Conn& c = server.At(static_cast<std::size_t>(i));
    EXPECT_LE(c.disconnects.load(), 1);
    TARNEL_DelConnRefCount(c.handle);
  }
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    for (int i = 0; i < kConns; ++i)
      if (server.At(static_cast<std::size_t>(i)).releases.load() != 1) return false;
    return true;
  }));
}

TEST(TarnelClose, ChurnWhileTheClockJumpsAndThePoolsTrim) {
  compat::ManualTick tick(1);
  tick.Install();
  Server server;
  server.echo = true;
  StartedPool pool(StartedPool::Manual(), 4, 16);  // small batches: growth and trims both happen
  ASSERT_EQ(server.Listen(), 0);
  const std::uint16_t port = Port(server.listener);
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const int fd = ConnectTo(port);
        if (fd < 0) continue;
        SetTimeouts(fd, 500);
        const std::string data = RandomBytes(1 + static_cast<std::size_t>((t * 131 + i * 17) % 5000), t * 100 + i);
        if (SendAll(fd, data)) RecvUpTo(fd, data.size());
        close(fd);
      }
    });
  }
  threads.emplace_back([&] {  // the caller closes connections while their clients still run
    std::size_t next = 0;
    while (!done.load()) {
      if (next < server.Count()) server.At(next++).CloseOnce();
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {  // five minutes pass between passes: time-outs, hard closes, trims
    while (!done.load()) {
      tick.Advance(300000);
      Mgr().MonitorPass();
      std::this_thread::sleep_for(10ms);
    }
  });
  for (int t = 0; t < 6; ++t) threads[static_cast<std::size_t>(t)].join();
  done = true;
  threads[6].join();
  threads[7].join();

  for (std::size_t i = 0; i < server.Count(); ++i) server.At(i).CloseOnce();
  ASSERT_TRUE(WaitFor([&] {
    tick.Advance(300000);
    Mgr().MonitorPass();
    for (std::size_t i = 0; i < server.Count(); ++i)
      if (server.At(i).releases.load() == 0) return false;
    return true;
  }, 20000));
  for (std::size_t i = 0; i < server.Count(); ++i) {
    Conn& c = server.At(i);
    EXPECT_EQ(c.releases.load(), 1);
    EXPECT_LE(c.disconnects.load(), 1);
    EXPECT_EQ(c.lateCallbacks.load(), 0);
  }
  // Only the listener is left; the next trim keeps half a batch.
  auto* contexts = Mgr().ContextPool();
  EXPECT_EQ(contexts->TotalCount() - contexts->FreeCount(), 1u);
  tick.Advance(300000);
  contexts->Put(contexts->Get());
  EXPECT_EQ(contexts->FreeCount(), 2u);
}

}  // namespace
