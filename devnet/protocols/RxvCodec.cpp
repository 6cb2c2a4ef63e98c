/*
 * Builds, recognises and finds the Rxv framings: the text frame with four decimal length digits,
 * and binary media, at-mark and crypto packets with little-endian lengths. The text builders
 * append piece by piece through a bounds-checked helper, with "0000" as the length, until
 * RXV_FinishPack fills in the digits and the '#'. The media and at-mark builders only put a frame
 * around a payload the caller has already placed in the buffer. The searches report packets whose
 * stated length fits the data.
 */
#include "protocols/RxvCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool Begins(const BYTE* data, int length, std::string_view marker) {
  return data != nullptr && length >= static_cast<int>(marker.size()) &&
         std::memcmp(data, marker.data(), marker.size()) == 0;
}

// Written byte by byte, so neither the alignment of p nor the host's byte order matters.
void PutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
DWORD Le32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// Appends text to a frame being built; false when the capacity would be passed.
bool Put(BYTE* out, int capacity, int* at, const void* data, int length) {
  // A piece that does not fit leaves both the buffer and *at unchanged.
  if (length < 0 || *at + length > capacity) return false;
  if (length > 0) std::memcpy(out + *at, data, static_cast<std::size_t>(length));
  *at += length;
  return true;
}
bool Put(BYTE* out, int capacity, int* at, std::string_view text) {
  return Put(out, capacity, at, text.data(), static_cast<int>(text.size()));
}

bool ParseHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
               int* number, bool lower) {
  NetFieldList local;
  NetFieldList* out = fields != nullptr ? fields : &local;
  NetSplitFields(text, first, end, out);
  if (letter != nullptr) *letter = 0;
  if (number != nullptr) *number = 0;
  // Five fields are needed because RXV_BuildResponse echoes fields 0 to 4. On false, letter and
  // number are 0 and deviceId is left as it was.
  if (out->size() < 5) return false;
  const NetField kind = (*out)[1];
  if (letter != nullptr) *letter = kind.last >= kind.first ? text[kind.first] : 0;
  if (number != nullptr) *number = NetGetDigits(text, kind.first + 1, kind.last);
  if (deviceId != nullptr) {
    *deviceId = NetGetField(text, *out, 2);
    // Only ASCII capitals are changed, so ids that differ just in case come out the same.
    if (lower)
      for (char& c : *deviceId)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

}  // namespace

int RXV_FinishPack(BYTE* buffer, int capacity, int position) {
  // N counts the bytes from offset 8 up to the '#', without it: a '#' at 108 gives N = 100,
  // written as "0100", and 109 is returned. RXV_FindPackEnd relies on the same count.
  const int n = position - 8;
  if (buffer == nullptr || position < RXV_TEXT_HEAD_LEN - 1 || position >= capacity || n > RXV_MAX_PACK_LEN) return 0;
  buffer[position] = '#';
  buffer[4] = static_cast<BYTE>('0' + n / 1000);
  buffer[5] = static_cast<BYTE>('0' + n / 100 % 10);
  buffer[6] = static_cast<BYTE>('0' + n / 10 % 10);
  buffer[7] = static_cast<BYTE>('0' + n % 10);
  return position + 1;
}

int RXV_BuildCommand(BYTE* out, int capacity, int serial, int command, std::string_view deviceId, std::string_view text,
                     const BYTE* payload, int payloadLength, const SYSTEMTIME& time) {
  if (out == nullptr) return 0;
  std::string when;
  NetFormatTime(&when, time);
  char head[64];
  // The marker is a string_view, which need not end in a zero byte, so it goes through a
  // std::string for %s. An int takes at most 11 characters, so the head fits its 64 bytes.
  std::snprintf(head, sizeof head, "%s0000,%d,C%d,", std::string(kMarkRxv).c_str(), serial, command);
  int at = 0;
  // The chain stops at the first piece that does not fit; the answer is then 0, though earlier
  // pieces are already in the buffer. The payload follows the time directly, so any comma between
  // them must be part of it.
  const bool fits = Put(out, capacity, &at, head) && Put(out, capacity, &at, deviceId) &&
                    Put(out, capacity, &at, ",") && Put(out, capacity, &at, text) && Put(out, capacity, &at, ",") &&
                    Put(out, capacity, &at, when) &&
                    (payload == nullptr || Put(out, capacity, &at, payload, payloadLength));
  return fits ? RXV_FinishPack(out, capacity, at) : 0;
}

int RXV_BuildResponse(const char* request, const NetFieldList& fields, BYTE* out, int capacity, int flag,
                      const BYTE* payload, int payloadLength) {
  if (out == nullptr || request == nullptr) return 0;
  std::string text(kMarkRxv);
  text += "0000,";
  NetAppendField(request, fields, 0, &text);
  text += "C100,";
  NetAppendField(request, fields, 2, &text);
  NetAppendField(request, fields, 3, &text);
  std::string now;
  NetLocalTimeText(&now);
  // The request's kind, its field 1, is echoed behind the local time, since "C100" has taken its
  // usual place after the serial.
  text += now + ',';
  NetAppendField(request, fields, 1, &text);
  NetAppendField(request, fields, 4, &text);
  text += flag != 0 ? "1," : "0,";
  int at = 0;
  const bool fits =
      Put(out, capacity, &at, text) && (payload == nullptr || Put(out, capacity, &at, payload, payloadLength));
  return fits ? RXV_FinishPack(out, capacity, at) : 0;
}

// The payload must already stand at RXV_MEDIA_DATA_POS; only the head in front of it and the tail
// behind it are written here.
int RXV_BuildMediaPacket(BYTE* buffer, int capacity, int payloadLength, WORD command, WORD sequence) {
  if (buffer == nullptr || payloadLength < 0 ||
      static_cast<long long>(payloadLength) + RXV_MEDIA_DATA_POS + RXV_MEDIA_TAIL_LEN > capacity)
    return 0;
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  std::memcpy(buffer, kMarkRxvMedia.data(), kMarkRxvMedia.size());
  // The length also counts the 8 bytes of command, sequence and time ahead of the payload: 100
  // bytes of payload are sent as 108.
  PutLe32(buffer + 8, static_cast<DWORD>(payloadLength + 8));
  PutLe16(buffer + 12, command);
  PutLe16(buffer + 14, sequence);
  // Seconds since local midnight: 01:02:03 gives 3723.
  PutLe32(buffer + 16, static_cast<DWORD>(now.wHour * 3600 + now.wMinute * 60 + now.wSecond));
  std::memcpy(buffer + RXV_MEDIA_DATA_POS + payloadLength, kMarkRxvTail.data(), kMarkRxvTail.size());
  return payloadLength + RXV_MEDIA_DATA_POS + RXV_MEDIA_TAIL_LEN;
}

int RXV_BuildMediaAck(BYTE* buffer, int capacity, DWORD value1, DWORD value2) {
  // The two values are written before RXV_BuildMediaPacket makes its own check, so the room for
  // the whole packet is tested here.
  if (buffer == nullptr || capacity < RXV_MEDIA_DATA_POS + 8 + RXV_MEDIA_TAIL_LEN) return 0;
  PutLe32(buffer + RXV_MEDIA_DATA_POS, value1);
  PutLe32(buffer + RXV_MEDIA_DATA_POS + 4, value2);
  return RXV_BuildMediaPacket(buffer, capacity, 8, RXV_MEDIA_ACK, 0);
}

int RXV_MakeAtHead(BYTE* buffer, int capacity, int payloadLength, WORD command) {
  if (buffer == nullptr || payloadLength < 0 || static_cast<long long>(payloadLength) + RXV_AT_HEAD_LEN > capacity)
    return 0;
  std::memcpy(buffer, kMarkRxvAt.data(), kMarkRxvAt.size());
  PutLe16(buffer + 2, command);
  // This length is the payload alone, without the extra 8 of the media packet. As there, the
  // payload has to be in the buffer already.
  PutLe32(buffer + 4, static_cast<DWORD>(payloadLength));
  return payloadLength + RXV_AT_HEAD_LEN;
}

int RXV_BuildAtMediaAck(BYTE* buffer, int capacity, DWORD value1, DWORD value2) {
  if (buffer == nullptr || capacity < RXV_AT_HEAD_LEN + 8) return 0;
  // The values go in first as the 8-byte payload, then the head is put in front of them.
  PutLe32(buffer + RXV_AT_HEAD_LEN, value1);
  PutLe32(buffer + RXV_AT_HEAD_LEN + 4, value2);
  return RXV_MakeAtHead(buffer, capacity, 8, RXV_MEDIA_ACK);
}

int RXV_MakeCryptoHead(BYTE* buffer, int capacity, DWORD length) {
  if (buffer == nullptr || capacity < RXV_CRYPTO_HEAD_LEN) return 0;
  std::memcpy(buffer, "$#dc", 4);
  PutLe32(buffer + 4, length);
  return RXV_CRYPTO_HEAD_LEN;
}

int RXV_BuildCryptoPacket(BYTE* out, int capacity, const BYTE* part1, int length1, const BYTE* part2, int length2) {
  // A null part or a negative length counts as empty, so a packet may have one part or none.
  const int n1 = part1 != nullptr ? std::max(length1, 0) : 0;
  const int n2 = part2 != nullptr ? std::max(length2, 0) : 0;
  if (out == nullptr || static_cast<long long>(n1) + n2 + RXV_CRYPTO_HEAD_LEN > capacity) return 0;
  RXV_MakeCryptoHead(out, capacity, static_cast<DWORD>(n1 + n2));
  // memmove lets a part lie in the output buffer itself. The head is written first and part1
  // before part2, so a part must not lie in bytes that are written before it is moved.
  if (n1 > 0) std::memmove(out + RXV_CRYPTO_HEAD_LEN, part1, static_cast<std::size_t>(n1));
  if (n2 > 0) std::memmove(out + RXV_CRYPTO_HEAD_LEN + n1, part2, static_cast<std::size_t>(n2));
  return RXV_CRYPTO_HEAD_LEN + n1 + n2;
}

bool RXV_IsHead(const BYTE* data, int length) { return Begins(data, length, kMarkRxv); }
bool RXV_IsCryptoHead(const BYTE* data, int length) { return Begins(data, length, "$#dc"); }
bool RXV_IsQdlHead(const BYTE* data, int length) { return Begins(data, length, "88dc"); }
bool RXV_IsQvtHead(const BYTE* data, int length) { return Begins(data, length, "tqvt"); }
bool RXV_IsAtHead(const BYTE* data, int length) { return Begins(data, length, "@@$$dc"); }
bool RXV_IsAtMark(const BYTE* data, int length) { return Begins(data, length, kMarkRxvAt); }

int RXV_GetPackLength(const BYTE* frame, int length) {
  // Eight bytes cover the marker and its digits. The marker itself is not checked, so callers test
  // it first.
  if (frame == nullptr || length < 8) return -1;
  return NetDigitsToInt(reinterpret_cast<const char*>(frame) + 4, 4);
}

bool RXV_HasPackLength(const BYTE* data, int count) {
  const int n = RXV_GetPackLength(data, count);
  // This compares sizes only; whether the '#' is in its place is for RXV_FindPackEnd to check.
  return n >= 0 && count >= n + RXV_TEXT_HEAD_LEN;
}

bool RXV_HasAtPackLength(const BYTE* data, int count) {
  // Two bytes stand before the text frame, as in "@@$$dc", so its digits are read from offset 6.
  return count >= 2 && data != nullptr && RXV_HasPackLength(data + 2, count - 2);
}

DWORD RXV_GetCryptoLength(const BYTE* frame, int length) {
  // 0 stands for an incomplete head as well as for an empty packet, so a caller must check the
  // size to tell them apart.
  return frame != nullptr && length >= RXV_CRYPTO_HEAD_LEN ? Le32(frame + 4) : 0;
}

bool RXV_HasCryptoPack(const BYTE* data, int count) {
  return count >= RXV_CRYPTO_HEAD_LEN &&
         static_cast<unsigned long long>(count) >= RXV_GetCryptoLength(data, count) + 8ull;
}

int RXV_SearchHead(const BYTE* data, int count, int start) {
  if (data == nullptr) return -1;
  for (int i = std::max(start, 0); i + static_cast<int>(kMarkRxv.size()) <= count; ++i)
    if (std::memcmp(data + i, kMarkRxv.data(), kMarkRxv.size()) == 0) return i;
  return -1;
}

int RXV_FindPackEnd(const BYTE* data, int count, int position) {
  if (data == nullptr || position < 0 || count - position < RXV_TEXT_HEAD_LEN) return -1;
  const int end = position + 8 + RXV_GetPackLength(data + position, count - position);
  // The result is the index of the '#' itself, while RM_FindPackEnd answers the position after it.
  // With position 0 and "0100" it is 108.
  return end < count && data[end] == '#' ? end : -1;
}

bool RXV_SearchOnePack(const BYTE* data, int count, int start, int* position, int* end) {
  const int at = RXV_SearchHead(data, count, start);
  if (at < 0) return false;
  // Only the first marker found is tried. After a false answer a caller gets past a damaged frame
  // by searching again from a later start.
  const int hash = RXV_FindPackEnd(data, count, at);
  if (hash < 0) return false;
  if (position != nullptr) *position = at;
  if (end != nullptr) *end = hash;
  return true;
}

int RXV_SearchCryptoHead(const BYTE* data, int count, int start, DWORD* length) {
  if (data == nullptr) return -1;
  for (int i = std::max(start, 0); i + 4 <= count; ++i) {
    if (std::memcmp(data + i, "$#dc", 4) != 0) continue;
    // A marker whose length bytes have not all arrived is still reported, with *length left as the
    // caller set it.
    if (length != nullptr && i + RXV_CRYPTO_HEAD_LEN <= count) *length = Le32(data + i + 4);
    return i;
  }
  return -1;
}

bool RXV_SearchCryptoPack(const BYTE* data, int count, int start, int* position, DWORD* length) {
  DWORD l = 0;
  const int at = RXV_SearchCryptoHead(data, count, start, &l);
  // The head may be cut off behind its marker, which leaves l at 0, so the room for the head is
  // checked separately. The sum is 64-bit because l can be any 32-bit value from the wire.
  if (at < 0 || at + RXV_CRYPTO_HEAD_LEN > count ||
      static_cast<unsigned long long>(at) + l + RXV_CRYPTO_HEAD_LEN > static_cast<unsigned long long>(count))
    return false;
  if (position != nullptr) *position = at;
  if (length != nullptr) *length = l;
  return true;
}

bool RXV_ParsePackHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
                       int* number) {
  // The id is returned in lower case here; the raw variant below keeps it as sent and also serves
  // the qvt parser.
  return ParseHead(text, first, end, fields, deviceId, letter, number, true);
}

bool RXV_ParsePackHeadRaw(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId,
                          char* letter, int* number) {
  return ParseHead(text, first, end, fields, deviceId, letter, number, false);
}
