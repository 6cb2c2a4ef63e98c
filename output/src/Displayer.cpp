/*
 * Holds the part of a draw that does not depend on the kind of displayer. The setters change the
 * state or the target under the displayer's lock; a draw copies both once through CopyCommon and
 * then works on that copy, so a change made while a picture is composed shows in a later one.
 * Process turns the frame into the picture to show, and Present hands over the canvas composed
 * from it. The frame buffer belongs to the draw side and is reused from frame to frame.
 */
#include "Displayer.h"

#include <algorithm>

namespace glimmet {

bool TargetValid(HWND target) {
  // The magic is read before the rest, so the other fields count only for a real target. The frame
  // callback is not required here, which is why ShowFrame tests it itself.
  return target && target->magic == GLIMMET_RENDER_TARGET_MAGIC && target->version >= 1 && target->size &&
         target->present;
}

bool TargetSize(HWND target, int* width, int* height) {
  if (!TargetValid(target)) return false;
  // Starting from zero, a size callback that writes nothing counts as a target without area. The
  // caller's variables are written only on success.
  std::int32_t w = 0, h = 0;
  target->size(target->user, &w, &h);
  if (w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

int BaseDisplayer::SetHwnd(HWND window) {
  CAutoLock lock(&lock_);
  target_ = window;
  return 0;
}

int BaseDisplayer::SetOSDText(int line, const char* text, int x, int y, int fromBottom, COLORREF colour) {
  CAutoLock lock(&lock_);
  state_.SetText(line, text, x, y, fromBottom, colour);
  return 0;
}

int BaseDisplayer::SetMirrorMode(int flags) {
  CAutoLock lock(&lock_);
  // The new flags replace the old ones as a whole, so a caller passes rotation and mirror
  // together.
  state_.flags = flags;
  return 0;
}

int BaseDisplayer::SetZoom(int x, int y, int factor) {
  CAutoLock lock(&lock_);
  return state_.SetZoom(x, y, factor);
}

int BaseDisplayer::SetColorParams(int brightness, int contrast, int saturation, int hue, int reset) {
  CAutoLock lock(&lock_);
  state_.SetColor(brightness, contrast, saturation, hue, reset != 0);
  return 0;
}

int BaseDisplayer::GetColorParams(int* brightness, int* contrast, int* saturation, int* hue) {
  CAutoLock lock(&lock_);
  // Null pointers are skipped. The values that are read come from under one lock, so they belong
  // together.
  if (brightness) *brightness = state_.brightness;
  if (contrast) *contrast = state_.contrast;
  if (saturation) *saturation = state_.saturation;
  if (hue) *hue = state_.hue;
  return 0;
}

int BaseDisplayer::SetMosaics(int left, int top, int right, int bottom) {
  CAutoLock lock(&lock_);
  return state_.SetMosaics(left, top, right, bottom);
}

int BaseDisplayer::SetRClickPt(int x, int y) {
  CAutoLock lock(&lock_);
  return state_.SetRClickPt(x, y);
}

int BaseDisplayer::UpdateMosaics(int add) {
  CAutoLock lock(&lock_);
  return state_.UpdateMosaics(add);
}

int BaseDisplayer::SetOffsetStart(int pressed, int x, int y) {
  CAutoLock lock(&lock_);
  return state_.SetOffsetStart(pressed, x, y);
}

int BaseDisplayer::SetOffsetEnd(int x, int y) {
  CAutoLock lock(&lock_);
  return state_.SetOffsetEnd(x, y);
}

int BaseDisplayer::SplitScreen(int value) {
  CAutoLock lock(&lock_);
  state_.splitScreen = value;
  return 0;
}

ViewState BaseDisplayer::State() {
  CAutoLock lock(&lock_);
  return state_;
}

// Takes no lock itself: the caller holds lock_ for the fields read and drawLock_ for view_.
void BaseDisplayer::CopyCommon(Snapshot& snap) {
  // Copy-assignment reuses the copy's storage, so a steady stream of frames allocates nothing here.
  view_ = state_;
  snap.target = target_;
  snap.width = width_;
  snap.height = height_;
}

bool BaseDisplayer::PlanesFit(const Yv12View& frame, int width) {
  // A negative pitch fails here too. The height cannot be checked from pointers and pitches.
  return frame.y && frame.u && frame.v && frame.yPitch >= width && frame.uvPitch >= ChromaSize(width);
}

void BaseDisplayer::ShowFrame(HWND target, const Yv12View& frame, int width, int height) {
  if (!TargetValid(target) || !target->frame) return;
  const GlimmetYv12Planes planes{frame.y, frame.u, frame.v, frame.yPitch, frame.uvPitch, width, height};
  target->frame(target->user, &planes);
}

BaseDisplayer::Shown BaseDisplayer::Process(const Yv12View& frame, int width, int height) {
  // With plain settings the result points at the caller's own planes and nothing is copied.
  if (view_.Plain()) return {frame, width, height, {0, 0, width, height}};
  const std::size_t luma = std::size_t(width) * height;
  const std::size_t chroma = std::size_t(ChromaSize(width)) * ChromaSize(height);
  // Y, U and V lie one after the other without gaps: 1920x1080 needs 2073600 + 2 * 518400 =
  // 3110400 bytes. The buffer only grows, and the returned view points into it, so it holds until
  // the next call.
  if (surface_.size() < luma + 2 * chroma) surface_.resize(luma + 2 * chroma);
  // The pitch stays the full frame width even when a zoom crop fills only the left part of each
  // row.
  const Yv12Target out{surface_.data(), surface_.data() + luma, surface_.data() + luma + chroma, width,
                       ChromaSize(width)};
  const PixelRect shown = processor_.Process(view_.Context(width, height, frame), out);
  return {{out.y, out.u, out.v, out.yPitch, out.uvPitch}, shown.Width(), shown.Height(), shown};
}

bool BaseDisplayer::Present(HWND target) {
  const GlimmetPicture picture = canvas_.Picture();
  // The target is used unchecked, so it must have passed TargetValid. Its callback answers 0 for a
  // picture it took.
  return target->present(target->user, &picture) == 0;
}

}  // namespace glimmet
