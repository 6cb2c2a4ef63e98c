// JT/T 808 frames as the standard lays them out, built here independently of the codec under test:
// head (id, attributes, 6-byte BCD phone, serial, optional total and index), body, XOR check code,
// 7E/7D escaping between two 0x7E flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Rows name only the fields they set (designated initializers); the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct FrameSpec {
  std::uint16_t id = 0;
  std::string phone = "013912345678";
  std::uint16_t serial = 1;
  Bytes body;
  bool sub = false;
  std::uint16_t total = 0;
  std::uint16_t index = 0;
  int lengthField = -1;  // the attribute's body length, when not the body's own
  int checkDelta = 0;    // XORed into the check code
};

inline Bytes PlainFrame(const FrameSpec& f) {
  Bytes p;
  auto be16 = [&](unsigned v) {
    p.push_back(static_cast<std::uint8_t>(v >> 8));
    p.push_back(static_cast<std::uint8_t>(v));
  };
  be16(f.id);
  const unsigned length = f.lengthField >= 0 ? static_cast<unsigned>(f.lengthField) : f.body.size();
  be16((length & 0x3FF) | (f.sub ? 0x2000 : 0));
  for (std::size_t i = 0; i < 12; i += 2) {
    const auto digit = [&](std::size_t k) { return k < f.phone.size() ? (f.phone[k] - '0') & 0x0F : 0; };
    p.push_back(static_cast<std::uint8_t>(digit(i) << 4 | digit(i + 1)));
  }
  be16(f.serial);
  if (f.sub) {
    be16(f.total);
    be16(f.index);
  }
  p.insert(p.end(), f.body.begin(), f.body.end());
  std::uint8_t check = 0;
  for (std::uint8_t b : p) check ^= b;
  p.push_back(static_cast<std::uint8_t>(check ^ f.checkDelta));
  return p;
}

inline Bytes Escape(const Bytes& plain) {
  Bytes out{0x7E};
  for (std::uint8_t b : plain) {
    if (b == 0x7E || b == 0x7D) {
      out.push_back(0x7D);
      out.push_back(b == 0x7E ? 0x02 : 0x01);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x7E);
  return out;
}

inline Bytes Frame(const FrameSpec& f) { return Escape(PlainFrame(f)); }

inline Bytes Be16(unsigned v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
