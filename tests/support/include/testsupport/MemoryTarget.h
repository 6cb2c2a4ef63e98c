// A render target in memory for the tests and benchmarks that draw through libglimmet. It keeps the
// last presented picture, the last planes it was given and how many of each it saw. It is a caller's
// target like any other, registered through the public contract: the library knows nothing of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "glimmet/Glimmet.h"

namespace testsupport {

class MemoryTarget {
 public:
  // The size starts as given and changes only through Resize.
  MemoryTarget(int width, int height);
  MemoryTarget(const MemoryTarget&) = delete;
  MemoryTarget& operator=(const MemoryTarget&) = delete;

  // The handle to give libglimmet (and KESTRA_OpenFile) as the window.
  HWND get() const { return const_cast<GlimmetRenderTarget*>(&target_); }

  void Resize(int width, int height);
  // What `present` answers from now on (0 accepts the pictures).
  void SetPresentResult(int result);

  // Pictures presented so far; the frames seen so far into *frames when given.
  int Pictures(int* frames = nullptr) const;

  struct Image {
    std::vector<std::uint8_t> bytes;
    int width = 0;
    int height = 0;
  };
  // The last picture as rows of width * 4 bytes (empty before the first one).
  Image LastPicture() const;
  // The last frame's planes: Y, then U, then V, each without padding.
  Image LastFrame() const;

 private:
  static void Size(void* user, std::int32_t* width, std::int32_t* height);
  static std::int32_t Present(void* user, const GlimmetPicture* picture);
  static void Frame(void* user, const GlimmetYv12Planes* planes);

  GlimmetRenderTarget target_;
  mutable std::mutex mutex_;
  int width_;
  int height_;
  int presentResult_ = 0;
  int pictures_ = 0;
  int frames_ = 0;
  Image picture_;
  Image frame_;
};

}  // namespace testsupport
