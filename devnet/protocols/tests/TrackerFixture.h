// Tracker and recorder parsers on signalling connections of the real pool over loopback: the test's
// devices connect (TCP through the protocol choice of the first bytes) or send datagrams to a UDP
// socket of the library, read the answers at their end, and the callbacks record what the
// application would see.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "compat/Sync.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace tracker_test {

using Bytes = std::string;  // raw bytes on the wire

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

struct Picture {
  std::string deviceId;
  Bytes data;
  Bytes head;  // 8 bytes
};
struct Alarm {
  std::string deviceId;
  DevAlarmRecord record;
};
struct Transparent {
  std::string deviceId;
  DWORD when;
  int kind;
  Bytes data;
};
struct Login {
  DevLoginInfo info;
  VehicleState state;
  int netType;
  std::string name;
};

// What the callbacks saw; every access under the lock.
struct Seen {
  std::mutex m;
  std::vector<Login> logins;
  std::vector<std::pair<std::string, VehicleState>> states;
  std::vector<Alarm> alarms;
  std::vector<Picture> pictures;
  std::vector<Transparent> transparent;
  std::atomic<int> accept{1};

  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(m);
    return v;
  }
  template <class T>
  std::size_t Count(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(m);
    return v.size();
  }

  void Register(CSignalServ& serv) {
    serv.SetDevLoginCB(this, [](DevLoginInfo* info, char*, int, VehicleState* state, char*, char*, BYTE netType,
                                const char* name, char*, ZorvAppHandle* handle, void* u) {
      auto* self = static_cast<Seen*>(u);
      std::lock_guard<std::mutex> lock(self->m);
      self->logins.push_back({*info, *state, netType, name});
      *handle = 77;
      return self->accept.load();
    });
    serv.SetVehicleRunningCB(this, [](ZorvAppHandle, const char* id, VehicleState* state, void* u) {
      auto* self = static_cast<Seen*>(u);
      std::lock_guard<std::mutex> lock(self->m);
      self->states.emplace_back(id, *state);
    });
    serv.SetAlarmServiceCB(this, [](ZorvAppHandle, const char* id, DevAlarmRecord* alarm, void* u) {
      auto* self = static_cast<Seen*>(u);
      std::lock_guard<std::mutex> lock(self->m);
      self->alarms.push_back({id, *alarm});
      return 1;
    });
    serv.SetDevPictureDataCB(this, [](ZorvAppHandle, const char* id, const BYTE* data, int length, void* head, void* u) {
      auto* self = static_cast<Seen*>(u);
      std::lock_guard<std::mutex> lock(self->m);
      self->pictures.push_back({id, Bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
                                Bytes(static_cast<const char*>(head), 8)});
    });
    serv.SetTransparentPortCB(
        this, [](ZorvAppHandle, const char* id, DWORD* when, int kind, const BYTE* data, int length, void* u) {
          auto* self = static_cast<Seen*>(u);
          std::lock_guard<std::mutex> lock(self->m);
          self->transparent.push_back(
              {id, *when, kind, Bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
        });
  }
};

// Bytes a socket has ready within `ms`; empty when none.
inline Bytes ReadSome(int fd, int ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  char b[4096];
  const ssize_t n = ::recv(fd, b, sizeof b, 0);
  return n > 0 ? Bytes(b, static_cast<std::size_t>(n)) : Bytes();
}
// Exactly `n` bytes from a stream, or what came before the time ran out.
inline Bytes ReadExactly(int fd, std::size_t n) {
  Bytes out;
  while (out.size() < n) {
    const Bytes more = ReadSome(fd);
    if (more.empty()) break;
    out += more;
  }
  return out;
}

// A reply a test's command waits for, with what it was handed.
struct Waiting {
  CResponseBase* response = new CResponseBase;
  std::mutex m;
  Bytes data;
  Bytes extra;  // the head handed with it, `extraSize` bytes
  std::size_t extraSize = 0;
  int result = 0;
  int result1 = 0;
  std::atomic<int> calls{0};
  bool added = false;

  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (!added) delete response;
  }

  // Registered in `record` under `key`; false when the key is taken.
  bool Add(CDeviceLogin* record, const std::string& key, std::size_t headSize, int answer = 0, int word1 = 0) {
    extraSize = headSize;
    result = answer;
    result1 = word1;
    if (record->AddResponse(key, response) != 1) return false;
    added = true;
    response->SetKey(key, 0);
    response->SetCallback(
        [](const BYTE* data, int length, const void* extra, int* r1, int*, void* u) {
          auto* self = static_cast<Waiting*>(u);
          std::lock_guard<std::mutex> lock(self->m);
          self->data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
          if (extra != nullptr && self->extraSize > 0)
            self->extra.assign(static_cast<const char*>(extra), self->extraSize);
          *r1 = self->result1;
          ++self->calls;
          return self->result;
        },
        this);
    return true;
  }
  // The command's own reference dropped: the record deletes the response.
  void Done(CDeviceLogin* record) { record->RemoveResponse(response); }
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tick_.Install();
    ASSERT_EQ(pool_.rc(), 0);
    seen_.Register(serv_);
    acceptor_.make = [this] { return std::make_unique<CSignConnTcp>(log_.Writer(), &serv_); };
    ASSERT_EQ(acceptor_.Listen(), 0);
    ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udpHandle_), 0);
    udp_.BindConn(udpHandle_);
    udpPort_ = tarnel_test::Port(udpHandle_);
  }
  void TearDown() override {
    TARNEL_CloseUdpListen(udpHandle_);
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
  int UdpClient() {
    sockaddr_in at{};
    const int fd = UdpDevice(&at);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void SendUdp(int fd, const Bytes& datagram) {
    const sockaddr_in to = tarnel_test::Loopback(udpPort_);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  bool WaitCount(const auto& vector, std::size_t n, int ms = 3000) {
    return tarnel_test::WaitFor([&] { return seen_.Count(vector) >= n; }, ms);
  }
  // The record of `id`, with a reference the caller drops; null when none.
  CDeviceLogin* Record(const std::string& id) { return serv_.FindDeviceLogin(id); }

  compat::ManualTick tick_{100000};
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  tarnel_test::StartedPool pool_;
  CSignConnUdp udp_{log_.Writer(), &serv_};
  ConnHandle udpHandle_ = nullptr;
  std::uint16_t udpPort_ = 0;
  std::vector<int> fds_;
  Seen seen_;
};

}  // namespace tracker_test
