// What a device's parser and the media layer's requests ask of the login service: the events a device
// raises (its login, its reports and answers, each handed on to the application's callback), the login
// records and the way to a logged-in device, and the settings told to devices. The login service
// (CSignalServ) implements it; parsers and requests know the service only through it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "zorvnet/ZorvNet.h"

class C808Config;
class CDeviceLogin;
class CNetConnect;
class CSignParseBase;
struct NetIOBuffer;

class CDeviceEvents {
 public:
  // The section of libzorvnet.ini that the service and the media layer read.
  static constexpr std::string_view kIniSection = "CONFIG";

  virtual ~CDeviceEvents() = default;

  // ---- Logins and the way to a device ----
  // Logs a device in through DevLoginCB; *record receives its record with one reference (also after a
  // refusal). The result is DevLoginCB's.
  virtual int OnDeviceReg(const sockaddr_in* peer, const char* deviceId, DevLoginInfo* info, VehicleState* state,
                          BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle,
                          CDeviceLogin** record, int protocolType, CNetConnect* connection,
                          CSignParseBase* parser) = 0;
  // With one reference added, or null.
  virtual CDeviceLogin* FindDeviceLogin(std::string_view deviceId) = 0;
  // The bound connection with one reference added, when it is UDP or a TCP connection of this
  // protocol; else null.
  virtual CNetConnect* GetDeviceConn(CDeviceLogin* record, int protocolType) = 0;
  // 1 when the buffer went to the device's connection; the buffer is never the caller's again.
  virtual int Send2Device(CDeviceLogin* record, NetIOBuffer* buffer, int protocolType) = 0;

  // ---- Settings ----
  virtual std::string IniPath() const = 0;
  virtual int GetSameAuthentication() const = 0;
  virtual std::string GetAuthentication() const = 0;
  virtual int GetReadTerminal() const = 0;
  virtual C808Config& Get808Config() = 0;
  virtual std::string GetAlarmSvrAddr() const = 0;
  virtual WORD GetAlarmSvrPort() const = 0;
  virtual std::string GetMediaSvrAddr() const = 0;
  virtual WORD GetMediaSvrPort() const = 0;

  // ---- The application's callbacks, without the user value ----
  // With nothing registered, those with a result give the default the caller relies on.
  virtual void CBDevDisOnline(const char* deviceId, VehicleState* state, ZorvAppHandle appHandle, int deleteFlag) = 0;
  virtual int CBCheckAuthSerial(ZorvAppHandle appHandle, BYTE protocolType, BYTE factoryCode, const char* deviceId,
                                const char* serial) = 0;  // 1
  virtual void CBDevRegister(DevLoginInfo* info, DWORD* result) = 0;
  virtual void CBDevUnRegister(DevLoginInfo* info) = 0;
  virtual void CBVehicleRunning(ZorvAppHandle appHandle, const char* deviceId, VehicleState* state) = 0;
  virtual void CBVehicleStateExData(ZorvAppHandle appHandle, void* exData) = 0;
  virtual void CBTransparentPort(ZorvAppHandle appHandle, const char* deviceId, DWORD* packedTime, int kind,
                                 const BYTE* data, int length) = 0;
  virtual void CBDeviceNotify(ZorvAppHandle appHandle, const char* deviceId, int kind, sockaddr_in* address,
                              DWORD value) = 0;
  virtual int CBAlarmService(ZorvAppHandle appHandle, const char* deviceId, DevAlarmRecord* alarm) = 0;  // 1
  virtual void CBDevPictureData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                void* packetHead) = 0;
  virtual void CBDevMediaData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                              void* mediaInfo, VehicleState* state) = 0;
  virtual void CBDevSourcePack(const char* deviceId, int protocolType, const BYTE* packet, int length) = 0;
  virtual int CBReadDownFileInfo(ZorvAppHandle appHandle, const char* deviceId, void* record) = 0;  // 0
  virtual void CBDownFileComplete(ZorvAppHandle appHandle, const char* deviceId, DWORD value1, DWORD value2,
                                  DWORD value3) = 0;
  virtual void CBHardwareStatus(ZorvAppHandle appHandle, const char* deviceId, void* record) = 0;
  virtual void CBNetworkStatus(ZorvAppHandle appHandle, const char* deviceId, DevLoginInfo* info, BYTE netType,
                               char* netName) = 0;
  virtual void CBConfiguration(ZorvAppHandle appHandle, const char* deviceId, int kind, void* received,
                               void* answer) = 0;
};

// The library's login service, made on first use: where a request made without a service goes. The
// service defines it.
CDeviceEvents* LibraryDeviceEvents();
