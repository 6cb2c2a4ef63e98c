/*
 * Turns one framed voice packet at a time into 16-bit samples, with the decoder's state kept in a
 * raw block that the caller owns. A reset writes a marker and the mode into the block and, for
 * G.726, pointers to a libavcodec decoder. Decoding checks the marker, then the frame header, and
 * lets the mode pick the G.711 expansion, the ADPCM loop or libavcodec. Only G.726 carries history
 * from one frame to the next, and only its blocks own heap objects that a release must free.
 */
#include "voice/HiVoice.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr std::uint32_t kMagic = 0x56434F48;  // marks a block that a reset has set up

// Every block starts with this; G.726 blocks carry their codec after it.
struct Header {
  std::uint32_t magic;
  std::int32_t mode;
};
// A reset copies a whole Header into the caller's block, so it has to fit the smallest size
// callers are told to provide.
static_assert(sizeof(Header) <= HI_VOICE_STATE_G711);

struct G726State {
  // Must stay first: ReadHeader expects the marker and mode at the start of either kind of block.
  Header header;
  AVCodecContext* context;
  AVPacket* packet;
  AVFrame* frame;
};
static_assert(sizeof(G726State) <= HI_VOICE_STATE_G726);

enum class Kind { None, Alaw, Ulaw, AdpcmLow, AdpcmHigh, G726 };

Kind KindOf(int mode) {
  switch (mode) {
    case 1: return Kind::Alaw;
    case 2: return Kind::Ulaw;
    case 3: return Kind::AdpcmLow;
    case 35: return Kind::AdpcmHigh;
    case 4: case 5: case 6: case 7:
    case 36: case 37: case 38: case 39: return Kind::G726;
    default: return Kind::None;
  }
}

// The block may be as small as 8 bytes, so only the header is read before the mode is known.
Header ReadHeader(const void* state) {
  // Copied out instead of cast, so the caller's block needs no particular alignment.
  Header h;
  std::memcpy(&h, state, sizeof h);
  return h;
}

const std::int16_t kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole 4-bit code. The halves are equal because bit 3 is only the sign: magnitudes
// 0 to 3 shrink the step, 4 to 7 grow it.
const int kImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// The payload opens with the encoder's state (predictor, step index, a spare byte); every byte
// after it holds two codes.
int DecodeAdpcm(const std::uint8_t* data, int bytes, bool highFirst, std::int16_t* out, int room) {
  // Too short for the encoder state: the frame gives no samples but still counts as decoded.
  if (bytes < 4) return 0;
  int predictor = static_cast<std::int16_t>(data[0] | (data[1] << 8));
  // The byte can hold up to 255, while the step table ends at index 88.
  int index = std::min<int>(data[2], 88);
  int written = 0;
  // Example: predictor 0, index 0 (step 7) and code 7 add 0 + 7 + 3 + 1, so the sample is 11 and
  // the index becomes 8, step 16.
  auto step = [&](int code) {
    const int s = kImaSteps[index];
    int diff = s >> 3;
    if (code & 4) diff += s;
    if (code & 2) diff += s >> 1;
    if (code & 1) diff += s >> 2;
    predictor = std::clamp(code & 8 ? predictor - diff : predictor + diff, -32768, 32767);
    index = std::clamp(index + kImaIndex[code], 0, 88);
    if (written < room) out[written++] = static_cast<std::int16_t>(predictor);
  };
  for (int i = 4; i < bytes; ++i) {
    const int lo = data[i] & 0x0F, hi = data[i] >> 4;
    step(highFirst ? hi : lo);
    step(highFirst ? lo : hi);
  }
  return written;
}

void ReleaseG726(G726State& s) {
  avcodec_free_context(&s.context);
  av_packet_free(&s.packet);
  av_frame_free(&s.frame);
}

int ResetG726(void* state, int mode) {
  G726State s{};
  const bool le = mode >= 36;
  const AVCodec* codec = avcodec_find_decoder(le ? AV_CODEC_ID_ADPCM_G726LE : AV_CODEC_ID_ADPCM_G726);
  if (!codec) return -1;
  s.context = avcodec_alloc_context3(codec);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.context || !s.packet || !s.frame) {
    // Whatever was not allocated is still null from the initialiser, which these free functions
    // accept.
    ReleaseG726(s);
    return -1;
  }
  // Rate, layout and code width must be in place before avcodec_open2, since the decoder sets
  // itself up from them.
  s.context->sample_rate = 8000;
  av_channel_layout_default(&s.context->ch_layout, 1);
  s.context->bits_per_coded_sample = (le ? mode - 36 : mode - 4) + 2;  // 16..40 kbit/s = 2..5 bits
  s.context->thread_count = 1;
  if (avcodec_open2(s.context, codec, nullptr) < 0) {
    ReleaseG726(s);
    return -1;
  }
  // The block is written only once everything has succeeded, so a failed reset leaves it without a
  // marker.
  s.header = {kMagic, mode};
  std::memcpy(state, &s, sizeof s);
  return 0;
}

int DecodeG726(void* state, const std::uint8_t* data, int bytes, std::int16_t* out, int room) {
  G726State s;
  // This copies just the pointers; the codec objects stay shared with the block, so nothing is
  // written back.
  std::memcpy(&s, state, sizeof s);
  s.packet->data = const_cast<std::uint8_t*>(data);
  s.packet->size = bytes;
  const int sent = avcodec_send_packet(s.context, s.packet);
  // The packet only borrowed the caller's bytes and must not point at them after this call.
  s.packet->data = nullptr;
  s.packet->size = 0;
  if (sent < 0) return -1;
  int written = 0;
  // Drains the decoder even when `out` is full, so that it can take the next packet; the surplus
  // samples are dropped.
  while (avcodec_receive_frame(s.context, s.frame) >= 0) {
    const int n = std::min(s.frame->nb_samples, room - written);
    if (n > 0 && s.frame->format == AV_SAMPLE_FMT_S16) {
      std::memcpy(out + written, s.frame->data[0], static_cast<size_t>(n) * 2);
      written += n;
    }
    av_frame_unref(s.frame);
  }
  return written;
}

}  // namespace

namespace voice {

std::int16_t AlawToLinear(std::uint8_t code) {
  // A-law codes travel with alternate bits inverted. Example: 0xD5 becomes 0x80, segment 0 with
  // the sign bit set, giving +8; 0x55 gives -8.
  code ^= 0x55;
  int t = (code & 0x0F) << 4;
  const int seg = (code & 0x70) >> 4;
  if (seg == 0) {
    t += 8;
  } else {
    t += 0x108;
    if (seg > 1) t <<= seg - 1;
  }
  return static_cast<std::int16_t>(code & 0x80 ? t : -t);
}

std::int16_t UlawToLinear(std::uint8_t code) {
  // µ-law codes travel inverted, and 0x84 is the bias. Example: 0xFF becomes 0 and gives 0; 0x00
  // becomes 0xFF, so 252 << 7 = 32256 and the result is -32124.
  code = static_cast<std::uint8_t>(~code);
  int t = ((code & 0x0F) << 3) + 0x84;
  t <<= (code & 0x70) >> 4;
  return static_cast<std::int16_t>(code & 0x80 ? 0x84 - t : t - 0x84);
}

}  // namespace voice

int HI_VOICE_FrameBytes(const std::uint8_t* frame, int available) {
  if (!frame || available < HI_VOICE_HEADER_BYTES) return 0;
  // Example: a length byte of 80 means 160 payload bytes and a frame of 164.
  return frame[2] * 2 + HI_VOICE_HEADER_BYTES;
}

int HI_VOICE_DecReset(void* state, int mode) {
  if (!state) return -1;
  // Releasing first frees an earlier G.726 decoder and clears the marker, so an unsupported mode
  // leaves the block unusable.
  HI_VOICE_DecRelease(state);
  const Kind kind = KindOf(mode);
  if (kind == Kind::None) return -1;
  if (kind == Kind::G726) return ResetG726(state, mode);
  const Header h{kMagic, mode};
  std::memcpy(state, &h, sizeof h);
  return 0;
}

int HI_VOICE_DecodeFrame(void* state, const std::uint8_t* frame, int frameBytes, std::int16_t* out,
                         int* count) {
  if (!state || !frame || !out || !count) return -1;
  // The room is saved before the count is zeroed, so the failures below report 0 samples.
  const int room = std::max(*count, 0);
  *count = 0;
  const Header h = ReadHeader(state);
  if (h.magic != kMagic) return -1;
  const int length = HI_VOICE_FrameBytes(frame, frameBytes);
  // Bytes after the stated length are ignored; a frame cut short is refused.
  if (length == 0 || length > frameBytes || frame[0] != 0x00 || frame[1] != 0x01) return -1;
  const std::uint8_t* payload = frame + HI_VOICE_HEADER_BYTES;
  const int bytes = length - HI_VOICE_HEADER_BYTES;
  int written = 0;
  switch (KindOf(h.mode)) {
    case Kind::Alaw:
    case Kind::Ulaw: {
      const bool alaw = KindOf(h.mode) == Kind::Alaw;
      written = std::min(bytes, room);
      for (int i = 0; i < written; ++i)
        out[i] = alaw ? voice::AlawToLinear(payload[i]) : voice::UlawToLinear(payload[i]);
      break;
    }
    case Kind::AdpcmLow:
    case Kind::AdpcmHigh:
      written = DecodeAdpcm(payload, bytes, KindOf(h.mode) == Kind::AdpcmHigh, out, room);
      break;
    case Kind::G726:
      written = DecodeG726(state, payload, bytes, out, room);
      if (written < 0) return -1;
      break;
    case Kind::None:
      return -1;
  }
  *count = written;
  return 0;
}

void HI_VOICE_DecRelease(void* state) {
  if (!state) return;
  const Header h = ReadHeader(state);
  if (h.magic != kMagic) return;
  if (KindOf(h.mode) == Kind::G726) {
    G726State s;
    std::memcpy(&s, state, sizeof s);
    ReleaseG726(s);
  }
  // Clearing the marker makes a second release do nothing and keeps the old pointers from being
  // used again.
  const Header cleared{};
  std::memcpy(state, &cleared, sizeof cleared);
}
