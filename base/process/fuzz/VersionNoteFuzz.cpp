// The version-note reader over arbitrary images; ASan catches any read outside the input. Half
// of the inputs are XORed over a valid image (after its identification bytes), so the fuzzer
// flips fields of a real layout instead of stopping at the magic.
#include "base/ProcessUtil.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/ElfImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<std::uint8_t> image;
  if (data[0] & 1) {
    image = test::MakeElfImage({{"GNU\0", 3, "abcd"}, {std::string("Ostrel\0", 7), 1, std::string("1.0\0", 4)}});
    const std::size_t overlay = size - 1;
    if (image.size() < 16 + overlay) image.resize(16 + overlay);
    for (std::size_t i = 0; i < overlay; ++i) image[16 + i] ^= data[1 + i];
  } else {
    image.assign(data + 1, data + size);
  }
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[image.size() + 1]);
  if (!image.empty()) std::memcpy(exact.get(), image.data(), image.size());
  std::string version;
  ReadVersionNote(exact.get(), image.size(), &version);
  return 0;
}
