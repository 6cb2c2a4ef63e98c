/*
 * Turns planar YUV frames with halved chroma into B,G,R bytes or 5-6-5 words by looking each
 * sample up in constant tables, adding the entries and clamping the sum. Each of the three
 * conversions has its own coefficients, so one frame can give slightly different colours in each.
 * Snapshots run from SaveBmp through EncodeBmp, which builds the whole file in memory, to the
 * bottom-up converter that fills its pixel area. Nothing here keeps state between calls.
 */
#include "Converters.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/FileUtil.h"

namespace glimmet {

namespace {

template <typename F>
constexpr std::array<int, 256> MakeTable(F f) {
  std::array<int, 256> t{};
  for (int k = 0; k < 256; ++k) t[k] = f(k);
  return t;
}

// Snapshot converter, 13-bit fixed point.
constexpr auto kY13 = MakeTable([](int y) { return 9535 * (y - 16); });
constexpr auto kUB13 = MakeTable([](int u) { return 16531 * (u - 128); });
constexpr auto kUG13 = MakeTable([](int u) { return 3203 * (u - 128); });
constexpr auto kVG13 = MakeTable([](int v) { return 6660 * (v - 128); });
constexpr auto kVR13 = MakeTable([](int v) { return 13074 * (v - 128); });

// The shift drops the 13 fraction bits and rounds down: luma 235 with neutral chroma sums to 9535
// * 219 = 2088165 and gives 254, not 255.
inline std::uint8_t Clip13(int sum) { return static_cast<std::uint8_t>(std::clamp(sum >> 13, 0, 255)); }

// BMP converter, 16.16 fixed point, clamped through a table that covers -384..639.
constexpr auto kY16 = MakeTable([](int y) { return 76309 * (y - 16); });
constexpr auto kVR16 = MakeTable([](int v) { return 104597 * (v - 128); });
constexpr auto kUG16 = MakeTable([](int u) { return 25675 * (u - 128); });
constexpr auto kVG16 = MakeTable([](int v) { return 53279 * (v - 128); });
constexpr auto kUB16 = MakeTable([](int u) { return 132201 * (u - 128); });
constexpr int kClipLow = -384;
constexpr auto kClip16 = [] {
  std::array<std::uint8_t, 1024> t{};
  for (int k = 0; k < 1024; ++k) t[k] = static_cast<std::uint8_t>(std::clamp(k + kClipLow, 0, 255));
  return t;
}();
// The index needs no check because byte samples cannot leave the table: blue has the widest range,
// -277 to 534 after the shift, which is entries 107 to 918. Larger coefficients may need a wider
// table.
inline std::uint8_t Clip16(int sum) { return kClip16[(sum >> 16) - kClipLow]; }

// 5-6-5 converter: full range, each product truncated.
constexpr auto kVR565 = MakeTable([](int v) { return static_cast<int>(1.4013377926421404 * (v - 128)); });
constexpr auto kUG565 = MakeTable([](int u) { return static_cast<int>(0.34441087613293053 * (u - 128)); });
constexpr auto kVG565 = MakeTable([](int v) { return static_cast<int>(0.7136038186157518 * (v - 128)); });
constexpr auto kUB565 = MakeTable([](int u) { return static_cast<int>(1.7734138972809665 * (u - 128)); });

bool ValidView(const Yv12View& v) { return v.y && v.u && v.v; }

void PutLE16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void PutLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

int Yv12ToRgb24(std::uint8_t* dst, int dstWidth, const Yv12View& src, int width, int height) {
  // The lowest int is refused because negating it below would overflow.
  if (!dst || !ValidView(src) || dstWidth < 1 || width < 1 || height == 0 || height < -0x7FFFFFFF) return 1;
  const bool flip = height < 0;
  const int h = flip ? -height : height;
  // A narrower destination cuts columns off at the right; in a wider one the bytes past the source
  // width stay untouched.
  const int cols = std::min(width, dstWidth);
  const std::ptrdiff_t outStride = std::ptrdiff_t(dstWidth) * 3;
  for (int r = 0; r < h; ++r) {
    const int sr = flip ? h - 1 - r : r;
    const std::uint8_t* py = src.y + std::ptrdiff_t(sr) * src.yPitch;
    // Two luma rows share a chroma row and two columns a chroma sample, so odd sizes need chroma
    // planes rounded up: width 5 reads samples 0 to 2.
    const std::uint8_t* pu = src.u + std::ptrdiff_t(sr / 2) * src.uvPitch;
    const std::uint8_t* pv = src.v + std::ptrdiff_t(sr / 2) * src.uvPitch;
    std::uint8_t* out = dst + std::ptrdiff_t(r) * outStride;
    for (int x = 0; x < cols; ++x) {
      const int u = pu[x >> 1];
      const int v = pv[x >> 1];
      const int yt = kY13[py[x]];
      out[3 * x + 0] = Clip13(yt + kUB13[u]);
      out[3 * x + 1] = Clip13(yt - kUG13[u] - kVG13[v]);
      out[3 * x + 2] = Clip13(yt + kVR13[v]);
    }
  }
  return 0;
}

// Checks nothing and writes only 3 * width bytes a row, so the caller validates planes and sizes
// and clears any padding.
void YUV2RGB::ToBgrBottomUp(const Yv12View& src, int width, int height, std::uint8_t* dst,
                            int dstStride) const {
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* py = src.y + std::ptrdiff_t(r) * src.yPitch;
    const std::uint8_t* pu = src.u + std::ptrdiff_t(r / 2) * src.uvPitch;
    const std::uint8_t* pv = src.v + std::ptrdiff_t(r / 2) * src.uvPitch;
    std::uint8_t* out = dst + std::ptrdiff_t(height - 1 - r) * dstStride;
    for (int x = 0; x < width; ++x) {
      const int u = pu[x >> 1];
      const int v = pv[x >> 1];
      const int yt = kY16[py[x]];
      out[3 * x + 0] = Clip16(yt + kUB16[u]);
      out[3 * x + 1] = Clip16(yt - kUG16[u] - kVG16[v]);
      out[3 * x + 2] = Clip16(yt + kVR16[v]);
    }
  }
}

// Luma is used unscaled, and the casts in the tables cut towards zero. With y = 100, u = 128, v =
// 148 the red term is 28 and the green term 14, giving 128, 86, 100, which pack to 0x82AC.
void Yv12ToRgb565(const Yv12View& src, int width, int height, std::uint16_t* dst, int dstPitch) {
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* py = src.y + std::ptrdiff_t(r) * src.yPitch;
    const std::uint8_t* pu = src.u + std::ptrdiff_t(r / 2) * src.uvPitch;
    const std::uint8_t* pv = src.v + std::ptrdiff_t(r / 2) * src.uvPitch;
    std::uint16_t* out = dst + std::ptrdiff_t(r) * dstPitch;
    for (int x = 0; x < width; ++x) {
      const int y = py[x];
      const int u = pu[x >> 1];
      const int v = pv[x >> 1];
      const int red = std::clamp(y + kVR565[v], 0, 255);
      const int green = std::clamp(y - kUG565[u] - kVG565[v], 0, 255);
      const int blue = std::clamp(y + kUB565[u], 0, 255);
      out[x] = static_cast<std::uint16_t>(((red & 0xF8) << 8) | ((green & 0xFC) << 3) | (blue >> 3));
    }
  }
}

std::vector<std::uint8_t> EncodeBmp(const Yv12View& src, int width, int height) {
  if (!ValidView(src) || width < 1 || height < 1) return {};
  // Rounds the row up to a multiple of 4: width 5 needs 15 bytes and takes 16.
  const std::int64_t rowBytes = (std::int64_t(width) * 3 + 3) & ~std::int64_t(3);
  const std::int64_t imageBytes = rowBytes * height;
  if (imageBytes + 54 > 0xFFFFFFFFll) return {};
  // Zero filling supplies the row padding and the header fields not set below, among them the
  // compression field, where 0 means uncompressed.
  std::vector<std::uint8_t> file(std::size_t(imageBytes + 54), 0);
  std::uint8_t* h = file.data();
  h[0] = 'B';
  h[1] = 'M';
  PutLE32(h + 2, std::uint32_t(imageBytes + 54));
  PutLE32(h + 10, 54);
  PutLE32(h + 14, 40);
  PutLE32(h + 18, std::uint32_t(width));
  // A positive height declares the rows bottom first, the order ToBgrBottomUp writes.
  PutLE32(h + 22, std::uint32_t(height));
  PutLE16(h + 26, 1);
  PutLE16(h + 28, 24);
  PutLE32(h + 34, std::uint32_t(imageBytes));
  YUV2RGB().ToBgrBottomUp(src, width, height, h + 54, int(rowBytes));
  return file;
}

int SaveBmp(const std::string& path, const Yv12View& src, int width, int height) {
  if (path.empty()) return kBmpEmptyPath;
  const std::vector<std::uint8_t> bytes = EncodeBmp(src, width, height);
  if (bytes.empty()) return kBmpFailed;
  // Only into a regular file (a FIFO is refused, never waited on); a cut file is removed.
  if (bytes.size() > std::size_t(INT_MAX)) return kBmpFailed;
  return WriteWholeFile(path.c_str(), bytes.data(), static_cast<int>(bytes.size())) ? kBmpOk : kBmpFailed;
}

}  // namespace glimmet
