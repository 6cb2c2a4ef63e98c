/*
 * Handles both directions of traffic with an RM recorder: the media connections it opens and the
 * text commands sent to it. On a media connection, DoRegister reads the first frame, answers it
 * and attaches the connection through the registry. The kind, size and offset it stores decide in
 * StartParse which sub-parser gets the bytes that follow, so registration must come before
 * StartParse. Talk goes the other way, paired into chunks by SendMedia. On the command side,
 * requests print a comma text and pass it to SendFields, and DoResponse turns the answers of a
 * file search into records for the stored callback.
 */
#include "media/MediaRM.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/TextUtil.h"
#include "base/Trace.h"
#include "media/DevMgr.h"
#include "protocols/NetField.h"
#include "protocols/RmCodec.h"
#include "service/ByteReader.h"

namespace {

// In the 24-byte video head Parse reads the data length at byte 8, the count of bytes to skip at
// 12 and the two time words at 16 and 20. The audio head has its 16-bit data length at byte 4.
constexpr int kVideoHead = 24;
constexpr int kAudioHead = 8;
constexpr int kFindable = 8;  // a chunk is recognised by its first 8 bytes
constexpr int kDeviceField = 22;
constexpr DWORD kStreamCodec = 2;
constexpr WORD kAudioCodec = 6;

DWORD Le32(const BYTE* p) { return ByteReader(p, 4).Le32(); }
WORD Le16(const BYTE* p) { return ByteReader(p, 2).Le16(); }

// The first two bytes are not compared. Parse looks at the second one later to tell a key frame
// from a predicted one.
bool IsVideoTag(const BYTE* p) { return std::memcmp(p + 2, "dcH264", 6) == 0; }
// Only the high half of the first two bytes is tested, so any pair of digits before "wb" is taken,
// including the "03" that SendMedia writes.
bool IsAudioTag(const BYTE* p) { return (p[0] >> 4) == 3 && (p[1] >> 4) == 3 && p[2] == 'w' && p[3] == 'b'; }

// The first chunk at or after `from` whose 8 first bytes lie within `count`, or -1.
int FindChunk(const BYTE* bytes, int count, int from) {
  for (int p = from; p + kFindable <= count; ++p)
    if (IsVideoTag(bytes + p) || IsAudioTag(bytes + p)) return p;
  return -1;
}

}  // namespace

// ---- Registration ----

CMediaRegRM::CMediaRegRM(CMediaConnect* connection, CDevMgr* registry, LogWriter* log)
    : CMediaRegBase(connection),
      registry_(registry != nullptr ? *registry : CDevMgr::GetInstance()),
      log_(log != nullptr ? log : GetLogWriter()) {}

// Each known command stores its job first, then asks the registry whether such a job was started,
// answers the recorder, and only then attaches the connection. The return value is that of the
// attach. It is 0 for a frame that is not whole, an unknown command, a refused job or an answer
// that could not be sent.
int CMediaRegRM::DoRegister(const BYTE* bytes, int count, int* rest) {
  int position = 0;
  int end = 0;
  if (!RM_SearchOnePack(bytes, count, 0, &position, &end)) return 0;
  // The text points into the caller's bytes and the field list holds positions in it, so both are
  // good only during this call. The device number and GUID are copied into strings of their own.
  const char* text = reinterpret_cast<const char*>(bytes + position);
  NetFieldList fields;
  std::string guid;
  char letter = 0;
  int command = 0;
  if (!RM_ParsePackHead(text, RM_FIELDS_POS, end - position, &fields, &guid, &letter, &command)) return 0;
  const auto field = [&](int index) { return NetGetField(text, fields, index); };
  const auto number = [&](int index) { return NetGetFieldInt(text, fields, index); };
  const std::string dev = field(kDeviceField);
  const char* d = dev.c_str();
  const char* g = guid.c_str();
  CMediaConnect* conn = connection_;
  log_->WriteLog(1, "CMediaRegRM::DoRegister command %d", command);

  // The answer goes out whatever the test gave; the attach runs only when both held.
  const auto answer = [&](bool accepted, const std::string& extra, auto attach) -> int {
    // The body is "1," plus the extra text when accepted, so a download resumed at 4096 is
    // answered with "1,4096,". A refusal is "0,0" whatever the extra text was.
    char reply[64];
    std::snprintf(reply, sizeof reply, "%d,%s", accepted ? 1 : 0, accepted ? extra.c_str() : "0");
    NetIOBuffer buffer{};
    if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
    const int n = RM_BuildResponse(text, fields, reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, 0,
                                   reinterpret_cast<const BYTE*>(reply), static_cast<int>(std::strlen(reply)));
    // No frame was built, so the buffer is given back here. Past this point it is handed to
    // SendIOBuffer and not freed in this function.
    if (n <= 0) {
      TARNEL_FreeNetIOBuffer(&buffer);
      return 0;
    }
    buffer.length = static_cast<std::uint16_t>(n);
    const int sent = connection_->SendIOBuffer(&buffer);
    // The attach lambdas capture locals by reference. That holds because they run here, before
    // DoRegister returns.
    return accepted && sent == 1 ? attach() : 0;
  };

  switch (command) {
    case 2: {
      kind_ = kLive;
      // The second byte of the mask is read as the high one, undoing the layout of ChannelMask.
      // "0808" stays 0x0808 and its lowest bit gives channel 3; "0004" becomes 0x0400 and gives
      // channel 10. A mask of 0 falls back to channel 0.
      const WORD mask = RM_GetHexWord(text, fields, 24, 1);
      int channel = 0;
      while (channel < 16 && mask != 0 && (mask & (1u << channel)) == 0) ++channel;
      if (mask == 0) channel = 0;
      // The wire value is the inverse of the stream index, as in SendVideoRequire: 0 on the wire
      // is stream 1, anything else is stream 0.
      const int stream = number(25) == 0 ? 1 : 0;
      return answer(registry_.IsVideoStarted(d, g, channel, stream, 0) != 0, "",
                    [&] { return registry_.OnVideoConnect(d, g, channel, stream, conn, 0); });
    }
    case 3: {
      kind_ = kFile;
      total_ = static_cast<DWORD>(number(23));
      std::vector<std::string> pieces;
      SplitString(field(25).c_str(), '|', &pieces);
      const std::string file = pieces.empty() ? std::string() : pieces.front();
      DWORD kept = 0;
      // The registry hands back how much of the file is already kept. That offset goes to the
      // recorder in the answer and also to CRMParseDown through GetStartOffset, so both sides
      // count from the same byte.
      const bool started = registry_.IsDownloadStarted(d, g, &kept) != 0;
      offset_ = started ? kept : 0;
      return answer(started, std::to_string(offset_) + ",", [&] {
        DWORD value = 0;
        return registry_.OnDownloadConnect(d, g, conn, file.c_str(), 1, 0, 0, &value);
      });
    }
    case 5: {
      const std::string kind = field(23);
      // The first character of the field is dropped before the number is read, so "x130" gives
      // 130. A field of one character or none gives -1 and matches no branch.
      const int code = kind.size() > 1 ? NetTextToInt(kind.substr(1)) : -1;
      if (code == 130 || code == 134) {
        kind_ = kAudio;
        const int slot = number(24) == 1 ? 1 : 0;
        return answer(registry_.IsVoiceStarted(d, g, 0) != 0, "", [&] {
          conn->SetRecvTimeout(0);
          return registry_.OnVoiceConnect(d, g, 0, conn, slot, 1);
        });
      }
      if (code == 131) {
        kind_ = kAudio;
        // The reverse of SendAudioRequire, which writes kind 2 with an empty channel field for
        // channels from 98 up. Kind 2 is therefore read back as channel 98, and otherwise the
        // channel field itself is used.
        const int channel = number(31) == 2 ? 98 : number(32);
        return answer(registry_.IsAudioStarted(d, g, channel) != 0, "",
                      [&] { return registry_.OnAudioConnect(d, g, channel, conn); });
      }
      return 0;
    }
    case 7: {
      kind_ = kFile;
      int channel = number(23);
      total_ = static_cast<DWORD>(number(24));
      offset_ = 0;
      return answer(registry_.IsSnapshotStarted(d, g, channel) != 0, "",
                    [&] { return registry_.OnSnapshotConnect(d, g, conn, &channel); });
    }
    default: return 0;
  }
}

// ---- Parsers ----

int CRMParseAV::Parse(const BYTE* bytes, int count) {
  // The variable c marks the end of the last finished chunk. Bytes before a found tag are given up
  // as noise, which also disposes of the zero padding that may follow an audio chunk.
  int c = 0;
  while (c < count) {
    const int p = FindChunk(bytes, count, c);
    // Without a chunk, only the bytes that could still begin one are kept.
    if (p < 0) return count - c < kFindable + 1 ? c : count - kFindable;
    // A chunk goes on only once a byte after it has come.
    if (p + kVideoHead >= count) return p;
    // At least 25 bytes from p are held here, so each head field read below lies inside the input.
    // An audio chunk shorter than that also waits for the bytes behind it.
    const BYTE* head = bytes + p;
    if (IsAudioTag(head)) {
      const int length = Le16(head + 4);
      const int end = p + kAudioHead + length;
      if (end >= count) return p;
      // Audio chunks carry no time that is read here. Beside live video they take the time of the
      // last video chunk, or 0 and 0 before the first one.
      if (audioMode_) {
        owner_.SendAudioData(head + kAudioHead, length, 0, 0);
      } else {
        owner_.Deliver(MEDIA_DATA_AUDIO_FRAME, head + kAudioHead, static_cast<std::size_t>(length), lastVideoTime_[0],
                       lastVideoTime_[1]);
      }
      c = end;
      continue;
    }
    const DWORD length = Le32(head + 8);
    const DWORD skip = Le16(head + 12);
    // The limit is reduced by the head and the skipped bytes instead of adding these to the
    // length, so a length near the 32-bit maximum does not wrap round to a small sum.
    if (length > kMaxChunk - kVideoHead - skip) {
      DebugTrace("CRMParseAV::Parse video chunk of %u bytes refused", length);
      return CMediaParseBase::kRejected;
    }
    // With 8 bytes to skip and 1000 of data, the data begins at p + 32 and the chunk ends at p +
    // 1032.
    const int end = p + kVideoHead + static_cast<int>(skip + length);
    if (end >= count) return p;
    lastVideoTime_[0] = Le32(head + 16);
    lastVideoTime_[1] = Le32(head + 20);
    const BYTE* data = head + kVideoHead + skip;
    // A video chunk whose second byte is neither '0' nor '1' is passed over without delivery,
    // though its time has already been stored for later audio.
    if (head[1] == '0' || head[1] == '1') {
      owner_.Deliver(head[1] == '0' ? MEDIA_DATA_VIDEO_KEY : MEDIA_DATA_VIDEO_PREDICTED, data, length,
                     lastVideoTime_[0], lastVideoTime_[1]);
    }
    c = end;
  }
  return c;
}

// The end mark comes once, and only for an announced size that has been reached; bytes past it are
// not part of the file.
int CRMParseDown::Parse(const BYTE* bytes, int count) {
  // After the end mark all input is reported as consumed and dropped, so it does not pile up in
  // the connection.
  if (ended_) return count;
  DWORD n = static_cast<DWORD>(count);
  // With a total of 1000, an offset of 900 and 300 bytes in hand, 100 are delivered at 900. The
  // offset then reaches 1000, the empty end mark follows, and all 300 count as consumed. A total
  // of 0 means no known size: everything is delivered and no end mark comes.
  if (total_ > 0 && offset_ < total_ && n > total_ - offset_) n = total_ - offset_;
  if (total_ > 0 && offset_ >= total_) n = 0;
  if (n > 0) owner_.Deliver(MEDIA_DATA_FILE, bytes, n, offset_, 0);
  offset_ += n;
  if (total_ > 0 && offset_ >= total_) {
    ended_ = true;
    owner_.Deliver(MEDIA_DATA_FILE, bytes, 0, offset_, 0);
  }
  return count;
}

// The base gets one byte more than the largest chunk because Parse finishes a chunk only when a
// byte after it is held. The registration is not owned and must still exist when StartParse reads
// it.
CMediaParseRM::CMediaParseRM(CMediaParseOwner* connection, const CMediaRegRM* registration)
    : CMediaParseBase(connection, CRMParseAV::kMaxChunk + 1), registration_(registration) {}

CMediaParseRM::~CMediaParseRM() = default;

// Reads the job DoRegister or SetJob has stored. Before that the kind is kNone, no sub-parser is
// made and AnalyzeContent discards what it is given. The stream or audio head is sent here, ahead
// of any chunk; file data has no such head.
void CMediaParseRM::StartParse() {
  if (registration_ == nullptr) return;
  switch (registration_->GetKind()) {
    case CMediaRegRM::kLive:
      sub_ = std::make_unique<CRMParseAV>(*this, false);
      SendStreamHead(kStreamCodec);
      break;
    case CMediaRegRM::kAudio:
      sub_ = std::make_unique<CRMParseAV>(*this, true);
      SendAudioHead(kAudioCodec);
      break;
    case CMediaRegRM::kFile:
      sub_ = std::make_unique<CRMParseDown>(*this, registration_->GetStartOffset(), registration_->GetTotalSize());
      break;
    default: break;
  }
}

int CMediaParseRM::AnalyzeContent(const BYTE* bytes, int count) {
  return sub_ != nullptr ? sub_->Parse(bytes, count) : count;
}

// Talk goes out two voice frames to a chunk: the first is kept whole, the second's voice (after its
// 4-byte frame header) is appended and the frame header's length in 16-bit units covers both.
void CMediaParseRM::SendMedia(int type, const BYTE* data, int length, DWORD, DWORD) {
  if (type != MEDIA_DATA_AUDIO_DATA || data == nullptr) return;
  // The record begins with a MediaAudioData and the voice follows it. A length too short for that
  // makes n negative, which the test for 4 bytes also catches.
  const int n = length - static_cast<int>(sizeof(MediaAudioData));
  const BYTE* voice = data + sizeof(MediaAudioData);
  if (n < 4) {
    DebugTrace("CMediaParseRM::SendMedia talk record of %d bytes has no voice header", n);
    return;
  }
  // A talkCount_ of 0 means that no first frame is waiting. Every way out of the second half sets
  // it back to 0, so a pair that fails is dropped whole and the next frame starts a new one.
  if (talkCount_ == 0) {
    if (static_cast<std::size_t>(n) > kTalkCapacity) {
      DebugTrace("CMediaParseRM::SendMedia talk frame of %d bytes does not fit", n);
      return;
    }
    std::memcpy(talk_.data(), voice, static_cast<std::size_t>(n));
    talkCount_ = static_cast<std::size_t>(n);
    return;
  }
  const std::size_t more = static_cast<std::size_t>(n) - 4;
  if (talkCount_ + more > kTalkCapacity) {
    DebugTrace("CMediaParseRM::SendMedia talk pair of %zu bytes does not fit", talkCount_ + more);
    talkCount_ = 0;
    return;
  }
  std::memcpy(talk_.data() + talkCount_, voice + 4, more);
  talkCount_ += more;
  // Two frames of 164 bytes, 4 of header and 160 of voice, make talkCount_ 324: the second header
  // is left out. The units are (324 - 4) / 2 = 160, stored low byte first in the header that was
  // kept.
  const auto units = static_cast<WORD>((talkCount_ - 4) / 2);
  talk_[2] = static_cast<BYTE>(units);
  talk_[3] = static_cast<BYTE>(units >> 8);
  // Chunk head and voice are rounded up to a multiple of 8: 324 + 8 = 332 becomes 336.
  const std::size_t chunk = (talkCount_ + 8 + 7) & ~std::size_t{7};
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0 || chunk > static_cast<std::size_t>(buffer.capacity)) {
    // The buffer was zeroed at the start, so its data pointer tells whether there is one to give
    // back when it proves too small.
    if (buffer.data != nullptr) TARNEL_FreeNetIOBuffer(&buffer);
    talkCount_ = 0;
    return;
  }
  auto* out = reinterpret_cast<BYTE*>(buffer.data);
  // Clears the padding as well, so that up to 7 bytes of old buffer content do not go out behind
  // the voice.
  std::memset(out, 0, chunk);
  std::memcpy(out, "03wb", 4);
  const auto dataLength = static_cast<WORD>(talkCount_);
  // The same length is written twice, at bytes 4 and 6. It counts the voice without the padding:
  // 324 goes out as 0x44, 0x01.
  for (int i : {4, 6}) {
    out[i] = static_cast<BYTE>(dataLength);
    out[i + 1] = static_cast<BYTE>(dataLength >> 8);
  }
  std::memcpy(out + 8, talk_.data(), talkCount_);
  buffer.length = static_cast<std::uint16_t>(chunk);
  talkCount_ = 0;
  Connection()->SendIOBuffer(&buffer);
}

// ---- Recognition row ----

MediaPair MakeRMPair(CMediaConnect& connection, CDevMgr* registry) {
  return MakeRegisteredPair<CMediaRegRM, CMediaParseRM>(connection, registry);
}

namespace {

SniffHead SniffHeadRM(std::span<const BYTE> held, bool) { return SniffMarker(held, kMarkRm); }
// Uses the same frame search as DoRegister, so a connection matched by this row already holds a
// frame DoRegister can find.
bool WholeRM(std::span<const BYTE> held) {
  int position = 0;
  int end = 0;
  return RM_SearchOnePack(held.data(), static_cast<int>(held.size()), 0, &position, &end);
}
// The null registry makes CMediaRegRM fall back to CDevMgr::GetInstance().
MediaPair MakeRM(CMediaConnect& connection, std::span<const BYTE>) { return MakeRMPair(connection, nullptr); }

}  // namespace

const MediaSniffRow kMediaRowRM = {"rm", &SniffHeadRM, &WholeRM, &MakeRM, false};

// ---- Commands to an RM recorder ----

namespace {

// printf into a text of at most `room` characters; false (the command is declined) when it would
// be longer: a device must not get a cut key, address or file name.
bool Print(std::string* out, int room, const char* format, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the whole text would have, even when it was cut to the buffer, so n
// > room detects a text that did not fit. On failure `out` is left as it was.
bool Print(std::string* out, int room, const char* format, ...) {
  std::vector<char> buffer(static_cast<std::size_t>(room) + 1);
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (n < 0 || n > room) return false;
  out->assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

// Passing a null pointer to %s is undefined, so a missing text is printed as an empty field.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The RM command and field pair of a PTZ command: (channel, code) pairs for most.
struct PtzRow {
  int command;
  int code;  // -1: ",%d" of the channel alone
};

// Commands 5 to 8 give the same rows as 1 to 4. An unlisted command still goes out, as kCmdPtz
// without any field text, because PtzControl prints nothing for code -2.
PtzRow PtzOf(int ptz) {
  switch (ptz) {
    case 1:
    case 5: return {CRequestRM::kCmdPtz, 3};
    case 2:
    case 6: return {CRequestRM::kCmdPtz, 4};
    case 3:
    case 7: return {CRequestRM::kCmdPtz, 1};
    case 4:
    case 8: return {CRequestRM::kCmdPtz, 2};
    case 9: return {141, 0};
    case 10: return {141, 1};
    case 11: return {142, 1};
    case 12: return {142, 0};
    case 13: return {145, 1};
    case 14: return {145, 0};
    case 15: return {144, 1};
    case 16: return {144, 0};
    case 17: return {143, 1};
    case 18: return {143, 0};
    case 19: return {147, -1};
    case 22: return {146, 2};
    case 23: return {146, 1};
    case 24: return {146, 0};
    case 99: return {CRequestRM::kCmdPtz, 99};
    default: return {CRequestRM::kCmdPtz, -2};  // an empty text
  }
}

}  // namespace

bool CRequestRM::ChannelMask(int channel, unsigned* mask) {
  if (channel == 98 || channel == -1) {
    *mask = 0xFFFF;
    return true;
  }
  if (channel < 0 || channel > 15) return false;
  // Channel 3 gives 0x0008 and the mask 0x0808; channel 10 gives 0x0400 and the mask 0x0004. The
  // range test above keeps the shift within 16 bits.
  const unsigned m = 1u << channel;
  *mask = (m & 0xFF) * 0x0101 | m >> 8;
  return true;
}

// Several device codes may share a result, and a code not listed becomes kDeviceError.
int CRequestRM::MapErrorCode(DWORD code) {
  switch (code) {
    case 0x00000001: return kNotReady;
    case 0x00000011: return 20;
    case 0x00000012: return 13;
    case 0x00010007: return kNotReady;
    case 0x000100A0: return kNoSuchCommand;
    case 0x00020010: return 11;
    case 0x00020016: return 9;
    case 0x00020051: return 16;
    default: return kDeviceError;
  }
}

// The serial goes unused, since an RM answer is matched by command number and time. The time given
// here is therefore part of the key and must be passed on unchanged.
int CRequestRM::MakeCommand(CNetConnect&, BYTE* out, int capacity, int, int command, const char* fields, int length,
                            const SYSTEMTIME& time) {
  return RM_BuildCommand(out, capacity, command, GetDeviceId(), {}, reinterpret_cast<const BYTE*>(fields), length,
                         time);
}

int CRequestRM::GetResponseCode() {
  std::string text;
  NetFieldList fields;
  CopyReply(&text, &fields);
  // The error code is the last field but one, so a reply with fewer than two fields has none. A
  // field "00020010" is mapped to 11.
  if (fields.size() < 2) return kDeviceError;
  const std::string field = NetGetField(text.c_str(), fields, static_cast<int>(fields.size()) - 2);
  return field.size() == 8 ? MapErrorCode(NetHexToInt(field.c_str(), 8)) : kDeviceError;
}

int CRequestRM::GetSetupResult(std::intptr_t*, int*) { return PendingResult(); }

int CRequestRM::SendFields(int command, const std::string& fields, int room) {
  if (static_cast<int>(fields.size()) > room) return kDeclined;
  // Starts as kNotSent, so that is what the caller gets if Send leaves the result untouched.
  int result = kNotSent;
  Send(command, fields.data(), static_cast<int>(fields.size()), &result, true);
  return result;
}

// A macro because its return must leave the calling method. It stands first in the commands that
// use it, so nothing is printed or stored while the handle is not ready.
#define RM_READY() \
  if (!IsReady()) return kNotReady

// For key "k", channel 3, stream 1, start 1, address "host" and port 9000 the text is
// ",k,1,0808,0,host:9000".
int CRequestRM::SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                                 std::int8_t, const char* address, WORD port) {
  RM_READY();
  unsigned mask = 0;
  std::string f;
  if (!ChannelMask(channel, &mask) || !Print(&f, kFieldTextMax, ",%s,%d,%04X,%d,%s:%d", Text(key), start, mask,
                                             stream == 1 ? 0 : 1, Text(address), port))
    return kDeclined;
  return SendFields(kCmdVideo, f);
}

int CRequestRM::SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t,
                                 const char* address, WORD port) {
  RM_READY();
  std::string f;
  // The stop form keeps the commas of the fields it leaves empty, so key, start value and channel
  // stay in the same places as in the start form.
  const bool printed = start != 0 ? Print(&f, kFieldTextMax, ",%s,%d,1,%d,0,1,8000,1,21,96,%s:%d", Text(key), start,
                                          channel, Text(address), port)
                                  : Print(&f, kFieldTextMax, ",%s,%d,,%d,,,,,,,", Text(key), start, channel);
  return printed ? SendFields(kCmdVoice, f) : kDeclined;
}

int CRequestRM::SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t,
                                 const char* address, WORD port) {
  RM_READY();
  std::string f;
  // Channels below 98 go out as kind 1 with their number, the others as kind 2 with the channel
  // field empty. DoRegister relies on this when the recorder connects.
  const bool printed =
      channel < 98 ? Print(&f, kFieldTextMax, ",%s,%d,1,%d,%s:%d", Text(key), start, channel, Text(address), port)
                   : Print(&f, kFieldTextMax, ",%s,%d,2,,%s:%d", Text(key), start, Text(address), port);
  return printed ? SendFields(kCmdAudio, f) : kDeclined;
}

int CRequestRM::SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t, const char* address, WORD port,
                                 void*, SetupSnapshotCB) {
  RM_READY();
  std::string f;
  if (!Print(&f, kFieldTextMax, ",%s,%d,%s:%d", Text(key), channel, Text(address), port)) return kDeclined;
  return SendFields(kCmdSnapshot, f);
}

int CRequestRM::SendSearchFile(const char*, int year, int month, int day, int startSecond, int endSecond, int channel,
                               int, int subType, const char*, WORD, void* user, SetupSearchCB callback) {
  RM_READY();
  unsigned mask = 0;
  std::string f;
  // The times are seconds of the day: 3661 is printed as 010101 and 86399 as 235959. Only the
  // start carries a date, so a search covers a single day. The year is cut to two digits.
  if (!ChannelMask(channel, &mask) ||
      !Print(&f, kFieldTextMax, ",%02d%02d%02d %02d%02d%02d,%02d%02d%02d,%d,%04X", year % 100, month, day,
             startSecond / 3600, startSecond / 60 % 60, startSecond % 60, endSecond / 3600, endSecond / 60 % 60,
             endSecond % 60, subType, mask))
    return kDeclined;
  {
    // Stored before the command goes out, so an answer that comes at once finds its callback.
    // There is one slot: a new search replaces the callback of the one before.
    CAutoLock lock(&replyLock_);
    searchUser_ = user;
    searchCallback_ = callback;
  }
  return SendFields(kCmdSearch, f);
}

int CRequestRM::SendDownloadFile(const char* key, const char* fileName, int, int, const char* address, WORD port) {
  RM_READY();
  std::string f;
  // No resume position is sent here. The recorder learns it from the answer to its download
  // registration, where DoRegister reports the offset.
  if (!Print(&f, kFieldTextMax, ",%s,%d,,,,,%s:%d,%s", Text(key), 0, Text(address), port, Text(fileName)))
    return kDeclined;
  return SendFields(kCmdDownload, f);
}

// No command is sent for playback; the result is kNotReady whatever the state of the handle.
int CRequestRM::SendPlayback(const char*, const char*, int, int, int, int, const char*, WORD) { return kNotReady; }

int CRequestRM::PtzControl(int channel, int command, int, int value) {
  RM_READY();
  const PtzRow row = PtzOf(command);
  // The results of Print are not needed here: three integers of at most 11 characters with their
  // commas come to 36, far below kFieldTextMax.
  std::string f;
  if (row.command == 146)
    Print(&f, kFieldTextMax, ",%d,%d,%d", channel, row.code, value);
  else if (row.code == -1)
    Print(&f, kFieldTextMax, ",%d", channel);
  else if (row.code >= 0)
    Print(&f, kFieldTextMax, ",%d,%d", channel, row.code);
  return SendFields(row.command, f);
}

int CRequestRM::SendCtrl(int type, const char*, const char*) {
  RM_READY();
  // The field text follows the command's time field, so it begins with its comma.
  if (type == 1 || type == 2) return SendFields(kCmdCtrl, ",1");
  if (type == 6) return SendFields(kCmdCtrlSix, "");
  // Other types send nothing and still report success.
  return kOk;
}

int CRequestRM::SetPositionInterval(int value1, int value2, int value3, int value4) {
  RM_READY();
  std::string f;
  // The last value is printed in hexadecimal behind two zeros, so 10 becomes "000A".
  if (!Print(&f, kIntervalTextMax, ",%d,%d,%d,00%02X", value1, value2, value3, value4)) return kDeclined;
  return SendFields(kCmdInterval, f, kIntervalTextMax);
}

#undef RM_READY

int CRequestRM::DecodeSearch(const char* text, int length, const NetFieldList& given, void* user,
                             SetupSearchCB callback) {
  // Only fields that lie inside the answer are read.
  NetFieldList fields;
  for (const NetField& f : given)
    if (f.first >= 0 && f.last < length) fields.push_back(f);
  const std::int64_t count = static_cast<std::int64_t>(fields.size());
  if (NetGetFieldInt(text, fields, kSearchOk) == 0) return 1;
  // The answer is stored column by column, n fields to each. For n = 2 the sizes are fields 28 and
  // 29, the starts 30 and 31, the ends 32 and 33, the types 34 and 35, the masks 36 and 37, and
  // field 38 holds the names. A negative count is taken as 0.
  const std::int64_t n = std::max(NetGetFieldInt(text, fields, kSearchCount), 0);
  // In 64 bits: a hostile count must not wrap a field number back into the list. A number below
  // `count` fits an int.
  const auto at = [&](std::int64_t column, std::int64_t i) { return kSearchColumns + column * n + i; };
  std::vector<std::string> names;
  if (kSearchColumns + 5 * n < count) {
    // All names share one field: it is cut at the first '#' and split at '|'. A record without a
    // name of its own is still reported, with an empty file name.
    std::string joined = NetGetField(text, fields, static_cast<int>(at(5, 0)));
    const std::size_t hash = joined.find('#');
    if (hash != std::string::npos) joined.resize(hash);
    NetSplitString(joined.c_str(), '|', &names);
  }
  // A count larger than the answer holds: the records whose five fields are all present.
  for (std::int64_t i = 0; i < n && at(4, i) < count; ++i) {
    MediaSearchRecord record{};
    // The record starts zeroed and one byte less than the array is copied, so a name that is too
    // long is cut but stays terminated.
    if (static_cast<std::size_t>(i) < names.size())
      std::strncpy(record.fileName, names[static_cast<std::size_t>(i)].c_str(), sizeof record.fileName - 1);
    record.fileSize = static_cast<std::uint32_t>(NetGetFieldInt(text, fields, static_cast<int>(at(0, i))));
    record.start = static_cast<std::uint32_t>(NetGetFieldSeconds(text, fields, static_cast<int>(at(1, i))));
    record.end = static_cast<std::uint32_t>(NetGetFieldSeconds(text, fields, static_cast<int>(at(2, i))));
    const int type = NetGetFieldInt(text, fields, static_cast<int>(at(3, i)));
    record.recordType = type == 2 || type == 3 ? 1 : 0;
    // The mask is printed with channels 8 to 15 in its second byte: read that byte as the high one.
    const WORD mask = RM_GetHexWord(text, fields, static_cast<int>(at(4, i)), 1);
    // A mask of 0 has no lowest bit, and countr_zero would give 16 for it, so it is reported as
    // channel 0.
    record.channel = mask != 0 ? static_cast<std::uint32_t>(std::countr_zero(mask)) : 0;
    if (callback != nullptr) callback(&record, user);
  }
  return NetGetFieldInt(text, fields, kSearchMore) != 0 ? 0 : 1;
}

int CRequestRM::DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) {
  // Only a search answer that comes with its field list is decoded here; everything else goes
  // straight to the base class.
  if (lastCommand_ != kCmdSearch || extra == nullptr || data == nullptr) {
    return CRequestString::DoResponse(data, length, extra, result1, result2);
  }
  void* user = nullptr;
  SetupSearchCB callback = nullptr;
  {
    // The pair is copied under the lock and used after its release, so replyLock_ taken here is
    // not held while records are handed out.
    CAutoLock lock(&replyLock_);
    user = searchUser_;
    callback = searchCallback_;
  }
  SearchRecordsTo to(*this, callback, user);
  const int result = DecodeSearch(reinterpret_cast<const char*>(data), length, *static_cast<const NetFieldList*>(extra),
                                  to.User(), to.Function());
  // The base class handles the answer only after the records have gone out. Its return value is
  // dropped in favour of DecodeSearch's, where 0 keeps the command open for further answers.
  CRequestString::DoResponse(data, length, extra, result1, result2);
  return result;
}
