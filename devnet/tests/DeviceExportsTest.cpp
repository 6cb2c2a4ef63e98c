// The per-device queries as the application calls them, over login records put into the library's
// own login service and traffic counted by its own counter; and a qvt device logged in over loopback
// UDP that answers a set-up handle's command.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RxvFrames.h"
#include "SignTestUtil.h"
#include "TestUtil.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "testsupport/Ports.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

class LibraryEnd : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(ZORVNET_UnInitialize(), 0); }
};
[[maybe_unused]] auto* const kLibraryEnd = ::testing::AddGlobalTestEnvironment(new LibraryEnd);

std::vector<std::string> gRunning;
void CALLBACK OnRunning(ZorvAppHandle, const char* deviceId, VehicleState*, void*) { gRunning.emplace_back(deviceId); }

// A record in the library's login service, online or not, with a last state and maybe a terminal.
void PutRecord(const char* deviceId, bool online, std::int32_t mileage, const char* terminalId) {
  CDeviceLogin* record = CSignalServ::GetInstance()->FindOrCreateLogin(deviceId);
  ASSERT_NE(record, nullptr);
  record->SetOnline(online);
  VehicleState state{};
  state.mileage = mileage;
  record->SetLastState(state);
  if (terminalId != nullptr) {
    Jt808TerminalInfo info{};
    std::strcpy(info.terminalId, terminalId);
    record->SetTerminalInfo(info);
  }
  record->DelRef();
}

TEST(DeviceExports, QueriesForKnownAndUnknownDevices) {
  PutRecord("dev-on", true, 4321, "T0001");
  PutRecord("dev-off", false, 7, nullptr);

  struct Case {
    const char* id;
    int online;
    int state;
    int terminal;
    std::int32_t mileage;  // of the state returned; -1 where the out value stays untouched
  } cases[] = {
      {"dev-on", 0, 0, 0, 4321},
      {"dev-off", 1, 0, 1, 7},  // known but offline; no terminal record
      {"nobody", 1, 1, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ZORVNET_CheckDevOnline(c.id), c.online);
    VehicleState state{};
    state.mileage = -1;
    EXPECT_EQ(ZORVNET_GetLastestState(c.id, &state), c.state);
    EXPECT_EQ(state.mileage, c.mileage);
    Jt808TerminalInfo info{};
    EXPECT_EQ(ZORVNET_Get808TerminaInfo(c.id, &info), c.terminal);
    EXPECT_STREQ(info.terminalId, c.terminal == 0 ? "T0001" : "");
  }
  EXPECT_EQ(ZORVNET_CheckDevOnline(nullptr), 1);
  EXPECT_EQ(ZORVNET_GetLastestState("dev-on", nullptr), 1);
  EXPECT_EQ(ZORVNET_Get808TerminaInfo("dev-on", nullptr), 1);

  // A state the application adds reaches the position callback as a device's report would.
  ASSERT_EQ(ZORVNET_RegVehicleRunningCB(nullptr, &OnRunning), 0);
  VehicleState running{};
  running.status = 0x8000;
  EXPECT_EQ(ZORVNET_AddVehicleState("dev-on", &running, 1), 0);
  EXPECT_EQ(ZORVNET_AddVehicleState("nobody", &running, 1), 0);
  EXPECT_EQ(ZORVNET_AddVehicleState(nullptr, nullptr, 1), 0);
  EXPECT_EQ(gRunning, std::vector<std::string>{"dev-on"});
  ZORVNET_RegVehicleRunningCB(nullptr, nullptr);
}

TEST(DeviceExports, ServerAddressesKeep79Characters) {
  const std::string address(100, 'a');
  EXPECT_EQ(ZORVNET_SetAlarmSvrAddr(address.c_str(), 70001), 0);
  EXPECT_EQ(ZORVNET_SetMediaSvrAddr(address.c_str(), 6604), 0);
  CSignalServ* server = CSignalServ::GetInstance();
  EXPECT_EQ(server->GetAlarmSvrAddr(), address.substr(0, 79));
  EXPECT_EQ(server->GetAlarmSvrPort(), 70001 & 0xFFFF) << "16 bits";
  EXPECT_EQ(server->GetMediaSvrAddr(), address.substr(0, 79));
  EXPECT_EQ(server->GetMediaSvrPort(), 6604);
  EXPECT_EQ(ZORVNET_SetMediaSvrAddr(nullptr, 0), 0);
  EXPECT_EQ(server->GetMediaSvrAddr(), "");
}

TEST(DeviceExports, FlowIsReadOnceThenLeavesTheValueAlone) {
  CDevFlowMgr::GetInstance().AddFlow("dev-flow", 1000);
  CDevFlowMgr::GetInstance().AddFlow("dev-flow", 234);
  DWORD bytes = 0;
  EXPECT_EQ(ZORVNET_GetDevFlow("dev-flow", &bytes), 0);
  EXPECT_EQ(bytes, 1234u);
  bytes = 77;
  EXPECT_EQ(ZORVNET_GetDevFlow("dev-flow", &bytes), 0);
  EXPECT_EQ(bytes, 77u) << "nothing counted since";
  EXPECT_EQ(ZORVNET_GetDevFlow(nullptr, &bytes), 0);
  EXPECT_EQ(ZORVNET_SetDevLoginUsr("user", "secret", 1), 0);
}

int CALLBACK AcceptLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                         ZorvAppHandle* handle, void*) {
  *handle = 1;
  return 1;
}

// The library's login service on a free port, and a qvt device's UDP socket on loopback; stopped
// and closed at the end.
class QvtDevice {
 public:
  QvtDevice() {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const std::uint16_t p = testsupport::FreeTcpUdpPort();
      if (ZORVNET_StartLoginService(p, p) == 0) port_ = p;
    }
    sockaddr_in at{};
    if (port_ != 0) fd_ = UdpDevice(&at);
  }
  ~QvtDevice() {
    if (fd_ >= 0) ::close(fd_);
    EXPECT_EQ(ZORVNET_StopLoginService(), 0);
  }
  bool Ready() const { return fd_ >= 0; }
  bool Send(const std::string& datagram) const {
    const sockaddr_in service = tarnel_test::Loopback(port_);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&service),
                    sizeof service) == static_cast<ssize_t>(datagram.size());
  }
  // The fields of the next datagram; none when nothing came.
  std::vector<std::string> Receive() const {
    char b[2048];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    return rxv_test::Fields(n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string());
  }
  // Its login as `id`.
  bool LogIn(const std::string& id) const {
    return Send(rxv_test::Pack({"1", "V101", id, "", "250131 235959", "1", "113.5", "22.5", "1", "113.6", "22.6", "60",
                                "90", "1", "3", "", "", ""},
                               "%%dc"));
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

TEST(DeviceExports, QvtDeviceAnswersTheDispatchInSendMode3) {
  ZORVNET_RegDevLoginCB(nullptr, &AcceptLogin);
  const QvtDevice device;
  ASSERT_TRUE(device.Ready());
  ASSERT_TRUE(device.LogIn("qvt9"));
  ASSERT_EQ(device.Receive().size(), 9u) << "the login answered";

  ZorvSetupHandle setup = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("qvt9", 3, 5000, &setup), 0);
  ZorvDispatchRecord record{};
  std::strcpy(record.text1, "go");
  std::strcpy(record.text2, "depot");
  ASSERT_EQ(ZORVNET_SendDispatchCommand(setup, &record), 0);
  // serial, C531, device id, text, time, then the dispatch fields.
  const std::vector<std::string> command = device.Receive();
  ASSERT_EQ(command.size(), 11u);
  EXPECT_EQ(command[1], "C531");
  EXPECT_EQ(command[2], "qvt9");
  EXPECT_EQ(command[10], "depot");
  EXPECT_EQ(ZORVNET_GetSetupResult(setup, nullptr, nullptr), 12);
  ASSERT_TRUE(
      device.Send(rxv_test::Pack({command[0], "V100", "qvt9", "", "250131 235959", "C531", "x", "x", "1", "0"}, "%%dc")));
  int result = 12;
  EXPECT_TRUE(testsupport::WaitFor([&] { return (result = ZORVNET_GetSetupResult(setup, nullptr, nullptr)) != 12; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);
}

// What the login callback saw of the device's own record, for a first login.
struct InsideLogin {
  int accept = 1;
  int online = -1;       // ZORVNET_CheckDevOnline
  int open = -1;         // ZORVNET_OpenSetupDevClientMode
  bool record = false;   // the record's protocol type, network type and channels are the login's
};
InsideLogin gInside;

int CALLBACK LookInside(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE netType, const char*, char*,
                        ZorvAppHandle* handle, void*) {
  gInside.online = ZORVNET_CheckDevOnline(info->deviceId);
  ZorvSetupHandle setup = nullptr;
  gInside.open = ZORVNET_OpenSetupDevClientMode(info->deviceId, 1, 1000, &setup);
  if (setup != nullptr) ZORVNET_CloseSetup(setup);
  if (CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(info->deviceId)) {
    gInside.record = record->GetProtocolType() == ZORV_PROTOCOL_TYPE_QVT && record->GetNetType() == netType &&
                     record->GetChannelCount() == (info->channels & 0x1F);
    record->DelRef();
  }
  *handle = 1;
  return gInside.accept;
}

// Inside the login callback a device's first login finds its record online, with its protocol,
// network type and channels: the application may ask about the device and open a set-up handle for
// it there. A refused first login is taken back.
TEST(DeviceExports, AFirstLoginIsOnlineInsideTheLoginCallback) {
  ZORVNET_RegDevLoginCB(nullptr, &LookInside);
  const QvtDevice device;
  ASSERT_TRUE(device.Ready());
  for (int accept : {1, 0}) {
    SCOPED_TRACE(accept != 0 ? "accepted" : "refused");
    const std::string id = accept != 0 ? "qvt-first-a" : "qvt-first-r";
    gInside = {accept};
    ASSERT_TRUE(device.LogIn(id));
    ASSERT_FALSE(device.Receive().empty()) << "the login answered";
    EXPECT_EQ(gInside.online, 0);
    EXPECT_EQ(gInside.open, 0);
    EXPECT_TRUE(gInside.record);
    EXPECT_EQ(ZORVNET_CheckDevOnline(id.c_str()), accept != 0 ? 0 : 1);
    CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->HasLoggedIn(), accept != 0);
    EXPECT_EQ(record->GetProtocolType(), accept != 0 ? ZORV_PROTOCOL_TYPE_QVT : 0);
    record->DelRef();
  }
  ZORVNET_RegDevLoginCB(nullptr, nullptr);
}

}  // namespace
