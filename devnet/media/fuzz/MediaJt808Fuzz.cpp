// The JT/T 808 media parser on any bytes. The first byte chooses the head layout and the media
// type, the second the sizes the rest is cut into; the rest is fed whole and in those pieces. Both
// deliveries must give the same records, the same fault and the same pending tail, and the parser
// never holds more than one packet's worth of pending bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzOwner.h"
#include "compat/Sync.h"
#include "media/MediaParseJT808.h"
#include "media/MediaRegJT808.h"
#include "protocols/Jt808Codec.h"

namespace {

class NoAttach final : public CMediaAttachJT808 {
 public:
  int OnVideoConnect(const char*, const char*, int, int, CMediaConnect*) override { return 1; }
  int OnAudioConnect(const char*, const char*, int, CMediaConnect*) override { return 1; }
  int OnVoiceConnect(const char*, const char*, CMediaConnect*) override { return 1; }
  int OnPlaybackChnConnect(const char*, CMediaConnect*, int, char* record, int size) override {
    std::snprintf(record, static_cast<std::size_t>(size), "f.264;;;26;3;4;3723;3733;5;1");
    return 1;
  }
};

FuzzRun Feed(CMediaRegJT808& registration, int layout, const BYTE* data, std::size_t size, std::size_t piece) {
  FuzzOwner owner;
  CMediaParseJT808 parser(&owner, &registration, layout);
  parser.StartParse();
  return FeedParser(parser, owner, data, size, piece, CMediaParseJT808::kMaxPacket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int layout = data[0] & 1;
  static const BYTE kMediaTypes[] = {0, 1, 2, 5, 6, 7, 3, 4};
  const BYTE channelByte = static_cast<BYTE>(kMediaTypes[(data[0] >> 1) & 7] << 5 | 1);
  const std::size_t piece = 1 + data[1] % 97;
  // Audio without a time stamp is stamped from the tick count: both deliveries must see one clock.
  compat::ManualTick clock(5000);
  clock.Install();
  NoAttach attach;
  CMediaRegJT808 registration(nullptr, layout, attach);
  // A first packet of the chosen media type binds the registration, as a terminal's would.
  BYTE first[40] = {};
  const auto build = layout == 0 ? &JT808_BuildRtpPacket : &JT808_BuildRtpPacketLE;
  const int n = build(first, sizeof first, "013912345678", 98, 1, 3, 0, channelByte, 0, nullptr, 0);
  int rest = 0;
  registration.DoRegister(first, n, &rest);
  CheckSameRuns(Feed(registration, layout, data + 2, size - 2, 0), Feed(registration, layout, data + 2, size - 2, piece));
  return 0;
}
