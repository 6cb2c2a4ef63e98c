// The comma-text framing of the qvt ("%%dc") and YD ("**dc") datagrams: the Rxv text frame under
// markers of their own, whose length digits are found by the first ',' (4 digits as a rule, other
// counts up to 5 read as they stand) and whose length may count the closing '#' or not. Builders
// take the buffer's capacity and answer 0 when the packet would not fit. No state.
#pragma once

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "compat/SystemTime.h"
#include "protocols/NetField.h"

// Length digits beyond this make no packet: no datagram is that long.
inline constexpr int QVT_MAX_LENGTH_DIGITS = 5;

bool QVT_IsHead(const BYTE* data, int length);     // "%%dc"
bool YD_IsTextHead(const BYTE* data, int length);  // "**dc"

// The next packet at or after `start`: *head its marker, *end its '#', *body the first byte after
// the ',' that ends the length digits. False when no marker follows or the first one found does not
// hold a whole packet.
bool QVT_SearchOnePack(const BYTE* data, int count, int start, int* head, int* end, int* body = nullptr);
bool YD_SearchOnePack(const BYTE* data, int count, int start, int* head, int* end, int* body = nullptr);

// Splits text[first, end) into fields (field 0 the serial); false, letter and number 0, with fewer
// than 5. The letter is field 1's first character, the number its digits after it, the device id
// field 2 as sent.
bool QVT_ParsePackHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
                       int* number);

// "%%dc" NNNN ",serial,Ccommand,deviceId,text,YYMMDD hhmmss", the payload, '#'.
int QVT_BuildCommand(BYTE* out, int capacity, int serial, int command, std::string_view deviceId, std::string_view text,
                     const BYTE* payload, int payloadLength, const SYSTEMTIME& time);
// The platform's reply to a device packet ("C100" with its echoed fields, the local time, the flag
// digit and a comma), then the payload.
int QVT_BuildResponse(const char* request, const NetFieldList& fields, BYTE* out, int capacity, int flag,
                      const BYTE* payload, int payloadLength);
