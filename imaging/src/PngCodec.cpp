// PNG files through libpng's simplified interface, which keeps its error jumps inside libpng.
#include <png.h>

#include "Codecs.h"

namespace lumbra {

bool DecodePng(const std::uint8_t* data, std::size_t size, LumbraImage& out) {
  out = LumbraImage{};
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!data || !png_image_begin_read_from_memory(&png, data, size)) return false;
  if (!SizeAcceptable(png.width, png.height)) {
    png_image_free(&png);
    return false;
  }
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = PNG_FORMAT_BGRA;
  LumbraImage image;
  image.width = std::int32_t(png.width);
  image.height = std::int32_t(png.height);
  image.hasAlpha = alpha;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  out = std::move(image);
  return true;
}

bool EncodePng(const LumbraImage& image, std::vector<std::uint8_t>& out) {
  const std::size_t count = std::size_t(image.width) * std::size_t(image.height);
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() < count * 4) return false;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(image.width);
  png.height = png_uint_32(image.height);
  const void* rows = image.pixels.data();
  std::vector<std::uint8_t> bgr;
  if (image.hasAlpha) {
    png.format = PNG_FORMAT_BGRA;
  } else {
    png.format = PNG_FORMAT_BGR;
    bgr.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i)
      for (int c = 0; c < 3; ++c) bgr[i * 3 + c] = image.pixels[i * 4 + c];
    rows = bgr.data();
  }
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&png, nullptr, &bytes, 0, rows, 0, nullptr)) return false;
  out.resize(bytes);
  if (!png_image_write_to_memory(&png, out.data(), &bytes, 0, rows, 0, nullptr)) {
    out.clear();
    return false;
  }
  out.resize(bytes);
  return true;
}

}  // namespace lumbra
