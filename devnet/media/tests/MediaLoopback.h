// A media server on loopback over a started pool, recognising the test row, with plain clients
// standing for devices and test sessions waiting for them. The pool's monitor runs only when a test
// asks, so a closed connection is released (and reaped) only then.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MediaTestKit.h"
#include "ZorvTestLog.h"
#include "media/DevMgr.h"
#include "TestUtil.h"

namespace mediatest {

class MediaLoopback {
 public:
  // `poolOptions`: the connection pool's (its threads follow their processor count).
  explicit MediaLoopback(MediaSniffRows rows = TestRows(),
                         tarnel::MgrOptions poolOptions = tarnel_test::StartedPool::Manual())
      : pool(poolOptions), server(log.Writer(), rows) {
    EXPECT_EQ(pool.rc(), 0);
    EXPECT_EQ(server.Start(0), 1);
    port = tarnel_test::Port(server.GetListenHandle());
    host.server = &server;
  }
  ~MediaLoopback() { Finish(); }

  // A device-client session under `guid`, registered for the test row; stepped by hand unless the
  // host is given a pool.
  TestSession* NewSession(const std::string& guid) { return Adopt(new TestSession(&destroyed), guid); }
  // Any session, on this host and log, registered under `guid` for the test row.
  template <typename T>
  T* Adopt(T* session, const std::string& guid) {
    session->SetHost(&host);
    session->SetLogWriter(log.Writer());
    session->SetGuid(guid.c_str());
    TestRegistry::Get().Add(guid, session);
    guids_.push_back(guid);
    return session;
  }
  // Leaves the registry, stops and deletes, as a close export does.
  void Close(CMediaSession* session) {
    TestRegistry::Get().Remove(session->GetGuid());
    session->StopIO();
    CMediaSession::Delete(session);
  }

  // A device: connected, and its first bytes sent. `rcvbuf`: its receive buffer (0: the system's).
  int Device(const std::string& bytes, int rcvbuf = 0) {
    const int fd = tarnel_test::ConnectTo(port, rcvbuf);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(m_);
      clients_.push_back(fd);
      EXPECT_TRUE(tarnel_test::SendAll(fd, bytes));
    }
    return fd;
  }
  // Whether the library closed the device's connection (within a few seconds).
  static bool ClosedByPeer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
  // Whether the connection stays open for `ms`.
  static bool StaysOpen(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  void Hangup(int fd) {
    std::lock_guard<std::mutex> lock(m_);
    for (int& c : clients_) {
      if (c == fd) c = -1;
    }
    ::close(fd);
  }

  // Releases what the pool is done with and deletes what nobody holds; true once `count` remain.
  bool ReapUntil(std::size_t count) {
    return tarnel_test::WaitFor([&] {
      tarnel_test::Mgr().MonitorPass();
      server.ReapConnections();
      return server.GetConnectionCount() == count;
    });
  }

  void Finish() {
    for (const std::string& guid : guids_) TestRegistry::Get().Remove(guid);
    guids_.clear();
    {
      std::lock_guard<std::mutex> lock(m_);
      for (int fd : clients_) {
        if (fd >= 0) ::close(fd);
      }
      clients_.clear();
    }
    EXPECT_TRUE(ReapUntil(0)) << server.GetConnectionCount() << " connections left";
    server.Stop();
  }

  TestLog log;
  tarnel_test::StartedPool pool;  // before the server, which needs it running
  CMediaServ server;
  TestHost host;
  std::uint16_t port = 0;
  std::atomic<int> destroyed{0};

 private:
  std::vector<std::string> guids_;
  std::mutex m_;  // devices may connect from inside a callback
  std::vector<int> clients_;
};

// One case of a registration table: a registry of the test's that the bound row uses while the
// case runs, and the session the case opened in it (null: none), watched.
struct RegistryCase {
  RegistryCase(MediaLoopback& lb, CDevMgr** current, const std::function<CMediaSession*(CDevMgr&)>& open)
      : registry(&lb.host, lb.log.Writer()), current_(current) {
    std::atomic_ref<CDevMgr*>(*current_).store(&registry);
    session = open ? open(registry) : nullptr;
    EXPECT_EQ(session != nullptr, static_cast<bool>(open));
    if (session != nullptr) status.Watch(*session);
  }
  ~RegistryCase() { std::atomic_ref<CDevMgr*>(*current_).store(nullptr); }
  // A bound case: the session attached its first connection and started; an unbound one: the
  // device's connection closed.
  void ExpectBound(int fd, bool bound) {
    if (!bound) {
      EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
      return;
    }
    EXPECT_TRUE(tarnel_test::WaitFor([&] { return session->IsAttached(0); }));
    EXPECT_TRUE(tarnel_test::WaitFor([&] { return status.Seen() == std::vector<std::pair<int, int>>{{0, 0}}; }));
  }
  StatusLog status;  // outlives the registry, whose close stops the session
  CDevMgr registry;
  CMediaSession* session = nullptr;

 private:
  CDevMgr** current_;
};

}  // namespace mediatest
