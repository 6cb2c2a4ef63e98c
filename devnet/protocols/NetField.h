// The field helpers of the comma-separated text protocols: a packet cut into fields at every ',',
// fields read as texts, numbers and times, and the small decimal and hexadecimal readers the binary
// protocols share. No state; safe on any thread.
//
// A field number beyond the list reads as an empty text or 0. The decimal readers saturate at the
// 32-bit limits instead of wrapping: a device's over-long number never turns into its opposite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/Platform.h"
#include "compat/SystemTime.h"

// One field: inclusive bounds into the packet text; an empty field has last = first - 1.
struct NetField {
  int first;
  int last;
};
using NetFieldList = std::vector<NetField>;

// The position of the first ',' in text[start, end), or -1.
int NetFindComma(const char* text, int start, int end);
// Appends one field per ',' of text[start, end) and the one after the last: n commas, n + 1 fields.
void NetSplitFields(const char* text, int start, int end, NetFieldList* fields);
// Appends each piece before a separator, then the rest after the last one, empty or not.
void NetSplitString(const char* text, char separator, std::vector<std::string>* out);

// The field's characters; empty when last < 0 or last < first.
std::string NetGetFieldText(const char* text, NetField field);
std::string NetGetField(const char* text, const NetFieldList& fields, int index);
// Bounded string copy: at most `size` bytes, a shorter text padded with zero bytes, a text of `size`
// characters or more cut there and left without a terminator (callers pass their field's size less
// one into zeroed memory).
void NetCopyField(const char* text, const NetFieldList& fields, int index, char* out, int size);
// A device text for the caller into a fixed field of `size` bytes: kept when valid UTF-8, else read
// as GBK, cut at a whole character and always zero-terminated.
void NetCopyDeviceText(std::string_view text, char* out, int size);
void NetCopyFieldUtf8(const char* text, const NetFieldList& fields, int index, char* out, int size);
// The field's characters and one comma; an empty field adds the comma alone.
void NetAppendField(const char* text, const NetFieldList& fields, int index, std::string* out);
// Signed decimal: leading blanks, an optional sign, then digits (none: 0).
int NetGetFieldInt(const char* text, const NetFieldList& fields, int index);
// The same reading of a whole text.
int NetTextToInt(std::string_view text);
// Decimal floating text times the scale, truncated toward zero.
int NetGetFieldScaled(const char* text, const NetFieldList& fields, int index, int scale);

// 'W.F' as W and F read as plain decimal digits ('25.05': 25 and 5); without a '.', the whole field
// and 0. A leading '-' negates the whole part.
void NetGetFieldDecimal(const char* text, const NetFieldList& fields, int index, std::int16_t* whole,
                        std::int16_t* fraction);

// The first `count` characters as decimal digits, most significant first; a character that is not
// a digit counts as 0 and keeps its place ('1a2' gives 102).
int NetDigitsToInt(const char* text, int count);
// NetDigitsToInt over text[first..last]; 0 when last < first.
int NetGetDigits(const char* text, int first, int last);
// 0-15 for a hexadecimal digit of either case, 0 for anything else.
int NetHexDigit(char c);
BYTE NetHexByte(const char* two);
// `count` hexadecimal characters (at most 32 looked at), modulo 2^32; other characters count as 0.
DWORD NetHexToInt(const char* text, int count);
// Two upper-case digits per byte, at most kNetHexMaxBytes bytes; true.
inline constexpr int kNetHexMaxBytes = 5119;
bool NetBytesToHex(const BYTE* data, int count, std::string* out);

// 'YYMMDD hhmmss'.
void NetFormatTime(std::string* out, const SYSTEMTIME& time);
// The current local time so; the time of sending of every command and reply.
void NetLocalTimeText(std::string* out);

// 'YYMMDD hhmmss' (lengthMinus1 12) or 'YYYYMMDD hhmmss' (14); the character between date and time
// is not looked at. 1 and the record's date and time set; 0 and the record untouched for any other
// length.
int NetParseTimeText(const char* text, int lengthMinus1, SYSTEMTIME* out);
// The same into the packed date-time word; 0 and the word untouched for another length.
int NetTimeTextToPacked(const char* text, int lengthMinus1, DWORD* packed);
// The packed word of a 13- or 15-character field; 0 for any other.
DWORD NetGetFieldPackedTime(const char* text, const NetFieldList& fields, int index);
// The field's time into a zeroed record; all zero for a field of another length.
void NetGetFieldTime(SYSTEMTIME* out, const char* text, const NetFieldList& fields, int index);
// 'hhmmss' as seconds of the day; 0 for a field of any other length.
int NetGetFieldSeconds(const char* text, const NetFieldList& fields, int index);

// Copies `count` bytes writing 0x0F as 0F 02, '#' as 0F 01 and a comma as 0F 00, so raw bytes or
// free text fit in one field; the bytes written (at most 2 x count, which `out` must hold).
int NetEscapeField(const BYTE* data, BYTE* out, int count);
void NetCopyBytes(const BYTE* data, BYTE* out, int count);
