// The reader plug-in interface: the records that cross between a reader plug-in, the playback
// engine and the program, and the types of the BRINN_ entry points that the engine binds by name.
// Stored and exchanged records keep their byte layout; FrameRecord holds a pointer and takes the
// natural 64-bit layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/Platform.h"
#include "compat/SystemTime.h"

// ---- Audio format -------------------------------------------------------------------------------

// The reader hands out the platform's 20-byte WAVEFORMATEX (compat/Platform.h).
// Audio codec number of the reader's wave format: linear PCM that needs no decoding.
constexpr std::int32_t BRINN_AUDIO_CODEC_PCM = -1;

// ---- Frames -------------------------------------------------------------------------------------

enum BrinnFrameType : std::int32_t {
  BRINN_FRAME_KEY_VIDEO = 0,
  BRINN_FRAME_VIDEO = 1,
  BRINN_FRAME_AUDIO = 2,
  BRINN_FRAME_INFO = 3,
};

// Request codes in the type field of the request record of the frame-reading calls.
constexpr std::int32_t FRAME_READ_INFO_ONLY = static_cast<std::int32_t>(0xFF000011u);
constexpr std::int32_t FRAME_READ_AUDIO_CHANNEL = static_cast<std::int32_t>(0xFF000033u);

struct FrameRecord {
  std::int64_t time;           // microseconds since 1970 on the recording's clock
  std::uint8_t* data;          // owned by the file handle, valid until its next call
  std::int32_t audioLength;
  std::uint32_t length;
  std::int32_t audioLength2;
  std::int32_t type;           // BrinnFrameType, or a request code in a request
};
static_assert(sizeof(FrameRecord) == 32);
static_assert(offsetof(FrameRecord, data) == 8);
static_assert(offsetof(FrameRecord, audioLength) == 16);
static_assert(offsetof(FrameRecord, length) == 20);
static_assert(offsetof(FrameRecord, audioLength2) == 24);
static_assert(offsetof(FrameRecord, type) == 28);

// The audio channel of a FRAME_READ_AUDIO_CHANNEL request: the low 32 bits of its time field.
inline std::int32_t RequestAudioChannel(const FrameRecord& request) {
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(request.time) & 0xFFFFFFFFu);
}

#pragma pack(push, 4)

// ---- File information ---------------------------------------------------------------------------

constexpr std::uint8_t BRINN_VIDEO_H264 = 0;
constexpr std::uint8_t BRINN_VIDEO_H265 = 4;

struct RecFileInfo {
  SYSTEMTIME start;
  std::int32_t lengthMs;
  std::int32_t channel;
  std::int32_t recordKind;  // 1 alarm recording
  std::int64_t startUs;
  std::int64_t stopUs;
  std::uint8_t frameRate;   // 0 means 25
  std::uint8_t videoCodec;  // BRINN_VIDEO_H264 or BRINN_VIDEO_H265
  std::uint8_t reserved[2];
};
static_assert(sizeof(RecFileInfo) == 48);
static_assert(offsetof(RecFileInfo, lengthMs) == 16);
static_assert(offsetof(RecFileInfo, channel) == 20);
static_assert(offsetof(RecFileInfo, recordKind) == 24);
static_assert(offsetof(RecFileInfo, startUs) == 28);
static_assert(offsetof(RecFileInfo, stopUs) == 36);
static_assert(offsetof(RecFileInfo, frameRate) == 44);
static_assert(offsetof(RecFileInfo, videoCodec) == 45);

// Filled by other reader plug-ins; this system reads the named fields only.
struct TerminalInfo {
  std::uint8_t reserved0[40];
  char vehicleName[20];   // NUL-terminated
  char driverName[30];    // NUL-terminated
  std::uint8_t watermark;  // non-zero: the recording carries a watermark
  std::uint8_t reserved1[9];
};
static_assert(sizeof(TerminalInfo) == 100);
static_assert(offsetof(TerminalInfo, vehicleName) == 40);
static_assert(offsetof(TerminalInfo, driverName) == 60);
static_assert(offsetof(TerminalInfo, watermark) == 90);

struct IoNameInfo {
  std::uint8_t bytes[344];
};
static_assert(sizeof(IoNameInfo) == 344);

struct PasswordEntry {
  char password[8];  // compared byte for byte with the deciphered key field
  std::uint8_t reserved[32];
};
static_assert(sizeof(PasswordEntry) == 40);

// ---- Search results -----------------------------------------------------------------------------

constexpr int BRINN_GROUP_MAX_FILES = 16;
// Marks kept behind the terminating zero of a path slot.
constexpr int BRINN_PATH_SPLIT_SCREEN_BYTE = 255;  // 0, 2 or 4 camera pictures in one file
constexpr int BRINN_PATH_HAS_GPS_BYTE = 259;       // first slot only, set by the program

struct FileGroupInfo {
  char paths[BRINN_GROUP_MAX_FILES][MAX_PATH];
  std::int32_t channels[BRINN_GROUP_MAX_FILES];
  std::int32_t count;
  SYSTEMTIME start;
  std::int32_t lengthMs;
  std::int32_t recordType;  // 1 alarm recording
  IoNameInfo ioName;
};
static_assert(sizeof(FileGroupInfo) == 4596);
static_assert(offsetof(FileGroupInfo, channels) == 4160);
static_assert(offsetof(FileGroupInfo, count) == 4224);
static_assert(offsetof(FileGroupInfo, start) == 4228);
static_assert(offsetof(FileGroupInfo, lengthMs) == 4244);
static_assert(offsetof(FileGroupInfo, recordType) == 4248);
static_assert(offsetof(FileGroupInfo, ioName) == 4252);

struct DayRecord {
  std::int32_t year;
  std::int32_t month;
  std::int32_t day;
  char path[MAX_PATH];  // ends with a path separator
};
static_assert(sizeof(DayRecord) == 272);
static_assert(offsetof(DayRecord, path) == 12);

struct EventRecord {
  SYSTEMTIME time;
  std::int32_t category;  // 1, 2 or 3
  std::int32_t code;
  std::uint8_t reserved[8];
};
static_assert(sizeof(EventRecord) == 32);
static_assert(offsetof(EventRecord, category) == 16);
static_assert(offsetof(EventRecord, code) == 20);

// ---- Information frames -------------------------------------------------------------------------

constexpr std::int32_t BRINN_SPEED_KMH = 1;
constexpr std::int32_t BRINN_SPEED_MPH = 2;

struct _tagBRINNGPSInfo_S {
  std::int32_t valid;
  std::int32_t speedUnit;  // BRINN_SPEED_KMH or BRINN_SPEED_MPH
  std::int16_t course;     // whole degrees
  std::int16_t speed;      // hundredths of the unit
  double longitude;        // degrees, west negative
  double latitude;         // degrees, south negative
  std::uint8_t reserved[16];
};
static_assert(sizeof(_tagBRINNGPSInfo_S) == 44);
static_assert(offsetof(_tagBRINNGPSInfo_S, speedUnit) == 4);
static_assert(offsetof(_tagBRINNGPSInfo_S, course) == 8);
static_assert(offsetof(_tagBRINNGPSInfo_S, speed) == 10);
static_assert(offsetof(_tagBRINNGPSInfo_S, longitude) == 12);
static_assert(offsetof(_tagBRINNGPSInfo_S, latitude) == 20);
static_assert(offsetof(_tagBRINNGPSInfo_S, reserved) == 28);

struct SensorSample {
  std::int16_t x;
  std::int16_t y;
  std::int16_t z;
  std::int16_t divisor;  // the axis values are to be divided by it
  std::uint8_t reserved[16];
};
static_assert(sizeof(SensorSample) == 24);

// Passed on unchanged from other plug-ins; the program reads bytes 0, 1, 5 and bits 0-1 of byte 2.
struct TerminalStatus {
  std::uint8_t bytes[28];
};
static_assert(sizeof(TerminalStatus) == 28);

constexpr std::uint16_t INFO_FRAME_HAS_GPS = 0x1;
constexpr std::uint16_t INFO_FRAME_HAS_SENSOR = 0x2;
constexpr std::uint16_t INFO_FRAME_HAS_STATUS = 0x4;
constexpr int INFO_FRAME_SENSOR_SAMPLES = 10;

// The parts that the flags announce follow each other from `parts` on, in flag-bit order; the
// frame's length is 4 plus the sizes of the parts present.
struct InfoFrame {
  std::uint16_t flags;
  std::uint16_t reserved;
  std::uint8_t parts[sizeof(_tagBRINNGPSInfo_S) + INFO_FRAME_SENSOR_SAMPLES * sizeof(SensorSample) +
                     sizeof(TerminalStatus)];
};
static_assert(offsetof(InfoFrame, parts) == 4);
static_assert(sizeof(InfoFrame) == 4 + 44 + 240 + 28);

#pragma pack(pop)

// ---- Callbacks and entry points -----------------------------------------------------------------

// Writing "stop" into the first four bytes of the record's path ends a day or file search.
typedef void(CALLBACK* SearchDayCallBack)(DayRecord* day, void* user);
typedef void(CALLBACK* SearchFileCallBack)(FileGroupInfo* group, void* user);
typedef void(CALLBACK* SearchEventCallBack)(EventRecord* event, void* user);

// A file handle of a reader plug-in: the pointer its BRINN_FEOpenFile returned.
using BrinnHandle = void*;

// Results of every entry point.
constexpr std::int32_t BRINN_OK = 0;
constexpr std::int32_t BRINN_FAILED = 1;
constexpr std::int32_t BRINN_PASSWORD = 2;  // encrypted and no password matched

// The two 16-byte records of the separation call; plug-ins outside this system give them meaning.
struct BrinnSeparationRecord {
  std::uint8_t bytes[16];
};
static_assert(sizeof(BrinnSeparationRecord) == 16);

extern "C" {
typedef std::int32_t(WINAPI* PFN_BRINN_Initialize)();
typedef std::int32_t(WINAPI* PFN_BRINN_UnInitialize)();
typedef std::int32_t(WINAPI* PFN_BRINN_CheckFileName)(const char* name);
typedef std::int32_t(WINAPI* PFN_BRINN_CheckFolder)(const char* folder, PasswordEntry* list,
                                                     std::int32_t count, std::int32_t checkFlag,
                                                     TerminalInfo* terminal, IoNameInfo* ioName);
typedef std::int32_t(WINAPI* PFN_BRINN_SearchDay)(const char* folder, void* user, SearchDayCallBack callback);
typedef std::int32_t(WINAPI* PFN_BRINN_SearchFile)(const char* folder, void* user, SearchFileCallBack callback);
// The engine passes its 32-bit filter through; its meaning belongs to the plug-in.
typedef std::int32_t(WINAPI* PFN_BRINN_SearchAlarmFile)(const char* folder, std::int32_t filter, void* user,
                                                         SearchFileCallBack callback);
typedef std::int32_t(WINAPI* PFN_BRINN_SearchEvent)(const char* folder, void* user, SearchEventCallBack callback);
// The handle is written only on success.
typedef std::int32_t(WINAPI* PFN_BRINN_FEOpenFile)(const char* path, std::int32_t channel, PasswordEntry* list,
                                                    std::int32_t count, std::int32_t checkFlag, BrinnHandle* handle);
typedef std::int32_t(WINAPI* PFN_BRINN_FECloseFile)(BrinnHandle handle);
typedef std::int32_t(WINAPI* PFN_BRINN_FEGetWaveFormat)(BrinnHandle handle, WAVEFORMATEX* format,
                                                         std::int32_t* blockBytes, std::int32_t* audioCodec,
                                                         std::int32_t* codecParam);
typedef std::int32_t(WINAPI* PFN_BRINN_FEGetFileInfo)(BrinnHandle handle, RecFileInfo* info);
typedef std::int32_t(WINAPI* PFN_BRINN_FEGetIOName)(BrinnHandle handle, IoNameInfo* ioName);
typedef std::int32_t(WINAPI* PFN_BRINN_FEGetTerminalInfo)(BrinnHandle handle, TerminalInfo* terminal);
// The engine presets *out to null; a plug-in that knows it stores the video codec number there.
typedef std::int32_t(WINAPI* PFN_BRINN_FEGetVideoDecode)(BrinnHandle handle, void** out);
typedef std::int32_t(WINAPI* PFN_BRINN_FESeekBegin)(BrinnHandle handle);
typedef std::int32_t(WINAPI* PFN_BRINN_FEReadFrame)(BrinnHandle handle, FrameRecord* frame, FrameRecord* request);
typedef std::int32_t(WINAPI* PFN_BRINN_FESeekIFrame)(BrinnHandle handle, std::int64_t timeUs);
// Named opposite to what they do: Backward steps to the NEXT key frame, Forward to the PREVIOUS one.
typedef std::int32_t(WINAPI* PFN_BRINN_FEBackwardIFrame)(BrinnHandle handle, FrameRecord* frame,
                                                          FrameRecord* request);
typedef std::int32_t(WINAPI* PFN_BRINN_FEForwardIFrame)(BrinnHandle handle, FrameRecord* frame,
                                                         FrameRecord* request);
typedef std::int32_t(WINAPI* PFN_BRINN_CheckWaterMark)(const std::uint8_t* data, std::int32_t length);
// Only the low byte of failIfExists counts.
typedef std::int32_t(WINAPI* PFN_BRINN_FECopyFile)(const char* existing, const char* newPath,
                                                    std::int32_t failIfExists);
typedef std::int32_t(WINAPI* PFN_BRINN_FESeparationFile)(std::int32_t a, std::int32_t b, BrinnSeparationRecord r1,
                                                          BrinnSeparationRecord r2, std::int32_t c, std::int32_t d);
}

// The entry points in the order the engine binds them, one lookup per name.
inline constexpr const char* kBrinnEntryNames[] = {
    "BRINN_Initialize",       "BRINN_UnInitialize",     "BRINN_CheckFileName",    "BRINN_CheckFolder",
    "BRINN_SearchDay",        "BRINN_SearchFile",       "BRINN_SearchAlarmFile",  "BRINN_SearchEvent",
    "BRINN_FEOpenFile",       "BRINN_FECloseFile",      "BRINN_FEGetWaveFormat",  "BRINN_FEGetFileInfo",
    "BRINN_FEGetIOName",      "BRINN_FEGetTerminalInfo", "BRINN_FEGetVideoDecode", "BRINN_FESeekBegin",
    "BRINN_FEReadFrame",      "BRINN_FESeekIFrame",     "BRINN_FEBackwardIFrame", "BRINN_FEForwardIFrame",
    "BRINN_CheckWaterMark",   "BRINN_FECopyFile",       "BRINN_FESeparationFile",
};
static_assert(sizeof(kBrinnEntryNames) / sizeof(kBrinnEntryNames[0]) == 23);
