#include "FrameProcess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace glimmet {

namespace {

// Per mille of a size in pixels; the product is taken in 64 bits so any stored value is safe.
int PerMilleToPixels(std::int32_t perMille, int size) {
  return static_cast<int>(static_cast<std::int64_t>(perMille) * size / 1000);
}

int Clamp255(int v) { return std::clamp(v, 0, 255); }

struct PlaneRef {
  const std::uint8_t* bits;
  int pitch;
};
struct PlaneOut {
  std::uint8_t* bits;
  int pitch;
};

// A row read from its end, 16 samples at a time through the compiler's vector extensions: the four
// 32-bit words change places, then their halves, then the bytes of each half (plain SSE2 instructions).
// Rows start anywhere, so the vectors go in and out through memcpy (unaligned moves): clang keeps a
// vector type's 16-byte alignment whatever an alias declares, and would load it with an aligned move.
using Words4 = std::uint32_t __attribute__((vector_size(16)));
using Halves8 = std::uint16_t __attribute__((vector_size(16)));

void ReverseRow(const std::uint8_t* s, int w, std::uint8_t* d) {
  int j = 0;
  for (; j + 16 <= w; j += 16) {
    Words4 words;
    std::memcpy(&words, s + (w - j - 16), sizeof words);
    words = __builtin_shufflevector(words, words, 3, 2, 1, 0);
    const Halves8 halves = reinterpret_cast<Halves8>((words << 16) | (words >> 16));
    const Halves8 swapped = (halves << 8) | (halves >> 8);
    std::memcpy(d + j, &swapped, sizeof swapped);
  }
  for (; j < w; ++j) d[j] = s[w - 1 - j];
}

// The picture keeps its shape, so a quarter turn resamples: output column j reads crop row j*h/w and output
// row i crop column i*w/h, counted from the bottom for a right turn and from the right for a left one. A
// half turn reverses both rows and columns. A mirror after either reverses one of the two tables.
void BuildMap(PlaneMap& map, int w, int h, int rotation, int mirror) {
  if (map.width == w && map.height == h && map.rotation == rotation && map.mirror == mirror) return;
  map.width = w;
  map.height = h;
  map.rotation = rotation;
  map.mirror = mirror;
  map.turned = rotation == kRotate90 || rotation == kRotate270;
  map.byRow.resize(h);
  map.byColumn.resize(w);
  if (map.turned) {
    for (int j = 0; j < w; ++j) {
      const int r = std::min(h - 1, int(std::int64_t(j) * h / w));
      map.byColumn[j] = rotation == kRotate90 ? h - 1 - r : r;
    }
    for (int i = 0; i < h; ++i) {
      const int c = std::min(w - 1, int(std::int64_t(i) * w / h));
      map.byRow[i] = rotation == kRotate90 ? c : w - 1 - c;
    }
  } else {
    const bool halfTurn = rotation == kRotate180;
    for (int i = 0; i < h; ++i) map.byRow[i] = halfTurn ? h - 1 - i : i;
    for (int j = 0; j < w; ++j) map.byColumn[j] = halfTurn ? w - 1 - j : j;
  }
  if (mirror == kMirrorLeftRight) std::reverse(map.byColumn.begin(), map.byColumn.end());
  if (mirror == kFlipTopBottom) std::reverse(map.byRow.begin(), map.byRow.end());
  map.reversed = !map.turned && w > 1 && map.byColumn[0] != 0;
}

constexpr int kTile = 16;
constexpr int kBandTiles = 4;  // rows of tiles turned together
constexpr int kBand = kTile * kBandTiles;

// Output rows [i0, i1) and columns [j0, j1) of a turn, at most one tile: each source row is read once
// into a small buffer, which is then written out row by row.
void TurnTile(PlaneRef src, const int* rows, const int* columns, int i0, int i1, int j0, int j1, PlaneOut dst) {
  std::uint8_t tile[kTile][kTile];
  for (int j = j0; j < j1; ++j) {
    const std::uint8_t* s = src.bits + std::ptrdiff_t(rows[j]) * src.pitch;
    for (int i = i0; i < i1; ++i) tile[j - j0][i - i0] = s[columns[i]];
  }
  for (int i = i0; i < i1; ++i) {
    std::uint8_t* d = dst.bits + std::ptrdiff_t(i) * dst.pitch;
    for (int j = j0; j < j1; ++j) d[j] = tile[j - j0][i - i0];
  }
}

#if defined(__x86_64__)
// Byte shuffles need SSSE3; AVX2 takes two tiles at a time. Looked up once.
enum class Simd { kNone, kSsse3, kAvx2 };

Simd SimdLevel() {
  static const Simd level = __builtin_cpu_supports("avx2")    ? Simd::kAvx2
                            : __builtin_cpu_supports("ssse3") ? Simd::kSsse3
                                                              : Simd::kNone;
  return level;
}

// Sixteen rows of sixteen bytes (in each 128-bit lane) transposed in four rounds of interleaving, each of
// twice the width: after round r, vector n holds bytes of 2^r rows side by side.
__attribute__((target("ssse3"))) inline void Transpose16(__m128i* v) {
  __m128i t[16];
  for (int n = 0; n < 8; ++n) {
    t[n] = _mm_unpacklo_epi8(v[2 * n], v[2 * n + 1]);
    t[n + 8] = _mm_unpackhi_epi8(v[2 * n], v[2 * n + 1]);
  }
  for (int n = 0; n < 8; ++n) {
    const int at = n % 4 + 8 * (n / 4);
    v[at] = _mm_unpacklo_epi16(t[2 * n], t[2 * n + 1]);
    v[at + 4] = _mm_unpackhi_epi16(t[2 * n], t[2 * n + 1]);
  }
  for (int n = 0; n < 8; ++n) {
    const int at = n % 2 + 4 * (n / 2);
    t[at] = _mm_unpacklo_epi32(v[2 * n], v[2 * n + 1]);
    t[at + 2] = _mm_unpackhi_epi32(v[2 * n], v[2 * n + 1]);
  }
  for (int n = 0; n < 8; ++n) {
    v[2 * n] = _mm_unpacklo_epi64(t[2 * n], t[2 * n + 1]);
    v[2 * n + 1] = _mm_unpackhi_epi64(t[2 * n], t[2 * n + 1]);
  }
}

__attribute__((target("avx2"))) inline void Transpose16(__m256i* v) {
  __m256i t[16];
  for (int n = 0; n < 8; ++n) {
    t[n] = _mm256_unpacklo_epi8(v[2 * n], v[2 * n + 1]);
    t[n + 8] = _mm256_unpackhi_epi8(v[2 * n], v[2 * n + 1]);
  }
  for (int n = 0; n < 8; ++n) {
    const int at = n % 4 + 8 * (n / 4);
    v[at] = _mm256_unpacklo_epi16(t[2 * n], t[2 * n + 1]);
    v[at + 4] = _mm256_unpackhi_epi16(t[2 * n], t[2 * n + 1]);
  }
  for (int n = 0; n < 8; ++n) {
    const int at = n % 2 + 4 * (n / 2);
    t[at] = _mm256_unpacklo_epi32(v[2 * n], v[2 * n + 1]);
    t[at + 2] = _mm256_unpackhi_epi32(v[2 * n], v[2 * n + 1]);
  }
  for (int n = 0; n < 8; ++n) {
    v[2 * n] = _mm256_unpacklo_epi64(t[2 * n], t[2 * n + 1]);
    v[2 * n + 1] = _mm256_unpackhi_epi64(t[2 * n], t[2 * n + 1]);
  }
}

bool HasAvx2() { return SimdLevel() == Simd::kAvx2; }
#endif

// One row of tiles whose source columns lie within the 32 samples from `base` (inside the row), with the
// shuffle masks that pick its sixteen columns: one from the first 16 samples, one from the next (a set top
// bit makes the shuffle yield 0).
struct TileRow {
  int i0 = 0;
  int base = 0;
  alignas(16) std::uint8_t low[kTile];
  alignas(16) std::uint8_t high[kTile];
};

// False where the tile row has to go sample by sample: no byte shuffles, a short row or tile row, or
// source columns too far apart (a picture more than twice as wide as high).
bool MakeTileRow(int w, const int* columns, int i0, int i1, TileRow& tile) {
#if defined(__x86_64__)
  if (SimdLevel() == Simd::kNone || w < 32 || i1 - i0 != kTile) return false;
  const auto [lo, hi] = std::minmax_element(columns + i0, columns + i1);
  if (*hi - *lo >= 32) return false;
  tile.i0 = i0;
  tile.base = std::min(*lo, w - 32);
  for (int k = 0; k < kTile; ++k) {
    const int m = columns[i0 + k] - tile.base;
    tile.low[k] = m < 16 ? std::uint8_t(m) : 0x80;
    tile.high[k] = m >= 16 ? std::uint8_t(m - 16) : 0x80;
  }
  return true;
#else
  return false;
#endif
}

#if defined(__x86_64__)
// Each output column of a tile is two loads of its source row and two byte shuffles, and sixteen of them
// are transposed into sixteen row pieces. The tile rows of a band take turns at each column, so the
// source lines one loads are still in the first-level cache for the next. Return the columns written.
__attribute__((target("ssse3"))) int TurnTilesSsse3(PlaneRef src, int w, const int* rows, const TileRow* tiles,
                                                    int count, PlaneOut dst, int j0) {
  for (; j0 + kTile <= w; j0 += kTile) {
    for (const TileRow* tile = tiles; tile != tiles + count; ++tile) {
      const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(tile->low));
      const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(tile->high));
      __m128i v[kTile];
      for (int j = 0; j < kTile; ++j) {
        const std::uint8_t* s = src.bits + std::ptrdiff_t(rows[j0 + j]) * src.pitch + tile->base;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        v[j] = _mm_or_si128(_mm_shuffle_epi8(a, low), _mm_shuffle_epi8(b, high));
      }
      Transpose16(v);
      std::uint8_t* d = dst.bits + std::ptrdiff_t(tile->i0) * dst.pitch + j0;
      for (int k = 0; k < kTile; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + std::ptrdiff_t(k) * dst.pitch), v[k]);
    }
  }
  return j0;
}

// The same for two tiles side by side, one in each 128-bit lane, so each output row piece is 32 bytes.
__attribute__((target("avx2"))) int TurnTilesAvx2(PlaneRef src, int w, const int* rows, const TileRow* tiles,
                                                  int count, PlaneOut dst) {
  int j0 = 0;
  for (; j0 + 2 * kTile <= w; j0 += 2 * kTile) {
    for (const TileRow* tile = tiles; tile != tiles + count; ++tile) {
      const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tile->low)));
      const __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tile->high)));
      __m256i v[kTile];
      for (int j = 0; j < kTile; ++j) {
        const std::uint8_t* s = src.bits + std::ptrdiff_t(rows[j0 + j]) * src.pitch + tile->base;
        const std::uint8_t* t = src.bits + std::ptrdiff_t(rows[j0 + kTile + j]) * src.pitch + tile->base;
        const __m256i a =
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(t), reinterpret_cast<const __m128i*>(s));
        const __m256i b =
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(t + 16), reinterpret_cast<const __m128i*>(s + 16));
        v[j] = _mm256_or_si256(_mm256_shuffle_epi8(a, low), _mm256_shuffle_epi8(b, high));
      }
      Transpose16(v);
      std::uint8_t* d = dst.bits + std::ptrdiff_t(tile->i0) * dst.pitch + j0;
      for (int k = 0; k < kTile; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + std::ptrdiff_t(k) * dst.pitch), v[k]);
    }
  }
  return TurnTilesSsse3(src, w, rows, tiles, count, dst, j0);
}
#endif

// Output rows [i0, i1) of a turn, at most kBandTiles rows of tiles: whole tiles through byte shuffles
// where a tile row allows it, the rest through TurnTile.
void TurnRows(PlaneRef src, int w, const int* rows, const int* columns, int i0, int i1, PlaneOut dst) {
  TileRow tiles[kBandTiles];
  int count = 0;
  for (int t0 = i0; t0 < i1; t0 += kTile) {
    const int t1 = std::min(i1, t0 + kTile);
    if (MakeTileRow(w, columns, t0, t1, tiles[count])) {
      ++count;
    } else {
      for (int j0 = 0; j0 < w; j0 += kTile) TurnTile(src, rows, columns, t0, t1, j0, std::min(w, j0 + kTile), dst);
    }
  }
  if (count == 0) return;
  int done = 0;
#if defined(__x86_64__)
  done = HasAvx2() ? TurnTilesAvx2(src, w, rows, tiles, count, dst)
                   : TurnTilesSsse3(src, w, rows, tiles, count, dst, 0);
#endif
  for (int t = 0; t < count; ++t)
    for (int j0 = done; j0 < w; j0 += kTile)
      TurnTile(src, rows, columns, tiles[t].i0, tiles[t].i0 + kTile, j0, std::min(w, j0 + kTile), dst);
}

// Output rows [i0, i1) of a plane, at most one band: a turn in 16x16 tiles, a half turn or mirror row by row.
void OrientRows(const PlaneMap& map, PlaneRef src, PlaneOut dst, int i0, int i1) {
  const int w = map.width;
  if (map.turned) {
    TurnRows(src, w, map.byColumn.data(), map.byRow.data(), i0, i1, dst);
    return;
  }
  for (int i = i0; i < i1; ++i) {
    const std::uint8_t* s = src.bits + std::ptrdiff_t(map.byRow[i]) * src.pitch;
    std::uint8_t* d = dst.bits + std::ptrdiff_t(i) * dst.pitch;
    if (map.reversed)
      ReverseRow(s, w, d);
    else
      std::memcpy(d, s, w);
  }
}

// The run of indexes whose table entries lie in [lo, hi); the tables are monotonic, so it is one run.
std::pair<int, int> Run(const std::vector<int>& table, int lo, int hi) {
  const int n = int(table.size());
  int first = 0;
  while (first < n && (table[first] < lo || table[first] >= hi)) ++first;
  int last = first;
  while (last < n && table[last] >= lo && table[last] < hi) ++last;
  return {first, last};
}

// Every shown sample whose crop sample lies in `area` (frame coordinates of this plane) takes the frame
// sample at the top-left corner of its block; `origin` is where the crop starts in the frame.
void PixelatePlane(PlaneRef frame, PixelRect area, int originX, int originY, const PlaneMap& map, PlaneOut dst) {
  area = {area.left - originX, area.top - originY, area.right - originX, area.bottom - originY};
  const auto [i0, i1] = map.turned ? Run(map.byRow, area.left, area.right) : Run(map.byRow, area.top, area.bottom);
  const auto [j0, j1] =
      map.turned ? Run(map.byColumn, area.top, area.bottom) : Run(map.byColumn, area.left, area.right);
  constexpr int kCorner = ~(kMosaicBlock - 1);
  for (int i = i0; i < i1; ++i) {
    std::uint8_t* d = dst.bits + std::ptrdiff_t(i) * dst.pitch;
    if (map.turned) {
      const std::uint8_t* s = frame.bits + ((originX + map.byRow[i]) & kCorner);
      for (int j = j0; j < j1; ++j) d[j] = s[std::ptrdiff_t((originY + map.byColumn[j]) & kCorner) * frame.pitch];
    } else {
      const std::uint8_t* s = frame.bits + std::ptrdiff_t((originY + map.byRow[i]) & kCorner) * frame.pitch;
      for (int j = j0; j < j1; ++j) d[j] = s[(originX + map.byColumn[j]) & kCorner];
    }
  }
}

// The part of a frame's planes that `crop` shows (even-aligned at its top-left corner).
Yv12View Crop(const Yv12View& frame, const PixelRect& crop) {
  const std::ptrdiff_t chroma = std::ptrdiff_t(crop.top / 2) * frame.uvPitch + crop.left / 2;
  return {frame.y + std::ptrdiff_t(crop.top) * frame.yPitch + crop.left, frame.u + chroma, frame.v + chroma,
          frame.yPitch, frame.uvPitch};
}

// Colour works sample by sample (a luma table; each U, V pair on its own), so it may follow the turn.
void LumaRow(const std::uint8_t* table, const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int c = 0; c < n; ++c) d[c] = table[s[c]];
}

// Rotation of the (U, V) plane around grey followed by a gain. The offsets are 128 * 256 * (cos -/+ sin)
// so grey stays grey at every hue; results are clamped rather than wrapped.
class ChromaAdjust {
 public:
  ChromaAdjust(int saturation, int hue) {
    const double theta = hue * std::numbers::pi / 180.0;
    s_ = static_cast<int>(std::sin(theta) * 256);
    c_ = static_cast<int>(std::cos(theta) * 256);
    p_ = static_cast<int>((std::cos(theta) - std::sin(theta)) * 32768);
    q_ = static_cast<int>((std::cos(theta) + std::sin(theta)) * 32768);
    g_ = ((saturation + 255) * 256) / 255;
  }

  void Row(const std::uint8_t* su, const std::uint8_t* sv, std::uint8_t* du, std::uint8_t* dv, int n) const {
    for (int k = 0; k < n; ++k) {
      const int u = su[k];
      const int v = sv[k];
      const int v2 = ((((v * c_ + u * s_ - q_) >> 8) * g_) >> 8) - 128;
      const int u2 = ((((u * c_ - v * s_ - p_) >> 8) * g_) >> 8) - 128;
      dv[k] = static_cast<std::uint8_t>(Clamp255(v2 + 256));
      du[k] = static_cast<std::uint8_t>(Clamp255(u2 + 256));
    }
  }

 private:
  int s_, c_, p_, q_, g_;
};

PixelRect Intersect(PixelRect a, const PixelRect& b) {
  a.left = std::max(a.left, b.left);
  a.top = std::max(a.top, b.top);
  a.right = std::min(a.right, b.right);
  a.bottom = std::min(a.bottom, b.bottom);
  return a;
}

void Pixelate(const FrameContext& ctx, const PerMilleRect& rect, const PixelRect& crop, const PlaneMap (&maps)[2],
              const Yv12Target& out) {
  PixelRect px{PerMilleToPixels(rect.left, ctx.width), PerMilleToPixels(rect.top, ctx.height),
               PerMilleToPixels(rect.right, ctx.width), PerMilleToPixels(rect.bottom, ctx.height)};
  px = Intersect(px, crop);
  if (px.Empty()) return;
  PixelatePlane({ctx.source.y, ctx.source.yPitch}, px, crop.left, crop.top, maps[0], {out.y, out.yPitch});
  const PixelRect chromaCrop{crop.left / 2, crop.top / 2, crop.left / 2 + ChromaSize(crop.Width()),
                             crop.top / 2 + ChromaSize(crop.Height())};
  PixelRect cpx =
      Intersect({px.left / 2, px.top / 2, ChromaSize(px.right), ChromaSize(px.bottom)}, chromaCrop);
  if (cpx.Empty()) return;
  PixelatePlane({ctx.source.u, ctx.source.uvPitch}, cpx, chromaCrop.left, chromaCrop.top, maps[1],
                {out.u, out.uvPitch});
  PixelatePlane({ctx.source.v, ctx.source.uvPitch}, cpx, chromaCrop.left, chromaCrop.top, maps[1],
                {out.v, out.uvPitch});
}

}  // namespace

int RotationOf(int flags) {
  if (flags & kRotate90) return kRotate90;
  if (flags & kRotate180) return kRotate180;
  if (flags & kRotate270) return kRotate270;
  return 0;
}

int MirrorOf(int flags) {
  if (flags & kMirrorLeftRight) return kMirrorLeftRight;
  if (flags & kFlipTopBottom) return kFlipTopBottom;
  return 0;
}

bool IsZoomFactor(int factor) { return (factor >= 2 && factor <= 8) || (factor >= 101 && factor <= 799); }

PerMillePoint MapToFrame(PerMillePoint p, int flags, int zoomLeft, int zoomTop, int factor) {
  // Points from outside the picture (a drag past the window's edge) count as its edge.
  p = {std::clamp(p.x, 0, 1000), std::clamp(p.y, 0, 1000)};
  switch (MirrorOf(flags)) {
    case kMirrorLeftRight:
      p.x = 1000 - p.x;
      break;
    case kFlipTopBottom:
      p.y = 1000 - p.y;
      break;
  }
  switch (RotationOf(flags)) {
    case kRotate90:
      p = {p.y, 1000 - p.x};
      break;
    case kRotate180:
      p = {1000 - p.x, 1000 - p.y};
      break;
    case kRotate270:
      p = {1000 - p.y, p.x};
      break;
  }
  if (factor >= 2 && factor <= 8) {
    p = {zoomLeft + p.x / factor, zoomTop + p.y / factor};
  } else if (factor >= 101 && factor <= 799) {
    p = {zoomLeft + p.x * 100 / factor, zoomTop + p.y * 100 / factor};
  }
  return p;
}

PerMilleRect MapToFrame(const PerMilleRect& r, int flags, int zoomLeft, int zoomTop, int factor) {
  const PerMillePoint a = MapToFrame(PerMillePoint{r.left, r.top}, flags, zoomLeft, zoomTop, factor);
  const PerMillePoint b = MapToFrame(PerMillePoint{r.right, r.bottom}, flags, zoomLeft, zoomTop, factor);
  return {a.x, a.y, b.x, b.y};
}

PixelRect ZoomRect(const FrameContext& ctx) {
  const PixelRect whole{0, 0, ctx.width, ctx.height};
  if (!IsZoomFactor(ctx.zoomFactor)) return whole;
  const int factor = ctx.zoomFactor <= 8 ? ctx.zoomFactor * 100 : ctx.zoomFactor;
  const int limit = 1000 - 100000 / factor;
  int left = ctx.zoomLeft;
  int top = ctx.zoomTop;
  if (ctx.panActive) {
    left += ctx.panStart.x - ctx.panCurrent.x;
    top += ctx.panStart.y - ctx.panCurrent.y;
  }
  left = std::clamp(left, 0, limit);
  top = std::clamp(top, 0, limit);

  // One axis: the span is worked out from the unrounded start, then the start is rounded down and the
  // end up to even samples, and the result is pushed back inside the frame.
  auto axis = [factor](int perMille, int size, int& lo, int& hi) {
    lo = PerMilleToPixels(perMille, size);
    hi = lo + int(std::int64_t(size) * 100 / factor);
    lo &= ~1;
    hi = (hi + 1) & ~1;
    if (hi > size) {
      lo = std::max(0, lo - (hi - size)) & ~1;
      hi = size;
    }
  };
  PixelRect r;
  axis(left, ctx.width, r.left, r.right);
  axis(top, ctx.height, r.top, r.bottom);
  return r.Empty() ? whole : r;
}

const std::uint8_t* FrameProcessor::LumaTable(int brightness, int contrast) {
  if (lumaValid_ && lumaBrightness_ == brightness && lumaContrast_ == contrast) return luma_;
  const double gain = (contrast + 255) / 255.0;
  for (int k = 0; k < 256; ++k) {
    const double value = (brightness + 128) + gain * (k - 128) + 0.5;
    luma_[k] = static_cast<std::uint8_t>(Clamp255(static_cast<int>(std::trunc(value))));
  }
  lumaBrightness_ = brightness;
  lumaContrast_ = contrast;
  lumaValid_ = true;
  return luma_;
}

void FrameProcessor::CopyAdjusted(const FrameContext& ctx, const PixelRect& crop, const Yv12Target& out) {
  const int w = crop.Width();
  const int h = crop.Height();
  const Yv12View src = Crop(ctx.source, crop);
  const std::uint8_t* table =
      ctx.brightness != 0 || ctx.contrast != 0 ? LumaTable(ctx.brightness, ctx.contrast) : nullptr;
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* s = src.y + std::ptrdiff_t(r) * src.yPitch;
    std::uint8_t* d = out.y + std::ptrdiff_t(r) * out.yPitch;
    if (table)
      LumaRow(table, s, d, w);
    else
      std::memcpy(d, s, w);
  }
  const int cw = ChromaSize(w);
  const bool hued = ctx.saturation != 0 || ctx.hue != 0;
  const ChromaAdjust adjust(ctx.saturation, ctx.hue);
  for (int r = 0; r < ChromaSize(h); ++r) {
    const std::uint8_t* su = src.u + std::ptrdiff_t(r) * src.uvPitch;
    const std::uint8_t* sv = src.v + std::ptrdiff_t(r) * src.uvPitch;
    std::uint8_t* du = out.u + std::ptrdiff_t(r) * out.uvPitch;
    std::uint8_t* dv = out.v + std::ptrdiff_t(r) * out.uvPitch;
    if (hued) {
      adjust.Row(su, sv, du, dv, cw);
    } else {
      std::memcpy(du, su, cw);
      std::memcpy(dv, sv, cw);
    }
  }
}

// The turn or mirror reads the frame and writes the target a band of rows at a time, and the colour is
// adjusted in place while the band is still in the cache: no second picture is written and read back.
void FrameProcessor::OrientAdjusted(const FrameContext& ctx, const PixelRect& crop, const Yv12Target& out) {
  const Yv12View src = Crop(ctx.source, crop);
  const int w = crop.Width();
  const int h = crop.Height();
  const std::uint8_t* table =
      ctx.brightness != 0 || ctx.contrast != 0 ? LumaTable(ctx.brightness, ctx.contrast) : nullptr;
  for (int i0 = 0; i0 < h; i0 += kBand) {
    const int i1 = std::min(h, i0 + kBand);
    OrientRows(maps_[0], {src.y, src.yPitch}, {out.y, out.yPitch}, i0, i1);
    for (int r = i0; table && r < i1; ++r) {
      std::uint8_t* d = out.y + std::ptrdiff_t(r) * out.yPitch;
      LumaRow(table, d, d, w);
    }
  }
  const int cw = ChromaSize(w);
  const int ch = ChromaSize(h);
  const bool hued = ctx.saturation != 0 || ctx.hue != 0;
  const ChromaAdjust adjust(ctx.saturation, ctx.hue);
  for (int i0 = 0; i0 < ch; i0 += kBand) {
    const int i1 = std::min(ch, i0 + kBand);
    OrientRows(maps_[1], {src.u, src.uvPitch}, {out.u, out.uvPitch}, i0, i1);
    OrientRows(maps_[1], {src.v, src.uvPitch}, {out.v, out.uvPitch}, i0, i1);
    for (int r = i0; hued && r < i1; ++r) {
      std::uint8_t* du = out.u + std::ptrdiff_t(r) * out.uvPitch;
      std::uint8_t* dv = out.v + std::ptrdiff_t(r) * out.uvPitch;
      adjust.Row(du, dv, du, dv, cw);
    }
  }
}

PixelRect FrameProcessor::Process(const FrameContext& ctx, const Yv12Target& target) {
  const Yv12View& src = ctx.source;
  if (!src.y || !src.u || !src.v || !target.y || !target.u || !target.v || ctx.width <= 0 || ctx.height <= 0)
    return {};
  const PixelRect crop = ZoomRect(ctx);
  const int rotation = RotationOf(ctx.flags);
  const int mirror = MirrorOf(ctx.flags);
  BuildMap(maps_[0], crop.Width(), crop.Height(), rotation, mirror);
  BuildMap(maps_[1], ChromaSize(crop.Width()), ChromaSize(crop.Height()), rotation, mirror);
  if (rotation || mirror)
    OrientAdjusted(ctx, crop, target);
  else
    CopyAdjusted(ctx, crop, target);
  // Mosaic blocks show the frame's own samples, placed through the same maps.
  for (const PerMilleRect& m : ctx.mosaics) Pixelate(ctx, m, crop, maps_, target);
  if (ctx.pendingValid) Pixelate(ctx, ctx.pendingMosaic, crop, maps_, target);
  return crop;
}

}  // namespace glimmet
