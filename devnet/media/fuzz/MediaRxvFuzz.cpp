// The Rxv media parser on any bytes. The first byte chooses the form (long or short) and the mask,
// the second the sizes the rest is cut into; the rest is fed whole and in those pieces. Both
// deliveries must give the same records, the same fault and the same pending tail,
// and the parser never holds more than one frame's worth of pending bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzOwner.h"
#include "compat/Sync.h"
#include "media/MediaParseRxv.h"

namespace {

FuzzRun Feed(bool shortForm, DWORD mask, const BYTE* data, std::size_t size, std::size_t piece) {
  FuzzOwner owner;
  CMediaParseRxv parser(&owner, shortForm, mask);
  return FeedParser(parser, owner, data, size, piece,
                    CMediaParseRxv::kMaxFrame + CMediaParseRxv::kLongHead + CMediaParseRxv::kLongTail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool shortForm = (data[0] & 1) != 0;
  const DWORD mask = (data[0] & 2) != 0 ? 0xA5C3E10Fu : 0;
  const std::size_t piece = 1 + data[1] % 97;
  compat::ManualTick clock(5000);
  clock.Install();
  CheckSameRuns(Feed(shortForm, mask, data + 2, size - 2, 0), Feed(shortForm, mask, data + 2, size - 2, piece));
  return 0;
}
