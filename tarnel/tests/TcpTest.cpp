// TCP through the exports: accepts, echo under load, buffer hand-over, adoption and stop.
#include "TestUtil.h"

namespace {

using namespace tarnel_test;

// Releases every connection the server holds and checks that each release came once, last.
void CloseAllAndExpectReleases(Server& s) {
  for (std::size_t i = 0; i < s.Count(); ++i) s.At(i).CloseOnce();
  EXPECT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    for (std::size_t i = 0; i < s.Count(); ++i)
      if (s.At(i).releases.load() == 0) return false;
    return true;
  }, 15000));
  for (std::size_t i = 0; i < s.Count(); ++i) {
    EXPECT_EQ(s.At(i).releases.load(), 1) << i;
    EXPECT_EQ(s.At(i).lateCallbacks.load(), 0) << i;
    EXPECT_EQ(s.At(i).unwatchedData.load(), 0) << i;
  }
}

TEST(TarnelTcp, TwoHundredConnectionsEchoRandomSizesByteExact) {
  Server server;
  server.echo = true;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const std::uint16_t port = Port(server.listener);

  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<int> exact{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      int fds[kPerThread];
      std::string sent[kPerThread];
      for (int i = 0; i < kPerThread; ++i) {
        fds[i] = ConnectTo(port);
        const unsigned seed = static_cast<unsigned>(t * 1000 + i);
        sent[i] = RandomBytes(1 + (seed * 7919u) % 30000u, seed);
      }
      for (int i = 0; i < kPerThread; ++i) SendAll(fds[i], sent[i]);
      for (int i = 0; i < kPerThread; ++i) {
        if (RecvUpTo(fds[i], sent[i].size()) == sent[i]) exact++;
        close(fds[i]);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(exact.load(), kThreads * kPerThread);
  ASSERT_TRUE(WaitFor([&] { return server.Count() == kThreads * kPerThread; }));
  ASSERT_TRUE(WaitFor([&] {
    for (std::size_t i = 0; i < server.Count(); ++i)
      if (server.At(i).disconnects.load() == 0) return false;
    return true;
  }));
  for (std::size_t i = 0; i < server.Count(); ++i) EXPECT_EQ(server.At(i).disconnects.load(), 1);
  CloseAllAndExpectReleases(server);
}

TEST(TarnelTcp, AcceptCallbackComesBeforeTheFirstReceive) {
  Server server;
  server.acceptSleepMs = 100;  // registers its callbacks late; the first bytes still reach them
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const int fd = ConnectTo(Port(server.listener));
  ASSERT_TRUE(SendAll(fd, "first bytes"));
  ASSERT_TRUE(WaitFor([&] {
    if (server.Count() == 0) return false;
    std::lock_guard<std::mutex> lock(server.At(0).m);
    return server.At(0).data == "first bytes";
  }));

  // The source of TCP data is the peer as accepted; the stored addresses say the same.
  Conn& c = server.At(0);
  sockaddr_in client{}, local{}, peer{};
  socklen_t len = sizeof client;
  getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len);
  ASSERT_EQ(TARNEL_GetConnAddress(c.handle, &local, &peer), 0);
  EXPECT_EQ(peer.sin_port, client.sin_port);
  EXPECT_EQ(ntohs(local.sin_port), Port(server.listener));
  {
    std::lock_guard<std::mutex> lock(c.m);
    EXPECT_EQ(c.sources.at(0).sin_port, client.sin_port);
    EXPECT_EQ(c.sources.at(0).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }
  EXPECT_EQ(TARNEL_CloseTcpListen(c.handle), 3);  // a connection is not a listener
  close(fd);
  CloseAllAndExpectReleases(server);
}

// A caller that has handled a connection's data and then steps the clock its time-outs read makes
// a monitor pass that must see the connection: its data comes only once the monitor watches it,
// however the accept and the passes beside it fall. The peers' bytes wait before each accept, and
// passes run all the while.
TEST(TarnelTcp, DataComesOnlyFromAConnectionTheMonitorWatches) {
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const std::uint16_t port = Port(server.listener);
  std::atomic<bool> done{false};
  std::thread passes([&] {
    while (!done) Mgr().MonitorPass();
  });
  constexpr int kPeers = 200;
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    fds.push_back(ConnectTo(port));
    SendAll(fds.back(), "x");
  }
  const bool all = WaitFor([&] {
    if (server.Count() != kPeers) return false;
    for (std::size_t i = 0; i < server.Count(); ++i) {
      std::lock_guard<std::mutex> lock(server.At(i).m);
      if (server.At(i).data.empty()) return false;
    }
    return true;
  }, 30000);
  done = true;
  passes.join();
  ASSERT_TRUE(all);
  for (int fd : fds) close(fd);
  CloseAllAndExpectReleases(server);  // each without data the monitor did not watch
}

TEST(TarnelTcp, PeerThatClosesAtOnceIsReportedOnceAndReleasedAfterTheReference) {
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  close(ConnectTo(Port(server.listener)));
  ASSERT_TRUE(WaitFor([&] { return server.Watched(1) && server.At(0).disconnects.load() == 1; }));
  Conn& c = server.At(0);
  Mgr().MonitorPass();
  EXPECT_EQ(c.releases.load(), 0);  // the caller still holds its reference
  ASSERT_EQ(TARNEL_DelConnRefCount(c.handle), 0);
  Mgr().MonitorPass();
  EXPECT_EQ(c.releases.load(), 1);
  EXPECT_EQ(c.disconnects.load(), 1);
}

// A caller that refuses a connection from inside its accept callback, closing it there and still
// answering that it keeps a reference, gave that reference back with its close.
TEST(TarnelTcp, AConnectionClosedInsideItsAcceptCallbackIsReleased) {
  Server server;
  StartedPool pool;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, &server,
                                 [](ConnHandle l, ConnHandle h, void* user) -> BOOL {
                                   Server::OnAccept(l, h, user);
                                   static_cast<Server*>(user)->At(0).CloseOnce();
                                   return TRUE;
                                 },
                                 &server.listener),
            0);
  const int fd = ConnectTo(Port(server.listener));
  EXPECT_EQ(RecvUpTo(fd, 1), "");  // the server's end of the stream
  close(fd);
  EXPECT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    return server.Count() == 1 && server.At(0).releases.load() == 1;
  }));
  EXPECT_EQ(server.At(0).disconnects.load(), 0);  // the caller's own close is not reported to it
}

// A release callback that waits for a lock of the caller's (`held`), whose holder is meanwhile
// opening another socket of the pool. The callback gives up after a while, so that a pool that held
// a lock of its own around the callback shows as a callback that never had the caller's lock.
struct ReleaseGate {
  std::atomic<bool> held{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> gotLock{false};
  static void OnRelease(void* user) {
    auto* g = static_cast<ReleaseGate*>(user);
    g->entered = true;
    g->gotLock = WaitFor([g] { return !g->held.load(); });
  }
  // A monitor pass on another thread releases what was made free; `open` runs under the caller's
  // lock once the release callback waits for it.
  void Check(const std::function<void()>& open) {
    held = true;
    std::thread pass([] { Mgr().MonitorPass(); });
    EXPECT_TRUE(WaitFor([&] { return entered.load(); }));
    open();
    held = false;
    pass.join();
    EXPECT_TRUE(gotLock.load());
  }
};

TEST(TarnelTcp, AReleaseCallbackMayWaitForACallerThatOpensASocket) {
  {
    SCOPED_TRACE("a UDP socket released while another is opened");
    StartedPool pool;
    ReleaseGate gate;
    ConnHandle udp = nullptr;
    ASSERT_EQ(TARNEL_OpenUdpListen(&udp), 0);
    ASSERT_EQ(TARNEL_SetConnFreeConnectCB(udp, &gate, &ReleaseGate::OnRelease), 0);
    ASSERT_EQ(TARNEL_CloseUdpListen(udp), 0);
    ConnHandle other = nullptr;
    gate.Check([&] { EXPECT_EQ(TARNEL_OpenUdpListen(&other), 0); });
  }
  {
    SCOPED_TRACE("a connection released while another is adopted");
    Server server;
    StartedPool pool;
    ASSERT_EQ(server.Listen(), 0);
    const int fd = ConnectTo(Port(server.listener));
    ASSERT_TRUE(WaitFor([&] { return server.Watched(1); }));
    Conn& c = server.At(0);
    ReleaseGate gate;
    ASSERT_EQ(TARNEL_SetConnFreeConnectCB(c.handle, &gate, &ReleaseGate::OnRelease), 0);
    close(fd);
    ASSERT_TRUE(WaitFor([&] { return c.disconnects.load() == 1; }));
    c.CloseOnce();
    ASSERT_TRUE(WaitFor([&] { return RecvCount(c.handle) == 0; }));
    ConnHandle adopted = nullptr;
    ASSERT_EQ(TARNEL_OpenConnect(&adopted), 0);
    const int mine = ConnectTo(Port(server.listener));
    gate.Check([&] { EXPECT_EQ(TARNEL_BindTcpConn(adopted, mine), 0); });
  }
}

struct SendSeen {
  std::mutex m;
  NetIOBuffer descriptor{};
  DWORD bytes = 0;
  int calls = 0;
};

TEST(TarnelTcp, SendCompleteDescriptorAndKeptBuffers) {
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const int fd = ConnectTo(Port(server.listener));
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }));
  Conn& c = server.At(0);

  static SendSeen seen;
  TARNEL_SetConnSendCompleteCB(c.handle, &seen, [](NetIOBuffer* b, DWORD bytes, void* user) -> BOOL {
    auto* s = static_cast<SendSeen*>(user);
    std::lock_guard<std::mutex> lock(s->m);
    s->descriptor = *b;
    s->bytes = bytes;
    s->calls++;
    return FALSE;
  });
  NetIOBuffer out{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&out), 0);
  std::memcpy(out.data, "0123456789", 10);
  out.length = 10;
  out.parameter = 0xABCD1234u;
  ASSERT_EQ(TARNEL_SendTcpData(c.handle, &out), 0);
  EXPECT_EQ(RecvUpTo(fd, 10), "0123456789");
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> lock(seen.m);
    return seen.calls == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.descriptor.capacity, 0);
    EXPECT_EQ(seen.descriptor.length, 10);
    EXPECT_EQ(seen.descriptor.parameter, 0xABCD1234u);
    EXPECT_EQ(seen.descriptor.record, out.record);
    EXPECT_EQ(seen.bytes, 10u);
  }

  // Too long for the buffer: refused, nothing goes out, the connection lives on.
  NetIOBuffer tooLong{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&tooLong), 0);
  tooLong.length = 2049;
  EXPECT_EQ(TARNEL_SendTcpData(c.handle, &tooLong), 1);
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&tooLong), 0);

  // A receive callback that keeps its buffer has it until it frees it.
  static NetIOBuffer kept{};
  static std::atomic<int> keptCalls{0};
  keptCalls = 0;
  TARNEL_SetConnRecvDataCB(c.handle, nullptr, [](NetIOBuffer* b, sockaddr_in*, void*) -> BOOL {
    if (keptCalls.load() == 0) kept = *b;
    return ++keptCalls == 1;
  });
  ASSERT_TRUE(WaitFor([&] { return Mgr().BufferPool()->FreeCount() > 0; }));
  const std::size_t freeBefore = Mgr().BufferPool()->FreeCount();
  ASSERT_TRUE(SendAll(fd, "keep me"));
  ASSERT_TRUE(WaitFor([] { return keptCalls.load() == 1; }));
  ASSERT_TRUE(SendAll(fd, "overwrite?"));  // the next receive must use another buffer
  ASSERT_TRUE(WaitFor([] { return keptCalls.load() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return Mgr().BufferPool()->FreeCount() == freeBefore - 1; }));
  EXPECT_EQ(kept.capacity, 2048);
  EXPECT_EQ(std::string(kept.data, kept.length), "keep me");
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&kept), 0);
  EXPECT_EQ(Mgr().BufferPool()->FreeCount(), freeBefore);
  close(fd);
  CloseAllAndExpectReleases(server);
}

TEST(TarnelTcp, AdoptedConnectionCarriesDataBothWaysAndTimesOutFromAdoption) {
  compat::ManualTick tick(1000);
  tick.Install();
  Conn conn;
  StartedPool pool;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int mine = ConnectTo(ntohs(sa.sin_port));
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  SetTimeouts(peer);

  tick.Advance(500000);  // the time-out runs from the adoption, not from the pool's start
  ConnHandle h = nullptr;
  ASSERT_EQ(TARNEL_OpenConnect(&h), 0);
  conn.handle = h;
  Server::Register(h, &conn);
  ASSERT_EQ(TARNEL_BindTcpConn(h, mine), 0);
  EXPECT_NE(fcntl(mine, F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_TRUE(SendAll(peer, "from peer"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(conn.m);
    return conn.data == "from peer";
  }));
  {
    std::lock_guard<std::mutex> lock(conn.m);
    const sockaddr_in zero{};
    EXPECT_EQ(std::memcmp(&conn.sources.at(0), &zero, sizeof zero), 0);
  }
  NetIOBuffer out{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&out), 0);
  std::memcpy(out.data, "to peer", 7);
  out.length = 7;
  ASSERT_EQ(TARNEL_SendTcpData(h, &out), 0);
  EXPECT_EQ(RecvUpTo(peer, 7), "to peer");
  ASSERT_TRUE(WaitFor([&] { return conn.sendsDone.load() == 1; }));  // no send left waiting

  tick.Advance(59999);  // silent for 59999 ms since the data
  Mgr().MonitorPass();
  EXPECT_FALSE(Mgr().IsClosing(h));
  tick.Advance(1);
  Mgr().MonitorPass();
  EXPECT_TRUE(Mgr().IsClosing(h));
  char ch;
  EXPECT_EQ(recv(peer, &ch, 1, 0), 0);  // the shutdown reached the peer
  close(peer);
  ASSERT_TRUE(WaitFor([&] { return conn.disconnects.load() == 1; }));
  conn.CloseOnce();
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    return conn.releases.load() == 1;
  }));
  close(listener);
}

TEST(TarnelTcp, StopWithOpenConnectionsMakesNoCallbackAndClosesEverything) {
  Server server;
  const int fdsBefore = CountOpenFds();
  std::vector<int> clients;
  {
    StartedPool pool;
    ASSERT_EQ(server.Listen(), 0);
    for (int i = 0; i < 5; ++i) clients.push_back(ConnectTo(Port(server.listener)));
    ASSERT_TRUE(WaitFor([&] { return server.Count() == 5; }));
    NetIOBuffer lent{};
    ASSERT_EQ(TARNEL_GetNetIOBuffer(&lent), 0);
  }
  for (int fd : clients) {
    char ch;
    EXPECT_EQ(recv(fd, &ch, 1, 0), 0);  // the pool closed its end
    close(fd);
  }
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  for (std::size_t i = 0; i < server.Count(); ++i) {
    EXPECT_EQ(server.At(i).disconnects.load(), 0);
    EXPECT_EQ(server.At(i).releases.load(), 0);
  }
}

}  // namespace
