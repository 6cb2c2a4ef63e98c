// A YV12 frame held in exactly sized planes, so AddressSanitizer sees any read or write past them.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "FrameProcess.h"

namespace glimmet::test {

struct Yv12Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;

  // The defaults are black in video-range YUV. v takes its size from u, so u must stay declared
  // before v.
  Yv12Frame(int w, int h, std::uint8_t yv = 16, std::uint8_t uv = 128, std::uint8_t vv = 128)
      : width(w),
        height(h),
        y(std::size_t(w) * h, yv),
        u(std::size_t(ChromaSize(w)) * ChromaSize(h), uv),
        v(u.size(), vv) {}

  int ChromaWidth() const { return ChromaSize(width); }
  int ChromaHeight() const { return ChromaSize(height); }
  // The pointers are borrowed from the vectors and stay good only while the frame lives and its
  // planes are not resized. Rows have no padding, so the strides are the plane widths.
  Yv12View View() const { return {y.data(), u.data(), v.data(), width, ChromaWidth()}; }
  Yv12Target Target() { return {y.data(), u.data(), v.data(), width, ChromaWidth()}; }

  std::uint8_t& Y(int col, int row) { return y[std::size_t(row) * width + col]; }
  // Takes chroma coordinates, not luma ones.
  std::uint8_t& U(int col, int row) { return u[std::size_t(row) * ChromaWidth() + col]; }
  std::uint8_t& V(int col, int row) { return v[std::size_t(row) * ChromaWidth() + col]; }

  // The same seed gives the same frame, so a failure can be repeated.
  void Randomise(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = std::uint8_t(byte(rng));
  }
};

}  // namespace glimmet::test
