// JPEG files through TurboJPEG.
#include <turbojpeg.h>

#include <memory>

#include "Codecs.h"

namespace lumbra {
namespace {

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjCloser>;

}  // namespace

bool DecodeJpeg(const std::uint8_t* data, std::size_t size, LumbraImage& out) {
  out = LumbraImage{};
  if (!data || size == 0 || size > 0xFFFFFFFFu) return false;
  TjHandle tj(tjInitDecompress());
  if (!tj) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      !SizeAcceptable(width, height))
    return false;
  LumbraImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
  // Warnings (a truncated or corrupt stream) count as failures: a half-grey picture is not the file.
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size), image.pixels.data(), width, 0, height,
                    TJPF_BGRA, TJFLAG_STOPONWARNING) != 0)
    return false;
  out = std::move(image);
  return true;
}

bool EncodeJpeg(const LumbraImage& image, int quality, std::vector<std::uint8_t>& out) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < std::size_t(image.width) * std::size_t(image.height) * 4)
    return false;
  TjHandle tj(tjInitCompress());
  if (!tj) return false;
  unsigned char* buffer = nullptr;
  unsigned long bytes = 0;
  const int rc = tjCompress2(tj.get(), image.pixels.data(), image.width, image.Stride(), image.height, TJPF_BGRX,
                             &buffer, &bytes, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
  if (rc == 0 && buffer) out.assign(buffer, buffer + bytes);
  tjFree(buffer);
  return rc == 0;
}

}  // namespace lumbra
