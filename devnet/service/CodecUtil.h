// Small shared pieces of the device library: the Base64 decoder, the CRC-16 of the GOOME framing,
// two text-copy helpers, the marker texts of the device protocols, and the per-device traffic
// counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "compat/SystemTime.h"

// Standard Base64. Only whole groups of four characters are decoded (a shorter tail is ignored); a
// character outside the alphabet counts as 0. With `trim`, trailing zero bytes are removed: the
// padding's, and real ones too.
std::vector<BYTE> Base64Decode(std::string_view text, bool trim);

// CRC-16/X-25 (reflected 0x1021, initial 0xFFFF, final complement); 0x0000 for a length of 0 or less.
std::uint16_t GetCrc16(const BYTE* data, int length);

// A copy of the text with its terminating zero; null for a null text.
std::unique_ptr<char[]> DupString(const char* text);
// An uninitialised array of the text's length + 1 bytes; null for a null text.
std::unique_ptr<char[]> AllocStringBuffer(const char* text);

// The packed date-time word of the device records, lowest bits first: year - 2000 (6 bits), month
// (4), day (5), hour (5), minute (6), second (6). A word whose year bits are 0 has no time.
DWORD PackTime(const SYSTEMTIME& time);
// Fields as packed; the day of week and milliseconds are 0. Not every word is a valid date.
SYSTEMTIME UnpackTime(DWORD packed);
inline bool PackedTimeHasYear(DWORD packed) { return (packed & 0x3Fu) != 0; }

// Marker texts that the device protocols match, and the framing offsets derived from their lengths.
inline constexpr std::string_view kMarkRxv = "$$dc";  // Rxv text framing, LAN search, detection
inline constexpr std::size_t kMarkRxvBody = kMarkRxv.size() + 5;
inline constexpr std::string_view kMarkRxvMedia = "$$$$$$dc";
inline constexpr std::size_t kMarkRxvMediaHead = kMarkRxvMedia.size() + 4;
inline constexpr std::size_t kMarkRxvMediaBody = kMarkRxvMedia.size() + 12;
inline constexpr std::string_view kMarkRxvTail = "####";
inline constexpr std::string_view kMarkRxvAt = "@@";
inline constexpr std::string_view kMarkRm = "99dc";
inline constexpr std::size_t kMarkRmBody = kMarkRm.size() + 5;
inline constexpr std::string_view kMarkQvt = "%%dc";
inline constexpr std::size_t kMarkQvtBody = kMarkQvt.size() + 5;
inline constexpr std::string_view kMarkYd = "**dc";
inline constexpr std::string_view kMarkBsj = "))";
inline constexpr std::string_view kMarkUnimvAnnounce = "ANNOUNCE";
inline constexpr std::string_view kMarkUnimvMac = "Device-Mac:";
inline constexpr std::string_view kMarkUnimvSession = "Session:";
inline constexpr std::string_view kMarkUnimvCSeq = "CSeq:";
inline constexpr std::string_view kMarkUnimvContentType = "Content-Type:";
inline constexpr std::string_view kMarkUnimvContentLength = "Content-Length:";
inline constexpr std::string_view kMarkUnimvAlarmType = "alarmType:";
inline constexpr std::string_view kMarkUnimvAlarmTime = "alarmTime:";
static_assert(kMarkRxvBody == 9 && kMarkRxvMediaHead == 12 && kMarkRxvMediaBody == 20);
static_assert(kMarkRmBody == 9 && kMarkQvtBody == 9);

// Bytes sent and received per device since the last read. Each add and each read-and-clear is one
// step under the lock, so nothing counted between a read and the next add is lost. A count wraps
// at 32 bits.
class CDevFlowMgr {
 public:
  CDevFlowMgr() = default;
  virtual ~CDevFlowMgr() = default;
  CDevFlowMgr(const CDevFlowMgr&) = delete;
  CDevFlowMgr& operator=(const CDevFlowMgr&) = delete;

  // The library's counter.
  static CDevFlowMgr& GetInstance();

  void AddFlow(std::string_view deviceId, DWORD bytes);
  // 1 and the count (the entry is then removed); 0 and `count` untouched when there was none.
  int GetFlow(std::string_view deviceId, DWORD* count);

 private:
  CMutexLock lock_;
  std::map<std::string, DWORD, std::less<>> flows_;
};
