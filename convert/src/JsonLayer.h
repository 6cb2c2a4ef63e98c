// The JSON access layer every builder and converter stands on, the body writer and the text
// helpers. Nothing here keeps state between calls.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "merrow/ZorvConvert.h"

namespace merrow {

// How a text key travels: device texts are GBK on the wire; a few keys are raw bytes.
enum class Wire { Gbk, Raw };

// True only for an integer literal that fits a signed 32-bit int (never 1.0, "1" or true).
bool JsonGetInt(const Json::Value& obj, const char* key, int& out);
// True when the member is a string: `out` gets it (up to an embedded NUL), converted to GBK for
// Wire::Gbk, and cut to at most `limit` bytes on a whole character. Otherwise `out` is untouched.
bool JsonGetString(const Json::Value& obj, const char* key, std::size_t limit, Wire wire,
                   std::string& out);
bool JsonGetArray(const Json::Value& obj, const char* key, Json::Value& out);
void JsonSetInt(Json::Value& obj, const char* key, int value);
void JsonSetString(Json::Value& obj, const char* key, const std::string& text);
void JsonAppend(Json::Value& obj, const char* key, const Json::Value& element);

// Comments allowed, any value as the root, trailing commas and trailing text refused.
bool JsonParseText(const char* text, Json::Value& root);
// The compact text with its closing line feed.
std::string JsonCompactText(const Json::Value& value);
// At most n - 1 characters of the compact text, the rest of those n - 1 bytes zero, out[n - 1] = 0.
void JsonWriteText(const Json::Value& value, char* out, std::size_t n);
// {"Error":code} and a line feed.
std::string JsonErrorText(int code);
// Copies at most n - 1 characters of `text` the same way JsonWriteText does.
void PutText(std::string_view text, char* out, std::size_t n);

void ConvertTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Stands in for passwords and authentication codes in trace lines.
inline constexpr const char* kTraceMask = "******";

// UTF-8 (or text that is already GBK) to GBK bytes; device GBK bytes to UTF-8.
std::string ToGbk(std::string_view text);
std::string GbkToUtf8(std::string_view bytes);
// The longest prefix of GBK text of at most `limit` bytes that does not split a character.
std::string_view CutGbk(std::string_view gbk, std::size_t limit);

// A message body under construction. Appends past the JT/T 808 limit are dropped and remembered,
// so a runaway list costs no memory and the export can refuse the body.
class Body {
 public:
  // Integers take the low bytes of the value in their width, most significant first.
  void Byte(std::uint32_t v) { Put(v, 1); }
  void Word(std::uint32_t v) { Put(v, 2); }
  void Dword(std::uint32_t v) { Put(v, 4); }
  void Bytes(std::string_view bytes);
  void Zeros(std::size_t n);
  // Six packed-BCD bytes from a 12-digit time text (DigitsToBcd).
  void Bcd6(std::string_view digits);

  std::size_t size() const { return data_.size(); }
  bool overflow() const { return overflow_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  void Put(std::uint32_t v, int width);
  bool Room(std::size_t n);

  std::vector<std::uint8_t> data_;
  bool overflow_ = false;
};

// Writes at most `room` bytes: one per digit pair, first digit in the high nibble, stopping at
// the first non-digit or a last digit without a partner. Returns the bytes written.
std::size_t DigitsToBcd(std::string_view digits, std::uint8_t* dest, std::size_t room);

using Builder = int (*)(const Json::Value& doc, Body& body);

// Area, route and tachograph bodies.
int BuildCircleArea(const Json::Value& doc, Body& body);
int BuildRectArea(const Json::Value& doc, Body& body);
int BuildPolygonArea(const Json::Value& doc, Body& body);
int BuildRoute(const Json::Value& doc, Body& body);
int BuildDeleteArea(const Json::Value& doc, Body& body);
int BuildTachographCommand(const Json::Value& doc, Body& body);

}  // namespace merrow
