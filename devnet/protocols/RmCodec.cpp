/*
 * Finds, splits and builds the RM text frames and turns a report's fields into a VehicleState. A
 * received frame goes from the search, which checks its length and '#', to the head parser, whose
 * field list the field readers then index. The builders collect a frame in a string with "0000" in
 * place of its length; one shared step copies it out and has RM_FinishPack write the real digits
 * and the '#'.
 */
#include "protocols/RmCodec.h"

#include <cstdint>
#include <cstring>

namespace {

bool At(const BYTE* data, int count, int position, std::string_view mark) {
  return position >= 0 && count - position >= static_cast<int>(mark.size()) &&
         std::memcmp(data + position, mark.data(), mark.size()) == 0;
}

// A frame built as text into the caller's buffer with its '#' and length; 0 when it does not fit.
int Finish(const std::string& text, BYTE* out, int capacity) {
  const int n = static_cast<int>(text.size());
  // One byte must stay free behind the text for the '#', so a text that fills the buffer exactly
  // is refused too.
  if (out == nullptr || n >= capacity) return 0;
  std::memcpy(out, text.data(), text.size());
  return RM_FinishPack(out, capacity, n);
}

// The field's text with characters beyond its end read as '0', so fixed positions always exist.
std::string FieldPadded(const char* text, const NetFieldList& fields, int index, std::size_t size) {
  std::string field = NetGetField(text, fields, index);
  if (field.size() < size) field.resize(size, '0');
  return field;
}

// Millionths of a degree, truncated, kept within 32 bits.
std::int32_t Millionths(double degrees) {
  const double v = degrees * 1000000.0;
  // Converting a double beyond the range of int32 is undefined, so both ends are cut off first.
  // The negated comparison also catches a NaN, which becomes INT32_MIN.
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool RM_IsHead(const BYTE* data, int length) { return data != nullptr && At(data, length, 0, kMarkRm); }

int RM_SearchHead(const BYTE* data, int count, int start) {
  if (data == nullptr) return -1;
  // Heartbeats stop this search as well as frames do, so a caller has to look at which marker it
  // was given.
  for (int i = start < 0 ? 0 : start; i + 4 <= count; ++i)
    if (At(data, count, i, kMarkRm) || At(data, count, i, kMarkRmBeat)) return i;
  return -1;
}

int RM_GetPackLength(const BYTE* frame, int length) {
  if (frame == nullptr || length < RM_HEAD_LEN) return -1;
  return NetDigitsToInt(reinterpret_cast<const char*>(frame) + 4, 4);
}

int RM_FindPackEnd(const BYTE* data, int count, int position) {
  if (data == nullptr || position < 0 || count - position < RM_FIELDS_POS) return -1;
  const int n = RM_GetPackLength(data + position, count - position);
  // N counts from the comma at offset 8 through the '#': with position 0 and N = 10 the '#' must
  // be at 17, and 18 is returned. N = 0 would point at the last length digit, hence the test for n
  // < 1.
  const int hash = position + n + RM_HEAD_LEN - 1;
  if (n < 1 || hash + 1 > count || data[hash] != '#') return -1;
  return hash + 1;
}

bool RM_SearchOnePack(const BYTE* data, int count, int start, int* position, int* end) {
  for (int at = RM_SearchHead(data, count, start); at >= 0; at = RM_SearchHead(data, count, at + 1)) {
    // A heartbeat has no length digits to check, so it is stepped over.
    if (!At(data, count, at, kMarkRm)) continue;
    const int e = RM_FindPackEnd(data, count, at);
    // A frame that is incomplete or lacks its '#' ends the search; frames behind it are not tried.
    if (e < 0) return false;
    if (position != nullptr) *position = at;
    if (end != nullptr) *end = e;
    return true;
  }
  return false;
}

bool RM_ParsePackHead(const char* text, int first, int end, NetFieldList* fields, std::string* deviceId, char* letter,
                      int* number) {
  NetFieldList local;
  NetFieldList* out = fields != nullptr ? fields : &local;
  out->clear();
  NetSplitFields(text, first, end, out);
  if (letter != nullptr) *letter = 0;
  if (number != nullptr) *number = 0;
  // Letter and number are already 0 here and the list holds the fields that were found, but
  // deviceId is left as it was.
  if (out->size() < 4) return false;
  const NetField kind = (*out)[2];
  // last is the index of the field's last character, so last < first means an empty field, which
  // gives the letter 0. "C12" gives 'C' and 12.
  if (letter != nullptr) *letter = kind.last >= kind.first ? text[kind.first] : 0;
  if (number != nullptr) *number = NetGetDigits(text, kind.first + 1, kind.last);
  if (deviceId != nullptr) *deviceId = NetGetField(text, *out, 0);
  return true;
}

int RM_FinishPack(BYTE* buffer, int capacity, int position) {
  // The '#' at position is counted in N: at 107 it gives N = 100, written as "0100", and 108 is
  // returned. RXV_FinishPack leaves the '#' out of its count.
  const int n = position - (RM_HEAD_LEN - 1);
  if (buffer == nullptr || position < RM_HEAD_LEN || position >= capacity || n > RM_MAX_PACK_LEN) return 0;
  buffer[position] = '#';
  buffer[4] = static_cast<BYTE>('0' + n / 1000);
  buffer[5] = static_cast<BYTE>('0' + n / 100 % 10);
  buffer[6] = static_cast<BYTE>('0' + n / 10 % 10);
  buffer[7] = static_cast<BYTE>('0' + n % 10);
  return position + 1;
}

int RM_BuildResponse(const char* request, const NetFieldList& fields, BYTE* out, int capacity, int flag,
                     const BYTE* payload, int payloadLength) {
  // A negative length would become a huge size_t in the append below.
  if (request == nullptr || payloadLength < 0) return 0;
  std::string text(kMarkRm);
  text += "0000,";
  NetAppendField(request, fields, 0, &text);
  NetAppendField(request, fields, 1, &text);
  std::string now;
  NetLocalTimeText(&now);
  text += "C0," + now + ',';
  NetAppendField(request, fields, 2, &text);
  NetAppendField(request, fields, 3, &text);
  text += flag != 0 ? "1," : "0,";
  if (payload != nullptr) text.append(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(payloadLength));
  return Finish(text, out, capacity);
}

int RM_BuildCommand(BYTE* out, int capacity, int command, std::string_view deviceId, std::string_view text,
                    const BYTE* payload, int payloadLength, const SYSTEMTIME& time) {
  if (payloadLength < 0) return 0;
  std::string frame(kMarkRm);
  std::string when;
  NetFormatTime(&when, time);
  frame.append("0000,").append(deviceId).append(",").append(text);
  frame += ",C" + std::to_string(command) + ',' + when;
  if (payload != nullptr) frame.append(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(payloadLength));
  return Finish(frame, out, capacity);
}

WORD RM_GetHexWord(const char* text, const NetFieldList& fields, int index, int byteOrder) {
  const std::string field = NetGetField(text, fields, index);
  // Both bytes are read at fixed places, so any other length is refused first. "12AB" gives 0x12AB
  // with byteOrder 0 and 0xAB12 otherwise.
  if (field.size() != 4) return 0;
  const DWORD first = NetHexByte(field.c_str());
  const DWORD second = NetHexByte(field.c_str() + 2);
  return static_cast<WORD>(byteOrder == 0 ? first << 8 | second : second << 8 | first);
}

double RM_ParseCoord(const char* text, const NetFieldList& fields, int index) {
  const std::string field = NetGetField(text, fields, index);
  const std::size_t dot = field.find('.');
  if (dot == std::string::npos) return 0;
  // The two digits before the dot are whole minutes and those in front of them degrees. "11345.6"
  // splits at 3 into 113 and 45.6 minutes, which makes 113.76. With fewer than two digits before
  // the dot, they all count as minutes.
  const std::size_t split = dot >= 2 ? dot - 2 : 0;
  const double degrees = NetTextToInt(field.substr(0, split));
  double minutes = NetTextToInt(field.substr(split, dot - split));
  double scale = 0.1;
  // Decimals are added up to the first character that is no digit; the bound on scale ends the
  // loop after about a dozen of them.
  for (std::size_t i = dot + 1; i < field.size() && field[i] >= '0' && field[i] <= '9' && scale > 1e-12; ++i) {
    minutes += (field[i] - '0') * scale;
    scale /= 10;
  }
  return degrees + minutes / 60.0;
}

int RM_SignalLevel(DWORD w) {
  // Bits 15 and 14 decide first: without bit 15 the level is 6, with bit 15 but not bit 14 it is
  // 0, whatever the low bits hold. 0xC00A has both and a low part of 10, which gives level 3.
  if ((w & 0x8000u) == 0) return 6;
  if ((w & 0x4000u) == 0) return 0;
  int a = static_cast<int>(w & 0x1FFFu);
  if ((w & 0x2000u) != 0) a = -a;
  if (static_cast<std::int32_t>(w) <= 0) return 1;
  if (a >= 1 && a <= 8) return 2;
  if (a >= 9 && a <= 16) return 3;
  if (a >= 17 && a <= 24) return 4;
  if (a == 99) return 1;
  return 5;
}

int RM_ParseVehicleState(const char* text, const NetFieldList& fields, VehicleState* state) {
  if (state == nullptr) return 1;
  std::memset(state, 0, sizeof *state);
  state->dateTime = NetGetFieldPackedTime(text, fields, 3);
  // Without an "A" here, status bit 0 stays clear and both coordinates keep the zeros of the
  // memset.
  if (NetGetField(text, fields, 4) == "A") {
    state->status |= 1u;
    state->longitude = Millionths(RM_ParseCoord(text, fields, 5));
    state->latitude = Millionths(RM_ParseCoord(text, fields, 6));
  }
  // The division drops the last digit of the scaled value: 1234 is stored as 123.
  state->setSpeed(static_cast<std::uint32_t>(NetGetFieldScaled(text, fields, 7, 100) / 10));
  state->setCourse(static_cast<std::uint32_t>(NetGetFieldInt(text, fields, 8)));
  const DWORD s = NetHexByte(FieldPadded(text, fields, 9, 2).c_str());
  // Bit 8 is set when bit 5 of the byte is clear, so a field padded to "00" sets it. Of bits 14
  // and 7 exactly one is set: 0x60 sets 14 alone, 0x00 sets 8 and 7.
  if ((s & 0x20u) == 0) state->status |= 1u << 8;
  if ((s & 0x40u) != 0)
    state->status |= 1u << 14;
  else
    state->status |= 1u << 7;
  state->temperature[0] = static_cast<std::int16_t>(NetGetFieldScaled(text, fields, 11, 100));
  state->temperature[1] = static_cast<std::int16_t>(NetGetFieldScaled(text, fields, 12, 100));
  // Eight hexadecimal characters, one that is not read, then four more at offset 9. The padding to
  // 13 keeps both reads inside the string, and a field that is all padding ends as signal level 6.
  const std::string words = FieldPadded(text, fields, 13, 13);
  const DWORD w = NetHexToInt(words.c_str(), 8);
  const DWORD x = NetHexToInt(words.c_str() + 9, 4);
  // The level is at most 6, so it fills bits 10 to 12 and leaves bit 14 alone.
  state->status |= static_cast<DWORD>(RM_SignalLevel(w)) << 10;
  if ((x & 0x8000u) != 0) state->status |= 1u << 1;
  return 1;
}
