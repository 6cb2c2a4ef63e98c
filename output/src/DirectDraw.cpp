/*
 * Draws frames into a window area with an optional crop, and lets two callbacks see the picture on
 * its way. The setters change settings_ under lock_; each draw copies them once and works from the
 * copy, with drawLock_ keeping draws apart and callbackLock_ guarding the callbacks. A frame goes
 * to the decode callback first, then through processing, cropping and scaling into the canvas,
 * with the display callback drawing in between, and last come the text and the present. Frames are
 * refused until InitDraw accepts a size.
 */
#include "DirectDraw.h"

#include <algorithm>

#include "Converters.h"

namespace glimmet {

namespace {

PixelRect Normalised(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  return {int(std::min(x0, x1)), int(std::min(y0, y1)), int(std::max(x0, x1)), int(std::max(y0, y1))};
}

// Rectangles that do not overlap come out with crossed edges, so callers test Empty() before using
// the result.
PixelRect Intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

PixelRect Offset(PixelRect r, int dx, int dy) { return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

}  // namespace

// Both rectangles are in frame coordinates; the result is relative to the zoomed part after
// turning and mirroring. With a 400x200 zoom at the origin, crop (100, 50)-(200, 100) under
// kRotate90 maps to corners (300, 50) and (200, 100), which Normalised orders into (200, 50)-(300,
// 100).
PixelRect CropInShown(const PixelRect& crop, const PixelRect& zoom, int flags) {
  PixelRect c = Intersect(crop, zoom);
  if (c.Empty()) return {};
  c = Offset(c, -zoom.left, -zoom.top);
  const std::int64_t w = zoom.Width();
  const std::int64_t h = zoom.Height();
  // The rotations keep the picture's shape, so a quarter turn also rescales each axis.
  switch (RotationOf(flags)) {
    case kRotate90:  // (x, y) -> ((h - y) * w / h, x * h / w)
      c = Normalised((h - c.top) * w / h, c.left * h / w, (h - c.bottom) * w / h, c.right * h / w);
      break;
    case kRotate180:
      c = Normalised(w - c.left, h - c.top, w - c.right, h - c.bottom);
      break;
    case kRotate270:  // (x, y) -> (y * w / h, (w - x) * h / w)
      c = Normalised(c.top * w / h, (w - c.left) * h / w, c.bottom * w / h, (w - c.right) * h / w);
      break;
  }
  switch (MirrorOf(flags)) {
    case kMirrorLeftRight:
      c = Normalised(w - c.left, c.top, w - c.right, c.bottom);
      break;
    case kFlipTopBottom:
      c = Normalised(c.left, h - c.top, c.right, h - c.bottom);
      break;
  }
  // The left and top edges move down to even values so that halving them lands on the chroma
  // sample belonging to the first luma sample.
  c.left &= ~1;
  c.top &= ~1;
  return c.Empty() ? PixelRect{} : c;
}

CDirectDraw::CDirectDraw(int surfaceMode)
    : surfaceMode_(surfaceMode >= kSurfaceYv12 && surfaceMode <= kSurfaceRgb565 ? surfaceMode : kSurfaceYv12) {}

// InitDraw clears the area again when it accepts a size, so an area has to be set after it. A null
// rect means the whole target.
int CDirectDraw::SetHwndEx(HWND window, const RECT* rect, int drawEnabled) {
  CAutoLock lock(&lock_);
  target_ = window;
  settings_.hasArea = rect != nullptr;
  if (rect) settings_.area = {rect->left, rect->top, rect->right, rect->bottom};
  settings_.drawEnabled = drawEnabled != 0;
  return 0;
}

int CDirectDraw::SetIndex(int index) {
  CAutoLock lock(&lock_);
  settings_.index = index;
  return 0;
}

// Returns 0 even for a refused size, so the result does not tell whether frames will be drawn. A
// crop survives a new size and is clipped to the shown part at draw time.
int CDirectDraw::InitDraw(int width, int height, int forceGdi) {
  CAutoLock lock(&lock_);
  settings_.forceGdi = forceGdi != 0;
  settings_.mode = settings_.forceGdi ? kSurfaceGdi : surfaceMode_;
  // No surface can be made for such a size: the set-up falls back to GDI as any failed set-up does, and
  // with no frame size to draw at, frames are refused until a size comes that can be drawn.
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
    settings_.mode = kSurfaceGdi;
    settings_.initialised = false;
    return 0;
  }
  width_ = width;
  height_ = height;
  settings_.initialised = true;
  settings_.hasArea = false;
  return 0;
}

int CDirectDraw::FreeDraw() {
  CAutoLock lock(&lock_);
  settings_.initialised = false;
  return 0;
}

int CDirectDraw::AdjustedWnd() {
  CAutoLock lock(&lock_);
  settings_.hasArea = false;
  return 0;
}

// Edges are checked against the current frame size, and right and bottom must stay below it: 351
// is the largest right edge for width 352. A null or unfit rect turns cropping off.
int CDirectDraw::SetPlayRect(const RECT* rect) {
  CAutoLock lock(&lock_);
  settings_.hasCrop = rect && rect->left >= 0 && rect->left < width_ && rect->right >= 0 && rect->right < width_ &&
                      rect->top >= 0 && rect->top < height_ && rect->bottom >= 0 && rect->bottom < height_ &&
                      rect->left < rect->right && rect->top < rect->bottom;
  if (settings_.hasCrop) settings_.crop = {rect->left, rect->top, rect->right, rect->bottom};
  return 0;
}

// Draws hold callbackLock_ while a callback runs, so from another thread this waits for a running
// call to end before replacing it and its user pointer.
int CDirectDraw::SetDisplayCB(void* user, DrawDisplayCB callback) {
  CAutoLock lock(&callbackLock_);
  display_ = callback;
  displayUser_ = user;
  return 0;
}

int CDirectDraw::SetDecCB(void* user, DrawDecodeCB callback) {
  CAutoLock lock(&callbackLock_);
  decode_ = callback;
  decodeUser_ = user;
  return 0;
}

int CDirectDraw::Mode() {
  CAutoLock lock(&lock_);
  return settings_.mode;
}

bool CDirectDraw::HasCrop() {
  CAutoLock lock(&lock_);
  return settings_.hasCrop;
}

void CDirectDraw::TakeSnapshot() {
  CAutoLock lock(&lock_);
  CopyCommon(snap_);
  snapSettings_ = settings_;
}

// Repacks the frame without row gaps in the layout of the surface mode. A callback registered with
// a null user pointer is not called.
void CDirectDraw::CallDecode(const Yv12View& frame, int width, int height, std::int64_t time) {
  CAutoLock lock(&callbackLock_);
  if (!decode_ || !decodeUser_) return;
  const int cw = ChromaSize(width);
  const int ch = ChromaSize(height);
  int pitch = 0;
  switch (snapSettings_.mode) {
    case kSurfaceYv12: {
      pitch = width;
      surfaceBytes_.resize(std::size_t(width) * height + 2 * std::size_t(cw) * ch);
      std::uint8_t* out = surfaceBytes_.data();
      for (int r = 0; r < height; ++r, out += width)
        std::copy_n(frame.y + std::ptrdiff_t(r) * frame.yPitch, width, out);
      // V goes before U, the plane order of YV12.
      for (const std::uint8_t* plane : {frame.v, frame.u})
        for (int r = 0; r < ch; ++r, out += cw) std::copy_n(plane + std::ptrdiff_t(r) * frame.uvPitch, cw, out);
      break;
    }
    case kSurfaceUyvy: {
      pitch = cw * 4;
      surfaceBytes_.resize(std::size_t(pitch) * height);
      for (int r = 0; r < height; ++r) {
        const std::uint8_t* y = frame.y + std::ptrdiff_t(r) * frame.yPitch;
        const std::uint8_t* u = frame.u + std::ptrdiff_t(r / 2) * frame.uvPitch;
        const std::uint8_t* v = frame.v + std::ptrdiff_t(r / 2) * frame.uvPitch;
        std::uint8_t* out = surfaceBytes_.data() + std::ptrdiff_t(r) * pitch;
        for (int k = 0; k < cw; ++k) {
          out[4 * k] = u[k];
          out[4 * k + 1] = y[2 * k];
          out[4 * k + 2] = v[k];
          // The last pair of an odd width has no second luma sample, so the final one is repeated:
          // at width 5, k = 2 asks for y[5] and gets y[4].
          out[4 * k + 3] = y[std::min(2 * k + 1, width - 1)];
        }
      }
      break;
    }
    default:
      pitch = width * 2;
      surfaceBytes_.resize(std::size_t(pitch) * height);
      // The converter takes its pitch in pixels, hence width here, while pitch above counts bytes.
      Yv12ToRgb565(frame, width, height, reinterpret_cast<std::uint16_t*>(surfaceBytes_.data()), width);
      break;
  }
  const int reported = snapSettings_.mode == kSurfaceRgb565 ? 2 : 3;
  decode_(surfaceBytes_.data(), pitch * height, width, height, static_cast<int>(time / 1000), reported,
          decodeUser_);
}

// Returns -1 while uninitialised or disabled, 1 for planes that do not fit, and -3 when the canvas
// or the present fails. A missing target or an empty area gives 0 with nothing presented.
int CDirectDraw::DrawYUV420(const Yv12View& frame, std::int64_t time) {
  CAutoLock draw(&drawLock_);
  TakeSnapshot();
  const Settings& s = snapSettings_;
  if (!s.initialised || !s.drawEnabled) return -1;
  const int w = snap_.width;
  const int h = snap_.height;
  if (!PlanesFit(frame, w)) return 1;
  ShowFrame(snap_.target, frame, w, h);
  int targetWidth = 0, targetHeight = 0;
  if (!TargetSize(snap_.target, &targetWidth, &targetHeight)) return 0;
  if (s.mode != kSurfaceGdi) CallDecode(frame, w, h, time);

  PixelRect area{0, 0, targetWidth, targetHeight};
  if (s.hasArea) area = Intersect(area, s.area);
  if (area.Empty()) return 0;
  if (!canvas_.Resize(targetWidth, targetHeight)) return -3;

  const Shown shown = Process(frame, w, h);
  PixelRect from{0, 0, shown.width, shown.height};
  if (s.hasCrop) {
    const PixelRect c = CropInShown(s.crop, shown.crop, view_.flags);
    if (!c.Empty()) from = c;
  }
  // A crop is stretched over the whole area; only an uncropped picture is letterboxed, by the
  // frame's size rather than the processed one, then moved to the area's corner.
  const PixelRect dest =
      s.hasCrop ? area
                : Offset(LetterboxRect(area.Width(), area.Height(), w, h, view_.flags, (view_.flags & kKeepAspect) != 0),
                         area.left, area.top);
  canvas_.ClearOutside(dest);

  // Held from the test of display_ until the picture is scaled, so the callback cannot be replaced
  // between test and call; released before the text and the present, which do not need it.
  CAutoLock callbacks(&callbackLock_);
  if (display_ && frameCanvas_.Resize(w, h)) {
    // The callback draws over the shown picture at the frame's size; that picture is then scaled.
    frameCanvas_.DrawYv12(shown.view, shown.width, shown.height, {0, 0, w, h});
    GlimmetPicture picture = frameCanvas_.Picture();
    // The 64-bit time travels as two ints, low half first.
    display_(s.index, &picture, w, h, static_cast<int>(time), static_cast<int>(time >> 32), area.Width(),
             area.Height(), view_.flags, displayUser_);
    // The crop is in processed-picture coordinates but this picture has the frame's size, so edges
    // are rescaled: with a processed width of 176 and a frame width of 352, 40 becomes 80.
    const auto sx = [&](int v) { return int(std::int64_t(v) * w / shown.width); };
    const auto sy = [&](int v) { return int(std::int64_t(v) * h / shown.height); };
    canvas_.DrawPicture(picture, {sx(from.left), sy(from.top), sx(from.right), sy(from.bottom)}, dest);
  } else {
    // Cropping only moves the plane pointers and copies nothing. A left edge of 6 skips 6 luma and
    // 3 chroma samples, which line up because the crop starts on even positions.
    const Yv12View part{shown.view.y + std::ptrdiff_t(from.top) * shown.view.yPitch + from.left,
                        shown.view.u + std::ptrdiff_t(from.top / 2) * shown.view.uvPitch + from.left / 2,
                        shown.view.v + std::ptrdiff_t(from.top / 2) * shown.view.uvPitch + from.left / 2,
                        shown.view.yPitch, shown.view.uvPitch};
    canvas_.DrawYv12(part, from.Width(), from.Height(), dest);
  }
  callbacks.Unlock();
  osd_.Draw(canvas_, dest, w, h, view_.text);
  return Present(snap_.target) ? 0 : -3;
}

}  // namespace glimmet
