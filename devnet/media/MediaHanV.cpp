/*
 * Serves a recorder's media connection from its first packet to its last frame, and sends the
 * set-up commands that make the recorder open such connections. The registration decodes the first
 * packet, offers the connection to the registry job by job and keeps what it learned: the job, a
 * codec mark and a download offset. The parser reads these through its pointer to the registration
 * while it cuts the byte stream into packets and hands their contents on as media records. The
 * request class works apart from both on the signalling connection; its search is a dialogue whose
 * counters and callback are shared between SendSearchFile and DoResponse under replyLock_.
 */
#include "media/MediaHanV.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "media/DevMgr.h"
#include "media/RequestVendor.h"
#include "protocols/NetField.h"
#include "protocols/SignParseHanV.h"
#include "service/ByteReader.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"

namespace {

// The command and the total length, four bytes each. The first packet has four more bytes before
// its body, which DoRegister steps over without reading.
constexpr int kHead = 8;
constexpr int kRegisterHead = 12;
constexpr int kFramePrefix = 8;  // the time stamp before a frame
constexpr std::size_t kIdChars = 23;

DWORD Le32(const BYTE* p) { return ByteReader(p, 4).Le32(); }

// kAudioFrame goes both ways: ParsePacket receives it, and SendMedia sends talk under it.
// kHeartbeat is sent; a received one falls to ParsePacket's default branch and is just traced.
enum : DWORD {
  kVideoKey = 0x2001,
  kVideoPredicted = 0x2002,
  kAudioFrame = 0x2003,
  kFileData = 0x2004,
  kTalk = 0x2005,
  kFileData2 = 0x2006,
  kIgnored = 0x2009,
  kHeartbeat = 0x1001,
  kFileSize = 0x20000001,
  kFileRestart = 0x20001051,
};

}  // namespace

// ---- Registration ----

CMediaRegHanV::CMediaRegHanV(CMediaConnect* connection, CDevMgr* registry, LogWriter* log)
    : CMediaRegBase(connection),
      registry_(registry != nullptr ? *registry : CDevMgr::GetInstance()),
      log_(log != nullptr ? log : GetLogWriter()) {}

// Returns the result of the first registry call that accepts the connection, or 0 for a malformed
// packet or when no job wants it. *rest is written once the body's layout is known, so it keeps
// its old value when a malformed packet is turned down.
int CMediaRegHanV::DoRegister(const BYTE* bytes, int count, int* rest) {
  log_->WriteLog(1, "CMediaRegHanV[%05d]::DoRegister %d",
                 static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000), count);
  if (bytes == nullptr || count < kRegisterHead || Le32(bytes) != kHanvMediaFirst) return 0;
  const DWORD total = Le32(bytes + 4);
  // The lower bound keeps the subtraction for `size` from wrapping, and the upper one keeps the
  // body reads inside the bytes received.
  if (total < kRegisterHead || total > static_cast<DWORD>(count)) return 0;
  const BYTE* body = bytes + kRegisterHead;
  const DWORD size = total - kRegisterHead;
  std::size_t idBytes = 0;
  int channel = 0;
  int streamValue = 0;
  DWORD number = 0;
  // The body's size is the only sign of its layout. In the two larger forms the id field is
  // followed by three 32-bit numbers, so a body of 36 has the channel at 20, the stream at 24 and
  // the number at 28. In the form of 28 the channel and the stream are single bytes right after an
  // 18-byte id.
  switch (size) {
    case 36: idBytes = 20; channel = static_cast<int>(Le32(body + 20)); streamValue = static_cast<int>(Le32(body + 24));
      number = Le32(body + 28); break;
    case 48: idBytes = 32; channel = static_cast<int>(Le32(body + 32)); streamValue = static_cast<int>(Le32(body + 36));
      number = Le32(body + 40); break;
    case 28: idBytes = 18; channel = body[18]; streamValue = body[19]; number = Le32(body + 20); break;
    default: return 0;
  }
  // An id may fill its field without a terminating zero, so the search for its end stops at the
  // field's size.
  const std::size_t idLength = strnlen(reinterpret_cast<const char*>(body), idBytes);
  // The mark sits after the id's terminating zero, inside the id's bytes.
  if (size == 48 && idLength + 1 < idBytes && body[idLength + 1] == 'a') codecMark_ = 1;
  const std::string guid(reinterpret_cast<const char*>(body), std::min(idLength, kIdChars));
  const std::string dev = std::to_string(number);
  // The reverse of what SendVideoRequire sends: stream 0 goes out as 1, and a 1 that comes back
  // becomes 0 again. Values other than 1 count as stream 1.
  const int stream = streamValue == 1 ? 0 : 1;
  *rest = count - static_cast<int>(total);
  const char* d = dev.c_str();
  const char* g = guid.c_str();
  CMediaConnect* conn = connection_;

  // The job is kept for the parser: the same packet means another thing on another job.
  const auto bound = [this](int job, int result) {
    if (result != 0) job_ = job;
    return result != 0;
  };
  // The packet does not say which job it is for, so the order of these calls decides when more
  // than one could accept. Each later call is made only after the earlier ones returned 0.
  int result = registry_.OnVideoConnect(d, g, channel, stream, conn, 0);
  log_->WriteLog(1, "CDevMgr::GetInstance()->OnVideoConnect(%s,%s) Ret = %d", d, g, result);
  if (bound(kVideo, result)) return result;
  result = registry_.OnAudioConnect(d, g, channel, conn);
  log_->WriteLog(1, "CDevMgr::GetInstance()->OnAudioConnect Ret = %d", result);
  if (bound(kAudio, result)) return result;
  result = registry_.OnVoiceConnect(d, g, channel, conn, 0, 0);
  log_->WriteLog(1, "CDevMgr::GetInstance()->OnVoiceConnect Ret = %d", result);
  if (bound(kVoice, result)) return result;
  int snapshot = 1;
  result = registry_.OnSnapshotConnect(d, g, conn, &snapshot);
  log_->WriteLog(1, "CDevMgr::GetInstance()->OnSnapshotConnect Ret = %d", result);
  if (bound(kSnapshot, result)) {
    // The recorder is told here what to take: one byte, the value from OnSnapshotConnect plus one,
    // so an untouched 1 goes out as 2. The job stays bound even when no buffer is to be had and
    // the command is not sent.
    NetIOBuffer buffer{};
    if (TARNEL_GetNetIOBuffer(&buffer) == 0) {
      auto* out = reinterpret_cast<BYTE*>(buffer.data);
      HANV_MakeMediaHead(out, kSnapshotCommand, 1);
      out[kHead] = static_cast<BYTE>(snapshot + 1);
      buffer.length = kHead + 1;
      connection_->SendIOBuffer(&buffer);
    }
    return result;
  }
  DWORD offset = 0;
  result = registry_.OnDownloadConnect(d, g, conn, "", 1, 0, 0, &offset);
  if (bound(kDownload, result)) downloadOffset_ = offset;
  return result;
}

// ---- Parser ----

CMediaParseHanV::CMediaParseHanV(CMediaParseOwner* connection, const CMediaRegHanV* registration)
    : CMediaParseBase(connection, kMaxPacket), registration_(registration) {
  // The period belongs to the base class, whose HeartbeatDue decides in SendHeartbeat whether a
  // beat goes out.
  heartbeatPeriod_ = kHeartbeatMs;
}

DWORD CMediaParseHanV::Codec() const { return registration_ != nullptr && registration_->HasCodecMark() ? 12 : 1; }

void CMediaParseHanV::StartParse() {
  // A resumed download counts from its offset, so that file positions and the comparison with the
  // announced size refer to the whole file and not to this connection's share of it.
  if (registration_ != nullptr) received_ = registration_->GetDownloadOffset();
}

// Returns the number of bytes used up, or kRejected. A packet that is not yet whole is left
// unconsumed: with 100 bytes given and packets of 60 and 80, the result is 60 and the second
// packet has to be presented again from its head.
int CMediaParseHanV::AnalyzeContent(const BYTE* bytes, int count) {
  int c = 0;
  while (count - c >= kHead) {
    const DWORD command = Le32(bytes + c);
    const DWORD total = Le32(bytes + c + 4);
    // A head without a payload of its own is skipped alone; but a file block's bytes would then be
    // lost, and read as heads, in a file that may still end as complete.
    if (total < static_cast<DWORD>(kHead) || total > 0x7FFFFFFFu) {
      if (command == kFileData || command == kFileData2) {
        DebugTrace("CMediaParseHanV::AnalyzeContent file block of %u bytes refused", total);
        return kRejected;
      }
      c += kHead;
      continue;
    }
    // This test comes before the one for missing bytes, so an oversized packet is refused on its
    // head alone instead of being waited for. It also bounds the total that is added to `c` below.
    if (total > kMaxPacket) {
      DebugTrace("CMediaParseHanV::AnalyzeContent packet %08X of %u bytes refused", command, total);
      return kRejected;
    }
    if (total > static_cast<DWORD>(count - c)) break;
    ParsePacket(command, bytes + c + kHead, total - kHead);
    c += static_cast<int>(total);
  }
  return c;
}

void CMediaParseHanV::ParsePacket(DWORD command, const BYTE* payload, std::size_t n) {
  switch (command) {
    case kVideoKey:
    case kVideoPredicted:
    case kAudioFrame: {
      if (n < kFramePrefix) {
        DebugTrace("CMediaParseHanV::ParsePacket frame %08X of %zu bytes dropped", command, n);
        return;
      }
      // A live-audio session takes sound only as voice records: a frame in the form of the pictures'
      // sound would never reach it.
      if (command == kAudioFrame && registration_ != nullptr && registration_->GetJob() == CMediaRegHanV::kAudio) {
        // The sound follows its own head as a voice record. The frame's time stamp is skipped and
        // zeros are passed for the time.
        SendAudioHead(static_cast<WORD>(Codec()));
        SendAudioData(payload + kFramePrefix, static_cast<int>(n - kFramePrefix), 0, 0);
        return;
      }
      SendStreamHead(Codec());
      if (command != kAudioFrame) {
        ByteReader r(payload, kFramePrefix);
        // The stamp is 64 bits, low word first, and is multiplied in 64 bits before it is split. A
        // time of 5000000 becomes 5000000000, which is delivered as high word 1 and low word
        // 705032704.
        const std::uint64_t time = r.Le32() | static_cast<std::uint64_t>(r.Le32()) << 32;
        const std::uint64_t stamp = time * 1000;
        lastVideoTime_[0] = static_cast<DWORD>(stamp);
        lastVideoTime_[1] = static_cast<DWORD>(stamp >> 32);
      }
      const int type = command == kVideoKey ? MEDIA_DATA_VIDEO_KEY
                       : command == kVideoPredicted ? MEDIA_DATA_VIDEO_PREDICTED
                                                    : MEDIA_DATA_AUDIO_FRAME;
      // Sound leaves with the time of the last picture, since its own stamp is not read; before
      // the first picture that time is zero.
      Deliver(type, payload + kFramePrefix, n - kFramePrefix, lastVideoTime_[0], lastVideoTime_[1]);
      return;
    }
    case kFileData:
    case kFileData2: FileData(payload, n); return;
    case kTalk:
      SendAudioHead(static_cast<WORD>(Codec()));
      SendAudioData(payload, static_cast<int>(n), 0, 0);
      return;
    case kIgnored: return;
    case kFileSize:
    case kFileRestart:
      if (n < 4) return;
      // A plain size leaves the received count alone, so a resumed download keeps its offset. A
      // restart also zeroes the count and clears the end mark, which lets FileData deliver again
      // after a finished file.
      total_ = Le32(payload);
      if (command == kFileRestart) {
        received_ = 0;
        ended_ = false;
      }
      return;
    default: DebugTrace("CMediaParseHanV::ParsePacket Unkown Command:%08X", command); return;
  }
}

// The end mark comes once, and only for an announced size that has been reached; bytes past it are
// not part of the file.
void CMediaParseHanV::FileData(const BYTE* payload, std::size_t n) {
  if (ended_) return;
  // With a size of 10000 and 8000 received, a block of 4500 is cut to 2000. The comparison before
  // the subtraction matters because both are unsigned: a count beyond the size would otherwise
  // wrap to a huge remainder. Without an announced size nothing is cut.
  if (total_ > 0) n = std::min<std::size_t>(n, total_ > received_ ? total_ - received_ : 0);
  // A block of 10000 bytes goes out as 4096, 4096 and 1808, each with its position in the file in
  // place of a time.
  for (std::size_t at = 0; at < n; at += kFilePiece) {
    const std::size_t piece = std::min(kFilePiece, n - at);
    Deliver(MEDIA_DATA_FILE, payload + at, piece, received_ + static_cast<DWORD>(at), 0);
  }
  received_ += static_cast<DWORD>(n);
  if (total_ > 0 && received_ >= total_) {
    ended_ = true;
    // The end mark is a file record of length zero whose position is the count reached. If a
    // resumed download already starts at the full size, the first block is cut to nothing and this
    // mark alone is delivered.
    Deliver(MEDIA_DATA_FILE, payload, 0, received_, 0);
  }
}

void CMediaParseHanV::Send(DWORD command, const BYTE* payload, std::size_t n) {
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return;
  // Checked before the copy and before the length is narrowed to 16 bits. The buffer is still this
  // function's own here, so it is freed on this path; otherwise it is passed to SendIOBuffer and
  // not touched again.
  if (kHead + n > buffer.capacity) {
    DebugTrace("CMediaParseHanV::Send %08X of %zu bytes does not fit a buffer", command, n);
    TARNEL_FreeNetIOBuffer(&buffer);
    return;
  }
  auto* out = reinterpret_cast<BYTE*>(buffer.data);
  HANV_MakeMediaHead(out, command, static_cast<DWORD>(n));
  // A heartbeat has a null payload and no length, so the copy is skipped for it.
  if (n > 0) std::memcpy(out + kHead, payload, n);
  buffer.length = static_cast<std::uint16_t>(kHead + n);
  Connection()->SendIOBuffer(&buffer);
}

void CMediaParseHanV::SendHeartbeat(int) {
  if (HeartbeatDue()) Send(kHeartbeat, nullptr, 0);
}

int CMediaParseHanV::MaxSendMedia(int type) const {
  // The MediaAudioData head is counted on top of the buffer's room because SendMedia strips it. A
  // record of exactly this length fills a buffer to its last byte once the packet head is added.
  return TARNEL_BUFFER_SIZE - kHead + static_cast<int>(sizeof(MediaAudioData));
}

void CMediaParseHanV::SendMedia(int type, const BYTE* data, int length, DWORD, DWORD) {
  if (type != MEDIA_DATA_AUDIO_DATA || data == nullptr || length < static_cast<int>(sizeof(MediaAudioData))) return;
  if (length > MaxSendMedia(type)) {
    DebugTrace("CMediaParseHanV::SendMedia talk of %d bytes does not fit a packet", length);
    return;
  }
  Send(kAudioFrame, data + sizeof(MediaAudioData), static_cast<std::size_t>(length) - sizeof(MediaAudioData));
}

// ---- Recognition row ----

MediaPair MakeHanVPair(CMediaConnect& connection, CDevMgr* registry) {
  // The parser keeps a plain pointer to the registration made beside it, so the registration has
  // to live as long as the parser does.
  return MakeRegisteredPair<CMediaRegHanV, CMediaParseHanV>(connection, registry);
}

namespace {

// The first command's four bytes make the head; the rest of the packet makes it whole.
SniffHead SniffHeadHanV(std::span<const BYTE> held, bool) {
  // The first command, 0x20001002, as its little-endian bytes. With only 02 10 held the answer is
  // kMaybe, and so it is with nothing held, since comparing zero bytes finds no difference.
  const BYTE marker[4] = {0x02, 0x10, 0x00, 0x20};
  const std::size_t n = std::min<std::size_t>(held.size(), 4);
  if (std::memcmp(held.data(), marker, n) != 0) return SniffHead::kNo;
  return n < 4 ? SniffHead::kMaybe : SniffHead::kYes;
}
bool WholeHanV(std::span<const BYTE> held) { return HANV_IsMediaHead(held.data(), static_cast<int>(held.size())); }
MediaPair MakeHanV(CMediaConnect& connection, std::span<const BYTE>) { return MakeHanVPair(connection, nullptr); }

}  // namespace

// The last field is false because these recorders exchange no keys: the first whole packet
// registers the connection.
const MediaSniffRow kMediaRowHanV = {"hanv", &SniffHeadHanV, &WholeHanV, &MakeHanV, false};

// ---- CRequestHanV ----

namespace {

const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The two decimal digits at `at` of a file name.
std::uint32_t Digits2(std::string_view name, std::size_t at) {
  // Nothing is checked against the name's length here. The caller's test for more than 10
  // characters covers the highest index read, which is 6.
  return static_cast<std::uint32_t>(NetDigitsToInt(name.data() + at, 2));
}

}  // namespace

int CRequestHanV::SendCommand(DWORD command, const BYTE* payload, int length, bool search) {
  // A search has registered its response before it gets here, because the serial is part of the
  // payload; dropping it now would lose the answer. The other commands wait for nothing and clear
  // what is pending.
  if (!search) UnregisterResponse();
  // Recorded before the send, so that DoResponse can recognise a search answer however soon it
  // comes.
  if (GetSendMode() != 1) lastCommand_ = static_cast<int>(command);
  std::array<BYTE, kVendorMessageMax> message;
  const int n = HANV_BuildPacket(message.data(), kVendorMessageMax, command, GetLogin()->GetNextSerial(), payload,
                                 length);
  // A packet that could not be built counts as -1 and is reported as kDeclined, like a send that
  // fails with a negative result; a send of zero bytes is kNotSent.
  const int sent = n > 0 ? SendMessageBytes(message.data(), n) : -1;
  if (!(search && sent > 0 && GetSendMode() != 1)) UnregisterResponse();
  return sent > 0 ? kOk : sent < 0 ? kDeclined : kNotSent;
}

int CRequestHanV::GetSetupResult(std::intptr_t*, int*) { return PendingSetupResult(); }

int CRequestHanV::SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                                   std::int8_t, const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  LePayload payload;
  // A stop names just the channel. A start also carries the key's number and the address and port
  // for the recorder to connect to.
  if (start == 0) {
    payload.U8(channel);
    return SendCommand(kVideoStop, payload.Data(), payload.Size(), false);
  }
  payload.Le32(KeyNumber(key)).Text(Text(address), kAddressField).Le16(port).U8(channel).U8(stream == 0 ? 1 : 0);
  payload.U8(3).Zeros(3);
  return SendCommand(kVideoStart, payload.Data(), payload.Size(), false);
}

int CRequestHanV::SendVoiceRequire(const char* key, std::int8_t, std::int8_t start, std::int8_t, const char* address,
                                   WORD port) {
  if (!IsReady()) return kNotReady;
  LePayload payload;
  if (start == 0) {
    payload.U8(0);
    return SendCommand(kTalkStop, payload.Data(), payload.Size(), false);
  }
  // Voice and live audio share the same start and stop commands. Voice sends fixed bytes where
  // SendAudioRequire sends the channel, so the caller's channel has no effect here.
  payload.Le32(KeyNumber(key)).Text(Text(address), kAddressField).Le16(port).U8(1).U8(1);
  return SendCommand(kTalkStart, payload.Data(), payload.Size(), false);
}

int CRequestHanV::SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t,
                                   const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  LePayload payload;
  if (start == 0) {
    payload.U8(channel);
    return SendCommand(kTalkStop, payload.Data(), payload.Size(), false);
  }
  payload.Le32(KeyNumber(key)).Text(Text(address), kAddressField).Le16(port).U8(channel).U8(1);
  return SendCommand(kTalkStart, payload.Data(), payload.Size(), false);
}

int CRequestHanV::SendSnapshotJPEG(const char* key, std::int8_t, std::int8_t, const char* address, WORD port, void*,
                                   SetupSnapshotCB) {
  if (!IsReady()) return kNotReady;
  LePayload payload;
  payload.Le32(KeyNumber(key)).Text(Text(address), kAddressField).Le16(port).U8(3).U8(3);
  return SendCommand(kSnapshot, payload.Data(), payload.Size(), false);
}

int CRequestHanV::SendSearchFile(const char*, int year, int month, int day, int startSecond, int endSecond,
                                 int channel, int type, int subType, const char*, WORD, void* user,
                                 SetupSearchCB callback) {
  if (!IsReady()) return kNotReady;
  // The mask has one bit per channel of the recorder's eight.
  if (channel != 98 && channel != -1 && (channel < 0 || channel > 7)) return kDeclined;
  // Channels count from 0, so channel 3 gives 0x08; 98 and -1 both select the eight channels with
  // 0xFF.
  const int mask = channel == 98 || channel == -1 ? 0xFF : 1 << channel;
  // Subtypes other than 1 and 2 are sent as 3, and type 1 adds the top bit: type 1 with subtype 0
  // gives 0x83.
  const int kind = (subType == 1 || subType == 2 ? subType : 3) | (type == 1 ? 0x80 : 0);
  // The earlier response is dropped before the counters are reset, and the new one is registered
  // after that, so an answer to this search meets the new callback and zeroed counts.
  UnregisterResponse();
  {
    CAutoLock lock(&replyLock_);
    user_ = user;
    callback_ = callback;
    expected_ = received_ = packets_ = 0;
  }
  // The recorder answers under the serial it is given, which is the pending response's key.
  const CResponseBase* response = RegisterResponse(false, 0, false);
  LePayload payload;
  payload.Le32(response->GetSerial()).U8(mask).U8(kind).U8(0xFF).U8(7);
  for (int second : {startSecond, endSecond}) {
    payload.U8(year - 2000).U8(month).U8(day);
    // Seconds of the day are split into hour, minute and second: 45296 becomes 12, 34, 56. Both
    // ends carry the same date, so one search stays within a day.
    payload.U8(second / 3600).U8(second / 60 % 60).U8(second % 60);
  }
  return SendCommand(kSearch, payload.Data(), payload.Size(), true);
}

int CRequestHanV::SendDownloadFile(const char* key, const char* fileName, int, int value, const char* address,
                                   WORD port) {
  if (!IsReady()) return kNotReady;
  LePayload payload;
  payload.Le32(KeyNumber(key)).Text(Text(address), kAddressField).Le16(port).Zeros(2);
  // The name field has the same width as the path in a search record.
  payload.Le32(static_cast<std::uint32_t>(value)).Text(Text(fileName), kNameField);
  return SendCommand(kDownload, payload.Data(), payload.Size(), false);
}

void CRequestHanV::PtzCode(int command, int value, int secondValue, BYTE* code, BYTE* parameter) {
  struct Row {
    int command;
    BYTE code;
    int parameter;  // -1 the value, -2 the second value, else itself
  };
  static constexpr Row kRows[] = {
      {1, 3, -1},  {2, 4, -1},  {3, 1, -1},  {4, 2, -1},  {5, 5, -1},   {6, 6, -1},   {7, 7, -1},   {8, 8, -1},
      {9, 11, 0},  {10, 12, 0}, {11, 13, 0}, {12, 14, 0}, {13, 9, 0},   {14, 10, 0},  {15, 21, 1},  {16, 21, 0},
      {17, 22, 1}, {18, 22, 0}, {19, 16, 0}, {22, 20, -2}, {23, 18, -2}, {24, 19, -2}, {99, 255, 0},
  };
  *code = 0;
  *parameter = 0;
  // Each command has one row. Command 1 with value 5 gives code 3 and parameter 5, while 15 and 16
  // share code 21 and differ in the parameter, 1 or 0. A command without a row leaves both at 0,
  // and PtzControl still sends the packet.
  for (const Row& row : kRows) {
    if (row.command != command) continue;
    *code = row.code;
    *parameter = static_cast<BYTE>(row.parameter == -1 ? value : row.parameter == -2 ? secondValue : row.parameter);
    return;
  }
}

int CRequestHanV::PtzControl(int, int command, int value, int secondValue) {
  if (!IsReady()) return kNotReady;
  BYTE payload[4] = {1, 0, 0, 0};
  PtzCode(command, value, secondValue, &payload[1], &payload[2]);
  return SendCommand(kPtz, payload, sizeof payload, false);
}

int CRequestHanV::SendCtrl(int type, const char*, const char*) {
  if (!IsReady()) return kNotReady;
  const BYTE payload[2] = {static_cast<BYTE>(type == 1 || type == 3 ? 1 : 0), 0};
  return SendCommand(kControl, payload, sizeof payload, false);
}

int CRequestHanV::DecodeSearchRecords(const BYTE* records, std::size_t length, std::uint32_t count, void* user,
                                      SetupSearchCB callback) {
  // Only the records that the answer holds, whatever its count says.
  const int present = static_cast<int>(std::min<std::size_t>(count, length / kRecordSize));
  // The callback gets a pointer to a record that lives for one turn of the loop, so it must copy
  // what it wants to keep.
  for (int i = 0; i < present; ++i) {
    ByteReader in(records + static_cast<std::ptrdiff_t>(i) * kRecordSize, kRecordSize);
    MediaSearchRecord record{};
    record.fileSize = in.Le32();
    const std::uint32_t duration = in.Le32();
    const std::span<const BYTE> pathBytes = in.Take(kNameField);
    const std::string_view path(reinterpret_cast<const char*>(pathBytes.data()),
                                strnlen(reinterpret_cast<const char*>(pathBytes.data()), pathBytes.size()));
    // The copy stops one short of the field, and the record starts zeroed, so a cut path still
    // ends in a zero.
    path.copy(record.fileName, std::min(path.size(), sizeof record.fileName - 1));
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "Xhhmmss..Tc": the start time, the record type at 9 and the channel from 1 at 10.
    if (name.size() > 10) {
      // "X093015..N3" gives 9 * 3600 + 30 * 60 + 15 = 34215, channel 2 and type 0. For a shorter
      // name these fields stay zero and the end equals the duration.
      record.start = Digits2(name, 1) * 3600 + Digits2(name, 3) * 60 + Digits2(name, 5);
      record.channel = static_cast<std::uint32_t>(name[10] - '1');
      record.recordType = name[9] == 'N' || name[9] == '0' ? 0 : 1;
    }
    record.end = record.start + duration;
    if (callback != nullptr) callback(&record, user);
  }
  return present;
}

// Returns 1 when no more packets are expected, which includes an answer that is too short or has a
// bad status, and 0 while records are outstanding. *result1 gets the packet's number, counting the
// first answer as 1.
int CRequestHanV::DoResponse(const BYTE* data, int length, const void* extra, int* result1, int*) {
  if (static_cast<DWORD>(lastCommand_) != kSearch) return 1;
  // Null or empty data makes an empty reader, whose reads then show up in the Overread test below.
  ByteReader in(data, data != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
  in.Skip(4);
  const std::uint32_t status = in.Le32();
  const std::uint32_t count = in.Le32();
  if (in.Overread() || status != 0) return 1;
  int done = 0;
  std::uint32_t packets = 0;
  if (extra != nullptr && *static_cast<const DWORD*>(extra) == kHanvAnswer) {
    CAutoLock lock(&replyLock_);
    // The first answer brings the total and no records, so a total of zero ends the search at
    // once.
    expected_ = count;
    received_ = 0;
    packets_ = packets = 1;
    done = count == 0 ? 1 : 0;
  } else {
    SetupSearchCB callback = nullptr;
    void* user = nullptr;
    {
      // The callback and its user value are copied under the lock, which is then released, so
      // replyLock_ is not held by this function while records are decoded.
      CAutoLock lock(&replyLock_);
      callback = callback_;
      user = user_;
    }
    SearchRecordsTo to(*this, callback, user);
    const int records = DecodeSearchRecords(in.Rest().data(), in.Left(), count, to.User(), to.Function());
    CAutoLock lock(&replyLock_);
    received_ += static_cast<std::uint32_t>(records);
    packets = ++packets_;
    // Records actually decoded are counted, not those a packet claims. With 50 announced, packets
    // of 20, 20 and 10 finish the search on the third of them, which is packet number 4.
    done = received_ >= expected_ ? 1 : 0;
  }
  if (result1 != nullptr) *result1 = static_cast<int>(packets);
  return done;
}
