// The displayer of a draw handle: what every displayer offers, the state the user interface changes
// (guarded by the displayer's lock and copied for each draw) and the composition both share: the
// frame pipeline, scaling into the target's picture, the text lines and the hand-over to the target.
#pragma once

#include <cstdint>
#include <vector>

#include "Canvas.h"
#include "FrameProcess.h"
#include "OsdText.h"
#include "ViewState.h"
#include "base/MutexLock.h"
#include "glimmet/Glimmet.h"

namespace glimmet {

// Result codes of the Direct3D displayer.
constexpr int kNotReady = 0x2001;
constexpr int kSetupFailed = 0x2004;
constexpr int kDeviceLost = 0x2FFF;

constexpr int kMaxFrameSide = 16384;

// Whether a window is a render target of a version this library knows.
bool TargetValid(HWND target);
// The target's current size, or false when it is null, not a render target or has no area.
bool TargetSize(HWND target, int* width, int* height);

class BaseDisplayer {
 public:
  virtual ~BaseDisplayer() = default;
  virtual bool IsD3D() const = 0;

  virtual int SetHwnd(HWND window);
  virtual int SetHwndEx(HWND window, const RECT* rect, int drawEnabled) { return 0; }
  virtual int SetIndex(int index) { return 0; }
  virtual int InitDraw(int width, int height, int forceGdi) = 0;
  virtual int FreeDraw() { return 0; }
  virtual int AdjustedWnd() { return 0; }
  // Planes of the frame size given to InitDraw; time in microseconds.
  virtual int DrawYUV420(const Yv12View& frame, std::int64_t time) = 0;
  virtual int SetPlayRect(const RECT* rect) { return 0; }
  virtual int SetDisplayCB(void* user, DrawDisplayCB callback) { return 0; }
  virtual int SetDecCB(void* user, DrawDecodeCB callback) { return 0; }

  int SetOSDText(int line, const char* text, int x, int y, int fromBottom, COLORREF colour);
  int SetMirrorMode(int flags);
  int SetZoom(int x, int y, int factor);
  int SetColorParams(int brightness, int contrast, int saturation, int hue, int reset);
  int GetColorParams(int* brightness, int* contrast, int* saturation, int* hue);
  int SetMosaics(int left, int top, int right, int bottom);
  int SetRClickPt(int x, int y);
  int UpdateMosaics(int add);
  int SetOffsetStart(int pressed, int x, int y);
  int SetOffsetEnd(int x, int y);
  int SplitScreen(int value);

  // A copy of the state, for tests.
  ViewState State();

 protected:
  // What one draw works on: the settings of the moment it started.
  struct Snapshot {
    HWND target = nullptr;
    int width = 0;
    int height = 0;
  };
  // Takes the snapshot; called with the draw lock held.
  virtual void TakeSnapshot() = 0;
  void CopyCommon(Snapshot& snap);
  static bool PlanesFit(const Yv12View& frame, int width);
  // Gives a valid target the frame's planes as they came (its test tap), also while it is hidden.
  static void ShowFrame(HWND target, const Yv12View& frame, int width, int height);
  // Runs the pipeline when the settings need it. Returns the picture that is shown (the zoom crop,
  // rotated and mirrored), which is the frame itself when nothing changes it.
  struct Shown {
    Yv12View view;
    int width = 0;
    int height = 0;
    PixelRect crop;  // the part of the frame it shows
  };
  Shown Process(const Yv12View& frame, int width, int height);
  // Hands the canvas to the target: true when it took it.
  bool Present(HWND target);

  CMutexLock lock_;  // state_, target_ and the subclass's settings
  ViewState state_;
  HWND target_ = nullptr;
  int width_ = 0;
  int height_ = 0;

  CMutexLock drawLock_;  // one draw at a time; everything below
  ViewState view_;       // the draw's copy of state_
  FrameProcessor processor_;
  std::vector<std::uint8_t> surface_;
  Canvas canvas_;
  OsdRenderer osd_;
};

}  // namespace glimmet
