// The login service of the device library. Here: the application's signalling callbacks with their
// invokers, the offline time-out and the position counter.
#pragma once

#include <atomic>
#include <cstdint>

#include "service/CallbackSlot.h"
#include "zorvnet/ZorvNet.h"

class LogWriter;

class CSignalServ {
 public:
  static constexpr DWORD kDefaultOfflineTimeoutMs = 180000;
  static constexpr DWORD kMinOfflineTimeoutMs = 30000;
  static constexpr DWORD kMaxOfflineTimeoutMs = 1800000;

  // Lines go to `log`, or to the module's writer when it is null.
  explicit CSignalServ(LogWriter* log = nullptr) : log_(log) {}
  virtual ~CSignalServ() = default;
  CSignalServ(const CSignalServ&) = delete;
  CSignalServ& operator=(const CSignalServ&) = delete;

  // The library's object, made on first use.
  static CSignalServ* GetInstance();

  // Kept only from 30000 to 1800000 ms; other values change nothing.
  void SetOfflineTimeout(int milliseconds);
  DWORD GetOfflineTimeout() const { return offlineTimeout_.load(); }
  // VehicleRunningCB invocations so far; never reset.
  DWORD GetPositionCount() const { return positionCount_.load(); }

  // Registrations: each replaces its pair and returns 1.
  int SetDevLoginCB(void* user, DevLoginCB fn);
  int SetDevLoginExCB(void* user, DevLoginExCB fn);
  int SetDevLogoutCB(void* user, DevLogoutCB fn);
  int SetCheckAuthSerialCB(void* user, CheckAuthSerialCB fn);
  int SetDevRegisterCB(void* user, DevRegisterCB fn);
  int SetDevUnRegisterCB(void* user, DevUnRegisterCB fn);
  int SetVehicleRunningCB(void* user, VehicleRunningCB fn);
  int SetVehicleStateExDataCB(void* user, VehicleStateExDataCB fn);
  int SetTransparentPortCB(void* user, TransparentPortCB fn);
  int SetDeviceNotifyCB(void* user, DeviceNotifyCB fn);
  int SetAlarmServiceCB(void* user, AlarmServiceCB fn);
  int SetDevPictureDataCB(void* user, DevPictureDataCB fn);
  int SetDevMediaDataCB(void* user, DevMediaDataCB fn);
  int SetDevSourcePackCB(void* user, DevSourcePackCB fn);
  int SetReadDownFileInfoCB(void* user, ReadDownFileInfoCB fn);
  int SetDownFileCompleteCB(void* user, DownFileCompleteCB fn);
  int SetHardwareStatusCB(void* user, HardwareStatusCB fn);
  int SetNetworkStatusCB(void* user, NetworkStatusCB fn);
  int SetConfigurationCB(void* user, ConfigurationCB fn);
  DevLoginExCB GetDevLoginExCB() const { return devLoginEx_.Function(); }

  // Invokers: the callback's arguments without the user value. With nothing registered, those
  // with a result give the default the caller relies on.
  int CBDevLogin(DevLoginInfo* info, char* peerIp, int peerPort, VehicleState* state, char* scratch1, char* scratch2,
                 BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle);  // 0
  void CBDevDisOnline(const char* deviceId, VehicleState* state, ZorvAppHandle appHandle, int deleteFlag);
  int CBCheckAuthSerial(ZorvAppHandle appHandle, BYTE protocolType, BYTE factoryCode, const char* deviceId,
                        const char* serial);  // 1
  void CBDevRegister(DevLoginInfo* info, DWORD* result);
  void CBDevUnRegister(DevLoginInfo* info);
  void CBVehicleRunning(ZorvAppHandle appHandle, const char* deviceId, VehicleState* state);
  void CBVehicleStateExData(ZorvAppHandle appHandle, void* exData);
  void CBTransparentPort(ZorvAppHandle appHandle, const char* deviceId, DWORD* packedTime, int kind, const BYTE* data,
                         int length);
  void CBDeviceNotify(ZorvAppHandle appHandle, const char* deviceId, int kind, sockaddr_in* address, DWORD value);
  int CBAlarmService(ZorvAppHandle appHandle, const char* deviceId, DevAlarmRecord* alarm);  // 1
  void CBDevPictureData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length, void* packetHead);
  void CBDevMediaData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length, void* mediaInfo,
                      VehicleState* state);
  void CBDevSourcePack(const char* deviceId, int protocolType, const BYTE* packet, int length);
  int CBReadDownFileInfo(ZorvAppHandle appHandle, const char* deviceId, void* record);  // 0
  void CBDownFileComplete(ZorvAppHandle appHandle, const char* deviceId, DWORD value1, DWORD value2, DWORD value3);
  void CBHardwareStatus(ZorvAppHandle appHandle, const char* deviceId, void* record);
  void CBNetworkStatus(ZorvAppHandle appHandle, const char* deviceId, DevLoginInfo* info, BYTE netType, char* netName);
  void CBConfiguration(ZorvAppHandle appHandle, const char* deviceId, int kind, void* received, void* answer);

 private:
  LogWriter* Log() const;

  LogWriter* const log_;
  std::atomic<DWORD> offlineTimeout_{kDefaultOfflineTimeoutMs};
  std::atomic<DWORD> positionCount_{0};

  CallbackSlot<DevLoginCB> devLogin_;
  CallbackSlot<DevLoginExCB> devLoginEx_;
  CallbackSlot<DevLogoutCB> devLogout_;
  CallbackSlot<CheckAuthSerialCB> checkAuthSerial_;
  CallbackSlot<DevRegisterCB> devRegister_;
  CallbackSlot<DevUnRegisterCB> devUnRegister_;
  CallbackSlot<VehicleRunningCB> vehicleRunning_;
  CallbackSlot<VehicleStateExDataCB> vehicleStateExData_;
  CallbackSlot<TransparentPortCB> transparentPort_;
  CallbackSlot<DeviceNotifyCB> deviceNotify_;
  CallbackSlot<AlarmServiceCB> alarmService_;
  CallbackSlot<DevPictureDataCB> devPictureData_;
  CallbackSlot<DevMediaDataCB> devMediaData_;
  CallbackSlot<DevSourcePackCB> devSourcePack_;
  CallbackSlot<ReadDownFileInfoCB> readDownFileInfo_;
  CallbackSlot<DownFileCompleteCB> downFileComplete_;
  CallbackSlot<HardwareStatusCB> hardwareStatus_;
  CallbackSlot<NetworkStatusCB> networkStatus_;
  CallbackSlot<ConfigurationCB> configuration_;
};
