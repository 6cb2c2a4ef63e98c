// The end of connections: sends that fail or stop moving, graceful close with sends pending, closes
// from callbacks under the caller's locks, the hard close, receive time-outs and churn while the
// pools trim.
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cstdlib>

#include "TestUtil.h"
#include "testsupport/RunProgram.h"

namespace {

using namespace tarnel_test;

int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info.tcpi_state;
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

// The pool still has the connection's socket: what the peer sends now reaches the connection's data
// callback, where a socket the pool has closed or reset would answer it with a reset.
bool StillReads(int peer, Conn& conn, const std::string& probe) {
  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(conn.m);
    before = conn.data.size();
  }
  return SendAll(peer, probe) && WaitFor([&] {
           std::lock_guard<std::mutex> lock(conn.m);
           return conn.data.size() >= before + probe.size() && conn.data.compare(before, probe.size(), probe) == 0;
         });
}

// A connection the pool adopts with small socket buffers on both ends, so that a peer that does
// not read stops the sends quickly.
struct SmallPipe {
  int listener = -1, mine = -1, peer = -1;
  std::size_t prefilled = 0;
  Conn conn;

  // full: the socket buffers between the two ends are filled before the pool adopts the socket,
  // so that every send of the pool stays pending until the peer reads.
  bool Open(bool full = false) {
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
    if (full && !Fill()) return false;
    if (TARNEL_OpenConnect(&conn.handle) != 0) return false;
    Server::Register(conn.handle, &conn);
    return TARNEL_BindTcpConn(conn.handle, mine) == 0;
  }
  ~SmallPipe() {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }

  // Writes until nothing more is taken and the peer's queue stays put for longer than the
  // longest delayed acknowledgement, which could otherwise make room later.
  bool Fill() {
    const int on = 1;
    setsockopt(mine, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char chunk[4096] = {};
    int queued = -1;
    for (int quiet = 0; quiet < 4;) {
      const ssize_t n = send(mine, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        prefilled += static_cast<std::size_t>(n);
        quiet = 0;
        continue;
      }
      if (errno != EAGAIN) return false;
      std::this_thread::sleep_for(60ms);
      int now = 0;
      ioctl(peer, FIONREAD, &now);
      quiet = now == queued ? quiet + 1 : 0;
      queued = now;
    }
    return true;
  }
};

// Up to `passes` monitor passes, each after the pool's handlers had their chance to run; true once
// the connection was released.
bool ReleasedWithin(int passes, Conn& conn) {
  for (int i = 0; i < passes && conn.releases.load() == 0; ++i) {
    WaitFor([&] { return SendCount(conn.handle) == 0 && RecvCount(conn.handle) == 0; });
    Mgr().MonitorPass();
  }
  return conn.releases.load() == 1;
}

enum class PeerEnd { Reset, CloseUnread };

void EndPeer(int& fd, PeerEnd how) {
  if (how == PeerEnd::Reset) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);  // with data it has not read, a plain close resets the connection as well
  fd = -1;
}

TEST(TarnelClose, AFailedSendCompletesEverySendQueuedBehindIt) {
  struct Case {
    const char* what;
    int queued;
    PeerEnd end;
  };
  for (const Case& k : {Case{"reset, 1 queued", 1, PeerEnd::Reset}, Case{"reset, 2 queued", 2, PeerEnd::Reset},
                        Case{"reset, 3 queued", 3, PeerEnd::Reset}, Case{"reset, 1000 queued", 1000, PeerEnd::Reset},
                        Case{"closed with unread data, 2 queued", 2, PeerEnd::CloseUnread}}) {
    SCOPED_TRACE(k.what);
    SmallPipe pipe;
    StartedPool pool;
    ASSERT_TRUE(pipe.Open(true));
    ConnHandle h = pipe.conn.handle;
    ASSERT_EQ(TARNEL_DelConnRefCount(h), 0);  // the pool alone decides when it goes
    for (int i = 0; i < k.queued; ++i) ASSERT_TRUE(SendFilled(h, 'q'));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(SendCount(h), static_cast<DWORD>(k.queued));

    EndPeer(pipe.peer, k.end);
    // No monitor pass is needed for the sends: they all complete at once with their failure.
    ASSERT_TRUE(WaitFor([&] { return SendCount(h) == 0 && pipe.conn.disconnects.load() == 1; }));
    EXPECT_TRUE(ReleasedWithin(2, pipe.conn));
    EXPECT_EQ(pipe.conn.disconnects.load(), 1);
    EXPECT_EQ(pipe.conn.sendsDone.load(), 0);  // a failed send makes no send-complete callback
    EXPECT_EQ(pipe.conn.lateCallbacks.load(), 0);
    EXPECT_EQ(Mgr().BufferPool()->FreeCount(), Mgr().BufferPool()->TotalCount());
  }
}

// Once the pool knows a connection is dead, found so by a receive (the peer reset it) or by a failed
// send, a send is refused with 1 and the buffer stays the caller's: data never vanishes in a write that
// must fail and makes no callback.
TEST(TarnelClose, SendsToAConnectionKnownDeadAreRefused) {
  for (const bool foundBySend : {false, true}) {
    SCOPED_TRACE(foundBySend ? "a failed send" : "a failed receive");
    SmallPipe pipe;
    StartedPool pool;
    ASSERT_TRUE(pipe.Open(foundBySend));
    const ConnHandle h = pipe.conn.handle;
    if (foundBySend) ASSERT_TRUE(SendFilled(h, 'q'));
    EndPeer(pipe.peer, PeerEnd::Reset);
    ASSERT_TRUE(WaitFor([&] { return pipe.conn.disconnects.load() == 1 && SendCount(h) == 0; }));

    NetIOBuffer out{};
    ASSERT_EQ(TARNEL_GetNetIOBuffer(&out), 0);
    std::memset(out.data, 'x', 16);
    out.length = 16;
    EXPECT_EQ(TARNEL_SendTcpData(h, &out), 1);
    EXPECT_EQ(SendCount(h), 0u);
    EXPECT_EQ(TARNEL_FreeNetIOBuffer(&out), 0);
    EXPECT_EQ(pipe.conn.sendsDone.load(), 0);
    EXPECT_EQ(pipe.conn.disconnects.load(), 1);
    ASSERT_EQ(TARNEL_DelConnRefCount(h), 0);
    EXPECT_TRUE(ReleasedWithin(2, pipe.conn));
    EXPECT_EQ(Mgr().BufferPool()->FreeCount(), Mgr().BufferPool()->TotalCount());
  }
}

bool SetLoopbackUp(bool up) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up)
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  else
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

std::string NetNamespace() {
  char link[64] = {};
  return readlink("/proc/self/ns/net", link, sizeof link - 1) > 0 ? link : "";
}

constexpr const char* kParentNamespace = "TARNEL_TEST_PARENT_NETNS";
constexpr int kChildPassed = 42;

// The peer's end vanishes without a word (its reset is lost while the loopback is down), and the
// connection is half-open. Runs in a network namespace of its own, started by the test below.
TEST(TarnelClose, DISABLED_HalfOpenPeerInItsOwnNetwork) {
  // The loopback goes down below: never in the network the parent runs in.
  const char* parent = std::getenv(kParentNamespace);
  ASSERT_TRUE(parent != nullptr && NetNamespace() != parent) << "not in a network namespace of its own";
  ASSERT_TRUE(SetLoopbackUp(true));
  SmallPipe pipe;
  StartedPool pool;
  ASSERT_TRUE(pipe.Open());
  ConnHandle h = pipe.conn.handle;
  ASSERT_EQ(TARNEL_DelConnRefCount(h), 0);

  ASSERT_TRUE(SetLoopbackUp(false));
  EndPeer(pipe.peer, PeerEnd::Reset);
  // Nothing reaches the peer now: the sends fill the socket, and the rest wait for room.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(SendFilled(h, 'h'));
  ASSERT_TRUE(WaitFor([&] { return SendCount(h) < 8; }));
  std::this_thread::sleep_for(20ms);
  ASSERT_GT(SendCount(h), 1u);
  ASSERT_TRUE(SetLoopbackUp(true));
  // The first segment that reaches the peer again is answered with a reset. It goes out when its
  // retransmission is due, which backs off while the loopback is down.
  ASSERT_TRUE(WaitFor([&] { return SendCount(h) == 0 && pipe.conn.disconnects.load() == 1; }, 20000));
  EXPECT_TRUE(ReleasedWithin(2, pipe.conn));
  EXPECT_EQ(pipe.conn.disconnects.load(), 1);
  EXPECT_EQ(Mgr().BufferPool()->FreeCount(), Mgr().BufferPool()->TotalCount());
  if (!::testing::Test::HasFailure()) std::_Exit(kChildPassed);
}

TEST(TarnelClose, HalfOpenPeerFailsTheSendsAndIsReleased) {
  std::string out;
  if (testsupport::RunProgram({"unshare", "-rn", "true"}, &out, &out) != 0)
    GTEST_SKIP() << "no network namespace could be made here (unshare -rn): " << out;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const int rc = testsupport::RunProgram({"unshare", "-rn", "env", std::string(kParentNamespace) + "=" + NetNamespace(),
                                          exe, "--gtest_filter=TarnelClose.DISABLED_HalfOpenPeerInItsOwnNetwork",
                                          "--gtest_also_run_disabled_tests"},
                                         &out, &out);
  EXPECT_EQ(rc, kChildPassed) << out;
}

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
  ASSERT_TRUE(WaitFor([&] { return server.Watched(1); }));
  Conn& c = server.At(0);

  ASSERT_EQ(TARNEL_CloseTcpConn(c.handle), 0);
  ASSERT_TRUE(Mgr().IsShutdownSent(c.handle));
  char ch;
  EXPECT_EQ(recv(peer, &ch, 1, 0), 0);  // the end of the stream; the peer keeps its side open
  EXPECT_EQ(TcpState(peer), TCP_CLOSE_WAIT);

  tick.Advance(10000);  // across the wrap this is 9999 by the tick test
  Mgr().MonitorPass();
  EXPECT_TRUE(StillReads(peer, c, "p")) << "reset before the ten seconds";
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

// A peer that does not read, while the pool has sends for it: the writes stop moving, and after
// the receive time-out without progress the connection is reset, closed by the caller or not.
TEST(TarnelClose, SendsThatMakeNoProgressEndTheConnectionAfterTheTimeOut) {
  struct Case {
    const char* what;
    DWORD timeout;
    bool closed;      // the caller closed it with the sends pending
    bool peerTalks;   // data keeps coming in: the receive time-out alone would never end it
    DWORD limit;      // after this long without progress it is reset; 0 never
    int disconnects;
  };
  for (const Case& k : {Case{"closed", 5000, true, false, 5000, 0},
                        Case{"open, the peer keeps talking", 5000, false, true, 5000, 1},
                        Case{"closed, no time-out", 0, true, false, tarnel::kHardCloseAfterMs, 0},
                        Case{"open, no time-out", 0, false, false, 0, 0}}) {
    SCOPED_TRACE(k.what);
    compat::ManualTick tick(1000);
    tick.Install();
    SmallPipe pipe;
    StartedPool pool;
    ASSERT_TRUE(pipe.Open(true));
    ConnHandle h = pipe.conn.handle;
    ASSERT_EQ(TARNEL_SetConnRecvTimeout(h, k.timeout), 0);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(SendFilled(h, 'q'));
    if (k.closed)
      pipe.conn.CloseOnce();
    else
      ASSERT_EQ(TARNEL_DelConnRefCount(h), 0);

    const DWORD wait = k.limit != 0 ? k.limit : 3000000;
    tick.Advance(wait / 2);
    if (k.peerTalks) {
      ASSERT_TRUE(SendAll(pipe.peer, "still here"));
      ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(pipe.conn.m);
        return pipe.conn.data == "still here";
      }));
    }
    tick.Advance(wait - wait / 2 - 1);
    Mgr().MonitorPass();
    EXPECT_TRUE(StillReads(pipe.peer, pipe.conn, "p")) << "reset before the time-out";
    EXPECT_EQ(SendCount(h), 2u);
    EXPECT_EQ(TcpState(pipe.peer), TCP_ESTABLISHED);
    tick.Advance(1);
    Mgr().MonitorPass();
    if (k.limit == 0) {
      EXPECT_TRUE(StillReads(pipe.peer, pipe.conn, "q")) << "reset without a limit";
      EXPECT_EQ(SendCount(h), 2u);
      EXPECT_EQ(pipe.conn.releases.load(), 0);
      EndPeer(pipe.peer, PeerEnd::Reset);
      EXPECT_TRUE(ReleasedWithin(2, pipe.conn));
      continue;
    }
    EXPECT_TRUE(WaitFor([&] { return TcpState(pipe.peer) == TCP_CLOSE; }));  // reset at once
    EXPECT_TRUE(ReleasedWithin(2, pipe.conn));
    EXPECT_EQ(pipe.conn.disconnects.load(), k.disconnects);
    EXPECT_EQ(Mgr().BufferPool()->FreeCount(), Mgr().BufferPool()->TotalCount());
  }
}

TEST(TarnelClose, ReceiveTimeOutIsSixtySecondsByDefaultAndOffWithZero) {
  compat::ManualTick tick(5000);
  tick.Install();
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const int quiet = ConnectTo(Port(server.listener));
  const int untimed = ConnectTo(Port(server.listener));
  ASSERT_TRUE(WaitFor([&] { return server.Watched(2); }));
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
