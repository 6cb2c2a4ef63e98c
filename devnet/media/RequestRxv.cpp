/*
 * Turns each device operation into a comma-separated field text, sends it under a command number,
 * and decodes the comma answers into records, int arrays or a data block. A slot checks readiness,
 * prints its fields and hands them to SendRxv, which tries the frame for size before
 * SendRxvCommand passes it to Send; a derived class can replace that last step. MakeCommand builds
 * the frame and, on a ciphered link, enciphers it in place. Answers come back through TakeAnswer
 * and DecodeInto, either at once in send mode 2 or later through GetSetupResult, which keeps its
 * result in resultArea_ under replyLock_.
 */
#include "media/RequestRxv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/LogWriter.h"
#include "base/MutexLock.h"
#include "protocols/RxvCodec.h"
#include "protocols/RxvState.h"
#include "protocols/SignParseRxvCrypto.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"

namespace {

// A second of the day as "hhmmss".
struct DayTime {
  // Splits by plain division with no range check: 3661 gives 1, 1, 1 and 86400 gives 24, 0, 0.
  explicit DayTime(int second) : h(second / 3600), m(second % 3600 / 60), s(second % 60) {}
  int h, m, s;
};

}  // namespace

// ---- Framing ----

namespace {

// The cipher of a ciphered link, which lives as long as its connection: whoever uses it holds that.
CSignParseRxvCrypto* CipherOf(CNetConnect* connection) {
  // A null connection, one that is not a CSignConnTcp and one with another parser all end in null,
  // since dynamic_cast passes null through. Callers read null as a plain link.
  auto* tcp = dynamic_cast<CSignConnTcp*>(connection);
  return tcp != nullptr ? dynamic_cast<CSignParseRxvCrypto*>(tcp->GetParser()) : nullptr;
}

}  // namespace

// Returns the frame's length in out, or 0 when nothing may be sent because the room is too small
// or enciphering failed.
int CRequestRxv::MakeCommand(CNetConnect& connection, BYTE* out, int capacity, int serial, int command,
                             const char* fields, int length, const SYSTEMTIME& time) {
  const auto* payload = reinterpret_cast<const BYTE*>(fields);
  // The command is enciphered for the connection it goes on, with that connection's own context:
  // the record may show another login's by now, or again the last one's after a refusal.
  CSignParseRxvCrypto* cipher = CipherOf(&connection);
  if (cipher == nullptr)
    return RXV_BuildCommand(out, capacity, serial, command, GetDeviceId(), "", payload, length, time);
  // At least one byte must remain behind the crypto head, or the reduced capacity below would be
  // zero or negative.
  if (capacity <= RXV_CRYPTO_HEAD_LEN) return 0;
  // The plain command is built behind the space kept for the head, so it can be enciphered where
  // it stands and the head put in front without moving any bytes.
  const int n = RXV_BuildCommand(out + RXV_CRYPTO_HEAD_LEN, capacity - RXV_CRYPTO_HEAD_LEN, serial, command,
                                 GetDeviceId(), "", payload, length, time);
  if (n <= 0) return 0;
  // A command the device's context cannot encipher is not sent: it would go out in clear.
  if (!cipher->Encipher(out + RXV_CRYPTO_HEAD_LEN, n)) {
    Log()->WriteLog(1, "CRequestRxv[%s]::MakeCommand Not enciphered, not sent", GetDeviceId().c_str());
    return 0;
  }
  // The head carries the length of the enciphered part alone; the returned length counts the head
  // as well.
  RXV_MakeCryptoHead(out, capacity, static_cast<DWORD>(n));
  return n + RXV_CRYPTO_HEAD_LEN;
}

// The connection comes with a reference that must be given back. The cipher is looked up before
// DelRef because the parser lives only as long as its connection, and afterwards only the yes or
// no is kept.
bool CRequestRxv::IsCipheredLink() {
  CNetConnect* connection = Server().GetDeviceConn(GetLogin(), GetProtocolType());
  const bool ciphered = CipherOf(connection) != nullptr;
  if (connection != nullptr) connection->DelRef();
  return ciphered;
}

// Without a login the code is 0, which the mappings below treat like any other code: PTZ commands
// pass unchanged and transport data takes the escaped form.
int CRequestRxv::FactoryCode() const { return GetLogin() != nullptr ? GetLogin()->GetLoginInfo().factoryCode : 0; }

int CRequestRxv::Decline(const char* operation) {
  Log()->WriteLog(1, "CRequestRxv[%s]::%s Arguments too long, not sent", GetDeviceId().c_str(), operation);
  return kDeclined;
}

// Builds the frame once into a scratch buffer that is then thrown away, so a command that is too
// long is declined before it is sent. The five-digit serial 65535 stands in for the real one,
// which can then only make the frame shorter or equally long. Texts printed without a limit of
// their own, such as SendText's, rely on this check.
int CRequestRxv::SendRxv(int command, const std::string& fields, const char* operation) {
  // The longest frame this command can make: the largest serial, the device id, the fields.
  const int room = kIOBufferSize - (GetLogin() != nullptr && IsCipheredLink() ? RXV_CRYPTO_HEAD_LEN : 0);
  std::vector<BYTE> probe(static_cast<std::size_t>(room));
  SYSTEMTIME now{};
  LocalTime(&now);
  if (RXV_BuildCommand(probe.data(), room, 65535, command, GetDeviceId(), "",
                       reinterpret_cast<const BYTE*>(fields.data()), static_cast<int>(fields.size()), now) == 0)
    return Decline(operation);
  // This call is virtual: CRequestJT808 overrides it to send the text as pass-through or to answer
  // kNoSuchCommand.
  return SendRxvCommand(command, fields);
}

// Readiness is tested before fits, although the caller has already printed the text, so a device
// that is not ready reports kNotReady even when the arguments were also too long.
int CRequestRxv::SendFields(bool fits, int command, const std::string& fields, const char* operation) {
  if (!IsReady()) return kNotReady;
  return fits ? SendRxv(command, fields, operation) : Decline(operation);
}

int CRequestRxv::SendRxvCommand(int command, const std::string& fields) {
  // Preset so that a Send which leaves the result alone counts as not sent.
  int result = kNotSent;
  Send(command, fields.data(), static_cast<int>(fields.size()), &result, false);
  return result;
}

// An empty field list means there is no answer to read; decoders must not run on it.
bool CRequestRxv::TakeAnswer(std::string* text, NetFieldList* fields) {
  CopyReply(text, fields);
  return !fields->empty();
}

// ---- Field texts ----

bool CRequestRxv::VideoFields(std::string* out, const char* key, std::int8_t channel, std::int8_t stream,
                              std::int8_t start, std::int8_t value4, const char* address, WORD port) {
  // The order differs from the parameters: start goes ahead of channel and stream. Key "K",
  // channel 2, stream 0, start 1, value4 3, address "h" and port 80 give ",K,1,2,0,3,h,80".
  return Format(out, kFieldTextMax, ",%s,%d,%d,%d,%d,%s,%d", Text(key), start, channel, stream, value4, Text(address),
                port);
}

bool CRequestRxv::VoiceFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start,
                              std::int8_t value3, const char* address, WORD port) {
  // Shares its layout with AudioFields; the fixed 2 after the channel is what tells the two apart,
  // where an ordinary audio request has 1.
  return Format(out, kFieldTextMax, ",%s,%d,%d,2,%d,%s,%d", Text(key), start, channel, value3, Text(address), port);
}

bool CRequestRxv::AudioFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start,
                              std::int8_t value3, const char* address, WORD port) {
  // Channels from 98 up are not sent as such: they become channel 0 with the fixed 2, the same
  // text VoiceFields makes for channel 0.
  if (channel < 98)
    return Format(out, kFieldTextMax, ",%s,%d,%d,1,%d,%s,%d", Text(key), start, channel, value3, Text(address), port);
  return Format(out, kFieldTextMax, ",%s,%d,0,2,%d,%s,%d", Text(key), start, value3, Text(address), port);
}

int CRequestRxv::MapFileType(int type, int subType, bool extended) {
  // Any subType other than 1 or 2 counts as 3. Type 2 then yields 1 to 3 and type 1 yields 4 to 6,
  // so type 1 with subType 2 gives 5. Type 3 gives 7, and so does every remaining type in the
  // extended search, while the plain search passes those through unchanged.
  const int bySub = subType == 1 ? 1 : subType == 2 ? 2 : 3;
  if (type == 2) return bySub;
  if (type == 1) return bySub + 3;
  if (extended || type == 3) return 7;
  return type;
}

// Each mapping is a pure swap, so no two commands fall together: code 6 exchanges 9 with 10, code
// 7 exchanges 5 with 10 and 6 with 9. Other commands and other codes pass unchanged.
int CRequestRxv::MapPtzCommand(int factoryCode, int command) {
  if (factoryCode == 6) return command == 9 ? 10 : command == 10 ? 9 : command;
  if (factoryCode == 7) {
    switch (command) {
      case 10: return 5;
      case 9: return 6;
      case 5: return 10;
      case 6: return 9;
      default: return command;
    }
  }
  return command;
}

// Prints value and length, then appends the block's raw bytes. The length is checked against the
// data array first because it comes from the caller and drives the copy; false means the text must
// not be sent.
bool CRequestRxv::ConfigFields(std::string* out, int value, const ZorvDataBlock& in) {
  if (in.length < 0 || in.length > static_cast<int>(sizeof in.data)) return false;
  if (!Format(out, kConfigTextMax, ",%d,%d,", value, in.length)) return false;
  const auto n = static_cast<std::size_t>(in.length);
  // The limit covers the printed prefix and the data together, as the prefix grows with the digits
  // of value and length.
  if (out->size() + n > static_cast<std::size_t>(kConfigTextMax)) return false;
  // Replacing is one byte for one byte, so the length already printed stays true: "50%" goes out
  // as "50?", still 3. A block holding a zero byte counts as binary and keeps its '%' bytes.
  std::string data(reinterpret_cast<const char*>(in.data), n);
  // A block that is all text goes through the device's printf: a '%' in it would be read as a format.
  if (data.find('\0') == std::string::npos) std::replace(data.begin(), data.end(), '%', '?');
  *out += data;
  return true;
}

// Chooses one of three forms by factory code, fills out and returns the command number that goes
// with it, or 0 when the data cannot be sent. The caller must send under the returned number,
// since the receiver needs it to match the form.
int CRequestRxv::TransportFields(std::string* out, int factoryCode, int value, const BYTE* data, int length,
                                 int sequence) {
  if (length < 0 || (data == nullptr && length > 0)) return 0;
  const auto n = static_cast<std::size_t>(length);
  if (factoryCode == 0 || factoryCode == 1) {
    // Room for every byte to double, plus one; the vector is therefore never empty, even for no
    // data.
    std::vector<BYTE> escaped(2 * n + 1);
    const int e = NetEscapeField(data, escaped.data(), length);
    if (e > kEscapeRoom) return 0;
    // Both lengths go out, the escaped one first and then the original.
    Format(out, kEscapeRoom, ",%d,%d,%d,", value, e, length);
    out->append(reinterpret_cast<const char*>(escaped.data()), static_cast<std::size_t>(e));
    return kCmdTransportEscaped;
  }
  // These codes take the bytes as they are, so only the length field marks where the data ends.
  // The sequence leads the text here and in the hex form, but is absent from the escaped one.
  if (factoryCode == 9 || factoryCode == 10) {
    Format(out, kEscapeRoom, ",%d,%d,%d,", sequence, value, length);
    if (n > 0) out->append(reinterpret_cast<const char*>(data), n);
    return kCmdTransportRaw;
  }
  // The length counts hex digits, not bytes: the two bytes 1F A0 are announced as 4 and follow as
  // "1FA0".
  Format(out, kEscapeRoom, ",%d,%d,%d,", sequence, value, 2 * length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    *out += kHex[data[i] >> 4];
    *out += kHex[data[i] & 0x0F];
  }
  return kCmdTransportHex;
}

// ---- Answers ----

void CRequestRxv::DecodeMotion(const char* text, const NetFieldList& fields, int* params) {
  // The caller's array must hold kMotionParams ints; they are read from consecutive fields
  // starting at kDataIndex.
  for (int i = 0; i < kMotionParams; ++i) params[i] = NetGetFieldInt(text, fields, kDataIndex + i);
}

void CRequestRxv::DecodeColours(const char* text, const NetFieldList& fields, int* colours) {
  for (int i = 0; i < kColours; ++i) colours[i] = NetGetFieldInt(text, fields, kDataIndex + i);
}

int CRequestRxv::DecodePreset(const char* text, const NetFieldList& fields) {
  return NetGetFieldInt(text, fields, kDataIndex);
}

void CRequestRxv::DecodeConfig(const char* text, int textLength, const NetFieldList& fields, ZorvDataBlock* out) {
  // Clearing first means an answer refused by a check below leaves an empty block of length 0, not
  // old data.
  std::memset(out, 0, sizeof *out);
  const int length = NetGetFieldInt(text, fields, kDataIndex);
  const std::size_t at = kDataIndex + 1;
  if (length <= 0 || length > kConfigMax || at >= fields.size()) return;
  const int first = fields[at].first;
  // Subtracting from textLength instead of adding to first keeps a large announced length from
  // overflowing. The announced bytes must all lie within the text.
  if (first < 0 || first > textLength || textLength - first < length) return;
  // Copied by the announced length from the start of the field, not up to the field's end, so
  // commas inside the data survive.
  std::memcpy(out->data, text + first, static_cast<std::size_t>(length));
  out->length = length;
}

// The area must suit the command: a DeviceStatusRecord, a ZorvDataBlock, kMotionParams or kColours
// ints, or a single int for a preset. Returns false and leaves the area untouched when there is no
// answer or the command has no decoder here.
bool CRequestRxv::DecodeInto(int command, BYTE* area) {
  std::string text;
  NetFieldList fields;
  if (!TakeAnswer(&text, &fields)) return false;
  switch (command) {
    case kCmdStatus: {
      auto* record = reinterpret_cast<DeviceStatusRecord*>(area);
      std::memset(record, 0, sizeof *record);
      NetParseDeviceStatus(record, fields, text.c_str(), kDataIndex, FactoryCode());
      return true;
    }
    case kCmdReadMotion: DecodeMotion(text.c_str(), fields, reinterpret_cast<int*>(area)); return true;
    case kCmdTransparentConfig:
      DecodeConfig(text.c_str(), static_cast<int>(text.size()), fields, reinterpret_cast<ZorvDataBlock*>(area));
      return true;
    case kCmdGetColour: DecodeColours(text.c_str(), fields, reinterpret_cast<int*>(area)); return true;
    case kCmdPreset: {
      const int preset = DecodePreset(text.c_str(), fields);
      std::memcpy(area, &preset, sizeof preset);
      return true;
    }
    default: return false;
  }
}

// resultArea_ receives whichever form the last command calls for, so it must hold the largest. A
// change to either record's size stops the build here instead of letting a decoder write past the
// area.
static_assert(sizeof(DeviceStatusRecord) <= CRequestRxv::kResultArea &&
              sizeof(ZorvDataBlock) == CRequestRxv::kResultArea);

// On success *value1 points into this object's own resultArea_: the caller must not free it, and
// the next successful call overwrites it. A command without a decoder still returns kOk but leaves
// *value1 as it was.
int CRequestRxv::GetSetupResult(std::intptr_t* value1, int*) {
  const int command = lastCommand_;
  const int result = PendingResult();
  if (result == kOk) {
    CAutoLock lock(&replyLock_);
    std::memset(resultArea_, 0, sizeof resultArea_);
    if (DecodeInto(command, resultArea_) && value1 != nullptr) *value1 = reinterpret_cast<std::intptr_t>(resultArea_);
  }
  return result;
}

// ---- Slots ----

#define RXV_READY() \
  if (!IsReady()) return kNotReady

// The fields are printed before readiness is known, which costs only the printing; SendFields
// sorts out the verdict from both.
int CRequestRxv::SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                                  std::int8_t value4, const char* address, WORD port) {
  std::string f;
  return SendFields(VideoFields(&f, key, channel, stream, start, value4, address, port), kCmdVideo, f,
                    "SendVideoRequire");
}

int CRequestRxv::SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                                  const char* address, WORD port) {
  std::string f;
  return SendFields(VoiceFields(&f, key, channel, start, value3, address, port), kCmdVoice, f, "SendVoiceRequire");
}

int CRequestRxv::SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                                  const char* address, WORD port) {
  std::string f;
  return SendFields(AudioFields(&f, key, channel, start, value3, address, port), kCmdAudio, f, "SendAudioRequire");
}

// The slots whose field text is one printf: ready, printed within its room, sent.
#define RXV_PRINTED(operation, command, room, ...)                 \
  do {                                                             \
    if (!IsReady()) return kNotReady;                              \
    std::string f;                                                 \
    if (!Format(&f, room, __VA_ARGS__)) return Decline(operation); \
    return SendRxv(command, f, operation);                         \
  } while (0)

// Resolution, callback and user pointer have no part in the Rxv request and are ignored here.
int CRequestRxv::SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t, const char* address, WORD port,
                                  void*, SetupSnapshotCB) {
  RXV_PRINTED("SendSnapshotJPEG", kCmdSnapshot, kFieldTextMax, ",%s,%d,%s,%d", Text(key), channel, Text(address), port);
}

int CRequestRxv::SendGetParams(const char* key, const char* address, WORD port) {
  RXV_PRINTED("SendGetParams", kCmdGetParams, kFieldTextMax, ",%s,%s,%d", Text(key), Text(address), port);
}

int CRequestRxv::SendSetParams(const char* key, int value, const char* address, const char* text, WORD port) {
  RXV_PRINTED("SendSetParams", kCmdSetParams, kFieldTextMax, ",%s,%d,%s,%s,%d,", Text(key), value, Text(address),
              Text(text), port);
}

// Start carries date and time but the end only a time, so the range lies within one day. For 5
// March 2024, seconds 3600 to 7325, the text holds "240305 010000,020205".
int CRequestRxv::SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond,
                                int channel, int type, int subType, const char* address, WORD port, void*,
                                SetupSearchCB) {
  const DayTime s(startSecond), e(endSecond);
  RXV_PRINTED("SendSearchFile", kCmdSearch, kLongFieldTextMax, ",%s,%02d%02d%02d %02d%02d%02d,%02d%02d%02d,%d,%d,%s,%d",
              Text(key), year % 100, month, day, s.h, s.m, s.s, e.h, e.m, e.s, MapFileType(type, subType, false),
              channel, Text(address), port);
}

// Both ends carry their own date, so the range may span days. The extended flag makes MapFileType
// send 7 for any type other than 1 and 2.
int CRequestRxv::SendSearchFileEx(const char* key, int year, int month, int day, int startSecond, int endYear,
                                  int endMonth, int endDay, int endSecond, int channel, int type, int subType,
                                  const char* address, WORD port, void*, SetupSearchCB) {
  const DayTime s(startSecond), e(endSecond);
  RXV_PRINTED("SendSearchFileEx", kCmdSearchEx, kLongFieldTextMax,
              ",%s,%02d%02d%02d %02d%02d%02d,%02d%02d%02d %02d%02d%02d,%d,%d,%s,%d", Text(key), year % 100, month, day,
              s.h, s.m, s.s, endYear % 100, endMonth, endDay, e.h, e.m, e.s, MapFileType(type, subType, true), channel,
              Text(address), port);
}

// Goes out under the same command number as SendSearchFile; the difference lies in the fields,
// with kind directly after the key and a date without a time.
int CRequestRxv::SendSearchLog(const char* key, int year, int month, int day, int kind, const char* address,
                               WORD port) {
  RXV_PRINTED("SendSearchLog", kCmdSearch, kLongFieldTextMax, ",%s,%d,%02d%02d%02d,%s,%d", Text(key), kind, year % 100,
              month, day, Text(address), port);
}

// The field after value3 and value4 is fixed at 0, and the file name comes last, behind address
// and port.
int CRequestRxv::SendDownloadFile(const char* key, const char* fileName, int value3, int value4, const char* address,
                                  WORD port) {
  RXV_PRINTED("SendDownloadFile", kCmdDownload, kFieldTextMax, ",%s,%d,%d,%d,%s,%d,%s", Text(key), value3, value4, 0,
              Text(address), port, Text(fileName));
}

int CRequestRxv::SendPlayback(const char* key, const char* fileName, int channel, int startOffset, int endOffset,
                              int flag, const char* address, WORD port) {
  RXV_PRINTED("SendPlayback", kCmdPlayback, kFieldTextMax, ",%s,%s,%d,%d,%d,%d,%s,%d", Text(key), Text(fileName),
              channel, startOffset, endOffset, flag, Text(address), port);
}

// The int parameter is not sent. The texts are reordered: an empty field follows the key, text3
// comes before the address, and text2 after the port with a fixed 2 and text5 behind it.
int CRequestRxv::SendUpgradeRequire(const char* key, const char* text2, const char* text3, int, const char* text5,
                                    const char* address, WORD port) {
  RXV_PRINTED("SendUpgradeRequire", kCmdUpgrade, kFieldTextMax, ",%s,,%s,%s,%d,%s,%d,%s,", Text(key), Text(text3),
              Text(address), port, Text(text2), 2, Text(text5));
}

// The length of data goes just ahead of it, so "ab" is sent as "2,ab". It is measured with strlen,
// so data ends at its first zero byte.
int CRequestRxv::SendTransparentQuery(const char* key, int value2, const char* data, const char* address, WORD port) {
  RXV_PRINTED("SendTransparentQuery", kCmdTransparentQuery, kFieldTextMax, ",%s,%s,%d,%d,%d,%s", Text(key),
              Text(address), port, value2, static_cast<int>(std::strlen(Text(data))), Text(data));
}

// As in SendUpgradeRequire, text2 moves behind the port, here followed by value5 and text6; value3
// and text4 stay in front of the address.
int CRequestRxv::SendUploadFile(const char* key, const char* text2, int value3, const char* text4, int value5,
                                const char* text6, const char* address, WORD port) {
  RXV_PRINTED("SendUploadFile", kCmdUpload, kFieldTextMax, ",%s,%d,%s,%s,%d,%s,%d,%s,", Text(key), value3, Text(text4),
              Text(address), port, Text(text2), value5, Text(text6));
}

// Only the command number is translated for the maker; channel and both values go out as given.
int CRequestRxv::PtzControl(int channel, int command, int value3, int value4) {
  RXV_PRINTED("PtzControl", kCmdPtz, kFieldTextMax, ",%d,%d,%d,%d", channel, MapPtzCommand(FactoryCode(), command),
              value3, value4);
}

int CRequestRxv::SendCtrl(int type, const char* text2, const char* text3) {
  RXV_PRINTED("SendCtrl", kCmdCtrl, kFieldTextMax, ",%d,%s,%s", type, Text(text2), Text(text3));
}

int CRequestRxv::SetPositionInterval(int value1, int value2, int value3, int value4) {
  RXV_PRINTED("SetPositionInterval", kCmdPositionInterval, kFieldTextMax, ",%d,%d,%d,%d", value1, value2, value3,
              value4);
}

// A null record still reports kNotReady when the device is not ready, in keeping with the other
// slots, and is declined only otherwise.
int CRequestRxv::SendDispatchCommand(const ZorvDispatchRecord* record) {
  if (record == nullptr) return IsReady() ? Decline("SendDispatchCommand") : kNotReady;
  // The record's texts need not end inside their fields.
  const int n1 = static_cast<int>(strnlen(record->text1, sizeof record->text1));
  const int n2 = static_cast<int>(strnlen(record->text2, sizeof record->text2));
  RXV_PRINTED("SendDispatchCommand", kCmdDispatch, kLongFieldTextMax, ",%.*s,%d,%d,%d,%.*s", n1, record->text1,
              record->value1, record->value2, record->value3, n2, record->text2);
}

// Each coordinate is split by RXV_SplitDegrees into three numbers, longitude first, and the text
// ends with three empty fields.
int CRequestRxv::SetSeaShipStartPos(int longitude, int latitude) {
  int d1 = 0, m1 = 0, s1 = 0, d2 = 0, m2 = 0, s2 = 0;
  RXV_SplitDegrees(longitude, &d1, &m1, &s1);
  RXV_SplitDegrees(latitude, &d2, &m2, &s2);
  RXV_PRINTED("SetSeaShipStartPos", kCmdSetSeaShip, kFieldTextMax, ",%d,%d,%d,%d,%d,%d,,,", d1, m1, s1, d2, m2, s2);
}
#undef RXV_PRINTED

// Only the length prefix is printed here; the text is appended whole, so "hi" gives ",2,hi".
// Whether it fits is decided by the trial frame in SendRxv.
int CRequestRxv::SendText(const char* text) {
  RXV_READY();
  std::string f;
  Format(&f, kIOBufferSize, ",%d,", static_cast<int>(std::strlen(Text(text))));
  f += Text(text);
  return SendRxv(kCmdText, f, "SendText");
}

int CRequestRxv::SendFileNotify() {
  RXV_READY();
  return SendRxv(kCmdFileNotify, "", "SendFileNotify");
}

// Reads exactly kMotionParams ints from params, so the caller's array must be at least that long;
// value goes in front of them.
int CRequestRxv::SetMotionParam(int value, const int* params) {
  RXV_READY();
  if (params == nullptr) return Decline("SetMotionParam");
  std::string f;
  Format(&f, kLongFieldTextMax, ",%d", value);
  for (int i = 0; i < kMotionParams; ++i) {
    std::string one;
    Format(&one, kLongFieldTextMax, ",%d", params[i]);
    f += one;
  }
  return SendRxv(kCmdSetMotion, f, "SetMotionParam");
}

// colours must hold five ints, sent after value.
int CRequestRxv::SetVideoColor(int value, const int* colours) {
  RXV_READY();
  if (colours == nullptr) return Decline("SetVideoColor");
  std::string f;
  Format(&f, kFieldTextMax, ",%d,%d,%d,%d,%d,%d", value, colours[0], colours[1], colours[2], colours[3], colours[4]);
  return SendRxv(kCmdSetColour, f, "SetVideoColor");
}

// Needs an input block even though the answer is also a block; out may be null, and is filled only
// in send mode 2.
int CRequestRxv::TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out) {
  RXV_READY();
  std::string f;
  if (in == nullptr || !ConfigFields(&f, value, *in)) return Decline("TransparentConfig");
  return SendAndRead(kCmdTransparentConfig, f, "TransparentConfig", out);
}

int CRequestRxv::SendTransPortData(int value, const BYTE* data, int length) {
  RXV_READY();
  // Without a login the factory code is 0, which takes the branch below that does not touch
  // GetLogin(). The sequence is drawn before the fields are built, so a call that is then declined
  // has already used its number.
  const int factory = FactoryCode();
  // Only the forms that carry a sequence advance it.
  const int sequence = factory == 0 || factory == 1 ? 0 : GetLogin()->NextSecondSequence();
  std::string f;
  const int command = TransportFields(&f, factory, value, data, length, sequence);
  if (command == 0) return Decline("SendTransPortData");
  return SendRxv(command, f, "SendTransPortData");
}

// The reading slots: in send mode 2 an answer with success fills the caller's memory.
int CRequestRxv::SendAndRead(int command, const std::string& fields, const char* operation, void* out) {
  // In other send modes kOk does not mean an answer is at hand, so out stays untouched and
  // GetSetupResult decodes the answer instead. Even in mode 2, an answer without fields leaves out
  // as it was while the result is still kOk.
  if (!IsReady()) return kNotReady;
  const int result = SendRxv(command, fields, operation);
  if (result == kOk && GetSendMode() == 2 && out != nullptr) DecodeInto(command, static_cast<BYTE*>(out));
  return result;
}

int CRequestRxv::FreePresetGet(int value, int* preset) {
  return SendAndRead(kCmdPreset, "," + std::to_string(value), "FreePresetGet", preset);
}

int CRequestRxv::ReadDeviceStatus(DeviceStatusRecord* record) {
  return SendAndRead(kCmdStatus, ",", "ReadDeviceStatus", record);
}

// params must have room for kMotionParams ints, as DecodeMotion writes them all.
int CRequestRxv::ReadMotionParam(int value, int* params) {
  return SendAndRead(kCmdReadMotion, "," + std::to_string(value), "ReadMotionParam", params);
}

// colours must have room for kColours ints.
int CRequestRxv::GetVideoColor(int value, int* colours) {
  return SendAndRead(kCmdGetColour, "," + std::to_string(value), "GetVideoColor", colours);
}

// Reads its answer here because DecodeInto has no case for this command. In other send modes than
// 2 the result is returned without touching the outputs.
int CRequestRxv::ReadSeaShipStartPos(int* longitude, int* latitude) {
  RXV_READY();
  int result = SendRxv(kCmdReadSeaShip, "", "ReadSeaShipStartPos");
  if (result != kOk || GetSendMode() != 2) return result;
  std::string text;
  NetFieldList fields;
  // The first data field must be 1 for the position to count; otherwise the call reports kDeclined
  // although the command itself went through. Longitude and latitude follow in the next two
  // fields, and either pointer may be null.
  if (!TakeAnswer(&text, &fields) || NetGetFieldInt(text.c_str(), fields, kDataIndex) != 1) return kDeclined;
  if (longitude != nullptr) *longitude = NetGetFieldInt(text.c_str(), fields, kDataIndex + 1);
  if (latitude != nullptr) *latitude = NetGetFieldInt(text.c_str(), fields, kDataIndex + 2);
  return result;
}
#undef RXV_READY
