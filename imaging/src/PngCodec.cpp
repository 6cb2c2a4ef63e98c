// PNG files through libpng. Reading uses the regular interface, whose transforms handle every valid
// file (the simplified one gets the colours of 16-bit interlaced files wrong); writing uses the
// simplified interface.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "Codecs.h"

namespace lumbra {
namespace {

struct MemoryInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t bytes) {
  auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
  if (bytes > in->size - in->pos) png_error(png, "truncated");
  std::memcpy(out, in->data + in->pos, bytes);
  in->pos += bytes;
}

[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// Owns libpng's read state. libpng reports errors by a long jump back to a setjmp in the function that
// called it, so the two functions that call libpng hold no C++ object that a jump could skip.
class PngReader {
 public:
  PngReader() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngReader() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the header and sets the transforms that give 8-bit B,G,R,A rows; false for a damaged header.
  bool Start(MemoryInput* input, png_uint_32* width, png_uint_32* height, bool* alpha) {
    if (!png_ || !info_) return false;
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, input, &ReadFromMemory);
    png_set_user_limits(png_, png_uint_32(kMaxSide), png_uint_32(kMaxSide));
    png_read_info(png_, info_);
    const int type = png_get_color_type(png_, info_);
    *alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png_, info_, PNG_INFO_tRNS);
    // Palette and low-depth grey to 8 bits, a transparent colour to an alpha channel.
    png_set_expand(png_);
    // Rounded, not cut, from 16 to 8 bits.
    png_set_scale_16(png_);
    if ((type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png_);
    png_set_bgr(png_);
    if (!*alpha) png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    *width = png_get_image_width(png_, info_);
    *height = png_get_image_height(png_, info_);
    return png_get_rowbytes(png_, info_) == std::size_t(*width) * 4;
  }

  // Reads every row, all passes of an interlaced file included; false when the data is damaged or cut.
  bool ReadRows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    return true;
  }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

bool DecodePng(const std::uint8_t* data, std::size_t size, LumbraImage& out) {
  out = LumbraImage{};
  if (!data) return false;
  MemoryInput input{data, size, 0};
  PngReader reader;
  png_uint_32 width = 0, height = 0;
  bool alpha = false;
  if (!reader.Start(&input, &width, &height, &alpha) || !SizeAcceptable(width, height)) return false;
  LumbraImage image;
  image.width = std::int32_t(width);
  image.height = std::int32_t(height);
  image.hasAlpha = alpha;
  image.pixels.resize(std::size_t(width) * height * 4);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + std::size_t(y) * width * 4;
  if (!reader.ReadRows(rows.data())) return false;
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
