// The library's login service on a free port of its own pool, with a settings folder of its own, as an
// application runs it. Its callbacks note what the application sees as texts: "login:<id>:<protocol
// type>", "running:<id>:<whole degrees of longitude>", "alarm:<id>:<type>:<first parameter>:<key>" and
// "logout:<id>". A test that needs more sets its own callbacks on Serv() before Start. Stopped and
// released on destruction, with the devices it connected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"

class LoginServiceKit {
 public:
  LoginServiceKit() {
    serv_.SetSettingsFolder(dir_.Path());
    serv_.SetDevLoginCB(this, [](DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                 ZorvAppHandle* handle, void* u) {
      static_cast<LoginServiceKit*>(u)->Note("login:" + std::string(info->deviceId) + ":" +
                                             std::to_string(info->protocolType));
      *handle = 1;
      return 1;
    });
    serv_.SetVehicleRunningCB(this, [](ZorvAppHandle, const char* id, VehicleState* s, void* u) {
      static_cast<LoginServiceKit*>(u)->Note("running:" + std::string(id) + ":" + std::to_string(s->longitude / 1000000));
    });
    serv_.SetAlarmServiceCB(this, [](ZorvAppHandle, const char* id, DevAlarmRecord* a, void* u) {
      static_cast<LoginServiceKit*>(u)->Note("alarm:" + std::string(id) + ":" + std::to_string(a->alarmType) + ":" +
                                             std::to_string(a->param[0]) + ":" + a->alarmKey);
      return 1;
    });
    serv_.SetDevLogoutCB(this, [](const char* id, VehicleState*, ZorvAppHandle, int, void* u) {
      static_cast<LoginServiceKit*>(u)->Note("logout:" + std::string(id));
    });
  }
  ~LoginServiceKit() {
    for (int fd : fds_) ::close(fd);
    serv_.StopLoginService();
    TARNEL_StopTarnel();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    serv_.VisitConnections([](CSignConnTcp& conn) { conn.ReleaseDeviceLogin(); });
  }
  LoginServiceKit(const LoginServiceKit&) = delete;
  LoginServiceKit& operator=(const LoginServiceKit&) = delete;

  // The service started on a free port (a few tries, as another test may take the port first).
  bool Start() {
    if (pool_.rc() != 0) return false;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      port_ = testsupport::FreeTcpUdpPort();
      if (port_ != 0 && serv_.StartLoginService(port_, port_) != 1) port_ = 0;
    }
    return port_ != 0;
  }
  std::uint16_t Port() const { return port_; }
  // A device connected to the service, started first if it is not yet; -1 on failure.
  int Connect() {
    if (port_ == 0 && !Start()) return -1;
    return Keep(tarnel_test::ConnectTo(port_));
  }
  // A device's UDP socket on loopback; -1 on failure.
  int UdpClient() {
    sockaddr_in at{};
    return Keep(UdpDevice(&at));
  }
  // `datagram` sent whole from a device's UDP socket to the service.
  bool SendUdp(int fd, const std::string& datagram) {
    const sockaddr_in to = tarnel_test::Loopback(port_);
    return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  std::size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<std::size_t>(std::count_if(
        seen_.begin(), seen_.end(), [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }));
  }
  // `event` was noted, waited for.
  bool Has(const std::string& event) {
    return tarnel_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(m_);
      return std::find(seen_.begin(), seen_.end(), event) != seen_.end();
    });
  }
  CSignalServ& Serv() { return serv_; }

 private:
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    seen_.push_back(e);
  }
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  tarnel_test::StartedPool pool_;
  testsupport::TestDir dir_;
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  std::uint16_t port_ = 0;
  std::vector<int> fds_;
  std::mutex m_;
  std::vector<std::string> seen_;
};
