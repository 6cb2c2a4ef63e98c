/*
 * Copies the pictures and planes that arrive through a table of static callbacks into packed
 * buffers, which tests read back. Each callback recovers its object from the user pointer. One
 * mutex guards the size, the answer, the counters and both images, so drawing and reading may
 * happen on different threads, and readers get copies.
 */
#include "testsupport/MemoryTarget.h"

#include <cstddef>
#include <cstring>

namespace testsupport {

// The table holds this as its user pointer, so the object must outlive any use of the handle.
MemoryTarget::MemoryTarget(int width, int height)
    : target_{GLIMMET_RENDER_TARGET_MAGIC, GLIMMET_RENDER_TARGET_VERSION, &Size, &Present, &Frame, this},
      width_(width),
      height_(height) {}

void MemoryTarget::Resize(int width, int height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

void MemoryTarget::SetPresentResult(int result) {
  std::lock_guard lock(mutex_);
  presentResult_ = result;
}

int MemoryTarget::Pictures(int* frames) const {
  std::lock_guard lock(mutex_);
  // Both counts are read under one lock, so they belong to the same moment.
  if (frames) *frames = frames_;
  return pictures_;
}

MemoryTarget::Image MemoryTarget::LastPicture() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

MemoryTarget::Image MemoryTarget::LastFrame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

void MemoryTarget::Size(void* user, std::int32_t* width, std::int32_t* height) {
  auto* self = static_cast<MemoryTarget*>(user);
  std::lock_guard lock(self->mutex_);
  *width = self->width_;
  *height = self->height_;
}

std::int32_t MemoryTarget::Present(void* user, const GlimmetPicture* picture) {
  auto* self = static_cast<MemoryTarget*>(user);
  std::lock_guard lock(self->mutex_);
  // A refused picture is not counted and leaves the previous image in place.
  if (self->presentResult_ != 0) return self->presentResult_;
  const std::size_t row = std::size_t(picture->width) * 4;
  Image& out = self->picture_;
  out.bytes.resize(row * picture->height);
  for (int y = 0; y < picture->height; ++y)
    std::memcpy(out.bytes.data() + row * y, picture->pixels + std::ptrdiff_t(y) * picture->stride, row);
  out.width = picture->width;
  out.height = picture->height;
  ++self->pictures_;
  return 0;
}

void MemoryTarget::Frame(void* user, const GlimmetYv12Planes* planes) {
  auto* self = static_cast<MemoryTarget*>(user);
  std::lock_guard lock(self->mutex_);
  const int w = planes->width;
  const int h = planes->height;
  // Halves round up: a 5x3 frame has 3x2 chroma planes, giving 15 + 2 * 6 = 27 bytes.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  Image& frame = self->frame_;
  frame.bytes.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
  std::uint8_t* out = frame.bytes.data();
  for (int r = 0; r < h; ++r, out += w) std::memcpy(out, planes->y + std::ptrdiff_t(r) * planes->yPitch, w);
  // out continues where luma ended, so this order fixes the layout.
  for (const std::uint8_t* plane : {planes->u, planes->v})
    for (int r = 0; r < ch; ++r, out += cw) std::memcpy(out, plane + std::ptrdiff_t(r) * planes->uvPitch, cw);
  frame.width = w;
  frame.height = h;
  ++self->frames_;
}

}  // namespace testsupport
