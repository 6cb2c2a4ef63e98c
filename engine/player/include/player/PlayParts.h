// What the players are built from, and the few settings that hold for the whole library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "decode/Draw.h"
#include "decode/VideoDecoder.h"
#include "player/ChannelReader.h"

namespace kestra {

// The parts of a channel. A play handle takes them at creation; tests replace any of them.
struct ChannelParts {
  ReaderOpener openReader;
  std::function<std::unique_ptr<CVDEC>(int videoCodec)> makeVideoDecoder;
  const DrawApi* drawApi = nullptr;
};

// The reader plug-ins of the process (or the opener set below), the decoders of the codec numbers and
// libglimmet's drawing.
ChannelParts DefaultChannelParts();
// Replaces the opener of DefaultChannelParts; an empty one restores the plug-in manager.
void SetDefaultReaderOpener(ReaderOpener opener);
// The opener over the process-wide reader plug-in manager.
ReaderOpener BrinnReaderOpener();

}  // namespace kestra
