// The RTSP-style text of the Unimv signalling and of the RTSP-style media streams: header blocks,
// header lines found by name, request URLs and the interleave head of the YD keep-alive. No state.
#pragma once

#include "compat/Platform.h"

// True when bytes[0, count) hold CR LF CR LF; *length then runs to its end.
bool RTSP_FindHeaderEnd(const char* bytes, int count, int* length);
// 1 when a line of the zero-terminated text (the first one included) begins with the name, ASCII
// case ignored: *value points past the name and any blanks or tabs, *valueLength runs up to the
// first CR or LF (or the text's end). 0, outputs untouched, when no line matches.
int RTSP_GetHeaderField(const char* text, const char* name, int nameLength, const char** value, int* valueLength);
// The start of the line after the one at `text` (behind CR, LF or CR LF); null when no line end
// follows or nothing comes after it.
const char* RTSP_NextLine(const char* text);
// The first "rtsp:" of the zero-terminated text and in *length the characters up to the next blank,
// tab or line end (or the text's end); null when there is none.
const char* RTSP_FindUrl(const char* text, int* length);
// The 8-byte interleave head of the YD streams: '$', the channel, two zero bytes, the length as a
// 16-bit big-endian value and two zero bytes. Returns 8.
inline constexpr int RTSP_YD_INTERLEAVE_HEAD_LEN = 8;
int RTSP_WriteInterleaveHead(BYTE* buffer, int channel, int length);
