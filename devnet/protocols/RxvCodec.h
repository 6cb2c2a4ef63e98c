// The Rxv protocol family's framing: the "$$dc" text frames of signalling and the LAN search, the
// "$#dc" ciphered frames, and the long ("$$$$$$dc") and short ("@@") media frames. Builders write a
// whole frame into the caller's buffer and answer its length, or 0 when it would not fit the
// capacity given; probes and searches never read past the count they are given. No state.
#pragma once

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "compat/SystemTime.h"
#include "protocols/NetField.h"
#include "service/CodecUtil.h"

// Marker, four length digits and the comma of a text frame.
inline constexpr int RXV_TEXT_HEAD_LEN = static_cast<int>(kMarkRxvBody);
// Long media frame: what comes before the counted part, where the payload starts, the trailer.
inline constexpr int RXV_MEDIA_HEAD_LEN = static_cast<int>(kMarkRxvMediaHead);
inline constexpr int RXV_MEDIA_DATA_POS = static_cast<int>(kMarkRxvMediaBody);
inline constexpr int RXV_MEDIA_TAIL_LEN = static_cast<int>(kMarkRxvTail.size());
inline constexpr int RXV_CRYPTO_HEAD_LEN = 8;
inline constexpr int RXV_AT_HEAD_LEN = 8;
// The four decimal digits of a text frame's length.
inline constexpr int RXV_MAX_PACK_LEN = 9999;
inline constexpr WORD RXV_MEDIA_ACK = 0x6000;

// ---- Builders ----
// "$$dc" NNNN ",serial,Ccommand,deviceId,text,YYMMDD hhmmss", then the payload as given (callers
// begin it with a comma), then '#'.
int RXV_BuildCommand(BYTE* out, int capacity, int serial, int command, std::string_view deviceId, std::string_view text,
                     const BYTE* payload, int payloadLength, const SYSTEMTIME& time);
// The platform's reply to a device message: its serial, "C100", its device id and text, the current
// local time, its kind and number, its time, the flag digit and a comma, then the payload.
int RXV_BuildResponse(const char* request, const NetFieldList& fields, BYTE* out, int capacity, int flag,
                      const BYTE* payload, int payloadLength);
// '#' at `position` and the length digits of the frame that starts at `buffer`; position + 1, or 0
// when the '#' does not fit or the body is longer than four digits say.
int RXV_FinishPack(BYTE* buffer, int capacity, int position);
// Around a payload already at RXV_MEDIA_DATA_POS: marker, length, command, sequence, the local
// second of the day and the trailer; payloadLength + 24.
int RXV_BuildMediaPacket(BYTE* buffer, int capacity, int payloadLength, WORD command, WORD sequence);
int RXV_BuildMediaAck(BYTE* buffer, int capacity, DWORD value1, DWORD value2);
// Around a payload already at RXV_AT_HEAD_LEN: "@@", command, length; payloadLength + 8.
int RXV_MakeAtHead(BYTE* buffer, int capacity, int payloadLength, WORD command);
int RXV_BuildAtMediaAck(BYTE* buffer, int capacity, DWORD value1, DWORD value2);
int RXV_MakeCryptoHead(BYTE* buffer, int capacity, DWORD length);
int RXV_BuildCryptoPacket(BYTE* out, int capacity, const BYTE* part1, int length1, const BYTE* part2, int length2);

// ---- Probes: whether the data begins with the marker ----
bool RXV_IsHead(const BYTE* data, int length);        // "$$dc"
bool RXV_IsCryptoHead(const BYTE* data, int length);  // "$#dc"
bool RXV_IsQdlHead(const BYTE* data, int length);     // "88dc"
bool RXV_IsQvtHead(const BYTE* data, int length);     // "tqvt"
bool RXV_IsAtHead(const BYTE* data, int length);      // "@@$$dc"
bool RXV_IsAtMark(const BYTE* data, int length);      // "@@"

// ---- Lengths and searches ----
// N of the text frame at `frame`; a non-digit counts as 0; -1 when the digits are not all there.
int RXV_GetPackLength(const BYTE* frame, int length);
// The whole text frame is at the start of the data (after the "@@" for the At form).
bool RXV_HasPackLength(const BYTE* data, int count);
bool RXV_HasAtPackLength(const BYTE* data, int count);
// L of the ciphered frame; 0 when its head is not all there.
DWORD RXV_GetCryptoLength(const BYTE* frame, int length);
bool RXV_HasCryptoPack(const BYTE* data, int count);
// The first "$$dc" at or after `start` lying wholly within `count`, or -1.
int RXV_SearchHead(const BYTE* data, int count, int start);
// The '#' of the frame at `position`: at position + 8 + N, before `count`; else -1.
int RXV_FindPackEnd(const BYTE* data, int count, int position);
bool RXV_SearchOnePack(const BYTE* data, int count, int start, int* position, int* end);
// The first "$#dc" at or after `start` within `count`, or -1; *length is read when its 4 bytes are there.
int RXV_SearchCryptoHead(const BYTE* data, int count, int start, DWORD* length);
bool RXV_SearchCryptoPack(const BYTE* data, int count, int start, int* position, DWORD* length);

// Splits text[first, end) into fields; false (letter and number 0) with fewer than 5. The device id
// is field 2 in lower case; the Raw form keeps it as sent.
bool RXV_ParsePackHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
                       int* number);
bool RXV_ParsePackHeadRaw(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId,
                          char* letter, int* number);
