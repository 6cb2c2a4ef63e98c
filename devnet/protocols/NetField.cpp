/*
 * Turns comma-separated packet text into values. NetSplitFields records index pairs into the
 * packet rather than copies, so the text has to outlive the list and be passed again to the
 * getters, which go through NetGetField and get an empty string for a bad index. The typed getters
 * hand that copy to a reader such as NetTextToInt, NetDigitsToInt or NetParseTimeText, which
 * decides what short or malformed input yields. Other functions convert hexadecimal, format times
 * and escape bytes so that they fit inside one field.
 */
#include "protocols/NetField.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/TextUtil.h"
#include "compat/CodePage.h"
#include "compat/SystemTime.h"
#include "service/CodecUtil.h"

namespace {

int Saturate(std::int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int SaturateDouble(double v) {
  // Converting NaN or a value outside the range of int is undefined in C++, so those cases are
  // settled before the cast.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);  // toward zero
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int NetFindComma(const char* text, int start, int end) {
  if (text == nullptr) return -1;
  for (int i = std::max(start, 0); i < end; ++i)
    if (text[i] == ',') return i;
  return -1;
}

// "a,,b" over [0, 4) appends {0, 0}, {2, 1} and {3, 3}. The list is not cleared first, and a range
// with end equal to start still appends one empty field.
void NetSplitFields(const char* text, int start, int end, NetFieldList* fields) {
  if (text == nullptr || fields == nullptr || end < start) return;
  int first = start;
  for (int i = start; i < end; ++i) {
    if (text[i] != ',') continue;
    fields->push_back({first, i - 1});
    first = i + 1;
  }
  fields->push_back({first, end - 1});
}

void NetSplitString(const char* text, char separator, std::vector<std::string>* out) {
  SplitString(text, separator, out);
}

std::string NetGetFieldText(const char* text, NetField field) {
  // An empty field at the very start of the text is {0, -1}, which the test for a negative last
  // catches.
  if (text == nullptr || field.last < 0 || field.last < field.first || field.first < 0) return {};
  return std::string(text + field.first, static_cast<std::size_t>(field.last - field.first + 1));
}

std::string NetGetField(const char* text, const NetFieldList& fields, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return {};
  return NetGetFieldText(text, fields[static_cast<std::size_t>(index)]);
}

void NetCopyField(const char* text, const NetFieldList& fields, int index, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  const std::string field = NetGetField(text, fields, index);
  const std::size_t n = std::min(field.size(), static_cast<std::size_t>(size));
  std::memcpy(out, field.data(), n);
  std::memset(out + n, 0, static_cast<std::size_t>(size) - n);
}

void NetCopyDeviceText(std::string_view text, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  // The text is cut at its first zero byte before the conversion, but measured against `size`
  // after it, since GBK text can grow as UTF-8. Keeping at most size - 1 bytes leaves room for the
  // terminator that the memset writes.
  const std::string utf8 = compat::DeviceTextToUtf8(text.substr(0, text.find('\0')));
  const std::string_view kept = compat::Utf8Prefix(utf8, static_cast<std::size_t>(size) - 1);
  std::memcpy(out, kept.data(), kept.size());
  std::memset(out + kept.size(), 0, static_cast<std::size_t>(size) - kept.size());
}

void NetCopyFieldUtf8(const char* text, const NetFieldList& fields, int index, char* out, int size) {
  NetCopyDeviceText(NetGetField(text, fields, index), out, size);
}

void NetAppendField(const char* text, const NetFieldList& fields, int index, std::string* out) {
  if (out == nullptr) return;
  *out += NetGetField(text, fields, index);
  *out += ',';
}

int NetGetFieldInt(const char* text, const NetFieldList& fields, int index) {
  return NetTextToInt(NetGetField(text, fields, index));
}

int NetTextToInt(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && IsBlank(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  std::int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    // The limit is one past INT_MAX so that "-2147483648" is still read exactly. Stopping here
    // also keeps the value far from 64-bit overflow, however many digits follow.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) break;  // saturated either way
  }
  return Saturate(negative ? -value : value);
}

int NetGetFieldScaled(const char* text, const NetFieldList& fields, int index, int scale) {
  // Under the "C" locale: a device's '.' is the decimal point whatever the process locale says.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string field = NetGetField(text, fields, index);
  const double value = ::strtod_l(field.c_str(), nullptr, cLocale);
  return SaturateDouble(value * scale);
}

void NetGetFieldDecimal(const char* text, const NetFieldList& fields, int index, std::int16_t* whole,
                        std::int16_t* fraction) {
  const std::string field = NetGetField(text, fields, index);
  // The sign is set aside here and applied to the whole part at the end: "-25.05" gives -25 and a
  // fraction of plain 5.
  const bool negative = !field.empty() && field[0] == '-';
  const std::size_t from = negative ? 1 : 0;
  const std::size_t dot = field.find('.');
  const std::size_t wholeEnd = dot == std::string::npos ? field.size() : std::max(dot, from);
  const int w = NetDigitsToInt(field.c_str() + from, static_cast<int>(wholeEnd - from));
  const int f = dot == std::string::npos
                    ? 0
                    : NetDigitsToInt(field.c_str() + dot + 1, static_cast<int>(field.size() - dot - 1));
  if (whole != nullptr) *whole = static_cast<std::int16_t>(negative ? -w : w);
  if (fraction != nullptr) *fraction = static_cast<std::int16_t>(f);
}

int NetDigitsToInt(const char* text, int count) {
  if (text == nullptr) return 0;
  std::int64_t value = 0;
  // There is no stop at a terminating zero, so `count` characters must be readable; a count of 0
  // or less gives 0.
  for (int i = 0; i < count; ++i) {
    const char c = text[i];
    value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    // Checked after each digit, so the value is at most INT_MAX before the next multiplication and
    // the 64-bit sum cannot overflow.
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

int NetGetDigits(const char* text, int first, int last) {
  if (text == nullptr || first < 0 || last < first) return 0;
  return NetDigitsToInt(text + first, last - first + 1);
}

int NetHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

BYTE NetHexByte(const char* two) {
  if (two == nullptr) return 0;
  return static_cast<BYTE>(NetHexDigit(two[0]) * 16 + NetHexDigit(two[1]));
}

DWORD NetHexToInt(const char* text, int count) {
  if (text == nullptr) return 0;
  DWORD value = 0;
  // Each digit moves the value up by four bits, so beyond eight digits the oldest drop out:
  // "123456789" gives 0x23456789.
  for (int i = 0; i < std::min(count, 32); ++i) value = value * 16 + static_cast<DWORD>(NetHexDigit(text[i]));
  return value;
}

bool NetBytesToHex(const BYTE* data, int count, std::string* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (out == nullptr) return true;
  out->clear();
  const int n = data != nullptr ? std::clamp(count, 0, kNetHexMaxBytes) : 0;
  out->reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    *out += kDigits[data[i] >> 4];
    *out += kDigits[data[i] & 0x0F];
  }
  return true;
}

void NetFormatTime(std::string* out, const SYSTEMTIME& time) {
  if (out == nullptr) return;
  // Large enough for any record: a two-digit year, five WORDs of up to five digits, a space and
  // the terminator come to 29 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "%02d%02d%02d %02d%02d%02d", time.wYear % 100, time.wMonth, time.wDay, time.wHour,
                time.wMinute, time.wSecond);
  out->assign(text);
}

void NetLocalTimeText(std::string* out) {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  NetFormatTime(out, now);
}

int NetParseTimeText(const char* text, int lengthMinus1, SYSTEMTIME* out) {
  if (text == nullptr || out == nullptr || (lengthMinus1 != 12 && lengthMinus1 != 14)) return 0;
  const bool longYear = lengthMinus1 == 14;
  const int yearDigits = longYear ? 4 : 2;
  const char* p = text;
  const int year = NetDigitsToInt(p, yearDigits);
  // A two-digit year is taken as 20YY, so 24 becomes 2024.
  out->wYear = static_cast<WORD>(longYear ? year : year + 2000);
  p += yearDigits;
  out->wMonth = static_cast<WORD>(NetDigitsToInt(p, 2));
  out->wDay = static_cast<WORD>(NetDigitsToInt(p + 2, 2));
  // Month and day take four characters and the separator the fifth, which leaves p on the hours.
  p += 5;  // and the separator
  out->wHour = static_cast<WORD>(NetDigitsToInt(p, 2));
  out->wMinute = static_cast<WORD>(NetDigitsToInt(p + 2, 2));
  out->wSecond = static_cast<WORD>(NetDigitsToInt(p + 4, 2));
  return 1;
}

int NetTimeTextToPacked(const char* text, int lengthMinus1, DWORD* packed) {
  SYSTEMTIME time{};
  if (packed == nullptr || NetParseTimeText(text, lengthMinus1, &time) == 0) return 0;
  *packed = PackTime(time);
  return 1;
}

DWORD NetGetFieldPackedTime(const char* text, const NetFieldList& fields, int index) {
  const std::string field = NetGetField(text, fields, index);
  DWORD packed = 0;
  // The result can be ignored because packed stays 0 on failure; an empty field passes -1 as its
  // length and is refused.
  NetTimeTextToPacked(field.c_str(), static_cast<int>(field.size()) - 1, &packed);
  return packed;
}

void NetGetFieldTime(SYSTEMTIME* out, const char* text, const NetFieldList& fields, int index) {
  if (out == nullptr) return;
  *out = SYSTEMTIME{};
  const std::string field = NetGetField(text, fields, index);
  // The parser leaves the record untouched for a wrong length, so the zeroing above is what the
  // caller then sees.
  NetParseTimeText(field.c_str(), static_cast<int>(field.size()) - 1, out);
}

int NetGetFieldSeconds(const char* text, const NetFieldList& fields, int index) {
  const std::string field = NetGetField(text, fields, index);
  if (field.size() != 6) return 0;
  const char* p = field.c_str();
  // "013005" gives 3600 + 1800 + 5 = 5405.
  return NetDigitsToInt(p, 2) * 3600 + NetDigitsToInt(p + 2, 2) * 60 + NetDigitsToInt(p + 4, 2);
}

// The three bytes of "A,#" become 41 0F 00 0F 01. Escaping 0x0F itself keeps the coding
// reversible. The output can run ahead of the input, so the two buffers must not overlap.
int NetEscapeField(const BYTE* data, BYTE* out, int count) {
  if (data == nullptr || out == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const BYTE b = data[i];
    if (b == 0x0F || b == '#' || b == ',') {
      out[n++] = 0x0F;
      out[n++] = b == 0x0F ? 0x02 : b == '#' ? 0x01 : 0x00;
    } else {
      out[n++] = b;
    }
  }
  return n;
}

void NetCopyBytes(const BYTE* data, BYTE* out, int count) {
  // With memmove the two ranges may overlap.
  if (data != nullptr && out != nullptr && count > 0) std::memmove(out, data, static_cast<std::size_t>(count));
}
