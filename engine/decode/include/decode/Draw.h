// CDraw: a channel's libglimmet draw handle. The draw exports are reached through a table of
// functions, so the decoders can be driven against a recording fake as well as the real library.
#pragma once

#include <cstdint>

#include "compat/Platform.h"

namespace kestra {

// A render-target handle as libglimmet takes it (pointer-sized).
using DrawWindow = std::uintptr_t;

struct DrawRect {
  std::int32_t left, top, right, bottom;
};
static_assert(sizeof(DrawRect) == 16);

// Called after each drawn frame with a descriptor of the frame-size picture.
typedef void(CALLBACK* DrawDisplayCB)(int index, void* dc, int frameWidth, int frameHeight, int timeLow,
                                      int timeHigh, int windowWidth, int windowHeight, int mirror, void* user);

// The GLIMMET_ draw exports, by role; handles are opaque.
struct DrawApi {
  int (*DWOpenDraw)(void** out);
  int (*DWCloseDraw)(void* handle);
  int (*DWSetHwnd)(void* handle, DrawWindow window);
  int (*DWSetIndex)(void* handle, int index);
  int (*DWSetDisplayCB)(void* handle, void* user, DrawDisplayCB callback);
  int (*DWInitDraw)(void* handle, int width, int height, int forceGdi);
  int (*DWFreeDraw)(void* handle);
  int (*DWAdjustedWnd)(void* handle);
  int (*DWDrawYUV420)(void* handle, const std::uint8_t* y, int yPitch, const std::uint8_t* u,
                      const std::uint8_t* v, int uvPitch, int reserved, int timeLow, int timeHigh);
  int (*DWSetOSDText)(void* handle, int line, const char* text, int x, int y, int fromBottom,
                      std::uint32_t colour);
  int (*DWSetPlayRect)(void* handle, const DrawRect* rect);
  int (*DWSetMirrorMode)(void* handle, int flags);
  int (*DWSetZoom)(void* handle, int x, int y, int factor);
  int (*DWSetMosaics)(void* handle, int left, int top, int right, int bottom);
  int (*DWSetRClickPt)(void* handle, int x, int y);
  int (*DWUpdateMosaics)(void* handle, int add);
  int (*DWSetOffsetStart)(void* handle, int pressed, int x, int y);
  int (*DWSetOffsetEnd)(void* handle, int x, int y);
  int (*SplitScreen)(void* handle, int value);
};

// libglimmet's own table; null while the library is built without its draw exports.
const DrawApi* GlimmetDrawApi();

// Every operation answers 1 when there is no handle (no table, or the open failed).
class CDraw {
 public:
  explicit CDraw(const DrawApi* api = GlimmetDrawApi());
  virtual ~CDraw();
  CDraw(const CDraw&) = delete;
  CDraw& operator=(const CDraw&) = delete;

  bool IsOpen() const { return handle_ != nullptr; }

  int SetHwnd(DrawWindow window);
  int SetIndex(int index);
  int SetDisplayCB(void* user, DrawDisplayCB callback);
  int InitDraw(int width, int height);
  int FreeDraw();
  int AdjustedWnd();
  int DrawYUV420(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                 int reserved, std::int64_t time);
  int SetOSDText(int line, const char* text, int x, int y, int fromBottom, std::uint32_t colour);
  int SetWaterMarkText(const char* text, bool valid);
  int SetPlayRect(const DrawRect* rect);
  int SetMirrorMode(int flags);
  int SetZoom(int x, int y, int factor);
  int SetMosaics(DrawRect rect);
  int SetRClickPt(int x, int y);
  int UpdateMosaics(int add);
  int SetOffsetStart(int pressed, int x, int y);
  int SetOffsetEnd(int x, int y);
  int SplitScreen(int value);

 private:
  const DrawApi* api_ = nullptr;
  void* handle_ = nullptr;
};

}  // namespace kestra
