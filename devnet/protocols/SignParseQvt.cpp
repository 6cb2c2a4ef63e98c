/*
 * Cuts a received datagram into QVT packets and acts on those a device sent, turning them into
 * login, position, alarm and offline callbacks on the server. A login packet is handled without a
 * prior record; every other number needs an online login record, or the device is sent command 500
 * instead. The handlers here keep nothing in the parser between packets: what must last, such as
 * the peer address, last state and waiting responses, sits in the login record. Replies go out
 * through two paths, one built from the request's own fields and one as a fresh command.
 */
#include "protocols/SignParseQvt.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/LogWriter.h"
#include "compat/SystemTime.h"
#include "protocols/ParserKit.h"
#include "protocols/QvtCodec.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "tarnel/Tarnel.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_QVT;
constexpr int kReplySize = TARNEL_BUFFER_SIZE;

// `count` bytes of the field, but never more than the field holds nor than `max`.
std::string_view FieldPrefix(const char* text, const NetFieldList& fields, int index, int count, int max) {
  // A missing field yields an empty view, so callers need not check the field count first.
  if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return {};
  const NetField f = fields[static_cast<std::size_t>(index)];
  // Both ends are inclusive, so an empty field has last = first - 1 and counts 0. For first 20 and
  // last 29 the field holds 10 bytes: a count of 50 with max 200 gives 10, and a count of -3 gives
  // 0.
  const int has = std::max(f.last - f.first + 1, 0);
  return std::string_view(text + f.first, static_cast<std::size_t>(std::clamp(count, 0, std::min(has, max))));
}

}  // namespace

const SignParserRow kQvtParserRow = {
    SignParser::kQvt,
    nullptr,
    [](CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseQvt>(server, log);
    },
};

// Clears the whole state first, so what the packet does not set stays 0. Login, position and alarm
// packets share this layout in fields 4 to 14, which is why their own data is read from later
// fields. Without `full` the map type, map position and I/O bits are left at 0.
void QVT_ReadState(const char* text, const NetFieldList& fields, VehicleState* state, bool full) {
  std::memset(state, 0, sizeof *state);
  state->dateTime = NetGetFieldPackedTime(text, fields, 4);
  if (NetGetFieldInt(text, fields, 5) > 0) state->status |= 1u;
  state->longitude = NetGetFieldScaled(text, fields, 6, 1000000);
  state->latitude = NetGetFieldScaled(text, fields, 7, 1000000);
  state->setSpeed(static_cast<std::uint32_t>(NetGetFieldInt(text, fields, 11)));
  state->setCourse(static_cast<std::uint32_t>(NetGetFieldInt(text, fields, 12)));
  if (NetGetFieldInt(text, fields, 13) > 0) state->status |= 1u << 15;
  if (!full) return;
  state->setMapType(static_cast<std::uint32_t>(NetGetFieldInt(text, fields, 8)));
  state->mapLongitude = NetGetFieldScaled(text, fields, 9, 1000000);
  state->mapLatitude = NetGetFieldScaled(text, fields, 10, 1000000);
  // Masked to two bits so that a larger number cannot spill past bits 28 and 29: 2 sets
  // 0x20000000, and 5 is cut to 1 and sets 0x10000000.
  state->ioStatus |= (static_cast<std::uint32_t>(NetGetFieldInt(text, fields, 14)) & 3u) << 28;
}

// The base gets no connection; replies use the connection carried in each packet. The server is
// held by reference and must outlive the parser.
CSignParseQvt::CSignParseQvt(CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(nullptr, false, log), server_(server) {}

int CSignParseQvt::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                std::string* deviceId) {
  std::string last;
  int start = 0;
  int head = 0;
  int end = 0;
  int body = 0;
  // `text` and the field positions point into the caller's buffer, so a packet is used up before
  // this call returns.
  while (data != nullptr && QVT_SearchOnePack(data, length, start, &head, &end, &body)) {
    Packet p{connection, from, reinterpret_cast<const char*>(data), {}, {}};
    p.end = end;
    std::string id;
    if (QVT_ParsePackHead(p.text, body, end, &p.fields, &id, &p.letter, &p.number)) {
      p.deviceId = parser_kit::LoginId(id);
      // Taken before the letter is checked, so a platform packet's id is reported to the caller
      // too. With several packets in one datagram the last parsed id wins.
      last = p.deviceId;
      // Packets from the platform ('C') and anything else are not the device's.
      if (p.letter == 'V') Dispatch(p);
    }
    // Moves on even when the head did not parse, so one bad packet does not stop those behind it.
    start = end + 1;
  }
  // The UDP socket counts the datagram under this id: nothing is counted here.
  if (deviceId != nullptr) *deviceId = last;
  return 0;
}

void CSignParseQvt::Dispatch(Packet& p) {
  // Must come before the record lookup: a device logging in may have no online record yet, and
  // would otherwise be answered with 500.
  if (p.number == 101) {
    OnLogin(p);
    return;
  }
  // The record comes with a reference that this method gives back on both ways out; the handlers
  // borrow it and must not release it.
  CDeviceLogin* record = parser_kit::DatagramLogin(server_, p.deviceId, p.from);
  if (record == nullptr || !record->IsOnline()) {
    Command(p, p.from, 0, 500);
    if (record != nullptr) record->DelRef();
    return;
  }
  record->StampActive();
  switch (p.number) {
    case 100:
      OnResponse(p, record);
      break;
    case 109:
      // The device's address may change between datagrams, so the record is given the latest one.
      if (p.from != nullptr) record->SetPeerAddr(*p.from);
      Command(p, p.from, record->GetNextSerial(), 501);
      break;
    case 110:
      OnLogout(p, record);
      break;
    case 114:
      OnPosition(p, record);
      break;
    case 121:
    case 122:
    case 123:
    case 124:
    case 125:
      OnAlarm(p, record);
      break;
    default:
      break;
  }
  record->DelRef();
}

void CSignParseQvt::OnLogin(Packet& p) {
  // Too few fields: dropped without an answer.
  if (static_cast<int>(p.fields.size()) < kLoginFields) return;
  DevLoginInfo login = parser_kit::LoginInfo(p.deviceId);
  login.infoFlag = 2;
  login.protocolType = static_cast<BYTE>(kProtocolType);
  VehicleState state;
  QVT_ReadState(p.text, p.fields, &state);
  char reply[512] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  // Any nonzero result becomes 1, so the answer's payload is exactly "1" or "0".
  const int accepted = server_.OnDeviceReg(p.from, login.deviceId, &login, &state, 0, "", reply, &app, &record,
                                           kProtocolType, p.connection, this) != 0
                           ? 1
                           : 0;
  // The device gets its answer before the application sees the first position, and a refusal is
  // answered as well.
  Answer(p, p.from, p.deviceId, std::to_string(accepted));
  if (accepted != 0 && record != nullptr) server_.CBVehicleRunning(app, record->GetDeviceId().c_str(), &state);
  if (record != nullptr) record->DelRef();
}

void CSignParseQvt::OnResponse(Packet& p, CDeviceLogin* record) {
  const NetField answered = p.fields.size() > 5 ? p.fields[5] : NetField{0, -1};
  const std::string key = std::to_string(NetGetFieldInt(p.text, p.fields, 0)) + '_' +
                          std::to_string(NetGetDigits(p.text, answered.first + 1, answered.last));
  if (CResponseBase* waiting = record->FindResponse(key)) {
    // The packet's length: a request builder keeps the answer up to its last field, and reads no
    // byte it was not told of.
    waiting->OnResponse(reinterpret_cast<const BYTE*>(p.text), p.end + 1, &p.fields);
    record->RemoveResponse(waiting);
  }
}

void CSignParseQvt::OnLogout(Packet& p, CDeviceLogin* record) {
  // Runs first so that the logout's own position becomes the last state, which the offline
  // callback below then receives.
  OnPosition(p, record);
  const bool wasOnline = record->IsOnline();
  record->SetOnline(false);
  // The offline callback is raised only if the record was still online; the answer goes out either
  // way.
  if (wasOnline) {
    VehicleState last = record->GetLastState();
    server_.CBDevDisOnline(record->GetDeviceId().c_str(), &last, record->GetAppHandle(), 0);
  }
  Answer(p, p.from, record->GetDeviceId(), {});
}

void CSignParseQvt::OnPosition(Packet& p, CDeviceLogin* record) {
  if (p.from != nullptr) record->SetPeerAddr(*p.from);
  VehicleState state;
  QVT_ReadState(p.text, p.fields, &state);
  // Stored before the callback, so an application that asks for the last state from inside it
  // finds this one.
  record->SetLastState(state);
  server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
}

void CSignParseQvt::OnAlarm(Packet& p, CDeviceLogin* record) {
  const std::string key = NetGetField(p.text, p.fields, p.number == 125 ? 19 : kAlarmKeyField);
  // An alarm without a key is not reported, but it is still answered at the end.
  bool report = !key.empty() && !p.deviceId.empty();
  auto alarm = parser_kit::Zeroed<DevAlarmRecord>();
  // The record starts zeroed and one byte is held back, so a key that is too long is cut and stays
  // terminated. The repeat check uses the uncut key.
  std::memcpy(alarm.alarmKey, key.data(), std::min(key.size(), sizeof alarm.alarmKey - 1));
  QVT_ReadState(p.text, p.fields, &alarm.state);
  // The text's length comes from the device: it may not reach past its own field.
  auto text = [&](int lengthField, int textField) {
    NetCopyDeviceText(FieldPrefix(p.text, p.fields, textField, NetGetFieldInt(p.text, p.fields, lengthField),
                                  kAlarmTextMax),
                      alarm.text1, sizeof alarm.text1);
  };
  switch (p.number) {
    case 121: {
      // The key is tested first, so an empty one never reaches the repeat check. Numbers 121 and
      // 123 are checked for repeats; 122, 124 and 125 are not.
      report = report && record->CheckAlarmRepeat(key) != 0;
      alarm.dateTime = NetGetFieldPackedTime(p.text, p.fields, 19);
      const int kind = NetGetFieldInt(p.text, p.fields, 20);
      // Kind 1 gives 35, kind 2 gives 36, and anything else, a missing field included, falls to
      // 123.
      alarm.alarmType = static_cast<std::int16_t>(kind == 1 ? 35 : kind == 2 ? 36 : 123);
      text(21, 22);
      break;
    }
    case 122:
      alarm.dateTime = NetGetFieldPackedTime(p.text, p.fields, 19);
      alarm.alarmType = 37;
      break;
    case 123:
      report = report && record->CheckAlarmRepeat(key) != 0;
      alarm.dateTime = NetGetFieldPackedTime(p.text, p.fields, 19);
      alarm.alarmType = 38;
      break;
    case 124:
      // No separate alarm time is read for 124 and 125; the state's time from field 4 serves.
      alarm.dateTime = alarm.state.dateTime;
      alarm.alarmType = 121;
      break;
    default:  // 125
      alarm.dateTime = alarm.state.dateTime;
      alarm.alarmType = 122;
      text(20, 21);
      break;
  }
  if (report) server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm);
  // Sent whether or not the alarm was reported, so a repeat is acknowledged too.
  Answer(p, p.from, record->GetDeviceId(), NetGetField(p.text, p.fields, kAlarmKeyField));
}

void CSignParseQvt::Answer(Packet& p, const sockaddr_in* to, std::string_view deviceId, std::string_view payload) {
  std::array<BYTE, kReplySize> out;
  const int n = QVT_BuildResponse(p.text, p.fields, out.data(), static_cast<int>(out.size()), 0,
                                  reinterpret_cast<const BYTE*>(payload.data()), static_cast<int>(payload.size()));
  // A result of 0 or less sends nothing; otherwise just the first n bytes go, as the rest of the
  // buffer is uninitialised.
  if (n > 0) parser_kit::SendBytes(*this, p.connection, to, deviceId, out.data(), n);
}

// Unlike an answer, this builds a new packet from the device id, serial and current local time,
// taking nothing from the request's fields.
void CSignParseQvt::Command(Packet& p, const sockaddr_in* to, int serial, int command) {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  std::array<BYTE, kReplySize> out;
  const int n = QVT_BuildCommand(out.data(), static_cast<int>(out.size()), serial, command, p.deviceId, "", nullptr, 0,
                                 now);
  if (n > 0) parser_kit::SendBytes(*this, p.connection, to, p.deviceId, out.data(), n);
}
