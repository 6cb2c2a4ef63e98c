// Bilinear scaling and source-over composition into a picture descriptor.
#include <algorithm>
#include <cmath>

#include "Codecs.h"

namespace lumbra {
namespace {

// Coordinates beyond this are refused rather than risk overflow; no real target comes near.
constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 40;

// The stride must hold a whole row of 4-byte pixels, so a negative one is refused too. The formats
// let through here must be ones BlendPixel handles, as its switch has no default and would leave
// the target untouched.
bool TargetUsable(const LumbraPicture& dst) {
  return dst.pixels && dst.width > 0 && dst.height > 0 && std::int64_t(dst.stride) >= std::int64_t(dst.width) * 4 &&
         (dst.format == LUMBRA_PIXEL_BGRX || dst.format == LUMBRA_PIXEL_BGRA ||
          dst.format == LUMBRA_PIXEL_BGRA_PREMULTIPLIED);
}

// Blends one straight-alpha colour (b, g, r) with alpha `sa` over the target pixel `d`.
void BlendPixel(std::uint8_t* d, const std::uint8_t* s, std::uint32_t sa, std::int32_t format) {
  // Besides saving work, this keeps the divisor of the BGRA case above zero: with sa at least 1,
  // oa is at least 255.
  if (sa == 0) return;
  const std::uint32_t inv = 255 - sa;
  switch (format) {
    case LUMBRA_PIXEL_BGRX:
      // Adding 127 rounds to nearest: 200 at sa 128 over 100 gives (25600 + 12700 + 127) / 255 =
      // 150. The fourth byte stays as it was.
      for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((s[c] * sa + d[c] * inv + 127) / 255);
      break;
    case LUMBRA_PIXEL_BGRA: {
      const std::uint32_t da = d[3];
      // With sa 128 over da 128 this is 32640 + 16256 = 48896, stored below as alpha 192.
      const std::uint32_t oa = sa * 255 + da * inv;  // result alpha scaled by 255
      for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((s[c] * sa * 255 + d[c] * da * inv + oa / 2) / oa);
      d[3] = std::uint8_t((oa + 127) / 255);
      break;
    }
    case LUMBRA_PIXEL_BGRA_PREMULTIPLIED:
      // The source colour is straight, so it is multiplied by sa here; the target's already
      // carries its own alpha and is scaled by inv alone.
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = (s[c] * sa + 127) / 255 + (d[c] * inv + 127) / 255;
        d[c] = std::uint8_t(std::min<std::uint32_t>(v, 255));
      }
      d[3] = std::uint8_t(std::min<std::uint32_t>(sa + (d[3] * inv + 127) / 255, 255));
      break;
  }
}

struct Tap {
  std::int32_t i0, i1;  // clamped source indices
  double f;             // weight of i1
};

// Pixel centres of the destination mapped onto the source, edges clamped.
std::vector<Tap> Taps(std::int64_t first, std::int64_t last, std::int64_t origin, std::int64_t extent,
                      std::int32_t srcExtent) {
  std::vector<Tap> taps;
  taps.reserve(std::size_t(last - first));
  const double scale = double(srcExtent) / double(extent);
  for (std::int64_t d = first; d < last; ++d) {
    // Stretching 2 pixels to 4 gives s = -0.25, 0.25, 0.75 and 1.25. The first has floor -1, so
    // both indices clamp to 0 and the edge pixel counts in full. Positions are measured from the
    // unclipped origin, so clipping does not shift the samples.
    const double s = (double(d - origin) + 0.5) * scale - 0.5;
    const double fl = std::floor(s);
    const std::int64_t i = std::int64_t(fl);
    const auto clampIndex = [&](std::int64_t v) { return std::int32_t(std::clamp<std::int64_t>(v, 0, srcExtent - 1)); };
    taps.push_back({clampIndex(i), clampIndex(i + 1), s - fl});
  }
  return taps;
}

}  // namespace

bool DrawScaled(const LumbraImage& src, const LumbraPicture& dst, std::int64_t x, std::int64_t y,
                std::int64_t width, std::int64_t height) {
  if (!TargetUsable(dst) || src.width <= 0 || src.height <= 0 ||
      src.pixels.size() < std::size_t(src.width) * std::size_t(src.height) * 4)
    return false;
  // An empty, out-of-range or wholly clipped rectangle is no error: nothing is drawn and the
  // result is true.
  if (width <= 0 || height <= 0) return true;
  if (width > kMaxCoordinate || height > kMaxCoordinate || std::abs(x) > kMaxCoordinate ||
      std::abs(y) > kMaxCoordinate)
    return true;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), x1 = std::min<std::int64_t>(x + width, dst.width);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0), y1 = std::min<std::int64_t>(y + height, dst.height);
  if (x0 >= x1 || y0 >= y1) return true;

  const std::uint8_t* sp = src.pixels.data();
  const std::int64_t sstride = src.Stride();
  // At equal size each pixel maps onto itself, so no taps are needed; x0 - x and y0 - y skip what
  // is cut off at the left and top.
  if (width == src.width && height == src.height) {
    for (std::int64_t dy = y0; dy < y1; ++dy) {
      const std::uint8_t* s = sp + (dy - y) * sstride + (x0 - x) * 4;
      std::uint8_t* d = dst.pixels + dy * dst.stride + x0 * 4;
      for (std::int64_t dx = x0; dx < x1; ++dx, s += 4, d += 4) BlendPixel(d, s, s[3], dst.format);
    }
    return true;
  }

  const std::vector<Tap> cols = Taps(x0, x1, x, width, src.width);
  const std::vector<Tap> rows = Taps(y0, y1, y, height, src.height);
  for (std::int64_t dy = y0; dy < y1; ++dy) {
    const Tap& ty = rows[std::size_t(dy - y0)];
    const std::uint8_t* r0 = sp + ty.i0 * sstride;
    const std::uint8_t* r1 = sp + ty.i1 * sstride;
    std::uint8_t* d = dst.pixels + dy * dst.stride + x0 * 4;
    for (const Tap& tx : cols) {
      const std::uint8_t* p[4] = {r0 + tx.i0 * 4, r0 + tx.i1 * 4, r1 + tx.i0 * 4, r1 + tx.i1 * 4};
      const double w[4] = {(1 - tx.f) * (1 - ty.f), tx.f * (1 - ty.f), (1 - tx.f) * ty.f, tx.f * ty.f};
      // Interpolated premultiplied, so transparent neighbours lend no colour.
      double a = 0, c[3] = {0, 0, 0};
      // Half opaque 200 and half transparent gives a = 127.5 and c = 25500: c / a is 200 again,
      // and the alpha rounds to 128.
      for (int k = 0; k < 4; ++k) {
        const double wa = w[k] * p[k][3];
        a += wa;
        for (int ch = 0; ch < 3; ++ch) c[ch] += wa * p[k][ch];
      }
      // With a at zero there is no colour to recover by division, and the target pixel stays as it
      // is.
      if (a > 0) {
        std::uint8_t straight[3];
        for (int ch = 0; ch < 3; ++ch) straight[ch] = std::uint8_t(std::clamp(std::lround(c[ch] / a), 0L, 255L));
        BlendPixel(d, straight, std::uint32_t(std::clamp(std::lround(a), 0L, 255L)), dst.format);
      }
      d += 4;
    }
  }
  return true;
}

}  // namespace lumbra
