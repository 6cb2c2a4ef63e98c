/*
 * Hands out the parts a channel is built from; a reader opener set here counts only for sets made
 * later.
 */
#include <mutex>

#include "player/PlayParts.h"

namespace kestra {
namespace {

std::mutex gOpenerLock;
ReaderOpener gOpener;

}  // namespace

ChannelParts DefaultChannelParts() {
  ChannelParts parts;
  {
    std::lock_guard<std::mutex> lock(gOpenerLock);
    parts.openReader = gOpener ? gOpener : BrinnReaderOpener();
  }
  parts.makeVideoDecoder = [](int codec) { return CreateVideoDecoder(codec); };
  parts.drawApi = GlimmetDrawApi();
  return parts;
}

void SetDefaultReaderOpener(ReaderOpener opener) {
  std::lock_guard<std::mutex> lock(gOpenerLock);
  // An empty opener brings BrinnReaderOpener back.
  gOpener = std::move(opener);
}

}  // namespace kestra
