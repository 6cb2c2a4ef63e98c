// A loopback HTTP server whose replies a test scripts per request: good tiles, replies cut short,
// error statuses, oversized bodies, or replies held back until the client gives up. One thread per
// connection; every reply closes its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendle::test {

class TestServer {
 public:
  // Writes the reply for a request path to the connection.
  using Handler = std::function<void(TestServer& server, int fd, const std::string& path)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 64);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TestServer() {
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(listen_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  int MostAtOnce() const { return mostAtOnce_; }
  int GivenUp() const { return givenUp_; }
  void Release() { released_ = true; }

  static void Send(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += std::size_t(n);
    }
  }
  static void Reply(int fd, int status, const std::string& body, bool withLength = true) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Send(fd, head + "Content-Type: image/png\r\nConnection: close\r\n\r\n" + body);
  }
  // Holds the request open until Release() or until the client closes it (counted as given up).
  void Hold(int fd) {
    while (!released_ && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char c;
        if (recv(fd, &c, 1, MSG_PEEK) <= 0) {
          ++givenUp_;
          return;
        }
      }
    }
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, std::size_t(n));
    }
    // A client that gives up a tile (its view closed) may close a connection before its request is
    // complete: there is nothing to answer and no path to record.
    if (request.find("\r\n\r\n") == std::string::npos) {
      close(fd);
      return;
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    // Counted at once before the path is recorded: a test that sees n paths sees them all counted.
    const int now = ++atOnce_;
    for (int most = mostAtOnce_; now > most && !mostAtOnce_.compare_exchange_weak(most, now);) {
    }
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    handler_(*this, fd, path);
    --atOnce_;
    close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor thread adds; joined after it ends
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::atomic<int> atOnce_{0};
  std::atomic<int> mostAtOnce_{0};
  std::atomic<int> givenUp_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace wendle::test
