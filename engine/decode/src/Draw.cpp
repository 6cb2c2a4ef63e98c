/*
 * Forwards drawing calls through a table of function pointers to the library behind it. The
 * constructor opens one draw handle, the other methods pass it along, and the destructor closes
 * it. Without a handle the forwarding methods do nothing and return 1.
 */
#include "decode/Draw.h"

namespace kestra {

// The handle is cleared after a failed open because the table entry may have written it all the
// same; a null handle_ is what the other methods test.
CDraw::CDraw(const DrawApi* api) : api_(api) {
  if (api_ && api_->DWOpenDraw(&handle_) != 0) handle_ = nullptr;
}

CDraw::~CDraw() {
  if (handle_) api_->DWCloseDraw(handle_);
  handle_ = nullptr;
}

// The macro contains the return, so it has to be the last statement of a method. Its arguments are
// not evaluated when there is no handle.
#define KESTRA_DRAW_FORWARD(call) return handle_ ? api_->call : 1

int CDraw::SetHwnd(DrawWindow window) { KESTRA_DRAW_FORWARD(DWSetHwnd(handle_, window)); }
int CDraw::SetIndex(int index) { KESTRA_DRAW_FORWARD(DWSetIndex(handle_, index)); }
int CDraw::SetDisplayCB(void* user, DrawDisplayCB callback) {
  KESTRA_DRAW_FORWARD(DWSetDisplayCB(handle_, user, callback));
}
int CDraw::InitDraw(int width, int height) { KESTRA_DRAW_FORWARD(DWInitDraw(handle_, width, height, 0)); }
int CDraw::FreeDraw() { KESTRA_DRAW_FORWARD(DWFreeDraw(handle_)); }
int CDraw::AdjustedWnd() { KESTRA_DRAW_FORWARD(DWAdjustedWnd(handle_)); }
int CDraw::DrawYUV420(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v,
                      int uvPitch, int reserved, std::int64_t time) {
  // The table takes the time as two 32-bit halves: 5000000000 is passed as low 705032704 and high
  // 1. Going through unsigned keeps the bit pattern of negative times too.
  const auto bits = static_cast<std::uint64_t>(time);
  KESTRA_DRAW_FORWARD(DWDrawYUV420(handle_, y, yPitch, u, v, uvPitch, reserved,
                                   static_cast<int>(static_cast<std::uint32_t>(bits)),
                                   static_cast<int>(static_cast<std::uint32_t>(bits >> 32))));
}
int CDraw::SetOSDText(int line, const char* text, int x, int y, int fromBottom, std::uint32_t colour) {
  KESTRA_DRAW_FORWARD(DWSetOSDText(handle_, line, text, x, y, fromBottom, colour));
}
int CDraw::SetWaterMarkText(const char* text, bool valid) {
  return SetOSDText(5, text, 20, 10, 0, valid ? 0xFFFFFFu : 0x0000FFu);
}
int CDraw::SetPlayRect(const DrawRect* rect) { KESTRA_DRAW_FORWARD(DWSetPlayRect(handle_, rect)); }
int CDraw::SetMirrorMode(int flags) { KESTRA_DRAW_FORWARD(DWSetMirrorMode(handle_, flags)); }
int CDraw::SetZoom(int x, int y, int factor) { KESTRA_DRAW_FORWARD(DWSetZoom(handle_, x, y, factor)); }
int CDraw::SetMosaics(DrawRect r) { KESTRA_DRAW_FORWARD(DWSetMosaics(handle_, r.left, r.top, r.right, r.bottom)); }
int CDraw::SetRClickPt(int x, int y) { KESTRA_DRAW_FORWARD(DWSetRClickPt(handle_, x, y)); }
int CDraw::UpdateMosaics(int add) { KESTRA_DRAW_FORWARD(DWUpdateMosaics(handle_, add)); }
int CDraw::SetOffsetStart(int pressed, int x, int y) {
  KESTRA_DRAW_FORWARD(DWSetOffsetStart(handle_, pressed, x, y));
}
int CDraw::SetOffsetEnd(int x, int y) { KESTRA_DRAW_FORWARD(DWSetOffsetEnd(handle_, x, y)); }
int CDraw::SplitScreen(int value) { KESTRA_DRAW_FORWARD(SplitScreen(handle_, value)); }

#undef KESTRA_DRAW_FORWARD

}  // namespace kestra
