// libzorvnet: the device network library. Recorders and trackers connect to its login service and
// speak one of several signalling protocols; the caller hears of logins, positions and alarms
// through callbacks and reaches the devices through handles.
//
// Callbacks run on the library's threads, possibly on several at once. Each is registered as a pair
// (user value, function); the user value comes back as the last argument. A registration replaces
// the earlier pair as one unit and may be made at any time; a null function switches it off.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "compat/Platform.h"
#include "merrow/ZorvConvert.h"  // VehicleState

// Results shared by the exports.
enum : int {
  ZORVNET_OK = 0,
  // A null handle of the parameter, snapshot and talkback families (but their Close exports); a
  // service that failed to start; a device that is not online or not found; an operation that a
  // session does not support.
  ZORVNET_ERR_FAILED = 1,
  // A null handle of any other family and of every Close export; an operation the library does not
  // offer; no request builder for the device's protocol.
  ZORVNET_ERR_NOT_OFFERED = 2,
  ZORVNET_ERR_NOT_LOGGED_IN = 6,  // also: a talkback session with the same key is open
  ZORVNET_ERR_OPEN_REFUSED = 7,   // a session with the same key is open, or the kind is not offered
  ZORVNET_ERR_ALLOCATION = 8,
};

// Device protocols. Bit n of the protocol mask enables type n; 11 to 15 are not used.
enum : int {
  ZORV_PROTOCOL_TYPE_RXV = 1,
  ZORV_PROTOCOL_TYPE_QVT = 2,
  ZORV_PROTOCOL_TYPE_TQ = 3,
  ZORV_PROTOCOL_TYPE_HANV = 4,
  ZORV_PROTOCOL_TYPE_GOOME = 5,
  ZORV_PROTOCOL_TYPE_JT808 = 6,
  ZORV_PROTOCOL_TYPE_RM = 7,
  ZORV_PROTOCOL_TYPE_YD = 8,
  ZORV_PROTOCOL_TYPE_UNIMV = 9,
  ZORV_PROTOCOL_TYPE_BSJ = 10,
  ZORV_PROTOCOL_TYPE_QDL = 16,
};

// What a device said about itself at login or registration; kept per device and handed to the
// login callback. 172 bytes, texts zero-terminated and zero-padded; a field that the device's
// protocol does not fill is 0.
struct DevLoginInfo {
  char description[64];
  char terminal[32];  // JT/T 808: the terminal id
  char deviceId[32];  // the key of the device's login record
  BYTE infoFlag;
  BYTE factoryCode;
  BYTE secondCode;  // JT/T 808: the response mode
  BYTE flag1;
  BYTE flag2;
  BYTE deviceClass;
  BYTE protocolType;  // ZORV_PROTOCOL_TYPE_
  BYTE channels;      // bits 0-4: video channels; bits 5-7: model variant
  char plate[34];
  BYTE plateColour;  // bits 1-7: the JT/T 808 plate colour code
  BYTE timeZone;     // bit 0: zone valid; bits 1-7: the zone
};
static_assert(sizeof(DevLoginInfo) == 172);
static_assert(offsetof(DevLoginInfo, description) == 0);
static_assert(offsetof(DevLoginInfo, terminal) == 64);
static_assert(offsetof(DevLoginInfo, deviceId) == 96);
static_assert(offsetof(DevLoginInfo, infoFlag) == 128);
static_assert(offsetof(DevLoginInfo, factoryCode) == 129);
static_assert(offsetof(DevLoginInfo, secondCode) == 130);
static_assert(offsetof(DevLoginInfo, flag1) == 131);
static_assert(offsetof(DevLoginInfo, flag2) == 132);
static_assert(offsetof(DevLoginInfo, deviceClass) == 133);
static_assert(offsetof(DevLoginInfo, protocolType) == 134);
static_assert(offsetof(DevLoginInfo, channels) == 135);
static_assert(offsetof(DevLoginInfo, plate) == 136);
static_assert(offsetof(DevLoginInfo, plateColour) == 170);
static_assert(offsetof(DevLoginInfo, timeZone) == 171);

// What a media session's status callback reports, with a parameter.
enum : int {
  ZORV_MEDIA_STARTED = 0,    // the media connection attached (both, where a session needs two)
  ZORV_MEDIA_NOTICE = -1,    // 11: the device refused the connection; an upload: the device's result code
  ZORV_MEDIA_LOST = -2,      // the media connection was lost before the session finished; once per attachment
  ZORV_MEDIA_FINISHED = -3,  // the transfer or talk ended normally
};

// An alarm or event of a device, handed to AlarmServiceCB and read during the call only. 716 bytes,
// little-endian; the raiser zero-fills it, so what an alarm type does not use is 0.
struct DevAlarmRecord {
  char alarmKey[36];         // a 32-digit hexadecimal GUID text, or the device's own alarm id
  VehicleState state;        // the state that goes with the alarm
  DWORD dateTime;            // packed date-time of the alarm
  std::int16_t alarmType;    // an end event's code is its begin event's + 50
  std::uint16_t subValue;    // by alarm type
  std::int32_t param[4];     // parameters 1 to 4, by alarm type
  char text1[264];           // texts at most 255 characters
  char text2[256];
  std::int16_t beginType;    // the begin event's type, for a begin and for its end event
  BYTE reserved[62];
};
static_assert(sizeof(DevAlarmRecord) == 716);
static_assert(offsetof(DevAlarmRecord, alarmKey) == 0);
static_assert(offsetof(DevAlarmRecord, state) == 36);
static_assert(offsetof(DevAlarmRecord, dateTime) == 108);
static_assert(offsetof(DevAlarmRecord, alarmType) == 112);
static_assert(offsetof(DevAlarmRecord, subValue) == 114);
static_assert(offsetof(DevAlarmRecord, param) == 116);
static_assert(offsetof(DevAlarmRecord, text1) == 132);
static_assert(offsetof(DevAlarmRecord, text2) == 396);
static_assert(offsetof(DevAlarmRecord, beginType) == 652);
static_assert(offsetof(DevAlarmRecord, reserved) == 654);

// A JT/T 808 terminal's registration, as ZORVNET_Get808TerminaInfo returns it. 160 bytes, packed;
// texts zero-terminated.
#pragma pack(push, 1)
struct Jt808TerminalInfo {
  std::uint16_t province;
  std::uint16_t city;
  char manufacturer[12];  // the 5-byte id as 10 upper-case hexadecimal digits
  char model[24];
  char terminalId[24];
  BYTE plateColour;
  char plate[95];
};
#pragma pack(pop)
static_assert(sizeof(Jt808TerminalInfo) == 160);
static_assert(offsetof(Jt808TerminalInfo, province) == 0);
static_assert(offsetof(Jt808TerminalInfo, city) == 2);
static_assert(offsetof(Jt808TerminalInfo, manufacturer) == 4);
static_assert(offsetof(Jt808TerminalInfo, model) == 16);
static_assert(offsetof(Jt808TerminalInfo, terminalId) == 40);
static_assert(offsetof(Jt808TerminalInfo, plateColour) == 64);
static_assert(offsetof(Jt808TerminalInfo, plate) == 65);

// A device's hardware status, as HardwareStatusCB hands it and ZORVNET_ReadDeviceStatus fills it.
// 380 bytes, packed, little-endian; texts zero-terminated. The values are the device's status
// fields passed through; `statusN` names the N-th field of the device's status list.
#pragma pack(push, 1)
struct DeviceStatusDisk {
  DWORD total;  // bits 0-23
  DWORD free;
};
struct DeviceStatusRecord {
  char text3[64];
  char text22[64];  // only from a list of more than 50 fields
  BYTE reserved0[4];
  BYTE diskCount;  // at most 8: the entries below
  BYTE status4;
  BYTE reserved1[38];
  std::int32_t status9;
  std::int32_t status10;
  std::int32_t status11;
  char text12[32];
  std::int32_t status13;
  char text14[32];
  std::int32_t status15;
  char text16[32];
  DeviceStatusDisk disks[8];
  std::int32_t status5;
  std::int32_t status6;
  std::int32_t status17;
  std::int32_t status20;  // this and the next only from a list of at least 50 fields
  std::int32_t status21;
  BYTE diskCount2;
  BYTE reserved2[7];
};
#pragma pack(pop)
static_assert(sizeof(DeviceStatusRecord) == 380);
static_assert(offsetof(DeviceStatusRecord, text22) == 64);
static_assert(offsetof(DeviceStatusRecord, diskCount) == 132);
static_assert(offsetof(DeviceStatusRecord, status4) == 133);
static_assert(offsetof(DeviceStatusRecord, status9) == 172);
static_assert(offsetof(DeviceStatusRecord, status10) == 176);
static_assert(offsetof(DeviceStatusRecord, status11) == 180);
static_assert(offsetof(DeviceStatusRecord, text12) == 184);
static_assert(offsetof(DeviceStatusRecord, status13) == 216);
static_assert(offsetof(DeviceStatusRecord, text14) == 220);
static_assert(offsetof(DeviceStatusRecord, status15) == 252);
static_assert(offsetof(DeviceStatusRecord, text16) == 256);
static_assert(offsetof(DeviceStatusRecord, disks) == 288);
static_assert(offsetof(DeviceStatusRecord, status5) == 352);
static_assert(offsetof(DeviceStatusRecord, status6) == 356);
static_assert(offsetof(DeviceStatusRecord, status17) == 360);
static_assert(offsetof(DeviceStatusRecord, status20) == 364);
static_assert(offsetof(DeviceStatusRecord, status21) == 368);
static_assert(offsetof(DeviceStatusRecord, diskCount2) == 372);

// The file a device asks to upload, as ReadDownFileInfoCB fills it (zeroed before the call). 660
// bytes, packed; the meaning of the values and texts is the application's, the library carries them.
#pragma pack(push, 1)
struct DownFileInfoRecord {
  std::int32_t value0;
  char text4[256];
  std::int32_t value260;
  char text264[256];
  char text520[64];
  std::uint16_t value584;
  BYTE reserved[2];
  char text588[72];
};
#pragma pack(pop)
static_assert(sizeof(DownFileInfoRecord) == 660);
static_assert(offsetof(DownFileInfoRecord, text4) == 4);
static_assert(offsetof(DownFileInfoRecord, value260) == 260);
static_assert(offsetof(DownFileInfoRecord, text264) == 264);
static_assert(offsetof(DownFileInfoRecord, text520) == 520);
static_assert(offsetof(DownFileInfoRecord, value584) == 584);
static_assert(offsetof(DownFileInfoRecord, text588) == 588);

// The items of a JT/T 808 location report that alarms carry further: over-speed (0x11), area or
// route entry and exit (0x12) and road-section driving time (0x13). 260 bytes; zeroed first.
struct Jt808LocationExtras {
  enum : DWORD { kOverSpeed = 1u << 0, kAreaEntryExit = 1u << 1, kSectionTime = 1u << 2 };
  DWORD flags;
  std::int32_t overSpeedType;  // 0 none, else the area or route kind
  DWORD overSpeedAreaId;
  DWORD unused1[2];
  std::int32_t areaType;
  DWORD areaId;
  std::int32_t areaDirection;
  DWORD unused2;
  DWORD sectionId;
  DWORD drivingTime;
  std::int32_t sectionResult;
  BYTE reserved[212];
};
static_assert(sizeof(Jt808LocationExtras) == 260);
static_assert(offsetof(Jt808LocationExtras, flags) == 0);
static_assert(offsetof(Jt808LocationExtras, overSpeedType) == 4);
static_assert(offsetof(Jt808LocationExtras, overSpeedAreaId) == 8);
static_assert(offsetof(Jt808LocationExtras, areaType) == 20);
static_assert(offsetof(Jt808LocationExtras, areaId) == 24);
static_assert(offsetof(Jt808LocationExtras, areaDirection) == 28);
static_assert(offsetof(Jt808LocationExtras, sectionId) == 36);
static_assert(offsetof(Jt808LocationExtras, drivingTime) == 40);
static_assert(offsetof(Jt808LocationExtras, sectionResult) == 44);

// The application's handle of a device: whatever DevLoginCB wrote, pointer-sized.
typedef std::intptr_t ZorvAppHandle;

extern "C" {
// Non-zero accepts the login. `appHandle` holds the handle of an earlier login of the same device
// (else 0) and receives the application's handle. `peerIp` is a 32-byte buffer; the scratch buffers
// are 32 zeroed bytes whose contents are ignored; `inOut` holds up to 511 characters that some
// protocols send back to the device.
typedef int(CALLBACK* DevLoginCB)(DevLoginInfo* info, char* peerIp, int peerPort, VehicleState* state, char* scratch1,
                                  char* scratch2, BYTE netType, const char* loginName, char* inOut,
                                  ZorvAppHandle* appHandle, void* user);
// Stored only: no device protocol logs in through it.
typedef int(CALLBACK* DevLoginExCB)(DevLoginInfo* info, char* peerIp, int peerPort, DWORD value1, DWORD value2,
                                    DWORD value3, DWORD value4, BYTE byteValue, DWORD value5, ZorvAppHandle* appHandle,
                                    void* user);
// deleteFlag 0: the device went offline and its record stays; 1: the record is being deleted.
typedef void(CALLBACK* DevLogoutCB)(const char* deviceId, VehicleState* state, ZorvAppHandle appHandle, int deleteFlag,
                                    void* user);
// The result is what the device is answered.
typedef int(CALLBACK* CheckAuthSerialCB)(ZorvAppHandle appHandle, BYTE protocolType, BYTE factoryCode,
                                         const char* deviceId, const char* serial, void* user);
// The low byte of *result (0 on entry) is the registration result sent to the terminal; 0 is success.
typedef void(CALLBACK* DevRegisterCB)(DevLoginInfo* info, DWORD* result, void* user);
typedef void(CALLBACK* DevUnRegisterCB)(DevLoginInfo* info, void* user);
typedef void(CALLBACK* VehicleRunningCB)(ZorvAppHandle appHandle, const char* deviceId, VehicleState* state,
                                         void* user);
// `exData`: device id (32 characters), packed date-time, the value 1, then the location extras.
typedef void(CALLBACK* VehicleStateExDataCB)(ZorvAppHandle appHandle, void* exData, void* user);
typedef void(CALLBACK* TransparentPortCB)(ZorvAppHandle appHandle, const char* deviceId, DWORD* packedTime, int kind,
                                          const BYTE* data, int length, void* user);
typedef void(CALLBACK* DeviceNotifyCB)(ZorvAppHandle appHandle, const char* deviceId, int kind, sockaddr_in* address,
                                       DWORD value, void* user);
// The result goes back to whoever raised the alarm.
typedef int(CALLBACK* AlarmServiceCB)(ZorvAppHandle appHandle, const char* deviceId, DevAlarmRecord* alarm, void* user);
typedef void(CALLBACK* DevPictureDataCB)(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                         void* packetHead, void* user);
// `mediaInfo`: the 8-byte JT/T 808 multimedia record.
typedef void(CALLBACK* DevMediaDataCB)(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                       void* mediaInfo, VehicleState* state, void* user);
typedef void(CALLBACK* DevSourcePackCB)(const char* deviceId, int protocolType, const BYTE* packet, int length,
                                        void* user);
// Non-zero: the record it filled is sent to the device as success.
typedef int(CALLBACK* ReadDownFileInfoCB)(ZorvAppHandle appHandle, const char* deviceId, void* record, void* user);
typedef void(CALLBACK* DownFileCompleteCB)(ZorvAppHandle appHandle, const char* deviceId, DWORD value1, DWORD value2,
                                           DWORD value3, void* user);
typedef void(CALLBACK* HardwareStatusCB)(ZorvAppHandle appHandle, const char* deviceId, void* record, void* user);
// `netName`: a 32-byte text.
typedef void(CALLBACK* NetworkStatusCB)(ZorvAppHandle appHandle, const char* deviceId, DevLoginInfo* info, BYTE netType,
                                        char* netName, void* user);
// `received` and `answer`: a 32-bit length followed by 1024 bytes.
typedef void(CALLBACK* ConfigurationCB)(ZorvAppHandle appHandle, const char* deviceId, int kind, void* received,
                                        void* answer, void* user);
// `deviceId`: a zeroed 64-byte buffer that receives the device id of a matching session.
typedef void(CALLBACK* MediaServiceCB)(const char* sessionKey, int channel, int stream, char* deviceId, void* user);
// `deviceId`: an 80-byte buffer. 0 refuses the file; otherwise *result decides (0 accepts).
typedef int(CALLBACK* MediaDownFileCB)(const char* sessionKey, DWORD value, const char* fileName, char* deviceId,
                                       int* result, void* user);
// A media session's status (ZORV_MEDIA_) and its parameter.
typedef void(CALLBACK* MediaMsgCB)(int status, int parameter, void* user);
// A media session's data; the kinds are the session's.
typedef void(CALLBACK* MediaDataCB)(const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh, void* user);
}

// Sets the protocol mask and loads the key-exchange library "vekko-crypto/vekko-crypto.so" beside this
// library with its key files (a second call reloads them). 0, also when there is no such library.
OSTREL_API int WINAPI ZORVNET_Initialize(int protocolMask) noexcept;
// Stops the connection pool where a service started it (it then stays stopped until the library is
// loaded again) and unloads the key-exchange library. Stop the services first. 0; 1, with nothing
// stopped, from inside one of the library's callbacks.
OSTREL_API int WINAPI ZORVNET_UnInitialize() noexcept;
// Which device protocols new connections may speak; bits 11 to 15 and above 16 are kept but enable
// nothing. Any time.
OSTREL_API int WINAPI ZORVNET_SetEnableProtocol(int protocolMask) noexcept;
// Kept only from 30000 to 1800000 ms (default 180000); other values change nothing.
OSTREL_API int WINAPI ZORVNET_SetOfflineTimeout(int milliseconds) noexcept;

// The login service: TCP and UDP listeners for device signalling on every local address (and the
// extra ports of libzorvnet.ini), and the management thread. 0 when both listeners are bound; 1,
// with nothing left bound, otherwise (also after ZORVNET_UnInitialize). Ports are taken as 16 bits.
OSTREL_API int WINAPI ZORVNET_StartLoginService(int udpPort, int tcpPort) noexcept;
// 0. Accepted connections and login records stay for a later start.
OSTREL_API int WINAPI ZORVNET_StopLoginService() noexcept;

// The media service: the media listener on every local address and the thread pool of the media
// sessions. 0; 1 when the port could not be bound or the service runs already. `ignored` is not used.
OSTREL_API int WINAPI ZORVNET_StartMediaService(int tcpPort, int ignored) noexcept;
// 0, also when it was not started.
OSTREL_API int WINAPI ZORVNET_StopMediaService() noexcept;

// Registrations: each answers 0.
OSTREL_API int WINAPI ZORVNET_RegDevLoginCB(void* user, DevLoginCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevLoginExCB(void* user, DevLoginExCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevLogoutCB(void* user, DevLogoutCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegCheckAuthSerialCB(void* user, CheckAuthSerialCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevRegisterCB(void* user, DevRegisterCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevUnRegisterCB(void* user, DevUnRegisterCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegVehicleRunningCB(void* user, VehicleRunningCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegVehicleStateExDataCB(void* user, VehicleStateExDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegTransparentPortCB(void* user, TransparentPortCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDeviceNotifyCB(void* user, DeviceNotifyCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegAlarmServiceCB(void* user, AlarmServiceCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevPictureDataCB(void* user, DevPictureDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevMediaDataCB(void* user, DevMediaDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDevSourcePackCB(void* user, DevSourcePackCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegReadDownFileInfoCB(void* user, ReadDownFileInfoCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegDownFileCompleteCB(void* user, DownFileCompleteCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegHardwareStatusCB(void* user, HardwareStatusCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegNetworkStatusCB(void* user, NetworkStatusCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegConfigurationCB(void* user, ConfigurationCB fn) noexcept;
// The two media callbacks are set, and run, under one lock: a registration made while one of them
// runs returns after it.
OSTREL_API int WINAPI ZORVNET_RegMediaServiceCB(void* user, MediaServiceCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_RegMediaDownFileCB(void* user, MediaDownFileCB fn) noexcept;
