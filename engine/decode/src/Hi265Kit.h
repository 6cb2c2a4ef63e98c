// The H.265 decoder kit the second decoder is written against, over libavcodec's HEVC decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestra {

enum { IHW265D_OK = 0, IHW265D_FAILED = -1 };
enum { IH265D_DECODE_PICTURE = 0, IH265D_NEED_MORE_BITS = 1 };

struct IHW265D_INIT_PARAM {
  std::uint32_t uiChannelID;
  std::int32_t iMaxWidth;
  std::int32_t iMaxHeight;
  std::int32_t iMaxRefNum;
  std::int32_t eThreadType;
  std::int32_t eOutputOrder;  // 1: display order
  void* (*MallocFxn)(std::uint32_t channel, std::size_t size);
  void (*FreeFxn)(std::uint32_t channel, void* p);
  void (*LogFxn)(std::uint32_t channel, int level, const char* text);
};

struct IH265DEC_INARGS {
  const std::uint8_t* pStream;
  std::uint32_t uiStreamLen;
  std::uint64_t uiTimeStamp;  // milliseconds
};

// Planes stay valid until the next call on the same decoder.
struct IH265DEC_OUTARGS {
  std::int32_t eDecodeStatus;
  std::uint32_t uiDecWidth;
  std::uint32_t uiDecHeight;
  std::uint32_t uiYStride;
  std::uint32_t uiUVStride;
  const std::uint8_t* pucOutYUV[3];
  std::int32_t iPixelFormat;  // an AVPixelFormat; 8-bit 4:2:0 for ordinary streams
  std::int32_t bKeyFrame;
  std::uint64_t uiTimeStamp;
};

int IHW265D_Create(void** handle, const IHW265D_INIT_PARAM* param);
int IHW265D_DecodeFrame(void* handle, const IH265DEC_INARGS* in, IH265DEC_OUTARGS* out);
// A second attempt after a failed frame: starts from a clean decoder state.
int IHW265D_Decode(void* handle, const IH265DEC_INARGS* in, IH265DEC_OUTARGS* out);
int IHW265D_Delete(void* handle);

}  // namespace kestra
