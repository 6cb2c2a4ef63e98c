/*
 * Decodes Base64 text, computes frame checksums, copies C strings, packs date-times into one word
 * and counts traffic per device. The decoder and the checksum read tables that are computed at
 * compile time and never change, so they need no lock. The traffic counter is the one part with
 * state: a map from device id to byte count, which AddFlow fills and GetFlow empties entry by
 * entry under the same lock.
 */
#include "service/CodecUtil.h"

#include <array>
#include <cstring>

#include "service/Singleton.h"

namespace {

constexpr std::int8_t kInvalid = -1;

// Fixed when the library is built: no first decode has to make it while another reads it.
constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  // Padding is stored as a real 0, though Base64Value would turn kInvalid into 0 as well. "QQ=="
  // therefore decodes to 0x41 and two zero bytes, which `trim` takes off again.
  table['='] = 0;
  return table;
}
constexpr std::array<std::int8_t, 256> kBase64Table = MakeBase64Table();

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    // Eight shifts give the remainder of one byte value, lowest bit first. 0x8408 is 0x1021 with
    // its bits in reverse order, as a right-shifting CRC needs it.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408u) : static_cast<std::uint16_t>(crc >> 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrc16Table = MakeCrc16Table();

unsigned Base64Value(char c) {
  const std::int8_t v = kBase64Table[static_cast<unsigned char>(c)];
  return v == kInvalid ? 0u : static_cast<unsigned>(v);
}

}  // namespace

std::vector<BYTE> Base64Decode(std::string_view text, bool trim) {
  std::vector<BYTE> out;
  out.reserve(text.size() / 4 * 3);
  // Written as at + 4 <= size because size - 4 would wrap to a huge number for a text shorter than
  // four characters.
  for (std::size_t at = 0; at + 4 <= text.size(); at += 4) {
    const unsigned a = Base64Value(text[at]), b = Base64Value(text[at + 1]);
    const unsigned c = Base64Value(text[at + 2]), d = Base64Value(text[at + 3]);
    // Four 6-bit values make three bytes, and the casts cut off the bits that belong to the byte
    // before. "TWFu" has the values 19, 22, 5 and 46, which give 77, 97 and 110, the text "Man".
    out.push_back(static_cast<BYTE>(a << 2 | b >> 4));
    out.push_back(static_cast<BYTE>(b << 4 | c >> 2));
    out.push_back(static_cast<BYTE>(c << 6 | d));
  }
  if (trim) {
    while (!out.empty() && out.back() == 0) out.pop_back();
  }
  return out;
}

std::uint16_t GetCrc16(const BYTE* data, int length) {
  std::uint16_t crc = 0xFFFF;
  // Null data is treated like a length of 0: the loop does not run and the complement of 0xFFFF
  // gives 0.
  for (int i = 0; data != nullptr && i < length; ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ data[i]) & 0xFFu]);
  return static_cast<std::uint16_t>(~crc);
}

std::unique_ptr<char[]> DupString(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(n);
  std::memcpy(copy.get(), text, n);
  return copy;
}

std::unique_ptr<char[]> AllocStringBuffer(const char* text) {
  if (text == nullptr) return nullptr;
  return std::make_unique_for_overwrite<char[]>(std::strlen(text) + 1);
}

DWORD PackTime(const SYSTEMTIME& time) {
  // Each field is masked to its width, so a value out of range cannot spill into its neighbours
  // but comes back changed: the year 2064 is stored as 0 and 1999 as 63, which reads as 2063.
  return (static_cast<DWORD>(time.wYear - 2000) & 0x3Fu) | (static_cast<DWORD>(time.wMonth) & 0xFu) << 6 |
         (static_cast<DWORD>(time.wDay) & 0x1Fu) << 10 | (static_cast<DWORD>(time.wHour) & 0x1Fu) << 15 |
         (static_cast<DWORD>(time.wMinute) & 0x3Fu) << 20 | (static_cast<DWORD>(time.wSecond) & 0x3Fu) << 26;
}

SYSTEMTIME UnpackTime(DWORD packed) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(2000 + (packed & 0x3Fu));
  t.wMonth = static_cast<WORD>(packed >> 6 & 0xFu);
  t.wDay = static_cast<WORD>(packed >> 10 & 0x1Fu);
  t.wHour = static_cast<WORD>(packed >> 15 & 0x1Fu);
  t.wMinute = static_cast<WORD>(packed >> 20 & 0x3Fu);
  t.wSecond = static_cast<WORD>(packed >> 26 & 0x3Fu);
  return t;
}

CDevFlowMgr& CDevFlowMgr::GetInstance() { return LibraryInstance<CDevFlowMgr>::Get(); }

void CDevFlowMgr::AddFlow(std::string_view deviceId, DWORD bytes) {
  CAutoLock lock(&lock_);
  auto it = flows_.find(deviceId);
  if (it == flows_.end())
    flows_.emplace(std::string(deviceId), bytes);
  else
    it->second += bytes;
}

int CDevFlowMgr::GetFlow(std::string_view deviceId, DWORD* count) {
  CAutoLock lock(&lock_);
  auto it = flows_.find(deviceId);
  if (it == flows_.end()) return 0;
  if (count != nullptr) *count = it->second;
  // The entry goes even when `count` is null; the next AddFlow for this device starts again from
  // its own bytes.
  flows_.erase(it);
  return 1;
}
