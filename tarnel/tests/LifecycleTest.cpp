// Lifecycle codes, handle and buffer checks, and the binding rules of listeners.
#include "TestUtil.h"

namespace {

using namespace tarnel_test;

// Every export but the three lifecycle ones, called with `h` as the handle where there is one.
std::vector<std::pair<const char*, std::function<int(ConnHandle)>>> HandleCalls() {
  // Static, so that the lambdas can use these without captures and they still exist when the
  // returned list is run.
  static NetIOBuffer buffer{};
  static sockaddr_in addr{};
  static DWORD count = 0;
  static ConnHandle out = nullptr;
  return {
      {"BindTcpListen", [](ConnHandle) { return TARNEL_BindTcpListen(nullptr, 0, nullptr, nullptr, &out); }},
      {"CloseTcpListen", [](ConnHandle h) { return TARNEL_CloseTcpListen(h); }},
      {"BindUdpListen", [](ConnHandle) { return TARNEL_BindUdpListen(nullptr, 0, &out); }},
      {"CloseUdpListen", [](ConnHandle h) { return TARNEL_CloseUdpListen(h); }},
      {"OpenUdpListen", [](ConnHandle) { return TARNEL_OpenUdpListen(&out); }},
      {"SetConnRecvDataCB", [](ConnHandle h) { return TARNEL_SetConnRecvDataCB(h, nullptr, nullptr); }},
      {"SetConnSendCompleteCB", [](ConnHandle h) { return TARNEL_SetConnSendCompleteCB(h, nullptr, nullptr); }},
      {"SetConnDisConnectCB", [](ConnHandle h) { return TARNEL_SetConnDisConnectCB(h, nullptr, nullptr); }},
      {"SetConnFreeConnectCB", [](ConnHandle h) { return TARNEL_SetConnFreeConnectCB(h, nullptr, nullptr); }},
      {"GetConnAddress", [](ConnHandle h) { return TARNEL_GetConnAddress(h, &addr, &addr); }},
      {"GetConnRecvIOCount", [](ConnHandle h) { return TARNEL_GetConnRecvIOCount(h, &count); }},
      {"GetConnSendIOCount", [](ConnHandle h) { return TARNEL_GetConnSendIOCount(h, &count); }},
      {"AddConnRefCount", [](ConnHandle h) { return TARNEL_AddConnRefCount(h); }},
      {"DelConnRefCount", [](ConnHandle h) { return TARNEL_DelConnRefCount(h); }},
      {"SetConnRecvTimeout", [](ConnHandle h) { return TARNEL_SetConnRecvTimeout(h, 5); }},
      {"GetNetIOBuffer", [](ConnHandle) { return TARNEL_GetNetIOBuffer(&buffer); }},
      {"FreeNetIOBuffer", [](ConnHandle) { return TARNEL_FreeNetIOBuffer(&buffer); }},
      {"SendTcpData", [](ConnHandle h) { return TARNEL_SendTcpData(h, &buffer); }},
      {"SendUdpData", [](ConnHandle h) { return TARNEL_SendUdpData(h, &buffer, &addr); }},
      {"OpenConnect", [](ConnHandle) { return TARNEL_OpenConnect(&out); }},
      {"CloseConnect", [](ConnHandle h) { return TARNEL_CloseConnect(h); }},
      {"BindTcpConn", [](ConnHandle h) { return TARNEL_BindTcpConn(h, 0); }},
      {"CloseTcpConn", [](ConnHandle h) { return TARNEL_CloseTcpConn(h); }},
  };
}

TEST(TarnelLifecycle, CodesBeforeStartAfterStopAndOnRestart) {
  EXPECT_EQ(TARNEL_Initialize(), 0);
  // The running state is tested before the arguments: a null handle or a null address gets 9 here,
  // while a null handle on a started pool gets 3.
  for (auto& [name, call] : HandleCalls()) EXPECT_EQ(call(nullptr), 9) << name << " before the start";
  EXPECT_EQ(TARNEL_StopTarnel(), 9);

  ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0);
  EXPECT_EQ(TARNEL_StartTarnel(16, 64), 8);
  ConnHandle listener = nullptr, udp = nullptr;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), 0);
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udp), 0);
  // Both sockets are still open here: a stop does not need its listeners closed first.
  EXPECT_EQ(TARNEL_StopTarnel(), 0);

  // Handles from before the stop answer 9 and are not touched (AddressSanitizer would see it).
  for (ConnHandle h : {listener, udp})
    for (auto& [name, call] : HandleCalls()) EXPECT_EQ(call(h), 9) << name << " after the stop";
  EXPECT_EQ(TARNEL_StopTarnel(), 9);

  // A start after a stop works like the first one. The old listener handle is simply overwritten
  // by the bind that follows.
  ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0);
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), 0);
  EXPECT_EQ(TARNEL_StopTarnel(), 0);
  EXPECT_EQ(TARNEL_UnInitialize(), 0);
}

// Each case makes one step of the start fail and checks its code: 4 for the engine, 7 for a
// thread, whether worker or monitor. Whatever was already built by then has to be taken down
// again.
TEST(TarnelLifecycle, FailedStartsLeaveThePoolStopped) {
  struct Case {
    const char* what;
    tarnel::MgrOptions options;
    int code;
  };
  tarnel::MgrOptions engine, firstWorker, monitor;
  engine.failEngine = true;
  firstWorker.failThreadAt = 0;
  monitor.processorCount = 2;
  // Thread positions count from 0. Two processors give 2 * 2 = 4 workers at positions 0 to 3, so
  // position 4 is the next thread made. With another processorCount this number has to change too.
  monitor.failThreadAt = 4;  // after the four workers
  for (const Case& c : {Case{"engine", engine, 4}, Case{"worker", firstWorker, 7}, Case{"monitor", monitor, 7}}) {
    // Counted before the pool exists and again after its scope has ended, so a descriptor opened
    // by the half-finished start and never closed makes the two differ.
    const int fdsBefore = CountOpenFds();
    {
      StartedPool pool(c.options);
      EXPECT_EQ(pool.rc(), c.code) << c.what;
    }
    ConnHandle h = nullptr;
    // 9 is the answer of a pool that was never started, so a failed start leaves no half-running
    // state.
    EXPECT_EQ(TARNEL_OpenConnect(&h), 9) << c.what;
    EXPECT_EQ(CountOpenFds(), fdsBefore) << c.what;
  }
  // A normal start afterwards shows that the failures leave nothing behind that blocks the next
  // one.
  StartedPool pool;
  EXPECT_EQ(pool.rc(), 0);
}

TEST(TarnelLifecycle, WorkerCountFollowsProcessorsUpToThirtyTwo) {
  // Two workers per processor with a cap of 32: 3 gives 6, 16 gives exactly 32, and 20 would give
  // 40 but is cut to 32.
  for (auto [processors, workers] : {std::pair{1u, 2u}, {3u, 6u}, {16u, 32u}, {20u, 32u}}) {
    tarnel::MgrOptions o = StartedPool::Manual();
    o.processorCount = processors;
    StartedPool pool(o);
    ASSERT_EQ(pool.rc(), 0);
    EXPECT_EQ(Mgr().WorkerCount(), workers) << processors << " processors";
  }
  StartedPool pool;
  EXPECT_EQ(Mgr().WorkerCount(), std::min(2 * tarnel::UsableProcessors(), 32u));
}

TEST(TarnelHandles, WrongKindsAnswerThreeAndLeaveTheBufferWithTheCaller) {
  StartedPool pool;
  ConnHandle listener = nullptr, udp = nullptr, idle = nullptr;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), 0);
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udp), 0);
  ASSERT_EQ(TARNEL_OpenConnect(&idle), 0);
  NetIOBuffer b{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&b), 0);
  b.length = 10;
  // Counted while b is out. A refused send that freed the buffer anyway would raise this number by
  // one, and the caller's own free further down would then be a second one.
  const std::size_t freeBuffers = Mgr().BufferPool()->FreeCount();
  sockaddr_in to = Loopback(9);

  EXPECT_EQ(TARNEL_SendTcpData(udp, &b), 3);
  EXPECT_EQ(TARNEL_SendTcpData(listener, &b), 3);
  // An opened context with no socket adopted yet is not a connection, so sending on it and closing
  // it as one are both refused.
  EXPECT_EQ(TARNEL_SendTcpData(idle, &b), 3);
  EXPECT_EQ(TARNEL_SendTcpData(nullptr, &b), 3);
  EXPECT_EQ(TARNEL_SendUdpData(listener, &b, &to), 3);
  EXPECT_EQ(TARNEL_SendUdpData(nullptr, &b, &to), 3);
  EXPECT_EQ(TARNEL_CloseTcpConn(listener), 3);
  EXPECT_EQ(TARNEL_CloseTcpConn(udp), 3);
  EXPECT_EQ(TARNEL_CloseTcpConn(idle), 3);
  EXPECT_EQ(TARNEL_CloseTcpListen(idle), 3);
  EXPECT_EQ(TARNEL_BindTcpConn(listener, 0), 3);
  EXPECT_EQ(Mgr().BufferPool()->FreeCount(), freeBuffers);
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&b), 0);

  // A handle that is not a live context of the pool is refused, not followed.
  int junk = 0;
  // Neither null nor a context: the address of a local int. Reading it as a context would run past
  // the int, so the handle has to be looked up before it is used.
  EXPECT_EQ(TARNEL_AddConnRefCount(&junk), 3);
  EXPECT_EQ(TARNEL_CloseConnect(idle), 0);
  EXPECT_EQ(TARNEL_CloseConnect(idle), 3);  // already given back

  // Closing a bound UDP socket through the TCP call is the same operation.
  EXPECT_EQ(TARNEL_CloseTcpListen(udp), 0);
  EXPECT_EQ(TARNEL_CloseUdpListen(listener), 0);
}

TEST(TarnelBuffers, FreshDescriptorsAndRefusedFrees) {
  // The pool starts with four buffers, which is the count the last check of this test expects.
  StartedPool pool(StartedPool::Manual(), 8, 4);
  NetIOBuffer b{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&b), 0);
  EXPECT_EQ(b.capacity, 2048);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.parameter, 0u);
  ASSERT_NE(b.record, nullptr);
  // Dirties the whole buffer, so the zero check after reuse cannot pass just because the memory
  // was never written.
  std::memset(b.data, 0x5A, 2048);
  void* record = b.record;
  ASSERT_EQ(TARNEL_FreeNetIOBuffer(&b), 0);

  // Last in, first out, and zeroed on reuse.
  NetIOBuffer again{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&again), 0);
  EXPECT_EQ(again.record, record);
  EXPECT_EQ(std::string(again.data, 2048), std::string(2048, '\0'));
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&again), 0);

  EXPECT_EQ(TARNEL_FreeNetIOBuffer(nullptr), 6);
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&again), 6);  // a second free would hand it out twice
  // All four are back and the refused frees added nothing; a second free that got through would
  // show as five.
  EXPECT_EQ(Mgr().BufferPool()->FreeCount(), 4u);
}

TEST(TarnelBuffers, RunningOutAnswersSix) {
  tarnel::MgrOptions o = StartedPool::Manual();
  // The limits equal the starting sizes passed below, one context and two buffers, so neither pool
  // can grow and the next request has to fail.
  o.contextLimit = 1;
  o.bufferLimit = 2;
  StartedPool pool(o, 1, 2);
  NetIOBuffer a{}, b{}, c{};
  EXPECT_EQ(TARNEL_GetNetIOBuffer(&a), 0);
  EXPECT_EQ(TARNEL_GetNetIOBuffer(&b), 0);
  EXPECT_EQ(TARNEL_GetNetIOBuffer(&c), 6);
  ConnHandle h1 = nullptr, h2 = nullptr;
  EXPECT_EQ(TARNEL_OpenConnect(&h1), 0);
  EXPECT_EQ(TARNEL_OpenConnect(&h2), 6);
  // A UDP socket needs a context as well, and h1 holds the only one, so the bind fails with the
  // same code as OpenConnect.
  EXPECT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &h2), 6);
  EXPECT_EQ(TARNEL_CloseConnect(h1), 0);
  TARNEL_FreeNetIOBuffer(&a);
  TARNEL_FreeNetIOBuffer(&b);
}

TEST(TarnelListen, SecondBindOnAUsedPortAnswersOneAndLeavesNoHandle) {
  StartedPool pool;
  ConnHandle tcp = nullptr, udp = nullptr;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &tcp), 0);
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udp), 0);
  // Counted after the two good binds, so that the checks at the end cover the failed ones alone:
  // each must give back any context or buffer it took.
  const std::size_t freeContexts = Mgr().ContextPool()->FreeCount();
  const std::size_t freeBuffers = Mgr().BufferPool()->FreeCount();
  ConnHandle second = nullptr;
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", Port(tcp), nullptr, nullptr, &second), 1);
  EXPECT_EQ(TARNEL_BindUdpListen("127.0.0.1", Port(udp), &second), 1);
  EXPECT_EQ(TARNEL_BindTcpListen("not an address", 0, nullptr, nullptr, &second), 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Mgr().ContextPool()->FreeCount(), freeContexts);
  EXPECT_EQ(Mgr().BufferPool()->FreeCount(), freeBuffers);
}

TEST(TarnelListen, CloseAndRebindTheSamePortAThousandTimes) {
  StartedPool pool;
  for (bool udp : {false, true}) {
    ConnHandle h = nullptr;
    ASSERT_EQ(udp ? TARNEL_BindUdpListen("127.0.0.1", 0, &h) : TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &h), 0);
    // The system picks the port once. Later rounds ask for it by number, so a close that left the
    // socket open would make the next bind fail.
    const std::uint16_t port = Port(h);
    // Failures are counted and checked once, so one broken round does not print up to two thousand
    // messages.
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
      // Serves both kinds, since closing a UDP socket through the TCP call is the same operation.
      if (TARNEL_CloseTcpListen(h) != 0) ++failures;
      const int rc = udp ? TARNEL_BindUdpListen("127.0.0.1", port, &h)
                         : TARNEL_BindTcpListen("127.0.0.1", port, nullptr, nullptr, &h);
      if (rc != 0) ++failures;
      // Runs after rounds 100, 200 and so on up to 1000, so closed contexts can go back to the
      // pool during the loop and not just at its end.
      if (i % 100 == 99) Mgr().MonitorPass();
    }
    EXPECT_EQ(failures, 0) << (udp ? "udp" : "tcp");
    EXPECT_EQ(TARNEL_CloseTcpListen(h), 0);
  }
  // Everything closed comes back once its cancelled operations have ended.
  EXPECT_TRUE(WaitFor([] {
    Mgr().MonitorPass();
    return Mgr().ContextPool()->FreeCount() == Mgr().ContextPool()->TotalCount() &&
           Mgr().BufferPool()->FreeCount() == Mgr().BufferPool()->TotalCount();
  }));
}

// Cancelled accepts still have to be completed by a worker. The test occupies every worker, closes
// the listener and shows that it is not released while those completions are outstanding.
TEST(TarnelListen, ListenerReleaseWaitsForItsTenAccepts) {
  tarnel::MgrOptions o = StartedPool::Manual();
  o.processorCount = 1;  // two workers, which the test keeps busy
  Server blockers;       // outlives the pool
  StartedPool pool(o);
  ASSERT_EQ(blockers.Listen(), 0);

  // Two receive callbacks that block until released hold both workers.
  static std::atomic<bool> hold{true};
  // Static because a lambda passed as a plain function pointer cannot capture. The values are set
  // again below, since statics keep their state when the test is repeated in one process.
  static std::atomic<int> held{0};
  hold = true;
  held = 0;
  ConnRecvDataCB blocking = [](NetIOBuffer*, sockaddr_in*, void*) -> BOOL {
    held++;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    // FALSE hands the buffer back to the pool; TRUE would mean that the callback keeps it.
    return FALSE;
  };
  int clients[2];
  for (int& fd : clients) fd = ConnectTo(Port(blockers.listener));
  ASSERT_TRUE(WaitFor([&] { return blockers.Count() == 2; }));
  // Replaces the server's receive callback before the clients have sent anything, so the first
  // byte of each connection reaches the blocking one.
  for (int i = 0; i < 2; ++i) TARNEL_SetConnRecvDataCB(blockers.At(i).handle, nullptr, blocking);

  static std::atomic<int> released{0};
  released = 0;
  ConnHandle listener = nullptr;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), 0);
  TARNEL_SetConnFreeConnectCB(listener, nullptr, [](void*) { released++; });
  auto* ctx = static_cast<tarnel::SockCtxt*>(listener);
  // The full ten must be pending before the workers are blocked, so that the count after the close
  // is compared with a known value.
  ASSERT_TRUE(WaitFor([&] { return ctx->pendingAccepts.load() == 10; }));
  for (int fd : clients) SendAll(fd, "x");
  // Two callbacks entered means that both workers are stuck, and no completion can be handled
  // until hold is cleared.
  ASSERT_TRUE(WaitFor([] { return held.load() == 2; }));

  EXPECT_EQ(TARNEL_CloseTcpListen(listener), 0);
  // This pass runs on the test's thread, so it does not need a worker. It finds ten accepts still
  // pending and has to leave the listener alone.
  Mgr().MonitorPass();
  EXPECT_EQ(ctx->pendingAccepts.load(), 10);
  EXPECT_EQ(released.load(), 0);

  hold = false;
  // The freed workers now handle the ten cancelled accepts and the count falls to 0. Only then may
  // a pass release the listener, and exactly once.
  ASSERT_TRUE(WaitFor([&] { return ctx->pendingAccepts.load() == 0; }));
  Mgr().MonitorPass();
  EXPECT_EQ(released.load(), 1);
  for (int fd : clients) close(fd);
}

TEST(TarnelConnect, OpenCloseConnectAndAFailedAdoption) {
  StartedPool pool;
  const std::size_t freeContexts = Mgr().ContextPool()->FreeCount();
  ConnHandle h = nullptr;
  ASSERT_EQ(TARNEL_OpenConnect(&h), 0);
  EXPECT_EQ(Mgr().ContextPool()->FreeCount(), freeContexts - 1);

  // A held reference keeps the context out of the pool.
  ASSERT_EQ(TARNEL_AddConnRefCount(h), 0);
  // Answers 0 although the context stays out because of the added reference. Dropping that
  // reference does not return it either: h is still valid below, where adoptions answer 1 and not
  // 3, and the second CloseConnect gives it back.
  EXPECT_EQ(TARNEL_CloseConnect(h), 0);
  EXPECT_EQ(Mgr().ContextPool()->FreeCount(), freeContexts - 1);
  ASSERT_EQ(TARNEL_DelConnRefCount(h), 0);

  // A regular file cannot be adopted: it stays the caller's, and the context comes back once.
  char path[] = "/tmp/tarnel-adopt-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The open descriptor keeps working without a name, so no file stays in /tmp even if a later
  // check ends the test.
  unlink(path);
  EXPECT_EQ(TARNEL_BindTcpConn(h, file), 1);
  EXPECT_EQ(TARNEL_BindTcpConn(h, -1), 1);
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(TARNEL_BindTcpConn(h, udp), 1);
  // F_GETFD fails with -1 on a closed descriptor, so this shows that the refused adoption did not
  // close what it was given.
  EXPECT_NE(fcntl(file, F_GETFD), -1);
  EXPECT_NE(fcntl(udp, F_GETFD), -1);
  EXPECT_EQ(TARNEL_CloseConnect(h), 0);
  EXPECT_EQ(Mgr().ContextPool()->FreeCount(), freeContexts);
  EXPECT_EQ(TARNEL_CloseConnect(h), 3);
  // The refused second close must not put the context back again, or two later callers could get
  // the same one.
  EXPECT_EQ(Mgr().ContextPool()->FreeCount(), freeContexts);
  EXPECT_EQ(write(file, "ok", 2), 2);
  close(file);
  close(udp);
}

// A stop from a callback would join the very thread it runs on and destroy the manager under the
// handler that called it: refused on every thread of the pool, which runs on as before.
TEST(TarnelLifecycle, AStopFromThePoolsOwnThreadsIsRefused) {
  tarnel::MgrOptions options;
  // The short period lets the pool's own monitor thread make the release soon. Calling MonitorPass
  // from the test would run that callback on the test's thread, which is not what is checked here.
  options.monitorPeriodMs = 20;
  StartedPool pool(options);
  ASSERT_EQ(pool.rc(), 0);
  struct Seen {
    // -1 stands for not called yet, so the waits below can tell a callback that has run from one
    // that has not.
    std::atomic<int> accept{-1}, receive{-1}, disconnect{-1}, release{-1};
  } seen;
  // The callbacks capture nothing, so they reach this test's results through a static pointer,
  // which must be set before the listener is bound.
  static Seen* current = nullptr;
  current = &seen;
  ConnAcceptCB onAccept = [](ConnHandle, ConnHandle conn, void*) -> BOOL {
    current->accept = TARNEL_StopTarnel();
    TARNEL_SetConnRecvDataCB(conn, nullptr, [](NetIOBuffer*, sockaddr_in*, void*) -> BOOL {
      current->receive = TARNEL_StopTarnel();
      return FALSE;
    });
    TARNEL_SetConnDisConnectCB(conn, nullptr, [](void*) { current->disconnect = TARNEL_StopTarnel(); });
    TARNEL_SetConnFreeConnectCB(conn, nullptr, [](void*) { current->release = TARNEL_StopTarnel(); });
    // FALSE keeps no reference for the caller, so the connection is released after the peer closes
    // without any call from the test.
    return FALSE;
  };
  ConnHandle listener = nullptr;
  ASSERT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, onAccept, &listener), 0);
  const int fd = ConnectTo(Mgr().BoundPort(listener));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "x"));
  // The client closes only after the receive callback has run, so the data and the disconnect are
  // seen as separate events.
  ASSERT_TRUE(WaitFor([&] { return seen.receive.load() != -1; }));
  close(fd);
  // The release is a connection's last callback, so once it is recorded the other three results
  // can be read.
  EXPECT_TRUE(WaitFor([&] { return seen.release.load() != -1; }));
  EXPECT_EQ(seen.accept.load(), TARNEL_ERR_THREAD);
  EXPECT_EQ(seen.receive.load(), TARNEL_ERR_THREAD);
  EXPECT_EQ(seen.disconnect.load(), TARNEL_ERR_THREAD);
  EXPECT_EQ(seen.release.load(), TARNEL_ERR_THREAD);
  // Still running: a second connection is served.
  seen.receive = -1;
  const int again = ConnectTo(Mgr().BoundPort(listener));
  ASSERT_GE(again, 0);
  ASSERT_TRUE(SendAll(again, "y"));
  // Since receive was set back to -1, this value can only come from the second connection.
  EXPECT_TRUE(WaitFor([&] { return seen.receive.load() == TARNEL_ERR_THREAD; }));
  close(again);
  EXPECT_EQ(TARNEL_CloseTcpListen(listener), 0);
  // With every context back in the pool, no connection is left whose callback could read current.
  // That matters because it is cleared next, and seen is destroyed before the pool, which was
  // declared earlier.
  EXPECT_TRUE(WaitFor([&] { return Mgr().ContextPool()->FreeCount() == Mgr().ContextPool()->TotalCount(); }));
  current = nullptr;
}

}  // namespace
