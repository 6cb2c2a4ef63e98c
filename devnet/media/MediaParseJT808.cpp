/*
 * Parses JT/T 1078 packets into session records and sends talk audio and heartbeats back in
 * packets of the same layout. AnalyzeContent walks the received bytes head by head and hands each
 * complete body to ParsePacket, which chooses the record form by the registration's media type.
 * Video passes through the base's H.264 assembler; playback also gets one head from GenVodHead.
 * Outgoing traffic runs through SendPacket, which numbers the packets from sequence_, while
 * SendMedia may hold one talk frame in talk_ until its partner arrives.
 */
#include "media/MediaParseJT808.h"

#include <cstring>
#include <ctime>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "media/MediaRegJT808.h"
#include "protocols/Jt808Codec.h"

namespace {

// With fewer bytes than this left, no head is tried and the bytes wait.
constexpr int kMinHead = 14;
constexpr BYTE kPayloadG711A = 8;
constexpr BYTE kPayloadHeartbeat = 113;
constexpr BYTE kTalkChannel = 20;
// Four bytes precede the voice in a talk frame; SendMedia rewrites the last two when it joins
// frames.
constexpr std::size_t kVoiceHeader = 4;
// Playback record types whose packets carry the recording's own time.
bool StampedRecordType(int type) { return type == 6 || type == 20 || type == 24; }

// Records carry a 64-bit time as two words, which SendMedia joins again on the way out.
DWORD Low(std::uint64_t t) { return static_cast<DWORD>(t); }
DWORD High(std::uint64_t t) { return static_cast<DWORD>(t >> 32); }

}  // namespace

CMediaParseJT808::CMediaParseJT808(CMediaParseOwner* connection, CMediaRegJT808* registration, int layout,
                                   LogWriter* log)
    : CMediaParseBase(connection, kMaxPacket),
      registration_(registration),
      log_(log != nullptr ? log : GetLogWriter()),
      layout_(layout) {
  heartbeatPeriod_ = kHeartbeatMs;
}

void CMediaParseJT808::StartParse() {
  // The first packet sent after this carries number 1, because SendPacket increments before use.
  sequence_ = 0;
  talkCount_ = 0;
  playbackHeadSent_ = false;
}

int CMediaParseJT808::AnalyzeContent(const BYTE* bytes, int count) {
  int c = 0;
  while (c < count && count - c >= kMinHead) {
    Jt1078MediaHead head{};
    const int h = layout_ == kJt1078LayoutBig ? JT808_ParseRtpHdr(bytes + c, count - c, &head, log_)
                                              : JT808_ParseRtpHdrLE(bytes + c, count - c, &head);
    // No head could be read yet: the bytes from c on stay pending and are offered again with the
    // next ones.
    if (h <= 0) break;
    // A head of another version tells nothing of where the next packet begins: nothing after it
    // can be read, so the connection ends rather than holding the bytes for ever.
    if (head.version != 2) {
      BYTE first[5] = {};
      // The bound on count keeps the trace from reading past the received bytes when the body is
      // shorter than five.
      for (int i = 0; i < 5 && c + h + i < count; ++i) first[i] = bytes[c + h + i];
      log_->WriteLog(2,
                     "CMediaParseJT808::AnalyzeContent ParsePacket Unvalid Rtp Packet (v:%d,cc:%d,P:%d,v:%d) pt:%d, "
                     "m:%d, type:%d, packet:%d, length:%d, %02X,%02X,%02X,%02X,%02X",
                     head.version, head.csrcCount, head.padding, head.version, head.payloadType, head.marker,
                     head.dataType, head.subMark, head.bodyLength, first[0], first[1], first[2], first[3], first[4]);
      Fault();
      return c;
    }
    // The body is still incomplete. Since c has not moved past the head, the whole packet is
    // offered again: a 26-byte head announcing 100 bytes waits until 126 are there.
    if (count - c - h < head.bodyLength) break;
    ParsePacket(head, bytes + c + h, head.bodyLength);
    // ParsePacket faults when a NAL unit passes its cap; InputData then discards whatever is
    // pending, so the count returned no longer matters.
    if (Faulted()) return c;
    c += h + head.bodyLength;
  }
  return c;
}

void CMediaParseJT808::ParsePacket(const Jt1078MediaHead& head, const BYTE* body, int length) {
  const std::uint64_t time = head.timeStamp;
  // The length test guards the read of the third byte; a shorter body counts as codec 7.
  const WORD audioCodec = length >= 3 && (body[2] == 0x32 || body[2] == 0x64) ? 3 : 7;
  const bool video = head.dataType <= kJt1078BFrame;
  // A mark of 0 is a unit in one packet and 2 is the last piece of several. Pieces marked 1, 3, 2
  // are all appended, and only the third files the unit.
  const bool wholeUnit = head.subMark == 0 || head.subMark == 2;
  switch (registration_->GetMediaType()) {
    case CMediaRegJT808::kLiveAv:
    case CMediaRegJT808::kLiveMain:
    case CMediaRegJT808::kLiveSub:
      if (video) {
        if (AppendFrame(body, length, Low(time), High(time)) && wholeUnit) AssembleH264();
      } else if (head.dataType == kJt1078Audio) {
        // Sent at most once per parser, so the first audio packet settles the codec that the
        // session is told.
        SendStreamHead(audioCodec);
        Deliver(MEDIA_DATA_AUDIO_FRAME, body, static_cast<std::size_t>(length), Low(time), High(time));
      } else {
        DebugTrace("CMediaParseJT808::ParsePacket RealAV Unkown packet");
      }
      break;
    case CMediaRegJT808::kAudioListen:
    case CMediaRegJT808::kTalkback:
      // The head precedes the first audio record, and goes out even when the first packet is not
      // audio.
      SendAudioHead(audioCodec);
      if (head.dataType == kJt1078Audio) {
        SendAudioData(body, length, Low(time), High(time));
      } else if (registration_->GetMediaType() == CMediaRegJT808::kAudioListen) {
        DebugTrace("CMediaParseJT808::ParsePacket AudioListen Unkown packet");
      } else {
        DebugTrace("CMediaParseJT808::ParsePacket Talkback Unkown packet");
      }
      break;
    case CMediaRegJT808::kPlayback:
      // Tested before the data type: in playback, an empty body of whatever type ends the
      // recording.
      if (length == 0) {
        log_->WriteLog(1, "CMediaParseJT808::ParsePacket IsPlayback VodFinished");
        Deliver(MEDIA_DATA_PLAYBACK_FINISHED, nullptr, 0);
      } else if (video) {
        if (!AppendFrame(body, length, Low(time), High(time)) || !wholeUnit) break;
        // The first unit goes out without a head: the head takes the second unit's time.
        if (!firstFrame_) GenVodHead(time);
        firstFrame_ = false;
        AssembleH264();
      } else if (head.dataType == kJt1078Audio) {
        // Audio does not wait for a second unit as video does, so audio that arrives early gives
        // the head its time.
        GenVodHead(time);
        Deliver(MEDIA_DATA_PLAYBACK_AUDIO, body, static_cast<std::size_t>(length), Low(time), High(time));
      } else {
        DebugTrace("CMediaParseJT808::ParsePacket Playback Unkown packet");
      }
      break;
    default:
      break;
  }
}

void CMediaParseJT808::GenVodHead(std::uint64_t time) {
  if (playbackHeadSent_) return;
  MediaSearchRecord file{};
  int stream = 0;
  int recordType = 0;
  JT808_ParseVodFileInfo(registration_->GetPlaybackRecord(), &file, &stream, &recordType);
  MediaPlaybackHead head{};
  // The file record holds the year as an offset, so 24 becomes 2024.
  head.year = file.year + 2000u;
  head.month = file.month;
  head.day = file.day;
  // The start is a second of the day: 45296 splits into 12:34:56.
  head.hour = file.start / 3600;
  head.minute = file.start % 3600 / 60;
  head.second = file.start % 60;
  if (StampedRecordType(recordType)) {
    head.startStamp = time;
  } else {
    std::tm local{};
    local.tm_year = static_cast<int>(head.year) - 1900;
    local.tm_mon = static_cast<int>(head.month) - 1;
    local.tm_mday = static_cast<int>(head.day);
    local.tm_hour = static_cast<int>(head.hour);
    local.tm_min = static_cast<int>(head.minute);
    local.tm_sec = static_cast<int>(head.second);
    // A negative value leaves it to mktime to find out whether daylight saving applies.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    // The terminals' clocks run on UTC+8.
    head.startStamp = seconds == static_cast<std::time_t>(-1)
                          ? 0
                          : static_cast<std::uint64_t>(static_cast<std::int64_t>(seconds) + 28800) * 1000000u;
  }
  // Seconds become milliseconds: a recording from 3600 to 3660 is 60000 long.
  head.lengthMs = (file.end - file.start) * 1000u;
  // For the stamped record types the codec is the stream value read from the file record; the
  // others get 7.
  head.codec = StampedRecordType(recordType) ? static_cast<std::uint32_t>(stream) : 7u;
  head.audioChannels = 1;
  head.sampleRate = 8000;
  head.bitsPerSample = 16;
  DebugTrace("CMediaParseJT808::GenVodHead Stamp:%llu", static_cast<unsigned long long>(head.startStamp));
  BYTE bytes[sizeof head];
  std::memcpy(bytes, &head, sizeof head);
  Deliver(MEDIA_DATA_PLAYBACK_HEAD, bytes, sizeof bytes);
  playbackHeadSent_ = true;
}

bool CMediaParseJT808::SendPacket(BYTE payloadType, BYTE dataType, BYTE channel, std::uint64_t time,
                                  const BYTE* payload, int length) {
  NetIOBuffer buffer{};
  // Without a buffer there is nothing to free, and no sequence number has been used.
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return false;
  const std::string& sim = registration_->GetSim();
  const auto build = layout_ == kJt1078LayoutBig ? &JT808_BuildRtpPacket : &JT808_BuildRtpPacketLE;
  const int n = build(reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, sim, payloadType, ++sequence_,
                      dataType, 0, channel, time, payload, length);
  if (n <= 0) {
    DebugTrace("CMediaParseJT808::SendPacket %d bytes do not fit one buffer", length);
    // The buffer is still owned here. Once given to SendIOBuffer it must not be freed, since a
    // refusal frees it there.
    TARNEL_FreeNetIOBuffer(&buffer);
    return false;
  }
  buffer.length = static_cast<std::uint16_t>(n);
  return Connection()->SendIOBuffer(&buffer) == 1;
}

void CMediaParseJT808::SendHeartbeat(int) { SendKeepAlive(); }

void CMediaParseJT808::SendKeepAlive() {
  // The layout is tested first, so HeartbeatDue does not restart the period for terminals that get
  // no heartbeat.
  if (layout_ != kJt1078LayoutLittle || !HeartbeatDue()) return;
  SendPacket(kPayloadHeartbeat, kJt1078Transparent, 0, 0, nullptr, 0);
}

void CMediaParseJT808::SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) {
  if (type != MEDIA_DATA_AUDIO_DATA || data == nullptr) return;
  // Kept signed: a record shorter than its own head gives a negative n and falls to the next test.
  const int n = length - static_cast<int>(sizeof(MediaAudioData));
  if (n < static_cast<int>(kVoiceHeader)) {
    DebugTrace("CMediaParseJT808::SendMedia talk record of %d bytes has no voice header", n);
    return;
  }
  const BYTE* voice = data + sizeof(MediaAudioData);
  const std::uint64_t time = (static_cast<std::uint64_t>(timeHigh) << 32) | timeLow;
  if (layout_ == kJt1078LayoutLittle) {
    SendPacket(kPayloadG711A, kJt1078Audio, kTalkChannel, time, voice, n);
    return;
  }
  // The big-endian terminals take two frames under one voice header.
  const auto size = static_cast<std::size_t>(n);
  if (talkCount_ == 0) {
    if (size > kTalkBufferSize) {
      DebugTrace("CMediaParseJT808::SendMedia talk frame of %d bytes dropped", n);
      return;
    }
    std::memcpy(talk_, voice, size);
    talkCount_ = size;
    return;
  }
  // This frame is dropped, but the first stays in talk_ and is joined with the next one that fits.
  if (talkCount_ + size - kVoiceHeader > kTalkBufferSize) {
    DebugTrace("CMediaParseJT808::SendMedia talk frame of %d bytes dropped", n);
    return;
  }
  std::memcpy(talk_ + talkCount_, voice + kVoiceHeader, size - kVoiceHeader);
  talkCount_ += size - kVoiceHeader;
  // The voice length counts 16-bit units, low byte first: two frames of 164 bytes join to 324,
  // (324 - 4) / 2 = 160, so the bytes are 0xA0 and 0x00.
  const auto units = static_cast<std::uint16_t>((talkCount_ - kVoiceHeader) / 2);
  talk_[2] = static_cast<BYTE>(units);
  talk_[3] = static_cast<BYTE>(units >> 8);
  // The joined packet carries the time of its second frame.
  SendPacket(kPayloadG711A, kJt1078Audio, kTalkChannel, time, talk_, static_cast<int>(talkCount_));
  // Cleared whether or not the packet was sent, so the next frame starts a new pair.
  talkCount_ = 0;
}
