// The RM recorders' text framing: "99dc", four decimal digits N counting from the comma after them
// through the closing '#', then comma fields; a bare "90dc" is a heartbeat either way. Builders
// write a whole frame into the caller's buffer and answer its length, or 0 when it would not fit
// the capacity given; searches never read past the count they are given. No state.
#pragma once

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "compat/SystemTime.h"
#include "merrow/ZorvConvert.h"
#include "protocols/NetField.h"
#include "service/CodecUtil.h"

inline constexpr std::string_view kMarkRmBeat = "90dc";
// Marker and the four length digits; the fields start one comma later.
inline constexpr int RM_HEAD_LEN = 8;
inline constexpr int RM_FIELDS_POS = static_cast<int>(kMarkRmBody);
inline constexpr int RM_MAX_PACK_LEN = 9999;

// ---- Probes, lengths and searches ----
// The data begin with "99dc".
bool RM_IsHead(const BYTE* data, int length);
// The next "99dc" or "90dc" at or after `start` lying wholly within `count`, or -1.
int RM_SearchHead(const BYTE* data, int count, int start);
// N of the frame at `frame`, a non-digit counting as 0; -1 when the digits are not all there.
int RM_GetPackLength(const BYTE* frame, int length);
// The position just after the '#' of the frame at `position`: the '#' must be its N + 8th byte and
// lie before `count`; else -1.
int RM_FindPackEnd(const BYTE* data, int count, int position);
bool RM_SearchOnePack(const BYTE* data, int count, int start, int* position, int* end);

// Splits text[first, end) into fields; false (letter 0) with fewer than 4. Field 0 is the device id,
// field 2 the kind letter and the command number.
bool RM_ParsePackHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
                      int* number);

// ---- Builders ----
// The platform's reply: the request's device id and text, "C0", the local time, the request's kind
// and time, the flag digit, then the payload as given.
int RM_BuildResponse(const char* request, const NetFieldList& fields, BYTE* out, int capacity, int flag,
                     const BYTE* payload, int payloadLength);
// "99dc" N ",deviceId,text,Ccommand,YYMMDD hhmmss", the payload as given (callers begin it with a
// comma), '#'.
int RM_BuildCommand(BYTE* out, int capacity, int command, std::string_view deviceId, std::string_view text,
                    const BYTE* payload, int payloadLength, const SYSTEMTIME& time);
// '#' at `position` and N of the frame that starts at `buffer`; position + 1, or 0 when the '#' does
// not fit or N passes four digits.
int RM_FinishPack(BYTE* buffer, int capacity, int position);

// ---- Fields ----
// A field of exactly four hexadecimal characters as 16 bits: flag 0 takes the first byte as the
// high one, flag 1 the second. Any other length gives 0.
WORD RM_GetHexWord(const char* text, const NetFieldList& fields, int index, int byteOrder);
// 'dddmm.mmmm' (any number of degree digits) in degrees; 0 without a '.'.
double RM_ParseCoord(const char* text, const NetFieldList& fields, int index);
// The signal level (0-6) of the first word of the device's status field.
int RM_SignalLevel(DWORD word);
// The report fields 3-13 into a zeroed state; 1.
int RM_ParseVehicleState(const char* text, const NetFieldList& fields, VehicleState* state);
