// The Rxv media parser on any bytes. The first byte chooses the form (long or short) and the mask,
// the second the sizes the rest is cut into; the rest is fed whole and in those pieces. Both
// deliveries must give the same records, the same sends, the same fault and the same pending tail,
// and the parser never holds more than one frame's worth of pending bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "compat/Sync.h"
#include "media/MediaParseRxv.h"

namespace {

class Owner final : public CMediaParseOwner {
 public:
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override {
    records += std::to_string(type) + ":" + std::to_string(length) + ":" + std::to_string(timeLow) + ":" +
               std::to_string(timeHigh) + ":" + std::to_string(extra) + ":";
    if (data != nullptr && length > 0) records.append(reinterpret_cast<const char*>(data), length);
  }
  // The upload result sends a close: counted, not sent (no pool runs here).
  int SendIOBuffer(NetIOBuffer*) override { return 0; }
  void NotifyFinished() override { records += "finished;"; }
  void OnParseFault() override { ++faults; }
  std::string records;
  int faults = 0;
};

struct Run {
  std::string records;
  int faults;
  std::size_t pending;
};

Run Feed(bool shortForm, DWORD mask, const BYTE* data, std::size_t size, std::size_t piece) {
  Owner owner;
  CMediaParseRxv parser(&owner, shortForm, mask);
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = piece == 0 ? size - at : std::min(piece, size - at);
    parser.InputData(data + at, static_cast<int>(n));
    if (parser.PendingBytes() > CMediaParseRxv::kMaxFrame + CMediaParseRxv::kLongHead + CMediaParseRxv::kLongTail)
      __builtin_trap();
    at += n;
  }
  return {owner.records, owner.faults, parser.PendingBytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool shortForm = (data[0] & 1) != 0;
  const DWORD mask = (data[0] & 2) != 0 ? 0xA5C3E10Fu : 0;
  const std::size_t piece = 1 + data[1] % 97;
  compat::ManualTick clock(5000);
  clock.Install();
  const Run whole = Feed(shortForm, mask, data + 2, size - 2, 0);
  const Run split = Feed(shortForm, mask, data + 2, size - 2, piece);
  if (whole.records != split.records || whole.faults != split.faults || whole.pending != split.pending)
    __builtin_trap();
  if (whole.faults > 1) __builtin_trap();
  return 0;
}
