// A signalling server and a listener of signalling connections on loopback over the real pool, whose
// callbacks keep what the application would see: logins (accepted or not, as the test says), states
// and alarms. For the tests of one protocol's parser; the connection picks the parser itself.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "LoginServiceKit.h"
#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "compat/Sync.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"

// What the peer sent until it stayed quiet for `quietMs` (or closed).
inline std::string ReadAvailable(int fd, int quietMs = 200) {
  // The quiet time starts anew after each piece, so the whole read can last far longer than
  // `quietMs`. A timeout, a failed poll and a closed peer all end it alike, with what came so far.
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quietMs) <= 0) return got;
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return got;
    got.append(b, static_cast<std::size_t>(n));
  }
}
// Reads until the text holds `count` copies of `marker` or 3 s pass.
inline std::string ReadUntil(int fd, const std::string& marker, int count = 1) {
  std::string got;
  // Searching on from `at + 1` counts overlapping copies too: "aa" is found twice in "aaa".
  auto copies = [&] {
    int n = 0;
    for (std::size_t at = got.find(marker); at != std::string::npos; at = got.find(marker, at + 1)) ++n;
    return n;
  };
  // Up to 30 rounds, each ending after 100 ms of silence. On a closed connection the rounds end at
  // once, so a missing marker does not cost the full 3 s there. Text that follows the last marker
  // without a pause is returned as well.
  for (int i = 0; i < 30 && copies() < count; ++i) got += ReadAvailable(fd, 100);
  return got;
}

class SignParserKit : public ::testing::Test {
 protected:
  struct State {
    std::string deviceId;
    VehicleState state;
  };
  struct Alarm {
    std::string deviceId;
    DevAlarmRecord alarm;
  };

  void SetUp() override {
    tick_.Install();
    ASSERT_EQ(pool_.rc(), 0);
    // The lambda captures nothing, as the service takes a plain function and hands `this` back as
    // `u`. The lock is needed because the pool runs while the test reads the same lists.
    serv_.SetDevLoginCB(this, [](DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char* name,
                                 char*, ZorvAppHandle* handle, void* u) {
      auto* self = static_cast<SignParserKit*>(u);
      std::lock_guard<std::mutex> lock(self->m_);
      self->logins_.push_back(*info);
      self->loginNames_.push_back(name);
      *handle = 77;
      return self->acceptLogin_.load();
    });
    serv_.SetVehicleRunningCB(this, [](ZorvAppHandle, const char* id, VehicleState* s, void* u) {
      auto* self = static_cast<SignParserKit*>(u);
      std::lock_guard<std::mutex> lock(self->m_);
      self->states_.push_back({id, *s});
    });
    serv_.SetAlarmServiceCB(this, [](ZorvAppHandle, const char* id, DevAlarmRecord* a, void* u) {
      auto* self = static_cast<SignParserKit*>(u);
      std::lock_guard<std::mutex> lock(self->m_);
      self->alarms_.push_back({id, *a});
      return 1;
    });
    acceptor_.make = [this] { return std::make_unique<CSignConnTcp>(log_.Writer(), &serv_); };
    ASSERT_EQ(acceptor_.Listen(), 0);
  }
  void TearDown() override {
    // The pool stops before anything is released, as its callbacks lock `m_` and append to the
    // lists, which are destroyed before `pool_`. Then login records and connections let go of each
    // other from both sides.
    TARNEL_StopTarnel();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
    for (int fd : fds_) ::close(fd);
  }

  int Tcp() {
    auto [fd, conn] = acceptor_.Connect();
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // This and the next two return copies made under the lock, so a test can walk them while
  // callbacks go on appending.
  std::vector<DevLoginInfo> Logins() {
    std::lock_guard<std::mutex> lock(m_);
    return logins_;
  }
  std::vector<State> States() {
    std::lock_guard<std::mutex> lock(m_);
    return states_;
  }
  std::vector<Alarm> Alarms() {
    std::lock_guard<std::mutex> lock(m_);
    return alarms_;
  }
  bool WaitStates(std::size_t n) {
    return tarnel_test::WaitFor([&] { return States().size() >= n; }, 3000);
  }
  // Logins and their names are kept; states and alarms start again from zero for `WaitStates`.
  void ClearSeen() {
    std::lock_guard<std::mutex> lock(m_);
    states_.clear();
    alarms_.clear();
  }

  compat::ManualTick tick_{100000};
  // Declared before `serv_`, which is built with its writer and must be destroyed first.
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  tarnel_test::StartedPool pool_;
  std::vector<int> fds_;
  std::atomic<int> acceptLogin_{1};

  std::mutex m_;
  std::vector<DevLoginInfo> logins_;
  std::vector<std::string> loginNames_;
  std::vector<State> states_;
  std::vector<Alarm> alarms_;
};
