// The H.264 RTP depacketizer on any packets: the input is cut into packets by a 16-bit length before
// each. No unit may be longer than the buffer, and each begins with a start code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/RtpH264Depacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RtpH264Depacketizer d;
  std::size_t p = 0;
  while (p + 2 <= size) {
    std::size_t n = static_cast<std::size_t>(data[p]) << 8 | data[p + 1];
    p += 2;
    if (n > size - p) n = size - p;
    std::size_t len = 0;
    RtpH264Depacketizer::PacketTime t;
    const std::uint8_t* unit = d.Input(data + p, n, &len, &t);
    if (unit != nullptr) {
      static const std::uint8_t kStart[4] = {0, 0, 0, 1};
      if (len < 5 || len > RtpH264Depacketizer::kCapacity || std::memcmp(unit, kStart, 4) != 0) std::abort();
    }
    p += n;
  }
  return 0;
}
