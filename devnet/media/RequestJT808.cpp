/*
 * Turns requests for JT808 terminals into frames and their answers into result codes, record
 * texts, pictures or JSON. A request first checks readiness; then, by factory code, it goes out
 * either as an Rxv text wrapped in a pass-through message or as a binary body built here. Both
 * routes meet in SendMessage, which clears the previous answer, registers for the new one, sends,
 * and in send mode 2 waits. DoResponse takes the packets that arrive, keeping head, bytes and JSON
 * under replyLock_, and GetSetupResult hands them over later in send mode 3.
 */
#include "media/RequestJT808.h"

#include <json/json.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/LogWriter.h"
#include "base/TextUtil.h"
#include "base/Trace.h"
#include "media/MediaParseRxv.h"
#include "merrow/ZorvConvert.h"
#include "protocols/Jt808Codec.h"
#include "protocols/RxvCodec.h"
#include "protocols/RxvState.h"
#include "service/ByteReader.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"

// ---- The terminal's answers ----

namespace {

// Four bytes of value, one of name length, two BCD times of six bytes each and twelve closing
// bytes that the decoder steps over: 4 + 1 + 12 + 12.
constexpr int kRecordFixedSize = 29;  // all of a resource record but its name

// The packed time keeps the hour in bits 15 to 19, the minute in bits 20 to 25 and the second in
// bits 26 to 31; the bits below 15 hold the date. 01:02:03 gives 3600 + 120 + 3 = 3723.
int SecondOfDay(DWORD packed) {
  return static_cast<int>((packed >> 15 & 0x1F) * 3600 + (packed >> 20 & 0x3F) * 60 + (packed >> 26 & 0x3F));
}

// The channel a record is reported on: the searched one, or for a search of every channel the one
// its name tells.
int RecordChannel(const std::string& name, int searchChannel) {
  // Both 98 and -1 ask for all channels, so only then does the name have to be consulted.
  if (searchChannel != 98 && searchChannel != -1) return searchChannel;
  // The channel digit is the fourth character, so a shorter name reports channel 0, and so does
  // one for which RXV_NameAfterPath finds a part.
  if (!RXV_NameAfterPath(name).empty() || name.size() < 4) return 0;
  const unsigned char c = static_cast<unsigned char>(name[3]);
  return std::isdigit(c) ? c - '0' : 0;
}

}  // namespace

// Calls onRecord once for each whole record and returns the bytes consumed. A record cut off at
// the end of the data is left uncounted, so the caller can keep its bytes and try again when the
// next packet has been added.
int JT808_DecodeResourceRecords(const BYTE* data, int length, const Jt808RecordContext& context,
                                const std::function<void(const std::string& text)>& onRecord) {
  int used = 0;
  // The fixed size is checked before the name length byte is read, and the full size after it: a
  // name of 10 bytes needs 39 bytes in all.
  while (length - used >= kRecordFixedSize) {
    const BYTE* record = data + used;
    const int nameLength = record[4];
    if (length - used < kRecordFixedSize + nameLength) break;
    const DWORD value = JT808_Be32(record);
    // The record goes out as one zero-terminated text: a name ends at its first zero byte, or the
    // fields after it would never be seen.
    const std::string_view bytes(reinterpret_cast<const char*>(record + 5), static_cast<std::size_t>(nameLength));
    const std::string name(bytes.substr(0, bytes.find('\0')));
    // Zeroed first, so that the fields below have a defined value even if a conversion writes
    // nothing.
    DWORD start = 0, end = 0;
    JT808_BcdToPackedTime(record + 5 + nameLength, &start);
    JT808_BcdToPackedTime(record + 11 + nameLength, &end);
    char tail[160];
    // The fields after the name are value, channel, year, month, day, start second, end second,
    // channel count and factory code. SendPlayback splits this same text and reads the date and
    // seconds by position, so the order must not change. Nine ints of up to 11 characters and
    // their semicolons take at most 108 bytes, which fits the buffer.
    std::snprintf(tail, sizeof tail, ";%d;%d;%d;%d;%d;%d;%d;%d;%d", static_cast<int>(value),
                  RecordChannel(name, context.searchChannel), static_cast<int>(start & 0x3F),
                  static_cast<int>(start >> 6 & 0xF), static_cast<int>(start >> 10 & 0x1F), SecondOfDay(start),
                  SecondOfDay(end), context.channelCount, context.factoryCode);
    onRecord(name + tail);
    used += kRecordFixedSize + nameLength;
  }
  return used;
}

// Reads bit 24 of the I/O status. On null or short data it returns false and leaves doorLocked
// untouched, so the caller must test the return value first.
bool JT808_ReadDoorState(const BYTE* data, int length, bool* doorLocked) {
  if (data == nullptr || length < static_cast<int>(sizeof(VehicleState))) return false;
  VehicleState state;
  // Copied rather than cast, because the bytes come from a packet and need not be aligned for the
  // structure.
  std::memcpy(&state, data, sizeof state);
  *doorLocked = (state.ioStatus >> 24 & 1) != 0;
  return true;
}

// ---- CRequestJT808 ----

namespace {

constexpr int kRxvPtz = 1111;
constexpr int kRxvDeviceStatus = 588;
constexpr int kStatusBase = 28;  // the first status field of a 588 answer, less one

// The builder whose Rxv-capable terminal's command is being sent on this thread: its Rxv texts go
// out as pass-through.
thread_local const CRequestJT808* tPassThrough = nullptr;

// Marks one builder as sending pass-through for as long as the scope lives. CRequestJT808::Send
// compares the mark with its own object, so another builder used on the same thread is unaffected.
class PassThroughScope {
 public:
  // The old mark is saved by the initializer before the body overwrites it, which lets scopes
  // nest; the destructor restores it on an early return or an exception too.
  explicit PassThroughScope(const CRequestJT808* request) : saved_(tPassThrough) { tPassThrough = request; }
  ~PassThroughScope() { tPassThrough = saved_; }
  PassThroughScope(const PassThroughScope&) = delete;
  PassThroughScope& operator=(const PassThroughScope&) = delete;

 private:
  const CRequestJT808* saved_;
};

// Network order, high byte first: 0x1F90 goes out as 1F 90.
void PutBe16(std::vector<BYTE>* out, unsigned value) {
  out->push_back(static_cast<BYTE>(value >> 8));
  out->push_back(static_cast<BYTE>(value));
}

// 6 BCD bytes YYMMDDhhmmss of a second of a day; false for a date or second that has no such form.
bool PutBcdTime(std::vector<BYTE>* out, int year, int month, int day, int second) {
  char digits[64];
  // The year is cut to its last digits and the second split up: 2024 gives 24, and second 3723
  // gives 010203. A part that needs more than two digits makes the text longer than 12, as the
  // year 1999 does, and is refused below.
  const int n = std::snprintf(digits, sizeof digits, "%02d%02d%02d%02d%02d%02d", year % 2000, month, day,
                              second / 3600, second / 60 % 60, second % 60);
  BYTE bcd[6] = {};
  if (n != 12 || !JT808_StrToBcd(std::string_view(digits, 12), bcd)) return false;
  // Reached only with a full conversion, so a failure appends nothing.
  out->insert(out->end(), bcd, bcd + 6);
  return true;
}

// Address length, address, port and the two fixed bytes that open the media requests; false when
// the address does not fit its length byte.
bool PutServer(std::vector<BYTE>* out, const char* address, WORD port) {
  const std::string_view text = address != nullptr ? address : "";
  // Tested before anything is appended, so a refused address leaves the body as it was. A null
  // address counts as an empty one and is accepted.
  if (text.size() > CRequestJT808::kAddressMax) return false;
  out->push_back(static_cast<BYTE>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
  PutBe16(out, port);
  out->push_back(0x00);
  out->push_back(0x01);
  return true;
}

// Keys whose values never reach a trace line: the dial-up password and the authentication code.
bool IsSecretKey(const std::string& key) { return key == "DIPWD" || key == "AUT"; }

// Walks objects and arrays to any depth and changes the value in place. A secret key has its whole
// value replaced, even if that is an object or array; plain values under other keys stay.
void MaskSecrets(Json::Value* value) {
  if (value->isObject()) {
    for (const std::string& key : value->getMemberNames()) {
      Json::Value& member = (*value)[key];
      if (IsSecretKey(key))
        member = "******";
      else
        MaskSecrets(&member);
    }
  } else if (value->isArray()) {
    for (Json::Value& item : *value) MaskSecrets(&item);
  }
}

}  // namespace

// Gives a one-line copy of the JSON that is fit for the trace. Text that does not parse is not
// echoed at all, since no secret could be located in it.
std::string CRequestJT808::MaskedJson(const char* json) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  const std::string text = Text(json);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return "(not JSON)";
  MaskSecrets(&root);
  Json::StreamWriterBuilder writer;
  // An empty indentation makes the writer put everything on one line.
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

// The factory code alone decides the route: these four makers get Rxv texts inside pass-through
// messages, the others get native JT808 bodies.
bool CRequestJT808::IsRxvTerminal() const {
  switch (GetLogin()->GetLoginInfo().factoryCode) {
    case 6:
    case 21:
    case 23:
    case 26: return true;
    default: return false;
  }
}

// Results 0 and 4 both count as success here, and DoResponse tests for the same two before it
// reads an answer's data; the two places must stay in step.
int CRequestJT808::MapHeadResult(int result) {
  switch (result) {
    case 0:
    case 4: return kOk;
    case 1: return kDeclined;
    case 2: return kNotReady;
    case 3: return kNoSuchCommand;
    default: return kDeviceError;
  }
}

// Returns a negative number when the frame cannot be built, 0 when no buffer could be had, and
// otherwise what Send2Device returns. SendMessage depends on the difference: negative becomes
// kDeclined, zero leaves kNotSent.
int CRequestJT808::SendFrame(WORD serial, WORD id, const BYTE* body, int length, const char* logLine) {
  const int size = JT808_PacketSize(body, length, id, GetDeviceId(), serial);
  // The size is worked out before a buffer is taken, so an oversized body costs nothing from the
  // pool.
  if (size == 0 || size > kIOBufferSize) return -1;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
  const int n = JT808_BuildPacket(reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, id, GetDeviceId(), serial,
                                  body, length);
  if (n <= 0) {
    // The buffer has not been handed on yet, so this path has to give it back itself.
    TARNEL_FreeNetIOBuffer(&buffer);
    return -1;
  }
  buffer.length = static_cast<std::uint16_t>(n);
  // Parameter and control bodies carry server addresses, APN credentials and passwords.
  if (id == kSetParams || id == kTerminalControl)
    Log()->WriteLog(1, "SendPacket Device:%s message %04X, %d body bytes not shown", GetDeviceId().c_str(), id,
                    length);
  else
    Log()->WriteHex(1, buffer.data, n, logLine, GetDeviceId().c_str());
  return Server().Send2Device(GetLogin(), &buffer, GetProtocolType());
}

int CRequestJT808::SendPacket(WORD serial, WORD id, const BYTE* body, int length) {
  return SendFrame(serial, id, body, length, "SendPacket Device:%s");
}

// Builds the Rxv text behind a single type byte, which is why the builder gets one byte less than
// the body holds and why n + 1 bytes are sent.
int CRequestJT808::SendRxvTransport2Device(WORD serial, int command, const char* fields, int length) {
  std::array<BYTE, kBodyMax> body;
  body[0] = kRxvTextType;
  SYSTEMTIME now{};
  LocalTime(&now);
  const int n = RXV_BuildCommand(body.data() + 1, kBodyMax - 1, serial, command, GetDeviceId(), "",
                                 reinterpret_cast<const BYTE*>(fields), length, now);
  if (n <= 0) return -1;
  return SendFrame(serial, kPassThrough, body.data(), n + 1, "SendRxvTransport2Device Device:%s");
}

// Returns 1 when the command went out and, in mode 2, was answered with success; otherwise 0, with
// the reason in result. Mode 1 sends and forgets, mode 2 waits for the answer, and the other modes
// return at once and leave the registration open for GetSetupResult.
int CRequestJT808::SendMessage(int id, const BYTE* body, int length, int* result, bool rxvText) {
  // An earlier command still waiting is dropped first, so a builder has one command pending at a
  // time.
  UnregisterResponse();
  snapshotTotal_ = 0;
  {
    // Multi-packet answers gather here; nothing of an earlier command's answer may join them, nor
    // stand in the JSON area for an answer that writes none.
    CAutoLock lock(&replyLock_);
    replyLength_ = 0;
    jsonArea_[0] = '\0';
  }
  *result = kNotSent;
  // The serial is a parameter because mode 1 draws it from the login, while the other modes must
  // use the serial of the registered response so that the answer can be matched.
  const auto send = [&](WORD serial) {
    return rxvText ? SendRxvTransport2Device(serial, id, reinterpret_cast<const char*>(body), length)
                   : SendPacket(serial, static_cast<WORD>(id), body, length);
  };
  if (GetSendMode() == 1) {
    const int sent = send(GetLogin()->GetNextSerial());
    if (sent < 0) *result = kDeclined;
    // Without a registration nobody waits for an answer, so kOk in this mode only says that the
    // frame was sent.
    if (sent <= 0) return 0;
    *result = kOk;
    return 1;
  }
  // This and lastCommand_ are set before the frame leaves, because DoResponse chooses its decoder
  // by them and an answer may arrive as soon as the frame is out.
  pendingRxv_ = rxvText;
  // The keys under which the signalling parser delivers the terminal's answers. It labels a
  // parameter answer 0x8106 unless the terminal answers by serial alone: a query of all parameters
  // waits under that label, or its answer would find nobody.
  const bool serialOnly = !rxvText && GetLogin()->GetLoginInfo().secondCode == 1;
  // Only the key waited under changes; the frame itself still carries the id that was asked for.
  const int keyId = !rxvText && !serialOnly && id == kQueryAllParams ? kQueryParams : id;
  CResponseBase* response = RegisterResponse(!serialOnly, keyId, false);
  lastCommand_ = id;
  const int sent = send(static_cast<WORD>(response->GetSerial()));
  if (sent <= 0) {
    // A command that did not go out must not stay registered, or it would look pending to a later
    // poll.
    UnregisterResponse();
    if (sent < 0) *result = kDeclined;
    return 0;
  }
  *result = kOk;
  if (GetSendMode() != 2) return 1;
  // The registration ends whether or not an answer came; what the answer left in the members is
  // read afterwards.
  const bool replied = WaitAnswer(response);
  UnregisterResponse();
  if (!replied) {
    *result = kNotSent;
    return 0;
  }
  // An Rxv answer carries its outcome in its text, a JT808 answer in the head that DoResponse
  // stored.
  if (rxvText) return CheckResponse(id, result);
  {
    CAutoLock lock(&replyLock_);
    *result = MapHeadResult(replyHead_.result);
  }
  return *result == kOk ? 1 : 0;
}

// The builders in CRequestRxv end up here. Inside a PassThroughScope for this object their text is
// wrapped as pass-through; outside one it takes the ordinary text route.
int CRequestJT808::Send(int command, const char* fields, int length, int* result, bool timeKey) {
  if (tPassThrough != this) return CRequestString::Send(command, fields, length, result, timeKey);
  return SendMessage(command, reinterpret_cast<const BYTE*>(fields), length, result, true);
}

// Passes on the result code and drops SendMessage's 1 or 0, because the public methods report by
// code.
int CRequestJT808::SendBody(WORD id, const std::vector<BYTE>& body) {
  int result = kDeclined;
  SendMessage(id, body.data(), static_cast<int>(body.size()), &result, false);
  return result;
}

// A start of 0 sends the short control message holding only the channel; any other value sends the
// request with server, packed channel and media type.
int CRequestJT808::RealTimeRequest(int start, int logicalChannel, int mediaType, const char* address, WORD port) {
  if (start == 0) return SendBody(kRealTimeControl, {static_cast<BYTE>(logicalChannel)});
  std::vector<BYTE> body;
  if (!PutServer(&body, address, port)) return kDeclined;
  // The channel sits in the low five bits and the low three bits of the media type above it, so
  // the channel must stay below 32. Channel 1 with type 5 gives 0xA1.
  body.push_back(static_cast<BYTE>(logicalChannel | (mediaType & 7) << 5));
  body.push_back(static_cast<BYTE>(mediaType));
  return SendBody(kRealTimeRequest, body);
}

// Goes straight to SendMessage with the text flag set, so its callers need no PassThroughScope.
int CRequestJT808::SendRxv(int command, const std::string& fields) {
  int result = kDeclined;
  SendMessage(command, reinterpret_cast<const BYTE*>(fields.data()), static_cast<int>(fields.size()), &result, true);
  return result;
}

// For commands that exist only in Rxv form: other terminals get kNoSuchCommand and nothing is
// sent. The lambda runs before this returns, so callers may capture their arguments by reference,
// and the scope covers the whole send.
template <typename Fn>
int CRequestJT808::RxvOnly(Fn send) {
  if (!IsReady()) return kNotReady;
  if (!IsRxvTerminal()) return kNoSuchCommand;
  PassThroughScope scope(this);
  return send();
}

int CRequestJT808::SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                                    std::int8_t value4, const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    std::string fields;
    if (!VideoFields(&fields, key, channel, stream, start, value4, address, port)) return kDeclined;
    return SendRxv(kCmdVideo, fields);
  }
  // The caller counts channels from 0 and the terminal from 1; stream 0 becomes media type 5 and
  // any other stream type 6.
  return RealTimeRequest(start, channel + 1, stream == 0 ? 5 : 6, address, port);
}

int CRequestJT808::SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                                    const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    std::string fields;
    if (!VoiceFields(&fields, key, channel, start, value3, address, port)) return kDeclined;
    return SendRxv(kCmdVoice, fields);
  }
  // On the native route voice has a single fixed logical channel, 20 with media type 1, so only
  // the caller's channel 0 can be served.
  if (channel != 0) return kNoSuchCommand;
  return RealTimeRequest(start, 20, 1, address, port);
}

int CRequestJT808::SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                                    const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    std::string fields;
    if (!AudioFields(&fields, key, channel, start, value3, address, port)) return kDeclined;
    return SendRxv(kCmdAudio, fields);
  }
  // Listening channels are numbered from 24 on, so channel 0 becomes 24, while 98 maps to 17.
  return RealTimeRequest(start, channel == 98 ? 17 : channel + 24, 2, address, port);
}

int CRequestJT808::SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution,
                                    const char* address, WORD port, void* user, SetupSnapshotCB callback) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    PassThroughScope scope(this);
    return CRequestRxv::SendSnapshotJPEG(key, channel, resolution, address, port, user, callback);
  }
  {
    // Stored before the request goes out, since the first picture packet may arrive right after it
    // and DoResponse takes the callback from here.
    CAutoLock lock(&replyLock_);
    snapshotCallback_ = callback;
    snapshotUser_ = user;
  }
  // One shot, no interval, not saved; quality 10, brightness 127, the rest 64.
  return SendBody(kCameraShot, {static_cast<BYTE>(channel + 1), 0, 1, 0, 0, 0,
                                static_cast<BYTE>(resolution == 0 ? 5 : resolution), 10, 127, 64, 64, 64});
}

int CRequestJT808::SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond,
                                  int channel, int type, int subType, const char* address, WORD port, void* user,
                                  SetupSearchCB callback) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    PassThroughScope scope(this);
    return CRequestRxv::SendSearchFile(key, year, month, day, startSecond, endSecond, channel, type, subType,
                                       address, port, user, callback);
  }
  {
    CAutoLock lock(&replyLock_);
    // The record decoder needs the searched channel later, when the answer itself may have to
    // supply it from the names.
    searchChannel_ = channel;
    searchCallback_ = callback;
    searchUser_ = user;
  }
  const int factoryCode = GetLogin()->GetLoginInfo().factoryCode;
  const bool every = channel == 98 || channel == -1;
  // The second byte is the channel counted from 1. For all channels it is 0, except with factory
  // code 20, which gets 1.
  std::vector<BYTE> body{0, static_cast<BYTE>(every ? (factoryCode == 20 ? 1 : 0) : channel + 1)};
  std::uint64_t alarms = 0;
  // Subtype 3 sets the low 32 alarm bits, subtype 2 only bit 0, and other subtypes none; factory
  // code 20 gets an empty mask in each case.
  if (factoryCode != 20) alarms = subType == 3 ? 0xFFFFFFFFull : subType == 2 ? 1 : 0;
  // Eight bytes, highest first: the mask 1 goes out as seven zero bytes and then 01.
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<BYTE>(alarms >> shift));
  // Both ends use the same date, so a native search stays within one day.
  if (!PutBcdTime(&body, year, month, day, startSecond) || !PutBcdTime(&body, year, month, day, endSecond))
    return kDeclined;
  return SendBody(kResourceList, body);
}

int CRequestJT808::SendSearchFileEx(const char* key, int year, int month, int day, int startSecond, int endYear,
                                    int endMonth, int endDay, int endSecond, int channel, int type, int subType,
                                    const char* address, WORD port, void* user, SetupSearchCB callback) {
  return RxvOnly([&] {
    return CRequestRxv::SendSearchFileEx(key, year, month, day, startSecond, endYear, endMonth, endDay, endSecond,
                                         channel, type, subType, address, port, user, callback);
  });
}

int CRequestJT808::SendSearchLog(const char* key, int year, int month, int day, int kind, const char* address,
                                 WORD port) {
  return RxvOnly([&] { return CRequestRxv::SendSearchLog(key, year, month, day, kind, address, port); });
}

int CRequestJT808::SendDownloadFile(const char* key, const char* fileName, int value3, int value4,
                                    const char* address, WORD port) {
  return RxvOnly([&] { return CRequestRxv::SendDownloadFile(key, fileName, value3, value4, address, port); });
}

int CRequestJT808::SendPlayback(const char* key, const char* fileName, int channel, int startOffset, int endOffset,
                                int flag, const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    PassThroughScope scope(this);
    return CRequestRxv::SendPlayback(key, fileName, channel, startOffset, endOffset, flag, address, port);
  }
  // name;...;year;month;day;start second;end second;...
  std::vector<std::string> parts;
  SplitString(Text(fileName), ';', &parts);
  // The name must be a whole text as JT808_DecodeResourceRecords makes it; the last part read is
  // number 7, hence at least eight parts.
  if (parts.size() < 8) {
    Log()->WriteLog(1, "CRequestJT808::SendPlayback FileName:%s", Text(fileName));
    return kNotReady;
  }
  int numbers[5];
  // Parts 0 to 2 are name, value and channel and are skipped. atoi turns a part without digits
  // into 0.
  for (int i = 0; i < 5; ++i) numbers[i] = std::atoi(parts[static_cast<std::size_t>(i) + 3].c_str());
  const int year = numbers[0], month = numbers[1], day = numbers[2], first = numbers[3], last = numbers[4];
  std::vector<BYTE> body;
  if (!PutServer(&body, address, port)) return kDeclined;
  // The top three bits are all set and the channel, counted from 1, lies below them: channel 0
  // gives 0xE1.
  body.push_back(static_cast<BYTE>((channel + 1) | 0xE0));
  body.push_back(2);
  body.push_back(flag != 0 ? 3 : 0);
  body.push_back(0);
  body.push_back(0);
  // Offsets are milliseconds from the start of the recording. With a first second of 3600, a start
  // offset of 90000 gives 3690, or 01:01:30. An end offset of 0 means the recording's own end.
  if (!PutBcdTime(&body, year, month, day, first + startOffset / 1000) ||
      !PutBcdTime(&body, year, month, day, endOffset != 0 ? first + endOffset / 1000 : last))
    return kDeclined;
  return SendBody(kPlayback, body);
}

int CRequestJT808::SendUpgradeRequire(const char* key, const char* text2, const char* text3, int value4,
                                      const char* text5, const char* address, WORD port) {
  return RxvOnly(
      [&] { return CRequestRxv::SendUpgradeRequire(key, text2, text3, value4, text5, address, port); });
}

int CRequestJT808::SendTransparentQuery(const char* key, int value2, const char* data, const char* address,
                                        WORD port) {
  return RxvOnly([&] { return CRequestRxv::SendTransparentQuery(key, value2, data, address, port); });
}

int CRequestJT808::SendUploadFile(const char* key, const char* text2, int value3, const char* text4, int value5,
                                  const char* text6, const char* address, WORD port) {
  return RxvOnly(
      [&] { return CRequestRxv::SendUploadFile(key, text2, value3, text4, value5, text6, address, port); });
}

int CRequestJT808::PtzControl(int channel, int command, int value3, int value4) {
  // These terminals take the PTZ command as the caller gives it, whatever their maker.
  return RxvOnly([&] {
    std::string fields;
    // Written as int so that both returns of the lambda deduce the same type.
    if (!Format(&fields, kFieldTextMax, ",%d,%d,%d,%d", channel, command, value3, value4)) return int{kDeclined};
    return SendRxv(kRxvPtz, fields);
  });
}

int CRequestJT808::SendText(const char* text) {
  if (!IsReady()) return kNotReady;
  const std::string_view message = Text(text);
  // One byte of the body is taken by the flag byte in front of the text.
  if (message.size() > kJt808MaxBody - 1) return kDeclined;
  std::vector<BYTE> body{0x0C};
  body.insert(body.end(), message.begin(), message.end());
  return SendBody(kTextMessage, body);
}

int CRequestJT808::SendCtrl(int type, const char* text2, const char* text3) {
  return RxvOnly([&] { return CRequestRxv::SendCtrl(type, text2, text3); });
}

int CRequestJT808::ReadDeviceStatus(DeviceStatusRecord* record) {
  return RxvOnly([&] {
    const int result = SendRxv(kRxvDeviceStatus, ",");
    // Only mode 2 has the answer in hand at this point. In the other modes the record is left
    // untouched and the code tells only how the sending went.
    if (result != kOk || GetSendMode() != 2 || record == nullptr) return result;
    // A local copy, because splitting and parsing both work on its characters and it must outlive
    // them.
    const std::string reply = GetReplyText();
    NetFieldList fields;
    NetSplitFields(reply.c_str(), 0, static_cast<int>(reply.size()), &fields);
    *record = DeviceStatusRecord{};
    NetParseDeviceStatus(record, fields, reply.c_str(), kStatusBase, 1);
    return result;
  });
}

// Copies the gathered answer under the lock and cuts it at kBlockMax. With no answer the length is
// 0 and data is not written, which also avoids copying from a reply buffer that may not exist.
void CRequestJT808::ReplyBlock(ZorvDataBlock* out) {
  CAutoLock lock(&replyLock_);
  const int n = std::min(replyLength_, kBlockMax);
  out->length = n;
  if (n > 0) std::memcpy(out->data, reply_.get(), static_cast<std::size_t>(n));
}

// Value 0 queries and any other value sets. A query names its parameters only if the login's
// second code is 2; otherwise it asks for all of them with an empty body, and the input block may
// then be null.
int CRequestJT808::ParameterMessage(int value, const ZorvDataBlock* in, ZorvDataBlock* out) {
  const bool query = value == 0;
  const bool given = !query || GetLogin()->GetLoginInfo().secondCode == 2;
  const WORD id = !query ? kSetParams : given ? kQueryParams : kQueryAllParams;
  int length = 0;
  if (given) {
    if (in == nullptr || in->length < 0 || in->length > kJt808MaxBody) return kDeclined;
    length = in->length;
  }
  int result = kDeclined;
  SendMessage(id, given ? in->data : nullptr, length, &result, false);
  // In mode 2 the answer has been gathered by now; in mode 3 the caller collects it through
  // GetSetupResult.
  if (query && out != nullptr && GetSendMode() == 2 && result == kOk) ReplyBlock(out);
  return result;
}

int CRequestJT808::TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out) {
  if (!IsReady()) return kNotReady;
  // Values 0 and 1 are native parameter messages. From 2 on the request goes the Rxv way with 2
  // taken off, so 2 becomes 0 and 3 becomes 1.
  if (value < 2) return ParameterMessage(value, in, out);
  PassThroughScope scope(this);
  // The base method gets its own output block, and the caller's is filled from the gathered reply
  // instead, so out may be null.
  ZorvDataBlock scratch{};
  const int result = CRequestRxv::TransparentConfig(value - 2, in, &scratch);
  if (out != nullptr && GetSendMode() == 2 && result == kOk) ReplyBlock(out);
  return result;
}

int CRequestJT808::SendTransPortData(int value, const BYTE* data, int length) {
  if (!IsReady()) return kNotReady;
  // Null data is accepted only with length 0; the body is then just the type byte.
  if (length < 0 || length > kJt808MaxBody - 1 || (data == nullptr && length > 0)) return kDeclined;
  std::vector<BYTE> body{static_cast<BYTE>(value)};
  if (length > 0) body.insert(body.end(), data, data + length);
  return SendBody(kPassThrough, body);
}

int CRequestJT808::CallPhone(int flag, const char* phone) {
  if (!IsReady()) return kNotReady;
  const std::string_view number = Text(phone);
  if (number.size() > kJt808MaxBody - 1) return kDeclined;
  std::vector<BYTE> body{static_cast<BYTE>(flag)};
  body.insert(body.end(), number.begin(), number.end());
  return SendBody(kCallBack, body);
}

int CRequestJT808::SendPlaybackCtrl(int channel, int command, int param, const char* text) {
  if (!IsReady()) return kNotReady;
  Log()->WriteLog(1, "CRequestJT808[%s]::SendPlaybackCtrl nChannel:%d, nCommand:%d, nParam:%d, szParam:%s",
                  GetDeviceId().c_str(), channel, command, param, Text(text));
  std::vector<BYTE> body{static_cast<BYTE>(channel + 1), static_cast<BYTE>(command), static_cast<BYTE>(param)};
  // Command 5 alone carries a time, which makes the body nine bytes instead of three. Text past
  // the twelfth digit is ignored: 240131083000 becomes 24 01 31 08 30 00.
  if (command == 5) {
    // The position to drag to: YYMMDDhhmmss.
    const std::string_view time = Text(text);
    BYTE bcd[6] = {};
    if (time.size() < 12 || !JT808_StrToBcd(time.substr(0, 12), bcd)) return kDeclined;
    body.insert(body.end(), bcd, bcd + 6);
  }
  return SendBody(kPlaybackControl, body);
}

// Has the converter turn JSON into the binary body for the given message id. The normalCmd_ flag
// makes GetSetupResult return the JSON area for this builder.
int CRequestJT808::SendNormalCmd(int command, const char* json) {
  if (!IsReady()) return kNotReady;
  normalCmd_ = true;
  DebugTrace("CRequestJT808::SendNormalCmd  [Dev:%s, Command:%0X, Content:%s]", GetDeviceId().c_str(), command,
             MaskedJson(json).c_str());
  // The converter is given no capacity, so the buffer has to be of the full agreed size; the
  // length is checked against the body limit afterwards.
  std::vector<BYTE> body(kZorvConvertBodyCapacity, 0);
  int length = 0;
  if (json == nullptr || command < 0 || command > 0xFFFF ||
      ZORVCONVERT_JsonConvert808(command, json, body.data(), &length) != 0 || length < 0 ||
      length > kJt808MaxBody)
    return kNotReady;
  // Kept before sending, because DoResponse compares the door state the terminal reports with this
  // byte.
  if (command == kVehicleControl && length >= 1) expectedState_ = body[0];
  // Bytes 1 and 2 are the shot count and byte 5 the save flag. A count of 0, or a saved picture,
  // makes the value nonzero, and DoResponse then ends at the first answer instead of waiting for
  // the last picture packet.
  if (command == kCameraShot && length >= 6) expectedState_ = JT808_Be16(&body[1]) == 0 ? 1 : body[5];
  int result = kDeclined;
  SendMessage(command, body.data(), length, &result, false);
  Log()->WriteLog(1, "CRequestJT808::SendNormalCmd [Dev:%s, Command:%0X, Pos:%d, nRet:%d]", GetDeviceId().c_str(),
                  command, length, result);
  return result;
}

int CRequestJT808::SendFileNotify() {
  return RxvOnly([&] { return CRequestRxv::SendFileNotify(); });
}

// Moves the whole records out of the reply buffer and reports them, leaving an unfinished one for
// the next packet. If 100 bytes hold two records of 39, then 78 are consumed and 22 stay.
void CRequestJT808::DecodeRecords() {
  SetupSearchCB callback = nullptr;
  void* user = nullptr;
  Jt808RecordContext context;
  context.channelCount = GetLogin()->GetChannelCount();
  context.factoryCode = GetLogin()->GetLoginInfo().factoryCode;
  std::vector<std::string> texts;
  {
    CAutoLock lock(&replyLock_);
    callback = searchCallback_;
    user = searchUser_;
    context.searchChannel = searchChannel_;
    const int used = JT808_DecodeResourceRecords(reply_.get(), replyLength_, context,
                                                 [&](const std::string& text) { texts.push_back(text); });
    if (used > 0) {
      // The remainder may overlap its new place, so this has to be memmove.
      std::memmove(reply_.get(), reply_.get() + used, static_cast<std::size_t>(replyLength_ - used));
      replyLength_ -= used;
    }
  }
  // Outside the lock: the application's callback may take its time or call back in.
  SearchRecordsTo to(*this, callback, user);
  // Without a callback the records are still taken out of the buffer, just not reported.
  if (callback != nullptr)
    for (const std::string& text : texts) to.Function()(text.c_str(), to.User());
}

// Returns nonzero when the answer is complete and 0 while more must come. Multi-packet answers
// return the head's last-packet flag, so they are called once per packet and build up state in
// between.
int CRequestJT808::DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) {
  if (pendingRxv_) return CRequestString::DoResponse(data, length, extra, result1, result2);
  const Jt808ReplyHead head = extra != nullptr ? *static_cast<const Jt808ReplyHead*>(extra) : Jt808ReplyHead{};
  {
    CAutoLock lock(&replyLock_);
    // Stored before any return, since SendMessage and GetSetupResult take the outcome from here,
    // even when the terminal refused.
    replyHead_ = head;
  }
  if (head.result != 0 && head.result != 4) return 1;  // answered; the result says how
  switch (lastCommand_) {
    case kPassThrough: AppendReply(data, length); return 1;
    case kResourceList:
      // Decoding follows each packet, so records are reported as they arrive and the buffer holds
      // no more than the unfinished rest.
      AppendReply(data, length);
      DecodeRecords();
      return head.lastPacket;
    case kCameraShot: {
      if (length > 0 && data != nullptr) {
        SetupSnapshotCB callback;
        void* user;
        {
          CAutoLock lock(&replyLock_);
          callback = snapshotCallback_;
          user = snapshotUser_;
        }
        // The callback gets the offset of this piece within the picture, so the total grows only
        // afterwards: pieces of 1000 and 500 bytes arrive with offsets 0 and 1000. It is called
        // outside the lock.
        if (callback != nullptr) callback(data, length, snapshotTotal_, user);
        snapshotTotal_ += static_cast<DWORD>(length);
      }
      return expectedState_ == 0 ? head.lastPacket : 1;
    }
    case kMediaUpload: {
      CAutoLock lock(&replyLock_);
      ZORVCONVERT_IntValueConvertJson(1, head.result, jsonArea_, kJsonAreaSize);
      return 1;
    }
    case kMediaSearch: {
      CAutoLock lock(&replyLock_);
      ZORVCONVERT_MediaConvertJson(static_cast<int>(head.count), data, length, jsonArea_, kJsonAreaSize);
      return 1;
    }
    case kTachograph: {
      CAutoLock lock(&replyLock_);
      ZORVCONVERT_TachographConvertJson(data, length, jsonArea_, kJsonAreaSize);
      return 1;
    }
    case kQuestion: {
      CAutoLock lock(&replyLock_);
      ZORVCONVERT_IntValueConvertJson(2, static_cast<int>(head.mediaId), jsonArea_, kJsonAreaSize);
      return 1;
    }
    case kVehicleControl: {
      bool locked = false;
      if (!JT808_ReadDoorState(data, length, &locked)) return 0;  // no whole state: no answer yet
      // The terminal accepted the command, but the door is not in the state asked for, so the
      // stored result is turned into a device error.
      if (locked != (expectedState_ != 0)) {
        CAutoLock lock(&replyLock_);
        replyHead_.result = kDeviceError;
      }
      return 1;
    }
    case kPositionQuery: {
      // A short state still ends the wait, unlike for vehicle control; the JSON area then stays
      // empty as SendMessage left it.
      if (data == nullptr || length < static_cast<int>(sizeof(VehicleState))) return 1;
      VehicleState state;
      std::memcpy(&state, data, sizeof state);
      CAutoLock lock(&replyLock_);
      ZORVCONVERT_VehiStateConvertJson(&state, jsonArea_, kJsonAreaSize);
      return 1;
    }
    case kQueryAllParams:
    case kQueryParams: AppendReply(data, length); return head.lastPacket;
    default: return 1;
  }
}

// The poll for mode 3: kAwaited until the answer is complete, then its mapped result. On success
// value1 may receive a pointer into jsonArea_, which belongs to this object and is overwritten by
// the next command.
int CRequestJT808::GetSetupResult(std::intptr_t* value1, int* value2) {
  if (pendingRxv_) return CRequestRxv::GetSetupResult(value1, value2);
  if (!IsReady() || GetSendMode() != 3) return kNotReady;
  // With nothing registered there is nothing to wait for, so this reports kOk without setting
  // value1.
  if (!HasPending()) return kOk;
  if (!PendingReplied()) return kAwaited;
  CAutoLock lock(&replyLock_);
  const int result = MapHeadResult(replyHead_.result);
  if (result != kOk || value1 == nullptr) return result;
  const int command = lastCommand_;
  if (normalCmd_) {
    DebugTrace("CRequestJT808::GetReturnParam NormalCmd  [Dev:%s, Content:%s]", GetDeviceId().c_str(), jsonArea_);
    *value1 = reinterpret_cast<std::intptr_t>(jsonArea_);
  } else if (command == kSetParams) {
    *value1 = reinterpret_cast<std::intptr_t>(jsonArea_);
  } else if (command == kQueryAllParams || command == kQueryParams) {
    // The area is laid out as a 32-bit length followed by the bytes, so 10 reply bytes take 14. It
    // is not zero-terminated; the reader must go by the length.
    const std::int32_t n = std::min(replyLength_, kBlockMax);
    // Copied bytewise because the JSON area is plain characters with no promised alignment for an
    // integer.
    std::memcpy(jsonArea_, &n, sizeof n);
    if (n > 0) std::memcpy(jsonArea_ + sizeof n, reply_.get(), static_cast<std::size_t>(n));
    *value1 = reinterpret_cast<std::intptr_t>(jsonArea_);
  }
  return result;
}
