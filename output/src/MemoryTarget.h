// The render target in memory that tests and tools draw into.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "glimmet/Glimmet.h"

namespace glimmet {

class MemoryTarget {
 public:
  MemoryTarget(int width, int height);
  GlimmetRenderTarget* Target() { return &target_; }
  // The memory target behind a render target, or null for any other target.
  static MemoryTarget* From(GlimmetRenderTarget* target);

  void Resize(int width, int height);
  void SetPresentResult(int result);
  int Pictures(int* frames);
  int CopyPicture(std::uint8_t* out, int bytes, int* width, int* height);
  int CopyFrame(std::uint8_t* out, int bytes, int* width, int* height);

 private:
  static void Size(void* user, std::int32_t* width, std::int32_t* height);
  static std::int32_t Present(void* user, const GlimmetPicture* picture);
  static void Frame(void* user, const GlimmetYv12Planes* planes);

  GlimmetRenderTarget target_;
  std::mutex mutex_;
  int width_;
  int height_;
  int presentResult_ = 0;
  int pictures_ = 0;
  int frames_ = 0;
  std::vector<std::uint8_t> picture_;
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  std::vector<std::uint8_t> frame_;
  int frameWidth_ = 0;
  int frameHeight_ = 0;
};

}  // namespace glimmet
