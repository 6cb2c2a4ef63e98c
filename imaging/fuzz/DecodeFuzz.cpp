// Any bytes through the picture decoders, then through the encoders when they decode.
#include <cstddef>
#include <cstdint>

#include "Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LumbraImage image;
  if (!lumbra::DecodeImage(data, size, image)) return 0;
  std::vector<std::uint8_t> out;
  lumbra::EncodeBmp(image, out);
  LumbraImage again;
  lumbra::DecodeBmp(out.data(), out.size(), again);
  return 0;
}
