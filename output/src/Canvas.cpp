/*
 * Composes frames into one owned block of four-byte B,G,R,X pixels. Resize must succeed before the
 * clearing and drawing methods run, since they write through the block and row stride it sets up.
 * Both draws leave scaling and colour conversion to libswscale and write straight into the
 * destination rectangle, which must lie inside the picture. Each keeps its own scaler context
 * between calls, so repeated draws of the same sizes reuse it.
 */
#include "Canvas.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace glimmet {

namespace {

constexpr int kMaxSide = 16384;
constexpr int kScaleFlags = SWS_BILINEAR;

}  // namespace

// The 64-bit products compare the two aspect ratios without division or overflow. A 1920x1080
// frame in an 800x600 target gives 800 * 1080 = 864000 against 600 * 1920 = 1152000, so it gets
// bars above and below. Sizes of zero or less yield the whole target.
PixelRect LetterboxRect(int targetWidth, int targetHeight, int frameWidth, int frameHeight, int flags,
                        bool keepAspect) {
  PixelRect r{0, 0, targetWidth, targetHeight};
  if (!keepAspect || targetWidth <= 0 || targetHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) return r;
  std::int64_t fw = frameWidth;
  std::int64_t fh = frameHeight;
  const int rotation = RotationOf(flags);
  if (rotation == kRotate90 || rotation == kRotate270) std::swap(fw, fh);
  const std::int64_t tw = targetWidth;
  const std::int64_t th = targetHeight;
  if (tw * fh < th * fw) {
    r.top = static_cast<int>((th - tw * fh / fw) / 2);
    // Taking the same bar from both ends keeps the picture centred: in that example 450 rows fit,
    // from 75 to 525.
    r.bottom = targetHeight - r.top;
  } else if (th * fw < tw * fh) {
    r.left = static_cast<int>((tw - th * fw / fh) / 2);
    r.right = targetWidth - r.left;
  }
  return r;
}

void Canvas::Free::operator()(std::uint8_t* p) const { std::free(p); }

Canvas::Canvas() = default;

Canvas::~Canvas() {
  sws_freeContext(yuv_);
  sws_freeContext(rgb_);
}

// A failure leaves the old size, stride and pixels in place. The block only grows: a smaller
// picture reuses it, old bytes included, until they are drawn over.
bool Canvas::Resize(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  if (width == width_ && height == height_) return true;
  // Rows start on 64-byte boundaries so the scaler keeps its vector paths.
  const int stride = (width * 4 + 63) & ~63;
  // The stride is a multiple of 64, so this size is too, as aligned_alloc requires; width 100
  // gives 448 bytes a row.
  const std::size_t bytes = std::size_t(stride) * height;
  if (bytes > capacity_) {
    void* p = std::aligned_alloc(64, bytes);
    if (!p) return false;
    pixels_.reset(static_cast<std::uint8_t*>(p));
    capacity_ = bytes;
  }
  width_ = width;
  height_ = height;
  stride_ = stride;
  return true;
}

GlimmetPicture Canvas::Picture() const { return {pixels_.get(), stride_, width_, height_, GLIMMET_PIXEL_BGRX}; }

void Canvas::ClearOutside(const PixelRect& keep) {
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = pixels_.get() + std::ptrdiff_t(y) * stride_;
    if (y < keep.top || y >= keep.bottom || keep.Empty()) {
      std::memset(row, 0, std::size_t(width_) * 4);
      continue;
    }
    if (keep.left > 0) std::memset(row, 0, std::size_t(keep.left) * 4);
    if (keep.right < width_) std::memset(row + std::ptrdiff_t(keep.right) * 4, 0, std::size_t(width_ - keep.right) * 4);
  }
}

void Canvas::DrawYv12(const Yv12View& src, int width, int height, const PixelRect& dest) {
  if (dest.Empty() || width <= 0 || height <= 0) return;
  // This returns the old context when the parameters match and otherwise frees it and makes
  // another, so the result must replace the member.
  yuv_ = sws_getCachedContext(yuv_, width, height, AV_PIX_FMT_YUV420P, dest.Width(), dest.Height(),
                              AV_PIX_FMT_BGR0, kScaleFlags, nullptr, nullptr, nullptr);
  if (!yuv_) return;
  const std::uint8_t* planes[4] = {src.y, src.u, src.v, nullptr};
  const int pitches[4] = {src.yPitch, src.uvPitch, src.uvPitch, 0};
  std::uint8_t* out[4] = {pixels_.get() + std::ptrdiff_t(dest.top) * stride_ + std::ptrdiff_t(dest.left) * 4,
                          nullptr, nullptr, nullptr};
  const int outPitch[4] = {stride_, 0, 0, 0};
  sws_scale(yuv_, planes, pitches, 0, height, out, outPitch);
}

void Canvas::DrawPicture(const GlimmetPicture& src, const PixelRect& from, const PixelRect& dest) {
  if (dest.Empty() || from.Empty()) return;
  rgb_ = sws_getCachedContext(rgb_, from.Width(), from.Height(), AV_PIX_FMT_BGR0, dest.Width(), dest.Height(),
                              AV_PIX_FMT_BGR0, kScaleFlags, nullptr, nullptr, nullptr);
  if (!rgb_) return;
  const std::uint8_t* planes[4] = {
      src.pixels + std::ptrdiff_t(from.top) * src.stride + std::ptrdiff_t(from.left) * 4, nullptr, nullptr,
      nullptr};
  const int pitches[4] = {src.stride, 0, 0, 0};
  std::uint8_t* out[4] = {pixels_.get() + std::ptrdiff_t(dest.top) * stride_ + std::ptrdiff_t(dest.left) * 4,
                          nullptr, nullptr, nullptr};
  const int outPitch[4] = {stride_, 0, 0, 0};
  sws_scale(rgb_, planes, pitches, 0, from.Height(), out, outPitch);
}

}  // namespace glimmet
