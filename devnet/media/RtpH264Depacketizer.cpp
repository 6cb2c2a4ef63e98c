/*
 * RTP packets of an H.264 stream become units with start codes: a parameter set or SEI comes out
 * at once, while the slices of a picture gather in buffer_ until the packet with the marker bit.
 * Input takes one packet per call and lets Append copy the payload and undo FU-A fragmentation. A
 * sequence gap met while gathering, or a picture over kCapacity, leads to Reset, and pictures are
 * then held back until a new SPS and an IDR picture arrive.
 */
#include "media/RtpH264Depacketizer.h"

#include "service/ByteReader.h"

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalFuA = 28;

bool IsParameterUnit(int type) { return type == kNalSei || type == kNalSps || type == kNalPps; }
// Aggregation packets and FU-B are not taken; reading them as one unit would give a broken picture.
bool IsSingleUnit(int type) { return type >= 1 && type <= 23; }

}  // namespace

RtpH264Depacketizer::RtpH264Depacketizer(std::uint8_t payloadType) : payloadType_(payloadType) {
  buffer_.reserve(64 * 1024);
}

// single_ is left alone, so a unit already handed out stays readable until Input returns the next
// one.
void RtpH264Depacketizer::Reset() {
  spsSeen_ = false;
  waitKey_ = true;
  paramSeen_ = false;
  fuOpen_ = false;
  buffer_.clear();
}

bool RtpH264Depacketizer::Append(const std::uint8_t* payload, std::size_t n, bool fuA) {
  const std::size_t add = kStartCode.size() + n;
  if (buffer_.size() + add > kCapacity) return false;
  if (!fuA) {
    buffer_.insert(buffer_.end(), kStartCode.begin(), kStartCode.end());
    buffer_.insert(buffer_.end(), payload, payload + n);
    fuOpen_ = false;
    return true;
  }
  const bool start = (payload[1] & 0x80) != 0;
  const bool end = (payload[1] & 0x40) != 0;
  if (start) {
    buffer_.insert(buffer_.end(), kStartCode.begin(), kStartCode.end());
    // The unit's header byte is rebuilt from the top three bits of the first byte and the type in
    // the second: 0x7C and 0x85 give 0x65.
    buffer_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F)));
  }
  buffer_.insert(buffer_.end(), payload + 2, payload + n);
  fuOpen_ = !end;
  return true;
}

const std::uint8_t* RtpH264Depacketizer::Input(const std::uint8_t* packet, std::size_t n, std::size_t* unitLength,
                                               PacketTime* time) {
  *unitLength = 0;
  if (packet == nullptr || n <= kRtpHead) return nullptr;
  ByteReader head(packet, kRtpHead);
  const std::uint8_t b0 = head.U8();
  const std::uint8_t b1 = head.U8();
  const std::uint16_t seq = head.Be16();
  PacketTime t;
  t.timestamp = head.Be32();
  ByteReader raw(packet + 4, 8);
  // The same bytes as the timestamp, read in the other order: 00 00 01 00 is 256 above and 65536
  // here.
  t.rawLow = raw.Le32();
  t.rawHigh = raw.Le32();
  if (time != nullptr) *time = t;
  if ((b0 >> 6) != 2 || (b1 & 0x7F) != payloadType_) return nullptr;
  const bool marker = (b1 & 0x80) != 0;

  const std::uint8_t* payload = packet + kRtpHead;
  const std::size_t len = n - kRtpHead;
  const bool fuA = (payload[0] & 0x1F) == kNalFuA;
  if (fuA && len < 2) return nullptr;
  const int type = fuA ? payload[1] & 0x1F : payload[0] & 0x1F;
  if (!fuA && !IsSingleUnit(type)) {
    // The skipped packet's number is still taken, so the next packet does not look like a gap.
    lastSeq_ = seq;
    return nullptr;
  }
  if (type == kNalSps) spsSeen_ = true;
  if (!spsSeen_) return nullptr;

  if (IsParameterUnit(type) && !fuA) {
    lastSeq_ = seq;
    paramSeen_ = true;
    single_.assign(kStartCode.begin(), kStartCode.end());
    single_.insert(single_.end(), payload, payload + len);
    *unitLength = single_.size();
    return single_.data();
  }

  if (waitKey_) {
    // Only an IDR picture that begins here, right after its parameter sets, or that continues what was
    // begun in sequence, may start the picture stream.
    const bool begins = !fuA || (payload[1] & 0x80) != 0;
    const bool continues = !buffer_.empty() && static_cast<std::uint16_t>(lastSeq_ + 1) == seq;
    const bool takes = type == kNalIdr && paramSeen_ && (begins || continues);
    if (!takes) {
      lastSeq_ = seq;
      if (!buffer_.empty()) Reset();
      // Another picture unit came between, so an IDR needs fresh parameter units before it.
      if (type != kNalIdr && !IsParameterUnit(type)) paramSeen_ = false;
      return nullptr;
    }
  }

  // The cast makes 0 follow 65535. A repeated packet fails this test as well as a lost one.
  if (static_cast<std::uint16_t>(lastSeq_ + 1) != seq) {
    lastSeq_ = seq;
    Reset();
    return nullptr;
  }
  lastSeq_ = seq;
  const bool fragmentStart = fuA && (payload[1] & 0x80) != 0;
  // A middle or end fragment without its start has no header byte to build on.
  if (fuA && !fragmentStart && !fuOpen_) {
    Reset();
    return nullptr;
  }
  if (!Append(payload, len, fuA)) {
    Reset();
    return nullptr;
  }
  if (!marker) return nullptr;
  *unitLength = buffer_.size();
  // The swap hands the picture over without copying and lets buffer_ reuse the old storage.
  single_.swap(buffer_);
  buffer_.clear();
  fuOpen_ = false;
  // Cleared only once the whole IDR picture is out; later pictures then need no parameter sets.
  if (type == kNalIdr) waitKey_ = false;
  return single_.data();
}
