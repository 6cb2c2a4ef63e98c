/*
 * Draws each frame by copying the shared state under lock_, then processing, scaling and
 * presenting from that copy after releasing it, while drawLock_ keeps draws from overlapping.
 * InitDraw has to accept a size first; a draw before that fails and sets direct3DUnusable.
 */
#include "D3DDisplayer.h"

#include "DrawHandle.h"

namespace glimmet {

int D3DDisplayer::InitDraw(int width, int height, int forceGdi) {
  // A refused size leaves the previous size and readiness as they were.
  if (width <= 0 || height <= 0 || width == 16 || height == 16) return 1;
  if (width > kMaxFrameSide || height > kMaxFrameSide) return kSetupFailed;
  CAutoLock lock(&lock_);
  width_ = width;
  height_ = height;
  ready_ = true;
  return 0;
}

bool D3DDisplayer::IsReady() {
  CAutoLock lock(&lock_);
  return ready_;
}

void D3DDisplayer::TakeSnapshot() {
  CAutoLock lock(&lock_);
  CopyCommon(snap_);
  snapReady_ = ready_;
}

int D3DDisplayer::DrawYUV420(const Yv12View& frame, std::int64_t) {
  CAutoLock draw(&drawLock_);
  TakeSnapshot();
  if (!snapReady_) return Failed(kNotReady);
  if (!PlanesFit(frame, snap_.width)) return 1;
  ShowFrame(snap_.target, frame, snap_.width, snap_.height);
  int targetWidth = 0, targetHeight = 0;
  // With no target to measure, the frame counts as drawn and nothing is composed.
  if (!TargetSize(snap_.target, &targetWidth, &targetHeight)) return 0;
  // A target too large to compose for fails this draw; it says nothing about the way of drawing.
  if (!canvas_.Resize(targetWidth, targetHeight)) return kDeviceLost;

  const Shown shown = Process(frame, snap_.width, snap_.height);
  const PixelRect dest = LetterboxRect(targetWidth, targetHeight, snap_.width, snap_.height, view_.flags,
                                       (view_.flags & kKeepAspect) != 0);
  canvas_.ClearOutside(dest);
  canvas_.DrawYv12(shown.view, shown.width, shown.height, dest);
  osd_.Draw(canvas_, dest, snap_.width, snap_.height, view_.text);
  return Present(snap_.target) ? 0 : Failed(kDeviceLost);
}

// Reached only by a draw before InitDraw and by a failed present; planes that do not fit return 1
// without setting the flag.
int D3DDisplayer::Failed(int result) {
  library_.direct3DUnusable = true;
  return result;
}

}  // namespace glimmet
