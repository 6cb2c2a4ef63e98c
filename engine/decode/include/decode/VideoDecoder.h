// Video decoders of a channel: H.264/H.265 frames in, a drawn picture and a kept copy out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/MutexLock.h"
#include "decode/Draw.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kestra {

// The channel that owns a decoder: told of every new picture size.
class CVDECOwner {
 public:
  virtual ~CVDECOwner() = default;
  virtual void PostSizeMessage(int width, int height) = 0;
};

// Called with the kept copy of every decoded picture (under the copy lock).
typedef void (*VDecPictureCB)(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v,
                              int uvPitch, int width, int height, std::int64_t time, int reserved, void* context);

// One decoded picture as a decoder hands it over: planes in the layout of `format` (an AVPixelFormat)
// at the picture's real size.
struct DecodedPicture {
  const std::uint8_t* plane[3] = {};
  int pitch[3] = {};
  int width = 0;
  int height = 0;
  int format = 0;
};

class CVDEC {
 public:
  CVDEC();
  virtual ~CVDEC();
  CVDEC(const CVDEC&) = delete;
  CVDEC& operator=(const CVDEC&) = delete;

  virtual int Open(int unused) = 0;
  // type 0 key frame, 1 other; time in microseconds. 1 when a picture came out.
  virtual int Decode(int type, const std::uint8_t* data, int length, std::int64_t time, int show) = 0;
  virtual int Close() = 0;

  void SetDraw(CDraw* draw);
  void SetOwner(CVDECOwner* owner);
  void SetPictureCB(VDecPictureCB callback, void* context);

  // Draws the kept copy again; 1 when it was drawn.
  int Redraw();
  int CaptureBMP(const char* path);
  int CaptureJPEG(const char* path);

  bool IsDrawSetUp() const { return setUp_.load(); }
  // Size of the current picture, each rounded up to a multiple of 4 (0 before the first picture).
  int Width() const { return width_.load(); }
  int Height() const { return height_.load(); }

 protected:
  bool AwaitingKey(int type);
  int FrameReady(int key, const DecodedPicture& picture, std::int64_t time, int reserved, int show);

 private:
  void SetSize(int width, int height);
  bool CopyPicture(const DecodedPicture& picture);
  bool ConvertToYuv420(const DecodedPicture& picture, DecodedPicture* out);
  // The copy as 24-bit B,G,R rows, bottom row first when `bottomUp`; empty when there is no copy.
  std::vector<std::uint8_t> CopyToBgr(bool bottomUp);

  CMutexLock drawLock_;
  CDraw* draw_ = nullptr;
  bool awaitKey_ = true;
  std::atomic<bool> setUp_{false};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};

  CMutexLock copyLock_;
  VDecPictureCB callback_ = nullptr;
  void* callbackContext_ = nullptr;
  std::vector<std::uint8_t> copy_;
  int copyWidth_ = 0;
  int copyHeight_ = 0;
  std::uint8_t* copyY_ = nullptr;
  std::uint8_t* copyU_ = nullptr;
  std::uint8_t* copyV_ = nullptr;
  // Pictures that are not 8-bit 4:2:0 are converted here first.
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> converted_;

  CVDECOwner* owner_ = nullptr;
  std::uint32_t lastDraw_ = 0;
};

// Over libavcodec: H.264, or H.265 in its H.265 setting.
class CVDECH264 : public CVDEC {
 public:
  explicit CVDECH264(bool h265 = false);
  ~CVDECH264() override;
  int Open(int unused) override;
  int Decode(int type, const std::uint8_t* data, int length, std::int64_t time, int show) override;
  int Close() override;

 private:
  bool h265_;
  bool opened_ = false;
  bool ready_ = false;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> input_;  // the frame with the zeroed tail the bitstream reader needs
};

// Over the H.265 decoder kit.
class CVDECHi265 : public CVDEC {
 public:
  CVDECHi265() = default;
  ~CVDECHi265() override;
  int Open(int unused) override;
  int Decode(int type, const std::uint8_t* data, int length, std::int64_t time, int show) override;
  int Close() override;

 private:
  void* kit_ = nullptr;
};

// The decoder a channel uses for its video codec number.
std::unique_ptr<CVDEC> CreateVideoDecoder(int videoCodec);

}  // namespace kestra
