/*
 * Decodes the fields of Rxv packets into a vehicle state or a device status record, and splits a
 * coordinate into degrees, minutes and seconds. NetParseVechileState clears its record and then
 * ORs bits in from several fields, so status and ioStatus are built up in steps shared with
 * ReadStatusBits. NetParseDeviceStatus clears nothing itself and leaves disk sizes it cannot match
 * as they were, which is why its record has to arrive zeroed.
 */
#include "protocols/RxvState.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "zorvnet/ZorvNet.h"

namespace {

enum Field : int {
  kTime = 4,
  kValid = 5,
  kLongitude = 6,  // degrees, minutes, seconds x 10^7
  kLatitude = 9,
  kSpeed = 12,
  kCourse = 13,
  kStatus = 14,
  kTemperature = 16,  // three of them
  kMileage = 19,
  kFuel = 20,
  kPt = 21,
  kAux = 22,
  // Field 23 is not read here, yet it has to be present: the count is one more than kAux needs.
  kMinFields = 24,
};

// |degrees| + minutes / 60 + seconds / 3600e7, signed by the degrees text, in millionths.
std::int32_t Coordinate(const char* packet, const NetFieldList& fields, int first) {
  // The sign is taken from the text because the number loses it for "-0": the fields "-0", 30, 0
  // give -500000.
  const std::string degreesText = NetGetField(packet, fields, first);
  const double degrees = std::fabs(static_cast<double>(NetGetFieldInt(packet, fields, first)));
  double value = degrees + NetGetFieldInt(packet, fields, first + 1) / 60.0 +
                 NetGetFieldInt(packet, fields, first + 2) / (3600.0 * 10000000.0);
  if (!degreesText.empty() && degreesText[0] == '-') value = -value;
  const double millionths = std::trunc(value * 1000000.0);
  // Casting a double outside the int32 range is undefined, so such values are clamped first.
  if (millionths >= 2147483647.0) return INT32_MAX;
  if (millionths <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(millionths);
}

void ReadStatusBits(const std::string& text, signed char factoryCode, VehicleState* state) {
  // Any other length leaves status and ioStatus untouched, without even the ignition default
  // below.
  if (text.size() != 16) return;
  BYTE s[8];
  for (int i = 0; i < 8; ++i) s[i] = NetHexByte(text.c_str() + 2 * i);
  std::uint32_t status = 0;
  // A device that does not report ignition counts as ignition on.
  status |= (s[7] & 1) != 0 ? (s[7] & 2u) : 2u;
  status |= s[7] & 0x7Cu;
  // Byte 6 is spread out: bit 0 goes to bit 7, bits 2-3 to 8-9 and bits 5-7 to 10-12, so 0x85 adds
  // 0x1180.
  status |= (s[6] & 1u) << 7;
  status |= ((s[6] >> 2) & 3u) << 8;
  status |= ((s[6] >> 5) & 7u) << 10;
  status |= (s[4] & 0xFu) << 13;
  status |= ((s[5] >> 4) & 7u) << 28;
  if (factoryCode != 0) {
    status |= static_cast<std::uint32_t>(s[3]) << 20;
    // This fills bits 0-27; bits 28-29 may already hold the third validity character, hence the
    // OR.
    state->ioStatus |= s[1] | static_cast<std::uint32_t>(s[0]) << 8 | static_cast<std::uint32_t>(s[2]) << 16 |
                       (s[5] & 0xFu) << 24;
  }
  state->status |= status;
}

}  // namespace

int NetParseVechileState(const char* packet, const NetFieldList& fields, VehicleState* state, signed char factoryCode,
                         LogWriter* log) {
  if (state == nullptr) return 0;
  std::memset(state, 0, sizeof *state);
  state->dateTime = NetGetFieldPackedTime(packet, fields, kTime);
  if (fields.size() < kMinFields) {
    (log != nullptr ? log : GetLogWriter())->WriteLog(1, "NetParseVechileState Failed(%s)", packet ? packet : "");
    return 0;
  }
  const std::string valid = NetGetField(packet, fields, kValid);
  if (valid.empty()) return 0;

  const bool fixed = valid[0] == 'A';
  if (fixed) state->status |= 1;
  // For "A53" the 5 becomes alarm bits 0-2 and the 3 goes to ioStatus bits 28-29; a missing third
  // character counts as 0.
  if (factoryCode != 0 && factoryCode != 1 && valid.size() >= 2) {
    state->alarmBits |= static_cast<std::uint32_t>(valid[1] - '0') & 7u;
    const char third = valid.size() >= 3 ? valid[2] : '0';
    state->ioStatus |= (static_cast<std::uint32_t>(third - '0') & 3u) << 28;
  }
  // Without a fix both coordinates stay zero from the memset, while speed, course and the rest are
  // still read.
  if (fixed) {
    state->longitude = Coordinate(packet, fields, kLongitude);
    state->latitude = Coordinate(packet, fields, kLatitude);
  }
  state->setSpeed(static_cast<std::uint32_t>(NetGetFieldInt(packet, fields, kSpeed)) * 10u);
  const int course = NetGetFieldInt(packet, fields, kCourse);
  state->setCourse(static_cast<std::uint32_t>(factoryCode == 2 ? course / 10000 : course / 100));
  ReadStatusBits(NetGetField(packet, fields, kStatus), factoryCode, state);
  for (int i = 0; i < 3; ++i)
    state->temperature[i] = static_cast<std::int16_t>(NetGetFieldScaled(packet, fields, kTemperature + i, 10));
  state->mileage = NetGetFieldInt(packet, fields, kMileage);
  state->setFuel(static_cast<std::uint32_t>(NetGetFieldScaled(packet, fields, kFuel, 1)) & 0x3FFFFu);
  state->ptValue = NetGetFieldInt(packet, fields, kPt);

  std::vector<std::string> aux;
  NetSplitString(NetGetField(packet, fields, kAux).c_str(), '|', &aux);
  auto pair = [&](std::size_t first) {
    // Two 12-bit halves, the second value times ten: "300|25" gives 300 | 250 << 12. The second
    // half wraps for values above 409.
    return (static_cast<std::uint32_t>(NetTextToInt(aux[first])) & 0xFFFu) |
           (static_cast<std::uint32_t>(NetTextToInt(aux[first + 1])) * 10u & 0xFFFu) << 12;
  };
  if (aux.size() >= 2) state->auxValues1 = pair(0);
  if (aux.size() >= 4) state->auxValues2 = pair(2);
  return 1;
}

void RXV_SplitDegrees(int coordinate, int* degrees, int* minutes, int* seconds) {
  const float x = static_cast<float>(coordinate / 10000000.0);
  const float whole = std::floor(x);
  // For -5000000, which is -0.5 degrees, the floor is -1 and the 0.5 left over gives 30 minutes
  // and 0 seconds.
  const float y = static_cast<float>((x - whole) * 60.0);
  const float minute = std::floor(y);
  if (degrees != nullptr) *degrees = static_cast<int>(whole);
  if (minutes != nullptr) *minutes = static_cast<int>(minute);
  if (seconds != nullptr) *seconds = static_cast<int>(std::floor((y - minute) * 60.0));
}

void NetParseDeviceStatus(DeviceStatusRecord* record, const NetFieldList& fields, const char* text, int base,
                          int kind) {
  if (record == nullptr || text == nullptr) return;
  auto number = [&](int k) { return NetGetFieldInt(text, fields, base + k); };
  auto copy = [&](int k, char* out, int size) { NetCopyFieldUtf8(text, fields, base + k, out, size); };
  copy(3, record->text3, sizeof record->text3);
  record->status4 = static_cast<BYTE>(number(4));
  record->status5 = number(5);
  record->status6 = number(6);
  const int reported = static_cast<BYTE>(number(7));
  const int disks = std::min(reported, static_cast<int>(std::size(record->disks)));
  record->diskCount = static_cast<BYTE>(disks);
  record->diskCount2 = static_cast<BYTE>(disks);

  std::vector<std::string> sizes;
  NetSplitString(NetGetField(text, fields, base + 8).c_str(), '_', &sizes);
  // Compared with the count the device reported, not the count kept, so a longer list still fills
  // the kept disks from its first pieces.
  if (sizes.size() == 2 * static_cast<std::size_t>(reported)) {
    const bool megabytes = kind != 0 && kind != 1 && kind != 7;
    auto convert = [&](const std::string& piece) {
      const std::int64_t value = NetTextToInt(piece);
      // 2048 megabytes become 200; the product is taken in 64 bits so that it cannot overflow.
      return static_cast<DWORD>(megabytes ? value * 100 / 1024 : value);
    };
    for (int i = 0; i < disks; ++i) {
      DeviceStatusDisk& disk = record->disks[i];
      // The top byte of this word is preserved, so the size is cut to 24 bits; free takes its
      // whole word.
      disk.total = (disk.total & 0xFF000000u) | (convert(sizes[2 * static_cast<std::size_t>(i)]) & 0x00FFFFFFu);
      disk.free = convert(sizes[2 * static_cast<std::size_t>(i) + 1]);
    }
  }
  record->status9 = number(9);
  record->status10 = number(10);
  record->status11 = number(11);
  copy(12, record->text12, sizeof record->text12);
  record->status13 = number(13);
  copy(14, record->text14, sizeof record->text14);
  record->status15 = number(15);
  copy(16, record->text16, sizeof record->text16);
  record->status17 = number(17);
  // These counts are absolute, not measured from base: with base 28, field 21 is index 49, the
  // last of 50, and field 22 needs a 51st.
  if (fields.size() >= 50) {
    record->status20 = number(20);
    record->status21 = number(21);
  }
  if (fields.size() > 50) copy(22, record->text22, sizeof record->text22);
}
