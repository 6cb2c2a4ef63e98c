// The YD media parser on any bytes (interleaved RTP and RTSP-style text), fed whole and in pieces
// of the size the first byte gives: both deliveries must give the same records, fault and tail.
#include <cstddef>
#include <cstdint>

#include "FuzzOwner.h"
#include "media/MediaParseYD.h"

namespace {

FuzzRun Feed(const BYTE* data, std::size_t size, std::size_t piece) {
  FuzzOwner owner;
  CMediaParseYD parser(&owner);
  return FeedParser(parser, owner, data, size, piece, CMediaParseRtsp::kHead + CMediaParseRtsp::kMaxPacket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzWholeAndPieces(data, size, &Feed);
}
