/*
 * Turns a YD media connection's bytes into video and audio frames, and registers that connection
 * with the device registry. SniffYd recognises the opening message, CMediaRegYD matches it to a
 * device and replies, and bytes left over go on to the parser. CMediaParseRtsp cuts the stream
 * into '$' packets and steps over RTSP text between them. CMediaParseYD then reads the RTP head of
 * each packet and gathers H.264 key frame units before delivery. CRequestYD builds the commands
 * that start or stop video.
 */
#include "media/MediaParseYD.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "base/Trace.h"
#include "media/DevMgr.h"
#include "media/MediaRegRxv.h"
#include "media/RequestVendor.h"
#include "protocols/RtspText.h"
#include "protocols/SignParseYD.h"
#include "service/ByteReader.h"
#include "zorvnet/MediaRecords.h"

namespace {

constexpr std::size_t kStartCodeAndType = 5;
constexpr DWORD kCodecYdAudio = 6;
constexpr DWORD kCodecG711A = 10;

// A response's status, the way the recorders' text is read: "RTSP/" version blank status.
bool IsResponse(const std::string& head) {
  unsigned status = 0;
  // The version is matched but not counted, so 1 means that the status was read; a request line
  // fails on its first word.
  return std::sscanf(head.c_str(), "RTSP/%*s%u", &status) == 1;
}

// An absent field and an unreadable one both give 0, so callers cannot tell them from a written
// zero.
unsigned HeaderNumber(const std::string& head, const char* name) {
  const char* value = nullptr;
  int length = 0;
  if (RTSP_GetHeaderField(head.c_str(), name, static_cast<int>(std::strlen(name)), &value, &length) == 0) return 0;
  unsigned n = 0;
  // sscanf skips line breaks, so the copy cut to the field's length keeps an empty value from
  // picking up digits that follow it.
  return std::sscanf(std::string(value, static_cast<std::size_t>(length)).c_str(), "%u", &n) == 1 ? n : 0;
}

}  // namespace

CMediaParseRtsp::CMediaParseRtsp(CMediaParseOwner* connection)
    : CMediaParseBase(connection, kHead + kMaxPacket) {}

// Returns the bytes to step over, 0 to wait for more, or -1 when the head or the announced body
// exceeds its limit.
int CMediaParseRtsp::SkipTextMessage(const char* text, std::size_t count) {
  int headLength = 0;
  const std::size_t window = std::min(count, kMaxTextHead);
  if (!RTSP_FindHeaderEnd(text, static_cast<int>(window), &headLength)) return window >= kMaxTextHead ? -1 : 0;
  const std::string head(text, static_cast<std::size_t>(headLength));
  const unsigned body = HeaderNumber(head, "Content-Length:");
  if (body > kMaxTextBody) return -1;
  std::size_t take = static_cast<std::size_t>(headLength);
  // Only a response with a positive CSeq has its body skipped. With a head of 100 bytes and a body
  // of 50, 120 bytes held give 0 and 150 held give 150.
  if (IsResponse(head) && HeaderNumber(head, "CSeq:") > 0) {
    if (take + body > count) return 0;
    take += body;
  }
  return static_cast<int>(take);
}

// Returns the number of bytes used up. An incomplete packet or message at the end is left out of
// it, while a fault reports everything as used.
int CMediaParseRtsp::HandleRTPPacket(const BYTE* bytes, int count) {
  const auto n = static_cast<std::size_t>(count);
  std::size_t p = 0;
  // The strict comparison leaves the last kHead bytes waiting, so a packet with an empty payload
  // is taken only once a further byte has arrived.
  while (p + kHead < n) {
    if (bytes[p] == '$') {
      ByteReader length(bytes + p + 4, 4);
      const std::size_t size = length.Be32();
      // Checked before the wait for the whole packet: the base was constructed with kHead +
      // kMaxPacket, and a larger announcement must fault instead of waiting.
      if (size > kMaxPacket) {
        Fault();
        return count;
      }
      if (p + kHead + size > n) break;
      HandlePacket(bytes + p + kHead, size);
      p += kHead + size;
    } else if (strncasecmp(reinterpret_cast<const char*>(bytes + p), "RTSP", 4) == 0) {
      DebugTrace("CMediaParseRtsp::HandleRTPPacket Parse Rtsp");
      // Packets after the message are read at once rather than left for the next bytes.
      const int used = SkipTextMessage(reinterpret_cast<const char*>(bytes + p), n - p);
      if (used < 0) {
        Fault();
        return count;
      }
      if (used == 0) break;
      p += static_cast<std::size_t>(used);
    } else {
      DebugTrace("CMediaParseRtsp::HandleRTPPacket LostPacket");
      // Moving one byte at a time finds the next '$' or "RTSP" after stray data.
      ++p;
    }
  }
  return static_cast<int>(std::min(p, n));
}

CMediaParseYD::CMediaParseYD(CMediaParseOwner* connection) : CMediaParseRtsp(connection) {
  heartbeatPeriod_ = kHeartbeatMs;
}

int CMediaParseYD::AnalyzeContent(const BYTE* bytes, int count) {
  if (!parsing_) return 0;
  return HandleRTPPacket(bytes, count);
}

void CMediaParseYD::HandlePacket(const BYTE* packet, std::size_t n) {
  if (n < kRtpHead) return;
  ByteReader head(packet, kRtpHead);
  head.Skip(1);
  // The top bit is the RTP marker and not part of the type: 0xE0 gives 96.
  const int payloadType = head.U8() & 0x7F;
  head.Skip(2);
  // Widened before multiplying, since the product can pass 32 bits: 5000000 becomes 5000000000,
  // which splits into high 1 and low 705032704.
  const std::uint64_t time = std::uint64_t{head.Be32()} * 1000;
  const auto low = static_cast<DWORD>(time);
  const auto high = static_cast<DWORD>(time >> 32);
  const BYTE* payload = packet + kRtpHead;
  const std::size_t size = n - kRtpHead;
  switch (payloadType) {
    case kPayloadH264: {
      if (size < kStartCodeAndType) return;
      // The unit type is the low five bits of the byte after the four-byte start code: 0x67 gives
      // 7, 0x65 gives 5.
      switch (payload[4] & 0x1F) {
        case 1:
          FlushKeyFrame();
          Deliver(MEDIA_DATA_VIDEO_PREDICTED, payload, size, low, high);
          break;
        // A parameter set of type 7 opens a new key frame, and types 5, 6 and 8 join it. For units
        // 7, 8, 5, 1 the first three are gathered, and the 1 flushes them before its own delivery.
        case 7:
          FlushKeyFrame();
          AppendKeyFrame(payload, size, low, high);
          break;
        case 5:
        case 6:
        case 8:
          AppendKeyFrame(payload, size, low, high);
          break;
        default:
          FlushKeyFrame();
          break;
      }
      break;
    }
    case kPayloadAudio:
    case kPayloadG711A:
      SendStreamHead(payloadType == kPayloadAudio ? kCodecYdAudio : kCodecG711A);
      Deliver(MEDIA_DATA_AUDIO_FRAME, payload, size, low, high);
      break;
    default:
      break;
  }
}

void CMediaParseYD::SendHeartbeat(int flag) {
  if (flag != 0 && HeartbeatDue()) SendKeepAlivePacket();
}

void CMediaParseYD::SendKeepAlivePacket() {
  static constexpr char kText[] = "keepalive";
  constexpr int kTextLength = sizeof kText - 1;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return;
  BYTE* out = reinterpret_cast<BYTE*>(buffer.data);
  RTSP_WriteInterleaveHead(out, 0, static_cast<int>(kRtpHead) + kTextLength);
  // Clears old contents of the pool buffer; it must come before the payload type is written into
  // the same head.
  std::memset(out + kHead, 0, kRtpHead);
  out[kHead + 1] = kPayloadKeepAlive;
  std::memcpy(out + kHead + kRtpHead, kText, kTextLength);
  buffer.length = static_cast<std::uint16_t>(kHead + kRtpHead + kTextLength);
  Connection()->SendIOBuffer(&buffer);
}

CMediaRegYD::CMediaRegYD(CMediaConnect* connection, CDevMgr* registry, CMediaRxvHost* host)
    : CMediaRegBase(connection),
      registry_(registry != nullptr ? *registry : CDevMgr::GetInstance()),
      host_(host != nullptr ? *host : LibraryMediaRxvHost()) {}

int CMediaRegYD::DoRegister(const BYTE* bytes, int count, int* rest) {
  *rest = 0;
  YdHead head{};
  if (!YD_IsMediaHead(bytes, count) || !YD_ReadHead(bytes, count, &head) || head.command != kCommandMedia) return 0;
  // Limits only the text taken as the guid, which also ends at its first zero byte; the count of
  // remaining bytes still uses the full length.
  const std::size_t textLength = std::min<std::size_t>(head.length, kMaxGuid);
  const std::string guid(reinterpret_cast<const char*>(bytes) + YD_HEAD_LEN,
                         strnlen(reinterpret_cast<const char*>(bytes) + YD_HEAD_LEN, textLength));
  std::string dev = std::to_string(head.value3);
  const int stream = head.value2 == 1 ? 1 : 0;
  // The number in the head serves as the device name, 1234 becoming "1234". If that video is not
  // started, the host is asked for a name, which replaces it.
  if (registry_.IsVideoStarted(dev.c_str(), guid.c_str(), 0, stream, 0) == 0) {
    char named[64] = {};
    host_.MediaService(guid.c_str(), 0, stream, named);
    named[sizeof named - 1] = '\0';
    dev = named;
  }
  const int result = registry_.OnVideoConnect(dev.c_str(), guid.c_str(), 0, stream, connection_, 0);
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) == 0) {
    // Built after OnVideoConnect because the reply carries its outcome: 0 for a non-zero result, 1
    // for zero.
    const int n = YD_BuildPacket(reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, kCommandMedia, 0,
                                 result != 0 ? 0 : 1, 0, nullptr, 0);
    buffer.length = static_cast<std::uint16_t>(n);
    connection_->SendIOBuffer(&buffer);
  }
  // Media that came in the same bytes as the registration goes to the parser rather than being lost.
  *rest = count - YD_HEAD_LEN - static_cast<int>(head.length);
  return result;
}

// Both objects are given the connection's address, so the connection must outlive them.
MediaPair MakeYdPair(CMediaConnect& connection, CDevMgr* registry, CMediaRxvHost* host) {
  MediaPair pair;
  pair.registration = std::make_unique<CMediaRegYD>(&connection, registry, host);
  pair.parser = std::make_unique<CMediaParseYD>(&connection);
  return pair;
}

namespace {

// A head of command 3 whose text has not all arrived waits; the text itself is bounded by the size
// of the sniff buffer.
SniffHead SniffYd(std::span<const BYTE> held, bool) {
  static constexpr BYTE kCommand[4] = {3, 0, 0, 0};
  // Compares only what has arrived, so a partial match stays kMaybe until a full head is held.
  const std::size_t have = std::min<std::size_t>(held.size(), 4);
  if (std::memcmp(held.data(), kCommand, have) != 0) return SniffHead::kNo;
  return held.size() < static_cast<std::size_t>(YD_HEAD_LEN) ? SniffHead::kMaybe : SniffHead::kYes;
}
bool WholeYd(std::span<const BYTE> held) { return YD_IsMediaHead(held.data(), static_cast<int>(held.size())); }
MediaPair MakeYd(CMediaConnect& connection, std::span<const BYTE>) { return MakeYdPair(connection, nullptr, nullptr); }

}  // namespace

const MediaSniffRow kMediaRowYD = {"yd", &SniffYd, &WholeYd, &MakeYd, false};

// ---- CRequestYD ----

int CRequestYD::SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                                 std::int8_t, const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  const std::string_view host(address != nullptr ? address : "");
  // The field keeps its closing zero: a longer address is not cut to another host.
  if (host.size() >= kAddressField) return kDeclined;
  LePayload payload;
  // A stop request carries no payload; a start carries the address field, the port in
  // little-endian order and two zero bytes.
  if (start != 0) payload.Text(host, kAddressField).Le16(port).Zeros(2);
  std::array<BYTE, kVendorMessageMax> message;
  const int n = YD_BuildPacket(message.data(), kVendorMessageMax, start != 0 ? kVideoStart : kVideoStop,
                               static_cast<DWORD>(channel), stream != 0 ? 1 : 0, KeyNumber(key), payload.Data(),
                               payload.Size());
  if (n <= 0) return kDeclined;
  return SendMessageBytes(message.data(), n) > 0 ? kOk : kNotSent;
}
