// Any bytes through the picture decoders, then through the encoders when they decode.
#include <cstddef>
#include <cstdint>

#include "Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LumbraImage image;
  if (!lumbra::DecodeImage(data, size, image)) return 0;
  // A few bytes can describe a picture of tens of millions of pixels: decoding it is the part under
  // test, while its round trip would only spend the run's time on copying pixels.
  if (static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) > (1u << 20)) return 0;
  std::vector<std::uint8_t> out;
  lumbra::EncodeBmp(image, out);
  LumbraImage again;
  lumbra::DecodeBmp(out.data(), out.size(), again);
  return 0;
}
