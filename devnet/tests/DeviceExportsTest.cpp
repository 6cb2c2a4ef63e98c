// The per-device queries as the application calls them, over login records put
// into the library's own login service and traffic counted by its own counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "zorvnet/ZorvNet.h"

namespace {

class LibraryEnd : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(ZORVNET_UnInitialize(), 0); }
};
[[maybe_unused]] auto* const kLibraryEnd = ::testing::AddGlobalTestEnvironment(new LibraryEnd);

std::vector<std::string> gRunning;
void CALLBACK OnRunning(ZorvAppHandle, const char* deviceId, VehicleState*, void*) { gRunning.emplace_back(deviceId); }

// A record in the library's login service, online or not, with a last state and
// maybe a terminal.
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
    std::int32_t mileage;  // of the state returned; -1 where the out value stays
                           // untouched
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

  // A state the application adds reaches the position callback as a device's
  // report would.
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

}  // namespace
