// What a JT/T 808 terminal sends back (a vehicle state, a result code, a tachograph upload, a
// list of stored media) as JSON texts for the device library's caller.

#include <algorithm>
#include <cstdint>
#include <string>

#include "JsonLayer.h"
#include "compat/Format.h"

namespace merrow {
namespace {

// The exported functions at the end check their arguments, have a helper build a JSON value or
// text, and copy that into the caller's buffer, cut to fit and zero-filled behind. Device bytes
// are read only after a length check: kCommands holds the minimum for each tachograph command, and
// MediaDoc stops at the first record that would pass the end. This cap keeps a long upload from
// growing the text without bound.
constexpr int kMaxItems = 20;  // tachograph lists
constexpr int kMaxHexBytes = 256;

// Digits are not checked: 0x59 gives 59, but 0x5F gives 50 + 15 = 65.
int BcdToInt(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Reads b[5] only when withSeconds is set. Callers with a five-byte time depend on this, since the
// next byte is another field or may lie past the data.
std::string BcdTimeText(const std::uint8_t* b, bool withSeconds) {
  return compat::Format("%04d-%02d-%02d %02d:%02d:%02d", 2000 + BcdToInt(b[0]), BcdToInt(b[1]), BcdToInt(b[2]),
                        BcdToInt(b[3]), BcdToInt(b[4]), withSeconds ? BcdToInt(b[5]) : 0);
}

// High byte first, the reverse of PutInt24. The result is 0 to 0xFFFFFF, so it is not negative.
int Int24(const std::uint8_t* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }

// A recorder text field: ends at its first zero byte, GBK on the wire.
std::string FieldText(const std::uint8_t* p, std::size_t width) {
  // Without a zero byte the whole width is the text.
  const auto* end = std::find(p, p + width, 0);
  return GbkToUtf8(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
}

std::string HexText(const std::uint8_t* data, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < std::min(length, kMaxHexBytes); ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0x0F]);
  }
  return hex;
}

struct TachographCommand {
  int word;
  int errorCode;  // 1 for the first group, 0 for the second
  int minimum;    // data length
};

// Each minimum covers the fixed reads of its case in TachographText: 21 = 3 + 18, 8 = 3 + 5, 41 =
// 17 + 12 + 12, 28 = 18 + one entry of 10. A case that reads further needs a larger minimum here.
constexpr TachographCommand kCommands[] = {
    {1, 1, 21}, {2, 1, 6}, {3, 1, 8}, {4, 1, 3}, {5, 0, 6}, {6, 1, 41}, {7, 0, 8}, {8, 1, 8}, {9, 0, 6}, {17, 0, 28},
};

// An entry is five BCD time bytes and one speed byte. A remainder is ignored: 15 bytes give 2
// items.
void AppendTimedSpeeds(Json::Value& doc, const std::uint8_t* block, int length) {
  const int n = std::min(length / 6, kMaxItems);
  for (int i = 0; i < n; ++i) {
    Json::Value item;
    JsonSetString(item, "DTM", BcdTimeText(block + 6 * i, false));
    JsonSetInt(item, "SPD", block[6 * i + 5]);
    JsonAppend(doc, "Item", item);
  }
}

std::string TachographText(const std::uint8_t* data, int length) {
  // Command word, then the frame: two start bytes, the command again, length, reserved byte.
  constexpr int kHead = 7;
  // Comes before any access to data, which may be null when length is 0.
  if (length < kHead + 1) return JsonErrorText(2);
  const int word = static_cast<std::int8_t>(data[0]);
  const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [word](const TachographCommand& c) { return c.word == word; });
  if (command == std::end(kCommands)) return JsonErrorText(1);
  const int size = (data[4] << 8) | data[5];
  // The device's own length field is not taken on its word: the block must hold the command's
  // minimum and end within the bytes received. For command 2 that means a size of at least 6 and a
  // length of at least 13.
  if (size < command->minimum || size > length - kHead) return JsonErrorText(command->errorCode);

  const std::uint8_t* block = data + kHead;
  Json::Value doc;
  // The upload from its command word on, cut to the first kMaxHexBytes bytes.
  JsonSetString(doc, "Original", HexText(data, length));
  switch (word) {
    case 1:
      JsonSetInt(doc, "GDI", Int24(block));
      JsonSetString(doc, "GCP", FieldText(block + 3, 18));
      break;
    case 2:
      JsonSetString(doc, "DTM", BcdTimeText(block, true));
      break;
    case 3:
    case 8:
      JsonSetInt(doc, "MILE", Int24(block));
      JsonSetString(doc, "DTM", BcdTimeText(block + 3, false));
      break;
    case 4:
      JsonSetInt(doc, "FEA", Int24(block));
      break;
    case 5:
    case 9:
      AppendTimedSpeeds(doc, block, size);
      break;
    case 6:
      JsonSetString(doc, "VIN", FieldText(block, 17));
      JsonSetString(doc, "CARID", FieldText(block + 17, 12));
      JsonSetString(doc, "SORT", FieldText(block + 29, 12));
      break;
    case 7: {
      JsonSetString(doc, "DTM", BcdTimeText(block, true));
      // Speed and signal pairs follow the six-byte time: size 26 gives (26 - 6) / 2 = 10 items.
      const int n = std::min((size - 6) / 2, kMaxItems);
      for (int i = 0; i < n; ++i) {
        Json::Value item;
        JsonSetInt(item, "SPD", block[6 + 2 * i]);
        JsonSetInt(item, "SIN", block[7 + 2 * i]);
        JsonAppend(doc, "Item", item);
      }
      break;
    }
    case 17: {
      JsonSetString(doc, "GDI", FieldText(block, 18));
      // Entries of two five-byte times follow the 18-byte text: size 38 gives 2 items.
      const int n = std::min((size - 18) / 10, kMaxItems);
      for (int i = 0; i < n; ++i) {
        const std::uint8_t* entry = block + 18 + 10 * i;
        Json::Value item;
        JsonSetString(item, "BTM", BcdTimeText(entry, false));
        JsonSetString(item, "ETM", BcdTimeText(entry + 5, false));
        JsonAppend(doc, "Item", item);
      }
      break;
    }
  }
  return JsonCompactText(doc);
}

// Unpacks dateTime by the bit layout given in VehicleState. YEAR stays an offset from 2000, so
// 2024 is reported as 24, and STA comes out negative when bit 31 of the status is set.
Json::Value VehicleStateDoc(const VehicleState& s) {
  Json::Value doc;
  const std::uint32_t t = s.dateTime;
  JsonSetInt(doc, "YEAR", static_cast<int>(t & 0x3F));
  JsonSetInt(doc, "MONTH", static_cast<int>((t >> 6) & 0x0F));
  JsonSetInt(doc, "DAY", static_cast<int>((t >> 10) & 0x1F));
  JsonSetInt(doc, "HOUR", static_cast<int>((t >> 15) & 0x1F));
  JsonSetInt(doc, "MIN", static_cast<int>((t >> 20) & 0x3F));
  JsonSetInt(doc, "SEC", static_cast<int>((t >> 26) & 0x3F));
  JsonSetInt(doc, "SPD", static_cast<int>(s.speed()));
  JsonSetInt(doc, "YAO", static_cast<int>(s.fuel()));
  JsonSetInt(doc, "MILE", s.mileage);
  JsonSetInt(doc, "HS", static_cast<int>(s.course()));
  JsonSetInt(doc, "MAPTYPE", static_cast<int>(s.mapType()));
  JsonSetInt(doc, "STA", static_cast<std::int32_t>(s.status));
  for (std::int16_t temperature : s.temperature) {
    Json::Value sensor;
    JsonSetInt(sensor, "TEMP", temperature);
    JsonAppend(doc, "TEAR", sensor);
  }
  JsonSetInt(doc, "JD", s.longitude);
  JsonSetInt(doc, "WD", s.latitude);
  JsonSetInt(doc, "PT", s.ptValue);
  JsonSetInt(doc, "MAPL", s.mapLongitude);
  JsonSetInt(doc, "MAPLA", s.mapLatitude);
  return doc;
}

Json::Value MediaDoc(int count, const std::uint8_t* records, int total) {
  Json::Value doc;
  // The value stays null here, so the caller gets the text "null" rather than an empty list.
  if (count <= 0 || !records || total <= 0) return doc;
  // A 35-byte record starts with the multimedia id; any other size is taken as 31 bytes without it.
  const bool withId = total / count == 35;
  const int stride = withId ? 35 : 31;
  const int head = withId ? 4 : 0;
  for (int i = 0; i < count; ++i) {
    // Wide arithmetic, so that start + stride cannot overflow near the top of int. The check below
    // ends the list when count promises more records than total holds.
    const long long start = static_cast<long long>(i) * stride;
    if (start + stride > total) break;
    const std::uint8_t* r = records + start;
    const std::uint8_t* m = r + head;
    Json::Value item;
    JsonSetInt(item, "MDID", withId ? static_cast<int>((std::uint32_t(r[0]) << 24) | (r[1] << 16) | (r[2] << 8) | r[3]) : 0);
    JsonSetInt(item, "METY", static_cast<std::int8_t>(m[0]));
    JsonSetInt(item, "CHID", static_cast<std::int8_t>(m[1]));
    JsonSetInt(item, "EVCO", static_cast<std::int8_t>(m[2]));
    // Bytes 25 to 30 after the id, the last six of the 31.
    JsonSetString(item, "DTM", BcdTimeText(m + 25, true));  // the time closing the position block
    JsonAppend(doc, "Item", item);
  }
  return doc;
}

}  // namespace
}  // namespace merrow

using namespace merrow;

OSTREL_API int WINAPI ZORVCONVERT_VehiStateConvertJson(const VehicleState* state, char* out, int size) noexcept {
  try {
    if (!state || !out || size < 2) return 0;
    // The text is complete before out is touched, so an exception while building it leaves the
    // buffer as it was. Exceptions must be caught here, as one leaving a noexcept function ends
    // the process.
    JsonWriteText(VehicleStateDoc(*state), out, static_cast<std::size_t>(size - 1));
  } catch (...) {
  }
  return 0;
}

OSTREL_API int WINAPI ZORVCONVERT_IntValueConvertJson(int type, int value, char* out, int size) noexcept {
  try {
    if (!out || size < 2 || (type != 1 && type != 2)) return 0;
    Json::Value doc;
    JsonSetInt(doc, type == 1 ? "Error" : "ASR", value);
    JsonWriteText(doc, out, static_cast<std::size_t>(size - 1));
  } catch (...) {
  }
  return 0;
}

OSTREL_API int WINAPI ZORVCONVERT_TachographConvertJson(const BYTE* data, int length, char* out, int size) noexcept {
  try {
    if (!out || size < 2) return 0;
    // Bad input is turned into an empty upload, so the caller still receives an error text.
    if (!data || length < 0) length = 0;
    const std::string text = TachographText(data, length);
    PutText(text, out, static_cast<std::size_t>(size));
    ConvertTrace("TachographConvertJson:%s", text.c_str());
  } catch (...) {
  }
  return 0;
}

OSTREL_API int WINAPI ZORVCONVERT_MediaConvertJson(int count, const BYTE* records, int totalLength, char* out,
                                                   int size) noexcept {
  try {
    if (!out || size < 2) return 0;
    JsonWriteText(MediaDoc(count, records, totalLength), out, static_cast<std::size_t>(size));
  } catch (...) {
  }
  return 0;
}
