// Base64Decode over any text, with and without trim: never reads or writes outside its input and
// output, and always gives three bytes per whole group before the trim.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/CodecUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = Base64Decode(text, false);
  if (whole.size() != size / 4 * 3) __builtin_trap();
  const auto trimmed = Base64Decode(text, true);
  if (trimmed.size() > whole.size() || (!trimmed.empty() && trimmed.back() == 0)) __builtin_trap();
  return 0;
}
