/*
 * Keeps the latest presented picture and the latest frame in memory, so that they can be read back
 * after drawing. The renderer reaches the object through the C callbacks in target_, whose user
 * pointer leads back to it, while its owner uses the member functions. Both sides take the same
 * mutex, so sizes, pixels and counters change together. Present and Frame store rows without
 * padding, and the copy functions hand those bytes out.
 */
#include "MemoryTarget.h"

#include <algorithm>
#include <cstring>

#include "FrameProcess.h"

namespace glimmet {

// The table holds this, so the object must stay at its address for as long as a renderer may use
// the table.
MemoryTarget::MemoryTarget(int width, int height)
    : target_{GLIMMET_RENDER_TARGET_MAGIC, GLIMMET_RENDER_TARGET_VERSION, &Size, &Present, &Frame, this},
      width_(width),
      height_(height) {}

MemoryTarget* MemoryTarget::From(GlimmetRenderTarget* target) {
  // The address of Present identifies the tables built by this class; only then may user be cast.
  if (!target || target->magic != GLIMMET_RENDER_TARGET_MAGIC || target->present != &Present) return nullptr;
  return static_cast<MemoryTarget*>(target->user);
}

// Changes only what Size reports; a stored picture keeps its own dimensions.
void MemoryTarget::Resize(int width, int height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

void MemoryTarget::SetPresentResult(int result) {
  std::lock_guard lock(mutex_);
  presentResult_ = result;
}

int MemoryTarget::Pictures(int* frames) {
  std::lock_guard lock(mutex_);
  if (frames) *frames = frames_;
  return pictures_;
}

namespace {

int CopyOut(const std::vector<std::uint8_t>& from, int w, int h, std::uint8_t* out, int bytes, int* width,
            int* height) {
  if (width) *width = w;
  if (height) *height = h;
  // The result is an int, so a larger buffer gives -1, with width and height already set.
  if (from.size() > std::size_t(INT32_MAX)) return -1;
  // A null or short buffer is left untouched, yet the needed size is still returned, so a caller
  // can ask first and copy in a second call.
  if (out && bytes >= static_cast<int>(from.size())) std::memcpy(out, from.data(), from.size());
  return static_cast<int>(from.size());
}

}  // namespace

int MemoryTarget::CopyPicture(std::uint8_t* out, int bytes, int* width, int* height) {
  std::lock_guard lock(mutex_);
  return CopyOut(picture_, pictureWidth_, pictureHeight_, out, bytes, width, height);
}

int MemoryTarget::CopyFrame(std::uint8_t* out, int bytes, int* width, int* height) {
  std::lock_guard lock(mutex_);
  return CopyOut(frame_, frameWidth_, frameHeight_, out, bytes, width, height);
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
  // A set result refuses the picture before anything is stored: the previous picture and the count
  // stay.
  if (self->presentResult_ != 0) return self->presentResult_;
  const std::size_t row = std::size_t(picture->width) * 4;
  self->picture_.resize(row * picture->height);
  // Four bytes per pixel; the source stride may exceed the row, the stored rows are packed.
  for (int y = 0; y < picture->height; ++y)
    std::memcpy(self->picture_.data() + row * y, picture->pixels + std::ptrdiff_t(y) * picture->stride, row);
  self->pictureWidth_ = picture->width;
  self->pictureHeight_ = picture->height;
  ++self->pictures_;
  return 0;
}

void MemoryTarget::Frame(void* user, const GlimmetYv12Planes* planes) {
  auto* self = static_cast<MemoryTarget*>(user);
  std::lock_guard lock(self->mutex_);
  const int w = planes->width;
  const int h = planes->height;
  const int cw = ChromaSize(w);
  const int ch = ChromaSize(h);
  // Odd sizes round chroma up: 5x3 takes 15 luma bytes and two planes of 3x2, 27 in all.
  self->frame_.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
  std::uint8_t* out = self->frame_.data();
  for (int r = 0; r < h; ++r, out += w) std::memcpy(out, planes->y + std::ptrdiff_t(r) * planes->yPitch, w);
  // U is stored before V, both directly after the luma.
  for (const std::uint8_t* plane : {planes->u, planes->v})
    for (int r = 0; r < ch; ++r, out += cw) std::memcpy(out, plane + std::ptrdiff_t(r) * planes->uvPitch, cw);
  self->frameWidth_ = w;
  self->frameHeight_ = h;
  ++self->frames_;
}

}  // namespace glimmet
