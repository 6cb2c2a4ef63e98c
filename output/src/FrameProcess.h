// The per-frame pipeline of the displayers: zoom crop, colour adjustment, privacy mosaics, rotation and
// mirror, on YV12 pictures, plus the mapping of per-mille points of the displayed picture to the frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace glimmet {

// Mirror and rotation flags of a draw handle.
enum : int {
  kMirrorLeftRight = 0x01,
  kRotate180 = 0x02,
  kRotate90 = 0x04,
  kRotate270 = 0x08,
  kFlipTopBottom = 0x10,
  kKeepAspect = 0x20,
};

// Per mille (0..1000) of a picture.
struct PerMillePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PerMilleRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// Pixels, right and bottom exclusive.
struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
};

// A YV12 picture: luma and two chroma planes of half width and height (rounded up for odd sizes).
struct Yv12View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int yPitch = 0;
  int uvPitch = 0;
};
struct Yv12Target {
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  int yPitch = 0;
  int uvPitch = 0;
};

inline int ChromaSize(int lumaSize) { return (lumaSize + 1) / 2; }

// The rotation that applies (0x04 before 0x02 before 0x08) and the mirror (0x01 before 0x10); 0 for none.
int RotationOf(int flags);
int MirrorOf(int flags);

// Zoom factors: 2..8 (times) and 101..799 (per cent); anything else is no zoom.
bool IsZoomFactor(int factor);

// Maps a point of the displayed picture to per mille of the frame. The picture shows the zoom crop,
// rotated and then mirrored, so the mapping undoes the mirror, then the rotation, then the zoom.
// Coordinates outside 0..1000 are taken as the nearest edge.
PerMillePoint MapToFrame(PerMillePoint shown, int flags, int zoomLeft, int zoomTop, int factor);
PerMilleRect MapToFrame(const PerMilleRect& shown, int flags, int zoomLeft, int zoomTop, int factor);

// What a displayer knows about one frame; built from a snapshot of its state for every draw.
struct FrameContext {
  int width = 0;
  int height = 0;
  Yv12View source;
  int flags = 0;
  bool panActive = false;
  PerMillePoint panStart;
  PerMillePoint panCurrent;
  int zoomFactor = 1;
  int zoomLeft = 0;  // frame per mille
  int zoomTop = 0;
  std::span<const PerMilleRect> mosaics;  // committed, frame per mille
  PerMilleRect pendingMosaic;
  bool pendingValid = false;
  int brightness = 0;  // -255..255
  int contrast = 0;    // -255..255
  int saturation = 0;  // -255..255
  int hue = 0;         // degrees, 0..360
};

// The part of the frame that is shown: the whole frame, or the zoom rectangle (clamped inside the frame,
// even-aligned at its top-left corner) while a zoom factor is set.
PixelRect ZoomRect(const FrameContext& ctx);

constexpr int kMosaicBlock = 16;

// Where the shown samples of one plane come from in the zoom crop. Output row i reads crop row byRow[i]
// and output column j crop column byColumn[j]; after a quarter turn the two change roles: output row i
// reads crop column byRow[i] and output column j crop row byColumn[j].
struct PlaneMap {
  int width = -1;  // what the tables were built for
  int height = -1;
  int rotation = -1;
  int mirror = -1;
  bool turned = false;
  bool reversed = false;  // rows are read from their end
  std::vector<int> byRow;
  std::vector<int> byColumn;
};

class FrameProcessor {
 public:
  // Runs the pipeline and writes the displayed picture at the target's top-left corner. The target must
  // hold a frame of the context's size. Returns the part of the frame that was shown; the picture
  // written has that rectangle's width and height. An empty rectangle means nothing was written
  // (no source or no size).
  PixelRect Process(const FrameContext& ctx, const Yv12Target& target);

 private:
  void CopyAdjusted(const FrameContext& ctx, const PixelRect& crop, const Yv12Target& out);
  void OrientAdjusted(const FrameContext& ctx, const PixelRect& crop, const Yv12Target& out);
  const std::uint8_t* LumaTable(int brightness, int contrast);

  PlaneMap maps_[2];  // luma, chroma
  std::uint8_t luma_[256] = {};
  int lumaBrightness_ = 0;
  int lumaContrast_ = 0;
  bool lumaValid_ = false;
};

}  // namespace glimmet
