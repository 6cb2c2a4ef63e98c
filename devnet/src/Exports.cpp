// The exported frame: the library's start and stop, protocol mask, offline time-out, the media
// service and the registrations. Nothing is thrown across the boundary.
#include <new>

#include "base/Trace.h"
#include "service/CallbackSlot.h"
#include "service/Service.h"
#include "service/SignalServ.h"
#include "service/VekkoCrypto.h"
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

// Sockets need no start on this platform; the key-exchange library is (re)loaded with its key files.
int WINAPI ZORVNET_Initialize(int protocolMask) noexcept {
  return Guard([&] {
    CProtocolMgr::GetInstance().SetProtocol(protocolMask);
    CVekkoCrypto::GetInstance()->Init();
  });
}

// The pool stops only where the service object started it; with the object left in place, it stays
// stopped for the rest of the load.
int WINAPI ZORVNET_UnInitialize() noexcept {
  // The pools cannot stop from one of their own threads, which is where every callback runs.
  if (AppCallbackScope::Active()) {
    DebugTrace("ZORVNET_UnInitialize refused inside a callback");
    return ZORVNET_ERR_FAILED;
  }
  return Guard([] {
    if (CService* service = CService::Existing()) service->UnInitPools();
    CVekkoCrypto::DeleteInstance();
  });
}

int WINAPI ZORVNET_SetEnableProtocol(int protocolMask) noexcept {
  return Guard([&] { CProtocolMgr::GetInstance().SetProtocol(protocolMask); });
}

int WINAPI ZORVNET_SetOfflineTimeout(int milliseconds) noexcept {
  return Guard([&] { CSignalServ::GetInstance()->SetOfflineTimeout(milliseconds); });
}

int WINAPI ZORVNET_StartLoginService(int udpPort, int tcpPort) noexcept {
  int started = 0;
  const int rc = Guard([&] {
    CService::GetInstance();  // the pool runs before anything binds
    started = CSignalServ::GetInstance()->StartLoginService(udpPort, tcpPort);
  });
  return rc == ZORVNET_OK && started != 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED;
}

int WINAPI ZORVNET_StopLoginService() noexcept {
  return Guard([] { CSignalServ::GetInstance()->StopLoginService(); });
}

int WINAPI ZORVNET_StartMediaService(int tcpPort, int) noexcept {
  int started = 0;
  const int rc = Guard([&] { started = CService::GetInstance()->StartMediaService(tcpPort); });
  return rc == ZORVNET_OK && started != 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED;
}

// Nothing to stop where the service object was never made.
int WINAPI ZORVNET_StopMediaService() noexcept {
  return Guard([] {
    if (CService* service = CService::Existing()) service->StopMediaService();
  });
}

int WINAPI ZORVNET_RegMediaServiceCB(void* user, MediaServiceCB fn) noexcept {
  return Guard([&] { CService::GetInstance()->SetMediaServiceCB(user, fn); });
}

int WINAPI ZORVNET_RegMediaDownFileCB(void* user, MediaDownFileCB fn) noexcept {
  return Guard([&] { CService::GetInstance()->SetMediaDownFileCB(user, fn); });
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
