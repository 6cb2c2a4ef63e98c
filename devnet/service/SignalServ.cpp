#include "service/SignalServ.h"

#include "base/LogWriter.h"
#include "service/Singleton.h"

CSignalServ* CSignalServ::GetInstance() { return &LibraryInstance<CSignalServ>::Get(); }

LogWriter* CSignalServ::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

void CSignalServ::SetOfflineTimeout(int milliseconds) {
  if (milliseconds >= static_cast<int>(kMinOfflineTimeoutMs) && milliseconds <= static_cast<int>(kMaxOfflineTimeoutMs))
    offlineTimeout_ = static_cast<DWORD>(milliseconds);
}

// ---- Registrations ----

#define ZORVNET_SETTER(Name, Type, slot)            \
  int CSignalServ::Set##Name(void* user, Type fn) { \
    slot.Set(user, fn);                             \
    return 1;                                       \
  }
ZORVNET_SETTER(DevLoginCB, DevLoginCB, devLogin_)
ZORVNET_SETTER(DevLoginExCB, DevLoginExCB, devLoginEx_)
ZORVNET_SETTER(DevLogoutCB, DevLogoutCB, devLogout_)
ZORVNET_SETTER(CheckAuthSerialCB, CheckAuthSerialCB, checkAuthSerial_)
ZORVNET_SETTER(DevRegisterCB, DevRegisterCB, devRegister_)
ZORVNET_SETTER(DevUnRegisterCB, DevUnRegisterCB, devUnRegister_)
ZORVNET_SETTER(VehicleRunningCB, VehicleRunningCB, vehicleRunning_)
ZORVNET_SETTER(VehicleStateExDataCB, VehicleStateExDataCB, vehicleStateExData_)
ZORVNET_SETTER(TransparentPortCB, TransparentPortCB, transparentPort_)
ZORVNET_SETTER(DeviceNotifyCB, DeviceNotifyCB, deviceNotify_)
ZORVNET_SETTER(AlarmServiceCB, AlarmServiceCB, alarmService_)
ZORVNET_SETTER(DevPictureDataCB, DevPictureDataCB, devPictureData_)
ZORVNET_SETTER(DevMediaDataCB, DevMediaDataCB, devMediaData_)
ZORVNET_SETTER(DevSourcePackCB, DevSourcePackCB, devSourcePack_)
ZORVNET_SETTER(ReadDownFileInfoCB, ReadDownFileInfoCB, readDownFileInfo_)
ZORVNET_SETTER(DownFileCompleteCB, DownFileCompleteCB, downFileComplete_)
ZORVNET_SETTER(HardwareStatusCB, HardwareStatusCB, hardwareStatus_)
ZORVNET_SETTER(NetworkStatusCB, NetworkStatusCB, networkStatus_)
ZORVNET_SETTER(ConfigurationCB, ConfigurationCB, configuration_)
#undef ZORVNET_SETTER

// ---- Invokers ----

int CSignalServ::CBDevLogin(DevLoginInfo* info, char* peerIp, int peerPort, VehicleState* state, char* scratch1,
                            char* scratch2, BYTE netType, const char* loginName, char* inOut,
                            ZorvAppHandle* appHandle) {
  // Nothing registered: every login is refused.
  return devLogin_.Call(0, info, peerIp, peerPort, state, scratch1, scratch2, netType, loginName, inOut, appHandle);
}

void CSignalServ::CBDevDisOnline(const char* deviceId, VehicleState* state, ZorvAppHandle appHandle, int deleteFlag) {
  Log()->WriteLog(1, "CSignalServ::CBDevDisOnline %s, Delete:%d", deviceId != nullptr ? deviceId : "", deleteFlag);
  devLogout_.Notify(deviceId, state, appHandle, deleteFlag);
}

int CSignalServ::CBCheckAuthSerial(ZorvAppHandle appHandle, BYTE protocolType, BYTE factoryCode, const char* deviceId,
                                   const char* serial) {
  return checkAuthSerial_.Call(1, appHandle, protocolType, factoryCode, deviceId, serial);
}

void CSignalServ::CBDevRegister(DevLoginInfo* info, DWORD* result) { devRegister_.Notify(info, result); }

void CSignalServ::CBDevUnRegister(DevLoginInfo* info) { devUnRegister_.Notify(info); }

void CSignalServ::CBVehicleRunning(ZorvAppHandle appHandle, const char* deviceId, VehicleState* state) {
  ++positionCount_;  // every report counts, also when nobody listens
  vehicleRunning_.Notify(appHandle, deviceId, state);
}

void CSignalServ::CBVehicleStateExData(ZorvAppHandle appHandle, void* exData) {
  vehicleStateExData_.Notify(appHandle, exData);
}

void CSignalServ::CBTransparentPort(ZorvAppHandle appHandle, const char* deviceId, DWORD* packedTime, int kind,
                                    const BYTE* data, int length) {
  transparentPort_.Notify(appHandle, deviceId, packedTime, kind, data, length);
}

void CSignalServ::CBDeviceNotify(ZorvAppHandle appHandle, const char* deviceId, int kind, sockaddr_in* address,
                                 DWORD value) {
  deviceNotify_.Notify(appHandle, deviceId, kind, address, value);
}

int CSignalServ::CBAlarmService(ZorvAppHandle appHandle, const char* deviceId, DevAlarmRecord* alarm) {
  return alarmService_.Call(1, appHandle, deviceId, alarm);
}

void CSignalServ::CBDevPictureData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                   void* packetHead) {
  devPictureData_.Notify(appHandle, deviceId, data, length, packetHead);
}

void CSignalServ::CBDevMediaData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                 void* mediaInfo, VehicleState* state) {
  devMediaData_.Notify(appHandle, deviceId, data, length, mediaInfo, state);
}

void CSignalServ::CBDevSourcePack(const char* deviceId, int protocolType, const BYTE* packet, int length) {
  devSourcePack_.Notify(deviceId, protocolType, packet, length);
}

int CSignalServ::CBReadDownFileInfo(ZorvAppHandle appHandle, const char* deviceId, void* record) {
  return readDownFileInfo_.Call(0, appHandle, deviceId, record);
}

void CSignalServ::CBDownFileComplete(ZorvAppHandle appHandle, const char* deviceId, DWORD value1, DWORD value2,
                                     DWORD value3) {
  downFileComplete_.Notify(appHandle, deviceId, value1, value2, value3);
}

void CSignalServ::CBHardwareStatus(ZorvAppHandle appHandle, const char* deviceId, void* record) {
  hardwareStatus_.Notify(appHandle, deviceId, record);
}

void CSignalServ::CBNetworkStatus(ZorvAppHandle appHandle, const char* deviceId, DevLoginInfo* info, BYTE netType,
                                  char* netName) {
  networkStatus_.Notify(appHandle, deviceId, info, netType, netName);
}

void CSignalServ::CBConfiguration(ZorvAppHandle appHandle, const char* deviceId, int kind, void* received,
                                  void* answer) {
  configuration_.Notify(appHandle, deviceId, kind, received, answer);
}
