// The four reverse converters over arbitrary device data and output sizes: each returns 0 and
// leaves a text terminated within the size it was given (or nothing for a size below 2).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "merrow/ZorvConvert.h"

namespace {

void CheckTerminated(const char* out, int size) {
  if (size >= 2 && !std::memchr(out, 0, static_cast<std::size_t>(size))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int which = data[0] % 4;
  const int outSize = ((data[1] << 8) | data[2]) % (kZorvConvertBodyCapacity + 1);
  const int arg = static_cast<std::int8_t>(data[3]);
  data += 4;
  size -= 4;
  // Exact-size copies, so any read or write past them is caught.
  std::unique_ptr<BYTE[]> in(new BYTE[size ? size : 1]);
  if (size) std::memcpy(in.get(), data, size);
  std::unique_ptr<char[]> out(new char[outSize ? outSize : 1]);
  int r = 0;
  switch (which) {
    case 0:
      r = ZORVCONVERT_TachographConvertJson(in.get(), static_cast<int>(size), out.get(), outSize);
      break;
    case 1:
      r = ZORVCONVERT_MediaConvertJson(arg, in.get(), static_cast<int>(size), out.get(), outSize);
      break;
    case 2: {
      VehicleState state{};
      std::memcpy(&state, in.get(), size < sizeof state ? size : sizeof state);
      r = ZORVCONVERT_VehiStateConvertJson(&state, out.get(), outSize);
      break;
    }
    case 3: {
      int value = 0;
      std::memcpy(&value, in.get(), size < sizeof value ? size : sizeof value);
      r = ZORVCONVERT_IntValueConvertJson(arg, value, out.get(), outSize);
      break;
    }
  }
  if (r != 0) std::abort();
  if (which != 3 || arg == 1 || arg == 2) CheckTerminated(out.get(), outSize);
  return 0;
}
