// The exported drawing calls: handle checks, then the displayer. Nothing is thrown across this boundary.
#include "DrawHandle.h"
#include "OsdText.h"
#include "compat/Module.h"
#include "compat/Trace.h"
#include "glimmet/Glimmet.h"

using glimmet::BaseDisplayer;
using glimmet::Handles;
using glimmet::Library;

namespace {

// Runs `f` on the displayer of an open handle, pinned for the call; 1 for anything else.
template <typename F>
int WithDisplayer(DrawHandle* handle, F f) noexcept {
  // The function is noexcept, so an exception that left it would end the process; here it becomes
  // result 1.
  try {
    // The pin lives until the result of `f` is known, and a close from another thread waits for
    // that.
    auto pin = Handles().Acquire(handle);
    if (!pin) return 1;
    // Calling the operator by name yields the plain displayer pointer, which is then passed on as
    // a reference.
    return f(*pin.operator->());
  } catch (...) {
    return 1;
  }
}

std::string IniPath() {
  std::string path = compat::ThisModulePath();
  const std::size_t slash = path.rfind('/');
  // Keeps the slash: in "/opt/app/lib.so" it is at 8, so the text from 9 on goes and "/opt/app/"
  // stays. Without a slash all is erased and the bare file name remains, relative to the working
  // directory.
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return path + "libglimmet.ini";
}

}  // namespace

OSTREL_API int WINAPI GLIMMET_Initialize() noexcept {
  try {
    // The settings are applied before the font lookup, so a failure there leaves them in force.
    // The call reports 0 either way.
    glimmet::Initialize(glimmet::ReadDisplaySettings(IniPath()), Library());
    // The font lookup takes a while; done here, it does not hold up a channel's first picture.
    glimmet::OsdFontFile();
  } catch (...) {
  }
  return 0;
}

// Releases nothing: open handles and the library flags stay as they are.
OSTREL_API int WINAPI GLIMMET_UnInitialize() noexcept { return 1; }

// Here 1 means yes, unlike the calls where 0 is success. Before GLIMMET_Initialize the flag is
// still false, so the answer is 1.
OSTREL_API int WINAPI GLIMMET_IsSupport() noexcept { return Library().direct3DUnusable ? 0 : 1; }

OSTREL_API int WINAPI GLIMMET_SetDdrawMode(int flag) noexcept {
  // Read when a handle is opened; handles that are already open keep their displayer.
  Library().ddrawMode = flag != 0;
  return 0;
}

OSTREL_API int WINAPI GLIMMET_DWOpenDraw(DrawHandle** out) noexcept {
  if (!out) return 1;
  try {
    *out = Handles().Open(Library());
  } catch (...) {
    *out = nullptr;
  }
  // Running out of memory, whether reported as null or thrown, ends here as a null handle and
  // result 1.
  return *out ? 0 : 1;
}

OSTREL_API int WINAPI GLIMMET_DWCloseDraw(DrawHandle* handle) noexcept {
  try {
    // Only the address is compared with this thread's pins, so a handle closed earlier can be
    // passed without being read.
    if (Handles().PinnedHere(handle)) {
      // A display or decode callback of this handle's draw: the close would wait for that draw to end.
      compat::OutputDebugString("GLIMMET_DWCloseDraw: refused inside a callback of the handle's own draw");
      return 1;
    }
    // Blocks until the calls other threads have running on this handle return. A second close of
    // the same handle gives 1.
    return Handles().Close(handle) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

OSTREL_API int WINAPI GLIMMET_IsDrawD3D(DrawHandle* handle) noexcept {
  try {
    auto pin = Handles().Acquire(handle);
    // The pin is tested first because an empty one has no handle to go through. A handle that is
    // not open therefore answers 0, the same as a DirectDraw one.
    return pin && pin->IsD3D() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

OSTREL_API int WINAPI GLIMMET_DWSetHwnd(DrawHandle* handle, HWND window) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetHwnd(window); });
}

OSTREL_API int WINAPI GLIMMET_DWSetHwndEx(DrawHandle* handle, HWND window, const RECT* rect,
                                          int drawEnabled) noexcept {
  // Capturing by reference is enough here and below, since WithDisplayer runs the lambda before it
  // returns.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetHwndEx(window, rect, drawEnabled); });
}

OSTREL_API int WINAPI GLIMMET_DWSetIndex(DrawHandle* handle, int index) noexcept {
  // A displayer that does not override this call inherits the base version, which does nothing and
  // reports 0.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetIndex(index); });
}

OSTREL_API int WINAPI GLIMMET_DWInitDraw(DrawHandle* handle, int width, int height, int forceGdi) noexcept {
  // The draw call carries no size, so this one has to come first: later frames are measured by the
  // width and height given here.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.InitDraw(width, height, forceGdi); });
}

OSTREL_API int WINAPI GLIMMET_DWFreeDraw(DrawHandle* handle) noexcept {
  // The handle stays in the table and still has to be closed with GLIMMET_DWCloseDraw.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.FreeDraw(); });
}

OSTREL_API int WINAPI GLIMMET_DWAdjustedWnd(DrawHandle* handle) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.AdjustedWnd(); });
}

OSTREL_API int WINAPI GLIMMET_DWDrawYUV420(DrawHandle* handle, const std::uint8_t* y, int yPitch,
                                           const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                                           int reserved, int timeLow, int timeHigh) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) {
    // Both halves pass through unsigned 32 bits. With timeHigh 1 and timeLow -1 the result is
    // 0x1FFFFFFFF; widened as a signed value, the -1 would set all upper bits and wipe out the
    // high half.
    const std::int64_t time =
        static_cast<std::int64_t>((std::uint64_t(std::uint32_t(timeHigh)) << 32) | std::uint32_t(timeLow));
    // The view wants the three planes first and then the pitches, while the export takes the luma
    // pitch right after the luma plane.
    return d.DrawYUV420({y, u, v, yPitch, uvPitch}, time);
  });
}

OSTREL_API int WINAPI GLIMMET_DWSetOSDText(DrawHandle* handle, int line, const char* text, int x, int y,
                                           int fromBottom, COLORREF colour) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetOSDText(line, text, x, y, fromBottom, colour); });
}

OSTREL_API int WINAPI GLIMMET_DWSetPlayRect(DrawHandle* handle, const RECT* rect) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetPlayRect(rect); });
}

OSTREL_API int WINAPI GLIMMET_DWSetZoom(DrawHandle* handle, int x, int y, int factor) noexcept {
  // At draw time ZoomRect accepts factors 2 to 8 as whole steps and 101 to 799 as hundredths;
  // others show the whole frame. Factor 250 shows 100/250, or 40 percent, of each side.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetZoom(x, y, factor); });
}

OSTREL_API int WINAPI GLIMMET_DWSetMirrorMode(DrawHandle* handle, int flags) noexcept {
  // The flags carry rotation as well as mirroring. If several are set, a turn by 90 wins over 180
  // and 180 over 270, and left-right wins over top-bottom.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetMirrorMode(flags); });
}

OSTREL_API int WINAPI GLIMMET_SetColorParams(DrawHandle* handle, int brightness, int contrast, int saturation,
                                             int hue, int reset) noexcept {
  // Zero is the neutral value of each of the four: with all at zero the samples pass through
  // unchanged.
  return WithDisplayer(handle,
                       [&](BaseDisplayer& d) { return d.SetColorParams(brightness, contrast, saturation, hue, reset); });
}

OSTREL_API int WINAPI GLIMMET_GetColorParams(DrawHandle* handle, int* brightness, int* contrast,
                                             int* saturation, int* hue) noexcept {
  return WithDisplayer(handle,
                       [&](BaseDisplayer& d) { return d.GetColorParams(brightness, contrast, saturation, hue); });
}

OSTREL_API int WINAPI GLIMMET_DWSetMosaics(DrawHandle* handle, int left, int top, int right,
                                           int bottom) noexcept {
  // The frame pipeline takes mosaics in per mille of the frame, so 250 across a 1920 pixel wide
  // frame is pixel 480.
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetMosaics(left, top, right, bottom); });
}

OSTREL_API int WINAPI GLIMMET_DWSetRClickPt(DrawHandle* handle, int x, int y) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetRClickPt(x, y); });
}

OSTREL_API int WINAPI GLIMMET_DWUpdateMosaics(DrawHandle* handle, int add) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.UpdateMosaics(add); });
}

OSTREL_API int WINAPI GLIMMET_DWSetOffsetStart(DrawHandle* handle, int pressed, int x, int y) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetOffsetStart(pressed, x, y); });
}

OSTREL_API int WINAPI GLIMMET_DWSetOffsetEnd(DrawHandle* handle, int x, int y) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetOffsetEnd(x, y); });
}

OSTREL_API int WINAPI GLIMMET_SplitScreen(DrawHandle* handle, int value) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SplitScreen(value); });
}

OSTREL_API int WINAPI GLIMMET_DWSetDisplayCB(DrawHandle* handle, void* user, DrawDisplayCB callback) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetDisplayCB(user, callback); });
}

OSTREL_API int WINAPI GLIMMET_DWSetDecCB(DrawHandle* handle, void* user, DrawDecodeCB callback) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) { return d.SetDecCB(user, callback); });
}

OSTREL_API int WINAPI GLIMMET_InitDxva2Device(DrawHandle* handle, void** device) noexcept {
  return WithDisplayer(handle, [&](BaseDisplayer& d) {
    if (!d.IsD3D()) return 0;  // a Direct3D operation: no effect on the other displayer
    // Cleared before the failure is reported, so the caller does not go on with an old pointer.
    if (device) *device = nullptr;
    return glimmet::kSetupFailed;
  });
}

OSTREL_API int WINAPI GLIMMET_Dxva2RetrieveData(DrawHandle* handle, int, void*) noexcept {
  // The last two arguments are ignored. On a Direct3D handle the call reports failure, and the
  // caller has to pass its frames through GLIMMET_DWDrawYUV420.
  return WithDisplayer(handle, [](BaseDisplayer& d) { return d.IsD3D() ? glimmet::kSetupFailed : 0; });
}
