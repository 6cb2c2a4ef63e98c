// libfennick: GPS track files. Points are written as a KML 2.2 line string or as NMEA $GPRMC
// sentences, in UTF-16LE text with a byte-order mark, and an NMEA file can be read back point by point
// on a thread of the library's own.
// Every export returns 0 on success and 1 for a null or unknown handle, a null argument or a failure,
// and never throws. A handle is an id that is never handed out twice, so a stale one is refused.
#pragma once

#include <cstdint>

#include "compat/Platform.h"

struct _tagBRINNGPSInfo_S;

// Mode flags of a track file.
constexpr int FENNICK_MODE_WRITE = 1;
constexpr int FENNICK_MODE_KML = 2;   // wins over NMEA when both are given
constexpr int FENNICK_MODE_NMEA = 4;

// A point read back: `info` is a _tagBRINNGPSInfo_S, `size` 44, `time` 0. Runs on the reader thread.
typedef void(CALLBACK* TrackPointCB)(char* info, long size, std::uint64_t time, void* user);
// The end of the file was reached (`zero` is 0); the handle is paused again. Runs on the reader thread.
typedef void(CALLBACK* TrackEndCB)(int zero, long handle, void* user);

OSTREL_API int WINAPI FENNICK_Initialize();
OSTREL_API int WINAPI FENNICK_UnInitialize();

// Creates or truncates the file and writes the byte-order mark and, for KML, the document header. The
// file stays locked against other saves until its close. 1, with the target left as it was, for one that
// is no regular file (a FIFO, a device, a folder) or that another save still holds; 1 and no file when
// the start cannot be written.
OSTREL_API int WINAPI FENNICK_OpenSave(int flags, const char16_t* path, long* handle);
// One point; `time` in seconds since 1970 (UTC). KML skips invalid points; NMEA writes them with V.
// 1 when the point cannot be written (also a failed write) or the handle is not open for writing.
OSTREL_API int WINAPI FENNICK_InputGPSData(long handle, _tagBRINNGPSInfo_S* point, std::int64_t time);
// Both close any handle: the reader thread is stopped and joined, a KML file gets its footer, the file
// is closed and the handle is gone. 1 for an unknown handle or when the footer could not be written.
OSTREL_API int WINAPI FENNICK_CloseSave(long handle);
OSTREL_API int WINAPI FENNICK_CloseRead(long handle);

// Opens an NMEA file read-only and starts its reader thread, paused.
OSTREL_API int WINAPI FENNICK_OpenRead(int flags, const char16_t* path, long* handle);
OSTREL_API int WINAPI FENNICK_SetGPSDataCB(long handle, void* user, TrackPointCB callback);
OSTREL_API int WINAPI FENNICK_ReadEnd(long handle, void* user, TrackEndCB callback);
OSTREL_API int WINAPI FENNICK_StartRead(long handle);
OSTREL_API int WINAPI FENNICK_PauseRead(long handle);
