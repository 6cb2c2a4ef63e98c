// UDP sockets: bound sockets serving several senders, sockets opened for sending, closes.
#include "TestUtil.h"

namespace {

using namespace tarnel_test;

int UdpPeer(sockaddr_in* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd, 3000);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof *name;
  getsockname(fd, reinterpret_cast<sockaddr*>(name), &len);
  return fd;
}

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
    return TARNEL_SendUdpData(s->handle, b, from) == 0;
  }
};

TEST(TarnelUdp, BoundSocketAnswersFourSendersAtTheirOwnAddresses) {
  UdpServer server;
  StartedPool pool;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &server.handle), 0);
  ASSERT_EQ(TARNEL_SetConnRecvDataCB(server.handle, &server, &UdpServer::OnRecv), 0);
  DWORD receives = 0;
  TARNEL_GetConnRecvIOCount(server.handle, &receives);
  EXPECT_EQ(receives, 8u);
  const sockaddr_in to = Loopback(Port(server.handle));

  constexpr int kSenders = 4, kEach = 50;
  std::atomic<int> replies{0};
  std::vector<std::thread> senders;
  std::vector<std::uint16_t> ports(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      sockaddr_in name{};
      const int fd = UdpPeer(&name);
      ports[static_cast<std::size_t>(s)] = ntohs(name.sin_port);
      for (int i = 0; i < kEach; ++i) {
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
  static Gate gate;
  gate.entered = 0;
  gate.left = 0;
  gate.firstSawSecond = false;
  StartedPool pool;
  ConnHandle h = nullptr;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &h), 0);
  TARNEL_SetConnRecvDataCB(h, nullptr, [](NetIOBuffer*, sockaddr_in*, void*) -> BOOL {
    if (gate.entered++ == 0) gate.firstSawSecond = WaitFor([] { return gate.entered.load() >= 2; }, 10000);
    gate.left++;
    return FALSE;
  });
  sockaddr_in name{};
  const int peer = UdpPeer(&name);
  const sockaddr_in to = Loopback(Port(h));
  for (int i = 0; i < 2; ++i)
    sendto(peer, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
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
    if (b->capacity == 0 && b->length == 4 && bytes == 4 && b->parameter == 77) sendsDone++;
    return FALSE;
  });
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
  ASSERT_TRUE(WaitFor([&] {
    TARNEL_GetConnRecvIOCount(client.handle, &receives);
    return receives == 1;
  }));
  sendto(device, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(client.m);
    return client.seen.size() == 1 && client.seen[0].second == "pong";
  }));
  close(device);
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
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);

  b.length = 4;
  EXPECT_EQ(TARNEL_SendUdpData(h, &b, &to), 10);  // the socket is gone
  EXPECT_EQ(TARNEL_FreeNetIOBuffer(&b), 0);
  ASSERT_TRUE(WaitFor([&] {
    Mgr().MonitorPass();
    return released.load() == 1;
  }));
}

}  // namespace
