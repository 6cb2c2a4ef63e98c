/*
 * Cuts packets out of a received buffer, turns their fixed-width decimal fields into numbers, and
 * builds the JPEG table block, login block and commands that go with them. TQ_SearchOnePack finds
 * a head byte through TQ_SearchHead, TQ_PackType and KindOf, then settles the packet's size from
 * its kind. The field readers work on text and mostly share Digits and Coordinate, which accept
 * short or malformed text by counting the missing characters as zero. The JPEG block is computed
 * at compile time from the constant tables, so a wrong table size stops the build. Functions share
 * only constants, so they need no order of calls.
 */
#include "protocols/TqCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/Trace.h"
#include "compat/SystemTime.h"
#include "protocols/NetField.h"
#include "service/CodecUtil.h"

namespace {

// ---- The JPEG table block, from ITU-T T.81 Annex K ----

struct HuffmanTable {
  BYTE tableClassId;  // class (0 DC, 1 AC) in the high nibble, table number in the low one
  // counts[i] is the number of codes that are i + 1 bits long; values lists the symbols in the
  // order of those codes.
  std::array<BYTE, 16> counts;
  std::array<BYTE, 162> values;  // the first sum(counts) are used
};

// Both DC tables use the symbols 0 to 11 in ascending order; the remaining 150 entries stay zero
// and are not written out.
constexpr std::array<BYTE, 162> Sequence12() {
  std::array<BYTE, 162> v{};
  for (int i = 0; i < 12; ++i) v[static_cast<std::size_t>(i)] = static_cast<BYTE>(i);
  return v;
}

// Tables K.3 to K.6.
constexpr HuffmanTable kLuminanceDc = {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, Sequence12()};
constexpr HuffmanTable kChrominanceDc = {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, Sequence12()};
constexpr HuffmanTable kLuminanceAc = {
    0x10,
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
     0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
     0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
     0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
constexpr HuffmanTable kChrominanceAc = {
    0x11,
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
     0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
     0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
     0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
     0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// Tables K.1 and K.2 in row order.
constexpr std::array<int, 64> kLuminanceQuant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::array<int, 64> kChrominanceQuant = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The row-order index of each zig-zag position: along the anti-diagonals, alternating direction.
constexpr std::array<int, 64> ZigZag() {
  std::array<int, 64> order{};
  int k = 0;
  // An 8 x 8 block has 15 anti-diagonals, on each of which row + column is the same. Even sums run
  // upwards from the lowest row and odd ones downwards: sum 1 gives 1 then 8, sum 2 starts at row
  // 2, column 0, which is 16.
  for (int sum = 0; sum < 15; ++sum) {
    for (int i = 0; i <= sum; ++i) {
      const int row = sum % 2 == 0 ? sum - i : i;
      const int column = sum - row;
      // Diagonals past the eighth stick out of the block, so positions outside it are skipped
      // without advancing k; exactly 64 are stored.
      if (row < 8 && column < 8) order[static_cast<std::size_t>(k++)] = row * 8 + column;
    }
  }
  return order;
}
constexpr std::array<int, 64> kZigZag = ZigZag();
static_assert(kZigZag[1] == 1 && kZigZag[2] == 8 && kZigZag[3] == 16 && kZigZag[63] == 63);

// A percentage: by the libjpeg rule, qualities from 50 up scale by 200 - 2 x quality, which is 50
// for 75.
constexpr int kQuality75Scale = 50;

constexpr std::size_t UsedValues(const HuffmanTable& t) {
  std::size_t n = 0;
  for (BYTE c : t.counts) n += c;
  return n;
}
static_assert(UsedValues(kLuminanceDc) == 12 && UsedValues(kChrominanceDc) == 12);
// PutHuffman reads as many values as the counts add up to, so a sum above 162 would run past the
// array.
static_assert(UsedValues(kLuminanceAc) == 162 && UsedValues(kChrominanceAc) == 162);

template <std::size_t N>
constexpr void PutHuffman(std::array<BYTE, N>& out, std::size_t& at, const HuffmanTable& t) {
  // The segment length counts its own two bytes, the class byte, the 16 counts and the values, but
  // not the FF C4 marker: 31 for a DC table, 181 for an AC one.
  const std::size_t length = 2 + 1 + 16 + UsedValues(t);
  out[at++] = 0xFF;
  out[at++] = 0xC4;
  out[at++] = static_cast<BYTE>(length >> 8);
  out[at++] = static_cast<BYTE>(length & 0xFF);
  out[at++] = t.tableClassId;
  for (BYTE c : t.counts) out[at++] = c;
  for (std::size_t i = 0; i < UsedValues(t); ++i) out[at++] = t.values[i];
}

template <std::size_t N>
constexpr void PutQuant(std::array<BYTE, N>& out, std::size_t& at, int table, const std::array<int, 64>& base) {
  out[at++] = 0xFF;
  out[at++] = 0xDB;
  out[at++] = 0;
  // Two length bytes, one table byte and 64 entries; the FF DB marker is not counted.
  out[at++] = 67;
  out[at++] = static_cast<BYTE>(table);  // 8-bit entries
  for (int k = 0; k < 64; ++k) {
    // The base table is in row order but a DQT segment is in zig-zag order, hence the lookup.
    // Adding 50 rounds to nearest: 11 gives (550 + 50) / 100 = 6.
    int q = (base[static_cast<std::size_t>(kZigZag[static_cast<std::size_t>(k)])] * kQuality75Scale + 50) / 100;
    // Entries must fit a byte, and a quantizer of zero is not valid in JPEG.
    q = q < 1 ? 1 : q > 255 ? 255 : q;
    out[at++] = static_cast<BYTE>(q);
  }
}

// The segments take 2 x 33 bytes for DC, 2 x 183 for AC and 2 x 69 for quantization, 570 in all.
// Changing a table's length means changing TQ_JPEG_TABLES_SIZE too.
constexpr std::array<BYTE, TQ_JPEG_TABLES_SIZE> MakeJpegTables() {
  std::array<BYTE, TQ_JPEG_TABLES_SIZE> out{};
  std::size_t at = 0;
  PutHuffman(out, at, kLuminanceDc);
  PutHuffman(out, at, kChrominanceDc);
  PutHuffman(out, at, kLuminanceAc);
  PutHuffman(out, at, kChrominanceAc);
  PutQuant(out, at, 0, kLuminanceQuant);
  PutQuant(out, at, 1, kChrominanceQuant);
  if (at != out.size()) throw "JPEG table block size";  // not a constant expression: a build error
  return out;
}
constexpr std::array<BYTE, TQ_JPEG_TABLES_SIZE> kJpegTables = MakeJpegTables();

// ---- Packets ----

int KindOf(BYTE b) {
  switch (b) {
    case '*': return kTqText;
    case '$': return kTqReport;
    case 'X': return kTqReportNoId;
    case 'M': return kTqLongReport;
    case 'P': return kTqPicture;
    default: return kTqNone;
  }
}

// A fixed run of decimal characters; what lies beyond the text reads as '0'.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = i < text.size() ? text[i] : '0';
    // A character that is not a digit still takes up its decimal place, as 0, so the later digits
    // keep their weight: "1A3" reads as 103.
    v = v * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  return v;
}

// Example: 22 degrees, 32 minutes, fraction 1234 give 22000000 + 321234 x 100 / 60 = 22535390.
// With three degree digits the largest result is 1000666665, which fits 32 bits. The hemisphere is
// not applied here.
std::int32_t Coordinate(int degrees, int minutes, int fraction) {
  // (degrees + (minutes + fraction / 10000) / 60) x 1000000, in integers.
  const std::int64_t v = static_cast<std::int64_t>(degrees) * 1000000 +
                         (static_cast<std::int64_t>(minutes) * 10000 + fraction) * 100 / 60;
  return static_cast<std::int32_t>(v);
}

}  // namespace

const std::array<BYTE, TQ_JPEG_TABLES_SIZE>& TQ_JpegTables() { return kJpegTables; }

// Reads data[0] without knowing a length, so the caller must have at least one byte. *kind is
// written on failure too, as kTqNone.
bool TQ_PackType(const BYTE* data, int logArg, int* kind) {
  const int k = data != nullptr ? KindOf(data[0]) : kTqNone;
  if (k == kTqPicture) DebugTrace("TQ p模式 %d", logArg);
  if (kind != nullptr) *kind = k;
  return k != kTqNone;
}

// Unlike TQ_PackType this checks the length and writes no trace.
bool TQ_IsHead(const BYTE* data, int length) { return data != nullptr && length > 0 && KindOf(data[0]) != kTqNone; }

bool TQ_SearchHead(const BYTE* data, int count, int* position, int* kind) {
  for (int i = 0; data != nullptr && i < count; ++i) {
    // The trace argument is the number of bytes left from this position. A failed search leaves
    // *position alone, though *kind has been set to kTqNone if a byte was looked at.
    if (TQ_PackType(data + i, count - i, kind)) {
      if (position != nullptr) *position = i;
      return true;
    }
  }
  return false;
}

bool TQ_FindLastHash(const BYTE* data, int count, int* end) {
  for (int i = count - 1; data != nullptr && i >= 0; --i) {
    if (data[i] == '#') {
      if (end != nullptr) *end = i + 1;
      return true;
    }
  }
  return false;
}

// Only the first head byte is tried: if its packet is incomplete the result is false and no output
// is written, so the caller can call again with more data. In "ab*HQ#" the position is 2 and the
// size 4.
bool TQ_SearchOnePack(const BYTE* data, int count, int* position, int* size, int* kind) {
  int at = 0;
  int k = kTqNone;
  if (!TQ_SearchHead(data, count, &at, &k)) return false;
  int n = 0;
  if (k == kTqText) {
    const void* hash = std::memchr(data + at, '#', static_cast<std::size_t>(count - at));
    if (hash == nullptr) return false;
    n = static_cast<int>(static_cast<const BYTE*>(hash) - (data + at)) + 1;
  } else {
    n = k == kTqReport || k == kTqReportNoId ? TQ_SHORT_SIZE : TQ_LONG_SIZE;
    if (count - at < n) return false;
  }
  if (position != nullptr) *position = at;
  if (size != nullptr) *size = n;
  if (kind != nullptr) *kind = k;
  return true;
}

DWORD TQ_ParseDateTime(std::string_view hhmmss, std::string_view ddmmyy) {
  std::tm t{};
  t.tm_hour = Digits(hhmmss, 0, 2);
  t.tm_min = Digits(hhmmss, 2, 2);
  // Eight hours in seconds; timegm carries the excess into minutes, hours and the date. 20:00:00
  // on 31-12-23 becomes 04:00:00 on 1 January 2024.
  t.tm_sec = Digits(hhmmss, 4, 2) + 28800;
  t.tm_mday = Digits(ddmmyy, 0, 2);
  t.tm_mon = Digits(ddmmyy, 2, 2) - 1;
  // tm_year counts from 1900, so two-digit years mean 2000 to 2099.
  t.tm_year = Digits(ddmmyy, 4, 2) + 100;
  // timegm and gmtime_r work in UTC, which keeps the host's time zone out of the result.
  const std::time_t when = ::timegm(&t);
  std::tm shifted{};
  if (when == static_cast<std::time_t>(-1) || ::gmtime_r(&when, &shifted) == nullptr) return 0;
  SYSTEMTIME s{};
  s.wYear = static_cast<WORD>(shifted.tm_year + 1900);
  s.wMonth = static_cast<WORD>(shifted.tm_mon + 1);
  s.wDay = static_cast<WORD>(shifted.tm_mday);
  s.wHour = static_cast<WORD>(shifted.tm_hour);
  s.wMinute = static_cast<WORD>(shifted.tm_min);
  s.wSecond = static_cast<WORD>(shifted.tm_sec);
  return PackTime(s);
}

std::int32_t TQ_ParseBinCoord(std::string_view text, int degreeDigits) {
  const auto d = static_cast<std::size_t>(degreeDigits);
  return Coordinate(Digits(text, 0, d), Digits(text, d, 2), Digits(text, d + 2, 4));
}

std::int32_t TQ_ParseTextCoord(std::string_view text, int degreeDigits) {
  const auto d = static_cast<std::size_t>(degreeDigits);
  // Steps over the point if there is one. Missing fraction digits read as trailing zeros, so
  // "2232.5" has the fraction 5000; digits after the fourth are ignored.
  const std::size_t fraction = text.size() > d + 2 && text[d + 2] == '.' ? d + 3 : d + 2;
  return Coordinate(Digits(text, 0, d), Digits(text, d, 2), Digits(text, fraction, 4));
}

void TQ_ParseSpeedCourse(std::string_view text, DWORD* speed, DWORD* course) {
  // A knot is 1.852 km/h, or 18.52 tenths: 60 knots give 111120 / 100 = 1111, the remainder
  // dropped.
  if (speed != nullptr) *speed = static_cast<DWORD>(Digits(text, 0, 3) * 1852 / 100);
  if (course != nullptr) *course = static_cast<DWORD>(Digits(text, 3, 3));
}

DWORD TQ_KnotsToSpeed(std::string_view knots) {
  // Thousandths of a knot, then x 18.52 in integers.
  const NetFieldList field = {{0, static_cast<int>(knots.size()) - 1}};
  const std::string text(knots);
  const std::int64_t milli = NetGetFieldScaled(text.c_str(), field, 0, 1000);
  // Zero and negative values give 0, so the unsigned cast cannot wrap. 12.5 knots are 12500
  // thousandths and give 231.
  return milli <= 0 ? 0 : static_cast<DWORD>(milli * 1852 / 100000);
}

std::int32_t TQ_ParseMileage(std::string_view digits) {
  // Ten digits can exceed an int, so Digits does not serve here; the 64-bit sum also leaves room
  // for the multiplication.
  std::int64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = i < digits.size() ? digits[i] : '0';
    v = v * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  const std::int64_t metres = v * 51444 / 100;
  // Saturates rather than wraps: values from 4174411 up return INT32_MAX.
  return metres > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(metres);
}

DWORD TQ_StatusBits(DWORD w) {
  // These four bits are set whatever the input. Bit 14 is added when input bit 2 is clear and bit
  // 7 when input bit 16 is set: 0 gives 0x80005402, all ones give 0x80001482.
  DWORD status = 1u << 31 | 1u << 1 | 1u << 10 | 1u << 12;
  if ((w & (1u << 2)) == 0) status |= 1u << 14;
  if ((w & (1u << 16)) != 0) status |= 1u << 7;
  return status;
}

bool TQ_CheckJpegEnd(const BYTE* data, int length, int* dataLength) {
  if (data == nullptr || length < 4 || std::memcmp(data + length - 4, "\xFF\xFF\xFF\xFF", 4) != 0) return false;
  // The result depends on the four closing bytes alone. If no FF D9 is found *dataLength keeps its
  // old value, so the caller should set it beforehand.
  if (dataLength != nullptr) {
    for (int i = 0; i + 1 < length; ++i) {
      if (data[i] == 0xFF && data[i + 1] == 0xD9) {
        *dataLength = i + 2;
        break;
      }
    }
  }
  return true;
}

void TQ_FillLoginInfo(std::string_view makerCode, std::string_view deviceId, DevLoginInfo* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  NetCopyDeviceText(makerCode, info->description, sizeof info->description);
  // One byte is held back so that a longer id is cut and still ends in the zero left by memset.
  const std::size_t n = std::min(deviceId.size(), sizeof info->deviceId - 1);
  std::memcpy(info->deviceId, deviceId.data(), n);
  NetCopyDeviceText(deviceId, info->plate, sizeof info->plate);
  info->infoFlag = 1;
  info->flag1 = 1;
  info->protocolType = static_cast<BYTE>(ZORV_PROTOCOL_TYPE_TQ);
}

// For head "HQ", letter 'S' and number 17 at 09:05:03, with no payload, the result is
// "*HQ,000,S17,090503,#". No terminating zero is written.
int TQ_BuildCommand(BYTE* out, int capacity, std::string_view head, std::string_view, char letter, int number,
                    const BYTE* payload, int payloadLength) {
  if (out == nullptr || payloadLength < 0) return 0;
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  char middle[64];
  std::snprintf(middle, sizeof middle, ",000,%c%d,%02d%02d%02d,", letter, number, now.wHour, now.wMinute, now.wSecond);
  std::string text = "*";
  text.append(head).append(middle);
  // Appended by length, so zero bytes in the payload are kept.
  if (payload != nullptr && payloadLength > 0)
    text.append(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(payloadLength));
  text += '#';
  // The packet is put together in a string first, so one that is too long leaves the output buffer
  // untouched.
  if (static_cast<int>(text.size()) > capacity) return 0;
  std::memcpy(out, text.data(), text.size());
  return static_cast<int>(text.size());
}
