// The exported frame: the library's start and stop, protocol mask, offline time-out, the media
// service and the registrations. Nothing is thrown across the boundary.
#include <cstdint>
#include <memory>
#include <new>

#include "ExportCall.h"
#include "base/Trace.h"
#include "service/CallbackSlot.h"
#include "service/SearchDevice.h"
#include "service/Service.h"
#include "service/SignalServ.h"
#include "service/Singleton.h"
#include "service/VekkoCrypto.h"
#include "zorvnet/ZorvNet.h"

namespace {

template <typename Fn>
int Guarded(Fn fn) noexcept {
  try {
    fn();
    return ZORVNET_OK;
  } catch (const std::bad_alloc&) {
    return ZORVNET_ERR_ALLOCATION;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

template <typename Fn>
int Guard(Fn fn) noexcept {
  const ExportCall call;
  if (!call) return ZORVNET_ERR_FAILED;
  return Guarded(fn);
}

}  // namespace

// Sockets need no start on this platform; the key-exchange library is (re)loaded with its key files.
int WINAPI ZORVNET_Initialize(int protocolMask) noexcept {
  return Guard([&] {
    CProtocolMgr::GetInstance().SetProtocol(protocolMask);
    // Connections ciphered already keep the binding they were keyed with; new ones take this one.
    CVekkoCrypto::Reload();
  });
}

// The pool stops only where the service object started it; with the object left in place, it stays
// stopped for the rest of the load.
int WINAPI ZORVNET_UnInitialize() noexcept {
  const ExportCall call;  // before the trace line below, whose sink the library's threads share
  if (!call) return ZORVNET_ERR_FAILED;
  // The pools cannot stop from one of their own threads, which is where every callback runs.
  if (AppCallbackScope::Active()) {
    DebugTrace("ZORVNET_UnInitialize refused inside a callback");
    return ZORVNET_ERR_FAILED;
  }
  return StopLibrary();
}

int StopLibrary() noexcept {
  // A caller that forgot to stop the services: their listeners would outlive the pool, and the
  // management thread would go on calling back after this returned.
  return Guarded([] {
    CSignalServ* server = LibraryInstance<CSignalServ>::Existing();
    if (server != nullptr) server->StopLoginService();
    if (CService* service = CService::Existing()) {
      service->StopMediaService();
      // Connections still bound when the pool stops end as at their release, while the
      // key-exchange library whose contexts they hold is still there to take them back.
      if (service->UnInitPools() != 0) {
        service->GetMediaServ().OnPoolStopped();
        if (server != nullptr) server->OnPoolStopped();
      }
    }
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
  int stopped = 1;
  const int rc = Guard([&] {
    if (CService* service = CService::Existing()) stopped = service->StopMediaService();
  });
  return rc == ZORVNET_OK && stopped != 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED;
}

int WINAPI ZORVNET_SetSearchCallBack(void* user, SearchDeviceCB fn) noexcept {
  return Guard([&] { CSearchDevice::GetInstance()->SetSearchCallBack(user, fn); });
}

int WINAPI ZORVNET_StartSearchDevice(std::uint16_t port) noexcept {
  return Guard([&] { CSearchDevice::GetInstance()->StartSearch(port); });
}

int WINAPI ZORVNET_StopSearchDevice() noexcept {
  int stopped = 1;
  const int rc = Guard([&] { stopped = CSearchDevice::GetInstance()->StopSearch(); });
  return rc != ZORVNET_OK ? rc : stopped == 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED;
}

int WINAPI ZORVNET_ChangeNetParam(std::uint16_t port, const char* text1, const char* text2, const char* text3,
                                  const char* text4, const DevNetParam* param) noexcept {
  int confirmed = 1;
  const int rc = Guard([&] {
    confirmed = CSearchDevice::GetInstance()->ChangeNetParam(port, text1, text2, text3, text4, param);
  });
  return rc != ZORVNET_OK ? ZORVNET_ERR_FAILED : confirmed;
}

// The probe is the caller's handle; without a place to put it the probe could never be closed.
int WINAPI ZORVNET_CheckDirectConnect(const char* address, int timeoutMs, void* user, DirectConnectCB fn,
                                      void** handle) noexcept {
  if (address == nullptr || handle == nullptr) return ZORVNET_ERR_ALLOCATION;
  CDirectConnect* probe = nullptr;
  const int rc = Guard([&] {
    auto made = std::make_unique<CDirectConnect>();
    made->Start(address, timeoutMs, user, fn);
    probe = made.release();
  });
  if (rc != ZORVNET_OK) return ZORVNET_ERR_ALLOCATION;
  *handle = probe;
  return ZORVNET_OK;
}

// From the probe's own callback the probe cannot wait for its thread: refused, the probe stays open.
int WINAPI ZORVNET_CloseDirectConnect(void* handle) noexcept {
  if (CDirectConnect::IsCurrentWorker(handle)) return ZORVNET_ERR_FAILED;
  return Guard([&] { delete static_cast<CDirectConnect*>(handle); });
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
