// The per-device queries: thin forwards to the login service and the traffic counter. Nothing is
// thrown across the boundary.
#include "ExportCall.h"
#include "service/CodecUtil.h"
#include "service/SignalServ.h"
#include "zorvnet/ZorvNet.h"

namespace {

// The query's own code, or 1 when it could not be asked.
template <typename Fn>
int Query(Fn fn) noexcept {
  // Lives until the function returns, so the library's gate is left only after fn has finished or
  // its exception has been caught below.
  const ExportCall call;
  if (!call) return ZORVNET_ERR_FAILED;
  try {
    return fn();
  } catch (...) {
    // An exception stops here because every export is noexcept: one that got past would end the
    // whole program.
    return ZORVNET_ERR_FAILED;
  }
}

}  // namespace

// The service answers non-zero for online, which becomes ZORVNET_OK. An offline device, a null id
// and a closed gate all read as ZORVNET_ERR_FAILED.
int WINAPI ZORVNET_CheckDevOnline(const char* deviceId) noexcept {
  if (deviceId == nullptr) return ZORVNET_ERR_FAILED;
  return Query(
      [&] { return CSignalServ::GetInstance()->CheckDevOnline(deviceId) != 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED; });
}

int WINAPI ZORVNET_GetLastestState(const char* deviceId, VehicleState* state) noexcept {
  if (deviceId == nullptr || state == nullptr) return ZORVNET_ERR_FAILED;
  return Query([&] {
    return CSignalServ::GetInstance()->GetLastestState(deviceId, state) != 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED;
  });
}

int WINAPI ZORVNET_Get808TerminaInfo(const char* deviceId, Jt808TerminalInfo* info) noexcept {
  if (deviceId == nullptr || info == nullptr) return ZORVNET_ERR_FAILED;
  return Query([&] {
    return CSignalServ::GetInstance()->GetTerminalInfo(deviceId, info) != 0 ? ZORVNET_OK : ZORVNET_ERR_FAILED;
  });
}

// Query's code is dropped, so the caller gets ZORVNET_OK even when the gate was closed or the
// service threw.
int WINAPI ZORVNET_AddVehicleState(const char* deviceId, VehicleState* state, int protocolType) noexcept {
  Query([&] {
    CSignalServ::GetInstance()->AddVehicleState(deviceId, state, protocolType);
    return ZORVNET_OK;
  });
  return ZORVNET_OK;
}

int WINAPI ZORVNET_SetAlarmSvrAddr(const char* address, int port) noexcept {
  Query([&] {
    CSignalServ::GetInstance()->SetAlarmSvrAddr(address, port);
    return ZORVNET_OK;
  });
  return ZORVNET_OK;
}

int WINAPI ZORVNET_SetMediaSvrAddr(const char* address, int port) noexcept {
  Query([&] {
    CSignalServ::GetInstance()->SetMediaSvrAddr(address, port);
    return ZORVNET_OK;
  });
  return ZORVNET_OK;
}

int WINAPI ZORVNET_GetDevFlow(const char* deviceId, DWORD* bytes) noexcept {
  // Null arguments also answer ZORVNET_OK, with nothing written; the code alone never tells
  // whether bytes was filled, since GetFlow's result is dropped too.
  if (deviceId == nullptr || bytes == nullptr) return ZORVNET_OK;
  Query([&] { return CDevFlowMgr::GetInstance().GetFlow(deviceId, bytes); });
  return ZORVNET_OK;
}

// Ignores its arguments and touches no library object, so it needs no ExportCall.
int WINAPI ZORVNET_SetDevLoginUsr(const char*, const char*, int) noexcept { return ZORVNET_OK; }
