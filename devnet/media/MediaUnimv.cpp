/*
 * Registers and parses media connections on which the device speaks first, with an RTSP-style
 * ANNOUNCE. The sniff row recognises the marker and waits for a whole message; the registration
 * then finds the device in its URL or headers, answers it and hands the connection to the
 * registry. The parser takes the bytes that follow: on a video connection an ANNOUNCE starts SETUP
 * of track 0, SETUP of track 1 and PLAY, each sent once the one before is answered. After that,
 * interleaved RTP packets become audio and video frames. The parser reads the session text and the
 * video flag from the registration.
 */
#include "media/MediaUnimv.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <strings.h>
#include <vector>

#include "base/TextUtil.h"
#include "base/Trace.h"
#include "media/DevMgr.h"
#include "protocols/RtspText.h"
#include "protocols/SignParseUnimv.h"
#include "service/ByteReader.h"
#include "zorvnet/MediaRecords.h"

namespace {

constexpr std::string_view kAnnounce = "ANNOUNCE";
constexpr std::string_view kUrlScheme = "rtsp://";
constexpr const char* kUserAgent = "Unimv";
// Four bytes of start code and the NAL header byte: the least a unit must have before HandleUnit
// may read unit[4].
constexpr std::size_t kStartCodeAndType = 5;

// Where one RTSP-style message ends: its header block and the body that "Content-Length:" gives.
struct TextMessage {
  // Counts the header block up to the body's first byte, so head + body is the length of the whole
  // message.
  std::size_t head = 0;
  std::size_t body = 0;
};
// kBad: a length that is no unsigned number, or beyond what a message may carry.
enum class TextState { kPartial, kWhole, kBad };

// Gives at most `most` characters of the value. An absent header and an empty one both come back
// as empty text.
std::string Field(const std::string& head, std::string_view name, std::size_t most) {
  const char* value = nullptr;
  int length = 0;
  if (RTSP_GetHeaderField(head.c_str(), name.data(), static_cast<int>(name.size()), &value, &length) == 0) return {};
  return std::string(value, std::min(static_cast<std::size_t>(length), most));
}

// Fills *m once the header's end is found. A 120-byte header with "Content-Length: 30" is kPartial
// at 149 bytes and kWhole at 150; without that header the message ends with its header block.
TextState ReadTextMessage(const char* text, std::size_t count, TextMessage* m) {
  int headLength = 0;
  // A header that has not ended within the limit is malformed, so a peer that never sends the
  // blank line is not waited for without end.
  const std::size_t window = std::min(count, kUnimvMaxTextHead);
  if (!RTSP_FindHeaderEnd(text, static_cast<int>(window), &headLength))
    return window >= kUnimvMaxTextHead ? TextState::kBad : TextState::kPartial;
  m->head = static_cast<std::size_t>(headLength);
  m->body = 0;
  // The copy ends in a null for the field search and stops before the body, so text in a body is
  // not taken for a header.
  const std::string head(text, m->head);
  const char* value = nullptr;
  int valueLength = 0;
  constexpr std::string_view kLength = "Content-Length:";
  if (RTSP_GetHeaderField(head.c_str(), kLength.data(), static_cast<int>(kLength.size()), &value, &valueLength) != 0) {
    // The header's value is unsigned decimal text: a sign, no digits or a trailing word make the
    // message malformed, not one without a body.
    std::string_view length(value, static_cast<std::size_t>(std::max(valueLength, 0)));
    while (!length.empty() && (length.back() == ' ' || length.back() == '\t')) length.remove_suffix(1);
    std::uint64_t body = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), body);
    // A number too large for 64 bits sets `error`, and "12 bytes" leaves `end` short of the text's
    // end. The limit is checked before the sum below, which therefore cannot wrap.
    if (length.empty() || error != std::errc() || end != length.data() + length.size() || body > kUnimvMaxTextBody)
      return TextState::kBad;
    m->body = static_cast<std::size_t>(body);
  }
  return m->head + m->body <= count ? TextState::kWhole : TextState::kPartial;
}

bool BeginsWith(std::string_view text, std::string_view marker) { return text.substr(0, marker.size()) == marker; }

// Whether the bytes begin `marker` (ASCII case ignored); *partial: they are a proper prefix of it.
bool BeginsNoCase(const BYTE* bytes, std::size_t count, std::string_view marker, bool* partial) {
  const std::size_t n = std::min(count, marker.size());
  // Compares only what has arrived: "rts" against "RTSP" matches over 3 bytes and is partial,
  // "rtx" is neither a match nor partial.
  const bool same = strncasecmp(reinterpret_cast<const char*>(bytes), marker.data(), n) == 0;
  *partial = same && n < marker.size();
  return same && !*partial;
}

}  // namespace

// ---- Registration ----

CMediaRegUnimv::CMediaRegUnimv(CMediaConnect* connection, CDevMgr* registry)
    : CMediaRegBase(connection), registry_(registry != nullptr ? *registry : CDevMgr::GetInstance()) {}

// Takes exactly one whole message and returns the registry's answer, or 0 when the message is
// refused. *rest stays 0 on a refusal.
int CMediaRegUnimv::DoRegister(const BYTE* bytes, int count, int* rest) {
  *rest = 0;
  if (bytes == nullptr || count <= 0) return 0;
  const auto n = static_cast<std::size_t>(count);
  TextMessage m;
  if (ReadTextMessage(reinterpret_cast<const char*>(bytes), n, &m) != TextState::kWhole) return 0;
  const std::string head(reinterpret_cast<const char*>(bytes), m.head);
  int urlLength = 0;
  const char* url = RTSP_FindUrl(head.c_str(), &urlLength);
  // The scheme check also guarantees that the URL is at least as long as the scheme, so the
  // subtraction below cannot wrap.
  if (url == nullptr || !BeginsWith(std::string_view(url, static_cast<std::size_t>(urlLength)), kUrlScheme)) return 0;
  const std::string path(url + kUrlScheme.size(),
                         std::min(static_cast<std::size_t>(urlLength) - kUrlScheme.size(), kMaxUrl));
  std::vector<std::string> parts;
  SplitString(path.c_str(), '/', &parts);
  if (parts.size() < 2) return 0;
  const std::string cseq = Field(head, "CSeq:", kMaxText);
  // Kept before either registration runs, because Answer repeats it to the device.
  session_ = Field(head, "Session:", kMaxText);

  int result = 0;
  // The path still begins with the host, so parts[1] is the first segment after it.
  // "host/cif/3/MAC=A1B2/x" has five parts and registers device A1B2 with channel 2, as the URL's
  // number is lowered by one.
  if (parts[1] == "voice") {
    result = RegisterVoice(head, cseq);
  } else if (parts.size() == 5 && parts[1] == "cif" && BeginsWith(parts[3], "MAC")) {
    std::vector<std::string> mac;
    SplitString(parts[3].c_str(), '=', &mac);
    if (mac.size() == 2) {
      video_ = true;
      int channel = 0;
      std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), channel);
      result = RegisterVideo(mac[1], channel - 1, cseq);
    }
  }
  // What follows the message in the same bytes: of 400 received, a header of 180 and a body of 120
  // leave 100. It cannot be negative, since the message was found whole.
  if (result != 0) *rest = count - static_cast<int>(m.head + m.body);
  return result;
}

int CMediaRegUnimv::RegisterVoice(const std::string& head, const std::string& cseq) {
  const std::string device = Field(head, "Device-Mac:", kMaxText);
  // Asked before anything is sent: a device whose voice is not started gets no answer, and neither
  // does one for which no token could be made.
  if (registry_.IsVoiceStarted(device.c_str(), device.c_str(), 0) == 0 || !MakeToken()) return 0;
  // The answer goes out before the registry gets the connection, so that it precedes whatever is
  // sent once a session is attached.
  Answer(cseq, nullptr, {});
  return registry_.OnVoiceConnect(device.c_str(), device.c_str(), 0, connection_, 0, 0);
}

int CMediaRegUnimv::RegisterVideo(const std::string& mac, int channel, const std::string& cseq) {
  // As with voice, the check comes first and the answer before the hand-over; here the answer
  // carries the token as its body.
  if (registry_.IsVideoStarted(mac.c_str(), mac.c_str(), channel, 1, 0) == 0 || !MakeToken()) return 0;
  Answer(cseq, "application/serial", token_);
  return registry_.OnVideoConnect(mac.c_str(), mac.c_str(), channel, 1, connection_, 0);
}

// The same number twice: the token reads as 16 hexadecimal characters.
bool CMediaRegUnimv::MakeToken() {
  std::uint32_t number = 0;
  ssize_t got;
  // A call interrupted by a signal is repeated; another failure or a short read refuses the
  // registration.
  do {
    got = getrandom(&number, sizeof number, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof number)) {
    DebugTrace("CMediaRegUnimv::MakeToken getrandom failed");
    return false;
  }
  // Sixteen digits and the null. %08X pads with zeros, so 0x1A2B gives "00001A2B00001A2B" and the
  // length never varies.
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", number, number);
  token_ = text;
  return true;
}

// Reports no failure: without a connection or a pool buffer nothing is sent, and the registration
// goes on.
void CMediaRegUnimv::Answer(const std::string& cseq, const char* contentType, const std::string& body) {
  if (connection_ == nullptr) return;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return;
  const int n = UNIMV_BuildResponse(cseq, session_, contentType != nullptr ? contentType : "",
                                    reinterpret_cast<const BYTE*>(body.data()), static_cast<int>(body.size()),
                                    reinterpret_cast<BYTE*>(buffer.data), buffer.capacity);
  buffer.length = static_cast<std::uint16_t>(n);
  connection_->SendIOBuffer(&buffer);
}

// ---- Parser ----

CMediaParseUnimv::CMediaParseUnimv(CMediaParseOwner* connection, const CMediaRegUnimv* registration)
    : CMediaParseBase(connection, kUnimvMaxTextHead + kUnimvMaxTextBody), registration_(registration) {}

// One loop for both phases, so that bytes give the same result in whatever pieces they come: text
// is read one message at a time, and interleaved packets are read past until PLAY is answered.
int CMediaParseUnimv::AnalyzeContent(const BYTE* bytes, int count) {
  // The result counts only what was dealt with. A packet or message that is cut off stays
  // uncounted and is judged again from its first byte once more has arrived.
  const auto n = static_cast<std::size_t>(count);
  std::size_t p = 0;
  while (p < n && !Faulted()) {
    const std::size_t left = n - p;
    // An interleaved packet: '$', the channel, then the payload's size in two big-endian bytes, so
    // 05 78 announces 1400 bytes.
    if (bytes[p] == '$') {
      if (left < kHead) break;
      ByteReader head(bytes + p + 2, 2);
      const std::size_t size = head.Be16();
      if (left < kHead + size) break;
      // Before PLAY is answered the payload is dropped but its length still skipped, which keeps
      // the reading aligned on the next packet or message.
      if (playing_) HandlePacket(bytes[p + 1], bytes + p + kHead, size);
      p += kHead + size;
      continue;
    }
    if (playing_) {
      bool partialRtsp = false;
      bool partialAnnounce = false;
      const bool rtsp = BeginsNoCase(bytes + p, left, "RTSP", &partialRtsp);
      const bool announce = BeginsNoCase(bytes + p, left, kAnnounce, &partialAnnounce);
      if (!rtsp && !announce) {
        // "RT" or "ANN" at the end of the bytes may be the start of a message, so it is kept until
        // the next bytes decide.
        if (partialRtsp || partialAnnounce) break;
        DebugTrace("CMediaParseUnimv::HandleRTPPacket LostPacket");
        // Moves one byte at a time until a '$' or a message start is found, which brings the
        // reading back in step after stray bytes.
        ++p;
        continue;
      }
    }
    const int used = HandleTextMessage(reinterpret_cast<const char*>(bytes + p), left);
    if (used < 0) {
      // The length of a malformed message is unknown, so no next boundary can be found: all bytes
      // are reported used and the loop runs no more once faulted.
      Fault();
      return count;
    }
    if (used == 0) break;
    p += static_cast<std::size_t>(used);
  }
  return static_cast<int>(std::min(p, n));
}

// Returns the bytes used, 0 when the message is not whole yet, or -1 when it is malformed.
int CMediaParseUnimv::HandleTextMessage(const char* text, std::size_t count) {
  TextMessage m;
  switch (ReadTextMessage(text, count, &m)) {
    case TextState::kPartial:
      return 0;
    case TextState::kBad:
      return -1;
    case TextState::kWhole:
      break;
  }
  const std::string head(text, m.head);
  // All other text goes to OnResponse, which ignores what has no status line or answers no awaited
  // request.
  if (BeginsWith(head, kAnnounce))
    OnAnnounce(head, Field(head, "CSeq:", CMediaRegUnimv::kMaxText));
  else
    OnResponse(head);
  return static_cast<int>(m.head + m.body);
}

void CMediaParseUnimv::OnAnnounce(const std::string& head, const std::string& cseq) {
  const bool video = registration_ != nullptr && registration_->IsVideo();
  // The URL is fixed once the first SETUP is answered, so the second SETUP and PLAY name the same
  // one even if another ANNOUNCE comes.
  if (!secondTrack_) {
    int length = 0;
    if (const char* url = RTSP_FindUrl(head.c_str(), &length))
      url_.assign(url, std::min(static_cast<std::size_t>(length), CMediaRegUnimv::kMaxUrl));
  }
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) == 0) {
      buffer.length = static_cast<std::uint16_t>(
        UNIMV_BuildResponse(cseq, SessionText(), "", nullptr, 0, reinterpret_cast<BYTE*>(buffer.data), buffer.capacity));
    Connection()->SendIOBuffer(&buffer);
  }
  // A voice connection gets the response alone; only video goes on to ask for tracks.
  if (!secondTrack_ && video) SendSetup(0, kChannelAudio);
}

std::string CMediaParseUnimv::SessionText() const {
  return registration_ != nullptr ? registration_->GetSessionText() : std::string();
}

void CMediaParseUnimv::OnResponse(const std::string& head) {
  unsigned status = 0;
  // In "RTSP/1.0 200 OK", %*s skips the version and %u reads 200; a line without a number there is
  // ignored.
  if (std::sscanf(head.c_str(), "RTSP/%*s%u", &status) != 1) return;
  const std::string cseq = Field(head, "CSeq:", CMediaRegUnimv::kMaxText);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(cseq.data(), cseq.data() + cseq.size(), number);
  // Requests are filed under 16-bit numbers: without this check 65537 would be cut to 1 and taken
  // as the answer to request 1.
  if (error != std::errc() || number > UINT16_MAX) return;
  const auto found = pending_.find(static_cast<std::uint16_t>(number));
  if (found == pending_.end()) return;
  // Copied out before the erase ends the iterator. With the entry gone, a repeated response finds
  // nothing and cannot advance the exchange twice.
  const RequestState state = found->second;
  pending_.erase(found);
  if (state == kPlaySent) {
    // The last step: from here AnalyzeContent hands packets on and searches for message starts
    // among stray bytes.
    playing_ = true;
  } else if (secondTrack_) {
    SendPlay();
  } else {
    secondTrack_ = true;
    SendSetup(1, kChannelVideo);
  }
}

void CMediaParseUnimv::SendSetup(int track, int channel) {
  char text[TARNEL_BUFFER_SIZE];
  // Asks for a pair of channels, so channel 2 would give "interleaved=2-3"; HandlePacket knows the
  // track by the first of the pair. cseq_ is raised here and must not change before SendRequest
  // files the request under it.
  std::snprintf(text, sizeof text,
                "SETUP %s/trackID=%d RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nUser-Agent: %s\r\n"
                "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n\r\n",
                url_.c_str(), track, ++cseq_, SessionText().c_str(), kUserAgent, channel,
                channel + 1);
  SendRequest(text, kSetupSent);
}

void CMediaParseUnimv::SendPlay() {
  char text[TARNEL_BUFFER_SIZE];
  // Names the URL without a track, so one PLAY covers both tracks that were set up.
  std::snprintf(text, sizeof text,
                "PLAY %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: %s\r\nSession: %s\r\nRange: npt=0.000-\r\n\r\n",
                url_.c_str(), ++cseq_, kUserAgent, SessionText().c_str());
  SendRequest(text, kPlaySent);
}

// A request (its CSeq already counted) goes in one pool buffer; it is awaited under its CSeq only
// when it went out.
void CMediaParseUnimv::SendRequest(const std::string& text, RequestState state) {
  NetIOBuffer buffer{};
  // Without a buffer nothing is filed as awaited, so no response can move the exchange on from
  // this request.
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), buffer.capacity);
  std::memcpy(buffer.data, text.data(), n);
  buffer.length = static_cast<std::uint16_t>(n);
  if (Connection()->SendIOBuffer(&buffer) != 0) pending_[cseq_] = state;
}

void CMediaParseUnimv::HandlePacket(int channel, const BYTE* packet, std::size_t n) {
  // A packet without a payload after its RTP header carries nothing.
  if (n <= kRtpHead) return;
  if (channel == kChannelVideo) {
    std::size_t length = 0;
    RtpH264Depacketizer::PacketTime time;
    const BYTE* unit = depacketizer_.Input(packet, n, &length, &time);
    if (unit != nullptr && length >= kStartCodeAndType) HandleUnit(unit, length, time.rawLow, time.rawHigh);
  } else if (channel == kChannelAudio) {
    // Audio takes the time of the video frame delivered last, not one of its own; a key frame
    // still being gathered does not count yet.
    Deliver(MEDIA_DATA_AUDIO_FRAME, packet + kRtpHead, n - kRtpHead, frameTime_[0], frameTime_[1]);
  }
}

void CMediaParseUnimv::HandleUnit(const BYTE* unit, std::size_t n, DWORD timeLow, DWORD timeHigh) {
  // The audio clock moves to the key frame's time only when FlushKeyFrame reports true, otherwise
  // it stays.
  auto flush = [this] {
    if (!FlushKeyFrame()) return;
    frameTime_[0] = keyFrameTime_[0];
    frameTime_[1] = keyFrameTime_[1];
  };
  // The low five bits are the H.264 unit type: 0x67 gives 7 (sequence parameters), 0x68 gives 8
  // (picture parameters), 0x65 gives 5 (key picture).
  switch (unit[4] & 0x1F) {
    case 7:
      // A new parameter set begins the next key frame. The one gathered so far must leave first,
      // before its time is overwritten below.
      flush();
      [[fallthrough]];
    case 5:
    case 6:
    case 8:
      AppendKeyFrame(unit, n, timeLow, timeHigh);
      keyFrameTime_[0] = timeLow;
      keyFrameTime_[1] = timeHigh;
      break;
    default:
      // A key frame's end shows only in what follows it. Units 7, 8 and 5 at time 100 and then a
      // type 1 at 140 deliver the key frame with 100 here, then the predicted frame with 140.
      flush();
      frameTime_[0] = timeLow;
      frameTime_[1] = timeHigh;
      Deliver(MEDIA_DATA_VIDEO_PREDICTED, unit, n, timeLow, timeHigh);
      break;
  }
}

// The parser keeps a plain pointer to its registration, which must therefore live as long as the
// parser does. A null registry selects CDevMgr's instance.
MediaPair MakeUnimvPair(CMediaConnect& connection, CDevMgr* registry) {
  return MakeRegisteredPair<CMediaRegUnimv, CMediaParseUnimv>(connection, registry);
}

namespace {

SniffHead SniffUnimv(std::span<const BYTE> held, bool) { return SniffMarker(held, kAnnounce); }
// A message that can never be whole is handed on too, so that the registration refuses it.
bool WholeUnimv(std::span<const BYTE> held) {
  // DoRegister refuses a message that is still partial, so it must not be given one before this
  // holds.
  TextMessage m;
  return ReadTextMessage(reinterpret_cast<const char*>(held.data()), held.size(), &m) != TextState::kPartial;
}
// The held bytes are not needed to choose the pair: DoRegister reads the message itself.
MediaPair MakeUnimv(CMediaConnect& connection, std::span<const BYTE>) { return MakeUnimvPair(connection, nullptr); }

}  // namespace

// LibraryMediaSniffRows lists this row last, so a connection comes here only when no earlier row
// has claimed it.
const MediaSniffRow kMediaRowUnimv = {"unimv", &SniffUnimv, &WholeUnimv, &MakeUnimv, false};
