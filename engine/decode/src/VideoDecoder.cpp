/*
 * Turns compressed video into padded 4:2:0 pictures, keeps a copy of the latest one, draws it and
 * passes it to a callback. The two decoder classes, one over libavcodec and one over the IHW265D
 * kit, hand each decoded picture to FrameReady in the base class, which converts, sets the size,
 * copies, draws and calls back in that order. copyLock_ guards the kept copy and drawLock_ the
 * drawer; code that holds both takes copyLock_ first. The libavcodec decoder opens itself on the
 * first Decode, while the kit decoder returns 0 until Open has succeeded.
 */
#include "decode/VideoDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Hi265Kit.h"
#include "base/TimeUtil.h"
#include "compat/Sync.h"
#include "compat/Trace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace kestra {
namespace {

constexpr std::uint32_t kDrawIntervalMs = 16;

// Multiples of 4 keep the halved chroma sizes exact: 1080 stays 1080, while 1082 becomes 1084 with
// a chroma size of 542.
int RoundUp4(int v) { return (v + 3) & ~3; }

// Full-range (JPEG) 4:2:0 goes through the converter too: the copy is studio range throughout.
bool IsYuv420(int format) { return format == AV_PIX_FMT_YUV420P; }

// Copies a w x h plane into a W x H one, repeating the last column and row over the rest.
void CopyPlanePadded(std::uint8_t* dst, int W, int H, const std::uint8_t* src, std::ptrdiff_t pitch, int w, int h) {
  // Needs 1 <= w <= W and 1 <= h <= H, because the padding reads column w - 1 and row h - 1.
  // FrameReady turns away sizes of zero or less before it gets here.
  for (int r = 0; r < h; ++r) {
    std::uint8_t* row = dst + static_cast<std::ptrdiff_t>(r) * W;
    std::memcpy(row, src + r * pitch, static_cast<size_t>(w));
    if (W > w) std::memset(row + w, row[w - 1], static_cast<size_t>(W - w));
  }
  // Runs after the loop above, so row h - 1 already has its right-hand padding when it is repeated
  // downwards.
  for (int r = h; r < H; ++r)
    std::memcpy(dst + static_cast<std::ptrdiff_t>(r) * W, dst + static_cast<std::ptrdiff_t>(h - 1) * W, static_cast<size_t>(W));
}

// Borrows the frame's planes without copying them, so the result is valid only until
// av_frame_unref. Decode lets FrameReady finish before it unrefs the frame.
DecodedPicture FromFrame(const AVFrame* f) {
  DecodedPicture p;
  for (int i = 0; i < 3; ++i) {
    p.plane[i] = f->data[i];
    p.pitch[i] = f->linesize[i];
  }
  p.width = f->width;
  p.height = f->height;
  p.format = f->format;
  return p;
}

void Trace(const char* text) { compat::OutputDebugString(text); }

}  // namespace

// ---- CVDEC ---------------------------------------------------------------------------------------

CVDEC::CVDEC() = default;

CVDEC::~CVDEC() { sws_freeContext(sws_); }

void CVDEC::SetDraw(CDraw* draw) {
  CAutoLock lock(&drawLock_);
  draw_ = draw;
}

void CVDEC::SetOwner(CVDECOwner* owner) { owner_ = owner; }

// The callback and its context change together under the lock that FrameReady holds while calling,
// so a call can't pair a new callback with an old context.
void CVDEC::SetPictureCB(VDecPictureCB callback, void* context) {
  CAutoLock lock(&copyLock_);
  callback_ = callback;
  callbackContext_ = context;
}

// Returns true while the input has to be dropped. Type 0 ends the wait and is itself let through;
// after that the other types pass too, as long as awaitKey_ stays false.
bool CVDEC::AwaitingKey(int type) {
  if (!awaitKey_) return false;
  if (type != 0) return true;
  awaitKey_ = false;
  return false;
}

void CVDEC::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  // Posted before drawLock_ is taken, so the owner is not called with that lock held.
  if (owner_) owner_->PostSizeMessage(width, height);
  CAutoLock lock(&drawLock_);
  if (draw_) draw_->InitDraw(width, height);
  setUp_ = true;
}

// Changes the pixel format only, not the size. The result points into converted_, which the next
// conversion overwrites, so it has to be used up first; FrameReady copies it straight away.
bool CVDEC::ConvertToYuv420(const DecodedPicture& p, DecodedPicture* out) {
  // Chroma sizes round up so that odd pictures keep their last column and row: 5 x 3 luma has 3 x
  // 2 chroma, which makes 15 + 6 + 6 = 27 bytes.
  const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  // Returns the same context while the parameters stay the same and otherwise frees it and makes
  // another, so the result must be stored back in sws_.
  sws_ = sws_getCachedContext(sws_, p.width, p.height, static_cast<AVPixelFormat>(p.format), p.width, p.height,
                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  try {
    converted_.resize(static_cast<size_t>(p.width) * p.height + 2 * static_cast<size_t>(cw) * ch);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint8_t* planes[4] = {converted_.data(), converted_.data() + static_cast<size_t>(p.width) * p.height,
                             converted_.data() + static_cast<size_t>(p.width) * p.height + static_cast<size_t>(cw) * ch,
                             nullptr};
  int pitches[4] = {p.width, cw, cw, 0};
  const int srcPitch[4] = {p.pitch[0], p.pitch[1], p.pitch[2], 0};
  const std::uint8_t* const src[4] = {p.plane[0], p.plane[1], p.plane[2], nullptr};
  if (sws_scale(sws_, src, srcPitch, 0, p.height, planes, pitches) != p.height) return false;
  *out = p;
  out->format = AV_PIX_FMT_YUV420P;
  for (int i = 0; i < 3; ++i) {
    out->plane[i] = planes[i];
    out->pitch[i] = pitches[i];
  }
  return true;
}

// The caller holds copyLock_. The buffer and the three plane pointers are kept while the padded
// size stays the same.
bool CVDEC::CopyPicture(const DecodedPicture& p) {
  const int W = RoundUp4(p.width), H = RoundUp4(p.height);
  if (copy_.empty() || copyWidth_ != W || copyHeight_ != H) {
    try {
      // Exact because both sides are multiples of 4: 1920 x 1080 takes 3110400 bytes, 2073600 for
      // luma and 518400 for each chroma plane.
      copy_.assign(static_cast<size_t>(W) * H * 3 / 2, 0);
    } catch (const std::bad_alloc&) {
      // Leaves the copy empty and the pointers null, the state that Redraw and the snapshot
      // methods test for.
      copy_.clear();
      copyWidth_ = copyHeight_ = 0;
      copyY_ = copyU_ = copyV_ = nullptr;
      return false;
    }
    copyWidth_ = W;
    copyHeight_ = H;
    copyY_ = copy_.data();
    copyU_ = copyY_ + static_cast<size_t>(W) * H;
    copyV_ = copyU_ + static_cast<size_t>(W / 2) * (H / 2);
  }
  CopyPlanePadded(copyY_, W, H, p.plane[0], p.pitch[0], p.width, p.height);
  const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  CopyPlanePadded(copyU_, W / 2, H / 2, p.plane[1], p.pitch[1], cw, ch);
  CopyPlanePadded(copyV_, W / 2, H / 2, p.plane[2], p.pitch[2], cw, ch);
  return true;
}

// Returns 1 once the picture is in the kept copy, whether or not it was drawn. The key and show
// arguments decide only about drawing.
int CVDEC::FrameReady(int key, const DecodedPicture& picture, std::int64_t time, int reserved, int show) {
  if (picture.width <= 0 || picture.height <= 0 || !picture.plane[0]) return 0;
  DecodedPicture p = picture;
  if (IsYuv420(p.format)) {
    if (!p.plane[1] || !p.plane[2]) return 0;
  } else if (!ConvertToYuv420(picture, &p)) {
    return 0;
  }

  const int W = RoundUp4(p.width), H = RoundUp4(p.height);
  if (!setUp_) {
    SetSize(W, H);
  } else if (W != width_ || H != height_) {
    {
      // The inner braces release drawLock_ before SetSize takes it.
      CAutoLock lock(&drawLock_);
      if (draw_) draw_->FreeDraw();
      setUp_ = false;
    }
    SetSize(W, H);
  }

  // Drawing reads the kept copy rather than the decoder's planes, which end at the real size.
  CAutoLock copyLock(&copyLock_);
  if (!CopyPicture(p)) return 0;
  {
    CAutoLock drawLock(&drawLock_);
    // A picture skipped by this test has still been copied and still goes to the callback.
    if (setUp_ && draw_ && (key || show) && IsTickElapsed(&lastDraw_, kDrawIntervalMs)) {
      if (draw_->DrawYUV420(copyY_, W, copyU_, copyV_, W / 2, reserved, time) != 0) {
        // Clearing setUp_ makes the next picture go through SetSize, which calls InitDraw again.
        draw_->FreeDraw();
        setUp_ = false;
      }
      lastDraw_ = compat::GetTickCount();
    }
  }
  // Called with copyLock_ held, so the planes can't change during the call. They belong to copy_,
  // and a later picture overwrites them.
  if (callback_) callback_(copyY_, W, copyU_, copyV_, W / 2, W, H, time, reserved, callbackContext_);
  return 1;
}

int CVDEC::Redraw() {
  CAutoLock copyLock(&copyLock_);
  if (!setUp_ || copy_.empty()) return 0;
  CAutoLock drawLock(&drawLock_);
  if (!draw_) return 0;
  return draw_->DrawYUV420(copyY_, copyWidth_, copyU_, copyV_, copyWidth_ / 2, 1, 0) == 0 ? 1 : 0;
}

// ---- CVDECH264 -----------------------------------------------------------------------------------

CVDECH264::CVDECH264(bool h265) : h265_(h265) {}

CVDECH264::~CVDECH264() { Close(); }

int CVDECH264::Open(int) {
  if (ready_) return 1;
  const AVCodec* codec = avcodec_find_decoder(h265_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (codec) {
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  if (context_ && frame_ && packet_) {
    // One thread: frame threading holds pictures back, and the key frame after a seek must show at once.
    context_->thread_count = 1;
    if (avcodec_open2(context_, codec, nullptr) == 0) {
      opened_ = ready_ = true;
      return 1;
    }
  }
  // Frees whichever of the three objects were allocated; the libav free functions accept null.
  Close();
  return 0;
}

int CVDECH264::Decode(int type, const std::uint8_t* data, int length, std::int64_t time, int show) {
  Open(0);
  if (!ready_) return 0;
  if (AwaitingKey(type)) return 0;
  if (!data || length <= 0) return 0;
  try {
    // libavcodec may read past the end of the data, so the input is copied into a buffer with the
    // zeroed padding it requires.
    input_.resize(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::memcpy(input_.data(), data, static_cast<size_t>(length));
  std::memset(input_.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = input_.data();
  packet_->size = length;
  packet_->pts = time;
  const int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (sent < 0 && sent != AVERROR(EAGAIN)) return 0;
  int shown = 0;
  while (avcodec_receive_frame(context_, frame_) == 0) {
    // The frame carries the time of its own packet, which can differ from this call's time when
    // pictures are reordered.
    const std::int64_t t = frame_->pts == AV_NOPTS_VALUE ? time : frame_->pts;
    if (FrameReady(frame_->key_frame, FromFrame(frame_), t, 0, show)) shown = 1;
    av_frame_unref(frame_);
  }
  return shown;
}

int CVDECH264::Close() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  input_.clear();
  opened_ = ready_ = false;
  return 1;
}

// ---- CVDECHi265 ----------------------------------------------------------------------------------

namespace {
void* KitMalloc(std::uint32_t, std::size_t size) { return std::malloc(size); }
void KitFree(std::uint32_t, void* p) { std::free(p); }
void KitLog(std::uint32_t, int, const char*) {}
}  // namespace

CVDECHi265::~CVDECHi265() { Close(); }

int CVDECHi265::Open(int) {
  if (kit_) return 1;
  IHW265D_INIT_PARAM param{};
  param.uiChannelID = 0;
  param.iMaxWidth = 1920;
  param.iMaxHeight = 1088;
  param.iMaxRefNum = 4;
  param.eThreadType = 1;
  param.eOutputOrder = 1;
  param.MallocFxn = KitMalloc;
  param.FreeFxn = KitFree;
  param.LogFxn = KitLog;
  const int rc = IHW265D_Create(&kit_, &param);
  char line[96];
  std::snprintf(line, sizeof line, "CVDECHi265::InitDecoder IHW265D_Create:%d", rc);
  Trace(line);
  // kit_ doubles as the open flag, so it must be null after a failed creation.
  if (rc != IHW265D_OK) kit_ = nullptr;
  return kit_ ? 1 : 0;
}

int CVDECHi265::Decode(int type, const std::uint8_t* data, int length, std::int64_t time, int show) {
  if (!kit_ || AwaitingKey(type)) return 0;
  if (!data || length <= 0) return 0;
  IH265DEC_INARGS in{data, static_cast<std::uint32_t>(length), static_cast<std::uint64_t>(time / 1000)};
  IH265DEC_OUTARGS out{};
  if (IHW265D_DecodeFrame(kit_, &in, &out) != IHW265D_OK) {
    // Clears whatever the failed call left in the output before the second entry point gets the
    // same input.
    std::memset(&out, 0, sizeof out);
    if (IHW265D_Decode(kit_, &in, &out) != IHW265D_OK) return 0;
  }
  if (out.eDecodeStatus != IH265D_DECODE_PICTURE) return 0;
  DecodedPicture p;
  for (int i = 0; i < 3; ++i) p.plane[i] = out.pucOutYUV[i];
  p.pitch[0] = static_cast<int>(out.uiYStride);
  p.pitch[1] = p.pitch[2] = static_cast<int>(out.uiUVStride);
  p.width = static_cast<int>(out.uiDecWidth);
  p.height = static_cast<int>(out.uiDecHeight);
  p.format = out.iPixelFormat;
  return FrameReady(out.bKeyFrame, p, time, 0, show);
}

int CVDECHi265::Close() {
  if (kit_) IHW265D_Delete(kit_);
  kit_ = nullptr;
  return 1;
}

// Codec 3 selects the kit, 4 selects HEVC through libavcodec, and any other value falls to H.264.
// The decoder is returned unopened.
std::unique_ptr<CVDEC> CreateVideoDecoder(int videoCodec) {
  if (videoCodec == 3) return std::make_unique<CVDECHi265>();
  return std::make_unique<CVDECH264>(videoCodec == 4);
}

}  // namespace kestra
