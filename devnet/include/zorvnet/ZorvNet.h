// libzorvnet: the device network library. Recorders and trackers connect to its login service and
// speak one of several signalling protocols; the caller hears of logins, positions and alarms
// through callbacks and reaches the devices through handles.
//
// Callbacks run on the library's threads, possibly on several at once. Each is registered as a pair
// (user value, function); the user value comes back as the last argument. A registration replaces
// the earlier pair as one unit and may be made at any time; a null function switches it off.
// A program that ends without stopping the library (returning from main, exit()) may be called back
// until the library's unload, which the exit runs after the static objects made since the library's
// load are gone: the program's own too, when it links the library.
// The library's threads take none of the program's asynchronous signals (SIGTERM, SIGINT, ...):
// a handler runs on one of the program's own threads.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "compat/Platform.h"
#include "merrow/ZorvConvert.h"  // VehicleState
#include "zorvnet/MediaRecords.h"
#include "zorvplay/ZorvPlay.h"     // the window and the live player's callbacks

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

// A device's network settings, as the LAN search reports them and ZORVNET_ChangeNetParam sends them
// back. 284 bytes, little-endian; texts zero-terminated.
struct DevNetParam {
  char address1[20];
  char address2[20];
  char address3[20];
  char identity[20];  // with the sender's address, what tells answers apart
  std::int32_t value1;
  char text[64];
  std::uint16_t value2;
  std::uint16_t value3;
  std::uint16_t value4;  // only from an answer of at least 46 fields
  BYTE reserved[2];
  char text2[128];  // only from an answer of at least 46 fields
};
static_assert(sizeof(DevNetParam) == 284);
static_assert(offsetof(DevNetParam, address2) == 20);
static_assert(offsetof(DevNetParam, address3) == 40);
static_assert(offsetof(DevNetParam, identity) == 60);
static_assert(offsetof(DevNetParam, value1) == 80);
static_assert(offsetof(DevNetParam, text) == 84);
static_assert(offsetof(DevNetParam, value2) == 148);
static_assert(offsetof(DevNetParam, value3) == 150);
static_assert(offsetof(DevNetParam, value4) == 152);
static_assert(offsetof(DevNetParam, reserved) == 154);
static_assert(offsetof(DevNetParam, text2) == 156);

// One recorder that answered the LAN search. 520 bytes, zero-filled before each answer is read; the
// login part holds the description, the device id (lower case), the codes, the protocol type (Rxv)
// and the channels.
struct DevSearchRecord {
  DevLoginInfo info;
  DevNetParam net;
  char senderIp[64];  // the answer's source address, dotted
};
static_assert(sizeof(DevSearchRecord) == 520);
static_assert(offsetof(DevSearchRecord, info) == 0);
static_assert(offsetof(DevSearchRecord, info.deviceId) == 96);
static_assert(offsetof(DevSearchRecord, net) == 172);
static_assert(offsetof(DevSearchRecord, net.identity) == 232);
static_assert(offsetof(DevSearchRecord, senderIp) == 456);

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
// Each distinct answer of a search run with its index from 0; the record is valid during the call
// only. Every run ends with one call (null, -1). Runs on the search thread.
typedef void(CALLBACK* SearchDeviceCB)(DevSearchRecord* record, int index, void* user);
// 0 when the device answered the probe, 1 when it did not; at most once per probe, never after its close.
typedef void(CALLBACK* DirectConnectCB)(int result, void* user);
// `deviceId`: a zeroed 64-byte buffer that receives the device id of a matching session.
typedef void(CALLBACK* MediaServiceCB)(const char* sessionKey, int channel, int stream, char* deviceId, void* user);
// `deviceId`: an 80-byte buffer. 0 refuses the file; otherwise *result decides (0 accepts).
typedef int(CALLBACK* MediaDownFileCB)(const char* sessionKey, DWORD value, const char* fileName, char* deviceId,
                                       int* result, void* user);
// A media session's status (ZORV_MEDIA_) and its parameter.
typedef void(CALLBACK* MediaMsgCB)(int status, int parameter, void* user);
// A media session's data; the kinds are the session's.
typedef void(CALLBACK* MediaDataCB)(const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh, void* user);
// Kept by a live video session; it is not called.
typedef void(CALLBACK* RealUsrDataCB)(const BYTE* data, int length, int kind, void* user);
// Playback kinds: 1 a 512-byte MediaStreamHead, 2 the device's own playback head, or a frame's
// four-character kind ("00dc" key, "01dc" predicted, "02dc" audio, "09dc" extra); `extra` is the
// device's third prefix word of the frame.
typedef void(CALLBACK* PlaybackDataCB)(int extra, const BYTE* data, int length, int kind, DWORD timeLow,
                                       DWORD timeHigh, void* user);
// A piece of a file at its offset.
typedef void(CALLBACK* FileDataCB)(const BYTE* data, int length, DWORD offset, void* user);
typedef void(CALLBACK* SearchRecordCB)(const MediaSearchRecord* record, void* user);
typedef void(CALLBACK* TranQueryDataCB)(const BYTE* data, int length, int extra, void* user);
typedef void(CALLBACK* AlarmRecordCB)(const DevAlarmRecord* record, void* user);
}

// Sets the protocol mask and loads the key-exchange library "vekko-crypto/vekko-crypto.so" beside this
// library with its key files (a second call reloads them). 0, also when there is no such library.
OSTREL_API int WINAPI ZORVNET_Initialize(int protocolMask) noexcept;
// Stops the login and media services where they run, then the connection pool where a service
// started it (it then stays stopped until the library is loaded again), and unloads the
// key-exchange library. 0; 1, with nothing stopped, from inside one of the library's callbacks.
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
// 0. Accepted connections and login records stay for a later start. Returns once the management
// thread has ended; inside a callback of the library it tells the thread to end and returns at once.
OSTREL_API int WINAPI ZORVNET_StopLoginService() noexcept;

// The media service: the media listener on every local address and the thread pool of the media
// sessions. 0; 1 when the port could not be bound or the service runs already. `ignored` is not used.
OSTREL_API int WINAPI ZORVNET_StartMediaService(int tcpPort, int ignored) noexcept;
// 0, also when it was not started; 1, with nothing stopped, from inside one of the library's
// callbacks.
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

// The LAN search. None of these needs ZORVNET_Initialize. The search, its stop and the registration
// are called from one thread at a time.
// Replaces the receiver (and its user value) as one unit; it serves the answers that arrive after. 0.
OSTREL_API int WINAPI ZORVNET_SetSearchCallBack(void* user, SearchDeviceCB fn) noexcept;
// Ends a running search (its end mark first), broadcasts the search on the port and collects the
// answers on the search thread until 5 s pass without a datagram or the search is stopped. 0, also
// when no socket could be made (the run then ends at once with its end mark). Inside another callback
// of the library it does not wait for the search it ends: the new one reports after that one's end mark.
OSTREL_API int WINAPI ZORVNET_StartSearchDevice(std::uint16_t port) noexcept;
// 0 once the search thread has ended (its end mark delivered); 1 when no search was started since the
// last stop. Inside another callback of the library, 0 at once: the thread is told to end and delivers
// its end mark by itself. Never from the search callback.
OSTREL_API int WINAPI ZORVNET_StopSearchDevice() noexcept;
// Broadcasts the change of a device's network settings (the texts, then the parameters; value 4 and
// text 2 are not sent) and waits up to 5 s for one answer. 0 when a device confirmed; 1 otherwise,
// also when there is no socket or the texts do not fit the command (then nothing is sent).
OSTREL_API int WINAPI ZORVNET_ChangeNetParam(std::uint16_t port, const char* text1, const char* text2,
                                             const char* text3, const char* text4, const DevNetParam* param) noexcept;
// Probes the device at `address` (a name or dotted text) on its port 6688 and reports through the
// callback whether it answered within `timeoutMs`. 0 with the probe in *handle; 8 when no probe could
// be made (a null address or handle). Close every probe, answered or not.
OSTREL_API int WINAPI ZORVNET_CheckDirectConnect(const char* address, int timeoutMs, void* user, DirectConnectCB fn,
                                                 void** handle) noexcept;
// Stops the probe (no callback after this returns) and frees it; a null handle is allowed. 0. Inside
// another callback of the library it does not wait for the probe's thread: a report already under
// way may still be delivered. Never from the probe's own callback.
OSTREL_API int WINAPI ZORVNET_CloseDirectConnect(void* handle) noexcept;

// ---- Set-up handles: commands to a logged-in device ----
// A set-up handle is a pointer-sized value; it holds one reference to the device's login record
// until ZORVNET_CloseSetup. Send modes: 1 send only; 2 send and wait up to the time-out for the
// answer; 3 send and return, ZORVNET_GetSetupResult telling the answer later (12 while awaited).
// Command results: 0 done; 1 declined before sending (or an answer that is no answer); 2 not ready;
// 6 not sent, or no answer within the time-out; 12 awaited; 26 the device's protocol has no such
// command; 9 to 25 an error the device reported.
typedef void* ZorvSetupHandle;
// 0 and the handle; 6 when the device is not logged in; 2 for a protocol without a request builder.
OSTREL_API int WINAPI ZORVNET_OpenSetupDevClientMode(const char* deviceId, int sendMode, int timeoutMs,
                                                     ZorvSetupHandle* handle) noexcept;
// Not offered: always 2.
OSTREL_API int WINAPI ZORVNET_OpenSetupDevServerMode(const char* host, int port, const char* name1,
                                                     const char* name2, int sendMode, int timeoutMs,
                                                     ZorvSetupHandle* handle) noexcept;
// 0, also for a null handle.
OSTREL_API int WINAPI ZORVNET_CloseSetup(ZorvSetupHandle handle) noexcept;
// Send mode 3: the answer of the latest command. `value1` may receive an address.
OSTREL_API int WINAPI ZORVNET_GetSetupResult(ZorvSetupHandle handle, std::intptr_t* value1, int* value2) noexcept;
// Live video of `channel` and `stream` from the media server at address:port under the session key;
// `start` 0 stops it.
OSTREL_API int WINAPI ZORVNET_SendVideoRequire(ZorvSetupHandle handle, const char* key, int channel, int stream,
                                               int start, int value4, const char* address, int port) noexcept;
// Talkback.
OSTREL_API int WINAPI ZORVNET_SendVoiceRequire(ZorvSetupHandle handle, const char* key, int channel, int start,
                                               int value3, const char* address, int port) noexcept;
// Live audio; channel 98 is the device's own listening channel.
OSTREL_API int WINAPI ZORVNET_SendAudioRequire(ZorvSetupHandle handle, const char* key, int channel, int start,
                                               int value3, const char* address, int port) noexcept;
// Picture pieces of a snapshot command: the bytes, their offset in the picture.
typedef FileDataCB SetupSnapshotCB;
// One record of a file search: a MediaSearchRecord from the RM and HanV builders, a zero-terminated
// text "name;value;channel;year;month;day;start;end;channels;maker" from the JT/T 808 builder.
typedef void(CALLBACK* SetupSearchCB)(const void* record, void* user);
// A block of bytes handed in or out of a command (transparent configuration, parameter answers).
struct ZorvDataBlock {
  std::int32_t length;
  BYTE data[1024];
};
// The dispatch command's record.
struct ZorvDispatchRecord {
  char text1[40];
  std::int32_t value1;
  std::int32_t value2;
  std::int32_t value3;
  char text2[256];
};
// A snapshot of `channel` at `resolution` (0: the device's default); the picture goes to `fn`.
OSTREL_API int WINAPI ZORVNET_SendSnapshotJPEG(ZorvSetupHandle handle, const char* key, int channel, int resolution,
                                               const char* address, int port, void* user, SetupSnapshotCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SendGetParams(ZorvSetupHandle handle, const char* key, const char* address,
                                            int port) noexcept;
OSTREL_API int WINAPI ZORVNET_SendSetParams(ZorvSetupHandle handle, const char* key, int value, const char* address,
                                            const char* text, int port) noexcept;
// Files of one day: `startSecond` and `endSecond` are seconds of that day; channel 98 or -1: every
// channel. The records go to `fn`.
OSTREL_API int WINAPI ZORVNET_SendSearchFile(ZorvSetupHandle handle, const char* key, int year, int month, int day,
                                             int channel, int type, int subType, int startSecond, int endSecond,
                                             const char* address, int port, void* user, SetupSearchCB fn) noexcept;
// Files from one date and second to another.
OSTREL_API int WINAPI ZORVNET_SendSearchFileEx(ZorvSetupHandle handle, const char* key, int year, int month, int day,
                                               int startSecond, int endYear, int endMonth, int endDay, int endSecond,
                                               int channel, int type, int subType, const char* address, int port,
                                               void* user, SetupSearchCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SendSearchLog(ZorvSetupHandle handle, const char* key, int year, int month, int day,
                                            int kind, const char* address, int port) noexcept;
OSTREL_API int WINAPI ZORVNET_SendDownloadFile(ZorvSetupHandle handle, const char* key, const char* fileName,
                                               int value3, int value4, const char* address, int port) noexcept;
// Playback of a recording: `fileName` is the record the device's search gave; offsets in milliseconds.
OSTREL_API int WINAPI ZORVNET_SendPlayback(ZorvSetupHandle handle, const char* key, const char* fileName, int channel,
                                           int startOffset, int endOffset, int flag, const char* address,
                                           int port) noexcept;
OSTREL_API int WINAPI ZORVNET_SendUpgradeRequire(ZorvSetupHandle handle, const char* key, const char* text2,
                                                 const char* text3, int value4, const char* text5,
                                                 const char* address, int port) noexcept;
OSTREL_API int WINAPI ZORVNET_SendTransparentQuery(ZorvSetupHandle handle, const char* key, int value2,
                                                   const char* data, const char* address, int port) noexcept;
OSTREL_API int WINAPI ZORVNET_SendUploadFile(ZorvSetupHandle handle, const char* key, const char* text2, int value3,
                                             const char* text4, int value5, const char* text6, const char* address,
                                             int port) noexcept;
OSTREL_API int WINAPI ZORVNET_PtzControl(ZorvSetupHandle handle, int channel, int command, int value3,
                                         int value4) noexcept;
// Send mode 2: the preset the device answers goes to `preset`.
OSTREL_API int WINAPI ZORVNET_FreePresetGet(ZorvSetupHandle handle, int value, int* preset) noexcept;
OSTREL_API int WINAPI ZORVNET_SendText(ZorvSetupHandle handle, const char* text) noexcept;
OSTREL_API int WINAPI ZORVNET_SendCtrl(ZorvSetupHandle handle, int type, const char* text2, const char* text3) noexcept;
// Send mode 2: the device's status fills `record`.
OSTREL_API int WINAPI ZORVNET_ReadDeviceStatus(ZorvSetupHandle handle, DeviceStatusRecord* record) noexcept;
OSTREL_API int WINAPI ZORVNET_SetPositionInterval(ZorvSetupHandle handle, int value1, int value2, int value3,
                                                  int value4) noexcept;
// `params`: 11 values.
OSTREL_API int WINAPI ZORVNET_SetMotionParam(ZorvSetupHandle handle, int value, const int* params) noexcept;
OSTREL_API int WINAPI ZORVNET_ReadMotionParam(ZorvSetupHandle handle, int value, int* params) noexcept;
// Send mode 2: the device's answer goes to `out`.
OSTREL_API int WINAPI ZORVNET_TransparentConfig(ZorvSetupHandle handle, int value, const ZorvDataBlock* in,
                                                ZorvDataBlock* out) noexcept;
// `colours`: 5 values.
OSTREL_API int WINAPI ZORVNET_GetVideoColor(ZorvSetupHandle handle, int value, int* colours) noexcept;
OSTREL_API int WINAPI ZORVNET_SetVideoColor(ZorvSetupHandle handle, int value, const int* colours) noexcept;
OSTREL_API int WINAPI ZORVNET_SendDispatchCommand(ZorvSetupHandle handle, const ZorvDispatchRecord* record) noexcept;
// Data passed through to the device: `value` is its type.
OSTREL_API int WINAPI ZORVNET_SendTransPortData(ZorvSetupHandle handle, int value, const BYTE* data,
                                                int length) noexcept;
OSTREL_API int WINAPI ZORVNET_ReadSeaShipStartPos(ZorvSetupHandle handle, int* longitude, int* latitude) noexcept;
// Ten-millionths of a degree; null pointers are declined with 1.
OSTREL_API int WINAPI ZORVNET_SetSeaShipStartPos(ZorvSetupHandle handle, const int* longitude,
                                                 const int* latitude) noexcept;
OSTREL_API int WINAPI ZORVNET_CallPhone(ZorvSetupHandle handle, int flag, const char* phone) noexcept;
OSTREL_API int WINAPI ZORVNET_SendPlaybackCtrl(ZorvSetupHandle handle, int channel, int command, int param,
                                               const char* text) noexcept;
// A device command written as JSON (JT/T 808 terminals: the message id and its JSON form).
OSTREL_API int WINAPI ZORVNET_SendNormalCmd(ZorvSetupHandle handle, int command, const char* json) noexcept;
OSTREL_API int WINAPI ZORVNET_SendFileNotify(ZorvSetupHandle handle) noexcept;

// ---- Live video and live audio sessions ----
// A session handle is a pointer-sized value, valid from its open to its close; calls on it from
// several threads are allowed, and a close waits for the calls in progress (but for those of the
// closing thread itself, such as a close from inside one of the session's callbacks); from inside a
// callback of the library it may return first, and the session goes once they have returned. Every
// call on a null, closed or other-kind handle answers 2 and touches nothing. The session waits for the
// device's media connection under (device id, key, channel[, stream]); the key is a text of at most 31
// characters that the device echoes, the device id at most 39.
typedef void* ZorvSessionHandle;

// Live video. Data kinds: 1 the 512-byte stream head; the little-endian words of "00dc" key frames,
// "01dc" predicted frames (none before the first key frame of each attachment), "02dc" sound and
// "09dc" user frames. 0 and the handle; 7, with *handle untouched, when the key is open already or a
// text is too long; 2 for a null out handle.
OSTREL_API int WINAPI ZORVNET_OpenRealPlayDevClientMode(const char* deviceId, const char* key, int channel,
                                                        int stream, ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetRealMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetRealDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetRealUsrDataCallBack(ZorvSessionHandle handle, void* user, RealUsrDataCB fn) noexcept;
// Handed to the player (now, when one is open): they run on its decoding thread.
OSTREL_API int WINAPI ZORVNET_SetRealDecCallBack(ZorvSessionHandle handle, void* user, DrawDecodeCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetRealDisplayCallBack(ZorvSessionHandle handle, void* user, DrawDisplayCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetRealDecUsrDataCallBack(ZorvSessionHandle handle, void* user,
                                                        ZorvPlayUsrDataCB fn) noexcept;
// A window (a render target) opens a player that draws into it; null opens none, and only the data
// callback gets the media. 1 when started already. The buffer size bounds the player's frame queue
// (2 MiB for StartRealPlay).
OSTREL_API int WINAPI ZORVNET_StartRealPlay(ZorvSessionHandle handle, HWND window) noexcept;
OSTREL_API int WINAPI ZORVNET_StartRealPlayEx(ZorvSessionHandle handle, HWND window, int bufferBytes) noexcept;
// 1 when not started.
OSTREL_API int WINAPI ZORVNET_StopRealPlay(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_AdjustedWndRect(ZorvSessionHandle handle) noexcept;
// The requests go to the device once its media connection is there.
OSTREL_API int WINAPI ZORVNET_RequireIFrame(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_RequireAudio(ZorvSessionHandle handle, int on) noexcept;
OSTREL_API int WINAPI ZORVNET_RequireChangeStream(ZorvSessionHandle handle, int stream) noexcept;
// The player's answer.
OSTREL_API int WINAPI ZORVNET_SetStreamMode(ZorvSessionHandle handle, int mode) noexcept;
// Sound, volume (16 bits, 0xFFFF full) and captures answer 1 without a player.
OSTREL_API int WINAPI ZORVNET_PlaySound(ZorvSessionHandle handle, int on) noexcept;
OSTREL_API int WINAPI ZORVNET_CaptureBMP(ZorvSessionHandle handle, const char* path) noexcept;
OSTREL_API int WINAPI ZORVNET_CaptureJPEG(ZorvSessionHandle handle, const char* path) noexcept;
// 0.
OSTREL_API int WINAPI ZORVNET_SetDecodeVideo(ZorvSessionHandle handle, int decode) noexcept;
OSTREL_API int WINAPI ZORVNET_SetRPVolume(ZorvSessionHandle handle, int volume) noexcept;
// Split screens are not offered: always 2.
OSTREL_API int WINAPI ZORVNET_SetDivHwnd(ZorvSessionHandle handle, int index, HWND window) noexcept;
OSTREL_API int WINAPI ZORVNET_SetDivRect(ZorvSessionHandle handle, int index, RECT* rect) noexcept;
OSTREL_API int WINAPI ZORVNET_GetDivRect(ZorvSessionHandle handle, int index, RECT* rect) noexcept;
OSTREL_API int WINAPI ZORVNET_SetDivPlay(ZorvSessionHandle handle, int index, int play) noexcept;
OSTREL_API int WINAPI ZORVNET_GetDivPlay(ZorvSessionHandle handle, int index, int* play) noexcept;
// Stops and frees the session; its key is free again. 0.
OSTREL_API int WINAPI ZORVNET_CloseRealPlay(ZorvSessionHandle handle) noexcept;

// Live audio. Data kinds: 1 the 512-byte audio head, 2 a record of sound. Codes as for live video.
OSTREL_API int WINAPI ZORVNET_OpenRealAudioDevClientMode(const char* deviceId, const char* key, int channel,
                                                         ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetAudioMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetAudioDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept;
// A non-zero flag opens a player for the sound. 1 when started already.
OSTREL_API int WINAPI ZORVNET_StartRealAudio(ZorvSessionHandle handle, int openPlayer) noexcept;
// 1 when not started.
OSTREL_API int WINAPI ZORVNET_StopRealAudio(ZorvSessionHandle handle) noexcept;
// The player's answers (1 without a player).
OSTREL_API int WINAPI ZORVNET_PlayRealAudio(ZorvSessionHandle handle, int on) noexcept;
OSTREL_API int WINAPI ZORVNET_SetAudioVolume(ZorvSessionHandle handle, int volume) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseRealAudio(ZorvSessionHandle handle) noexcept;
// Device-server mode: the library connects to the device's own media service at host:port and
// asks for the live video of the channel and stream (or, for audio, the channel). 0 and the handle; 8
// when no session could be made. The close deletes the session.
OSTREL_API int WINAPI ZORVNET_OpenRealPlayDevServerMode(const char* host, int port, int channel, int stream,
                                                        int mediaKind, const char* mediaKindText, const char* name1,
                                                        const char* name2, ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_OpenRealAudioDevServerMode(const char* host, int port, int channel, int mediaKind,
                                                         const char* mediaKindText, const char* name1,
                                                         const char* name2, ZorvSessionHandle* handle) noexcept;

// ---- Transfer sessions ----
// Handles as for the live sessions. A call on a null, closed or other-kind handle answers the
// family's code and touches nothing: 1 for the talkback, snapshot and parameter families (2 for
// their Close exports), 2 for all others. Opens answer 7 when the key is open already (talkback:
// 6), 2 for a null out handle. Status: 0 attached, -1 with a parameter (11: the device refused; an
// upload: the device's result code), -2 the connection was lost, -3 finished.

// Talkback. Data kinds: 1 the device's audio head, 2 a MediaAudioData record of its voice.
OSTREL_API int WINAPI ZORVNET_OpenVoiceComDevClientMode(const char* deviceId, const char* key, int channel,
                                                        ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_OpenVoiceComDevServerMode(int ignored, const char* host, int port, const char* name1,
                                                        const char* name2, ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetVoiceComMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetVoiceDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartVoiceCom(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopVoiceCom(ZorvSessionHandle handle) noexcept;
// The audio head sent before any voice; 1 for one longer than 2024 bytes.
OSTREL_API int WINAPI ZORVNET_SetVoiceDataHead(ZorvSessionHandle handle, const BYTE* data, int length) noexcept;
// One MediaAudioData record (12-byte head, then the voice; its times are the ones sent). 1 for a
// length of 0 or less, before the device's connection is there, or for a record longer than the
// connection's frame can carry (2024 bytes in the long media form, 2044 in the short); nothing is
// then queued. The time arguments are not used.
OSTREL_API int WINAPI ZORVNET_AddVoiceDataBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD timeLow,
                                              DWORD timeHigh) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseVoiceCom(ZorvSessionHandle handle) noexcept;

// Snapshot and parameter reading: the device's file comes to the data callback piece by piece,
// then status -3.
OSTREL_API int WINAPI ZORVNET_OpenSnapshotDevClientMode(const char* deviceId, const char* key, int channel,
                                                        ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetSnapshotMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetSnapshotDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartSnapshot(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopSnapshot(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseSnapshot(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_OpenGetParamsDevClientMode(const char* deviceId, const char* key,
                                                         ZorvSessionHandle* handle) noexcept;
// Not offered: always 7.
OSTREL_API int WINAPI ZORVNET_OpenGetParamsDevServerMode(const char* host, int port, const char* name1,
                                                         const char* name2, ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetGetParamsMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetGetParamsDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartGetParams(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopGetParams(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseGetParams(ZorvSessionHandle handle) noexcept;

// Parameter writing, firmware upgrade and file upload: the Add exports queue a copy of each block
// (at most 40 waiting, 1 when full; at most 65535 bytes); a length of 0 queues the end mark. The
// device's answer gives -3 when it is done, else -1 with its result code.
OSTREL_API int WINAPI ZORVNET_OpenSetParamsDevClientMode(const char* deviceId, const char* key,
                                                         ZorvSessionHandle* handle) noexcept;
// Not offered: always 7.
OSTREL_API int WINAPI ZORVNET_OpenSetParamsDevServerMode(const char* host, int port, const char* name1,
                                                         const char* name2, ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetSetParamsMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartSetParams(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopSetParams(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_AddSetParamsBuf(ZorvSessionHandle handle, const BYTE* data, int length,
                                              DWORD value) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseSetParams(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_OpenUpgradeDevClientMode(const char* deviceId, const char* key,
                                                       ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetUpgradeMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartUpgrade(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopUgrade(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_AddUpgradeBuf(ZorvSessionHandle handle, const BYTE* data, int length,
                                            DWORD value) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseUpgrade(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_OpenUploadFileDevClientMode(const char* deviceId, const char* key,
                                                          ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetUploadFileMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartUploadFile(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopUploadFile(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_AddUploadFileBuf(ZorvSessionHandle handle, const BYTE* data, int length,
                                               DWORD value) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseUploadFile(ZorvSessionHandle handle) noexcept;

// Transparent query: the device's answers to the data callback until an all-zero one (-3).
OSTREL_API int WINAPI ZORVNET_OpenTransparentQueryDevClientMode(const char* deviceId, const char* key,
                                                                ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetTransparentQueryMsgCallBack(ZorvSessionHandle handle, void* user,
                                                             MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetTransparentQueryDataCallBack(ZorvSessionHandle handle, void* user,
                                                              TranQueryDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartTransparentQuery(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopTransparentQuery(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseTransparentQuery(ZorvSessionHandle handle) noexcept;

// File search: one callback per record, then -3.
OSTREL_API int WINAPI ZORVNET_OpenSearchDevClientMode(const char* deviceId, const char* key,
                                                      ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetSearchMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetSearchFileCallBack(ZorvSessionHandle handle, void* user, SearchRecordCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartSearch(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopSearch(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseSearch(ZorvSessionHandle handle) noexcept;

// Recording download: the file's pieces at their offsets, then -3; -1 with 11 when the device
// refuses. `value` is kept for the device's attach. Pause does nothing (0); control is not offered (1).
OSTREL_API int WINAPI ZORVNET_OpenDownloadDevClientMode(const char* deviceId, const char* key, const char* fileName,
                                                        DWORD value, ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetDownloadMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetDownloadDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartDownload(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopDownload(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_PauseDownload(ZorvSessionHandle handle, int value) noexcept;
OSTREL_API int WINAPI ZORVNET_ControlDownload(ZorvSessionHandle handle, int value1, int value2) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseDownload(ZorvSessionHandle handle) noexcept;

// Remote playback of a device's recording; the controls go to the device at the next tick. The stop
// tells the device that playback ends.
OSTREL_API int WINAPI ZORVNET_OpenPlaybackDevClientMode(const char* deviceId, const char* key, const char* fileName,
                                                        ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetPlaybackMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetPlaybackDataCallBack(ZorvSessionHandle handle, void* user,
                                                      PlaybackDataCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartPlayback(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopPlayback(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_PausePlayback(ZorvSessionHandle handle, DWORD pause) noexcept;
OSTREL_API int WINAPI ZORVNET_SetPlayIFrame(ZorvSessionHandle handle, DWORD keyFramesOnly) noexcept;
OSTREL_API int WINAPI ZORVNET_SetPlayTime(ZorvSessionHandle handle, DWORD time) noexcept;
OSTREL_API int WINAPI ZORVNET_ClosePlayback(ZorvSessionHandle handle) noexcept;

// Alarm channel, device-server mode only: the device's alarm records.
OSTREL_API int WINAPI ZORVNET_OpenAlarmChannelDevServerMode(const char* host, int port,
                                                            ZorvSessionHandle* handle) noexcept;
OSTREL_API int WINAPI ZORVNET_SetAlarmChannelMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_SetAlarmChannelDataCallBack(ZorvSessionHandle handle, void* user,
                                                          AlarmRecordCB fn) noexcept;
OSTREL_API int WINAPI ZORVNET_StartAlarmChannel(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_StopAlarmChannel(ZorvSessionHandle handle) noexcept;
OSTREL_API int WINAPI ZORVNET_CloseAlarmChannel(ZorvSessionHandle handle) noexcept;

// ---- Per-device queries ----
// 0 when the device has a login record and is online; else 1.
OSTREL_API int WINAPI ZORVNET_CheckDevOnline(const char* deviceId) noexcept;
// 0 and the device's last reported state; 1 when it has no login record.
OSTREL_API int WINAPI ZORVNET_GetLastestState(const char* deviceId, VehicleState* state) noexcept;
// 0 and the JT/T 808 terminal's registration; 1 when there is no record or it holds none.
OSTREL_API int WINAPI ZORVNET_Get808TerminaInfo(const char* deviceId, Jt808TerminalInfo* info) noexcept;
// A state from the application, as if the device had reported it (a JT/T 808 terminal that is
// offline is first logged in from its 808config.ini record). 0.
OSTREL_API int WINAPI ZORVNET_AddVehicleState(const char* deviceId, VehicleState* state, int protocolType) noexcept;
// The servers told to devices; at most 79 characters of the address are kept. 0.
OSTREL_API int WINAPI ZORVNET_SetAlarmSvrAddr(const char* address, int port) noexcept;
OSTREL_API int WINAPI ZORVNET_SetMediaSvrAddr(const char* address, int port) noexcept;
// The bytes the device sent and received since the last call, which clears them; `bytes` is left as
// it was when nothing was counted. 0.
OSTREL_API int WINAPI ZORVNET_GetDevFlow(const char* deviceId, DWORD* bytes) noexcept;
// Kept for callers of the older interface; does nothing. 0.
OSTREL_API int WINAPI ZORVNET_SetDevLoginUsr(const char* value1, const char* value2, int value3) noexcept;
