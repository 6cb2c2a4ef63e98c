/*
 * Turns a connection's raw bytes into whole messages, and NAL units into frames, for the parsers
 * built on this base. InputData offers bytes to the derived AnalyzeContent, keeps the unconsumed
 * tail in received_ and offers it again in front of the next bytes. The parser answers through
 * Deliver and the Send helpers, or gathers pieces with AppendFrame and files each completed unit
 * with AssembleH264. Once faulted_ is set, InputData and AppendFrame take nothing more.
 */
#include "media/MediaParseBase.h"

#include <algorithm>
#include <cstring>

#include "base/TimeUtil.h"
#include "compat/Sync.h"

namespace {

constexpr std::size_t kStartCodeAndType = 5;

}  // namespace

// ---- CMediaBuffer ----

void CMediaBuffer::Append(const BYTE* data, std::size_t n, std::size_t grown) {
  if (n == 0) return;
  // The larger size wins, so a `grown` that was rounded below the need cannot cause an overrun: 0
  // held and 1 added gives (0 + 2) & ~3 = 0, and the buffer still grows to 1.
  if (count_ + n > bytes_.size()) bytes_.resize(std::max(grown, count_ + n));
  std::memcpy(bytes_.data() + count_, data, n);
  count_ += n;
}

void CMediaBuffer::Consume(std::size_t n) {
  n = std::min(n, count_);
  if (n == 0) return;
  // The two ranges may overlap, which rules out memcpy.
  std::memmove(bytes_.data(), bytes_.data() + n, count_ - n);
  count_ -= n;
}

// ---- CMediaParseBase ----

CMediaParseBase::CMediaParseBase(CMediaParseOwner* connection, std::size_t maxMessage)
    : connection_(connection), maxMessage_(maxMessage), heartbeatTick_(compat::GetTickCount()) {}

// Bytes are parsed in place while nothing is pending; only an incomplete tail is copied.
void CMediaParseBase::InputData(const BYTE* bytes, int count) {
  if (faulted_ || bytes == nullptr || count <= 0) return;
  const auto n = static_cast<std::size_t>(count);
  int consumed;
  if (received_.Count() > 0) {
    received_.Append(bytes, n, received_.Capacity() + 2 * n);
    consumed = AnalyzeContent(received_.Data(), static_cast<int>(received_.Count()));
    if (consumed > 0) received_.Consume(static_cast<std::size_t>(consumed));
  } else {
    consumed = AnalyzeContent(bytes, count);
    const std::size_t used = consumed > 0 ? std::min(static_cast<std::size_t>(consumed), n) : 0;
    // The slack spares later growth: with no capacity yet, a tail of 60 bytes makes room for 120,
    // so 30 more bytes fit without another resize.
    if (consumed >= 0 && used < n) received_.Append(bytes + used, n - used, received_.Capacity() + 2 * (n - used));
  }
  // Checked after parsing, so a burst of several whole messages may exceed maxMessage_; only what
  // stays unconsumed counts.
  if (consumed < 0 || received_.Count() > maxMessage_) Fault();
  if (faulted_) received_.Clear();
}

void CMediaParseBase::Deliver(int type, const BYTE* data, std::size_t length, DWORD timeLow, DWORD timeHigh,
                              int extra) {
  connection_->OnMediaData(type, data, static_cast<int>(length), timeLow, timeHigh, extra);
}

void CMediaParseBase::Fault() {
  if (faulted_) return;
  // Set before the callback, so a fault raised again from within it returns at the first line.
  faulted_ = true;
  connection_->OnParseFault();
}

void CMediaParseBase::SendStreamHead(DWORD codec) {
  if (streamHeadSent_) return;
  MediaStreamHead head{};
  head.magic = kMediaStreamHeadMagic;
  head.codec = codec;
  BYTE bytes[sizeof head];
  std::memcpy(bytes, &head, sizeof head);
  Deliver(MEDIA_DATA_STREAM_HEAD, bytes, sizeof bytes);
  streamHeadSent_ = true;
}

void CMediaParseBase::SendAudioHead(WORD codec) {
  if (audioHeadSent_) return;
  MediaAudioHead head{};
  head.magic = kMediaAudioHeadMagic;
  head.codec = codec;
  head.value = kMediaAudioHeadValue;
  BYTE bytes[sizeof head];
  std::memcpy(bytes, &head, sizeof head);
  Deliver(MEDIA_DATA_AUDIO_HEAD, bytes, sizeof bytes);
  audioHeadSent_ = true;
}

void CMediaParseBase::SendAudioData(const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) {
  if (length < 0 || (data == nullptr && length > 0)) return;
  if (timeLow == 0 && timeHigh == 0) {
    // Widened before the multiplication, which would overflow 32 bits: tick 5000000 becomes
    // 5000000000, sent as high 1 and low 705032704.
    const std::uint64_t stamp = static_cast<std::uint64_t>(compat::GetTickCount()) * 1000;
    timeLow = static_cast<DWORD>(stamp);
    timeHigh = static_cast<DWORD>(stamp >> 32);
  }
  const std::size_t n = static_cast<std::size_t>(length);
  const std::size_t size = sizeof(MediaAudioData) + n;
  if (audio_.size() < size) audio_.resize(std::max(4 * n, size));
  const MediaAudioData head{static_cast<std::uint32_t>(n), timeLow, timeHigh};
  std::memcpy(audio_.data(), &head, sizeof head);
  if (n > 0) std::memcpy(audio_.data() + sizeof head, data, n);
  Deliver(MEDIA_DATA_AUDIO_DATA, audio_.data(), size, timeLow, timeHigh);
}

bool CMediaParseBase::AppendFrame(const BYTE* bytes, int length, DWORD timeLow, DWORD timeHigh) {
  if (faulted_ || length < 0) return false;
  const auto n = static_cast<std::size_t>(length);
  // A unit of exactly kMaxNalUnit bytes still passes. The partial unit is dropped before the fault
  // so that nothing can file it.
  if (frame_.Count() + n > kMaxNalUnit) {
    frame_.Clear();
    Fault();
    return false;
  }
  frame_.Append(bytes, n, (frame_.Count() + 2 * n) & ~std::size_t{3});
  frameTime_[0] = timeLow;
  frameTime_[1] = timeHigh;
  return true;
}

int CMediaParseBase::AssembleH264() {
  int delivered = 0;
  // A unit too short to carry its type byte is no unit.
  if (frame_.Count() >= kStartCodeAndType) {
    // The type is the low five bits of the byte behind a four-byte start code: 0x67 gives 7, 0x65
    // gives 5, 0x41 gives 1.
    const int type = frame_.Data()[4] & 0x1F;
    switch (type) {
      case 1:  // non-IDR slice
        // The gathered key frame must go out first, since the predicted frame refers to it.
        FlushKeyFrame();
        Deliver(MEDIA_DATA_VIDEO_PREDICTED, frame_.Data(), frame_.Count(), frameTime_[0], frameTime_[1]);
        delivered = 1;
        break;
      case 7:  // SPS: a new key frame begins
        FlushKeyFrame();
        [[fallthrough]];
      case 5:  // IDR slice
      case 6:  // SEI
      case 8:  // PPS
        // An intra-only stream would otherwise gather one key frame for ever.
        AppendKeyFrame(frame_.Data(), frame_.Count(), frameTime_[0], frameTime_[1]);
        break;
      default:
        FlushKeyFrame();
        break;
    }
  }
  frame_.Clear();
  return delivered;
}

void CMediaParseBase::AppendKeyFrame(const BYTE* unit, std::size_t n, DWORD timeLow, DWORD timeHigh) {
  // Flushed before the append, so a unit within kMaxNalUnit always fits the emptied key frame.
  if (keyFrame_.Count() + n > kMaxKeyFrame) FlushKeyFrame();
  keyFrame_.Append(unit, n, (keyFrame_.Count() + 2 * n) & ~std::size_t{3});
  keyFrameTime_[0] = timeLow;
  keyFrameTime_[1] = timeHigh;
}

bool CMediaParseBase::FlushKeyFrame() {
  if (keyFrame_.Count() == 0) return false;
  Deliver(MEDIA_DATA_VIDEO_KEY, keyFrame_.Data(), keyFrame_.Count(), keyFrameTime_[0], keyFrameTime_[1]);
  keyFrame_.Clear();
  return true;
}

bool CMediaParseBase::HeartbeatDue() {
  if (!IsTickElapsed(&heartbeatTick_, heartbeatPeriod_)) return false;
  // The period restarts from now, not from the missed due time, so a late caller sends one
  // heartbeat and not several.
  heartbeatTick_ = compat::GetTickCount();
  return true;
}
