// The exported frame: protocol mask, offline time-out and the signalling registrations. Nothing is
// thrown across the boundary.
#include <new>

#include "service/Service.h"
#include "service/SignalServ.h"
#include "zorvnet/ZorvNet.h"

namespace {

template <typename Fn>
int Guard(Fn fn) noexcept {
  try {
    fn();
    return ZORVNET_OK;
  } catch (const std::bad_alloc&) {
    return ZORVNET_ERR_ALLOCATION;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

}  // namespace

int WINAPI ZORVNET_SetEnableProtocol(int protocolMask) noexcept {
  return Guard([&] { CProtocolMgr::GetInstance().SetProtocol(protocolMask); });
}

int WINAPI ZORVNET_SetOfflineTimeout(int milliseconds) noexcept {
  return Guard([&] { CSignalServ::GetInstance()->SetOfflineTimeout(milliseconds); });
}

#define ZORVNET_REGISTRATION(Name)                                          \
  int WINAPI ZORVNET_Reg##Name(void* user, Name fn) noexcept {              \
    return Guard([&] { CSignalServ::GetInstance()->Set##Name(user, fn); }); \
  }
ZORVNET_REGISTRATION(DevLoginCB)
ZORVNET_REGISTRATION(DevLoginExCB)
ZORVNET_REGISTRATION(DevLogoutCB)
ZORVNET_REGISTRATION(CheckAuthSerialCB)
ZORVNET_REGISTRATION(DevRegisterCB)
ZORVNET_REGISTRATION(DevUnRegisterCB)
ZORVNET_REGISTRATION(VehicleRunningCB)
ZORVNET_REGISTRATION(VehicleStateExDataCB)
ZORVNET_REGISTRATION(TransparentPortCB)
ZORVNET_REGISTRATION(DeviceNotifyCB)
ZORVNET_REGISTRATION(AlarmServiceCB)
ZORVNET_REGISTRATION(DevPictureDataCB)
ZORVNET_REGISTRATION(DevMediaDataCB)
ZORVNET_REGISTRATION(DevSourcePackCB)
ZORVNET_REGISTRATION(ReadDownFileInfoCB)
ZORVNET_REGISTRATION(DownFileCompleteCB)
ZORVNET_REGISTRATION(HardwareStatusCB)
ZORVNET_REGISTRATION(NetworkStatusCB)
ZORVNET_REGISTRATION(ConfigurationCB)
#undef ZORVNET_REGISTRATION
