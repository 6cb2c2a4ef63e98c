/*
 * Takes the byte stream of a JT808 terminal apart into frames, acts on each message and sends the
 * replies. AnalyzeProtocol finds, unescapes and checks a frame, then ProcessCommand lets
 * registration, authentication and logout through and asks for an online login record before
 * anything else, trying an implicit login first. Positions, alarms and media go to the server's
 * callbacks, while answers to commands go through Deliver to the response waiting under a key made
 * of serial and message id. State that spans messages, such as the saved heads of split answers,
 * the current media id and the pending camera shot, lives in the parser object.
 */
#include "protocols/SignParseJT808.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "base/TextUtil.h"
#include "base/TimeUtil.h"
#include "base/Trace.h"
#include "compat/CodePage.h"
#include "protocols/NetField.h"
#include "protocols/RxvCodec.h"
#include "protocols/RxvShared.h"
#include "protocols/RxvState.h"
#include "service/ByteReader.h"
#include "service/Config808.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/LogAddress.h"
#include "service/ResponseBase.h"
#include "tarnel/Tarnel.h"

// Builds the key under which a command waits for its answer. In mode 1 the serial alone is the
// key, in any other mode the message id is joined to it: serial 7 of message 0x8104 gives "7" or
// "7_33028". The side that registers the wait has to use the same mode, or the lookup in Deliver
// finds nothing.
std::string JT808_GetCommonRespKey(int responseMode, WORD serial, WORD messageId, const void* asker, LogWriter* log) {
  char key[32];
  if (responseMode == 1)
    std::snprintf(key, sizeof key, "%d", serial);
  else
    std::snprintf(key, sizeof key, "%d_%d", serial, messageId);
  (log != nullptr ? log : GetLogWriter())
      ->WriteLog(1, "CRequestBase[" LOG_ADDR "]::GetCommonRespKey %s, seq:%d, msg:%d", LogAddress(asker), key, serial,
                 messageId);
  return key;
}

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_JT808;
// The fixed fields DoRegister reads: province 2, city 2, maker 5, model 8, terminal id 7 and plate
// colour 1 make 25. With a model of 20 bytes the same sum is 37, the limit below. The plate is
// whatever follows.
constexpr int kRegisterMinBody = 25;
constexpr int kRegisterLongBody = 37;  // from here on the model has 20 bytes
constexpr WORD kCameraShot = 0x8801;
constexpr WORD kMediaResend = 0x8800;
constexpr DWORD kStatusHistoric = 1u << 15;
constexpr int kMediaHeadSize = 8;
constexpr std::size_t kWaybillCap = 510;
constexpr std::size_t kAlarmTextBytes = 255;

bool IsJpegStart(std::span<const BYTE> data) {
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// The least body each message reads before its sub-packet fields.
int MinimumBody(WORD messageId) {
  // These numbers follow the reads of the handlers and have to change with them. A driver
  // identity, for example, needs 62: one length byte for the name, 20 for the id number, 40 for
  // the licence and one length byte for the organisation, with both variable texts empty.
  switch (messageId) {
    case kJt808TerminalAnswer: return 5;
    case kJt808Register: return kRegisterMinBody;
    case kJt808QuestionAnswer: return 3;
    case kJt808MediaSearchAnswer: return 4;
    case kJt808ResourceList: return 6;
    case kJt808ParamsAnswer:
    case kJt808TachographUpload: return 2;
    case kJt808Position: return kJt808LocationSize;
    case kJt808PositionAnswer:
    case kJt808VehicleCtrlAnswer: return 2 + kJt808LocationSize;
    case kJt808EventReport:
    case kJt808PassThrough: return 1;
    case kJt808InfoDemand: return 2;
    case kJt808Waybill:
    case kJt808CompressedUpload: return 4;
    case kJt808DriverIdentity:
    case kJt808DriverIdentityOut: return 62;
    case kJt808BatchPosition: return 3;
    case kJt808MediaEvent:
    case kJt808MediaData: return kMediaHeadSize;
    case kJt808SnapshotAnswer: return 5;
    default: return 0;
  }
}

// Checks the body against MinimumBody before a handler sees the message. In a split message the
// fixed fields stand only in packet 1, behind the packet total and index, so a later packet needs
// no more than those two numbers.
bool BodyLongEnough(const Jt808Head& head) {
  int need = MinimumBody(head.messageId);
  int skip = 0;
  if (head.subPacket) {
    if (head.bodyLength < kJt808SubHeadSize) return false;
    if (JT808_Be16(head.body + 2) != 1) return true;
    skip = kJt808SubHeadSize;
  }
  // A first media packet carries a location unless its picture starts right after the head.
  if (head.messageId == kJt808MediaData && head.bodyLength >= skip + need &&
      !IsJpegStart({head.body + skip + need, static_cast<std::size_t>(head.bodyLength - skip - need)}))
    need += kJt808LocationSize;
  return head.bodyLength >= skip + need;
}

// Bytes up to the first NUL.
std::string_view UntilNul(const BYTE* data, std::size_t n) {
  const auto* text = reinterpret_cast<const char*>(data);
  return std::string_view(text, static_cast<std::size_t>(std::find(text, text + n, '\0') - text));
}

// Fills the whole field: the text is cut to at most size - 1 bytes and the rest is zeroed, so the
// result ends in a NUL. The size must be at least 1, since size - 1 would wrap around on 0.
void CopyText(char* out, std::size_t size, std::string_view text) {
  const std::string_view kept = compat::Utf8Prefix(text, size - 1);
  std::memset(out, 0, size);
  // A field the message ends before is an empty view with no bytes behind it at all.
  if (!kept.empty()) std::memcpy(out, kept.data(), kept.size());
}

// A text of a terminal record as 808config.ini keeps it: its separators and line breaks would
// start a field, key or section of the sender's choosing.
std::string RecordText(std::string_view text) {
  std::string out(UntilNul(reinterpret_cast<const BYTE*>(text.data()), text.size()));
  for (char& c : out)
    if (c == ',' || c == '\r' || c == '\n' || c == '[' || c == '=') c = '_';
  return out;
}

// 14 random decimal digits: a code nobody can work out from the phone number.
std::string RandomCode() {
  std::array<BYTE, CSignParseJT808::kCodeLength> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from where it stands until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string code;
  for (BYTE b : bytes) code += static_cast<char>('0' + b % 10);
  return code;
}

// The manufacturer is held in the form DoRegister produces, five bytes printed as ten hex digits.
// S_FillTerminalInfo packs channels and kind into one byte, which leaves 5 bits for the channels
// (31 at most) and 3 for the kind.
struct FactoryRow {
  const char* manufacturer;
  BYTE factoryCode;
  BYTE channels;
  BYTE kind;  // 0: 2 for an "hdd" model, else 1
};
constexpr FactoryRow kFactories[] = {
    {"000507019a", 6, 3, 0},  {"7176746674", 21, 9, 2}, {"3730313037", 23, 8, 2}, {"3730333232", 20, 7, 2},
    {"3730313131", 24, 7, 1}, {"3730313031", 24, 7, 1}, {"48494B0000", 26, 18, 2},
};

// Compares without regard to ASCII case, which the table needs: DoRegister prints capital hex
// digits while one row holds a small "a". The sizes are compared first because std::equal reads as
// many characters from b as a has.
bool SameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

CSignParseJT808::CSignParseJT808(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, true, log), server_(server) {
  AllocRecvBuffer(kRecvBufferSize);
}

// Terminals speak over TCP only.
const SignParserRow kJt808ParserRow = {
    SignParser::kJT808,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseJT808>(&connection, server, log);
    },
    nullptr,
    [](CDeviceEvents& server, std::string_view deviceId, DevLoginInfo* login, Jt808TerminalInfo* info,
       LogWriter* log) -> int {
      // Describes a terminal from its stored record alone, with no parser object. The mode read
      // from the record ends up in the login info as its second code; without a usable record the
      // result is 0 and login is not filled.
      int responseMode = 1;
      char code[64] = {};
      if (CSignParseJT808::S_Get808TerminalInfo(server, deviceId, info, &responseMode, nullptr, code, sizeof code,
                                                log) == 0)
        return 0;
      CSignParseJT808::S_FillTerminalInfo(deviceId, *info, login, responseMode);
      return 1;
    },
};

CSignParseJT808::~CSignParseJT808() = default;

int CSignParseJT808::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                  std::string* deviceId) {
  return ParseRecvData(connection, data, length, from, deviceId);
}

// Works through the frames of a received chunk and returns how far it got, never more than length.
// It stops early when no further frame is found or when the connection starts closing, which a
// handler in ProcessCommand can bring about in the middle of a chunk.
int CSignParseJT808::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  if (from != nullptr) peer_ = *from;
  int position = 0;
  while (position < length && !IsClosing()) {
    int escaped = 0;
    if (!JT808_SearchPack(data, length, &position, &escaped)) break;
    // Unescaped in a copy: the received bytes may be the pool's own.
    frame_.assign(data + position, data + position + escaped);
    // Moved on before the checks, so that a rejected or foreign frame is skipped by continue
    // rather than found again.
    position += escaped;
    // Unescaping happens in place and can shorten the frame, but frame_ keeps its escaped size.
    // From here on n is the valid length, not frame_.size().
    const int n = JT808_Unescape(frame_.data(), escaped, frame_.data());
    Jt808Head head;
    if (!JT808_ParseHead(frame_.data(), n, &head) || !BodyLongEnough(head)) {
      DebugTrace("CSignParseJT808::AnalyzeProtocol InvalidPacket");
      continue;
    }
    // One connection speaks for one terminal once it is bound.
    if (CDeviceLogin* bound = BoundLogin()) {
      const bool foreign = bound->GetDeviceId() != head.deviceId;
      if (foreign && !foreignLogged_) {
        foreignLogged_ = true;
        Log()->WriteLog(1, "CSignParseJT808[%s]::AnalyzeProtocol Other device %s dropped", bound->GetDeviceId().c_str(),
                        head.deviceId);
      }
      bound->DelRef();
      if (foreign) continue;
    }
    server_.CBDevSourcePack(head.deviceId, kProtocolType, frame_.data(), n);
    if (head.messageId == kJt808Authenticate) {
      // The code stays out of the log.
      std::vector<BYTE> masked(frame_.begin(), frame_.begin() + n);
      std::fill(masked.begin() + kJt808HeadSize, masked.begin() + kJt808HeadSize + head.bodyLength, '*');
      Log()->WriteHex(1, masked.data(), n, "RecvPacket Device:%s", head.deviceId);
    } else {
      Log()->WriteHex(1, frame_.data(), n, "RecvPacket Device:%s", head.deviceId);
    }
    ProcessCommand(frame_.data(), n, head, from);
  }
  return std::min(position, length);
}

void CSignParseJT808::ReleaseBuffers() {
  CSignParseBase::ReleaseBuffers();
  // Swapping with an empty vector gives the memory back, which clear() would not do. The heads of
  // split answers still under way are dropped too, so their remaining packets no longer find a
  // serial.
  std::vector<BYTE>().swap(frame_);
  savedHeads_.clear();
}

// Returns the login record this parser speaks for, or null when there is none. With a connection
// the record comes from there; without one it is looked up by the id DoDeviceLogin kept in
// boundId_. A caller that gets a record owes it a DelRef.
CDeviceLogin* CSignParseJT808::BoundLogin() {
  if (CSignConnTcp* connection = GetConnection()) return connection->GetDeviceLogin();
  return boundId_.empty() ? nullptr : server_.FindDeviceLogin(boundId_);
}

bool CSignParseJT808::IsBoundTo(std::string_view deviceId) {
  CDeviceLogin* record = BoundLogin();
  if (record == nullptr) return false;
  const bool same = record->GetDeviceId() == deviceId;
  record->DelRef();
  return same;
}

// Sorts a checked message to its handler. Registration, authentication and logout come first
// because they must work without a login; the rest needs a bound record that is online.
void CSignParseJT808::ProcessCommand(const BYTE*, int, const Jt808Head& head, const sockaddr_in* from) {
  switch (head.messageId) {
    case kJt808Register: DoRegister(head); return;
    case kJt808Authenticate: DoAuthenticate(head, from, true); return;
    case kJt808Logout: DoLogout(head); return;
    default: break;
  }
  CDeviceLogin* record = BoundLogin();
  if (record == nullptr || !record->IsOnline()) {
    if (record != nullptr) record->DelRef();
    // The terminal sent a working message without logging in on this connection, so the message
    // itself is tried as a login. The record is fetched again afterwards because the login may
    // have bound one.
    DoAuthenticate(head, from, false);
    record = BoundLogin();
  }
  // Still no online record: the message is refused with result 1 and the connection closed. This
  // is the only answer to a failed implicit login, as DoAuthenticate stays silent in that case.
  if (record == nullptr || !record->IsOnline()) {
    if (record != nullptr) record->DelRef();
    SendCommonReply(head, 1);
    CloseConnect();
    return;
  }
  record->StampActive();
  switch (head.messageId) {
    case kJt808TerminalAnswer: DoCommonResp(record, head); break;
    // In mode 1 the key holds only the serial, so the id chosen here plays no part in the lookup.
    // In the other modes it is part of the key, and the answer reaches a request waiting under
    // 0x8106.
    case kJt808ParamsAnswer: HandAnswer(record, head, responseMode_ == 1 ? 0x8104 : 0x8106, 0); break;
    case kJt808QuestionAnswer: DoQuestionAnswer(record, head); break;
    case kJt808TachographUpload: HandAnswer(record, head, 0x8700, 0); break;
    case kJt808MediaSearchAnswer:
    case kJt808ResourceList: {
      const bool list = head.messageId == kJt808ResourceList;
      Log()->WriteLog(1, "CSignParseJT808::DoSearchAnswer() Begin");
      // The last argument is the width of the item count behind the serial: 4 bytes for the
      // resource list, 2 for the media search. That agrees with MinimumBody, which asks for 2 + 4
      // = 6 and 2 + 2 = 4.
      HandAnswer(record, head, list ? 0x9205 : 0x8802, list ? 4 : 2);
      break;
    }
    case kJt808Position: DoPosition(record, head); break;
    case kJt808PositionAnswer: DoLocationAnswer(record, head, 0x8201); break;
    case kJt808VehicleCtrlAnswer: DoLocationAnswer(record, head, 0x8500); break;
    case kJt808BatchPosition: DoBatchPosition(record, head); break;
    case kJt808EventReport:
    case kJt808InfoDemand:
    case kJt808Waybill:
    case kJt808MediaEvent:
    case kJt808CompressedUpload: DoEventAlarm(record, head); break;
    case kJt808DriverIdentity:
    case kJt808DriverIdentityOut: DoDriverIdentity(record, head); break;
    case kJt808SnapshotAnswer: DoSnapshotAnswer(record, head); break;
    case kJt808MediaData: DoMediaData(record, head); break;
    case kJt808PassThrough: DoPassThrough(record, head); break;
    case kJt808Heartbeat: SendCommonReply(head, 0); break;
    default:
      // An unknown message is still acknowledged with result 0, like a heartbeat.
      DebugTrace("CSignParseJT808::ProcessCommand %s Unkown %02X", head.deviceId, head.messageId);
      SendCommonReply(head, 0);
      break;
  }
  // The one release for all the cases above. Handlers borrow the record and must not release it
  // themselves.
  record->DelRef();
}

// ---- Sending ----

bool CSignParseJT808::SendPacket(const BYTE* data, int length) {
  CSignConnTcp* connection = GetConnection();
  if (connection == nullptr) return false;
  NetIOBuffer buffer{};
  return TakeIOBuffer(data, length, &buffer) && Send2DevUsedIO(connection, &buffer, &peer_, GetDeviceId());
}

// Builds and sends one frame under the parser's own serial, which goes up by one even if building
// fails. The buffer has twice the size of head and body because escaping can turn one byte into
// two.
void CSignParseJT808::SendFrame(WORD messageId, std::string_view deviceId, const BYTE* body, int bodyLength) {
  std::array<BYTE, 2 * (kJt808HeadSize + kJt808MaxBody) + 2> out;
  const int n =
      JT808_BuildPacket(out.data(), static_cast<int>(out.size()), messageId, deviceId, ++serial_, body, bodyLength);
  if (n > 0) SendPacket(out.data(), n);
}

// Acknowledges a message by repeating its serial and id, high byte first, followed by the result.
// Serial 0x0102 of message 0x0200 with result 0 gives the body 01 02 02 00 00.
void CSignParseJT808::SendCommonReply(const Jt808Head& head, BYTE result) {
  const BYTE body[5] = {static_cast<BYTE>(head.serial >> 8), static_cast<BYTE>(head.serial),
                        static_cast<BYTE>(head.messageId >> 8), static_cast<BYTE>(head.messageId), result};
  SendFrame(kJt808CommonReply, head.deviceId, body, sizeof body);
}

// ---- Registration, authentication, logout ----

void CSignParseJT808::DoRegister(const Jt808Head& head) {
  // Registration reads the terminal's description, asks the server and, if accepted, issues a code
  // and stores the record that a later authentication is checked against. It binds no login
  // record; that happens in DoDeviceLogin.
  SetDeviceId(head.deviceId);
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  Jt808TerminalInfo info{};
  info.province = r.Be16();
  info.city = r.Be16();
  BYTE maker[5];
  r.Bytes(maker, sizeof maker);
  std::snprintf(info.manufacturer, sizeof info.manufacturer, "%02X%02X%02X%02X%02X", maker[0], maker[1], maker[2],
                maker[3], maker[4]);
  // The width of the model is told only by the body length: under 37 bytes it is 8, from 37 on it
  // is 20. The fields behind it shift accordingly, so this has to be settled before the terminal
  // id is read.
  const std::span<const BYTE> model = r.Take(head.bodyLength < kRegisterLongBody ? 8 : 20);
  CopyText(info.model, sizeof info.model, UntilNul(model.data(), model.size()));
  const std::span<const BYTE> terminal = r.Take(7);
  CopyText(info.terminalId, sizeof info.terminalId, UntilNul(terminal.data(), terminal.size()));
  info.plateColour = r.U8();
  // The plate travels in GBK; everything this side keeps UTF-8.
  const std::string_view plate = UntilNul(r.Rest().data(), r.Rest().size());
  CopyText(info.plate, sizeof info.plate, compat::FromUtf16(compat::ToUtf16(plate, compat::CodePage::Gbk)));

  DevLoginInfo login{};
  S_FillTerminalInfo(head.deviceId, info, &login, responseMode_);
  // Goes in as 0, which means accepted; the callback gets its address and can refuse with another
  // value, which is passed on to the terminal in its low byte.
  DWORD result = 0;
  server_.CBDevRegister(&login, &result);

  std::string code;
  if (result == 0) {
    // Either the configured code shared by the terminals, cut to 14 characters, or a fresh random
    // one. The shared code goes through RecordText before it is stored and sent, so the terminal
    // and the record hold the same text.
    code = server_.GetSameAuthentication() != 0 ? RecordText(server_.GetAuthentication().substr(0, kCodeLength))
                                                 : RandomCode();
    // Kept for the rest of this parser's life: DoAuthenticate accepts this id without comparing
    // the code, and DoLogout accepts it without a bound login. It is set whether or not the record
    // below can be written.
    registeredId_ = head.deviceId;
    // The order is a contract with S_Get808TerminalInfo, which reads by position. Fields 0 to 6
    // describe the terminal, 7 is the response mode and 8 a flag, both written as 1, 9 is the time
    // and 10 the code, eleven in all.
    const std::string value = std::to_string(info.province) + ',' + std::to_string(info.city) + ',' +
                              RecordText(info.manufacturer) + ',' + RecordText(info.model) + ',' +
                              RecordText(info.terminalId) + ',' + std::to_string(info.plateColour) + ',' +
                              RecordText(info.plate) + ",1,1," + GetLocalTimeString().GetString() + ',' + code;
    if (!server_.Get808Config().PutRecord(head.deviceId, value))
      Log()->WriteLog(1, "CSignParseJT808[%s]::DoRegister Record not written", head.deviceId);
  }
  // Always 17 bytes: serial, result and 14 for the code. After a refusal the code is empty and its
  // place stays zero, as do the unused bytes behind a shorter shared code.
  BYTE body[3 + kCodeLength] = {static_cast<BYTE>(head.serial >> 8), static_cast<BYTE>(head.serial),
                                static_cast<BYTE>(result)};
  std::memcpy(body + 3, code.data(), std::min<std::size_t>(code.size(), kCodeLength));
  SendFrame(kJt808RegisterReply, head.deviceId, body, sizeof body);
}

// Decides whether a terminal may log in and then logs it in. It passes if it registered through
// this parser, if the server does not ask for stored terminals, or if the body starts with the
// stored code. With explicitLogin the replies are sent here; otherwise the caller sees to them.
bool CSignParseJT808::DoAuthenticate(const Jt808Head& head, const sockaddr_in* from, bool explicitLogin) {
  SetDeviceId(head.deviceId);
  Jt808TerminalInfo info{};
  int mode = 1;
  int flag = 0;
  char code[64] = {};
  const bool read = S_Get808TerminalInfo(server_, head.deviceId, &info, &mode, &flag, code, sizeof code, Log()) != 0;
  const std::size_t codeLength = std::strlen(code);
  // The stored length is compared with the body length first, so that memcmp does not read past
  // the body. A missing record cannot match.
  const bool codeMatches = read && codeLength <= static_cast<std::size_t>(head.bodyLength) &&
                           std::memcmp(head.body, code, codeLength) == 0;
  const bool pass = registeredId_ == head.deviceId || server_.GetReadTerminal() == 0 || codeMatches;
  if (!pass) {
    if (explicitLogin) SendCommonReply(head, 1);
    return false;
  }
  const int accepted = DoDeviceLogin(head.deviceId, from, read ? mode : 1, info);
  if (explicitLogin) {
    SendCommonReply(head, accepted != 0 ? 0 : 1);
    // An implicit login's refusal is answered and closed by the message's own handling.
    if (accepted == 0) CloseConnect();
  }
  return accepted != 0;
}

void CSignParseJT808::DoLogout(const Jt808Head& head) {
  // Only the connection that registered or logged the terminal in may say it is gone.
  if (registeredId_ != head.deviceId && !IsBoundTo(head.deviceId)) {
    SendCommonReply(head, 1);
    return;
  }
  SendCommonReply(head, 0);
  // The callback gets nothing but the device id; the other fields stay zero.
  DevLoginInfo login{};
  CopyText(login.deviceId, sizeof login.deviceId, head.deviceId);
  server_.CBDevUnRegister(&login);
}

int CSignParseJT808::DoDeviceLogin(const char* deviceId, const sockaddr_in* peer, int responseMode,
                                   const Jt808TerminalInfo& info) {
  Log()->WriteLog(1, "CSignParseJT808::DoDeviceLogin %s Factory:%s, TerminalType:%s", deviceId, info.manufacturer,
                  info.model);
  DevLoginInfo login{};
  S_FillTerminalInfo(deviceId, info, &login, responseMode);
  // The top three bits of the packed channels byte, put there by S_FillTerminalInfo: 9 channels of
  // kind 2 are stored as 9 + 64 = 73, and 73 >> 5 gives 2 again. JT808_ReadLocation gets this
  // value with each location.
  modelVariant_ = login.channels >> 5;
  responseMode_ = responseMode;
  SetDeviceId(deviceId);
  CSignConnTcp* connection = GetConnection();
  if (connection != nullptr) connection->SetDeviceId(deviceId);

  VehicleState state{};
  state.dateTime = GetPackedLocalTime();
  char inOut[64] = {};
  ZorvAppHandle appHandle = 0;
  CDeviceLogin* record = nullptr;
  // Set before OnDeviceReg, which is handed this parser, so that a StampLogin made during that
  // call puts the new description into the record and not that of an earlier login.
  loginTerminal_ = info;
  const int accepted = server_.OnDeviceReg(peer, deviceId, &login, &state, 0, "", inOut, &appHandle, &record,
                                           kProtocolType, connection, this);
  // OnDeviceReg can return a record even when it refuses, so the reference is given back in both
  // cases but the record is bound only after acceptance. Binding comes before the release, while
  // the record is certainly still held.
  if (record != nullptr) {
    record->ResetLoginState();
    if (accepted != 0) BindDeviceLogin(record);
    record->DelRef();
  }
  // Without a connection to hold the record, the id is what BoundLogin finds it by later.
  if (accepted != 0 && connection == nullptr) boundId_ = deviceId;
  return accepted;
}

void CSignParseJT808::StampLogin(CDeviceLogin& record) { record.SetTerminalInfo(loginTerminal_); }

// ---- Answers to commands ----

void CSignParseJT808::Deliver(CDeviceLogin* record, const Jt808ReplyHead& reply, const BYTE* data, int length,
                              bool commonResp) {
  // Hands an answer to the command waiting for it; an answer without a waiter is dropped.
  // RemoveResponse has to come after OnResponse, which still works on the response object. The
  // waiter gets the reply head through the last argument.
  const std::string key = JT808_GetCommonRespKey(responseMode_, reply.replySerial, reply.messageId, this, Log());
  CResponseBase* response = record->FindResponse(key);
  if (response == nullptr) return;  // nobody waits for it
  if (commonResp)
    Log()->WriteLog(1, "CSignParseJT808::DoCommonResp() %s Result:%d, Message:%04X", key.c_str(), reply.result,
                    reply.messageId);
  response->OnResponse(data, length, &reply);
  record->RemoveResponse(response);
}

void CSignParseJT808::DoCommonResp(CDeviceLogin* record, const Jt808Head& head) {
  const BYTE* b = head.body;  // at least 5 bytes
  Log()->WriteLog(1, "CSignParseJT808::DoCommonResp() %02X,%02X,%02X,%02X,%02X", b[0], b[1], b[2], b[3], b[4]);
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  // The body holds the serial, the id of the command answered and the result. The bytes 00 07 81
  // 04 00 mean that serial 7 of message 0x8104 went well, and are looked up as "7" in mode 1 or
  // "7_33028" otherwise.
  Jt808ReplyHead reply{};
  reply.replySerial = r.Be16();
  reply.messageId = r.Be16();
  reply.result = r.U8();
  reply.lastPacket = 1;
  if (reply.messageId == kCameraShot) {
    // A terminal that answers the shot this way rather than with 0x0805: the answer is no piece of
    // the picture, whose packets follow.
    shotAnswer_ = reply;
    reply.lastPacket = 0;
    Deliver(record, reply, nullptr, 0, true);
    return;
  }
  // The whole body is passed on, so the waiter's data begins with the five bytes already read into
  // the reply head.
  Deliver(record, reply, head.body, head.bodyLength, true);
}

void CSignParseJT808::DoQuestionAnswer(CDeviceLogin* record, const Jt808Head& head) {
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  Jt808ReplyHead reply{};
  reply.replySerial = r.Be16();
  reply.messageId = 0x8302;
  // The number of the chosen answer travels in mediaId, because this reply is delivered without
  // data.
  reply.mediaId = r.U8();
  reply.lastPacket = 1;
  Log()->WriteLog(1, "CSignParseJT808::DoQuestionAnswer() %d", reply.replySerial);
  Deliver(record, reply, nullptr, 0);
}

// Passes on an answer that may come in several packets, each delivered as it arrives. Only packet
// 1 carries the serial and the item count, so its head is kept under answerId for the others. With
// three packets, serial 7 and 12 items, the waiter sees counts 12, 0, 0 and lastPacket 0, 0, 1,
// each time with serial 7.
void CSignParseJT808::HandAnswer(CDeviceLogin* record, const Jt808Head& head, WORD answerId, int countBytes) {
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  Jt808ReplyHead reply{};
  reply.messageId = answerId;
  bool first = true;
  if (head.subPacket) {
    const WORD total = r.Be16();
    const WORD index = r.Be16();
    DebugTrace("CSignParseJT808::GetSubPackHead usTotal:%d, usIndex:%d", total, index);
    first = index == 1;
    if (!first) {
      // Copying the saved head overwrites the whole reply, so lastPacket may be set only after it.
      // If packet 1 was never seen, the serial stays 0 and the lookup goes by that.
      const auto saved = savedHeads_.find(answerId);
      if (saved != savedHeads_.end()) reply = saved->second;
      reply.count = 0;
    }
    reply.lastPacket = index == total ? 1 : 0;
  } else {
    reply.lastPacket = 1;
  }
  if (first) {
    reply.replySerial = r.Be16();
    reply.count = countBytes == 4 ? r.Be32() : countBytes == 2 ? r.Be16() : 0;
    if (head.subPacket) savedHeads_[answerId] = reply;
  }
  const std::span<const BYTE> data = r.Rest();
  Deliver(record, reply, data.data(), static_cast<int>(data.size()));
  if (countBytes > 0) Log()->WriteLog(1, "CSignParseJT808::DoSearchAnswer(%u) End", reply.count);
}

// ---- Positions ----

void CSignParseJT808::CheckStateTime(CDeviceLogin* record, VehicleState* state, bool supplementary) {
  // Decides whether a position counts as live or gets the historic bit (1 << 15, or 0x8000) in its
  // status. Positions sent in later and times outside the 30-day window are historic at once and
  // do not touch the record's reference times.
  if (supplementary || !CDeviceLogin::IsTimeWithin30Days(state->dateTime)) {
    state->status |= kStatusHistoric;
    return;
  }
  // The first usable time becomes the reference that later positions are measured against, and is
  // itself taken as live.
  if (record->IsFirstState()) {
    record->SetFirstStateTime(state->dateTime);
    return;
  }
  // A time that lies behind neither the first nor the last state is live. One that went backwards
  // stays live only if the record takes it for a correction of the clock.
  if (record->DiffFromFirstState(state->dateTime) >= 0 && record->DiffFromLastState(*state) >= 0) return;
  if (!record->IsTimeCorrection(*state)) state->status |= kStatusHistoric;
}

// Decodes a location and then judges its time. On false the time was not checked and callers do
// not report the state.
bool CSignParseJT808::ReadState(CDeviceLogin* record, std::span<const BYTE> location, bool supplementary,
                                VehicleState* state, Jt808LocationExtras* extras) {
  if (!JT808_ReadLocation(location, modelVariant_, state, extras)) return false;
  CheckStateTime(record, state, supplementary);
  return true;
}

void CSignParseJT808::ReportState(CDeviceLogin* record, VehicleState* state, const Jt808LocationExtras& extras) {
  // A state the record takes for a repeat of the same time is dropped here, before either
  // callback.
  if (record->CheckSameTime(*state) == 0) return;
  record->CheckParkByAcc(*state, kAlarmEnablesJT808, &extras);
  const ZorvAppHandle app = record->GetAppHandle();
  server_.CBVehicleRunning(app, record->GetDeviceId().c_str(), state);
  // The second callback is made only if the location brought extra items, and carries the same
  // time so that the two can be matched.
  if (extras.flags == 0) return;
  Jt808StateExData ex{};
  CopyText(ex.deviceId, sizeof ex.deviceId, record->GetDeviceId());
  ex.dateTime = state->dateTime;
  ex.kind = 1;
  ex.extras = extras;
  server_.CBVehicleStateExData(app, &ex);
}

void CSignParseJT808::DoPosition(CDeviceLogin* record, const Jt808Head& head) {
  VehicleState state;
  Jt808LocationExtras extras;
  if (ReadState(record, {head.body, static_cast<std::size_t>(head.bodyLength)}, false, &state, &extras))
    ReportState(record, &state, extras);
  // The terminal gets result 0 whether or not the position was reported, so a repeated one is
  // acknowledged as well.
  SendCommonReply(head, 0);
}

void CSignParseJT808::DoLocationAnswer(CDeviceLogin* record, const Jt808Head& head, WORD answerId) {
  Jt808ReplyHead reply{};
  reply.replySerial = JT808_Be16(head.body);
  reply.messageId = answerId;
  reply.lastPacket = 1;
  if (answerId == 0x8201)
    Log()->WriteLog(1, "CSignParseJT808::DoPositionAnswer() %d", reply.replySerial);
  else
    Log()->WriteLog(1, "CSignParseJT808::DoVehiCtrlAnswer() %d", reply.replySerial);
  VehicleState state;
  Jt808LocationExtras extras;
  if (!ReadState(record, {head.body + 2, static_cast<std::size_t>(head.bodyLength - 2)}, false, &state, &extras))
    return;
  ReportState(record, &state, extras);
  // The waiter receives the decoded VehicleState as its data, not the bytes of the message, and
  // has to read it as that type.
  Deliver(record, reply, reinterpret_cast<const BYTE*>(&state), sizeof state);
}

void CSignParseJT808::DoBatchPosition(CDeviceLogin* record, const Jt808Head& head) {
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  const WORD count = r.Be16();
  const BYTE type = r.U8();
  Log()->WriteLog(1, "CSignParseJT808::DoBatchPosition(DataLen:%d-Count:%d-Type:%d)", head.bodyLength, count, type);
  // The declared count is only an upper limit: the loop also ends when no two bytes are left for
  // another length, so a count of 10 in a body with three items yields three.
  for (int i = 0; i < count && r.Left() >= 2; ++i) {
    // A length past the body takes what is left.
    const std::size_t length = r.Be16();
    const std::span<const BYTE> item = r.Take(std::min(length, r.Left()));
    VehicleState state;
    Jt808LocationExtras extras;
    // An item that cannot be read is skipped; the reader already stands behind it, so the next one
    // is still found.
    if (!ReadState(record, item, type != 0, &state, &extras)) continue;
    // Only a normal batch (type 0) takes part in the parking check. Items of another type were
    // marked historic by ReadState, and here, unlike in ReportState, each readable item is
    // reported even if its time repeats.
    if (type == 0 && record->CheckSameTime(state) != 0) record->CheckParkByAcc(state, kAlarmEnablesJT808, &extras);
    server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
  }
  SendCommonReply(head, 0);
}

// ---- Events and alarm records ----

void CSignParseJT808::RaiseAlarm(CDeviceLogin* record, DevAlarmRecord* alarm) {
  // Callers fill in only what is special to their alarm. The key and the time are set here and
  // replace whatever those two fields held.
  MakeGuidString(alarm->alarmKey);
  alarm->dateTime = GetPackedLocalTime();
  server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), alarm);
}

// Reads the 8 bytes of kMediaHeadSize: the id takes 4, the other fields one each. The id is also
// kept in currentMediaId_, since later packets of the same item do not carry it.
void CSignParseJT808::ReadMediaInfo(ByteReader& r) {
  mediaInfo_.mediaId = r.Be32();
  mediaInfo_.mediaType = r.U8();
  mediaInfo_.mediaFormat = r.U8();
  mediaInfo_.eventCode = r.U8();
  // Channels count from 1 on the wire and from 0 here, so 3 becomes 2; a 0 wraps around to 255.
  mediaInfo_.channel = static_cast<BYTE>(r.U8() - 1);
  currentMediaId_ = mediaInfo_.mediaId;
  DebugTrace("CSignParseJT808::GetMediaInfo mediaID:%d, Channel:%d", static_cast<int>(mediaInfo_.mediaId),
             mediaInfo_.channel);
}

void CSignParseJT808::DoEventAlarm(CDeviceLogin* record, const Jt808Head& head) {
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  DevAlarmRecord alarm{};
  alarm.alarmType = 113;
  switch (head.messageId) {
    case kJt808EventReport:
      alarm.subValue = 15;
      // The byte is taken as signed: 200 arrives in the parameter as -56.
      alarm.param[0] = static_cast<std::int8_t>(r.U8());
      break;
    case kJt808InfoDemand:
      alarm.subValue = 16;
      alarm.param[0] = static_cast<std::int8_t>(r.U8());
      alarm.param[1] = static_cast<std::int8_t>(r.U8());
      break;
    case kJt808Waybill: {
      alarm.subValue = 17;
      const std::size_t declared = r.Be32();
      // The length used is the smallest of the declared one, the cap of 510 and what the body
      // still holds. The cap is twice 255, the room used in the two text fields: 300 bytes are
      // split into 255 and 45.
      const std::size_t length = std::min({declared, kWaybillCap, r.Left()});
      alarm.param[0] = static_cast<std::int32_t>(length);
      const std::span<const BYTE> text = r.Take(length);
      const std::size_t first = std::min(text.size(), kAlarmTextBytes);
      std::memcpy(alarm.text1, text.data(), first);
      std::memcpy(alarm.text2, text.data() + first, text.size() - first);
      break;
    }
    case kJt808CompressedUpload: {
      alarm.subValue = 18;
      // The declared length is passed on unchanged while the text field gets at most the first 255
      // bytes, so the parameter can be larger than the data next to it.
      alarm.param[0] = static_cast<std::int32_t>(r.Be32());
      const std::span<const BYTE> data = r.Take(std::min(kAlarmTextBytes, r.Left()));
      std::memcpy(alarm.text1, data.data(), data.size());
      break;
    }
    case kJt808MediaEvent:
      alarm.subValue = 20;
      ReadMediaInfo(r);
      alarm.param[0] = static_cast<std::int32_t>(mediaInfo_.mediaId);
      // Packs four bytes into one number, the type lowest and the channel highest. Type 0, format
      // 0, event 1 and channel index 2 give 0x02010000.
      alarm.param[1] = static_cast<std::int32_t>(static_cast<DWORD>(mediaInfo_.mediaType) |
                                                 static_cast<DWORD>(mediaInfo_.mediaFormat) << 8 |
                                                 static_cast<DWORD>(mediaInfo_.eventCode) << 16 |
                                                 static_cast<DWORD>(mediaInfo_.channel) << 24);
      break;
    default: break;
  }
  RaiseAlarm(record, &alarm);
  SendCommonReply(head, 0);
}

namespace {

// At most `maxBytes` of a GBK text, cut before a double-byte character that would not fit whole.
std::string_view GbkPrefix(std::span<const BYTE> text, std::size_t maxBytes) {
  // Steps over whole characters: a byte from 0x81 up starts a pair, any other stands alone. With a
  // limit of 63, a text of 32 pairs is cut to 62 bytes. A lone first half at the end of the text
  // is dropped too.
  std::size_t n = 0;
  while (n < text.size()) {
    const std::size_t step = text[n] >= 0x81 ? 2 : 1;
    if (n + step > maxBytes || n + step > text.size()) break;
    n += step;
  }
  return {reinterpret_cast<const char*>(text.data()), n};
}

std::string GbkToUtf8(std::string_view text) {
  return compat::FromUtf16(compat::ToUtf16(text, compat::CodePage::Gbk));
}

}  // namespace

void CSignParseJT808::DoDriverIdentity(CDeviceLogin* record, const Jt808Head& head) {
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  // Every length is taken within what the body holds.
  const std::size_t nameLength = r.U8();
  const std::span<const BYTE> name = r.Take(std::min(nameLength, r.Left()));
  const std::span<const BYTE> idNumber = r.Take(std::min<std::size_t>(20, r.Left()));
  const std::span<const BYTE> licence = r.Take(std::min<std::size_t>(40, r.Left()));
  const std::size_t organisationLength = r.U8();
  const std::span<const BYTE> organisation =
      r.Take(std::min<std::size_t>(organisationLength >= 128 ? 255 : organisationLength, r.Left()));

  DevAlarmRecord alarm{};
  alarm.alarmType = 116;
  alarm.subValue = head.messageId == kJt808DriverIdentity ? 1 : 0;
  alarm.state = record->GetLastState();
  // Joins name, organisation, id number and licence with semicolons. The two GBK texts are
  // converted one by one after being cut between characters; the organisation's limit is its own
  // size, so it can lose only a broken last character. If the result is too long for the field,
  // the end goes first.
  const std::string text = GbkToUtf8(GbkPrefix(name, 63)) + ';' +
                           GbkToUtf8(GbkPrefix(organisation, organisation.size())) + ';' +
                           std::string(UntilNul(idNumber.data(), idNumber.size())) + ';' +
                           std::string(UntilNul(licence.data(), licence.size()));
  CopyText(alarm.text1, sizeof alarm.text1, text);
  RaiseAlarm(record, &alarm);
  SendCommonReply(head, 0);
}

// ---- Multimedia and pass-through ----

void CSignParseJT808::DoSnapshotAnswer(CDeviceLogin* record, const Jt808Head& head) {
  // The terminal's answer to a camera shot. It is keyed as an answer to 0x8801, and lastPacket
  // stays 0 because the picture itself follows in media packets.
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  Jt808ReplyHead reply{};
  reply.replySerial = r.Be16();
  reply.messageId = kCameraShot;
  reply.result = r.U8();
  const std::size_t declared = r.Be16();
  // Each media id takes 4 bytes, so the count cannot exceed a quarter of what is left: 5 declared
  // ids in 10 bytes count as 2. Only the first is read; with none, the previous current id stays
  // in use.
  const WORD count = static_cast<WORD>(std::min(declared, r.Left() / 4));
  if (count > 0) currentMediaId_ = r.Be32();
  reply.mediaId = currentMediaId_;
  const std::string key = JT808_GetCommonRespKey(responseMode_, reply.replySerial, reply.messageId, this, Log());
  Log()->WriteLog(1, "CSignParseJT808::DoSnapshotAnswer() %s Result:%d, MediaCount:%d, MediaId:%d", key.c_str(),
                  reply.result, count, static_cast<int>(reply.mediaId));
  if (CResponseBase* waiting = record->FindResponse(key)) {
    // Remembered only if someone waits for the shot. DoMediaData uses this head to find the same
    // waiter for the picture's packets.
    shotAnswer_ = reply;
    waiting->OnResponse(nullptr, 0, &reply);
    record->RemoveResponse(waiting);
  }
  SendCommonReply(head, 0);
}

void CSignParseJT808::DoMediaData(CDeviceLogin* record, const Jt808Head& head) {
  SendCommonReply(head, 0);
  ByteReader r(head.body, static_cast<std::size_t>(head.bodyLength));
  // A picture that is not split counts as packet 1 of 1, so it runs through both the first-packet
  // and the last-packet handling below.
  WORD total = 1;
  WORD index = 1;
  if (head.subPacket) {
    total = r.Be16();
    index = r.Be16();
  }
  if (index == 1) {
    ReadMediaInfo(r);
    // Same test as in BodyLongEnough: if the picture starts right behind the head there is no
    // location to read, and the record's last state stands in for it.
    if (IsJpegStart(r.Rest())) {
      mediaState_ = record->GetLastState();
    } else {
      Jt808LocationExtras extras;
      ReadState(record, r.Take(kJt808LocationSize), false, &mediaState_, &extras);
      if (record->CheckSameTime(mediaState_) != 0)
        server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &mediaState_);
    }
  } else {
    // The other fields still hold what packet 1 set. The id is taken again from currentMediaId_,
    // which a snapshot answer in between may have changed.
    mediaInfo_.mediaId = currentMediaId_;
  }
  const bool last = index == total;
  if (last) {
    // Tells the terminal that the item has arrived: the media id with its high byte first, then 0
    // as the number of packets to be sent again.
    const BYTE body[5] = {static_cast<BYTE>(currentMediaId_ >> 24), static_cast<BYTE>(currentMediaId_ >> 16),
                          static_cast<BYTE>(currentMediaId_ >> 8), static_cast<BYTE>(currentMediaId_), 0};
    SendFrame(kMediaResend, head.deviceId, body, sizeof body);
  }
  const std::span<const BYTE> data = r.Rest();
  const int length = static_cast<int>(data.size());
  server_.CBDevMediaData(record->GetAppHandle(), record->GetDeviceId().c_str(), data.data(), length, &mediaInfo_,
                         &mediaState_);

  DebugTrace("CSignParseJT808::CallBackMediaData nMediaLen:%d", length);
  // Pieces go to a waiting command only while a shot is pending. The saved head supplies the
  // serial for the key; the id and the last mark are set anew for each piece.
  if (length > 0 && shotAnswer_.messageId == kCameraShot) {
    Jt808ReplyHead reply = shotAnswer_;
    reply.lastPacket = last ? 1 : 0;
    reply.mediaId = currentMediaId_;
    Deliver(record, reply, data.data(), length);
  }
  // Ends the shot with its last packet, so that a later upload is not handed on as part of it.
  if (last) shotAnswer_ = {};
}

// The first body byte selects the kind of content. 0xEB holds an embedded text packet and 0xF0 the
// answer to a 0x8900 command; the rest goes to the server as it is. Only that last kind gets a
// common reply here.
void CSignParseJT808::DoPassThrough(CDeviceLogin* record, const Jt808Head& head) {
  const BYTE type = head.body[0];
  if (type == 0xEB) {
    DoRxvPassThrough(record, head);
    return;
  }
  if (type == 0xF0) {
    // The type byte and the two-byte serial have to be present; at exactly 3 bytes the waiter gets
    // an answer with empty data.
    if (head.bodyLength < 3) return;
    Jt808ReplyHead reply{};
    reply.replySerial = JT808_Be16(head.body + 1);
    reply.messageId = 0x8900;
    reply.lastPacket = 1;
    Deliver(record, reply, head.body + 3, head.bodyLength - 3);
    return;
  }
  DWORD now = GetPackedLocalTime();
  server_.CBTransparentPort(record->GetAppHandle(), record->GetDeviceId().c_str(), &now, type, head.body + 1,
                            head.bodyLength - 1);
  SendCommonReply(head, 0);
}

void CSignParseJT808::DoRxvPassThrough(CDeviceLogin* record, const Jt808Head& head) {
  // The embedded packet starts behind the type byte, and its field positions count from there. Its
  // number then decides between a request to answer, a status to report and the answer to a
  // command.
  const BYTE* packet = head.body + 1;
  const int length = head.bodyLength - 1;
  int position = 0;
  int end = 0;
  RxvFrame frame;
  if (!RXV_SearchOnePack(packet, length, 0, &position, &end)) return;
  frame.text = reinterpret_cast<const char*>(packet);
  frame.dataLength = length;
  frame.end = end;
  if (!RXV_ParsePackHead(frame.text, position + RXV_TEXT_HEAD_LEN, end, &frame.fields, &frame.deviceId, &frame.letter,
                         &frame.number))
    return;
  const ZorvAppHandle app = record->GetAppHandle();
  const char* deviceId = record->GetDeviceId().c_str();
  switch (frame.number) {
    case 141: OnRxvReadUploadFile(record, frame.text, frame.fields); break;
    case 142: {
      DeviceStatusRecord status;
      std::memset(&status, 0, sizeof status);
      NetParseDeviceStatus(&status, frame.fields, frame.text, 25, record->GetProtocolType());
      server_.CBHardwareStatus(app, deviceId, &status);
      break;
    }
    case 143: {
      DevLoginInfo login;
      RXV_FillLoginInfo(frame, &login);
      signed char netType = 0;
      char name[32] = {};
      RXV_GetNetworkInfo(frame.text, frame.fields, 31, 30, &netType, name, sizeof name, &login, false, Log());
      server_.CBNetworkStatus(app, deviceId, &login, static_cast<BYTE>(netType), name);
      break;
    }
    case 100: {
      // This key is made of field 0 and the digits of field 24 without its first character, joined
      // by an underscore. A shorter packet uses an empty field, whose end lies before its start.
      // The waiter gets the field list as its last argument, not a Jt808ReplyHead as from Deliver.
      const NetField answered = frame.fields.size() > 24 ? frame.fields[24] : NetField{0, -1};
      const std::string key = std::to_string(NetGetFieldInt(frame.text, frame.fields, 0)) + '_' +
                              std::to_string(NetGetDigits(frame.text, answered.first + 1, answered.last));
      if (CResponseBase* waiting = record->FindResponse(key)) {
        waiting->OnResponse(packet, end, &frame.fields);
        record->RemoveResponse(waiting);
      }
      break;
    }
    default: break;
  }
}

void CSignParseJT808::OnRxvReadUploadFile(CDeviceLogin* record, const char* text, const NetFieldList& fields) {
  DownFileInfoRecord info;
  std::memset(&info, 0, sizeof info);
  const int result = server_.CBReadDownFileInfo(record->GetAppHandle(), record->GetDeviceId().c_str(), &info) != 0;
  const std::string answer = RXV_FormatDownFileInfo(result, info);
  Log()->WriteLog(1, "CSignParseJT808[%s]::OnRxvReadUploadFile Ret:%s", record->GetDeviceId().c_str(), answer.c_str());
  std::array<BYTE, kJt808MaxBody> body;
  // The answer has to carry the same type byte as the request. The text is built behind it with
  // one byte less room, and n does not count it, hence n + 1 when the frame is built.
  body[0] = 0xEB;
  const int n = RXV_BuildResponse(text, fields, body.data() + 1, static_cast<int>(body.size()) - 1, 0,
                                  reinterpret_cast<const BYTE*>(answer.data()), static_cast<int>(answer.size()));
  if (n <= 0) return;
  std::array<BYTE, 2 * (kJt808HeadSize + kJt808MaxBody) + 2> out;
  const int built = JT808_BuildPacket(out.data(), static_cast<int>(out.size()), 0x8900, record->GetDeviceId(),
                                      record->GetNextSerial(), body.data(), n + 1);
  if (built > 0) SendPacket(out.data(), built);
}

// ---- Terminal records ----

int CSignParseJT808::S_Get808TerminalInfo(CDeviceEvents& server, std::string_view deviceId, Jt808TerminalInfo* info,
                                          int* responseMode, int* flag, char* code, int codeSize, LogWriter* log) {
  // Reads back the record DoRegister writes. Any output may be null and is then left out; on a
  // result of 0 none has been touched, so callers keep their defaults, such as mode 1.
  std::string value;
  const bool found = server.Get808Config().GetRecord(deviceId, &value);
  std::vector<std::string> fields;
  if (found) SplitString(value.c_str(), ',', &fields);
  // The highest position read is 10, the code, so fewer than eleven fields count as no record.
  // Field 9, the time, is not used.
  if (fields.size() < 11) {
    (log != nullptr ? log : GetLogWriter())
        ->WriteLog(1, "CSignParseJT808::S_Get808TerminalInfo Failed(%s)", value.c_str());
    return 0;
  }
  if (info != nullptr) {
    std::memset(info, 0, sizeof *info);
    info->province = static_cast<std::uint16_t>(NetTextToInt(fields[0]));
    info->city = static_cast<std::uint16_t>(NetTextToInt(fields[1]));
    CopyText(info->manufacturer, sizeof info->manufacturer, fields[2]);
    CopyText(info->model, sizeof info->model, fields[3]);
    CopyText(info->terminalId, sizeof info->terminalId, fields[4]);
    info->plateColour = static_cast<BYTE>(NetTextToInt(fields[5]));
    // A record written by another program may hold the plate as the terminal sent it.
    CopyText(info->plate, sizeof info->plate, compat::DeviceTextToUtf8(fields[6]));
  }
  if (responseMode != nullptr) *responseMode = NetTextToInt(fields[7]);
  if (flag != nullptr) *flag = NetTextToInt(fields[8]);
  if (code != nullptr && codeSize > 0) CopyText(code, static_cast<std::size_t>(codeSize), fields[10]);
  return 1;
}

// Turns a terminal's description into login info. An unknown manufacturer keeps the defaults set
// below: factory 0, 7 channels and kind 2.
void CSignParseJT808::S_FillTerminalInfo(std::string_view deviceId, const Jt808TerminalInfo& info, DevLoginInfo* out,
                                         int responseMode) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  const std::string_view manufacturer = UntilNul(reinterpret_cast<const BYTE*>(info.manufacturer),
                                                 sizeof info.manufacturer);
  const std::string_view model = UntilNul(reinterpret_cast<const BYTE*>(info.model), sizeof info.model);
  BYTE factory = 0;
  BYTE channels = 7;
  BYTE kind = 2;
  for (const FactoryRow& row : kFactories) {
    if (!SameAscii(manufacturer, row.manufacturer)) continue;
    factory = row.factoryCode;
    channels = row.channels;
    // A row with kind 0 leaves the choice to the model: its 3 channels are packed as 3 + 64 = 67
    // for "hdd" and as 3 + 32 = 35 for others.
    kind = row.kind != 0 ? row.kind : SameAscii(model, "hdd") ? 2 : 1;
    break;
  }
  out->infoFlag = 1;
  out->factoryCode = factory;
  out->secondCode = static_cast<BYTE>(responseMode);
  out->flag1 = 1;
  out->flag2 = 1;
  out->deviceClass = 4;
  out->protocolType = static_cast<BYTE>(kProtocolType);
  // The low 5 bits hold the channels and the top 3 the kind; the defaults give 7 + 64 = 71.
  // DoDeviceLogin takes the kind out again with a shift by 5.
  out->channels = static_cast<BYTE>((channels & 0x1F) | kind << 5);
  CopyText(out->deviceId, sizeof out->deviceId, deviceId);
  CopyText(out->terminal, sizeof out->terminal,
           UntilNul(reinterpret_cast<const BYTE*>(info.terminalId), sizeof info.terminalId));
  CopyText(out->plate, sizeof out->plate, UntilNul(reinterpret_cast<const BYTE*>(info.plate), sizeof info.plate));
  // The colour is stored from bit 1 upwards and bit 0 stays clear, so colour 2 is written as 4.
  out->plateColour = static_cast<BYTE>(info.plateColour << 1);
}
