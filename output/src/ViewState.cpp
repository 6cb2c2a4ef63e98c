/*
 * Turns user input in per mille of the shown picture into state held in per mille of the frame.
 * Zoom, drag, mosaic and click positions first go through the current flags and zoom window, so a
 * position means what was on screen when it arrived. Drags and mosaics take two steps: a press or
 * a drawn rectangle is held as provisional state, and a later call commits it. Context then hands
 * the result to the pipeline.
 */
#include "ViewState.h"

#include <algorithm>

#include "compat/CodePage.h"

namespace glimmet {

PerMillePoint ViewState::Map(int x, int y) const {
  return MapToFrame(PerMillePoint{x, y}, flags, zoomLeft, zoomTop, zoomFactor);
}

int ViewState::SetZoom(int x, int y, int factor) {
  // Whole hundreds become plain multiples, so 200 is stored as 2 and 100 clears the zoom; a factor
  // outside the accepted ranges leaves the state unchanged and still returns 0.
  if (factor >= 100 && factor % 100 == 0) factor /= 100;
  if (factor == 1) {
    zoomFactor = 1;
    zoomLeft = zoomTop = 0;
    return 0;
  }
  int span;
  if (factor >= 2 && factor <= 8) {
    // Repeating 8 times zoom keeps the window where it is instead of recentring it.
    if (factor == 8 && zoomFactor == 8) return 0;
    span = 1000 / factor;
  } else if (factor >= 101 && factor <= 799) {
    span = 100000 / factor;
  } else {
    return 0;
  }
  // Must run before zoomFactor changes, because the point refers to the old window. With factor
  // 250 the span is 400 and the limit 600, so a point at 900 wants left 700 and gets 600.
  const PerMillePoint p = Map(x, y);
  const int limit = 1000 - span;
  zoomLeft = std::clamp(p.x - span / 2, 0, limit);
  zoomTop = std::clamp(p.y - span / 2, 0, limit);
  zoomFactor = factor;
  return 0;
}

int ViewState::SetOffsetStart(int pressed, int x, int y) {
  panActive = false;
  if (pressed && Zoomed()) {
    panStart = panCurrent = Map(x, y);
    panActive = true;
  }
  if (!panActive) {
    int limit = -1;
    if (zoomFactor >= 2 && zoomFactor <= 8) limit = 1000 - 1000 / zoomFactor;
    if (zoomFactor >= 101 && zoomFactor <= 799) limit = 1000 - 100000 / zoomFactor;
    if (limit >= 0) {
      // The window moves against the drag: at factor 2 with left 250, dragging from 600 to 500
      // gives 350, within the limit of 500.
      zoomLeft = std::clamp(panStart.x + zoomLeft - panCurrent.x, 0, limit);
      zoomTop = std::clamp(panStart.y + zoomTop - panCurrent.y, 0, limit);
    }
    // A committed drag is spent; a later release must not move the picture again.
    panStart = panCurrent = {};
  }
  return (pressed != 0) == panActive ? 0 : 1;
}

int ViewState::SetOffsetEnd(int x, int y) {
  if (panActive) panCurrent = Map(x, y);
  return 0;
}

int ViewState::SetMosaics(int left, int top, int right, int bottom) {
  PerMilleRect r = MapToFrame(PerMilleRect{left, top, right, bottom}, flags, zoomLeft, zoomTop, zoomFactor);
  // A mirror or rotation swaps corners; the stored rectangle is always left < right, top < bottom.
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  pending = r;
  // The caller's corners must be in order before mapping too: a rectangle drawn from 600 to 400 is
  // stored swapped but cannot be added.
  pendingValid = left < right && top < bottom && r.left < r.right && r.top < r.bottom;
  return pendingValid ? 0 : 1;
}

int ViewState::SetRClickPt(int x, int y) {
  pick = Map(x, y);
  picked = -1;
  for (std::size_t i = 0; i < mosaics.size(); ++i) {
    const PerMilleRect& m = mosaics[i];
    // Right and bottom edges are exclusive, so touching mosaics never both match; where mosaics
    // overlap, the earliest added wins.
    if (m.left <= pick.x && pick.x < m.right && m.top <= pick.y && pick.y < m.bottom) {
      picked = static_cast<int>(i);
      break;
    }
  }
  return picked >= 0 ? 0 : 1;
}

int ViewState::UpdateMosaics(int add) {
  if (add) {
    if (pendingValid) mosaics.push_back(pending);
    pending = {};
    pendingValid = false;
  } else {
    if (picked >= 0 && picked < static_cast<int>(mosaics.size())) mosaics.erase(mosaics.begin() + picked);
    // Forgetting the index keeps a second delete from removing the mosaic that slid into its
    // place.
    picked = -1;
  }
  return 0;
}

void ViewState::SetColor(int newBrightness, int newContrast, int newSaturation, int newHue, bool reset) {
  if (reset) {
    brightness = contrast = saturation = hue = 0;
    return;
  }
  brightness = std::clamp(newBrightness, -255, 255);
  contrast = std::clamp(newContrast, -255, 255);
  saturation = std::clamp(newSaturation, -255, 255);
  hue = std::clamp(newHue, 0, 360);
}

void ViewState::SetText(int line, const char* value, int x, int y, int fromBottom, std::uint32_t colour) {
  if (line < 0 || line >= kOsdLines) return;
  OsdLine& l = text[line];
  l.text.assign(compat::Utf8Prefix(value ? std::string_view(value) : std::string_view(), kOsdTextBytes));
  l.x = x;
  l.y = y;
  l.fromBottom = fromBottom;
  l.colour = colour;
}

bool ViewState::Plain() const {
  return !Zoomed() && mosaics.empty() && !pendingValid && brightness == 0 && contrast == 0 &&
         saturation == 0 && hue == 0 && RotationOf(flags) == 0 && MirrorOf(flags) == 0;
}

FrameContext ViewState::Context(int width, int height, const Yv12View& source) const {
  FrameContext ctx;
  ctx.width = width;
  ctx.height = height;
  ctx.source = source;
  ctx.flags = flags;
  // Until release zoomLeft and zoomTop keep their values from before the drag, so a drag in
  // progress shows only in these three fields.
  ctx.panActive = panActive;
  ctx.panStart = panStart;
  ctx.panCurrent = panCurrent;
  ctx.zoomFactor = zoomFactor;
  ctx.zoomLeft = zoomLeft;
  ctx.zoomTop = zoomTop;
  ctx.mosaics = mosaics;
  ctx.pendingMosaic = pending;
  ctx.pendingValid = pendingValid;
  ctx.brightness = brightness;
  ctx.contrast = contrast;
  ctx.saturation = saturation;
  ctx.hue = hue;
  return ctx;
}

}  // namespace glimmet
