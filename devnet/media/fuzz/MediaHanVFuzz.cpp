// The HanV media parser on any bytes. The first byte chooses the codec mark, the job (live audio,
// where sound frames become voice records, or live video) and the download offset, the second the sizes the rest is cut into; the rest is fed whole and in those pieces. Both
// deliveries must give the same records, the same fault and the same pending tail, and the parser
// never holds more than one packet's worth of pending bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzOwner.h"
#include "compat/Sync.h"
#include "media/MediaHanV.h"

namespace {

FuzzRun Feed(const CMediaRegHanV& registration, const BYTE* data, std::size_t size, std::size_t piece) {
  FuzzOwner owner;
  CMediaParseHanV parser(&owner, &registration);
  parser.StartParse();
  return FeedParser(parser, owner, data, size, piece, CMediaParseHanV::kMaxPacket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  CMediaRegHanV registration(nullptr);
  registration.SetCodecMark((data[0] & 1) != 0);
  registration.SetJob((data[0] & 2) != 0 ? CMediaRegHanV::kAudio : CMediaRegHanV::kVideo);
  registration.SetDownloadOffset((data[0] >> 2) * 37u);
  const std::size_t piece = 1 + data[1] % 97;
  compat::ManualTick clock(5000);
  clock.Install();
  CheckSameRuns(Feed(registration, data + 2, size - 2, 0), Feed(registration, data + 2, size - 2, piece));
  return 0;
}
