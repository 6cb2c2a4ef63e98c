// asio-echo: the plain baseline the pool is measured against. One io_context run by as many
// threads as the pool would use; per connection one 2048-byte read, echoed with one write before
// the next read; UDP through one bound socket with one receive per thread.
#include <array>
#include <asio.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "EchoCommon.h"
#include "compat/Module.h"

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The counters are atomic because handlers on several pool threads raise them while the control
// loop reads them from the main thread.
std::atomic<long> g_accepted{0};
std::atomic<long> g_closed{0};
std::atomic<long> g_datagrams{0};

// No list owns the sessions: the handler of the pending operation holds the shared pointer. After
// an error a handler starts nothing new, so the last reference goes, the socket closes and
// g_closed rises. Read and Write start each other only on completion, so data_ has one user at a
// time without a lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) { g_accepted++; }
  ~Session() { g_closed++; }
  void Read() {
    socket_.async_read_some(asio::buffer(data_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
      if (!ec) self->Write(n);
    });
  }

 private:
  void Write(std::size_t n) {
    asio::async_write(socket_, asio::buffer(data_, n), [self = shared_from_this()](asio::error_code ec, std::size_t) {
      if (!ec) self->Read();
    });
  }
  tcp::socket socket_;
  std::array<char, 2048> data_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](asio::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->Read();
    if (acceptor.is_open()) Accept(acceptor);
  });
}

// Its handlers capture the bare this pointer and asio writes into from and data, so the object
// must stay at one address. That is why main keeps receivers behind unique_ptr: growth of the
// vector moves the pointers, not the buffers.
struct UdpReceiver {
  udp::socket* socket;
  udp::endpoint from;
  std::array<char, 2048> data;
  void Receive() {
    socket->async_receive_from(asio::buffer(data), from, [this](asio::error_code ec, std::size_t n) {
      if (ec) return;
      g_datagrams++;
      socket->async_send_to(asio::buffer(data, n), from, [this](asio::error_code ec2, std::size_t) {
        if (ec2 != asio::error::operation_aborted) Receive();
      });
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  compat::IgnoreFileSizeSignal();
  const echo::Options o = echo::Parse(argc, argv, "asio-echo");
  echo::RaiseFdLimit(o.minFds, "asio-echo");
  const unsigned threads = echo::WorkerThreads();
  asio::io_context io;
  // Keeps run() from returning while nothing is pending, as with both listeners set to none. The
  // threads therefore end only through io.stop(), which must come before the joins.
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io);
  udp::socket udpSocket(io);
  std::vector<std::unique_ptr<UdpReceiver>> receivers;
  try {
    if (!o.tcp.empty()) {
      acceptor = tcp::acceptor(io, tcp::endpoint(asio::ip::make_address_v4(o.tcp), 0));
      Accept(acceptor);
    }
    if (!o.udp.empty()) {
      udpSocket = udp::socket(io, udp::endpoint(asio::ip::make_address_v4(o.udp), 0));
      for (unsigned i = 0; i < threads; ++i) {
        receivers.push_back(std::make_unique<UdpReceiver>(UdpReceiver{&udpSocket, {}, {}}));
        receivers.back()->Receive();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asio-echo: %s\n", e.what());
    return 1;
  }
  std::vector<std::thread> pool;
  // Started after the sockets are set up, so a failed bind returns from main before there is a
  // thread to join.
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  echo::ControlLoop(o, [] {
    return "accepted=" + std::to_string(g_accepted.load()) + " closed=" + std::to_string(g_closed.load()) +
           " live=" + std::to_string(g_accepted.load() - g_closed.load()) +
           " datagrams=" + std::to_string(g_datagrams.load());
  });
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
