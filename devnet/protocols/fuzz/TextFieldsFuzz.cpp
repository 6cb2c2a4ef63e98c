// Every text-field helper over any text and field numbers -1 to 40, and the Rxv head split and
// status reader over it: no read outside the text, fixed texts always terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/NetField.h"
#include "protocols/RxvCodec.h"
#include "protocols/RxvState.h"
#include "zorvnet/ZorvNet.h"

// The text is split once, and that one field list goes to the field helpers, both status readers
// and the Rxv head reader, so a bad offset in it shows up in whichever of them uses it. Return
// values are mostly dropped: a run fails only by a trap or a bad memory access.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cap keeps n and 2 * n, at most 32768, well within int.
  if (size > 16384) return 0;
  // An exact-size copy: a read past the text's end is a finding.
  std::vector<char> copy(data, data + size);
  const char* text = copy.data();
  const int n = static_cast<int>(size);
  NetFieldList fields;
  NetSplitFields(text, 0, n, &fields);
  std::string echo;
  for (int i = -1; i <= 40; ++i) {
    const std::string field = NetGetField(text, fields, i);
    NetGetFieldInt(text, fields, i);
    NetGetFieldScaled(text, fields, i, 1000000);
    std::int16_t whole = 0;
    std::int16_t fraction = 0;
    NetGetFieldDecimal(text, fields, i, &whole, &fraction);
    SYSTEMTIME time;
    NetGetFieldTime(&time, text, fields, i);
    NetGetFieldPackedTime(text, fields, i);
    NetGetFieldSeconds(text, fields, i);
    char out[16];
    NetCopyField(text, fields, i, out, sizeof out);
    char utf8[16];
    NetCopyFieldUtf8(text, fields, i, utf8, sizeof utf8);
    // The field may be longer than the 16 bytes, so a cut copy must still hold a zero somewhere.
    if (utf8[sizeof utf8 - 1] != 0 && std::memchr(utf8, 0, sizeof utf8) == nullptr) __builtin_trap();
    NetAppendField(text, fields, i, &echo);
    if (!field.empty()) {
      NetHexToInt(field.c_str(), static_cast<int>(field.size()));
      NetDigitsToInt(field.c_str(), static_cast<int>(field.size()));
    }
  }
  if (n > 0) {
    NetFindComma(text, 0, n);
    NetGetDigits(text, n / 3, n - 1);
    std::string hex;
    NetBytesToHex(data, n, &hex);
    // Exactly two bytes of room for each input byte, the most that escaping may produce.
    std::vector<BYTE> escaped(2 * size);
    if (NetEscapeField(data, escaped.data(), n) > 2 * n) __builtin_trap();
  }
  std::vector<std::string> pieces;
  const std::string terminated(text, size);
  NetSplitString(terminated.c_str(), '_', &pieces);

  for (int base : {0, 25, 28}) {
    DeviceStatusRecord status;
    std::memset(&status, 0, sizeof status);
    // An empty input has no data[0], hence the size test; otherwise the last argument runs from 0
    // to 7.
    NetParseDeviceStatus(&status, fields, text, base, size > 0 ? data[0] % 8 : 0);
    if (status.diskCount > 8 || status.text3[63] != 0 || status.text22[63] != 0) __builtin_trap();
  }
  VehicleState state;
  NetParseVechileState(text, fields, &state, size > 1 ? static_cast<signed char>(data[1]) : 0);

  NetFieldList head;
  std::string id;
  char letter = 0;
  int number = 0;
  RXV_ParsePackHead(text, 0, n, &head, &id, &letter, &number);
  int position = 0;
  int end = 0;
  // The next search starts behind the '#' just found, so the loop ends only if each end lies at or
  // after its start. A '#' in the last byte makes start equal n, which the search must refuse.
  for (int start = 0; RXV_SearchOnePack(data, n, start, &position, &end); start = end + 1)
    if (end >= n || data[end] != '#') __builtin_trap();
  return 0;
}
