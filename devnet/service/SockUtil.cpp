/*
 * Wraps the POSIX socket calls and turns their outcomes into plain result codes. The datagram
 * helpers share one path: SockWait bounds the time with poll, then a single sendto or recvfrom
 * does the transfer. Sockets from SockUdpCreate are non-blocking, so that transfer returns at once
 * even when the readiness poll reported has passed by then.
 */
#include "service/SockUtil.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

int SockGetHostAddr(const char* host, std::uint32_t* address) {
  if (host == nullptr || address == nullptr) return 1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* result = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return 1;
  std::uint32_t value = 0;
  bool found = false;
  for (const addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      value = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(result);
  if (!found) return 1;
  *address = value;
  return value != 0 ? 0 : 1;
}

int SockSetNonBlocking(SOCKET s) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and
  // O_NONBLOCK is added to them.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags >= 0) ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  return 0;
}

int SockSetReuseAddr(SOCKET s) {
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return 0;
}

int SockSetBroadcast(SOCKET s) {
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return 0;
}

int SockUdpCreate(SOCKET* out) {
  if (out == nullptr) return 1;
  // Close-on-exec is set in the same call, leaving no moment in which another thread's fork and
  // exec could pass the descriptor on.
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == INVALID_SOCKET) return 1;
  SockSetReuseAddr(s);
  SockSetNonBlocking(s);
  *out = s;
  return 0;
}

// poll, not select: a descriptor above 1023 would overrun select's fixed set.
int SockWait(SOCKET s, int direction, std::uint32_t timeoutMs) {
  pollfd p{};
  p.fd = s;
  p.events = static_cast<short>((direction == 0 ? POLLIN : POLLOUT) | POLLPRI);
  // poll takes a signed int and waits without end on a negative one: uncapped, 0xFFFFFFFF would
  // become -1. It is cut to INT_MAX, about 24.8 days.
  const int ms = timeoutMs > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
  const int rc = ::poll(&p, 1, ms);
  return rc < 0 ? SOCKET_ERROR : rc;
}

int SockUdpSendTo(SOCKET s, const void* data, int length, const sockaddr_in* to, std::uint32_t timeoutMs) {
  if (SockWait(s, 1, timeoutMs) <= 0) return 0;
  if (length < 0 || to == nullptr) return SOCKET_ERROR;
  const ssize_t n = ::sendto(s, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int SockUdpRecvFrom(SOCKET s, void* buffer, int size, sockaddr_in* from, std::uint32_t timeoutMs) {
  if (SockWait(s, 0, timeoutMs) <= 0) return 0;
  if (size < 0) return SOCKET_ERROR;
  sockaddr_in sender{};
  socklen_t len = sizeof sender;
  // MSG_TRUNC gives the datagram's real length, so a longer one is told from one that fits.
  const ssize_t n =
      ::recvfrom(s, buffer, static_cast<std::size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &len);
  // With a 512-byte buffer and a 600-byte datagram n is 600, a success to recvfrom, so errno has
  // to be set here; `from` stays unwritten.
  if (n > size) errno = EMSGSIZE;  // the caller can pass over the one datagram and read on
  if (n < 0 || n > size) return SOCKET_ERROR;
  if (from != nullptr) *from = sender;
  return static_cast<int>(n);
}
