// CXvidEncore: one MPEG-4 Part 2 encoder for re-encoded exports (25 frames a second, a key frame at
// least every 250 frames, quality level 4).
#pragma once

#include <cstdint>

namespace kestra {

class CXvidEncore {
 public:
  CXvidEncore() = default;
  virtual ~CXvidEncore();
  CXvidEncore(const CXvidEncore&) = delete;
  CXvidEncore& operator=(const CXvidEncore&) = delete;

  // 0 when an encoder already exists or Xvid refuses; 1 when one was created.
  int Create(int width, int height);
  // Encodes one picture (Y, U, V planes one after the other; null flushes) into `out` of outSize
  // bytes, which must hold twice the raw picture and 4096 bytes more. *length is Xvid's result: the bytes written, negative on error. 0 without an encoder.
  int Encode(const std::uint8_t* picture, int yPitch, std::uint8_t* out, int outSize, int* keyFrame, int* length);
  // 1 when Xvid destroyed the encoder.
  int Destroy();

 private:
  void* handle_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace kestra
