// Shared parts of the pool's tests: a started pool, loopback peers and a recorder of callbacks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnelMgr.h"
#include "tarnel/Tarnel.h"
#include "testsupport/DescriptorCheck.h"
#include "testsupport/WaitFor.h"

namespace tarnel_test {

using namespace std::chrono_literals;

// Polls `done` for at most `ms` milliseconds.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  return testsupport::WaitFor(done, std::chrono::milliseconds(ms));
}

inline tarnel::CTarnelMgr& Mgr() { return *tarnel::Instance(); }

// A started pool for the length of a test; the monitor runs only when the test asks for a pass
// unless `monitorPeriodMs` says otherwise.
class StartedPool {
 public:
  explicit StartedPool(tarnel::MgrOptions options = Manual(), DWORD contexts = 128, DWORD buffers = 2048) {
    tarnel::NextStartOptions() = options;
    rc_ = TARNEL_StartTarnel(contexts, buffers);
    tarnel::NextStartOptions() = {};
  }
  ~StartedPool() {
    if (rc_ == 0) TARNEL_StopTarnel();
  }
  int rc() const { return rc_; }
  static tarnel::MgrOptions Manual() {
    tarnel::MgrOptions o;
    o.monitorPeriodMs = INFINITE;
    return o;
  }

 private:
  int rc_;
};

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

inline void SetTimeouts(int fd, int ms = 5000) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking loopback client with receive and send time-outs; -1 on failure.
inline int ConnectTo(std::uint16_t port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  SetTimeouts(fd);
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The pool's end of a loopback client's connection (an accepted socket of this process) keeps a
// send buffer of `bytes`: the system would otherwise let megabytes wait there for a peer that does
// not read, where a network holds what is in flight. False when no such socket is found.
inline bool LimitServerSendBuffer(int client, int bytes) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

inline bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `size` bytes arrived, the stream ended or the socket's time-out passed.
inline std::string RecvUpTo(int fd, std::size_t size) {
  std::string out;
  char chunk[4096];
  while (out.size() < size) {
    const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, size - out.size()), 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// One message of the RTSP-style text protocols: its header block and the body its "Content-Length:"
// gives; what came before the stream ended or the time-out passed otherwise.
inline std::string RecvTextMessage(int fd) {
  std::string text;
  while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
    const std::string more = RecvUpTo(fd, 1);
    if (more.empty()) return text;
    text += more;
  }
  const std::size_t at = text.find("Content-Length: ");
  if (at != std::string::npos) text += RecvUpTo(fd, std::stoul(text.substr(at + 16)));
  return text;
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  return s;
}

inline int CountOpenFds() {
  return static_cast<int>(testsupport::OpenDescriptors().size()) - 1;  // the listing's own descriptor
}

inline std::uint16_t Port(ConnHandle h) { return Mgr().BoundPort(h); }

// The operations of a connection still in flight.
inline DWORD SendCount(ConnHandle h) {
  DWORD n = 0;
  TARNEL_GetConnSendIOCount(h, &n);
  return n;
}
inline DWORD RecvCount(ConnHandle h) {
  DWORD n = 0;
  TARNEL_GetConnRecvIOCount(h, &n);
  return n;
}

// One accepted or adopted connection as the tests see it.
struct Conn {
  ConnHandle handle = nullptr;
  std::mutex m;
  std::string data;
  std::vector<sockaddr_in> sources;
  std::atomic<int> disconnects{0};
  std::atomic<int> releases{0};
  std::atomic<int> sendsDone{0};
  std::atomic<int> lateCallbacks{0};  // any callback after the release
  std::atomic<int> unwatchedData{0};  // data delivered while the monitor's passes did not see the connection
  bool echo = false;                  // set before the connection is seen by any callback
  std::atomic<bool> closeCalled{false};

  // The caller's close, given once: a second would act on a handle that may be reused.
  void CloseOnce() {
    if (!closeCalled.exchange(true)) TARNEL_CloseTcpConn(handle);
  }
};

// Records what happens on every connection of a listener. With `echo`, data is sent back in the
// very buffer it arrived in.
struct Server {
  std::mutex m;
  std::vector<std::unique_ptr<Conn>> conns;
  bool echo = false;
  int acceptSleepMs = 0;
  ConnHandle listener = nullptr;

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return conns.size();
  }
  Conn& At(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return *conns.at(i);
  }
  // `n` connections accepted and watched by the pool's monitor. The accept callback runs before the
  // pool finishes setting a connection up, so a test that makes a monitor pass waits for this.
  bool Watched(std::size_t n) {
    std::vector<ConnHandle> handles;
    {
      std::lock_guard<std::mutex> lock(m);
      for (const auto& c : conns) handles.push_back(c->handle);
    }
    if (handles.size() != n) return false;
    for (ConnHandle h : handles)
      if (!Mgr().IsWatched(h)) return false;
    return true;
  }
  int Listen(const char* address = "127.0.0.1", unsigned port = 0) {
    return TARNEL_BindTcpListen(address, port, this, &Server::OnAccept, &listener);
  }

  static void Register(ConnHandle h, Conn* c) {
    TARNEL_SetConnRecvDataCB(h, c, &Server::OnRecv);
    TARNEL_SetConnSendCompleteCB(h, c, &Server::OnSent);
    TARNEL_SetConnDisConnectCB(h, c, &Server::OnDisconnect);
    TARNEL_SetConnFreeConnectCB(h, c, &Server::OnRelease);
  }
  static BOOL OnAccept(ConnHandle, ConnHandle h, void* user) {
    auto* s = static_cast<Server*>(user);
    if (s->acceptSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s->acceptSleepMs));
    auto c = std::make_unique<Conn>();
    c->handle = h;
    c->echo = s->echo;
    Register(h, c.get());
    std::lock_guard<std::mutex> lock(s->m);
    s->conns.push_back(std::move(c));
    return TRUE;
  }
  static BOOL OnRecv(NetIOBuffer* b, sockaddr_in* from, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (c->releases.load() != 0) c->lateCallbacks++;
    if (!Mgr().IsWatched(c->handle)) c->unwatchedData++;
    {
      std::lock_guard<std::mutex> lock(c->m);
      c->data.append(b->data, b->length);
      c->sources.push_back(*from);
    }
    if (!c->echo) return FALSE;
    // The received buffer goes straight back out; on a refusal it is still ours to free.
    if (TARNEL_SendTcpData(c->handle, b) != 0) TARNEL_FreeNetIOBuffer(b);
    return TRUE;
  }
  static BOOL OnSent(NetIOBuffer*, DWORD, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (c->releases.load() != 0) c->lateCallbacks++;
    c->sendsDone++;
    return FALSE;
  }
  static void OnDisconnect(void* user) {
    auto* c = static_cast<Conn*>(user);
    if (c->releases.load() != 0) c->lateCallbacks++;
    c->disconnects++;
  }
  static void OnRelease(void* user) { static_cast<Conn*>(user)->releases++; }
};

}  // namespace tarnel_test
