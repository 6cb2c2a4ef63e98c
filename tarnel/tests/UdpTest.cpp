// UDP sockets: bound sockets serving several senders, sockets opened for sending, closes.
#include <stdexcept>

#include "TestUtil.h"

namespace {

using namespace tarnel_test;

// Binds a datagram socket to a free loopback port chosen by the system and reads its address back
// into `name`, so a test can tell this peer from others. The 3-second time-outs turn a lost reply
// into a failed recv instead of a hang. The caller closes the descriptor.
int UdpPeer(sockaddr_in* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd, 3000);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof *name;
  getsockname(fd, reinterpret_cast<sockaddr*>(name), &len);
  return fd;
}

// The user object of the receive callbacks, which may run on several threads at once: `seen` is
// touched only under `m`. `handle` has to be filled in before OnRecv is registered, because OnRecv
// answers through it.
struct UdpServer {
  ConnHandle handle = nullptr;
  std::atomic<int> received{0};
  std::mutex m;
  std::vector<std::pair<std::uint16_t, std::string>> seen;  // source port, payload

  // Answers each datagram with its payload in the same buffer.
  static BOOL OnRecv(NetIOBuffer* b, sockaddr_in* from, void* user) {
    auto* s = static_cast<UdpServer*>(user);
    {
      std::lock_guard<std::mutex> lock(s->m);
      s->seen.emplace_back(ntohs(from->sin_port), std::string(b->data, b->length));
    }
    s->received++;
    // TRUE tells the pool that the callback kept the buffer, which an accepted send now owns. A
    // refused send gives FALSE, and the buffer stays with the pool.
    return TARNEL_SendUdpData(s->handle, b, from) == 0;
  }
};

// A completed receive is posted again before it is counted off, so right after a callback the count
// can stand above the socket's receives for a moment.
bool ReceivesSettleAt(ConnHandle h, DWORD expected) {
  // `receives` starts from 0 on each poll, so a query that fails cannot pass for 8 with a value
  // left from the poll before.
  return WaitFor([&] {
    DWORD receives = 0;
    TARNEL_GetConnRecvIOCount(h, &receives);
    return receives == expected;
  });
}

TEST(TarnelUdp, BoundSocketAnswersFourSendersAtTheirOwnAddresses) {
  // Declared before the pool and so destroyed after it: the pool stops while the object its
  // callbacks write to still exists.
  UdpServer server;
  StartedPool pool;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &server.handle), 0);
  ASSERT_EQ(TARNEL_SetConnRecvDataCB(server.handle, &server, &UdpServer::OnRecv), 0);
  DWORD receives = 0;
  TARNEL_GetConnRecvIOCount(server.handle, &receives);
  // The bind itself posts the receives, so all 8 are in flight before any datagram arrives.
  EXPECT_EQ(receives, 8u);
  const sockaddr_in to = Loopback(Port(server.handle));

  constexpr int kSenders = 4, kEach = 50;
  std::atomic<int> replies{0};
  std::vector<std::thread> senders;
  // Sized before the threads start: each thread writes only its own element, nothing reallocates,
  // and the joins come before the elements are read.
  std::vector<std::uint16_t> ports(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      sockaddr_in name{};
      const int fd = UdpPeer(&name);
      ports[static_cast<std::size_t>(s)] = ntohs(name.sin_port);
      for (int i = 0; i < kEach; ++i) {
        // The payload names its sender, as in "2:17" for sender 2's datagram 17. A reply that went
        // to another sender's address fails the comparison below, and the total stays under 4 * 50
        // = 200.
        const std::string payload = std::to_string(s) + ":" + std::to_string(i);
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        char reply[64];
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n > 0 && std::string(reply, static_cast<std::size_t>(n)) == payload) replies++;
      }
      close(fd);
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(replies.load(), kSenders * kEach);
  std::lock_guard<std::mutex> lock(server.m);
  for (auto& [port, payload] : server.seen) {
    // One character is enough while there are at most ten senders: "2:17" gives '2' - '0' = 2, and
    // the source port must then be the one sender 2 recorded.
    const int sender = payload[0] - '0';
    ASSERT_GE(sender, 0);
    ASSERT_LT(sender, kSenders);
    EXPECT_EQ(port, ports[static_cast<std::size_t>(sender)]) << payload;
  }
}

// The receives in flight on one socket complete independently: a slow callback does not hold up
// the next datagram.
TEST(TarnelUdp, CallbacksOfOneSocketRunSideBySide) {
  struct Gate {
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<bool> firstSawSecond{false};
  };
  // Static because the callback is a lambda without captures, passed as a plain function. The
  // fields are reset below so that a repeated run in the same process starts afresh.
  static Gate gate;
  gate.entered = 0;
  gate.left = 0;
  gate.firstSawSecond = false;
  StartedPool pool;
  ConnHandle h = nullptr;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &h), 0);
  TARNEL_SetConnRecvDataCB(h, nullptr, [](NetIOBuffer*, sockaddr_in*, void*) -> BOOL {
    // The post-increment lets exactly one callback see 0, and that one waits for the other to
    // enter. If callbacks ran one after another, the second could not enter, and the wait would
    // end after 10 seconds with false.
    if (gate.entered++ == 0) gate.firstSawSecond = WaitFor([] { return gate.entered.load() >= 2; }, 10000);
    gate.left++;
    return FALSE;
  });
  sockaddr_in name{};
  const int peer = UdpPeer(&name);
  const sockaddr_in to = Loopback(Port(h));
  for (int i = 0; i < 2; ++i)
    sendto(peer, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Longer than the 10 seconds inside the callback, so callbacks that run in turn still both
  // finish and the test fails on `firstSawSecond`, which names the cause.
  ASSERT_TRUE(WaitFor([] { return gate.left.load() == 2; }, 15000));
  EXPECT_TRUE(gate.firstSawSecond.load());
  close(peer);
}

TEST(TarnelUdp, OpenedSocketReceivesOnlyAfterItsFirstSend) {
  UdpServer client;
  static std::atomic<int> sendsDone{0};
  sendsDone = 0;
  StartedPool pool;
  ASSERT_EQ(TARNEL_OpenUdpListen(&client.handle), 0);
  TARNEL_SetConnRecvDataCB(client.handle, &client, [](NetIOBuffer* b, sockaddr_in*, void* user) -> BOOL {
    auto* s = static_cast<UdpServer*>(user);
    std::lock_guard<std::mutex> lock(s->m);
    s->seen.emplace_back(0, std::string(b->data, b->length));
    return FALSE;
  });
  TARNEL_SetConnSendCompleteCB(client.handle, nullptr, [](NetIOBuffer* b, DWORD bytes, void*) -> BOOL {
    // The completion must hand back the sender's length and parameter along with the byte count. A
    // mismatch is not counted and shows up as the time-out of the wait for `sendsDone`.
    if (b->capacity == 0 && b->length == 4 && bytes == 4 && b->parameter == 77) sendsDone++;
    return FALSE;
  });
  // Starts at a value the check does not expect, so a query that writes nothing cannot pass for 0.
  DWORD receives = 9;
  TARNEL_GetConnRecvIOCount(client.handle, &receives);
  EXPECT_EQ(receives, 0u);

  sockaddr_in deviceName{};
  const int device = UdpPeer(&deviceName);
  NetIOBuffer b{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&b), 0);
  std::memcpy(b.data, "ping", 4);
  b.length = 4;
  b.parameter = 77;
  ASSERT_EQ(TARNEL_SendUdpData(client.handle, &b, &deviceName), 0);
  char got[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(recvfrom(device, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  ASSERT_TRUE(WaitFor([] { return sendsDone.load() == 1; }));
  // The receive may be posted a little after the datagram has reached the device, so the count is
  // polled. One receive is expected here, against 8 on a bound socket.
  ASSERT_TRUE(WaitFor([&] {
    TARNEL_GetConnRecvIOCount(client.handle, &receives);
    return receives == 1;
  }));
  // The test never chose a port for the opened socket; the source address of "ping" is what tells
  // the device where to answer.
  sendto(device, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(client.m);
    return client.seen.size() == 1 && client.seen[0].second == "pong";
  }));
  close(device);
}

// The buffer holds 2048 bytes: a longer datagram would reach the callback cut, as if whole.
TEST(TarnelUdp, DatagramsLongerThanTheBufferAreDroppedAndReceivingGoesOn) {
  UdpServer server;
  StartedPool pool;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &server.handle), 0);
  TARNEL_SetConnRecvDataCB(server.handle, &server, [](NetIOBuffer* b, sockaddr_in* from, void* user) -> BOOL {
    auto* s = static_cast<UdpServer*>(user);
    std::lock_guard<std::mutex> lock(s->m);
    s->seen.emplace_back(ntohs(from->sin_port), std::string(b->data, b->length));
    return FALSE;
  });
  sockaddr_in name{};
  const int peer = UdpPeer(&name);
  const sockaddr_in to = Loopback(Port(server.handle));
  const std::string whole = RandomBytes(2048, 1);
  // 2049 is the shortest length that does not fit, 2048 the longest that does, and 65507 the
  // largest UDP payload over IPv4 (65535 less 20 and 8 bytes of headers). The long ones use
  // another seed, so one cut to 2048 bytes would differ from `whole`.
  for (const std::size_t size : {std::size_t{2049}, std::size_t{2048}, std::size_t{4096}, std::size_t{65507}}) {
    const std::string payload = size == 2048 ? whole : RandomBytes(size, 2);
    ASSERT_EQ(sendto(peer, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
  }
  sendto(peer, "end", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(server.m);
    return server.seen.size() >= 2;
  }));
  std::this_thread::sleep_for(50ms);  // anything cut would have arrived by now
  {
    std::lock_guard<std::mutex> lock(server.m);
    ASSERT_EQ(server.seen.size(), 2u);
    std::vector<std::string> got{server.seen[0].second, server.seen[1].second};
    // Callbacks run side by side, so the order of arrival in `seen` is not fixed; sorting by
    // length puts "end" (3 bytes) before `whole` (2048).
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(got[0], "end");
    EXPECT_EQ(got[1], whole);
  }
  // The three dropped datagrams must not have used up receives either.
  EXPECT_TRUE(ReceivesSettleAt(server.handle, 8));
  close(peer);
}

// A receive callback that throws (the client's fault, or its memory running out in a flood) costs the
// socket neither a receive nor a buffer: it goes on receiving, and every buffer comes back.
TEST(TarnelUdp, ACallbackThatThrowsLeavesTheSocketReceiving) {
  static std::atomic<int> calls{0};
  calls = 0;
  StartedPool pool;
  ConnHandle h = nullptr;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &h), 0);
  // Taken after the bind, so the buffers an idle socket holds are already out of the count.
  const std::size_t idle = Mgr().BufferPool()->FreeCount();
  TARNEL_SetConnRecvDataCB(h, nullptr, [](NetIOBuffer* b, sockaddr_in*, void*) -> BOOL {
    calls++;
    if (std::string(b->data, b->length) == "throw") throw std::runtime_error("client fault");
    return FALSE;
  });
  sockaddr_in name{};
  const int peer = UdpPeer(&name);
  const sockaddr_in to = Loopback(Port(h));
  // Twice the number of receives: if each throw cost one, they would run out halfway and `calls`
  // would never reach this count.
  constexpr int kThrows = 2 * tarnel::kReceivesPerUdpSocket;
  for (int i = 0; i < kThrows; ++i) sendto(peer, "throw", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(WaitFor([] { return calls.load() == kThrows; })) << calls.load();
  sendto(peer, "fine", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(WaitFor([] { return calls.load() == kThrows + 1; }));
  EXPECT_TRUE(ReceivesSettleAt(h, 8));
  EXPECT_TRUE(WaitFor([&] { return Mgr().BufferPool()->FreeCount() == idle; }));
  close(peer);
}

// The export only posts a datagram; one the system refuses comes back through the send-complete
// callback as a send of 0 bytes, and a socket opened for sending does not start receiving on it.
TEST(TarnelUdp, ARefusedSendIsReportedAsZeroBytesSent) {
  struct Seen {
    std::mutex m;
    std::vector<std::pair<NetIOBuffer, DWORD>> calls;
  };
  StartedPool pool;
  ConnHandle bound = nullptr, opened = nullptr;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &bound), 0);
  ASSERT_EQ(TARNEL_OpenUdpListen(&opened), 0);
  for (ConnHandle h : {bound, opened}) {
    SCOPED_TRACE(h == bound ? "bound" : "opened");
    Seen seen;
    TARNEL_SetConnSendCompleteCB(h, &seen, [](NetIOBuffer* b, DWORD bytes, void* user) -> BOOL {
      auto* s = static_cast<Seen*>(user);
      std::lock_guard<std::mutex> lock(s->m);
      // The descriptor is copied, since the buffer goes back to the pool once the callback returns
      // FALSE.
      s->calls.emplace_back(*b, bytes);
      return FALSE;
    });
    DWORD receivesBefore = 0;
    TARNEL_GetConnRecvIOCount(h, &receivesBefore);
    const std::size_t freeBefore = Mgr().BufferPool()->FreeCount();
    NetIOBuffer b{};
    ASSERT_EQ(TARNEL_GetNetIOBuffer(&b), 0);
    std::memcpy(b.data, "nowhere", 7);
    b.length = 7;
    b.parameter = 31;
    // Port 0 is no valid destination, so the system refuses the datagram although the export
    // accepts the request and answers 0.
    const sockaddr_in portZero = Loopback(0);
    ASSERT_EQ(TARNEL_SendUdpData(h, &b, &portZero), 0);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(seen.m);
      return seen.calls.size() == 1;
    }));
    {
      std::lock_guard<std::mutex> lock(seen.m);
      EXPECT_EQ(seen.calls[0].second, 0u);
      EXPECT_EQ(seen.calls[0].first.length, 7);
      EXPECT_EQ(seen.calls[0].first.parameter, 31u);
      // The same record shows that the callback got the very buffer that was sent.
      EXPECT_EQ(seen.calls[0].first.record, b.record);
    }
    // The buffer is given back only after the callback has returned, so both counts are polled.
    // `sends` starts at 1 so that a failed query does not look settled.
    EXPECT_TRUE(WaitFor([&] {
      DWORD sends = 1;
      TARNEL_GetConnSendIOCount(h, &sends);
      return sends == 0 && Mgr().BufferPool()->FreeCount() == freeBefore;
    }));
    DWORD receives = 0;
    TARNEL_GetConnRecvIOCount(h, &receives);
    EXPECT_EQ(receives, receivesBefore);
    // `seen` ends with this pass of the loop, so the callback that points to it is removed first.
    TARNEL_SetConnSendCompleteCB(h, nullptr, nullptr);
  }
}

TEST(TarnelUdp, CloseFreesThePortAtOnceAndLaterSendsAreRefused) {
  static std::atomic<int> released{0};
  released = 0;
  StartedPool pool;
  ConnHandle h = nullptr;
  ASSERT_EQ(TARNEL_BindUdpListen(nullptr, 0, &h), 0);
  TARNEL_SetConnFreeConnectCB(h, nullptr, [](void*) { released++; });
  const std::uint16_t port = Port(h);

  NetIOBuffer b{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&b), 0);
  b.length = 2049;
  const sockaddr_in to = Loopback(9);
  EXPECT_EQ(TARNEL_SendUdpData(h, &b, &to), 10);  // longer than the buffer

  ASSERT_EQ(TARNEL_CloseUdpListen(h), 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Loopback(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // Without SO_REUSEADDR this bind succeeds only if the pool's socket has already let go of the
  // port, before any monitor pass.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);

  // A length that fits, so the refusal below can only come from the closed handle. Both refusals
  // leave the buffer with the caller, who frees it.
  b.length = 4;
  EXPECT_EQ(TARNEL_SendUdpData(h, &b, &to), 10);  // the socket is gone
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&b), 0);
  ASSERT_TRUE(WaitFor([&] {
    // The pool's monitor has an infinite period here, so the test makes the passes itself until
    // the release callback has run.
    Mgr().MonitorPass();
    return released.load() == 1;
  }));
}

}  // namespace
