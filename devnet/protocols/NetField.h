// The field helpers of the comma-separated text protocols: a packet cut into fields at every ',',
// fields read as texts, numbers and times, and the small decimal and hexadecimal readers the binary
// protocols share. No state; safe on any thread.
//
// A field number beyond the list reads as an empty text or 0. The decimal readers saturate at the
// 32-bit limits instead of wrapping: a device's over-long number never turns into its opposite.
#pragma once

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

// Appends one field per ',' of text[start, end) and the one after the last: n commas, n + 1 fields.
void NetSplitFields(const char* text, int start, int end, NetFieldList* fields);
// Appends each piece before a separator, then the rest after the last one, empty or not.
void NetSplitString(const char* text, char separator, std::vector<std::string>* out);

// The field's characters; empty when last < 0 or last < first.
std::string NetGetFieldText(const char* text, NetField field);
std::string NetGetField(const char* text, const NetFieldList& fields, int index);
// Signed decimal: leading blanks, an optional sign, then digits (none: 0).
int NetGetFieldInt(const char* text, const NetFieldList& fields, int index);
// The same reading of a whole text.
int NetTextToInt(std::string_view text);
// Decimal floating text times the scale, truncated toward zero.
int NetGetFieldScaled(const char* text, const NetFieldList& fields, int index, int scale);

// The first `count` characters as decimal digits, most significant first; a character that is not
// a digit counts as 0 and keeps its place ('1a2' gives 102).
int NetDigitsToInt(const char* text, int count);
// 0-15 for a hexadecimal digit of either case, 0 for anything else.
int NetHexDigit(char c);
BYTE NetHexByte(const char* two);

// 'YYMMDD hhmmss' (lengthMinus1 12) or 'YYYYMMDD hhmmss' (14); the character between date and time
// is not looked at. 1 and the record's date and time set; 0 and the record untouched for any other
// length.
int NetParseTimeText(const char* text, int lengthMinus1, SYSTEMTIME* out);
// The same into the packed date-time word; 0 and the word untouched for another length.
int NetTimeTextToPacked(const char* text, int lengthMinus1, DWORD* packed);
// The packed word of a 13- or 15-character field; 0 for any other.
DWORD NetGetFieldPackedTime(const char* text, const NetFieldList& fields, int index);
