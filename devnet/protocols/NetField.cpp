#include "protocols/NetField.h"

#include <locale.h>
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "base/TextUtil.h"
#include "service/CodecUtil.h"

namespace {

int Saturate(std::int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int SaturateDouble(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);  // toward zero
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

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
  if (text == nullptr || field.last < 0 || field.last < field.first || field.first < 0) return {};
  return std::string(text + field.first, static_cast<std::size_t>(field.last - field.first + 1));
}

std::string NetGetField(const char* text, const NetFieldList& fields, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return {};
  return NetGetFieldText(text, fields[static_cast<std::size_t>(index)]);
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

int NetDigitsToInt(const char* text, int count) {
  if (text == nullptr) return 0;
  std::int64_t value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[i];
    value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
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

int NetParseTimeText(const char* text, int lengthMinus1, SYSTEMTIME* out) {
  if (text == nullptr || out == nullptr || (lengthMinus1 != 12 && lengthMinus1 != 14)) return 0;
  const bool longYear = lengthMinus1 == 14;
  const int yearDigits = longYear ? 4 : 2;
  const char* p = text;
  const int year = NetDigitsToInt(p, yearDigits);
  out->wYear = static_cast<WORD>(longYear ? year : year + 2000);
  p += yearDigits;
  out->wMonth = static_cast<WORD>(NetDigitsToInt(p, 2));
  out->wDay = static_cast<WORD>(NetDigitsToInt(p + 2, 2));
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
  NetTimeTextToPacked(field.c_str(), static_cast<int>(field.size()) - 1, &packed);
  return packed;
}
