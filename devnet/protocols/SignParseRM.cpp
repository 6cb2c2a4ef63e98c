/*
 * Turns the byte stream of one TCP connection into frames, acts on them and answers the device.
 * Received bytes enter through ParseCommand and go to the base class's ParseRecvData;
 * AnalyzeProtocol finds frames and heartbeats in them and returns how many bytes are used up. A
 * frame then goes to Dispatch, which demands a login record bound to the connection for everything
 * but the login itself. The handlers pass states and alarms to the server object and build their
 * answers from the frame they received. Record pointers are counted references, so a path that
 * obtains one must also release it.
 */
#include "protocols/SignParseRM.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "base/Trace.h"
#include "compat/Format.h"
#include "compat/Sync.h"
#include "protocols/ParserKit.h"
#include "protocols/RmCodec.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "tarnel/Tarnel.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_RM;
// Bit 15 of a state's status, 0x8000: set by DoVehicleState on a state dated before the record's
// first one.
constexpr DWORD kStatusHistoric = 1u << 15;
constexpr int kReplySize = TARNEL_BUFFER_SIZE;
constexpr int kAnswerKeys = 10;

// The id a login record keeps of a frame's device id: to its first zero byte, at most 31 bytes.
std::string_view LoginId(std::string_view id) {
  return id.substr(0, std::min({id.find('\0'), id.size(), sizeof(DevLoginInfo::deviceId) - 1}));
}

// The unsigned subtraction stays right when the tick counter wraps: since 0xFFFFFFF0 and now 0x10
// give 32 ms.
bool Elapsed(DWORD since, DWORD ms) { return static_cast<DWORD>(compat::GetTickCount() - since) >= ms; }

// Whether a whole frame begins at `at` within `count` bytes: "99dc", four digits, the comma, and
// the '#' where the digits put it.
bool WholeFrameAt(const BYTE* data, int count, int at) {
  if (count - at < RM_FIELDS_POS || !RM_IsHead(data + at, count - at) || data[at + 8] != ',') return false;
  for (int i = 4; i < 8; ++i)
    if (data[at + i] < '0' || data[at + i] > '9') return false;
  return RM_FindPackEnd(data, count, at) >= 0;
}

// Whether a whole frame lies after the marker at `head`, within `count` bytes: that head's length is
// damaged, since taken as it reads it would hold every later frame as its inside, or swallow them
// up to one's '#'.
bool WholeFrameInside(const BYTE* data, int count, int head) {
  // Starting four bytes on steps over the marker at `head` itself, which would otherwise be found
  // again.
  for (int at = RM_SearchHead(data, count, head + 4); at >= 0; at = RM_SearchHead(data, count, at + 4))
    if (WholeFrameAt(data, count, at)) return true;
  return false;
}

bool SendBytes(CSignParseBase& parser, CNetConnect* connection, const sockaddr_in* to, std::string_view deviceId,
               const BYTE* data, int length) {
  NetIOBuffer buffer{};
  return TakeIOBuffer(data, length, &buffer) && parser.Send2DevUsedIO(connection, &buffer, to, deviceId);
}

// 'w.f' as w x 100 + |f|, f read as plain digits.
std::int32_t Hundredths(const RmFrame& frame, int index, bool absFraction) {
  std::int16_t whole = 0;
  std::int16_t fraction = 0;
  NetGetFieldDecimal(frame.text, frame.fields, index, &whole, &fraction);
  // Whole 12 and fraction 5 give 1205. A fraction of -5 also gives 1205 with absFraction, but 1195
  // without it.
  const int f = absFraction && fraction < 0 ? -fraction : fraction;
  return whole * 100 + f;
}

}  // namespace

// The last slot, which makes a parser for datagrams, stays null: this parser works on a
// connection's stream.
const SignParserRow kRmParserRow = {
    SignParser::kRM,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseRM>(&connection, server, log);
    },
    nullptr,
};

CSignParseRM::CSignParseRM(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, true, log), server_(server) {
  AllocRecvBuffer(kRecvBufferSize);
}

CSignParseRM::~CSignParseRM() = default;

// Keeps the connection in a member because AnalyzeProtocol is not given it, while sending and
// registering a device need it.
int CSignParseRM::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                               std::string* deviceId) {
  if (data == nullptr || length <= 0) return 0;
  connection_ = connection;
  return ParseRecvData(connection, data, length, from, deviceId);
}

// Returns the count of leading bytes that are done with. An unfinished frame is left out of that
// count, so it must be offered again from its marker once more bytes have come.
int CSignParseRM::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int consumed = 0;
  while (consumed < length && length - consumed >= 4 && !IsClosing()) {
    const int m = RM_SearchHead(data, length, consumed);
    // Without a marker the last four bytes are still kept, since a marker may be cut by the end of
    // the chunk: of 100 bytes 96 are given up.
    if (m < 0) return length - 4;
    // A heartbeat is a bare marker with no length or '#', so it is taken before a length is read.
    // It is echoed when a device is bound and otherwise skipped.
    if (std::memcmp(data + m, kMarkRmBeat.data(), kMarkRmBeat.size()) == 0) {
      consumed = m + 4;
      if (CDeviceLogin* record = BoundLogin()) {
        record->StampActive();
        SendHeartbeat(record);
        record->DelRef();
      }
      continue;
    }
    const int n = RM_GetPackLength(data + m, length - m);
    if (n < 0 || length - m < n + RM_HEAD_LEN) {
      // Waiting is right for a frame still under way. If a whole frame already lies behind this
      // marker, the declared length is damaged, and waiting for it would hold back the good frame.
      if (n < 0 || !WholeFrameInside(data, length, m)) return m;  // the rest has not come yet
      Log()->WriteLog(2, "CSignParseRM[%s]::AnalyzeProtocol Length:%d, a whole frame inside", GetDeviceId(), n);
      consumed = m + 4;
      continue;
    }
    const int end = m + n + RM_HEAD_LEN;
    // A rejected head costs just its four marker bytes, so the search goes on inside the supposed
    // frame and can still find a good one there.
    if (n < 1 || data[end - 1] != '#' || WholeFrameInside(data, end, m)) {
      consumed = m + 4;
      continue;
    }
    // The frame points into `data` and copies no text, so handlers must not keep it beyond this
    // pass.
    RmFrame frame;
    frame.from = from;
    frame.text = reinterpret_cast<const char*>(data + m);
    frame.length = end - m;
    char letter = 0;
    if (RM_ParsePackHead(frame.text, RM_FIELDS_POS, frame.length, &frame.fields, &frame.deviceId, &letter,
                         &frame.number) &&
        letter == 'V')
      Dispatch(frame);
    // A frame that did not parse or has another letter is used up as well, or the loop would meet
    // it again.
    consumed = end;
  }
  return consumed;
}

// Returns the connection's login record with a reference the caller must release by DelRef, or
// null when there is no connection or no device is bound to it.
CDeviceLogin* CSignParseRM::BoundLogin() {
  CSignConnTcp* connection = GetConnection();
  return connection != nullptr ? connection->GetDeviceLogin() : nullptr;
}

// The login comes first because it is what creates the binding; other frames without a bound
// record are dropped unanswered.
void CSignParseRM::Dispatch(RmFrame& frame) {
  if (frame.number == 1) {
    OnDeviceLogin(frame);
    return;
  }
  CDeviceLogin* record = BoundLogin();
  if (record == nullptr) return;
  // The record holds the cut form of the id, so the frame's id is cut alike before comparing.
  // Another device's frame is dropped without an answer.
  if (!compat::AsciiEqualNoCase(record->GetDeviceId(), LoginId(frame.deviceId))) {
    record->DelRef();
    return;
  }
  // Must precede the handlers, since replies and heartbeats go to the address kept in the record.
  if (frame.from != nullptr) record->SetPeerAddr(*frame.from);
  record->StampActive();
  const int n = frame.number;
  if (n == 0) {
    OnResponse(frame, record);
  } else if (n == 20) {
    DoVehicleState(frame, record);
    Reply(frame, record, "");
  } else if (n == 30) {
    DoVehicleState(frame, record);
  } else if (n == 600) {
    // Field 19 is sent back as a number: 7 there makes the values "1,0,7,0,0,,".
    Reply(frame, record, "1,0," + std::to_string(NetGetFieldInt(frame.text, frame.fields, 19)) + ",0,0,,");
  } else if (n >= 60 && n <= 100) {
    // DoDeviceAlarm reads these numbers as character codes: 60 is '<', 77 is 'M'.
    DoDeviceAlarm(frame, record);
  }
  if (Elapsed(record->GetKeepAliveTick(), kHeartbeatMs)) SendHeartbeat(record);
  record->DelRef();
}

void CSignParseRM::OnDeviceLogin(RmFrame& frame) {
  DevLoginInfo login{};
  const std::string_view id = LoginId(frame.deviceId);
  // A connection bound to one device may not log in another; foreignLogged_ is handed over so that
  // the refusal is not logged over and over.
  if (parser_kit::BoundToAnother(GetConnection(), id, "CSignParseRM", "OnDeviceLogin", &foreignLogged_)) return;
  // Copies no terminator: the zeroed struct supplies it, as LoginId leaves at least one byte free.
  std::memcpy(login.deviceId, id.data(), id.size());
  NetCopyDeviceText(frame.deviceId, login.plate, sizeof login.plate);
  login.infoFlag = 1;
  login.flag1 = 1;
  login.flag2 = 1;
  login.deviceClass = 4;
  login.protocolType = static_cast<BYTE>(kProtocolType);
  login.channels = 0x26;
  SetDeviceId(login.deviceId);
  if (CSignConnTcp* connection = GetConnection()) connection->SetDeviceId(login.deviceId);

  VehicleState state;
  RM_ParseVehicleState(frame.text, frame.fields, &state);
  char name[32] = {};
  char reply[512] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  const int accepted = server_.OnDeviceReg(frame.from, login.deviceId, &login, &state, 0, name, reply, &app, &record,
                                           kProtocolType, connection_, this);
  // An accepted device is bound before it is answered. A refused one gets no reply, just the
  // close.
  if (accepted != 0 && record != nullptr) {
    BindDeviceLogin(record);
    record->ResetLoginState();
    Reply(frame, record, "1,");
    record->StampKeepAlive();
    // This time is the mark against which DoVehicleState later tells historic states.
    if (record->IsFirstState()) record->SetFirstStateTime(state.dateTime);
  } else {
    CloseConnect();
  }
  if (record != nullptr) record->DelRef();
}

// Rebuilds the key under which the request waits. Field 19 gives the command after its first
// character, field 20 the time, with hours at offset 7: "C30" and "240131 081530" make
// "30_081530_0". Parts missing from a short time count as zero.
void CSignParseRM::OnResponse(RmFrame& frame, CDeviceLogin* record) {
  const NetField answered = frame.fields.size() > 19 ? frame.fields[19] : NetField{0, -1};
  const int command = NetGetDigits(frame.text, answered.first + 1, answered.last);
  const std::string when = NetGetField(frame.text, frame.fields, 20);
  const int hour = when.size() >= 9 ? NetDigitsToInt(when.c_str() + 7, 2) : 0;
  const int minute = when.size() >= 11 ? NetDigitsToInt(when.c_str() + 9, 2) : 0;
  const int second = when.size() >= 13 ? NetDigitsToInt(when.c_str() + 11, 2) : 0;
  // Requests with the same command and second differ in the last number, so 0 to 9 are tried and
  // the first one waiting takes the answer.
  for (int i = 0; i < kAnswerKeys; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "%d_%02d%02d%02d_%d", command, hour, minute, second, i);
    if (CResponseBase* waiting = record->FindResponse(key)) {
      waiting->OnResponse(reinterpret_cast<const BYTE*>(frame.text), frame.length, &frame.fields);
      record->RemoveResponse(waiting);
      return;
    }
  }
}

void CSignParseRM::DoVehicleState(RmFrame& frame, CDeviceLogin* record) {
  VehicleState state;
  RM_ParseVehicleState(frame.text, frame.fields, &state);
  // The mark is set before the state is stored and reported, so both copies carry it.
  if (!record->IsFirstState() && record->DiffFromFirstState(state.dateTime) < 0) state.status |= kStatusHistoric;
  record->SetLastState(state);
  server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
}

void CSignParseRM::RaiseAlarm(CDeviceLogin* record, DevAlarmRecord* alarm) {
  // A new key for each call, so several alarms raised from one frame stay distinct.
  MakeGuidString(alarm->alarmKey);
  server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), alarm);
  DebugTrace("CSignParseRM::DoDeviceAlarm [AlarmTpe:%d-Guid:%s-Param:%d-%d-%d-%d]", alarm->alarmType, alarm->alarmKey,
             alarm->param[0], alarm->param[1], alarm->param[2], alarm->param[3]);
}

void CSignParseRM::DoAlarmEnd(RmFrame& frame, CDeviceLogin* record) {
  if (static_cast<int>(frame.fields.size()) >= kAlarmEndFields) {
    DevAlarmRecord alarm{};
    RM_ParseVehicleState(frame.text, frame.fields, &alarm.state);
    // The padding lets two hex bytes be read from a short or absent field: "03" becomes "030000",
    // so a is 3 and b is 0.
    const std::string bits = NetGetField(frame.text, frame.fields, 19) + "0000";
    const DWORD a = NetHexByte(bits.c_str());
    const DWORD b = NetHexByte(bits.c_str() + 2);
    // Moves on only when a bit takes a value. With bits 0 and 1 set they use fields 20 and 21;
    // with bit 1 alone it uses field 20. The field minimum covers both.
    int next = 20;
    // Each set bit in turn: type and base type; the first bit's type and the second's value come
    // from the fields that follow, in order.
    struct Row {
      DWORD word;
      DWORD bit;
      int type;
      int base;
    };
    // Base is the type DoDeviceAlarm reports for the same alarm, and type is base plus 50: 52
    // belongs to 2. The first row is computed instead, v = 2 giving 70 and 20.
    static constexpr Row kRows[] = {{0, 0, 0, 0},   {0, 1, 52, 2},  {0, 2, 53, 3},  {0, 5, 56, 6},
                                    {0, 6, 57, 7},  {0, 7, 58, 8},  {1, 0, 59, 9},  {1, 1, 52, 2},
                                    {1, 4, 61, 11}, {1, 5, 68, 18}};
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      const Row& row = kRows[i];
      if ((((row.word == 0 ? a : b) >> row.bit) & 1u) == 0) continue;
      // One alarm record serves all rows, so a value left by an earlier bit must be cleared.
      alarm.subValue = 0;
      if (i == 0) {
        const int v = NetGetFieldInt(frame.text, frame.fields, next++);
        alarm.alarmType = static_cast<std::int16_t>(v + 68);
        alarm.beginType = static_cast<std::int16_t>(v + 18);
      } else {
        alarm.alarmType = static_cast<std::int16_t>(row.type);
        alarm.beginType = static_cast<std::int16_t>(row.base);
        if (i == 1) alarm.subValue = static_cast<std::uint16_t>(NetGetFieldInt(frame.text, frame.fields, next++));
      }
      RaiseAlarm(record, &alarm);
    }
  }
  Reply(frame, record, "");
}

void CSignParseRM::DoDeviceAlarm(RmFrame& frame, CDeviceLogin* record) {
  const int n = frame.number;
  // Handled before the field count test below, because this frame has its own, smaller minimum.
  if (n == 'M') {
    DoAlarmEnd(frame, record);
    return;
  }
  const int count = static_cast<int>(frame.fields.size());
  if (count < kAlarmFields) return;
  const std::string code = NetGetField(frame.text, frame.fields, 35);
  const std::string key = code + '_' + NetGetField(frame.text, frame.fields, 3);
  // A repeated alarm, or one without a code, is not raised again but is still answered at the end.
  if (!code.empty() && record->CheckAlarmRepeat(key) != 0) {
    DevAlarmRecord alarm{};
    RM_ParseVehicleState(frame.text, frame.fields, &alarm.state);
    alarm.dateTime = alarm.state.dateTime;
    auto has = [&](int field) { return count > field; };
    auto number = [&](int field) { return NetGetFieldInt(frame.text, frame.fields, field); };
    auto subValueFrom = [&](int field) {
      if (has(field)) alarm.subValue = static_cast<std::uint16_t>(number(field));
    };
    // Stays -1 when nothing is left to raise: for an unknown number, or once the alarms were
    // raised bit by bit.
    int type = -1;
    switch (n) {
      case '<':
        type = has(39) ? number(37) + 18 : 0;
        break;
      case '=': type = 2; subValueFrom(37); break;
      case '>': type = 3; break;
      case '?': case '@': case 'T': {
        type = n == '?' ? 4 : n == '@' ? 5 : 15;
        // One alarm for each set bit, its index as the sub-value: 0x0005 raises two, with 0 and 2.
        // No bit set raises none.
        const WORD bits = RM_GetHexWord(frame.text, frame.fields, 37, 1);
        for (int i = 0; i < 16; ++i) {
          if (((bits >> i) & 1u) == 0) continue;
          alarm.alarmType = static_cast<std::int16_t>(type);
          alarm.beginType = static_cast<std::int16_t>(type);
          alarm.subValue = static_cast<std::uint16_t>(i);
          RaiseAlarm(record, &alarm);
        }
        type = -1;  // reported per bit
        break;
      }
      case 'A': type = 6; subValueFrom(37); break;
      case 'B': type = 7; break;
      case 'C': type = 8; break;
      case 'D':
        type = 9;
        subValueFrom(37);
        for (int k = 0; k < 3; ++k)
          if (has(38 + k)) alarm.param[k] = Hundredths(frame, 38 + k, true);
        break;
      case 'E': type = 10; subValueFrom(37); break;
      case 'F':
        type = 11;
        if (has(37)) {
          std::int16_t whole = 0;
          std::int16_t fraction = 0;
          NetGetFieldDecimal(frame.text, frame.fields, 37, &whole, &fraction);
          alarm.param[0] = whole;
        }
        if (has(38)) alarm.param[1] = Hundredths(frame, 38, false);
        if (has(39)) alarm.param[2] = Hundredths(frame, 39, false);
        if (has(40)) alarm.param[3] = number(40);
        alarm.subValue = alarm.param[0] < alarm.param[2] ? 1 : 0;
        break;
      case 'G': type = 12; subValueFrom(37); break;
      case 'H':
        type = 13;
        subValueFrom(37);
        if (has(38)) alarm.param[0] = number(38);
        if (has(39)) alarm.param[1] = number(39);
        break;
      case 'K': type = 18; break;
      default: break;
    }
    if (type >= 0) {
      alarm.alarmType = static_cast<std::int16_t>(type);
      alarm.beginType = static_cast<std::int16_t>(type);
      RaiseAlarm(record, &alarm);
    }
  }
  Reply(frame, record, code);
}

void CSignParseRM::SendHeartbeat(CDeviceLogin* record) {
  const sockaddr_in peer = record->GetPeerAddr();
  // Stamped before sending, so a failed send also waits out the full interval.
  record->StampKeepAlive();
  SendBytes(*this, connection_, &peer, record->GetDeviceId(), reinterpret_cast<const BYTE*>(kMarkRmBeat.data()),
            static_cast<int>(kMarkRmBeat.size()));
}

void CSignParseRM::Reply(RmFrame& frame, CDeviceLogin* record, std::string_view values) {
  std::array<BYTE, kReplySize> out;
  const int n = RM_BuildResponse(frame.text, frame.fields, out.data(), static_cast<int>(out.size()), 0,
                                 reinterpret_cast<const BYTE*>(values.data()), static_cast<int>(values.size()));
  const sockaddr_in peer = record->GetPeerAddr();
  // When no response could be built nothing is sent.
  if (n > 0) SendBytes(*this, connection_, &peer, record->GetDeviceId(), out.data(), n);
}
