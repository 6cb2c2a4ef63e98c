// A plain listening socket on loopback (or any address) standing for a device's own service.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "TestUtil.h"

// Opens a listening socket in the constructor, with a port picked by the kernel and published in
// port, and closes it in the destructor. Accept waits through Pending for up to five seconds and
// gives -1 on failure; the caller owns and closes the accepted descriptor.
struct PlainListener {
  explicit PlainListener(in_addr_t address = htonl(INADDR_LOOPBACK)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
  }
  ~PlainListener() { ::close(fd); }
  bool Pending(int ms = 0) {
    // Only looks: the connection stays queued for Accept. Zero milliseconds asks without waiting.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  int Accept() {
    if (!Pending(5000)) return -1;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) tarnel_test::SetTimeouts(c);
    return c;
  }
  int fd;
  std::uint16_t port = 0;
};
