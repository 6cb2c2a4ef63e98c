// A B,G,R,X picture that the displayers compose into, and the scaling into it (libswscale).
#pragma once

#include <cstdint>
#include <memory>

#include "FrameProcess.h"
#include "glimmet/Glimmet.h"

struct SwsContext;

namespace glimmet {

// Where the picture goes inside a target of the given size: all of it, or, with `keepAspect`, the
// largest centred rectangle of the frame's aspect (height : width for a quarter turn).
PixelRect LetterboxRect(int targetWidth, int targetHeight, int frameWidth, int frameHeight, int flags,
                        bool keepAspect);

class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Sizes the picture; the contents are kept only when the size is unchanged. False when it is too large.
  bool Resize(int width, int height);
  GlimmetPicture Picture() const;
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Fills everything outside `keep` with black.
  void ClearOutside(const PixelRect& keep);
  // Scales and converts a YV12 picture of width x height (studio-range BT.601) into `dest`.
  void DrawYv12(const Yv12View& src, int width, int height, const PixelRect& dest);
  // Scales a part of another picture into `dest`.
  void DrawPicture(const GlimmetPicture& src, const PixelRect& from, const PixelRect& dest);

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> pixels_;
  std::size_t capacity_ = 0;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  SwsContext* yuv_ = nullptr;
  SwsContext* rgb_ = nullptr;
};

}  // namespace glimmet
