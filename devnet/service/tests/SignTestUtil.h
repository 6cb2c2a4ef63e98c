// Signalling connections on loopback over the real pool: a listener whose accepted connections are
// CSignConnTcp objects of the test's making, and pool buffers holding a text.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "service/SignConn.h"

struct SignAcceptor {
  // Makes each accepted connection (with its parser); set before Listen.
  std::function<std::unique_ptr<CSignConnTcp>()> make = [] { return std::make_unique<CSignConnTcp>(); };

  int Listen() { return TARNEL_BindTcpListen("127.0.0.1", 0, this, &SignAcceptor::OnAccept, &listener); }
  std::uint16_t Port() const { return tarnel_test::Port(listener); }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return conns.size();
  }
  CSignConnTcp& At(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return *conns.at(i);
  }
  // A loopback client and the connection it made on this side; the client is -1 on failure. With
  // `settled`, it returns only once the pool has also posted the connection's receive and the
  // listener's next accept (it does so after the accept callback), so that a test may count the
  // free buffers from here; only while no other connection of the pool comes or goes. `rcvbuf`: the
  // client's receive buffer (0: the system's).
  std::pair<int, CSignConnTcp*> Connect(bool settled = false, int rcvbuf = 0) {
    const std::size_t before = Count();
    const std::size_t buffers = FreeBuffers();
    const int client = tarnel_test::ConnectTo(Port(), rcvbuf);
    if (client < 0 || !tarnel_test::WaitFor([&] {
          return Count() == before + 1 && (!settled || FreeBuffers() == buffers - 1);
        }))
      return {-1, nullptr};
    return {client, &At(before)};
  }
  static std::size_t FreeBuffers() { return tarnel_test::Mgr().BufferPool()->FreeCount(); }

  static BOOL CALLBACK OnAccept(ConnHandle, ConnHandle handle, void* user) {
    auto* self = static_cast<SignAcceptor*>(user);
    std::unique_ptr<CSignConnTcp> conn = self->make();
    conn->BindConn(handle);
    std::lock_guard<std::mutex> lock(self->m);
    self->conns.push_back(std::move(conn));
    return TRUE;
  }

  std::mutex m;
  std::vector<std::unique_ptr<CSignConnTcp>> conns;
  ConnHandle listener = nullptr;
};

// A pool buffer holding `text`; false when the pool has none.
inline bool BufferWith(NetIOBuffer* buffer, std::string_view text) {
  if (TARNEL_GetNetIOBuffer(buffer) != 0) return false;
  std::memcpy(buffer->data, text.data(), text.size());
  buffer->length = static_cast<std::uint16_t>(text.size());
  return true;
}

// A UDP socket of the library that ignores what it receives.
class QuietUdp : public CNetConnUdp {
 public:
  int OnRecvData(NetIOBuffer*, sockaddr_in*) override { return 0; }
};

// A device's own UDP socket on loopback, its address in *at; -1 on failure. `host`: another
// loopback address stands for another host.
inline int UdpDevice(sockaddr_in* at, const char* host = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *at = tarnel_test::Loopback(0);
  ::inet_pton(AF_INET, host, &at->sin_addr);
  socklen_t len = sizeof *at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(at), sizeof *at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(at), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  tarnel_test::SetTimeouts(fd);
  return fd;
}

inline std::size_t FreePoolBuffers() { return SignAcceptor::FreeBuffers(); }

// Nothing came to read on the socket within `ms`.
inline bool Quiet(int fd, int ms = 150) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}
// The peer closed within `ms` of each read: a read gives 0 (after any data still queued), or the
// connection was reset.
inline bool Closed(int fd, int ms = 5000) {
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}
