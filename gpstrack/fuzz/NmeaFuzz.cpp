// Any text through the NMEA sentence parser; what parses must write back and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TrackFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  _tagBRINNGPSInfo_S point{};
  if (!fennick::ParseNmeaSentence(std::string_view(reinterpret_cast<const char*>(data), size), point)) return 0;
  const auto sentence = fennick::NmeaSentence(point, 0);
  _tagBRINNGPSInfo_S again{};
  if (!sentence || !fennick::ParseNmeaSentence(*sentence, again)) std::abort();
  return 0;
}
