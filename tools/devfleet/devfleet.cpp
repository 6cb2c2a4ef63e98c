// devfleet: a load client for echo servers, on plain epoll and its own socket code, so that a fault
// of the server's socket layer cannot hide itself in shared code. Every byte that comes back is
// checked against what was sent; a lost message, a wrong byte or a close the client did not ask for
// makes it exit non-zero.
//
//   devfleet tcp   --port P [--conns 1000] [--size 128] [--seconds 10] [--warmup 0]
//   devfleet udp   --port P [--conns 64]   [--size 128] [--seconds 10] [--warmup 0] [--allow-loss]
//   devfleet churn --port P [--conns 256 at once] --total 20000 [--size 128]
//   devfleet hold  --port P [--conns 10000] [--seconds 30] [--interval 0 ms between echoes]
//   devfleet abort --port P [--conns 100] [--bytes 4194304] [--reset-after MS]: each connection sends
//                  its bytes without reading the echo, then closes (with the echo unread, a reset). A
//                  server may reset a peer that does not read once its echo has waited for its receive
//                  time-out: given that time-out, a connection the server resets after it has lived
//                  that long ends too (counted in resets=); any other reset by the server is a failure
// Common: --host 127.0.0.1, --threads 1, --connect-window 256, --timeout 5000 ms (an echo later than
// this is lost; abort: the time to send all bytes), --connect-timeout 30000 ms, --min-fds N,
// --sources 8 (client addresses 127.0.0.2 and up). One summary line of key=value pairs goes to
// stdout; hold mode prints "held N" once every connection is open and has echoed once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LoadClient.h"
#include "compat/Module.h"

namespace {

using loadclient::Histogram;
using loadclient::NowNs;

enum class Mode { Tcp, Udp, Churn, Hold, Abort };

struct Options {
  Mode mode = Mode::Tcp;
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = -1;
  long total = 0;
  int size = 128;
  long bytes = 4194304;  // abort: per connection
  double seconds = -1;
  double warmup = 0;
  int intervalMs = 0;
  int threads = 1;
  int connectWindow = 256;
  int timeoutMs = 5000;
  int connectTimeoutMs = 30000;
  long minFds = 0;
  int sources = 8;
  bool allowLoss = false;
  int resetAfterMs = -1;  // abort: never
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "devfleet: %s\nusage: devfleet tcp|udp|churn|hold --port P [options] (see the source head)\n",
               why);
  std::exit(2);
}

template <typename T>
T Number(std::string_view text, const char* name) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) Usage((std::string("bad value for ") + name).c_str());
  return value;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("no mode");
  const std::string_view mode = argv[1];
  if (mode == "tcp") o.mode = Mode::Tcp;
  else if (mode == "udp") o.mode = Mode::Udp;
  else if (mode == "churn") o.mode = Mode::Churn;
  else if (mode == "hold") o.mode = Mode::Hold;
  else if (mode == "abort") o.mode = Mode::Abort;
  else Usage("unknown mode");
  for (int i = 2; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--allow-loss") {
      o.allowLoss = true;
      continue;
    }
    if (i + 1 >= argc) Usage("option without value");
    const std::string_view v = argv[++i];
    if (key == "--host") o.host = std::string(v);
    else if (key == "--port") o.port = Number<int>(v, "--port");
    else if (key == "--conns") o.conns = Number<int>(v, "--conns");
    else if (key == "--total") o.total = Number<long>(v, "--total");
    else if (key == "--size") o.size = Number<int>(v, "--size");
    else if (key == "--bytes") o.bytes = Number<long>(v, "--bytes");
    else if (key == "--seconds") o.seconds = Number<double>(v, "--seconds");
    else if (key == "--warmup") o.warmup = Number<double>(v, "--warmup");
    else if (key == "--interval") o.intervalMs = Number<int>(v, "--interval");
    else if (key == "--threads") o.threads = Number<int>(v, "--threads");
    else if (key == "--connect-window") o.connectWindow = Number<int>(v, "--connect-window");
    else if (key == "--timeout") o.timeoutMs = Number<int>(v, "--timeout");
    else if (key == "--connect-timeout") o.connectTimeoutMs = Number<int>(v, "--connect-timeout");
    else if (key == "--min-fds") o.minFds = Number<long>(v, "--min-fds");
    else if (key == "--sources") o.sources = Number<int>(v, "--sources");
    else if (key == "--reset-after") o.resetAfterMs = Number<int>(v, "--reset-after");
    else Usage("unknown option");
  }
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  if (o.conns < 0) {
    const int defaults[] = {1000, 64, 256, 1000, 100};  // by mode
    o.conns = defaults[static_cast<int>(o.mode)];
  }
  if (o.seconds < 0) o.seconds = o.mode == Mode::Hold ? 30 : 10;
  if (o.mode == Mode::Churn && o.total <= 0) o.total = o.conns;
  // The header carries the connection and the sequence number: a reply to the wrong message shows.
  if (o.size < 16 || o.size > 65536) Usage("--size must be 16..65536");
  if (o.conns < 1 || o.threads < 1 || o.threads > o.conns || o.sources < 1 || o.sources > 8 || o.connectWindow < 1 ||
      o.bytes < 1)
    Usage("bad counts");
  return o;
}

struct Stats {
  std::uint64_t connects = 0;
  std::uint64_t messages = 0;  // echoes completed in the measured time
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;
  std::uint64_t mismatched = 0;
  std::uint64_t unexpectedCloses = 0;
  std::uint64_t failedConnects = 0;
  std::uint64_t late = 0;  // UDP replies that came after their message was counted lost
  std::uint64_t resets = 0;  // abort: connections the server reset before all their bytes went out
  std::int64_t firstConnectNs = 0;
  std::int64_t lastConnectNs = 0;
  Histogram rtt;
  std::string firstError;

  void Fail(std::uint64_t& counter, const std::string& what) {
    ++counter;
    if (firstError.empty()) firstError = what;
  }
};

enum class State { Unused, Connecting, Sending, Waiting, Idle };

struct Conn {
  int fd = -1;
  std::uint32_t id = 0;
  State state = State::Unused;
  std::uint64_t seq = 0;
  std::vector<char> msg;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::int64_t sendNs = 0;
  std::int64_t deadlineNs = 0;  // Waiting: the reply is lost after this; Idle: the next send
  bool echoedOnce = false;
};

// Message `seq` of connection `id`: a header naming both, then bytes that differ per message.
void Fill(std::vector<char>& m, std::uint32_t id, std::uint64_t seq) {
  std::memcpy(m.data(), &id, 4);
  std::memcpy(m.data() + 4, &seq, 8);
  const std::uint32_t n = static_cast<std::uint32_t>(m.size());
  std::memcpy(m.data() + 12, &n, 4);
  std::uint64_t x = (static_cast<std::uint64_t>(id) << 32 ^ seq) * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 16; i < m.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    m[i] = static_cast<char>(x);
  }
}

class Fleet {
 public:
  Fleet(const Options& o, int index, int conns, long total) : o_(o), index_(index), total_(total) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<std::size_t>(conns));
    for (auto& c : conns_) c.msg.resize(static_cast<std::size_t>(o.size));
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &server_.sin_addr) != 1) Usage("--host must be an IPv4 address");
  }
  ~Fleet() {
    for (auto& c : conns_) CloseConn(c);
    if (ep_ >= 0) close(ep_);
  }

  Stats& stats() { return stats_; }
  std::size_t Held() const { return held_.load(); }
  bool Failed() const { return failed_.load(); }
  void Release() { release_.store(true); }

  void Run() {
    // The time asked for counts from when this fleet's thread runs: a thread that a busy machine starts
    // late still sends for all of it, rather than finding its time over before its first message.
    measureFromNs_ = NowNs() + static_cast<std::int64_t>(o_.warmup * 1e9);
    stopSendingNs_ = measureFromNs_ + static_cast<std::int64_t>(o_.seconds * 1e9);
    if (o_.mode == Mode::Udp) {
      for (auto& c : conns_) OpenUdp(c);
    } else {
      for (auto& c : conns_) StartConnect(c);
    }
    epoll_event events[256];
    std::int64_t lastScan = NowNs();
    while (!Finished()) {
      const int n = epoll_wait(ep_, events, 256, 10);
      for (int i = 0; i < n; ++i) OnEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
      const std::int64_t now = NowNs();
      if (now - lastScan >= 10'000'000) {
        lastScan = now;
        Scan(now);
      }
      if (!stats_.firstError.empty()) {
        failed_.store(true);
        break;
      }
    }
  }

 private:
  bool Sending(std::int64_t now) const {
    if (o_.mode == Mode::Hold) return !release_.load();
    if (o_.mode == Mode::Churn) return true;
    return now < stopSendingNs_;
  }

  bool Finished() const { return busy_ == 0 && (o_.mode != Mode::Churn || started_ >= total_); }

  std::uint32_t NextId() { return static_cast<std::uint32_t>(index_) << 24 | static_cast<std::uint32_t>(nextId_++); }

  sockaddr_in Source(std::uint32_t id) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000002u + (id % static_cast<std::uint32_t>(o_.sources)));
    return sa;
  }

  void Watch(Conn& c, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    if (epoll_ctl(ep_, op, c.fd, &ev) != 0) stats_.Fail(stats_.failedConnects, std::string("epoll_ctl: ") + strerror(errno));
  }

  void CloseConn(Conn& c) {
    if (c.fd >= 0) close(c.fd);  // close also leaves the epoll set
    if (c.state == State::Connecting) --connecting_;
    if (c.state != State::Unused) --busy_;
    c.fd = -1;
    c.state = State::Unused;
  }

  // Connects wait in line behind the window, so a burst does not overrun the server's backlog.
  void StartConnect(Conn& c) {
    if (connecting_ >= o_.connectWindow) {
      queued_.push_back(&c);
      return;
    }
    if (o_.mode == Mode::Churn) {
      if (started_ >= total_) return;
      ++started_;
    }
    c = Conn{-1, NextId(), State::Unused, 0, std::move(c.msg)};
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      stats_.Fail(stats_.failedConnects, std::string("socket: ") + strerror(errno));
      return;
    }
    c.state = State::Connecting;
    ++busy_;
    ++connecting_;
    const int on = 1;
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in src = Source(c.id);
    if (bind(c.fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
        (connect(c.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS)) {
      stats_.Fail(stats_.failedConnects, std::string("connect: ") + strerror(errno));
      CloseConn(c);
      return;
    }
    c.deadlineNs = NowNs() + static_cast<std::int64_t>(o_.connectTimeoutMs) * 1000000;
    if (stats_.firstConnectNs == 0) stats_.firstConnectNs = NowNs();
    Watch(c, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void NextQueued() {
    while (!queued_.empty() && connecting_ < o_.connectWindow) {
      Conn* next = queued_.back();
      queued_.pop_back();
      StartConnect(*next);
    }
  }

  void OpenUdp(Conn& c) {
    c = Conn{-1, NextId(), State::Idle, 0, std::move(c.msg)};
    ++busy_;
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in src = Source(c.id);
    if (c.fd < 0 || bind(c.fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
        connect(c.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
      stats_.Fail(stats_.failedConnects, std::string("udp socket: ") + strerror(errno));
      CloseConn(c);
      return;
    }
    Watch(c, EPOLLIN, EPOLL_CTL_ADD);
    SendNext(c, NowNs());
  }

  void OnEvent(Conn& c, std::uint32_t events) {
    if (c.state == State::Unused) return;
    const int fd = c.fd;
    if (c.state == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        stats_.Fail(stats_.failedConnects, std::string("connect: ") + strerror(err));
        CloseConn(c);
        NextQueued();
        return;
      }
      --connecting_;
      ++stats_.connects;
      stats_.lastConnectNs = NowNs();
      NextQueued();
      if (o_.mode == Mode::Abort) {
        c.state = State::Sending;
        c.sent = 0;
        c.sendNs = NowNs();
        c.deadlineNs = c.sendNs + static_cast<std::int64_t>(o_.timeoutMs) * 1000000;
        Watch(c, EPOLLOUT, EPOLL_CTL_MOD);  // never EPOLLIN: nothing is read back
        WriteAbort(c);
        return;
      }
      Watch(c, EPOLLIN, EPOLL_CTL_MOD);
      SendNext(c, NowNs());
      return;
    }
    if (o_.mode == Mode::Abort) {
      if (events & (EPOLLERR | EPOLLHUP))
        ResetByServer(c);
      else if (events & EPOLLOUT)
        WriteAbort(c);
      return;
    }
    if (o_.mode == Mode::Udp) {
      ReadUdp(c);
      return;
    }
    if (events & EPOLLIN) ReadTcp(c);
    if (c.fd != fd) return;  // churn: the slot already carries the next connection
    if (c.state == State::Sending && (events & EPOLLOUT)) WriteTcp(c);
    if (c.state != State::Unused && (events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) Unexpected(c, "reset");
  }

  // Abort: the server's right with a peer that does not read, however far its sends have come, once
  // its echo may have waited for the server's receive time-out; before that it should have served it.
  void ResetByServer(Conn& c) {
    const std::int64_t livedMs = (NowNs() - c.sendNs) / 1000000;
    if (o_.resetAfterMs < 0 || livedMs < o_.resetAfterMs) {
      Unexpected(c, ("reset after " + std::to_string(livedMs) + " ms").c_str());
      return;
    }
    ++stats_.resets;
    CloseConn(c);
  }

  void Unexpected(Conn& c, const char* what) {
    stats_.Fail(stats_.unexpectedCloses, "connection " + std::to_string(c.id) + " closed by the server (" + what +
                                             ") after " + std::to_string(c.seq) + " messages");
    CloseConn(c);
  }

  void SendNext(Conn& c, std::int64_t now) {
    if (!Sending(now)) {
      Finish(c);
      return;
    }
    ++c.seq;
    Fill(c.msg, c.id, c.seq);
    c.sent = 0;
    c.received = 0;
    c.sendNs = now;
    c.deadlineNs = now + static_cast<std::int64_t>(o_.timeoutMs) * 1000000;
    if (o_.mode == Mode::Udp) {
      c.state = State::Waiting;
      if (send(c.fd, c.msg.data(), c.msg.size(), 0) != static_cast<ssize_t>(c.msg.size())) {
        // A full socket buffer is a lost datagram like any other.
        c.deadlineNs = now;
      }
      return;
    }
    c.state = State::Sending;
    WriteTcp(c);
  }

  void WriteTcp(Conn& c) {
    while (c.sent < c.msg.size()) {
      const ssize_t n = send(c.fd, c.msg.data() + c.sent, c.msg.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(c, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        return;
      }
      Unexpected(c, "send failed");
      return;
    }
    if (c.state == State::Sending) {
      c.state = State::Waiting;
      Watch(c, EPOLLIN, EPOLL_CTL_MOD);
    }
  }

  // The whole stream goes out without a byte read back; the close then leaves the echo unread.
  void WriteAbort(Conn& c) {
    static const std::vector<char> pattern = [] {
      std::vector<char> p(65536);
      Fill(p, 0xABu, 1);
      return p;
    }();
    const auto total = static_cast<std::size_t>(o_.bytes);
    while (c.sent < total) {
      const ssize_t n = send(c.fd, pattern.data(), std::min(pattern.size(), total - c.sent), MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && (errno == ECONNRESET || errno == EPIPE))
        ResetByServer(c);
      else
        Unexpected(c, "send failed");
      return;
    }
    ++stats_.messages;
    stats_.bytes += c.sent;
    CloseConn(c);
  }

  void ReadTcp(Conn& c) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n == 0) {
        Unexpected(c, "end of stream");
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Unexpected(c, strerror(errno));
        return;
      }
      // Bytes may only echo what was already sent.
      const auto got = static_cast<std::size_t>(n);
      if (c.received + got > c.sent || std::memcmp(chunk, c.msg.data() + c.received, got) != 0) {
        stats_.Fail(stats_.mismatched, "connection " + std::to_string(c.id) + ": wrong bytes in echo of message " +
                                           std::to_string(c.seq));
        CloseConn(c);
        return;
      }
      c.received += got;
      if (c.received == c.msg.size()) {
        const int fd = c.fd;
        Completed(c);
        if (c.fd != fd || (c.state != State::Waiting && c.state != State::Sending)) return;
      }
    }
  }

  void ReadUdp(Conn& c) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0) return;
      std::uint64_t seq = 0;
      if (n >= 12) std::memcpy(&seq, chunk + 4, 8);
      if (c.state == State::Waiting && seq == c.seq) {
        if (static_cast<std::size_t>(n) != c.msg.size() || std::memcmp(chunk, c.msg.data(), c.msg.size()) != 0) {
          stats_.Fail(stats_.mismatched, "udp socket " + std::to_string(c.id) + ": wrong datagram");
          CloseConn(c);
          return;
        }
        Completed(c);
      } else if (n >= 12 && seq < c.seq) {
        ++stats_.late;
      } else {
        stats_.Fail(stats_.mismatched, "udp socket " + std::to_string(c.id) + ": unexpected datagram");
      }
      if (c.state == State::Unused) return;
    }
  }

  void Completed(Conn& c) {
    const std::int64_t now = NowNs();
    if (c.sendNs >= measureFromNs_ && (o_.mode == Mode::Hold || o_.mode == Mode::Churn || c.sendNs < stopSendingNs_)) {
      ++stats_.messages;
      stats_.bytes += c.msg.size();
      stats_.rtt.Add(static_cast<std::uint64_t>((now - c.sendNs) / 1000));
    }
    if (!c.echoedOnce) {
      c.echoedOnce = true;
      if (o_.mode == Mode::Hold) ++held_;
    }
    if (o_.mode == Mode::Churn) {
      CloseConn(c);
      StartConnect(c);
      return;
    }
    if (o_.mode == Mode::Hold) {
      c.state = State::Idle;
      c.deadlineNs = o_.intervalMs > 0 ? now + static_cast<std::int64_t>(o_.intervalMs) * 1000000 : INT64_MAX;
      return;
    }
    SendNext(c, now);
  }

  // The end of a connection the client chose: nothing may still be on its way.
  void Finish(Conn& c) {
    if (o_.mode != Mode::Udp) {
      char probe;
      if (recv(c.fd, &probe, 1, MSG_DONTWAIT) > 0)
        stats_.Fail(stats_.mismatched, "connection " + std::to_string(c.id) + ": bytes nobody sent");
    }
    CloseConn(c);
  }

  void Scan(std::int64_t now) {
    for (auto& c : conns_) {
      if ((c.state == State::Waiting || c.state == State::Sending) && now > c.deadlineNs) {
        if (o_.mode == Mode::Udp) {
          if (o_.allowLoss)
            ++stats_.lost;
          else
            stats_.Fail(stats_.lost, "udp socket " + std::to_string(c.id) + ": datagram lost");
          SendNext(c, now);
        } else {
          const std::string what = o_.mode == Mode::Abort ? ": bytes not taken"
                                                          : ": no echo of message " + std::to_string(c.seq);
          stats_.Fail(stats_.lost, "connection " + std::to_string(c.id) + what + " within " +
                                       std::to_string(o_.timeoutMs) + " ms");
          CloseConn(c);
        }
      } else if (c.state == State::Idle && (now >= c.deadlineNs || release_.load())) {
        SendNext(c, now);
      } else if (c.state == State::Connecting && now > c.deadlineNs) {
        stats_.Fail(stats_.failedConnects, "connection " + std::to_string(c.id) + ": connect timed out");
        CloseConn(c);
        NextQueued();
      }
    }
  }

  const Options& o_;
  const int index_;
  const long total_;
  std::int64_t measureFromNs_ = 0;
  std::int64_t stopSendingNs_ = 0;
  int ep_ = -1;
  sockaddr_in server_{};
  std::vector<Conn> conns_;
  std::vector<Conn*> queued_;
  int connecting_ = 0;
  long busy_ = 0;  // slots not Unused
  long started_ = 0;
  long nextId_ = 0;
  Stats stats_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> release_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace

int main(int argc, char** argv) {
  compat::IgnoreFileSizeSignal();
  const Options o = Parse(argc, argv);
  long limit = 0;
  const long needed = std::max<long>(o.minFds, o.conns + 64);
  if (!loadclient::RaiseFdLimit(needed, limit)) {
    std::fprintf(stderr, "devfleet: descriptor limit %ld is below the %ld this run needs\n", limit, needed);
    return 2;
  }
  const std::int64_t start = NowNs();
  std::vector<std::unique_ptr<Fleet>> fleets;
  for (int t = 0; t < o.threads; ++t) {
    const int share = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    const long total = o.total / o.threads + (t < o.total % o.threads ? 1 : 0);
    fleets.push_back(std::make_unique<Fleet>(o, t, share, total));
  }
  std::vector<std::thread> threads;
  for (auto& f : fleets) threads.emplace_back([&f] { f->Run(); });

  if (o.mode == Mode::Hold) {
    // Announce once every connection is open and echoed, hold for the given time, then release.
    const auto holdNs = static_cast<std::int64_t>(o.seconds * 1e9);
    const std::int64_t giveUp = NowNs() + 120'000'000'000;  // for opening them all, not for the hold
    bool announced = false;
    std::int64_t releaseAt = INT64_MAX;
    for (;;) {
      std::size_t held = 0;
      bool failed = false;
      for (auto& f : fleets) {
        held += f->Held();
        failed |= f->Failed();
      }
      const std::int64_t now = NowNs();
      if (!announced && held == static_cast<std::size_t>(o.conns)) {
        announced = true;
        std::printf("held %zu\n", held);
        std::fflush(stdout);
        releaseAt = now + holdNs;
      }
      if (now >= releaseAt || (!announced && now >= giveUp) || failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& f : fleets) f->Release();
  }
  for (auto& t : threads) t.join();
  const std::int64_t end = NowNs();

  Stats all;
  all.firstConnectNs = INT64_MAX;
  for (auto& f : fleets) {
    const Stats& s = f->stats();
    all.connects += s.connects;
    all.messages += s.messages;
    all.bytes += s.bytes;
    all.lost += s.lost;
    all.mismatched += s.mismatched;
    all.unexpectedCloses += s.unexpectedCloses;
    all.failedConnects += s.failedConnects;
    all.late += s.late;
    all.resets += s.resets;
    if (s.firstConnectNs != 0) all.firstConnectNs = std::min(all.firstConnectNs, s.firstConnectNs);
    all.lastConnectNs = std::max(all.lastConnectNs, s.lastConnectNs);
    all.rtt.Merge(s.rtt);
    if (all.firstError.empty()) all.firstError = s.firstError;
  }
  const char* modes[] = {"tcp", "udp", "churn", "hold", "abort"};
  double measured = o.seconds;
  if (o.mode == Mode::Churn || o.mode == Mode::Hold || o.mode == Mode::Abort)
    measured = static_cast<double>(end - start) / 1e9;
  const double connectSpan =
      all.lastConnectNs > all.firstConnectNs ? static_cast<double>(all.lastConnectNs - all.firstConnectNs) / 1e9 : 0;
  std::printf(
      "devfleet mode=%s conns=%d connects=%llu connects_per_s=%.0f messages=%llu messages_per_s=%.0f "
      "p50_us=%llu p99_us=%llu max_us=%llu elapsed_s=%.3f lost=%llu late=%llu mismatched=%llu "
      "unexpected_closes=%llu failed_connects=%llu resets=%llu\n",
      modes[static_cast<int>(o.mode)], o.conns, static_cast<unsigned long long>(all.connects),
      connectSpan > 0 ? static_cast<double>(all.connects) / connectSpan : 0.0,
      static_cast<unsigned long long>(all.messages), measured > 0 ? static_cast<double>(all.messages) / measured : 0.0,
      static_cast<unsigned long long>(all.rtt.Percentile(50)), static_cast<unsigned long long>(all.rtt.Percentile(99)),
      static_cast<unsigned long long>(all.rtt.Max()), static_cast<double>(end - start) / 1e9,
      static_cast<unsigned long long>(all.lost), static_cast<unsigned long long>(all.late),
      static_cast<unsigned long long>(all.mismatched), static_cast<unsigned long long>(all.unexpectedCloses),
      static_cast<unsigned long long>(all.failedConnects), static_cast<unsigned long long>(all.resets));
  if (!all.firstError.empty()) {
    std::fprintf(stderr, "devfleet: %s\n", all.firstError.c_str());
    return 1;
  }
  const std::uint64_t expected = o.mode == Mode::Churn ? static_cast<std::uint64_t>(o.total)
                                                       : static_cast<std::uint64_t>(o.mode == Mode::Udp ? 0 : o.conns);
  if (all.connects < expected) {
    std::fprintf(stderr, "devfleet: %llu of %llu connections made\n", static_cast<unsigned long long>(all.connects),
                 static_cast<unsigned long long>(expected));
    return 1;
  }
  return 0;
}
