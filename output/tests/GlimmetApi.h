// The library's exports as a table of function pointers, taken either from the library the test links or
// from a private copy of it loaded from a folder of its own (with its own libglimmet.ini), so tests that
// change the library-wide display flags start from a fresh library.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "YuvFixture.h"
#include "glimmet/Glimmet.h"
#include "testsupport/MemoryTarget.h"
#include "testsupport/PrivateCopy.h"

#define GLIMMET_API_LIST(X)                                                                          \
  X(Initialize) X(UnInitialize) X(IsSupport) X(SetDdrawMode) X(DWOpenDraw) X(DWCloseDraw) X(IsDrawD3D) \
  X(DWSetHwnd) X(DWSetHwndEx) X(DWSetIndex) X(DWInitDraw) X(DWFreeDraw) X(DWAdjustedWnd)             \
  X(DWDrawYUV420) X(DWSetOSDText) X(DWSetPlayRect) X(DWSetZoom) X(DWSetMirrorMode) X(SetColorParams) \
  X(GetColorParams) X(DWSetMosaics) X(DWSetRClickPt) X(DWUpdateMosaics) X(DWSetOffsetStart)          \
  X(DWSetOffsetEnd) X(SplitScreen) X(DWSetDisplayCB) X(DWSetDecCB) X(InitDxva2Device)                \
  X(Dxva2RetrieveData)

namespace glimmet::test {

struct Api {
#define GLIMMET_API_FIELD(name) decltype(&GLIMMET_##name) name = nullptr;
  GLIMMET_API_LIST(GLIMMET_API_FIELD)
#undef GLIMMET_API_FIELD

  static Api Linked() {
    Api api;
#define GLIMMET_API_LINK(name) api.name = &GLIMMET_##name;
    GLIMMET_API_LIST(GLIMMET_API_LINK)
#undef GLIMMET_API_LINK
    return api;
  }
};

// A private copy of libglimmet.so in a temporary folder, with `ini` (if not empty) beside it.
class PrivateLibrary {
 public:
  explicit PrivateLibrary(const std::string& ini = {})
      : copy_(reinterpret_cast<const void*>(&GLIMMET_Initialize), ini) {
#define GLIMMET_API_LOAD(name) api.name = copy_.Symbol<decltype(api.name)>("GLIMMET_" #name);
    GLIMMET_API_LIST(GLIMMET_API_LOAD)
#undef GLIMMET_API_LOAD
  }

  Api api;

 private:
  testsupport::PrivateCopy copy_;
};

// A memory render target and the last picture it took.
class Target : public testsupport::MemoryTarget {
 public:
  using MemoryTarget::MemoryTarget;

  // Refreshes the copy of the last picture; false when there is none.
  bool Grab() {
    Image last = LastPicture();
    if (last.bytes.empty()) return false;
    pixels = std::move(last.bytes);
    width = last.width;
    height = last.height;
    return true;
  }
  // B, G, R of a pixel of the last grabbed picture.
  std::array<int, 3> At(int x, int y) const {
    const std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  int Luma(int x, int y) const {
    const auto c = At(x, y);
    return (c[0] + c[1] + c[2]) / 3;
  }

  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// An open draw handle of one library, closed at the end.
class Handle {
 public:
  explicit Handle(const Api& api) : api_(api) { EXPECT_EQ(api.DWOpenDraw(&handle_), 0); }
  ~Handle() {
    if (handle_) api_.DWCloseDraw(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  DrawHandle* get() const { return handle_; }
  int Draw(const Yv12Frame& f, std::int64_t time = 0) const {
    return api_.DWDrawYUV420(handle_, f.y.data(), f.width, f.u.data(), f.v.data(), f.ChromaWidth(), 0,
                             int(time & 0xFFFFFFFF), int(time >> 32));
  }

 private:
  const Api& api_;
  DrawHandle* handle_ = nullptr;
};

// Display and decode callbacks that try to close the handle whose draw called them.
struct CloseAttempt {
  const Api* api = nullptr;
  DrawHandle* handle = nullptr;
  int calls = 0;
  int result = -7;

  static void CALLBACK FromDisplay(int, HDC, int, int, int, int, int, int, int, void* user) {
    auto* a = static_cast<CloseAttempt*>(user);
    ++a->calls;
    a->result = a->api->DWCloseDraw(a->handle);
  }
  static void CALLBACK FromDecode(void*, int, int, int, int, int, void* user) {
    FromDisplay(0, nullptr, 0, 0, 0, 0, 0, 0, 0, user);
  }
};

}  // namespace glimmet::test
