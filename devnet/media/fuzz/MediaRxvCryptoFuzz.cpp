// The ciphered Rxv media parser on any bytes, behind a binding with no key-exchange library loaded,
// whose cipher leaves the data as it is: the input is the wire and the plaintext at once. The first
// byte chooses the sizes the rest is cut into; the rest is fed whole and in those pieces, and both
// deliveries must give the same records, fault and pending tail (a ciphered frame is deciphered
// once, when whole), with no more than one frame's worth of bytes held.
#include <cstddef>
#include <cstdint>

#include "FuzzOwner.h"
#include "media/DevMgr.h"
#include "media/MediaRxvCrypto.h"
#include "service/VekkoCrypto.h"

namespace {

FuzzRun Feed(const BYTE* data, std::size_t size, std::size_t piece) {
  static CVekkoCrypto identity;  // nothing loaded: DhDecrypt and DhEncrypt keep the data
  static CDevMgr registry;
  FuzzOwner owner;
  CMediaRegRxvCrypto registration(nullptr, &registry, nullptr, &identity);
  CMediaParseRxvCrypto parser(&owner, &registration, 0);
  return FeedParser(parser, owner, data, size, piece,
                    CMediaParseRxv::kMaxFrame + CMediaParseRxv::kLongHead + CMediaParseRxv::kLongTail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzWholeAndPieces(data, size, &Feed);
}
