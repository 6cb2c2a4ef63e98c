#include "FrameProcess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace glimmet {

namespace {

int RoundUp32(int n) { return (n + 31) & ~31; }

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

void CopyPlane(PlaneRef src, int w, int h, PlaneOut dst) {
  for (int r = 0; r < h; ++r)
    std::memcpy(dst.bits + std::ptrdiff_t(r) * dst.pitch, src.bits + std::ptrdiff_t(r) * src.pitch, w);
}

// Nearest-neighbour rotation of one plane into a picture of the same width and height.
void RotatePlane(PlaneRef src, int w, int h, int rotation, PlaneOut dst, std::vector<int>& rowIndex,
                 std::vector<int>& columnIndex) {
  if (rotation == kRotate180) {
    for (int i = 0; i < h; ++i) {
      const std::uint8_t* s = src.bits + std::ptrdiff_t(h - 1 - i) * src.pitch;
      std::uint8_t* d = dst.bits + std::ptrdiff_t(i) * dst.pitch;
      for (int j = 0; j < w; ++j) d[j] = s[w - 1 - j];
    }
    return;
  }
  // The picture keeps its shape, so a quarter turn resamples: output column j reads source row j*h/w,
  // output row i reads source column i*w/h.
  rowIndex.resize(w);
  columnIndex.resize(h);
  for (int j = 0; j < w; ++j) rowIndex[j] = std::min(h - 1, int(std::int64_t(j) * h / w));
  for (int i = 0; i < h; ++i) columnIndex[i] = std::min(w - 1, int(std::int64_t(i) * w / h));
  for (int i = 0; i < h; ++i) {
    std::uint8_t* d = dst.bits + std::ptrdiff_t(i) * dst.pitch;
    if (rotation == kRotate90) {
      const std::uint8_t* s = src.bits + columnIndex[i];
      for (int j = 0; j < w; ++j) d[j] = s[std::ptrdiff_t(h - 1 - rowIndex[j]) * src.pitch];
    } else {
      const std::uint8_t* s = src.bits + (w - 1 - columnIndex[i]);
      for (int j = 0; j < w; ++j) d[j] = s[std::ptrdiff_t(rowIndex[j]) * src.pitch];
    }
  }
}

void MirrorPlane(PlaneRef src, int w, int h, int mirror, PlaneOut dst) {
  for (int i = 0; i < h; ++i) {
    std::uint8_t* d = dst.bits + std::ptrdiff_t(i) * dst.pitch;
    if (mirror == kMirrorLeftRight) {
      const std::uint8_t* s = src.bits + std::ptrdiff_t(i) * src.pitch;
      for (int j = 0; j < w; ++j) d[j] = s[w - 1 - j];
    } else {
      std::memcpy(d, src.bits + std::ptrdiff_t(h - 1 - i) * src.pitch, w);
    }
  }
}

// Every sample of `area` (frame coordinates of this plane) takes the source sample at the top-left corner
// of its block; `origin` is where the shown picture starts in the frame.
void PixelatePlane(PlaneRef src, PixelRect area, int originX, int originY, PlaneOut dst) {
  for (int y = area.top; y < area.bottom; ++y) {
    const std::uint8_t* s = src.bits + std::ptrdiff_t(y & ~(kMosaicBlock - 1)) * src.pitch;
    std::uint8_t* d = dst.bits + std::ptrdiff_t(y - originY) * dst.pitch - originX;
    for (int x = area.left; x < area.right; ++x) d[x] = s[x & ~(kMosaicBlock - 1)];
  }
}

PixelRect Intersect(PixelRect a, const PixelRect& b) {
  a.left = std::max(a.left, b.left);
  a.top = std::max(a.top, b.top);
  a.right = std::min(a.right, b.right);
  a.bottom = std::min(a.bottom, b.bottom);
  return a;
}

void Pixelate(const FrameContext& ctx, const PerMilleRect& rect, const PixelRect& crop,
              const Yv12Target& out) {
  PixelRect px{PerMilleToPixels(rect.left, ctx.width), PerMilleToPixels(rect.top, ctx.height),
               PerMilleToPixels(rect.right, ctx.width), PerMilleToPixels(rect.bottom, ctx.height)};
  px = Intersect(px, crop);
  if (px.Empty()) return;
  PixelatePlane({ctx.source.y, ctx.source.yPitch}, px, crop.left, crop.top, {out.y, out.yPitch});
  const PixelRect chromaCrop{crop.left / 2, crop.top / 2, crop.left / 2 + ChromaSize(crop.Width()),
                             crop.top / 2 + ChromaSize(crop.Height())};
  PixelRect cpx =
      Intersect({px.left / 2, px.top / 2, ChromaSize(px.right), ChromaSize(px.bottom)}, chromaCrop);
  if (cpx.Empty()) return;
  PixelatePlane({ctx.source.u, ctx.source.uvPitch}, cpx, chromaCrop.left, chromaCrop.top,
                {out.u, out.uvPitch});
  PixelatePlane({ctx.source.v, ctx.source.uvPitch}, cpx, chromaCrop.left, chromaCrop.top,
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

void FrameProcessor::Reserve(int width, int height) {
  if (width <= workWidth_ && height <= workHeight_) return;
  workWidth_ = std::max(workWidth_, RoundUp32(width));
  workHeight_ = std::max(workHeight_, RoundUp32(height));
  const std::size_t lumaBytes = std::size_t(workWidth_) * workHeight_;
  const std::size_t chromaBytes = lumaBytes / 4;
  for (WorkBuffer& w : work_) {
    w.bytes.assign(lumaBytes + 2 * chromaBytes, 0);
    w.planes = {w.bytes.data(), w.bytes.data() + lumaBytes + chromaBytes, w.bytes.data() + lumaBytes,
                workWidth_, workWidth_ / 2};
  }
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
  const Yv12View& src = ctx.source;
  const std::uint8_t* y0 = src.y + std::ptrdiff_t(crop.top) * src.yPitch + crop.left;
  if (ctx.brightness != 0 || ctx.contrast != 0) {
    const std::uint8_t* table = LumaTable(ctx.brightness, ctx.contrast);
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* s = y0 + std::ptrdiff_t(r) * src.yPitch;
      std::uint8_t* d = out.y + std::ptrdiff_t(r) * out.yPitch;
      for (int c = 0; c < w; ++c) d[c] = table[s[c]];
    }
  } else {
    CopyPlane({y0, src.yPitch}, w, h, {out.y, out.yPitch});
  }

  const int cw = ChromaSize(w);
  const int ch = ChromaSize(h);
  const std::ptrdiff_t chromaOffset = std::ptrdiff_t(crop.top / 2) * src.uvPitch + crop.left / 2;
  const std::uint8_t* u0 = src.u + chromaOffset;
  const std::uint8_t* v0 = src.v + chromaOffset;
  if (ctx.saturation == 0 && ctx.hue == 0) {
    CopyPlane({u0, src.uvPitch}, cw, ch, {out.u, out.uvPitch});
    CopyPlane({v0, src.uvPitch}, cw, ch, {out.v, out.uvPitch});
    return;
  }
  // Rotation of the (U, V) plane around grey followed by a gain. The offsets are 128 * 256 * (cos -/+ sin)
  // so grey stays grey at every hue; results are clamped rather than wrapped.
  const double theta = ctx.hue * std::numbers::pi / 180.0;
  const int s = static_cast<int>(std::sin(theta) * 256);
  const int c = static_cast<int>(std::cos(theta) * 256);
  const int p = static_cast<int>((std::cos(theta) - std::sin(theta)) * 32768);
  const int q = static_cast<int>((std::cos(theta) + std::sin(theta)) * 32768);
  const int g = ((ctx.saturation + 255) * 256) / 255;
  for (int r = 0; r < ch; ++r) {
    const std::uint8_t* su = u0 + std::ptrdiff_t(r) * src.uvPitch;
    const std::uint8_t* sv = v0 + std::ptrdiff_t(r) * src.uvPitch;
    std::uint8_t* du = out.u + std::ptrdiff_t(r) * out.uvPitch;
    std::uint8_t* dv = out.v + std::ptrdiff_t(r) * out.uvPitch;
    for (int k = 0; k < cw; ++k) {
      const int u = su[k];
      const int v = sv[k];
      const int v2 = ((((v * c + u * s - q) >> 8) * g) >> 8) - 128;
      const int u2 = ((((u * c - v * s - p) >> 8) * g) >> 8) - 128;
      dv[k] = static_cast<std::uint8_t>(Clamp255(v2 + 256));
      du[k] = static_cast<std::uint8_t>(Clamp255(u2 + 256));
    }
  }
}

PixelRect FrameProcessor::Process(const FrameContext& ctx, const Yv12Target& target) {
  const Yv12View& src = ctx.source;
  if (!src.y || !src.u || !src.v || !target.y || !target.u || !target.v || ctx.width <= 0 || ctx.height <= 0)
    return {};
  const PixelRect crop = ZoomRect(ctx);
  const int w = crop.Width();
  const int h = crop.Height();
  const int rotation = RotationOf(ctx.flags);
  const int mirror = MirrorOf(ctx.flags);
  if (rotation || mirror) Reserve(ctx.width, ctx.height);

  // Each stage writes the next buffer; the last one writes the target.
  const Yv12Target first = (rotation || mirror) ? work_[0].planes : target;
  CopyAdjusted(ctx, crop, first);
  for (const PerMilleRect& m : ctx.mosaics) Pixelate(ctx, m, crop, first);
  if (ctx.pendingValid) Pixelate(ctx, ctx.pendingMosaic, crop, first);

  Yv12Target current = first;
  const int cw = ChromaSize(w);
  const int ch = ChromaSize(h);
  if (rotation) {
    const Yv12Target out = mirror ? work_[1].planes : target;
    RotatePlane({current.y, current.yPitch}, w, h, rotation, {out.y, out.yPitch}, rowIndex_, columnIndex_);
    RotatePlane({current.u, current.uvPitch}, cw, ch, rotation, {out.u, out.uvPitch}, rowIndex_,
                columnIndex_);
    RotatePlane({current.v, current.uvPitch}, cw, ch, rotation, {out.v, out.uvPitch}, rowIndex_,
                columnIndex_);
    current = out;
  }
  if (mirror) {
    MirrorPlane({current.y, current.yPitch}, w, h, mirror, {target.y, target.yPitch});
    MirrorPlane({current.u, current.uvPitch}, cw, ch, mirror, {target.u, target.uvPitch});
    MirrorPlane({current.v, current.uvPitch}, cw, ch, mirror, {target.v, target.uvPitch});
  }
  return crop;
}

}  // namespace glimmet
