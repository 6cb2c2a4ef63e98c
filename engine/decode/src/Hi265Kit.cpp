/*
 * Decodes H.265 through libavcodec behind a small handle-based interface. Create builds a context,
 * packet and frame; both decode calls pass through Run, which takes one frame in and gives at most
 * one picture out; Delete frees everything. The planes handed out belong to the handle's own
 * frame, which the next Run releases.
 */
#include "Hi265Kit.h"

#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kestra {
namespace {

struct Kit {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<std::uint8_t> input;
};

// Also used for a half-built kit: the libavcodec free functions accept members that are still
// null.
void Free(Kit* kit) {
  avcodec_free_context(&kit->context);
  av_packet_free(&kit->packet);
  av_frame_free(&kit->frame);
  delete kit;
}

int Run(Kit* kit, const IH265DEC_INARGS* in, IH265DEC_OUTARGS* out) {
  std::memset(out, 0, sizeof *out);
  // Set before the first failure return, so a caller that looks only at the status never finds a
  // picture that is not there.
  out->eDecodeStatus = IH265D_NEED_MORE_BITS;
  if (!in || !in->pStream || in->uiStreamLen == 0) return IHW265D_FAILED;
  kit->input.assign(in->pStream, in->pStream + in->uiStreamLen);
  // libavcodec may read past the end of the data, so a zeroed tail follows it; the packet size
  // below leaves the tail out.
  kit->input.resize(in->uiStreamLen + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  kit->packet->data = kit->input.data();
  kit->packet->size = static_cast<int>(in->uiStreamLen);
  kit->packet->pts = static_cast<std::int64_t>(in->uiTimeStamp);
  const int sent = avcodec_send_packet(kit->context, kit->packet);
  av_packet_unref(kit->packet);
  // EAGAIN means a picture has to be taken out first, so the receive below still runs.
  if (sent < 0 && sent != AVERROR(EAGAIN)) return IHW265D_FAILED;
  av_frame_unref(kit->frame);
  // One picture per call; with single-threaded, in-order output nothing else is waiting.
  if (avcodec_receive_frame(kit->context, kit->frame) < 0) return sent < 0 ? IHW265D_FAILED : IHW265D_OK;
  const AVFrame* f = kit->frame;
  out->eDecodeStatus = IH265D_DECODE_PICTURE;
  out->uiDecWidth = static_cast<std::uint32_t>(f->width);
  out->uiDecHeight = static_cast<std::uint32_t>(f->height);
  out->uiYStride = static_cast<std::uint32_t>(f->linesize[0]);
  out->uiUVStride = static_cast<std::uint32_t>(f->linesize[1]);
  for (int i = 0; i < 3; ++i) out->pucOutYUV[i] = f->data[i];
  out->iPixelFormat = f->format;
  out->bKeyFrame = f->key_frame;
  // A picture without a timestamp takes that of the frame just passed in.
  out->uiTimeStamp = f->pts == AV_NOPTS_VALUE ? in->uiTimeStamp : static_cast<std::uint64_t>(f->pts);
  return IHW265D_OK;
}

}  // namespace

int IHW265D_Create(void** handle, const IHW265D_INIT_PARAM* param) {
  if (!handle || !param) return IHW265D_FAILED;
  *handle = nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return IHW265D_FAILED;
  auto* kit = new (std::nothrow) Kit;
  if (!kit) return IHW265D_FAILED;
  kit->context = avcodec_alloc_context3(codec);
  kit->packet = av_packet_alloc();
  kit->frame = av_frame_alloc();
  if (!kit->context || !kit->packet || !kit->frame) {
    Free(kit);
    return IHW265D_FAILED;
  }
  // Frame threading would delay pictures by some calls, while Run receives only once per frame
  // sent.
  kit->context->thread_count = 1;
  if (avcodec_open2(kit->context, codec, nullptr) < 0) {
    Free(kit);
    return IHW265D_FAILED;
  }
  *handle = kit;
  return IHW265D_OK;
}

int IHW265D_DecodeFrame(void* handle, const IH265DEC_INARGS* in, IH265DEC_OUTARGS* out) {
  if (!handle || !out) return IHW265D_FAILED;
  return Run(static_cast<Kit*>(handle), in, out);
}

int IHW265D_Decode(void* handle, const IH265DEC_INARGS* in, IH265DEC_OUTARGS* out) {
  if (!handle || !out) return IHW265D_FAILED;
  auto* kit = static_cast<Kit*>(handle);
  // Flushing also drops the reference pictures, so what follows can no longer predict from earlier
  // frames.
  avcodec_flush_buffers(kit->context);
  return Run(kit, in, out);
}

int IHW265D_Delete(void* handle) {
  if (!handle) return IHW265D_FAILED;
  Free(static_cast<Kit*>(handle));
  return IHW265D_OK;
}

}  // namespace kestra
