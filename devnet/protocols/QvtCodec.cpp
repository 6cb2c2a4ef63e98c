/*
 * Finds, splits and builds comma-text frames that put a marker of their own on the Rxv layout.
 * Both public searches run through one local search that takes the marker as an argument, and the
 * head parser hands over to the Rxv splitter. The builders let the Rxv code write and size a whole
 * frame, then overwrite its marker.
 */
#include "protocols/QvtCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "protocols/RxvCodec.h"
#include "service/CodecUtil.h"

namespace {

bool Begins(const BYTE* data, int length, std::string_view marker) {
  return data != nullptr && length >= static_cast<int>(marker.size()) &&
         std::memcmp(data, marker.data(), marker.size()) == 0;
}

// Only the first marker at or after start is tried: if its packet is cut short or damaged, the
// answer is false and the outputs stay untouched.
bool SearchOnePack(std::string_view marker, const BYTE* data, int count, int start, int* head, int* end, int* body) {
  if (data == nullptr) return false;
  const int m = static_cast<int>(marker.size());
  int at = std::max(start, 0);
  while (at + m <= count && std::memcmp(data + at, marker.data(), marker.size()) != 0) ++at;
  if (at + m > count) return false;
  const int digitsAt = at + m;
  const auto* comma = static_cast<const BYTE*>(std::memchr(data + digitsAt, ',', static_cast<std::size_t>(count - digitsAt)));
  if (comma == nullptr) return false;
  const int digits = static_cast<int>(comma - data) - digitsAt;
  if (digits > QVT_MAX_LENGTH_DIGITS) return false;
  const std::int64_t n = NetDigitsToInt(reinterpret_cast<const char*>(data) + digitsAt, digits);
  // N counts from behind the digits; 64 bits, so no length of the wire wraps.
  const std::int64_t position = static_cast<std::int64_t>(at) + m + digits + n;
  // position is the comma's index plus N, so an N of 0 or less is turned away before position
  // serves as an index.
  if (position <= digitsAt + digits) return false;
  int hash = -1;
  // With the marker at 0, four digits and N = 10, position is 18: the '#' stands there when N
  // leaves it out, and at 17 when N counts it.
  if (position < count && data[position] == '#')
    hash = static_cast<int>(position);
  else if (position - 1 < count && data[position - 1] == '#')
    hash = static_cast<int>(position - 1);
  if (hash <= digitsAt + digits) return false;
  if (head != nullptr) *head = at;
  if (end != nullptr) *end = hash;
  if (body != nullptr) *body = digitsAt + digits + 1;
  return true;
}

// The Rxv frame under the given marker: the layout and the length digits are the same.
int Remark(int length, BYTE* out, std::string_view marker) {
  // A failed build answers 0, perhaps for a null buffer, so the marker goes only over a finished
  // frame.
  if (length > 0) std::memcpy(out, marker.data(), marker.size());
  return length;
}

}  // namespace

bool QVT_IsHead(const BYTE* data, int length) { return Begins(data, length, kMarkQvt); }
bool YD_IsTextHead(const BYTE* data, int length) { return Begins(data, length, kMarkYd); }

bool QVT_SearchOnePack(const BYTE* data, int count, int start, int* head, int* end, int* body) {
  return SearchOnePack(kMarkQvt, data, count, start, head, end, body);
}
bool YD_SearchOnePack(const BYTE* data, int count, int start, int* head, int* end, int* body) {
  return SearchOnePack(kMarkYd, data, count, start, head, end, body);
}

bool QVT_ParsePackHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
                       int* number) {
  // The raw variant keeps the id's letters as sent; RXV_ParsePackHead would turn them to lower
  // case.
  return RXV_ParsePackHeadRaw(text, first, end, fields, deviceId, letter, number);
}

int QVT_BuildCommand(BYTE* out, int capacity, int serial, int command, std::string_view deviceId, std::string_view text,
                     const BYTE* payload, int payloadLength, const SYSTEMTIME& time) {
  // A longer marker would run into the length digits, a shorter one would leave old bytes.
  static_assert(kMarkQvt.size() == kMarkRxv.size());
  return Remark(RXV_BuildCommand(out, capacity, serial, command, deviceId, text, payload, payloadLength, time), out,
                kMarkQvt);
}

int QVT_BuildResponse(const char* request, const NetFieldList& fields, BYTE* out, int capacity, int flag,
                      const BYTE* payload, int payloadLength) {
  return Remark(RXV_BuildResponse(request, fields, out, capacity, flag, payload, payloadLength), out, kMarkQvt);
}
