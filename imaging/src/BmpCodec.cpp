// BMP files: 1-, 4- and 8-bit palette pictures (8 and 4 also run-length coded), 16-, 24- and 32-bit
// pixels in either row order, 16 and 32 also with bit-field masks. Written as 24 or 32 bits.
#include <algorithm>
#include <cstring>

#include "Codecs.h"

namespace lumbra {
namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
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

// One colour channel of a 16-, 24- or 32-bit pixel read as a little-endian number: a run of at most
// 8 bits, widened to 8 by repeating its bits (5-bit 31 gives 255, 16 gives 132). No mask: absent.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  bool Set(std::uint32_t m) {
    *this = Channel{};
    if (m == 0) return true;
    mask = m;
    while (!((m >> shift) & 1)) ++shift;
    const std::uint32_t run = m >> shift;
    if (run & (run + 1)) return false;  // not one run of bits
    while (bits < 32 && ((run >> bits) & 1)) ++bits;
    return bits <= 8;
  }
  std::uint8_t From(std::uint32_t pixel, std::uint8_t absent) const {
    if (!mask) return absent;
    const std::uint32_t v = (pixel & mask) >> shift;
    std::uint32_t wide = 0;
    for (int s = 8 - bits; s > -bits; s -= bits) wide |= s >= 0 ? v << s : v >> -s;
    return std::uint8_t(wide);
  }
};

struct Header {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool topDown = false;
  int bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t headerSize = 0;
  std::uint32_t pixelOffset = 0;
  std::uint32_t colorsUsed = 0;
};

// Pixels of a palette picture: indices into `palette` (B,G,R,reserved entries), row 0 at the top.
class IndexedPicture {
 public:
  IndexedPicture(const Header& h, const std::uint8_t* palette, std::size_t colours)
      : h_(h), palette_(palette), colours_(colours), indices_(std::size_t(h.width * h.height), 0) {}
  // Row `fileRow` counted in file order, x from the left.
  void Set(std::int64_t x, std::int64_t fileRow, std::uint8_t index) {
    if (x < 0 || x >= h_.width || fileRow < 0 || fileRow >= h_.height) return;
    const std::int64_t y = h_.topDown ? fileRow : h_.height - 1 - fileRow;
    indices_[std::size_t(y * h_.width + x)] = index;
  }
  // False when an index lies beyond the palette.
  bool Paint(LumbraImage& out) const {
    out.pixels.resize(indices_.size() * 4);
    for (std::size_t i = 0; i < indices_.size(); ++i) {
      if (indices_[i] >= colours_) return false;
      const std::uint8_t* c = palette_ + std::size_t(indices_[i]) * 4;
      std::uint8_t* d = out.pixels.data() + i * 4;
      d[0] = c[0];
      d[1] = c[1];
      d[2] = c[2];
      d[3] = 255;
    }
    return true;
  }

 private:
  const Header& h_;
  const std::uint8_t* palette_;
  std::size_t colours_;
  std::vector<std::uint8_t> indices_;
};

bool ReadPackedRows(const std::uint8_t* data, std::size_t size, const Header& h, IndexedPicture& pic) {
  const std::int64_t rowBytes = (h.width * h.bits + 31) / 32 * 4;
  if (std::int64_t(size - h.pixelOffset) < rowBytes * h.height) return false;
  const int perByte = 8 / h.bits;
  const std::uint8_t mask = std::uint8_t((1 << h.bits) - 1);
  for (std::int64_t row = 0; row < h.height; ++row) {
    const std::uint8_t* src = data + h.pixelOffset + row * rowBytes;
    for (std::int64_t x = 0; x < h.width; ++x) {
      const int shift = 8 - h.bits * (1 + int(x % perByte));
      pic.Set(x, row, std::uint8_t((src[x / perByte] >> shift) & mask));
    }
  }
  return true;
}

// Run-length rows, bottom-up: runs of one index (RLE8) or two alternating ones (RLE4), literal runs
// padded to 16 bits, and the escapes end of line, end of picture and move. Pixels it skips keep index 0.
bool ReadRunLengthRows(const std::uint8_t* data, std::size_t size, const Header& h, IndexedPicture& pic) {
  const bool four = h.bits == 4;
  const std::uint8_t* p = data + h.pixelOffset;
  const std::uint8_t* const end = data + size;
  std::int64_t x = 0, row = 0;
  while (row < h.height) {
    if (end - p < 2) return false;
    const int count = p[0], value = p[1];
    p += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i, ++x)
        pic.Set(x, row, std::uint8_t(!four ? value : (i & 1) ? value & 15 : value >> 4));
      continue;
    }
    switch (value) {
      case 0:
        x = 0;
        ++row;
        break;
      case 1:
        return true;
      case 2:
        if (end - p < 2) return false;
        x += p[0];
        row += p[1];
        p += 2;
        break;
      default: {
        const std::int64_t bytes = four ? (value + 1) / 2 : value;
        const std::int64_t padded = (bytes + 1) & ~std::int64_t{1};
        if (end - p < padded) return false;
        for (int i = 0; i < value; ++i, ++x)
          pic.Set(x, row, std::uint8_t(!four ? p[i] : (i & 1) ? p[i / 2] & 15 : p[i / 2] >> 4));
        p += padded;
      }
    }
  }
  return true;
}

bool DecodePalette(const std::uint8_t* data, std::size_t size, const Header& h, LumbraImage& out) {
  const bool rle = h.compression == kBiRle8 || h.compression == kBiRle4;
  if (rle ? (h.topDown || h.bits != (h.compression == kBiRle8 ? 8 : 4)) : h.compression != kBiRgb) return false;
  // The palette sits between the headers and the rows; a count of 0 means a full one. A writer that
  // left the count at 0 with a shorter palette is read as far as its palette goes.
  const std::size_t paletteAt = kFileHeader + h.headerSize;
  if (h.pixelOffset < paletteAt) return false;
  const std::size_t full = std::size_t{1} << h.bits;
  const std::size_t declared = h.colorsUsed && h.colorsUsed < full ? h.colorsUsed : full;
  const std::size_t colours = std::min<std::size_t>(declared, (h.pixelOffset - paletteAt) / 4);
  if (colours == 0) return false;
  IndexedPicture pic(h, data + paletteAt, colours);
  const bool read = rle ? ReadRunLengthRows(data, size, h, pic) : ReadPackedRows(data, size, h, pic);
  return read && pic.Paint(out);
}

bool DecodeDirect(const std::uint8_t* data, std::size_t size, const Header& h, LumbraImage& out) {
  // Channel masks: red, green, blue, alpha. Without masks in the file there is no alpha (the fourth byte
  // of a 32-bit pixel is padding) and 16 bits are 5-5-5.
  std::uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};
  if (h.bits == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  }
  if (h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) {
    if (h.bits == 24) return false;
    // The masks follow a 40-byte header and sit inside the larger ones.
    const bool withAlpha = h.headerSize >= 56 || h.compression == kBiAlphaBitfields;
    if (size < kFileHeader + kInfoHeader + (withAlpha ? 16 : 12)) return false;
    const std::uint8_t* at = data + kFileHeader + kInfoHeader;
    for (int i = 0; i < (withAlpha ? 4 : 3); ++i) masks[i] = Le32(at + 4 * i);
  } else if (h.compression != kBiRgb) {
    return false;
  }
  Channel channels[4];
  for (int i = 0; i < 4; ++i)
    if (!channels[i].Set(masks[i])) return false;
  if (!channels[0].mask && !channels[1].mask && !channels[2].mask) return false;

  const std::int64_t rowBytes = (h.width * h.bits + 31) / 32 * 4;
  if (std::int64_t(size - h.pixelOffset) < rowBytes * h.height) return false;
  out.hasAlpha = channels[3].mask != 0;
  out.pixels.resize(std::size_t(h.width * h.height * 4));
  const int step = h.bits / 8;
  for (std::int64_t y = 0; y < h.height; ++y) {
    const std::uint8_t* src = data + h.pixelOffset + rowBytes * (h.topDown ? y : h.height - 1 - y);
    std::uint8_t* dst = out.pixels.data() + y * h.width * 4;
    for (std::int64_t x = 0; x < h.width; ++x, src += step, dst += 4) {
      std::uint32_t pixel = 0;
      for (int b = 0; b < step; ++b) pixel |= std::uint32_t(src[b]) << (8 * b);
      dst[0] = channels[2].From(pixel, 0);
      dst[1] = channels[1].From(pixel, 0);
      dst[2] = channels[0].From(pixel, 0);
      dst[3] = channels[3].From(pixel, 255);
    }
  }
  return true;
}

}  // namespace

bool DecodeBmp(const std::uint8_t* data, std::size_t size, LumbraImage& out) {
  out = LumbraImage{};
  if (!data || size < kFileHeader + kInfoHeader || data[0] != 'B' || data[1] != 'M') return false;
  Header h;
  h.pixelOffset = Le32(data + 10);
  h.headerSize = Le32(data + 14);
  if (h.headerSize < kInfoHeader || h.headerSize > size - kFileHeader) return false;
  const std::uint8_t* info = data + kFileHeader;
  h.width = std::int32_t(Le32(info + 4));
  const std::int64_t rawHeight = std::int32_t(Le32(info + 8));
  h.topDown = rawHeight < 0;
  h.height = h.topDown ? -rawHeight : rawHeight;
  h.bits = Le16(info + 14);
  h.compression = Le32(info + 16);
  h.colorsUsed = Le32(info + 32);
  if (Le16(info + 12) != 1 || !SizeAcceptable(h.width, h.height) || h.pixelOffset > size) return false;
  if (h.pixelOffset < kFileHeader + h.headerSize) return false;

  // The decoders size the pixels once the file has shown it holds them.
  LumbraImage image;
  image.width = std::int32_t(h.width);
  image.height = std::int32_t(h.height);
  bool decoded = false;
  switch (h.bits) {
    case 1:
    case 4:
    case 8: decoded = DecodePalette(data, size, h, image); break;
    case 16:
    case 24:
    case 32: decoded = DecodeDirect(data, size, h, image); break;
  }
  if (!decoded) return false;
  out = std::move(image);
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
