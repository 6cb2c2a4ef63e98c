// The connection of a media parser under a fuzzer: every record it delivers and every buffer it
// sends (when the fuzzer runs a pool), written out with their values, so that two deliveries of the
// same bytes can be compared.
// And the delivery itself: whole or in pieces, and the two compared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "compat/Sync.h"

#include "media/MediaParseBase.h"

class FuzzOwner final : public CMediaParseOwner {
 public:
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override {
    records += std::to_string(type) + ":" + std::to_string(length) + ":" + std::to_string(timeLow) + ":" +
               std::to_string(timeHigh) + ":" + std::to_string(extra) + ":";
    if (data != nullptr && length > 0) records.append(reinterpret_cast<const char*>(data), length);
  }
  int SendIOBuffer(NetIOBuffer* buffer) override {
    records += "sent:" + std::string(buffer->data, buffer->length) + ";";
    TARNEL_FreeNetIOBuffer(buffer);
    return 1;
  }
  void NotifyFinished() override { records += "finished;"; }
  void OnParseFault() override { ++faults; }
  std::string records;
  int faults = 0;
};

// What one delivery gave.
struct FuzzRun {
  std::string records;
  int faults;
  std::size_t pending;
};

// Feeds the bytes whole (piece 0) or in pieces of `piece`; the parser never holds more than
// `maxPending` bytes.
inline FuzzRun FeedParser(CMediaParseBase& parser, FuzzOwner& owner, const BYTE* data, std::size_t size,
                          std::size_t piece, std::size_t maxPending) {
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = piece == 0 ? size - at : std::min(piece, size - at);
    parser.InputData(data + at, static_cast<int>(n));
    if (parser.PendingBytes() > maxPending) __builtin_trap();
    at += n;
  }
  return {owner.records, owner.faults, parser.PendingBytes()};
}

// Split delivery must give what the whole did, and a parser ends its connection at most once.
inline void CheckSameRuns(const FuzzRun& whole, const FuzzRun& split) {
  if (whole.records != split.records || whole.faults != split.faults || whole.pending != split.pending)
    __builtin_trap();
  if (whole.faults > 1) __builtin_trap();
}

// A fuzz input whose first byte gives the piece size: the rest fed whole and in those pieces, and
// the two runs compared (with the tick clock held still, so heartbeats cannot differ).
template <typename Feed>
int FuzzWholeAndPieces(const std::uint8_t* data, std::size_t size, Feed feed) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  compat::ManualTick clock(5000);
  clock.Install();
  CheckSameRuns(feed(data + 1, size - 1, 0), feed(data + 1, size - 1, piece));
  return 0;
}
