#include "JsonLayer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <sstream>

#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Trace.h"

namespace merrow {
namespace {

// Members of a value that is not an object are never found (jsoncpp asserts on arrays).
const Json::Value* Member(const Json::Value& obj, const char* key) {
  if (!obj.isObject()) return nullptr;
  return obj.find(key, key + std::strlen(key));
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool JsonGetInt(const Json::Value& obj, const char* key, int& out) {
  const Json::Value* v = Member(obj, key);
  // isInt() alone would take a real such as 1.0; only integer literals count.
  if (!v || !(v->type() == Json::intValue || v->type() == Json::uintValue) || !v->isInt()) return false;
  out = v->asInt();
  return true;
}

bool JsonGetString(const Json::Value& obj, const char* key, std::size_t limit, Wire wire,
                   std::string& out) {
  const Json::Value* v = Member(obj, key);
  if (!v || !v->isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  v->getString(&begin, &end);
  std::string_view text(begin, static_cast<std::size_t>(end - begin));
  text = text.substr(0, text.find('\0'));  // the caller's texts are terminated strings
  if (wire == Wire::Raw) {
    out.assign(text.substr(0, limit));
  } else {
    out.assign(CutGbk(ToGbk(text), limit));
  }
  return true;
}

bool JsonGetArray(const Json::Value& obj, const char* key, Json::Value& out) {
  const Json::Value* v = Member(obj, key);
  if (!v || !v->isArray()) return false;
  out = *v;
  return true;
}

void JsonSetInt(Json::Value& obj, const char* key, int value) { obj[key] = value; }

void JsonSetString(Json::Value& obj, const char* key, const std::string& text) { obj[key] = text; }

void JsonAppend(Json::Value& obj, const char* key, const Json::Value& element) {
  obj[key].append(element);
}

namespace {

// The reader's and the writer's settings are the same for every text, so each is made once, as the
// library is loaded. The device library's threads convert what devices answer until its unload,
// which an exit runs after destroying whatever was made since that library's load (one made on first
// use by those very threads would go under them), and before what the libraries it loaded made at
// their own load, such as these.
const Json::CharReaderBuilder kReaderBuilder = [] {
  Json::CharReaderBuilder b;
  Json::Value& s = b.settings_;
  s["collectComments"] = false;
  s["allowComments"] = true;
  s["allowTrailingCommas"] = false;
  s["strictRoot"] = false;
  s["allowDroppedNullPlaceholders"] = false;
  s["allowNumericKeys"] = false;
  s["allowSingleQuotes"] = false;
  s["stackLimit"] = 1000;  // deep nesting from a hostile caller must not exhaust the stack
  s["failIfExtra"] = true;  // text after the value makes it no JSON text
  s["rejectDupKeys"] = false;
  s["allowSpecialFloats"] = false;
  s["skipBom"] = false;
  return b;
}();

const Json::StreamWriterBuilder kWriterBuilder = [] {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["commentStyle"] = "None";
  b["emitUTF8"] = true;  // Chinese texts stay readable, not \u escapes
  return b;
}();

}  // namespace

bool JsonParseText(const char* text, Json::Value& root) {
  const std::unique_ptr<Json::CharReader> reader(kReaderBuilder.newCharReader());
  const char* end = text + std::strlen(text);
  Json::Value parsed;
  try {
    if (!reader->parse(text, end, &parsed, nullptr)) return false;
  } catch (const std::exception&) {
    return false;  // the depth limit is reported by an exception
  }
  root = std::move(parsed);
  return true;
}

std::string JsonCompactText(const Json::Value& value) {
  std::ostringstream os;
  const std::unique_ptr<Json::StreamWriter> writer(kWriterBuilder.newStreamWriter());
  writer->write(value, &os);
  os << '\n';
  return os.str();
}

void PutText(std::string_view text, char* out, std::size_t n) {
  if (!out || n == 0) return;
  const std::size_t keep = std::min(text.size(), n - 1);
  std::memcpy(out, text.data(), keep);
  std::memset(out + keep, 0, n - keep);
}

void JsonWriteText(const Json::Value& value, char* out, std::size_t n) {
  PutText(JsonCompactText(value), out, n);
}

std::string JsonErrorText(int code) {
  Json::Value doc;
  JsonSetInt(doc, "Error", code);
  char text[32];
  JsonWriteText(doc, text, sizeof text);
  return text;
}

void ConvertTrace(const char* format, ...) {
  if (!compat::TraceEnabled()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  compat::CVsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The text and its line feed go out in one write so threads do not interleave them.
  std::string text(line);
  text.push_back('\n');
  compat::OutputDebugString(text.c_str());
}

std::string ToGbk(std::string_view text) {
  if (IsAscii(text) || !compat::IsValidUtf8(text)) return std::string(text);
  return compat::FromUtf16(compat::ToUtf16(text, compat::CodePage::Utf8), compat::CodePage::Gbk);
}

std::string GbkToUtf8(std::string_view bytes) {
  if (IsAscii(bytes)) return std::string(bytes);
  return compat::FromUtf16(compat::ToUtf16(bytes, compat::CodePage::Gbk), compat::CodePage::Utf8);
}

std::string_view CutGbk(std::string_view gbk, std::size_t limit) {
  std::size_t i = 0;
  while (i < gbk.size()) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    const std::size_t step = (b >= 0x81 && b <= 0xFE && i + 1 < gbk.size()) ? 2 : 1;
    if (i + step > limit) break;
    i += step;
  }
  return gbk.substr(0, i);
}

bool Body::Room(std::size_t n) {
  if (overflow_ || data_.size() + n > static_cast<std::size_t>(kZorvConvertMaxBody)) {
    overflow_ = true;
    return false;
  }
  return true;
}

void Body::Put(std::uint32_t v, int width) {
  if (!Room(static_cast<std::size_t>(width))) return;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    data_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void Body::Bytes(std::string_view bytes) {
  if (!Room(bytes.size())) return;
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void Body::Zeros(std::size_t n) {
  if (!Room(n)) return;
  data_.insert(data_.end(), n, 0);
}

void Body::Bcd6(std::string_view digits) {
  std::uint8_t field[6] = {};
  DigitsToBcd(digits, field, sizeof field);
  Bytes(std::string_view(reinterpret_cast<const char*>(field), sizeof field));
}

std::size_t DigitsToBcd(std::string_view digits, std::uint8_t* dest, std::size_t room) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < digits.size() && n < room; i += 2) {
    if (!isDigit(digits[i]) || !isDigit(digits[i + 1])) break;
    dest[n++] = static_cast<std::uint8_t>(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
  }
  return n;
}

}  // namespace merrow
