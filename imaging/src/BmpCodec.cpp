// BMP files: 24- and 32-bit uncompressed rows in either order, 32-bit also with bit-field masks.
#include <cstring>

#include "Codecs.h"

namespace lumbra {
namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kV4Header = 108;

std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Byte index of an 8-bit channel mask inside a little-endian 32-bit pixel; -1 for any other mask.
int MaskByte(std::uint32_t mask) {
  for (int i = 0; i < 4; ++i)
    if (mask == 0xFFu << (8 * i)) return i;
  return -1;
}

}  // namespace

bool DecodeBmp(const std::uint8_t* data, std::size_t size, LumbraImage& out) {
  out = LumbraImage{};
  if (!data || size < kFileHeader + kInfoHeader || data[0] != 'B' || data[1] != 'M') return false;
  const std::uint32_t pixelOffset = Le32(data + 10);
  const std::uint32_t headerSize = Le32(data + 14);
  if (headerSize < kInfoHeader || headerSize > size - kFileHeader) return false;
  const std::uint8_t* info = data + kFileHeader;
  const std::int64_t width = std::int32_t(Le32(info + 4));
  const std::int64_t rawHeight = std::int32_t(Le32(info + 8));
  const std::uint16_t bits = Le16(info + 14);
  const std::uint32_t compression = Le32(info + 16);
  const bool topDown = rawHeight < 0;
  const std::int64_t height = topDown ? -rawHeight : rawHeight;
  if (Le16(info + 12) != 1 || !SizeAcceptable(width, height)) return false;

  // Channel byte positions inside a pixel: blue, green, red, alpha (-1 none).
  int pos[4] = {0, 1, 2, -1};
  if (bits == 24) {
    if (compression != kBiRgb) return false;
  } else if (bits == 32) {
    if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
      // The masks follow a 40-byte header and sit inside the larger ones.
      const bool withAlpha = headerSize >= 56 || compression == kBiAlphaBitfields;
      const std::size_t need = kFileHeader + kInfoHeader + (withAlpha ? 16 : 12);
      if (size < need) return false;
      const std::uint8_t* masks = info + kInfoHeader;
      pos[2] = MaskByte(Le32(masks));
      pos[1] = MaskByte(Le32(masks + 4));
      pos[0] = MaskByte(Le32(masks + 8));
      const std::uint32_t alphaMask = withAlpha ? Le32(masks + 12) : 0;
      pos[3] = alphaMask ? MaskByte(alphaMask) : -1;
      if (pos[0] < 0 || pos[1] < 0 || pos[2] < 0 || (alphaMask && pos[3] < 0)) return false;
    } else if (compression != kBiRgb) {
      return false;  // a 32-bit plain BMP carries no alpha: its fourth byte is padding
    }
  } else {
    return false;
  }

  const std::int64_t rowBytes = (width * bits + 31) / 32 * 4;
  if (pixelOffset < kFileHeader + headerSize || pixelOffset > size ||
      std::int64_t(size - pixelOffset) < rowBytes * height)
    return false;

  out.width = std::int32_t(width);
  out.height = std::int32_t(height);
  out.hasAlpha = pos[3] >= 0;
  out.pixels.resize(std::size_t(width * height * 4));
  const std::size_t step = bits / 8;
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + pixelOffset + rowBytes * (topDown ? y : height - 1 - y);
    std::uint8_t* dst = out.pixels.data() + y * width * 4;
    for (std::int64_t x = 0; x < width; ++x, row += step, dst += 4) {
      dst[0] = row[pos[0]];
      dst[1] = row[pos[1]];
      dst[2] = row[pos[2]];
      dst[3] = pos[3] >= 0 ? row[pos[3]] : 255;
    }
  }
  return true;
}

bool EncodeBmp(const LumbraImage& image, std::vector<std::uint8_t>& out) {
  const std::int64_t w = image.width, h = image.height;
  if (w <= 0 || h <= 0 || image.pixels.size() < std::size_t(w * h * 4)) return false;
  const bool alpha = image.hasAlpha;
  const std::uint32_t headerSize = alpha ? kV4Header : kInfoHeader;
  const std::uint32_t bits = alpha ? 32 : 24;
  const std::int64_t rowBytes = (w * bits + 31) / 32 * 4;
  const std::int64_t imageBytes = rowBytes * h;
  const std::int64_t offset = kFileHeader + headerSize;
  if (offset + imageBytes > 0xFFFFFFFFll) return false;

  out.assign(std::size_t(offset + imageBytes), 0);
  std::uint8_t* p = out.data();
  p[0] = 'B';
  p[1] = 'M';
  Put32(p + 2, std::uint32_t(offset + imageBytes));
  Put32(p + 10, std::uint32_t(offset));
  std::uint8_t* info = p + kFileHeader;
  Put32(info, headerSize);
  Put32(info + 4, std::uint32_t(w));
  Put32(info + 8, std::uint32_t(h));  // positive: rows bottom-up
  Put16(info + 12, 1);
  Put16(info + 14, bits);
  Put32(info + 16, alpha ? kBiBitfields : kBiRgb);
  Put32(info + 20, std::uint32_t(imageBytes));
  if (alpha) {
    Put32(info + 40, 0x00FF0000u);
    Put32(info + 44, 0x0000FF00u);
    Put32(info + 48, 0x000000FFu);
    Put32(info + 52, 0xFF000000u);
    Put32(info + 56, 0x73524742u);  // 'sRGB'
  }
  const std::size_t step = bits / 8;
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.pixels.data() + (h - 1 - y) * w * 4;
    std::uint8_t* row = p + offset + y * rowBytes;
    if (alpha) {
      std::memcpy(row, src, std::size_t(w * 4));
      continue;
    }
    for (std::int64_t x = 0; x < w; ++x, src += 4, row += step) {
      row[0] = src[0];
      row[1] = src[1];
      row[2] = src[2];
    }
  }
  return true;
}

}  // namespace lumbra
