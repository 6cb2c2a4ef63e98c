// JPEG files through TurboJPEG: grey, colour and four-colour (CMYK and YCCK) pictures.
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
  // TurboJPEG gives four-colour files (CMYK, and YCCK turned into CMYK) only as CMYK.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  LumbraImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
  // Warnings (a truncated or corrupt stream) count as failures: a half-grey picture is not the file.
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size), image.pixels.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_BGRA, TJFLAG_STOPONWARNING) != 0)
    return false;
  if (cmyk) {
    // Four-colour files store ink inverted, as Adobe writes them (255 is no ink), so each colour is its
    // stored value scaled by the stored black.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      std::uint8_t* p = image.pixels.data() + i;
      const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      p[0] = std::uint8_t((y * k + 127) / 255);
      p[1] = std::uint8_t((m * k + 127) / 255);
      p[2] = std::uint8_t((c * k + 127) / 255);
      p[3] = 255;
    }
  }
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
