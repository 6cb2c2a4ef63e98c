// What the user interface changes about how a channel is shown: flags, zoom, pan, privacy mosaics,
// colour and on-screen text. Both displayers keep one under their lock and draw from a copy of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FrameProcess.h"

namespace glimmet {

constexpr int kOsdLines = 6;
constexpr std::size_t kOsdTextBytes = 511;

struct OsdLine {
  std::string text;
  int fromBottom = 0;
  int x = 0;  // frame pixels
  int y = 0;
  std::uint32_t colour = 0;  // 0x00BBGGRR
};

struct ViewState {
  int flags = 0;
  int zoomFactor = 1;  // 1: none; 2..8 times; 101..799 per cent
  int zoomLeft = 0;    // frame per mille
  int zoomTop = 0;
  bool panActive = false;
  PerMillePoint panStart;
  PerMillePoint panCurrent;
  std::vector<PerMilleRect> mosaics;  // frame per mille, normalised
  PerMilleRect pending;
  bool pendingValid = false;
  PerMillePoint pick;
  int picked = -1;
  int splitScreen = 0;
  int brightness = 0;
  int contrast = 0;
  int saturation = 0;
  int hue = 0;
  std::array<OsdLine, kOsdLines> text;

  // Points and rectangles are per mille of the shown picture; the results are the export codes.
  int SetZoom(int x, int y, int factor);
  int SetOffsetStart(int pressed, int x, int y);
  int SetOffsetEnd(int x, int y);
  int SetMosaics(int left, int top, int right, int bottom);
  int SetRClickPt(int x, int y);
  int UpdateMosaics(int add);
  void SetColor(int newBrightness, int newContrast, int newSaturation, int newHue, bool reset);
  void SetText(int line, const char* value, int x, int y, int fromBottom, std::uint32_t colour);

  bool Zoomed() const { return IsZoomFactor(zoomFactor); }
  // Whether a frame is shown as it is: no crop, mosaic, colour change, rotation or mirror.
  bool Plain() const;
  // The pipeline's view of one frame.
  FrameContext Context(int width, int height, const Yv12View& source) const;

 private:
  PerMillePoint Map(int x, int y) const;
};

}  // namespace glimmet
