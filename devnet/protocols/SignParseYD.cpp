/*
 * Logs devices in and reports their alarms and positions, over two separate paths. On TCP,
 * AnalyzeProtocol cuts the stream into binary packets and ProcessCommand acts on them: a login
 * binds a record to the connection, and the later commands work on that record. On UDP,
 * ParseCommand searches each datagram for text packs, and OnTextPosition reports a position or
 * first logs its sender in. The UDP parser is shared, so that path keeps its results in locals and
 * leaves the members of the TCP path alone.
 */
#include "protocols/SignParseYD.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "base/Trace.h"
#include "protocols/ParserKit.h"
#include "protocols/QvtCodec.h"
#include "protocols/SignParseQvt.h"
#include "service/CodecUtil.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_YD;

DWORD Le32(const BYTE* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// The head and, in 64 bits so that no length wraps, whether the whole packet is there.
bool WholePacket(const BYTE* data, int length, YdHead* head) {
  // The order matters: `head->length` is filled only when YD_ReadHead succeeds. A length of 5
  // needs 25 bytes in all.
  return YD_ReadHead(data, length, head) && static_cast<std::uint64_t>(length) >= YD_HEAD_LEN + std::uint64_t{head->length};
}

}  // namespace

const SignParserRow kYdParserRow = {
    SignParser::kYD,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseYD>(&connection, server, log);
    },
    [](CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseYD>(nullptr, server, log);
    },
};

bool YD_ReadHead(const BYTE* data, int length, YdHead* head) {
  if (data == nullptr || length < YD_HEAD_LEN) return false;
  *head = {Le32(data), Le32(data + 4), Le32(data + 8), Le32(data + 12), Le32(data + 16)};
  return true;
}

// Bytes after the first packet are allowed, and value3 is not looked at.
bool YD_IsSignalHead(const BYTE* data, int length) {
  YdHead head{};
  return WholePacket(data, length, &head) && head.command == 1 && head.value1 == 0 && head.value2 == 0;
}

bool YD_IsMediaHead(const BYTE* data, int length) {
  YdHead head{};
  return WholePacket(data, length, &head) && head.command == 3;
}

int YD_BuildPacket(BYTE* out, int capacity, DWORD command, DWORD value1, DWORD value2, DWORD value3,
                   const BYTE* payload, int length) {
  // A null payload or a negative length gives a bare head, and the length word then says 0, in
  // step with what is written.
  length = payload != nullptr ? std::max(length, 0) : 0;
  if (out == nullptr || static_cast<std::int64_t>(length) + YD_HEAD_LEN > capacity) return 0;
  PutLe32(out, command);
  PutLe32(out + 4, value1);
  PutLe32(out + 8, value2);
  PutLe32(out + 12, value3);
  PutLe32(out + 16, static_cast<DWORD>(length));
  if (length > 0) std::memcpy(out + YD_HEAD_LEN, payload, static_cast<std::size_t>(length));
  return YD_HEAD_LEN + length;
}

DevLoginInfo YD_LoginInfo(std::string_view deviceId) {
  return parser_kit::ClassLoginInfo(deviceId, 4, kProtocolType, 38);  // 6 channels, kind 1
}

CSignParseYD::CSignParseYD(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, connection != nullptr, log), server_(server) {
  // Only the stream needs a buffer for partial packets; datagrams are parsed in place.
  if (IsStream()) AllocRecvBuffer(kRecvBufferSize);
}

int CSignParseYD::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                               std::string* deviceId) {
  if (IsStream()) {
    connection_ = connection;
    return ParseRecvData(connection, data, length, from, deviceId);
  }
  // Ends up as the id of the last pack whose head could be parsed; a pack that fails leaves the
  // earlier id standing.
  std::string last;
  int start = 0;
  int head = 0;
  int end = 0;
  int body = 0;
  while (data != nullptr && YD_SearchOnePack(data, length, start, &head, &end, &body)) {
    const char* text = reinterpret_cast<const char*>(data);
    NetFieldList fields;
    std::string id;
    char letter = 0;
    int number = 0;
    if (QVT_ParsePackHead(text, body, end, &fields, &id, &letter, &number)) {
      last = parser_kit::LoginId(id);
      // Only this letter and number carry a position to report. Other packs just supply their
      // device id.
      if ((letter == 'V' || letter == 'v') && number == 114) OnTextPosition(text, fields, last, from);
    }
    // `end` is the index of the pack's last byte, so the search goes on right behind it and one
    // datagram may hold several packs.
    start = end + 1;
  }
  // The UDP socket counts the datagram under this id: nothing is counted here.
  if (deviceId != nullptr) *deviceId = last;
  return 0;
}

int CSignParseYD::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int at = 0;
  YdHead head{};
  while (!IsClosing() && YD_ReadHead(data + at, length - at, &head)) {
    // Checked before the cast to int and before waiting for the rest, so that a huge length
    // neither turns negative nor holds the stream up for data that will not come.
    if (head.length > static_cast<DWORD>(YD_MAX_PAYLOAD)) {
      Log()->WriteLog(1, "CSignParseYD[%s]::AnalyzeProtocol Length %u, connection closed", GetDeviceId(), head.length);
      CloseConnect();
      return length;
    }
    const int n = static_cast<int>(head.length);
    // With 45 bytes holding a bare head and then a packet of length 10, the first takes 20; the
    // second needs 30 but has 25, so 20 is returned.
    if (length - at < YD_HEAD_LEN + n) break;  // the rest has not come yet
    ProcessCommand(head, data + at + YD_HEAD_LEN, n, from);
    at += YD_HEAD_LEN + n;
  }
  return IsClosing() ? length : at;
}

// A login is handled first because no record exists before it. For other commands GetDeviceLogin
// hands over a reference that is dropped after the switch, so a case must break and not return.
// Even an unknown command marks the device as active.
void CSignParseYD::ProcessCommand(const YdHead& head, const BYTE* payload, int length, const sockaddr_in* from) {
  if (head.command == 1) {
    OnLogin(payload, length, from);
    return;
  }
  CSignConnTcp* connection = GetConnection();
  CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr;
  if (record == nullptr) return;  // not logged in
  record->StampActive();
  switch (head.command) {
    case 5: {
      // A heartbeat is answered with a bare head of the same command.
      std::array<BYTE, YD_HEAD_LEN> out;
      Send(out.data(), YD_BuildPacket(out.data(), static_cast<int>(out.size()), 5, 0, 0, 0, nullptr, 0));
      break;
    }
    case 7:
      break;
    case 19:
    case 20:
      OnAlarm(head, record);
      break;
    default:
      DebugTrace("CSignParseYD::ProcessCommand Unkown Command");
      break;
  }
  record->DelRef();
}

void CSignParseYD::OnLogin(const BYTE* payload, int length, const sockaddr_in* from) {
  // `text` below is a view into this vector, which must live as long as the view is used.
  const std::vector<BYTE> decoded =
      Base64Decode(std::string_view(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(length)), true);
  const std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  const std::size_t colon = text.find(':');
  // "id:x" and nothing else; an empty id names no device.
  if (colon == std::string_view::npos || colon == 0 || text.find(':', colon + 1) != std::string_view::npos) {
    Log()->WriteLog(1, "CSignParseYD::OnLogin Bad login text, connection closed");
    CloseConnect();
    return;
  }
  const std::string id(parser_kit::LoginId(text.substr(0, colon)));
  // Tested before the ids are set, so a login naming another device leaves the bound one in place
  // and gets no answer.
  if (parser_kit::BoundToAnother(GetConnection(), id, "CSignParseYD", "OnLogin", &foreignLogged_)) return;
  SetDeviceId(id);
  if (CSignConnTcp* connection = GetConnection()) connection->SetDeviceId(id);
  DevLoginInfo login = YD_LoginInfo(id);
  VehicleState state = parser_kit::Zeroed<VehicleState>();
  GetPackedLocalTime(&state.dateTime);
  char reply[512] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  const int accepted = server_.OnDeviceReg(from, login.deviceId, &login, &state, 0, "", reply, &app, &record,
                                           kProtocolType, connection_, this);
  // Room for the two packets of an accepted login: 20 + 20 + 44 = 84 bytes, which they fill
  // exactly.
  std::array<BYTE, 2 * YD_HEAD_LEN + YD_MEDIA_NOTICE_LEN> out{};
  if (accepted != 0 && record != nullptr) {
    BindDeviceLogin(record);
    std::array<BYTE, YD_MEDIA_NOTICE_LEN> notice{};
    PutLe32(notice.data(), 1);
    PutLe32(notice.data() + 4, 1);
    const std::string address = server_.GetMediaSvrAddr();
    // The address field runs from 8 to 39. Copying at most 31 bytes into the zeroed notice leaves
    // a zero at its end.
    std::memcpy(notice.data() + 8, address.data(), std::min<std::size_t>(address.size(), 31));
    const WORD port = server_.GetMediaSvrPort();
    // The port is little-endian: 9000 is 0x2328, so the bytes are 0x28 and 0x23. The last two
    // bytes of the notice stay zero.
    notice[40] = static_cast<BYTE>(port);
    notice[41] = static_cast<BYTE>(port >> 8);
    // The acceptance and the media notice are laid out back to back and leave in one send.
    const int first = YD_BuildPacket(out.data(), static_cast<int>(out.size()), 1, 0, 0, 0, nullptr, 0);
    const int second = YD_BuildPacket(out.data() + first, static_cast<int>(out.size()) - first, 16, 0, 0, 0,
                                      notice.data(), static_cast<int>(notice.size()));
    Send(out.data(), first + second);
  } else {
    // The refusal differs from the acceptance in value2 alone, and it is sent before the
    // connection is closed.
    Send(out.data(), YD_BuildPacket(out.data(), static_cast<int>(out.size()), 1, 0, 1, 0, nullptr, 0));
    CloseConnect();
  }
  if (record != nullptr) record->DelRef();
}

// Reports the last known state, but stamped with the current time. Command 19 gives parameter 1
// and command 20 gives 5. The record belongs to ProcessCommand, which drops the reference.
void CSignParseYD::OnAlarm(const YdHead& head, CDeviceLogin* record) {
  auto alarm = parser_kit::Zeroed<DevAlarmRecord>();
  MakeGuidString(alarm.alarmKey);
  alarm.state = record->GetLastState();
  GetPackedLocalTime(&alarm.dateTime);
  alarm.state.dateTime = alarm.dateTime;
  alarm.alarmType = 2;
  alarm.param[0] = head.command == 19 ? 1 : 5;
  server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm);
}

void CSignParseYD::OnTextPosition(const char* text, const NetFieldList& fields, const std::string& deviceId,
                                  const sockaddr_in* from) {
  VehicleState state;
  QVT_ReadState(text, fields, &state, false);
  // From another host than its login's, the position is a login again, which the application sees
  // and can refuse.
  if (CDeviceLogin* record = parser_kit::DatagramLogin(server_, deviceId, from)) {
    // A device that is online just has its position reported. An offline one falls through to a
    // new login, after this reference is dropped.
    if (record->IsOnline()) {
      record->StampActive();
      server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
      record->DelRef();
      return;
    }
    record->DelRef();
  }
  // Its first position logs the device in; no connection is bound, so a TCP one stays.
  DevLoginInfo login = YD_LoginInfo(deviceId);
  char reply[512] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  // The position goes into the login and, once accepted, is reported as a running state as well,
  // so the first one is not lost.
  const int accepted = server_.OnDeviceReg(from, login.deviceId, &login, &state, 0, "", reply, &app, &record,
                                           kProtocolType, nullptr, this);
  if (accepted != 0 && record != nullptr) server_.CBVehicleRunning(app, record->GetDeviceId().c_str(), &state);
  if (record != nullptr) record->DelRef();
}

bool CSignParseYD::Send(const void* data, int length) {
  // YD_BuildPacket returns 0 when a packet does not fit; that length sends nothing and gives
  // false.
  return length > 0 && parser_kit::SendBytes(*this, connection_, nullptr, GetDeviceId(), data, length);
}
