// The socket helpers, run in a child in a network namespace of its own (unshare -rn): name lookups
// there never reach a name server, and the datagrams stay on its own loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compat/Module.h"
#include "service/SockUtil.h"
#include "testsupport/RunProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

// Its presence alone marks the child: InNamespace() does not look at the value, so the "=1" the
// parent passes could be anything.
constexpr char kInNamespace[] = "OSTREL_TEST_IN_NETNS";

bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

// The namespace's loopback starts down.
bool BringLoopbackUp() {
  // The interface requests need some socket to go through; this one is neither bound nor
  // connected.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The flags are read first and IFF_UP is added to them, so the interface's other flags stay as
  // they were. When the read failed, `ok` is false and the && below keeps the write from
  // happening.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Starts this same program again under unshare, with the variable set and only the InNetns tests
// selected, then judges the child by its exit code and its printed output.
TEST(SockHelpers, RunInOwnNetworkNamespace) {
  if (InNamespace()) GTEST_SKIP() << "this is the child";
  // A trial with `true` tells a system without such namespaces, which is a skip, from a child
  // whose tests fail.
  if (testsupport::RunProgram({"unshare", "-rn", "true"}) != 0)
    GTEST_SKIP() << "no user and network namespaces here (unshare -rn failed): the socket helper tests are skipped";
  std::string out;
  const int rc = testsupport::RunProgram(
      {"unshare", "-rn", "env", std::string(kInNamespace) + "=1", compat::ExecutablePath(), "--gtest_filter=InNetns.*"},
      &out);
  std::printf("---- in the namespace ----\n%s---- end ----\n", out.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos);
  // A skipped test leaves gtest's exit code at 0, so only the output shows it. A skip inside the
  // child, for instance for a low descriptor limit, therefore fails this test.
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos);
}

class InNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Still needed beside the filter in main, which is changed only when it is "*": with a filter
    // of the user's own, these tests can be selected outside the namespace. A skip in SetUp keeps
    // the test body from running.
    if (!InNamespace()) GTEST_SKIP() << "runs in the namespace child only";
  }
  // A bound loopback UDP socket and its address.
  static SOCKET Bound(sockaddr_in* address) {
    SOCKET s = INVALID_SOCKET;
    EXPECT_EQ(SockUdpCreate(&s), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The port was left 0, so the kernel chose a free one at bind; reading the name back gives the
    // caller an address it can send to.
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    *address = sa;
    return s;
  }
};

TEST_F(InNetns, HostAddresses) {
  struct Case {
    const char* host;
    int result;
    std::uint32_t stored;
  } cases[] = {
      {"127.0.0.1", 0, htonl(INADDR_LOOPBACK)},
      {"0.0.0.0", 1, 0},
      {"nowhere.invalid", 1, 0xDEADBEEF},  // untouched
  };
  for (const Case& c : cases) {
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(SockGetHostAddr(c.host, &address), c.result) << c.host;
    EXPECT_EQ(address, c.stored) << c.host;
  }
}

TEST_F(InNetns, WaitTimesOutOrOnlyPolls) {
  sockaddr_in sa;
  const SOCKET s = Bound(&sa);
  auto start = Clock::now();
  // 1500 ms is one whole second and a rest: a wait that lost either part would end after 500 or
  // 1000 ms, below the lower bound.
  EXPECT_EQ(SockWait(s, 0, 1500), 0);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  start = Clock::now();
  EXPECT_EQ(SockWait(s, 0, 0), 0);
  EXPECT_GT(SockWait(s, 1, 0), 0) << "an idle UDP socket is writable";
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
  ::close(s);
}

TEST_F(InNetns, DatagramsInAndOut) {
  sockaddr_in to;
  const SOCKET receiver = Bound(&to);
  sockaddr_in from;
  const SOCKET sender = Bound(&from);
  std::vector<char> buffer(1400);
  sockaddr_in source{};
  EXPECT_NE(::fcntl(receiver, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(receiver, F_GETFL) & O_NONBLOCK, 0);
  int reuse = 0;
  socklen_t reuseLength = sizeof reuse;
  EXPECT_EQ(::getsockopt(receiver, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuseLength), 0);
  EXPECT_EQ(reuse, 1);

  const auto start = Clock::now();
  EXPECT_EQ(SockUdpRecvFrom(receiver, buffer.data(), 1400, &source, 0), 0) << "nothing pending";
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));

  const std::vector<char> big(2000, 'b');
  ASSERT_EQ(SockUdpSendTo(sender, big.data(), 2000, &to, 1000), 2000);
  // The oversized datagram is an error, not 1400 bytes of it, and it is used up: the next receive
  // gets the empty datagram.
  EXPECT_EQ(SockUdpRecvFrom(receiver, buffer.data(), 1400, &source, 1000), SOCKET_ERROR) << "longer than the buffer";

  ASSERT_EQ(SockUdpSendTo(sender, "", 0, &to, 1000), 0);
  EXPECT_EQ(SockUdpRecvFrom(receiver, buffer.data(), 1400, &source, 1000), 0) << "an empty datagram";

  ASSERT_EQ(SockUdpSendTo(sender, "hello", 5, &to, 1000), 5);
  EXPECT_EQ(SockUdpRecvFrom(receiver, buffer.data(), 1400, &source, 1000), 5);
  EXPECT_EQ(std::string(buffer.data(), 5), "hello");
  EXPECT_EQ(source.sin_port, from.sin_port);

  // One byte over the largest UDP payload in IPv4: 65535 - 20 (IP header) - 8 (UDP header) =
  // 65507.
  const std::vector<char> tooLong(65508, 'x');
  EXPECT_EQ(SockUdpSendTo(sender, tooLong.data(), 65508, &to, 1000), SOCKET_ERROR);
  ::close(receiver);
  ::close(sender);
}

TEST_F(InNetns, DescriptorsAbove1023) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The limit is one more than the highest usable number, so descriptor 1500 needs 1501.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1501) GTEST_SKIP() << "hard descriptor limit below 1501";
  if (limit.rlim_cur < 1501) {
    limit.rlim_cur = 1501;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  sockaddr_in to;
  const SOCKET low = Bound(&to);
  // The copy shares the bound socket, so `to` still reaches it after `low` is closed. 1500 lies
  // beyond the 1024 descriptors that an fd_set holds.
  ASSERT_EQ(::dup2(low, 1500), 1500);
  ::close(low);
  sockaddr_in from;
  const SOCKET sender = Bound(&from);
  char buffer[64];
  sockaddr_in source{};
  EXPECT_EQ(SockWait(1500, 0, 50), 0);
  ASSERT_EQ(SockUdpSendTo(sender, "far", 3, &to, 1000), 3);
  EXPECT_GT(SockWait(1500, 0, 1000), 0);
  EXPECT_EQ(SockUdpRecvFrom(1500, buffer, sizeof buffer, &source, 1000), 3);
  ::close(1500);
  ::close(sender);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Read after InitGoogleTest, which has by then taken --gtest_filter from the command line.
  if (!InNamespace()) {
    // The parent runs only the test that starts the child.
    if (::testing::GTEST_FLAG(filter) == "*") ::testing::GTEST_FLAG(filter) = "-InNetns.*";
  } else if (!BringLoopbackUp()) {
    std::fprintf(stderr, "the namespace's loopback could not be brought up\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
