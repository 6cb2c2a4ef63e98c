// The Rxv recorder's side of a media connection, as the tests play it: an encoder and a decoder of
// its own for the text frames ("$$dc"), the long media frames ("$$$$$$dc" ... "####") and the short
// ones ("@@"), written from the frame layouts, not with the library's codec, so that a fault in one
// does not hide in the other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace rxvpeer {

inline std::string Le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string Le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}
inline std::uint32_t ReadLe32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(at + i < s.size() ? s[at + i] : 0);
  return v;
}
inline std::uint16_t ReadLe16(const std::string& s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(i < s.size() ? s[i] : 0); };
  return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
}

// "$$dc", four length digits, ",", the fields joined by ",", "#".
inline std::string TextFrame(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& f : fields) body += "," + f;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zu", body.size());
  return "$$dc" + std::string(digits) + body + "#";
}

// A media registration: serial, "V<command>", the session key, an empty text, a time, then the
// given fields by number (the device id at 28), empty where none is given.
inline std::string Registration(int command, const std::string& guid, const std::map<int, std::string>& fields,
                                bool shortForm = false) {
  int last = 28;
  for (const auto& [index, text] : fields) last = std::max(last, index);
  std::vector<std::string> all(static_cast<std::size_t>(last) + 1);
  all[0] = "3";
  all[1] = "V" + std::to_string(command);
  all[2] = guid;
  all[4] = "250101 120000";
  for (const auto& [index, text] : fields) all[static_cast<std::size_t>(index)] = text;
  return (shortForm ? "@@" : "") + TextFrame(all);
}

inline std::string LongFrame(std::uint16_t command, const std::string& payload, std::uint16_t sequence = 0,
                             std::uint32_t secondOfDay = 0) {
  return "$$$$$$dc" + Le32(static_cast<std::uint32_t>(payload.size() + 8)) + Le16(command) + Le16(sequence) +
         Le32(secondOfDay) + payload + "####";
}
inline std::string ShortFrame(std::uint16_t command, const std::string& payload) {
  return "@@" + Le16(command) + Le32(static_cast<std::uint32_t>(payload.size())) + payload;
}
inline std::string Frame(bool shortForm, std::uint16_t command, const std::string& payload) {
  return shortForm ? ShortFrame(command, payload) : LongFrame(command, payload);
}

struct Got {
  std::uint16_t command;
  std::uint16_t sequence;
  std::string payload;
};

// The whole frames at the front of `bytes` in the given form; what is left stays in `bytes`.
// A frame that does not begin where the last ended is a fault of the sender: `bad` is set.
inline std::vector<Got> TakeFrames(std::string* bytes, bool shortForm, bool* bad = nullptr) {
  std::vector<Got> out;
  for (;;) {
    const std::string& b = *bytes;
    if (shortForm) {
      if (b.size() < 8) break;
      if (b.compare(0, 2, "@@") != 0) {
        if (bad != nullptr) *bad = true;
        break;
      }
      const std::uint32_t n = ReadLe32(b, 4);
      if (b.size() < 8 + n) break;
      out.push_back({ReadLe16(b, 2), 0, b.substr(8, n)});
      bytes->erase(0, 8 + n);
    } else {
      if (b.size() < 12) break;
      if (b.compare(0, 8, "$$$$$$dc") != 0) {
        if (bad != nullptr) *bad = true;
        break;
      }
      const std::uint32_t n = ReadLe32(b, 8);
      if (n < 8 || b.size() < 16 + n) break;
      if (b.compare(12 + n, 4, "####") != 0 && bad != nullptr) *bad = true;
      out.push_back({ReadLe16(b, 12), ReadLe16(b, 14), b.substr(20, n - 8)});
      bytes->erase(0, 16 + n);
    }
  }
  return out;
}

}  // namespace rxvpeer
