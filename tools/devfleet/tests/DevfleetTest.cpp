// The load client must itself catch what it is there to catch: a wrong byte, a close it did not
// ask for, a message or datagram that never comes back. It runs against small faulty servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/RunProgram.h"

namespace {

enum class Fault { None, FlipByte, CloseEarly, SwallowMessage, DropDatagrams };

constexpr int kSize = 64;  // devfleet's message size in these runs

// A loopback echo server on a system-chosen port that misbehaves in one chosen way. Offsets count
// the bytes a connection received, so with one message outstanding they name a message.
class FaultyServer {
 public:
  FaultyServer(Fault fault, int type) : fault_(fault) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (type == SOCK_STREAM) {
      listen(fd_, 16);
      thread_ = std::thread([this] { AcceptLoop(); });
    } else {
      thread_ = std::thread([this] { DatagramLoop(); });
    }
  }
  ~FaultyServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }
  void AcceptLoop() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { Echo(c); });
    }
  }
  void Echo(int c) {
    long offset = 0;
    char buf[4096];
    while (!stop_) {
      if (!Readable(c)) continue;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string out;
      for (ssize_t i = 0; i < n; ++i, ++offset) {
        char ch = buf[i];
        if (fault_ == Fault::FlipByte && offset == 4 * kSize + 20) ch ^= 1;
        if (fault_ == Fault::SwallowMessage && offset >= 2 * kSize && offset < 3 * kSize) continue;
        out += ch;
      }
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (fault_ == Fault::CloseEarly && offset >= 3 * kSize) break;
    }
    close(c);
  }
  void DatagramLoop() {
    char buf[4096];
    for (long count = 0; !stop_;) {
      if (!Readable(fd_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The first datagram is among the dropped ones, so every run meets a loss however few it sends.
      if (n <= 0 || (fault_ == Fault::DropDatagrams && count++ % 3 == 0)) continue;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const Fault fault_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome RunFleet(std::vector<std::string> args) {
  args.insert(args.begin(), DEVFLEET);
  Outcome o;
  o.status = testsupport::RunProgram(args, &o.out, &o.err);
  return o;
}

// A faulty server's run lasts until the client meets the fault and gives up, however slowly a loaded
// machine lets it reach that message; the run length only ends a client that misses the fault. The
// time-out is the one wait that cannot end early (a swallowed message): it stays well above the delay
// a busy scheduler gives a correct echo.
Outcome Tcp(Fault fault, int conns = 1) {
  FaultyServer server(fault, SOCK_STREAM);
  return RunFleet({"tcp", "--port", std::to_string(server.port()), "--conns", std::to_string(conns), "--size",
                   std::to_string(kSize), "--seconds", fault == Fault::None ? "0.5" : "120", "--timeout", "2000"});
}

TEST(Devfleet, PassesACorrectEchoAndReportsItsFigures) {
  const Outcome o = Tcp(Fault::None, 4);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("connects=4 "), std::string::npos) << o.out;
  for (const char* key : {"connects_per_s=", "messages_per_s=", "p99_us="})
    EXPECT_NE(o.out.find(key), std::string::npos) << key;
}

TEST(Devfleet, FailsOnEveryKindOfBrokenTcpEcho) {
  const Outcome flipped = Tcp(Fault::FlipByte);
  EXPECT_EQ(flipped.status, 1);
  EXPECT_NE(flipped.err.find("wrong bytes in echo of message 5"), std::string::npos) << flipped.err;

  const Outcome closed = Tcp(Fault::CloseEarly);
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("closed by the server"), std::string::npos) << closed.err;

  const Outcome swallowed = Tcp(Fault::SwallowMessage);
  EXPECT_EQ(swallowed.status, 1);
  EXPECT_NE(swallowed.err.find("no echo of message 3"), std::string::npos) << swallowed.err;
}

// More bytes than the two sockets of a loopback connection can hold between them, whatever this
// kernel's buffer sizes: the sender's and the receiver's largest buffer, grown by the kernel or asked
// for (which it doubles). A client sending them cannot finish before a server that stopped reading
// has closed on it.
std::string MoreThanTheBuffersHold() {
  const auto field = [](const char* file, int index) {
    std::ifstream in(file);
    long long v = 0;
    for (int i = 0; i <= index && (in >> v); ++i) {
    }
    return v;
  };
  const long long send =
      std::max(field("/proc/sys/net/ipv4/tcp_wmem", 2), 2 * field("/proc/sys/net/core/wmem_max", 0));
  const long long receive =
      std::max(field("/proc/sys/net/ipv4/tcp_rmem", 2), 2 * field("/proc/sys/net/core/rmem_max", 0));
  return std::to_string(std::max(send + receive, 4LL << 20) + (1LL << 20));
}

// Abort mode sends without reading, so only a server that reads on while its echo is not taken
// lets the bytes through (64 KiB fit in the socket buffers of this blocking one). A server may reset
// a peer that does not read once its echo has waited for the server's receive time-out: given that
// time-out, a connection reset after it lived that long is counted and no failure, and one reset
// before it is one the server should have served, a failure, as is every reset without it.
TEST(Devfleet, AbortSendsEverythingUnreadAndCountsTheServersResets) {
  const auto abort = [](Fault fault, const std::string& bytes, std::vector<std::string> more) {
    FaultyServer server(fault, SOCK_STREAM);
    std::vector<std::string> args{"abort", "--port", std::to_string(server.port()), "--conns", "2", "--bytes", bytes,
                                  "--timeout", "3000"};
    args.insert(args.end(), more.begin(), more.end());
    return RunFleet(args);
  };
  const Outcome passed = abort(Fault::None, "65536", {});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_NE(passed.out.find("mode=abort conns=2 connects=2 "), std::string::npos) << passed.out;
  EXPECT_NE(passed.out.find(" messages=2 "), std::string::npos) << passed.out;
  EXPECT_NE(passed.out.find(" resets=0"), std::string::npos) << passed.out;

  // The server resets each connection within moments: after a receive time-out of 0 ms, or long
  // before one of a minute, or with none given.
  const std::string unbuffered = MoreThanTheBuffersHold();
  const Outcome reset = abort(Fault::CloseEarly, unbuffered, {"--reset-after", "0"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_NE(reset.out.find(" messages=0 "), std::string::npos) << reset.out;
  EXPECT_NE(reset.out.find(" resets=2"), std::string::npos) << reset.out;
  for (const std::vector<std::string>& early : {std::vector<std::string>{"--reset-after", "60000"},
                                                std::vector<std::string>{}}) {
    const Outcome served = abort(Fault::CloseEarly, unbuffered, early);
    EXPECT_EQ(served.status, 1) << served.out;
    EXPECT_NE(served.err.find("closed by the server (reset after "), std::string::npos) << served.err;
  }
}

TEST(Devfleet, FailsOnAConnectionRefused) {
  int port = 0;
  { FaultyServer gone(Fault::None, SOCK_STREAM); port = gone.port(); }
  const Outcome o = RunFleet({"tcp", "--port", std::to_string(port), "--conns", "1", "--seconds", "0.2"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("connect"), std::string::npos) << o.err;
}

// Each run has a server of its own, whose first datagram is lost: the strict run ends at that loss
// however long it was given, and the loose one meets it with its first message.
TEST(Devfleet, CountsLostDatagramsAndFailsUnlessAllowed) {
  const auto run = [](const char* seconds, bool allowLoss) {
    FaultyServer server(Fault::DropDatagrams, SOCK_DGRAM);
    std::vector<std::string> args{"udp", "--port", std::to_string(server.port()), "--conns", "2", "--size",
                                  std::to_string(kSize), "--seconds", seconds, "--timeout", "100"};
    if (allowLoss) args.push_back("--allow-loss");
    return RunFleet(args);
  };
  const Outcome strict = run("120", false);
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("datagram lost"), std::string::npos) << strict.err;

  const Outcome allowed = run("0.5", true);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out.find("lost=0 "), std::string::npos) << allowed.out;
}

}  // namespace
