// Ports for services under test: one the system has just found free for TCP and UDP at once, one
// held by the test, and what `ss` says listens on a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "testsupport/RunProgram.h"

namespace testsupport {

// 0 when none was found. It is taken below the range the system hands out for out-going connections:
// a port the kernel picked from that range and let go could be the local port of another program's
// connection by the time the service binds it. The start is random, so tests run at once differ.
inline std::uint16_t FreeTcpUdpPort() {
  int ephemeral = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  constexpr int kLowest = 10000;
  const bool below = ephemeral > kLowest + 1000;
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLowest, below ? ephemeral - 1 : kLowest);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = below ? htons(static_cast<std::uint16_t>(pick(random))) : 0;
    socklen_t len = sizeof sa;
    const bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                    ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
                    ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(t);
    ::close(u);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

// A socket of the test's own holding `port` on every address: TCP listening (type SOCK_STREAM) or UDP
// bound (SOCK_DGRAM); -1 when the port could not be taken.
inline int HoldPort(std::uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The kinds ("tcp", "udp") that `ss -ltnuH` lists on the port, on any address.
inline std::set<std::string> ListeningOn(std::uint16_t port) {
  std::string out;
  RunProgram({"ss", "-ltnuH"}, &out);
  std::set<std::string> kinds;
  std::size_t at = 0;
  for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    if (line.find(":" + std::to_string(port) + " ") != std::string::npos) kinds.insert(line.substr(0, 3));
  }
  return kinds;
}

}  // namespace testsupport
