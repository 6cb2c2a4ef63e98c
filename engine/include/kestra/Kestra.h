// libkestra: the playback engine. Recordings are read through reader plug-ins, played as groups of up to
// ten synchronised channels, exported to AVI files and searched for their GPS data.
// Results: 0 success; 1 a null handle, a bad channel or a failure; 2 from the open calls when a recording
// password is needed; other values are a reader plug-in's own answer passed through. No export throws.
#pragma once

#include <cstdint>

#include "compat/Platform.h"
#include "glimmet/Glimmet.h"
#include "reader/BrinnApi.h"

class CMulPlay;
class CAVConvert;
class CGPSDataSeparation;

// One group of up to ten channels played in step.
typedef CMulPlay* PlayHandle;
// An export of recordings to one AVI file.
typedef CAVConvert* ConvertHandle;
// The GPS and audio extraction of one recording.
typedef CGPSDataSeparation* SeparationHandle;

// The window that KESTRA_SetMsgInitDraw posts its message to: whatever the host's message hook
// understands, handed on untouched.
typedef void* KestraMsgWindow;

// The user value is always the last argument.
typedef void(CALLBACK* EndCallBack)(int channel, void* user);
typedef void(CALLBACK* BFrameCallBack)(int channel, const std::uint8_t* infoFrame, int length, std::int64_t timeUs,
                                       void* user);
typedef void(CALLBACK* DecCallBack)(int channel, const std::uint8_t* y, int yLine, const std::uint8_t* u,
                                    const std::uint8_t* v, int uvLine, int width, int height, std::int64_t timeUs,
                                    int reserved, void* user);
typedef void(CALLBACK* ConvertCallBack)(int code, int value, void* user);
// ConvertCallBack codes. The value is the media time in milliseconds for progress and the end, the
// percentage (0 to 99, only ever growing) for KESTRA_CONVERT_PERCENT, and the system's error number
// (errno) for KESTRA_CONVERT_FAILED: a write the disk refused ended the export, and no file is left under
// the output name. An export ends with exactly one of KESTRA_CONVERT_END and KESTRA_CONVERT_FAILED, unless
// it was stopped; at KESTRA_CONVERT_END its file is complete.
constexpr int KESTRA_CONVERT_PROGRESS = 0;
constexpr int KESTRA_CONVERT_END = 1;
constexpr int KESTRA_CONVERT_PERCENT = 2;
constexpr int KESTRA_CONVERT_FAILED = 3;
typedef void(CALLBACK* GPSDataMsgCallBack)(int code, int value, void* user);
typedef void(CALLBACK* GPSDataFrameCallBack)(int type, const std::uint8_t* data, int length, std::int64_t timeUs,
                                             void* user);

// Paths handed over as arrays of fixed slots.
typedef char KestraPathSlot[MAX_PATH];

// ---- Library-wide calls -------------------------------------------------------------------------

// Loads the reader plug-ins beside the library (plugin/brinn_*/libbrinn_*.so) and the extension map of
// libkestra.ini, and sets up the output library. Returns 0.
OSTREL_API int WINAPI KESTRA_Initialize() noexcept;
// Unloads every plug-in (each gets BRINN_UnInitialize first). No handle may outlive it. Returns 0.
OSTREL_API int WINAPI KESTRA_UnInitialize() noexcept;
// The file name of the plug-in that reads the file, into pluginName (at least 260 bytes): 0, or 1.
OSTREL_API int WINAPI KESTRA_CheckFileName(const char* path, char* pluginName) noexcept;
// The first plug-in (in name order) that answers 0 or 3 names itself in pluginName (at least 260
// bytes) and its answer is returned; 1 when none does.
OSTREL_API int WINAPI KESTRA_CheckFolder(const char* folder, PasswordEntry* passwords, int passwordCount,
                                         int checkFlag, char* pluginName, TerminalInfo* terminal,
                                         IoNameInfo* ioName) noexcept;
// The searches of the named plug-in; its result, or 1 when it is not loaded or lacks the search.
OSTREL_API int WINAPI KESTRA_SearchDay(const char* folder, const char* pluginName, void* user,
                                       SearchDayCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_SearchFile(const char* folder, const char* pluginName, void* user,
                                        SearchFileCallBack callback) noexcept;
// A plug-in without an alarm search runs its file search instead.
OSTREL_API int WINAPI KESTRA_SearchAlarmFile(const char* folder, std::int32_t filter, const char* pluginName,
                                             void* user, SearchFileCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_SearchEvent(const char* folder, const char* pluginName, void* user,
                                         SearchEventCallBack callback) noexcept;
// The named plug-in's copy, else the platform's file copy (1 when the source does not exist). Only the
// low byte of failIfExists counts.
OSTREL_API int WINAPI KESTRA_CopyFile(const char* pluginName, const char* source, const char* destination,
                                      int failIfExists) noexcept;
// Passed through to the named plug-in; 0 when it is not loaded or has no such entry.
OSTREL_API int WINAPI KESTRA_SeparationFile(const char* pluginName, std::int32_t a, std::int32_t b,
                                            BrinnSeparationRecord first, BrinnSeparationRecord second,
                                            std::int32_t c, std::int32_t d) noexcept;
// Non-zero shows each channel's watermark verdict on its picture. Returns 0.
OSTREL_API int WINAPI KESTRA_SetVideoParam(int showWatermark) noexcept;
// Kept for callers; they change nothing. SetDDrawParam, SetDxva2Mode: 0. SetMinPlayRate: 1.
OSTREL_API int WINAPI KESTRA_SetDDrawParam(std::int32_t value) noexcept;
OSTREL_API int WINAPI KESTRA_SetDxva2Mode(std::int32_t value) noexcept;
OSTREL_API int WINAPI KESTRA_SetMinPlayRate(std::int32_t a, std::int32_t b) noexcept;
// 1 for 0, else 0.
OSTREL_API int WINAPI KESTRA_PlayOneByOne(std::int32_t value) noexcept;
OSTREL_API int WINAPI KESTRA_SetMorvaleWatermark(std::int32_t value) noexcept;

// ---- Calls on a play handle ---------------------------------------------------------------------
// Every call returns 1 for a null handle. Channels are the camera channel numbers 0 to 9 that the files
// were opened as.

// Opens count files (at most 16), the i-th as channels[i] drawn into windows[i]. *handle null: a new
// handle; else the files join that handle. On any failure the handle is closed and deleted, also one
// that was passed in.
OSTREL_API int WINAPI KESTRA_OpenFile(const char* pluginName, const KestraPathSlot* paths,
                                      const std::int32_t* channels, HWND* windows, int count,
                                      PasswordEntry* passwords, int passwordCount, int checkFlag,
                                      PlayHandle* handle) noexcept;
// The lists separated by ";", windows as decimal numbers; always a new handle, no passwords.
OSTREL_API int WINAPI KESTRA_OpenFileEx(const char* pluginName, const char* paths, const char* channels,
                                        const char* windows, int count, PlayHandle* handle) noexcept;
OSTREL_API int WINAPI KESTRA_CloseFile(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_Play(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_Stop(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_Pause(PlayHandle h, int pause) noexcept;
// The pause flag; 0 for a null handle.
OSTREL_API int WINAPI KESTRA_IsPause(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_QuickSeekMode(PlayHandle h, int flag) noexcept;
// 0 normal; 1, 2, 3 two, four, eight times; 11 to 19 tenths; -1, -3 a half, a quarter.
OSTREL_API int WINAPI KESTRA_SetPlayRate(PlayHandle h, int rate) noexcept;
// 0 forward, 1 backward by key frames, 2 forward by key frames only.
OSTREL_API int WINAPI KESTRA_SetFrameMode(PlayHandle h, int mode) noexcept;
// Mode 1: every channel but this one shows key frames only.
OSTREL_API int WINAPI KESTRA_SetPlayMode(PlayHandle h, int channel, int mode) noexcept;
// Always 1.
OSTREL_API int WINAPI KESTRA_PlayOneFrame(PlayHandle h, int backward, int keyFrame) noexcept;
OSTREL_API int WINAPI KESTRA_PlayFirstFrame(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_GetPlayTime(PlayHandle h, int channel, std::uint32_t* ms) noexcept;
OSTREL_API int WINAPI KESTRA_SetPlayTime(PlayHandle h, int channel, std::int32_t seconds) noexcept;
// The play clock: absolute recording time in microseconds.
OSTREL_API int WINAPI KESTRA_GetPlayFullTime(PlayHandle h, std::uint64_t* timeUs) noexcept;
OSTREL_API int WINAPI KESTRA_GetFileInfo(PlayHandle h, int channel, RecFileInfo* info) noexcept;
// "<y><m><d><h><min><s>,<length ms>,<channel>,<kind>,<start us>,<stop us>".
OSTREL_API int WINAPI KESTRA_GetFileInfoEx(PlayHandle h, int channel, char* text) noexcept;
OSTREL_API int WINAPI KESTRA_GetTerminalInfo(PlayHandle h, int channel, TerminalInfo* info) noexcept;
OSTREL_API int WINAPI KESTRA_GetIOName(PlayHandle h, int channel, IoNameInfo* info) noexcept;
OSTREL_API int WINAPI KESTRA_GetVideoSize(PlayHandle h, int channel, int* width, int* height) noexcept;
OSTREL_API int WINAPI KESTRA_ReadFirstGPSInfo(PlayHandle h, int channel, int frameCount,
                                              _tagBRINNGPSInfo_S* gps) noexcept;
OSTREL_API int WINAPI KESTRA_ReadInfoFrame(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_SetBFrameCallBack(PlayHandle h, void* user, BFrameCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_SetEndCallBack(PlayHandle h, void* user, EndCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_SetDecCallBack(PlayHandle h, void* user, DecCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_SetDisplayCallBack(PlayHandle h, void* user, DrawDisplayCB callback) noexcept;
// Posted (wparam = channel, lparam = 0) whenever a channel meets a new picture size.
OSTREL_API int WINAPI KESTRA_SetMsgInitDraw(PlayHandle h, KestraMsgWindow window, std::uint32_t message) noexcept;
OSTREL_API int WINAPI KESTRA_PlaySound(PlayHandle h, int channel) noexcept;
OSTREL_API int WINAPI KESTRA_StopSound(PlayHandle h) noexcept;
OSTREL_API int WINAPI KESTRA_SetVolume(PlayHandle h, int volume) noexcept;
OSTREL_API int WINAPI KESTRA_SetSplitScreenSound(PlayHandle h, int channel, int part) noexcept;
OSTREL_API int WINAPI KESTRA_CaptureBMP(PlayHandle h, int channel, const char* path) noexcept;
OSTREL_API int WINAPI KESTRA_CaptureJPEG(PlayHandle h, int channel, const char* path) noexcept;
OSTREL_API int WINAPI KESTRA_AdjustedWnd(PlayHandle h) noexcept;
// Channel -1: every channel.
OSTREL_API int WINAPI KESTRA_ShowOSDText(PlayHandle h, int channel, int line, const char* text, int x, int y,
                                         int fromBottom, COLORREF colour) noexcept;
// Forwarded to the channel's drawing (the GLIMMET_ call of the same name).
OSTREL_API int WINAPI KESTRA_SetPlayRect(PlayHandle h, int channel, const RECT* rect) noexcept;
OSTREL_API int WINAPI KESTRA_SetMirrorMode(PlayHandle h, int channel, int flags) noexcept;
OSTREL_API int WINAPI KESTRA_SetZoom(PlayHandle h, int channel, int x, int y, int factor) noexcept;
OSTREL_API int WINAPI KESTRA_SetMosaics(PlayHandle h, int channel, int left, int top, int right,
                                        int bottom) noexcept;
OSTREL_API int WINAPI KESTRA_SetRClickPt(PlayHandle h, int channel, int x, int y) noexcept;
OSTREL_API int WINAPI KESTRA_UpdateMosaics(PlayHandle h, int channel, int add) noexcept;
OSTREL_API int WINAPI KESTRA_SetOffsetStart(PlayHandle h, int channel, int pressed, int x, int y) noexcept;
OSTREL_API int WINAPI KESTRA_SetOffsetEnd(PlayHandle h, int channel, int x, int y) noexcept;
OSTREL_API int WINAPI KESTRA_SplitScreen(PlayHandle h, int channel, int value) noexcept;

// ---- Export to AVI ------------------------------------------------------------------------------
// Every call returns 1 for a null handle.

OSTREL_API int WINAPI KESTRA_OpenConvert(const char* pluginName, const KestraPathSlot* paths,
                                         const std::int32_t* channels, int count, int reencode, int audioSource,
                                         PasswordEntry* passwords, int passwordCount, int* widths, int* heights,
                                         ConvertHandle* handle) noexcept;
// Files of one channel exported one after the other into one output.
OSTREL_API int WINAPI KESTRA_OpenConvertMerge(const char* pluginName, const KestraPathSlot* paths, int channel,
                                              int count, int reencode, PasswordEntry* passwords,
                                              int passwordCount, ConvertHandle* handle) noexcept;
// The lists separated by ";"; only the first plug-in name is used.
OSTREL_API int WINAPI KESTRA_OpenConvertEx(const char* pluginNames, const char* paths, const char* channels,
                                           int count, int reencode, int audioSource, const char* passwords,
                                           int passwordCount, int* widths, int* heights,
                                           ConvertHandle* handle) noexcept;
OSTREL_API int WINAPI KESTRA_SetConvertCallBack(ConvertHandle c, void* user, ConvertCallBack callback) noexcept;
// Start and end in milliseconds from the earliest source start. Every start exports from the start of
// range again, also after an export that ended by itself.
OSTREL_API int WINAPI KESTRA_StartConvert(ConvertHandle c, std::int32_t startMs, std::int32_t endMs,
                                          const char* outputPath, std::int32_t largestGapMs) noexcept;
// Ends a running export and completes its file: 0, or 1 when the file could not be written (it is
// removed then).
OSTREL_API int WINAPI KESTRA_StopConvert(ConvertHandle c) noexcept;
OSTREL_API int WINAPI KESTRA_CloseConvert(ConvertHandle c) noexcept;

// ---- GPS data extraction ------------------------------------------------------------------------

OSTREL_API int WINAPI KESTRA_OpenGPSDataSeparation(const char* pluginName, const char* path, int channel,
                                                   PasswordEntry* passwords, SeparationHandle* handle) noexcept;
OSTREL_API int WINAPI KESTRA_SetGPSDataMsgCallBack(SeparationHandle s, void* user,
                                                   GPSDataMsgCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_SetGPSDataFrameCallBack(SeparationHandle s, void* user,
                                                     GPSDataFrameCallBack callback) noexcept;
OSTREL_API int WINAPI KESTRA_StartSeparation(SeparationHandle s) noexcept;
OSTREL_API int WINAPI KESTRA_StopSeparation(SeparationHandle s) noexcept;
OSTREL_API int WINAPI KESTRA_CloseSeparation(SeparationHandle s) noexcept;
