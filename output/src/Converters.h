// The library's three YUV to RGB conversions and the 24-bit BMP writer of the snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FrameProcess.h"

namespace glimmet {

// BT.601 studio range in 13-bit fixed point, B,G,R rows of dstWidth pixels; a negative height reads the
// source bottom-up. Odd sizes convert every pixel. 0, or 1 for null planes or a size below 1.
int Yv12ToRgb24(std::uint8_t* dst, int dstWidth, const Yv12View& src, int width, int height);

// The displayers' converter for BMP snapshots: BT.601 studio range in 16.16 fixed point.
class YUV2RGB {
 public:
  // B,G,R rows written bottom row first, `dstStride` bytes apart.
  void ToBgrBottomUp(const Yv12View& src, int width, int height, std::uint8_t* dst, int dstStride) const;
};

// Full-range conversion to RGB 5-6-5 pixels, `dstPitch` pixels per row.
void Yv12ToRgb565(const Yv12View& src, int width, int height, std::uint16_t* dst, int dstPitch);

// Result codes of the snapshot writer.
constexpr int kBmpOk = 0;
constexpr int kBmpEmptyPath = 0x2002;
constexpr int kBmpFailed = 0x2FFF;

// The whole 24-bit BMP file of a frame: header and rows padded to 4 bytes, bottom row first.
std::vector<std::uint8_t> EncodeBmp(const Yv12View& src, int width, int height);
// Writes EncodeBmp's bytes to `path`; a partial file is removed.
int SaveBmp(const std::string& path, const Yv12View& src, int width, int height);

}  // namespace glimmet
