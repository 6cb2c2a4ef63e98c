/*
 * Parses a recorder's little-endian packets on one TCP connection, turning positions and alarms
 * into server callbacks and acknowledging logins, heartbeats and command answers. AnalyzeProtocol
 * cuts the stream into packets and ProcessCommand routes them by command; until OnLogin has bound
 * a device record, everything but a login is dropped. OnAlarm keeps the last alarm bytes, which
 * OnPosition also reads, and alarms carry the state that OnPosition last stored in the record.
 * Answers use current_, valid only inside ParseCommand, and peer_, the last address seen.
 */
#include "protocols/SignParseHanV.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "base/TimeUtil.h"
#include "base/Trace.h"
#include "compat/Sync.h"
#include "protocols/ParserKit.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "tarnel/Tarnel.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_HANV;

DWORD Le32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// `least` must be 8 or more, because the command and the total are read as soon as the length
// passes it.
bool WholeWithCommand(const BYTE* data, int length, int least, DWORD command) {
  return data != nullptr && length >= least && Le32(data) == command && static_cast<DWORD>(length) >= Le32(data + 4);
}

// A recorder's signalling head at `at`, all 12 bytes of it within `count`: a command a recorder
// sends, a total it can have, and the value 1.
bool SignalHeadAt(const BYTE* data, int count, int at) {
  if (count - at < kHanvSignalHead) return false;
  switch (Le32(data + at)) {
    case kHanvLogin:
    case kHanvHeartbeat:
    case kHanvIgnored:
    case kHanvPosition:
    case kHanvAlarm:
    case kHanvAnswer:
    case kHanvAnswer2:
    case kHanvAnswer3: break;
    default: return false;
  }
  const DWORD total = Le32(data + at + 4);
  return total >= static_cast<DWORD>(kHanvSignalHead) && total <= kHanvMaxTotal && Le16(data + at + 8) == 1;
}

// A whole packet at `at`, ended where the bytes end or where another head begins.
bool WholePacketAt(const BYTE* data, int count, int at) {
  if (!SignalHeadAt(data, count, at)) return false;
  const DWORD total = Le32(data + at + 4);
  if (static_cast<DWORD>(count - at) < total) return false;
  const int end = at + static_cast<int>(total);
  // A fitting total is not proof enough, since payload bytes can look like a head by chance; what
  // follows must be the end of the data or another head.
  return end == count || SignalHeadAt(data, count, end);
}

// Where a whole packet begins inside the one whose head is at `head` (before `end`), or -1. No
// packet holds one, so that head's total is damaged: taken as it reads, it would hold every later
// packet as its inside, swallow them, or leave the stream read out of step.
int WholePacketInside(const BYTE* data, int count, int head, int end) {
  // The search starts 8 bytes in, past the outer packet's own command and total. A candidate must
  // begin before `end` but may run beyond it, up to `count`.
  for (int at = head + kHanvMediaHead; at < end; ++at)
    if (WholePacketAt(data, count, at)) return at;
  return -1;
}

// Degrees, minutes and a fraction of ten-millionths of a second of arc, in millionths of a degree.
std::int32_t Coordinate(BYTE degrees, BYTE minutes, DWORD fraction) {
  // For 31 degrees, 30 minutes and a fraction of 300000000 (30 seconds) this gives 31.508333
  // degrees, returned as 31508333. The cast drops what is left below a millionth.
  return static_cast<std::int32_t>((degrees + minutes / 60.0 + fraction / 3600.0 / 10000000.0) * 1000000.0);
}

// The other alarms' bits that raise events: bit, start type, sub-value.
struct OtherAlarmRow {
  int bit;
  int startType;
  int subValue;
};
constexpr OtherAlarmRow kOtherAlarms[] = {{0, 11, 0}, {1, 18, 0},  {2, 3, 0},   {3, 10, 1},
                                          {4, 10, 2}, {17, 11, 0}, {18, 14, 0}};
// Added to a start type to make the type of the matching end: 11 begins, 61 ends.
constexpr int kEndOffset = 50;

// Bytes 3 to 5 become one 24-bit value, lowest byte first, so bit 17 of the table is bit 1 of byte
// 5.
DWORD OtherAlarms(const BYTE* alarm) { return alarm[3] | alarm[4] << 8 | alarm[5] << 16; }

}  // namespace

bool HANV_IsSignalHead(const BYTE* data, int length) {
  return WholeWithCommand(data, length, kHanvSignalHead, kHanvLogin);
}

bool HANV_IsMediaHead(const BYTE* data, int length) {
  return WholeWithCommand(data, length, kHanvMediaHead, kHanvMediaFirst);
}

// The total written includes the 12-byte head, so one payload byte gives 13. Bytes 8 and 9 hold
// the value 1 that SignalHeadAt demands of a head.
int HANV_BuildPacket(BYTE* buffer, int capacity, DWORD command, WORD serial, const BYTE* payload, int payloadLength) {
  const int total = payloadLength + kHanvSignalHead;
  if (buffer == nullptr || payloadLength < 0 || (payload == nullptr && payloadLength > 0) || capacity < total)
    return 0;
  PutLe32(buffer, command);
  PutLe32(buffer + 4, static_cast<DWORD>(total));
  buffer[8] = 1;
  buffer[9] = 0;
  buffer[10] = static_cast<BYTE>(serial);
  buffer[11] = static_cast<BYTE>(serial >> 8);
  if (payloadLength > 0) std::memcpy(buffer + kHanvSignalHead, payload, static_cast<std::size_t>(payloadLength));
  return total;
}

// Writes 8 bytes without a capacity check, so the caller provides at least kHanvMediaHead bytes.
// The total counts the head: no payload gives 8.
void HANV_MakeMediaHead(BYTE* buffer, DWORD command, DWORD payloadLength) {
  PutLe32(buffer, command);
  PutLe32(buffer + 4, payloadLength + kHanvMediaHead);
}

const SignParserRow kHanvParserRow = {
    SignParser::kHanV,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseHanV>(&connection, server, log);
    },
    nullptr,
};

CSignParseHanV::CSignParseHanV(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, true, log), server_(server), reportTick_(compat::GetTickCount()) {
  AllocRecvBuffer(kRecvBufferSize);
}

CSignParseHanV::~CSignParseHanV() = default;

int CSignParseHanV::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                 std::string* deviceId) {
  current_ = connection;
  const int rc = ParseRecvData(connection, data, length, from, deviceId);
  current_ = nullptr;
  return rc;
}

int CSignParseHanV::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  // Kept because Send and the heartbeat answer have no address parameter of their own.
  if (from != nullptr) peer_ = *from;
  int position = 0;
  while (length - position >= kHanvMediaHead && !IsClosing()) {
    const BYTE* head = data + position;
    const DWORD total = Le32(head + 4);
    // Checked before any length is derived from it: a total under the head would never move on.
    if (total < kHanvMediaHead || total > kHanvMaxTotal) {
      Log()->WriteLog(1, "CSignParseHanV[%s]::AnalyzeProtocol Total:%u, connection closed", GetDeviceId(), total);
      CloseConnect();
      return length;
    }
    const int n = static_cast<int>(total);
    // Searched before the packet is complete, otherwise a damaged total that reads too large would
    // hold the stream up waiting for bytes that belong to later packets. If a 12-byte packet
    // claims 40 and a whole one follows it at the end of the data, that one is found at offset 12
    // and parsing goes on there.
    const int inside = WholePacketInside(data, length, position, std::min(position + n, length));
    if (inside >= 0) {
      Log()->WriteLog(2, "CSignParseHanV[%s]::AnalyzeProtocol Total:%u, a whole packet inside", GetDeviceId(), total);
      position = inside;
      continue;
    }
    // The rest has not arrived yet; the returned position leaves this packet unconsumed from its
    // head on.
    if (length - position < n) break;
    // A total of 8 to 11 is a bare head: no value, serial or payload.
    if (n >= kHanvSignalHead)
      ProcessCommand(head, head + kHanvSignalHead, n - kHanvSignalHead, from);
    else
      ProcessCommand(head, nullptr, 0, from);
    position += n;
  }
  return position;
}

// `payload` is null when `length` is 0 for a bare head, so each handler tests the length before it
// reads. A new handler must do the same.
void CSignParseHanV::ProcessCommand(const BYTE* head, const BYTE* payload, int length, const sockaddr_in* from) {
  const DWORD command = Le32(head);
  if (command == kHanvLogin) {
    OnLogin(payload, length, from);
    return;
  }
  CSignConnTcp* connection = GetConnection();
  // This reference is released by the DelRef after the switch, so the cases leave with break and
  // not with return.
  CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr;
  if (record == nullptr) return;
  record->StampActive();
  switch (command) {
    case kHanvHeartbeat: {
      BYTE answer[kHanvMediaHead];
      HANV_MakeMediaHead(answer, kHanvHeartbeat, 0);
      NetIOBuffer buffer{};
      if (TakeIOBuffer(answer, sizeof answer, &buffer)) Send2DevUsedIO(current_, &buffer, &peer_, GetDeviceId());
      break;
    }
    case kHanvIgnored: break;
    case kHanvPosition: OnPosition(record, payload, length); break;
    case kHanvAlarm: OnAlarm(record, payload, length); break;
    case kHanvAnswer:
    case kHanvAnswer2:
    case kHanvAnswer3: OnAnswer(record, command, payload, length); break;
    default: DebugTrace("CSignParseHanV::ProcessCommand Unkown Command:%08X", command); break;
  }
  record->DelRef();
}

void CSignParseHanV::OnLogin(const BYTE* payload, int length, const sockaddr_in* from) {
  DWORD network = 0;
  DWORD model = 0;
  // The payload has no version field that is read here; its size alone selects where network and
  // model lie. In the 28-byte form they are single bytes, in the others 32-bit values.
  switch (length) {
    case 60:
      network = Le32(payload + 12);
      model = Le32(payload + 40);
      break;
    case 48:
      network = Le32(payload + 24);
      model = Le32(payload + 28);
      break;
    case 28:
      network = payload[24];
      model = payload[25];
      break;
    default:
      Log()->WriteLog(1, "CSignParseHanV::OnLogin Size:%d, connection closed", length);
      CloseConnect();
      return;
  }
  // The id is the payload's first 31 characters, but a 28-byte payload ends before that: bytes past it
  // belong to the next packet or to nothing.
  const char* text = reinterpret_cast<const char*>(payload);
  const std::string id(text, static_cast<std::size_t>(std::find(text, text + std::min(31, length), '\0') - text));
  if (id.empty()) {
    Log()->WriteLog(1, "CSignParseHanV::OnLogin No device id, connection closed");
    CloseConnect();
    return;
  }
  if (parser_kit::BoundToAnother(GetConnection(), id, "CSignParseHanV", "OnLogin", &foreignLogged_)) return;
  const char* loginName = "";
  // Values 1 to 3 are moved down to 0 to 2; 0 and anything above 3 pass unchanged.
  if (network == 1) {
    network = 0;
  } else if (network == 2) {
    network = 1;
    loginName = "wifi";
  } else if (network == 3) {
    network = 2;
  }
  DevLoginInfo login{};
  std::snprintf(login.deviceId, sizeof login.deviceId, "%s", id.c_str());
  std::snprintf(login.plate, sizeof login.plate, "%s", id.c_str());
  login.infoFlag = 1;
  login.flag1 = 1;
  login.flag2 = 1;
  login.deviceClass = 4;
  login.protocolType = static_cast<BYTE>(kProtocolType);
  const int channels = length == 48 && model == 8000 ? 12 : 1;
  const int kind = model == 2 ? 2 : 1;
  // The channel count sits in the low five bits and the kind above them: 12 channels of kind 1
  // give 12 + 32 = 44.
  login.channels = static_cast<BYTE>(channels | kind << 5);
  SetDeviceId(id);
  CSignConnTcp* connection = GetConnection();
  if (connection != nullptr) connection->SetDeviceId(id);

  VehicleState state{};
  state.dateTime = GetPackedLocalTime();
  state.setNetType(network);
  char inOut[512] = {};
  ZorvAppHandle appHandle = 0;
  CDeviceLogin* record = nullptr;
  const sockaddr_in peer = from != nullptr ? *from : sockaddr_in{};
  const int accepted =
      server_.OnDeviceReg(&peer, id.c_str(), &login, &state, static_cast<BYTE>(network), loginName, inOut, &appHandle,
                          &record, kProtocolType, current_ != nullptr ? current_ : connection, this);
  if (accepted != 0) {
    // The first position after the login is reported at once.
    reportTick_ = compat::GetTickCount() - kReportPeriodMs;
    if (record != nullptr) BindDeviceLogin(record);
    // Both login answers, 13 bytes each, are built back to back and leave in a single send.
    BYTE answer[2 * (kHanvSignalHead + 1)];
    const BYTE first = 0x3F;
    const BYTE second = 0x01;
    HANV_BuildPacket(answer, kHanvSignalHead + 1, kHanvLoginAnswer, 0, &first, 1);
    HANV_BuildPacket(answer + kHanvSignalHead + 1, kHanvSignalHead + 1, kHanvLoginAnswer2, 0, &second, 1);
    NetIOBuffer buffer{};
    if (TakeIOBuffer(answer, sizeof answer, &buffer)) Send2DevUsedIO(current_, &buffer, &peer_, id);
  } else {
    CloseConnect();
  }
  if (record != nullptr) record->DelRef();
}

void CSignParseHanV::OnPosition(CDeviceLogin* record, const BYTE* payload, int length) {
  constexpr int kFlags = 8;
  constexpr int kBlock = 9;
  constexpr int kBlockSize = 17;
  if (length <= kFlags) {
    DebugTrace("CSignParseHanV::OnPosition Short %d", length);
    return;
  }
  const BYTE flags = payload[kFlags];
  const bool hasBlock = (flags & 1) != 0;
  const bool hasStatus = (flags & 2) != 0;
  // The status byte follows the block when there is one: flags 3 put it at 26 and need 27 bytes,
  // flags 2 put it at 9 and need 10.
  const int statusAt = hasBlock ? kBlock + kBlockSize : kBlock;
  if ((hasBlock && length < kBlock + kBlockSize) || (hasStatus && length <= statusAt)) {
    DebugTrace("CSignParseHanV::OnPosition Short %d, flags %d", length, flags);
    return;
  }
  VehicleState state{};
  state.dateTime = GetPackedLocalTime();
  state.status = 1u << 1 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 11;
  if (hasBlock) {
    const BYTE* b = payload + kBlock;
    // Without this bit the coordinates stay zero and status bit 0 stays clear, but speed and
    // course are still taken below.
    if ((b[16] & 1) != 0) {
      state.status |= 1u << 0;
      state.longitude = Coordinate(b[4], b[5], Le32(b + 8));
      state.latitude = Coordinate(b[6], b[7], Le32(b + 12));
      // The two sign bits work opposite ways: longitude turns negative when its bit is set,
      // latitude when its bit is clear.
      if ((b[16] & 2) != 0) state.longitude = -state.longitude;
      if ((b[16] & 4) == 0) state.latitude = -state.latitude;
    }
    // Integer division drops the fraction: a raw speed of 1234 becomes 123, a raw course of 9050
    // becomes 90.
    state.setSpeed(Le16(b + 2) / 10u);
    state.setCourse(Le16(b) / 100u);
  }
  if (hasStatus) {
    const BYTE s = payload[statusAt];
    if ((s & 4) != 0) state.status |= 1u << 2;
    if ((s & 8) != 0) state.status |= 1u << 3;
    if ((s & 2) != 0) state.status |= 1u << 4;
  }
  // Before the first alarm packet lastAlarm_ holds nothing the recorder reported, so it is left
  // out.
  if (alarmSeen_) {
    const DWORD other = OtherAlarms(lastAlarm_);
    if ((other & (1u << 0 | 1u << 18)) != 0) state.status |= 1u << 14;
  }
  // Stored for each position, since RaiseAlarm takes its state from the record; only the callback
  // below is held to one per kReportPeriodMs.
  record->SetLastState(state);
  if (IsTickElapsed(&reportTick_, kReportPeriodMs)) {
    state.setNetType(record->GetNetType());
    server_.CBVehicleRunning(record->GetAppHandle(), GetDeviceId(), &state);
    reportTick_ = compat::GetTickCount();
  }
}

// A begin and its end are separate records with a key made for each; beginType, the start type in
// both, is what relates them. The time is the moment of the call, while the state is that of the
// last stored position.
void CSignParseHanV::RaiseAlarm(CDeviceLogin* record, int type, int subValue, int beginType) {
  DevAlarmRecord alarm{};
  MakeGuidString(alarm.alarmKey);
  alarm.state = record->GetLastState();
  alarm.dateTime = GetPackedLocalTime();
  alarm.alarmType = static_cast<std::int16_t>(type);
  alarm.subValue = static_cast<std::uint16_t>(subValue);
  alarm.beginType = static_cast<std::int16_t>(beginType);
  server_.CBAlarmService(record->GetAppHandle(), GetDeviceId(), &alarm);
  DebugTrace("CSignParseHanV::CheckAlarm [AlarmTpe:%d-Guid:%s-ArmInfo:%d]", type, alarm.alarmKey, subValue);
}

void CSignParseHanV::OnAlarm(CDeviceLogin* record, const BYTE* payload, int length) {
  constexpr int kAlarmRead = 6;  // byte 6 is not used
  if (length < kAlarmRead) {
    DebugTrace("CSignParseHanV::OnAlarm Short %d", length);
    return;
  }
  // Zeroed first, so a 6-byte payload leaves no undefined byte to be stored in lastAlarm_.
  BYTE now[kAlarmBytes] = {};
  std::memcpy(now, payload, static_cast<std::size_t>(std::min(length, kAlarmBytes)));
  // A condition holds while its bit is clear: a cleared bit begins it, a set bit ends it.
  auto edge = [&](DWORD fresh, DWORD last, int bit, int startType, int subValue) {
    // If byte 1 goes from 0xFF to 0xFB, bit 2 has cleared: type 15 with sub-value 4. Back at 0xFF
    // it raises type 65 with the same sub-value and begin type 15.
    const int change = CDeviceLogin::CompareStatusBit(fresh, last, bit, 0);
    if (change != 0) RaiseAlarm(record, change == 1 ? startType : startType + kEndOffset, subValue, startType);
  };
  // Only bit 0 of this byte raises an event; changes in its other bits are stored without one.
  if (now[0] != lastAlarm_[0]) edge(now[0], lastAlarm_[0], 0, 19, 0);
  if (now[1] != lastAlarm_[1])
    for (int bit = 0; bit < 8; ++bit) edge(now[1], lastAlarm_[1], bit, 15, 1 << bit);
  if (now[2] != lastAlarm_[2])
    for (int bit = 0; bit < 8; ++bit) edge(now[2], lastAlarm_[2], bit, 4, 1 << bit);
  const DWORD other = OtherAlarms(now);
  const DWORD lastOther = OtherAlarms(lastAlarm_);
  if (other != lastOther)
    for (const OtherAlarmRow& row : kOtherAlarms) edge(other, lastOther, row.bit, row.startType, row.subValue);
  // Stored after all comparisons, which need the previous bytes. Without this step a repeated
  // packet would raise the same alarms again.
  std::memcpy(lastAlarm_, now, sizeof now);
  alarmSeen_ = true;
  DebugTrace("CSignParseHanV::DoAlarmData   ucIOAlarm:%08X, ucMotionAlarm:%d, ucVideoLost:%d, uiOther:%d", now[0], now[1],
             now[2], static_cast<int>(other));
}

void CSignParseHanV::OnAnswer(CDeviceLogin* record, DWORD command, const BYTE* payload, int length) {
  if (length < 4) {
    DebugTrace("CSignParseHanV::OnAnswer Short %d", length);
    return;
  }
  const DWORD requestId = Le32(payload);
  char key[16];
  // The id is printed as a signed number, so 0xFFFFFFFF looks up "-1"; whoever registers a
  // response must form its key the same way.
  std::snprintf(key, sizeof key, "%d", static_cast<int>(requestId));
  BYTE ack[8];
  PutLe32(ack, requestId);
  CResponseBase* waiting = record->FindResponse(key);
  if (waiting == nullptr) {
    Send(kHanvAnswerUnknown, record->GetNextSerial(), ack, 4);
    return;
  }
  // The third answer command is presented to the waiting response as the second, so it has only
  // two kinds to tell apart.
  const DWORD replyHead = command == kHanvAnswer ? kHanvAnswer : kHanvAnswer2;
  const int result = waiting->OnResponse(payload, length, &replyHead);
  // A result of 0 is acknowledged with the id and the response's own result. Any other result is
  // reported as unknown for the second and third commands, and gets no reply for the first.
  if (result == 0) {
    PutLe32(ack + 4, static_cast<DWORD>(waiting->GetResult1()));
    Send(kHanvAnswerTaken, record->GetNextSerial(), ack, 8);
  } else if (command != kHanvAnswer) {
    Send(kHanvAnswerUnknown, record->GetNextSerial(), ack, 4);
  }
  // Comes last because GetResult1 above still needs the response; do not use `waiting` after it.
  record->RemoveResponse(waiting);
}

// Room for 8 payload bytes, the largest acknowledgement OnAnswer makes. A longer payload makes
// HANV_BuildPacket return 0, and the result is false with nothing sent.
bool CSignParseHanV::Send(DWORD command, WORD serial, const BYTE* payload, int length) {
  BYTE packet[kHanvSignalHead + 8];
  const int n = HANV_BuildPacket(packet, sizeof packet, command, serial, payload, length);
  NetIOBuffer buffer{};
  return n > 0 && TakeIOBuffer(packet, n, &buffer) && Send2DevUsedIO(current_, &buffer, &peer_, GetDeviceId());
}
