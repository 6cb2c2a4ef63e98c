// The fallback displayer: surface modes, a source crop, a drawing window inside the target and the two
// callbacks. It composes in software like the Direct3D displayer, so zoom, pan, mosaics, rotation and
// colour behave the same on both.
#pragma once

#include "Displayer.h"

namespace glimmet {

// Surface modes: the bytes the decode callback sees. 3 is GDI, which calls no decode callback.
constexpr int kSurfaceYv12 = 0;
constexpr int kSurfaceUyvy = 1;
constexpr int kSurfaceRgb565 = 2;
constexpr int kSurfaceGdi = 3;

// The crop rectangle (frame pixels) inside a shown picture of the zoom crop `zoom`: cut to it, then
// turned and mirrored as the picture was, its top-left corner on even samples. Empty without overlap.
PixelRect CropInShown(const PixelRect& crop, const PixelRect& zoom, int flags);

class CDirectDraw final : public BaseDisplayer {
 public:
  // `surfaceMode` (0, 1 or 2) is used whenever GDI is not forced.
  explicit CDirectDraw(int surfaceMode);

  bool IsD3D() const override { return false; }
  int SetHwndEx(HWND window, const RECT* rect, int drawEnabled) override;
  int SetIndex(int index) override;
  int InitDraw(int width, int height, int forceGdi) override;
  int FreeDraw() override;
  int AdjustedWnd() override;
  int DrawYUV420(const Yv12View& frame, std::int64_t time) override;
  int SetPlayRect(const RECT* rect) override;
  int SetDisplayCB(void* user, DrawDisplayCB callback) override;
  int SetDecCB(void* user, DrawDecodeCB callback) override;

  int Mode();
  bool HasCrop();

 protected:
  void TakeSnapshot() override;

 private:
  struct Settings {
    int mode = kSurfaceYv12;
    bool initialised = false;
    bool drawEnabled = true;
    bool forceGdi = false;
    int index = 0;
    bool hasCrop = false;
    PixelRect crop;
    bool hasArea = false;
    PixelRect area;  // the part of the target to draw into
  };
  void CallDecode(const Yv12View& frame, int width, int height, std::int64_t time);

  const int surfaceMode_;
  Settings settings_;  // under lock_

  CMutexLock callbackLock_;  // the callbacks and their user values; held while one runs
  DrawDisplayCB display_ = nullptr;
  void* displayUser_ = nullptr;
  DrawDecodeCB decode_ = nullptr;
  void* decodeUser_ = nullptr;

  Snapshot snap_;  // under drawLock_
  Settings snapSettings_;
  std::vector<std::uint8_t> surfaceBytes_;
  Canvas frameCanvas_;
};

}  // namespace glimmet
