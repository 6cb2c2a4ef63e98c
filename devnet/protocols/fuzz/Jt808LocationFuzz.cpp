// The JT/T 808 location reader on any bytes, under both model variants: it reads nothing outside
// the body (ASan), and a body shorter than the block leaves both records zeroed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/Jt808Location.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An exact-size copy, so one byte too far is caught.
  const std::vector<BYTE> body(data + 1, data + size);
  VehicleState state;
  Jt808LocationExtras extras;
  const bool read = JT808_ReadLocation(body, data[0] & 1 ? 1 : 2, &state, &extras);
  if (read != (body.size() >= static_cast<std::size_t>(kJt808LocationSize))) __builtin_trap();
  if (!read && (state.status != 0 || extras.flags != 0)) __builtin_trap();
  if (read && (state.status >> 10 & 7u) == 0) __builtin_trap();  // a signal level is always set
  return 0;
}
