// The on-screen text lines, drawn with FreeType in the face fontconfig picks for "Tahoma".
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "Canvas.h"
#include "ViewState.h"

namespace glimmet {

// Font size of the text lines in frame pixels: height 15 from 320 pixels of frame width and width 8 from
// 240 pixels of frame height; where that gives 0 the face's own proportions at this default height apply.
constexpr int kOsdFontHeight = 15;
constexpr int kOsdFontWidth = 8;
constexpr int kOsdDefaultHeight = 16;

// The font file fontconfig matches for a family name ("" when there is none), looked up once per process.
const std::string& OsdFontFile();

class OsdRenderer {
 public:
  OsdRenderer();
  ~OsdRenderer();
  OsdRenderer(const OsdRenderer&) = delete;
  OsdRenderer& operator=(const OsdRenderer&) = delete;

  // Draws the lines of a frame of frameWidth x frameHeight over `dest` of `canvas`, where that frame is
  // shown: positions and size scale with the picture. Text outside `dest` is clipped.
  void Draw(Canvas& canvas, const PixelRect& dest, int frameWidth, int frameHeight,
            const std::array<OsdLine, kOsdLines>& lines);

 private:
  struct Face;
  bool Open();
  std::unique_ptr<Face> face_;
  bool failed_ = false;
};

}  // namespace glimmet
