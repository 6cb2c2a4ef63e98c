// What the two echo servers share: options, the descriptor limit, a look at their own sockets and
// memory, and the control loop on stdin through which a test or script drives them.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace echo {

struct Options {
  std::string tcp = "127.0.0.1";  // empty: no TCP listener
  std::string udp;                // empty: no UDP socket
  long minFds = 0;
  long recvTimeoutMs = -1;  // the pool's server: each connection's receive time-out; -1 the default
};

inline Options Parse(int argc, char** argv, const char* name) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--tcp") o.tcp = value == "none" ? "" : value;
    else if (key == "--udp") o.udp = value == "none" ? "" : value;
    else if (key == "--min-fds") o.minFds = std::strtol(value.c_str(), nullptr, 10);
    else if (key == "--recv-timeout") o.recvTimeoutMs = std::strtol(value.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "usage: %s [--tcp ADDR|none] [--udp ADDR|none] [--min-fds N] [--recv-timeout MS]\n", name);
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "%s: option without value\n", name);
    std::exit(2);
  }
  return o;
}

// Raises the soft descriptor limit to the hard one; exits when it stays below `needed`.
inline void RaiseFdLimit(long needed, const char* name) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  if (static_cast<long>(rl.rlim_cur) < needed) {
    std::fprintf(stderr, "%s: descriptor limit %ld is below the %ld this run needs\n", name,
                 static_cast<long>(rl.rlim_cur), needed);
    std::exit(2);
  }
}

// Two threads per processor this process may run on, at most 32: the pool's own rule.
inline unsigned WorkerThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return std::min(2 * n, 32u);
}

// Calls `fn` with each of this process's socket descriptors.
inline void ForEachSocket(const std::function<void(int)>& fn) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strncmp(link, "socket:", 7) == 0) fn(fd);
  }
  closedir(d);
}

inline int CountSockets() {
  int n = 0;
  ForEachSocket([&n](int) { ++n; });
  return n;
}

// The port of this process's listening TCP socket or bound UDP socket: the servers bind port 0
// and the system picks.
inline int BoundPort(int type) {
  int port = 0;
  ForEachSocket([&](int fd) {
    int t = 0, listening = 0;
    socklen_t len = sizeof t;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &len);
    len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    sockaddr_in sa{};
    len = sizeof sa;
    if (t == type && (type != SOCK_STREAM || listening) &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET && sa.sin_port != 0)
      port = ntohs(sa.sin_port);
  });
  return port;
}

inline long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

// What the program holds on the heap (heap_kib) against what the allocator keeps from the system for
// it (arena_kib): a resident size that grows while the first stays put is the allocator's, not a leak.
inline std::string HeapStats() {
  const struct mallinfo2 m = mallinfo2();
  return "heap_kib=" + std::to_string((m.uordblks + m.hblkhd) / 1024) +
         " arena_kib=" + std::to_string((m.arena + m.hblkhd) / 1024);
}

// Prints the ports and "ready", then answers "stats" lines with one line of key=value pairs until
// stdin ends or says "quit".
inline void ControlLoop(const Options& o, const std::function<std::string()>& stats) {
  if (!o.tcp.empty()) std::printf("tcp %d\n", BoundPort(SOCK_STREAM));
  if (!o.udp.empty()) std::printf("udp %d\n", BoundPort(SOCK_DGRAM));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "stats") {
      std::printf("%s sockets=%d rss_kib=%ld %s\n", stats().c_str(), CountSockets(), ResidentKiB(),
                  HeapStats().c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace echo
