// The JT/T 808 codec on any bytes: every frame the search finds lies inside the input, unescaping
// never grows it, a head that reads gives a body inside its frame and builds back to a frame that
// reads the same; media heads read no further than the packet and build back; the playback record
// reader takes any text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/Jt808Codec.h"
#include "zorvnet/MediaRecords.h"

namespace {

// Walks the input front to back, each search resuming where the last frame ended; a frame has at
// least 15 bytes, so every turn advances and the loop ends.
void CheckFrames(const std::uint8_t* data, int size) {
  // Escaping can turn one byte into two, hence the doubled size; the 2 extra bytes hold the flags
  // at either end.
  std::vector<BYTE> out(2 * (kJt808HeadSize + kJt808MaxBody) + 2);
  int position = 0;
  int length = 0;
  while (position < size && JT808_SearchPack(data, size, &position, &length)) {
    if (position < 0 || length < 15 || position + length > size) __builtin_trap();
    // Unescaping works in place, so it gets a copy and the input stays unchanged for the next
    // search.
    std::vector<BYTE> frame(data + position, data + position + length);
    const int n = JT808_Unescape(frame.data(), length, frame.data());
    if (n > length || n < 2) __builtin_trap();
    // Must come before the two continues below, or a skipped frame would be found again forever.
    position += length;
    Jt808Head head;
    if (!JT808_ParseHead(frame.data(), n, &head)) continue;
    if (head.body < frame.data() || head.body + head.bodyLength > frame.data() + n) __builtin_trap();
    // The builder takes no packet count or index, so one part of a split message cannot be rebuilt
    // as it was.
    if (head.subPacket) continue;
    const int built = JT808_BuildPacket(out.data(), static_cast<int>(out.size()), head.messageId, head.deviceId,
                                        head.serial, head.body, head.bodyLength);
    if (built <= 0) __builtin_trap();
    int at = 0;
    int again = 0;
    if (!JT808_SearchPack(out.data(), built, &at, &again) || at != 0 || again != built) __builtin_trap();
    const int m = JT808_Unescape(out.data(), built, out.data());
    Jt808Head back;
    // Both body pointers lead into their own buffers, frame and out, so neither may be changed
    // before this comparison.
    if (!JT808_ParseHead(out.data(), m, &back) || back.messageId != head.messageId || back.serial != head.serial ||
        std::strcmp(back.deviceId, head.deviceId) != 0 || back.bodyLength != head.bodyLength ||
        std::memcmp(back.body, head.body, static_cast<std::size_t>(head.bodyLength)) != 0)
      __builtin_trap();
  }
  if (position > size) __builtin_trap();
}

void CheckMedia(const std::uint8_t* data, int size) {
  int layout = -1;
  if (!JT808_CheckRtpHead(data, size, &layout)) return;
  Jt1078MediaHead head;
  const int n = layout == kJt1078LayoutBig ? JT808_ParseRtpHdr(data, size, &head) : JT808_ParseRtpHdrLE(data, size, &head);
  if (n > size || n < 0) __builtin_trap();
  if (n == 0) return;
  // The head may announce more than has arrived: with a body length of 950, 100 bytes of input and
  // a 30-byte head, 70 are used.
  const int payload = std::min<int>(head.bodyLength, size - n);
  std::vector<BYTE> out(static_cast<std::size_t>(n + payload));
  const auto build = layout == kJt1078LayoutBig ? &JT808_BuildRtpPacket : &JT808_BuildRtpPacketLE;
  const int built = build(out.data(), static_cast<int>(out.size()), head.sim, static_cast<BYTE>(head.payloadType),
                          head.sequence, head.dataType, head.subMark, head.channel, head.timeStamp, data + n, payload);
  if (built != n + payload) __builtin_trap();
  Jt1078MediaHead back;
  const int m = layout == kJt1078LayoutBig ? JT808_ParseRtpHdr(out.data(), built, &back)
                                           : JT808_ParseRtpHdrLE(out.data(), built, &back);
  // The time comes back in whole seconds, so 12345 must return as 12000. The body length is
  // checked against the bytes really packed, not the announced length.
  if (m != n || back.sequence != head.sequence || back.dataType != head.dataType || back.channel != head.channel ||
      back.bodyLength != payload || back.timeStamp != head.timeStamp - head.timeStamp % 1000 ||
      std::memcmp(out.data() + n, data + n, static_cast<std::size_t>(payload)) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const int n = static_cast<int>(size);
  CheckFrames(data, n);
  CheckMedia(data, n);
  // The input has no terminator, and the string supplies one; the reader sees the text up to the
  // first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  MediaSearchRecord file{};
  int stream = 0;
  int type = 0;
  JT808_ParseVodFileInfo(text.c_str(), &file, &stream, &type);
  if (file.fileName[sizeof file.fileName - 1] != 0) __builtin_trap();
  return 0;
}
