/*
 * Reads TQ text and binary reports from a TCP stream or from datagrams and turns them into vehicle
 * states and logins. ParseCommand and AnalyzeProtocol cut out packets, and HandlePacket sends each
 * to the text or the binary reader, which fills a VehicleState and passes it to DoVehicleState.
 * That reports it for an online login or else tries DoDeviceLogin, which works only with a
 * connection. Some binary reports carry no device id, so the last id and value are remembered, per
 * connection on a stream and per source address, under sourceLock_, for datagrams. Login records
 * obtained here are counted references, each given back with DelRef.
 */
#include "protocols/SignParseTQ.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "protocols/ParserKit.h"
#include "protocols/TqCodec.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_TQ;
constexpr DWORD kStatusValid = 1u;
// Bits a text report always sets: ignition, 7, and 11-12 of the signal level.
constexpr DWORD kTextStatus = 1u << 1 | 1u << 7 | 1u << 11 | 1u << 12;
// A binary report presets only bits 11 and 12 (0x1800); unlike a text report it does not presume
// bits 1 and 7.
constexpr DWORD kBinStatus = 1u << 11 | 1u << 12;
constexpr int kStatusField = 12;
constexpr std::size_t kStatusDigits = 8;

// Cuts the id at its first NUL and to what fits DevLoginInfo::deviceId with a terminator. The
// result is a view, so the caller's characters must outlive it.
std::string_view LoginId(std::string_view id) {
  return id.substr(0, std::min({id.find('\0'), id.size(), sizeof(DevLoginInfo::deviceId) - 1}));
}

// The address fills bits 16 to 47 and the port bits 0 to 15, so two sources never share a key.
// Address 0x0100007F with port 0x1234 gives 0x0100007F1234. Both stay in network byte order, which
// is enough for a lookup key.
std::uint64_t SourceKey(const sockaddr_in& from) {
  return static_cast<std::uint64_t>(from.sin_addr.s_addr) << 16 | from.sin_port;
}

// The device's status number: field 12's hexadecimal characters up to a '#', at most 8. Without
// it every active-low bit reads as inactive.
DWORD StatusNumber(const char* text, const NetFieldList& fields) {
  std::string field = NetGetField(text, fields, kStatusField);
  // find returns npos when there is no '#', and the minimum then falls back to 8 digits.
  // "FFFFFBFF#" is cut to "FFFFFBFF".
  field = field.substr(0, std::min(field.find('#'), kStatusDigits));
  if (field.empty()) return 0xFFFFFFFFu;
  return NetHexToInt(field.c_str(), static_cast<int>(field.size()));
}

}  // namespace

const SignParserRow kTqParserRow = {
    SignParser::kTQ,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseTQ>(&connection, server, log);
    },
    [](CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      // Without a connection the parser works on datagrams, where one object can serve many
      // devices; sources_ tells them apart.
      return std::make_unique<CSignParseTQ>(nullptr, server, log);
    },
};

CSignParseTQ::CSignParseTQ(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, connection != nullptr, log), server_(server) {
  // Only a stream has to keep an unfinished packet between receives; a datagram is parsed where it
  // lies.
  if (IsStream()) AllocRecvBuffer(kRecvBufferSize);
}

CSignParseTQ::~CSignParseTQ() = default;

int CSignParseTQ::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                               std::string* deviceId) {
  if (data == nullptr || length <= 0) return 0;
  if (IsStream()) {
    // AnalyzeProtocol is not given the connection, so it is kept here for the packets built there.
    connection_ = connection;
    Log()->WriteHex(1, data, length, "CSignParseTQ[%s]::ParseProtocol Begin", GetDeviceId());
    ParseRecvData(connection, data, length, from, deviceId);
    Log()->WriteLog(1, "CSignParseTQ[%s]::ParseProtocol End", GetDeviceId());
    return 0;
  }
  // The head names the device by the bytes after the kind byte, as far as the datagram has them.
  char head[11] = {};
  // Each pass writes two digits and a terminator, the last at indexes 8 to 10, which just fills
  // head. Bytes 12 34 56 78 90 after the kind byte give "1234567890".
  for (int i = 1; i <= 5 && i < length; ++i) std::snprintf(head + 2 * (i - 1), 3, "%02X", data[i]);
  Log()->WriteLog(1, "CSignParseTQ[%s]::ParseCommand Begin(%d)(%.*s)", head, length, length,
                  reinterpret_cast<const char*>(data));
  std::string last;
  int offset = 0;
  int position = 0;
  int size = 0;
  int kind = 0;
  // A datagram may hold several packets. position counts from offset, so bytes ahead of a packet
  // are skipped, and an unfinished tail is dropped because nothing is kept for the next datagram.
  while (offset < length && TQ_SearchOnePack(data + offset, length - offset, &position, &size, &kind)) {
    const TqPacket packet{connection, from, data + offset + position, size, kind};
    std::string id = HandlePacket(packet);
    // A packet without a known owner returns an empty id and must not wipe out the one found
    // before it.
    if (!id.empty()) last = std::move(id);
    offset += position + size;
  }
  Log()->WriteLog(1, "CSignParseTQ[%s]::ParseCommand End", head);
  if (deviceId != nullptr) *deviceId = last;
  return 0;
}

int CSignParseTQ::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int consumed = 0;
  while (consumed < length && !IsClosing()) {
    int position = 0;
    int size = 0;
    int kind = 0;
    if (!TQ_SearchOnePack(data + consumed, length - consumed, &position, &size, &kind)) {
      Log()->WriteLog(1, "CSignParseTQ[%s]::AnalyzeProtocol TQ_SearchOnePack Failed", GetDeviceId());
      break;
    }
    HandlePacket({connection_, from, data + consumed + position, size, kind});
    consumed += position + size;
  }
  // Bytes behind the last whole packet are not counted, so they can be completed by the next
  // receive. A packet of size 32 found at position 3 moves consumed from 0 to 35.
  return consumed;
}

std::string CSignParseTQ::HandlePacket(const TqPacket& packet) {
  // Every kind other than kTqText is read as binary, including pictures and reports without an id.
  return packet.kind == kTqText ? ProcessStrData(packet) : ProcessBinData(packet);
}

// An empty deviceId or a negative value means there is nothing new to store, and the earlier one
// stays.
void CSignParseTQ::Remember(const sockaddr_in* from, const std::string& deviceId, int value) {
  if (IsStream()) {
    if (!deviceId.empty()) SetDeviceId(deviceId);
    if (value >= 0) lastValue_ = value;
    return;
  }
  if (from == nullptr) return;
  const std::lock_guard<std::mutex> lock(sourceLock_);
  const std::uint64_t key = SourceKey(*from);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (deviceId.empty()) return;  // only a device that named itself is remembered
    // At the limit the first entry in the container's own order makes room, whatever its age. The
    // device behind it is unknown until it names itself again, and its reports without an id are
    // dropped meanwhile.
    if (sources_.size() >= kMaxSources) sources_.erase(sources_.begin());
    it = sources_.emplace(key, Source{}).first;
  }
  if (!deviceId.empty()) it->second.deviceId = deviceId;
  if (value >= 0) it->second.value = value;
}

std::string CSignParseTQ::GetKnownDevice(const sockaddr_in* from) const {
  if (IsStream()) return GetDeviceId();
  if (from == nullptr) return {};
  // The id is returned as a copy, since the entry may be erased as soon as the lock is released.
  const std::lock_guard<std::mutex> lock(sourceLock_);
  const auto it = sources_.find(SourceKey(*from));
  return it != sources_.end() ? it->second.deviceId : std::string();
}

// Returns -1 when no value is known; stored values come from one byte and are 0 to 255.
int CSignParseTQ::GetLastValue(const sockaddr_in* from) const {
  if (IsStream()) return lastValue_.load();
  if (from == nullptr) return -1;
  const std::lock_guard<std::mutex> lock(sourceLock_);
  const auto it = sources_.find(SourceKey(*from));
  return it != sources_.end() ? it->second.value : -1;
}

// ---- Text reports ----

std::string CSignParseTQ::ProcessStrData(const TqPacket& packet) {
  const char* text = reinterpret_cast<const char*>(packet.data);
  NetFieldList fields;
  NetSplitFields(text, 1, packet.size - 1, &fields);  // after the '*', before the '#'
  const std::string deviceId(LoginId(NetGetField(text, fields, 1)));
  const std::string command = NetGetField(text, fields, 2);
  // Checked before Remember, so a report naming another device than the connection's changes
  // neither the remembered id nor a login.
  if (parser_kit::BoundToAnother(GetConnection(), deviceId, "CSignParseTQ", "ProcessStrData", &foreignLogged_))
    return {};
  DevLoginInfo login;
  TQ_FillLoginInfo(NetGetField(text, fields, 0), deviceId, &login);
  Remember(packet.from, deviceId, -1);
  if (command == "V4") {
    DoConfirmCommand(packet, text, fields);
    return deviceId;
  }
  // Other commands still refresh the remembered id and name the device to the caller, but they
  // bring no state.
  if (command != "V1") return deviceId;

  VehicleState state{};
  state.dateTime = TQ_ParseDateTime(NetGetField(text, fields, 3), NetGetField(text, fields, 11));
  // Without "A" the position, speed, course and the bits from field 12 stay zero and the valid bit
  // stays clear; the time is kept either way. South and west become negative values.
  if (NetGetField(text, fields, 4) == "A") {
    state.status |= kStatusValid;
    state.latitude = TQ_ParseTextCoord(NetGetField(text, fields, 5), 2);
    if (NetGetField(text, fields, 6) == "S") state.latitude = -state.latitude;
    state.longitude = TQ_ParseTextCoord(NetGetField(text, fields, 7), 3);
    if (NetGetField(text, fields, 8) == "W") state.longitude = -state.longitude;
    state.setSpeed(TQ_KnotsToSpeed(NetGetField(text, fields, 9)));
    state.setCourse(static_cast<DWORD>(NetGetFieldInt(text, fields, 10)));
    state.status |= TQ_StatusBits(StatusNumber(text, fields));
  }
  state.status |= kTextStatus;

  // The first V1 report on a stream goes straight to the login. Later ones take DoVehicleState,
  // which itself falls back to a login when none is online.
  if (IsStream() && IsFirstData()) {
    ClearFirstData();
    Log()->WriteLog(1, "CSignParseTQ[%s]::ProcessStrData ProgressLogin", deviceId.c_str());
    DoDeviceLogin(packet, deviceId, login, state);
  } else {
    DoVehicleState(packet, deviceId, login, state, true);
  }
  return deviceId;
}

void CSignParseTQ::DoConfirmCommand(const TqPacket& packet, const char* text, const NetFieldList& fields) {
  CSignConnTcp* connection = GetConnection();
  // The record comes with a reference that the DelRef at the end gives back. Datagrams have no
  // connection, so a confirmation arriving that way ends here.
  CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr;
  if (record == nullptr) return;
  record->StampActive();
  const std::string serial = NetGetField(text, fields, 3);
  // The key is the number after the field's first character, written without leading zeros:
  // "S0012" gives "12". The empty test is needed because substr(1) throws on an empty string; such
  // a field gives "0".
  const std::string key = std::to_string(serial.empty() ? 0 : NetTextToInt(std::string_view(serial).substr(1)));
  CResponseBase* waiting = record->FindResponse(key);
  Log()->WriteLog(1, "CSignParseTQ[%s]::DoConfirmCommand  length:%d, key:%s, response:%08X", GetDeviceId(),
                  packet.size, key.c_str(), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(waiting)));
  if (waiting != nullptr) {
    // The response gets what follows field 3 and its separator. With last = 20 and a size of 40
    // that is 18 bytes from index 22. The minimum keeps the length from going negative, and a
    // packet with fewer than four fields passes on zero bytes.
    const int start = fields.size() > 3 ? std::min(fields[3].last + 2, packet.size) : packet.size;
    waiting->OnResponse(packet.data + start, packet.size - start, nullptr);
    record->RemoveResponse(waiting);
  }
  record->DelRef();
}

// ---- Binary reports ----

std::string CSignParseTQ::ProcessBinData(const TqPacket& packet) {
  std::string hex;
  // Offsets below count hexadecimal digits, two to a byte, so digit 24 is the start of byte 12.
  // The packet must hold at least TQ_SHORT_SIZE bytes.
  NetBytesToHex(packet.data, TQ_SHORT_SIZE, &hex);
  const std::string_view h(hex);
  VehicleState state{};
  std::string deviceId;
  if (packet.kind == kTqReportNoId) {
    // In this kind the ten digits that otherwise hold the id hold the mileage.
    state.mileage = TQ_ParseMileage(h.substr(2, 10));
    // The device that last named itself from here; from nowhere known the report has no owner.
    deviceId = GetKnownDevice(packet.from);
    if (deviceId.empty()) return {};
  } else {
    deviceId = std::string(h.substr(2, 10));
    const std::string_view id = LoginId(deviceId);
    if (parser_kit::BoundToAnother(GetConnection(), id, "CSignParseTQ", "ProcessBinData", &foreignLogged_)) return {};
  }
  DevLoginInfo login;
  TQ_FillLoginInfo({}, deviceId, &login);
  state.dateTime = TQ_ParseDateTime(h.substr(12, 6), h.substr(18, 6));
  state.latitude = TQ_ParseBinCoord(h.substr(24, 8), 2);
  state.longitude = TQ_ParseBinCoord(h.substr(34, 9), 3);
  // One digit carries the hemispheres and validity: 8 is east, 4 is north, 2 is a valid position.
  // 'E' leaves both coordinates positive and valid, while '6' negates the longitude. The
  // coordinates are filled in even when the valid bit is clear.
  const int flag = NetHexDigit(hex[43]);
  if ((flag & 8) == 0) state.longitude = -state.longitude;
  if ((flag & 4) == 0) state.latitude = -state.latitude;
  state.status = kBinStatus;
  if ((flag & 2) != 0) state.status |= kStatusValid;
  DWORD speed = 0;
  DWORD course = 0;
  TQ_ParseSpeedCourse(h.substr(44, 6), &speed, &course);
  state.setSpeed(speed);
  state.setCourse(course);
  state.status |= TQ_StatusBits(NetHexToInt(hex.c_str() + 50, 7));
  // A looked-up id is not stored again; only the packet's last byte is new for that source.
  Remember(packet.from, packet.kind == kTqReportNoId ? std::string() : deviceId, packet.data[TQ_SHORT_SIZE - 1]);

  DoVehicleState(packet, deviceId, login, state, false);
  // Looked up after DoVehicleState, which may just have logged the device in on a stream. It
  // returns no record, so a fresh reference is taken here.
  if (CDeviceLogin* record = FindLogin(packet, deviceId)) {
    if (packet.kind == kTqPicture) OnPicture(packet, hex, record);
    record->StampActive();
    record->DelRef();
  }
  return deviceId;
}

// The caller must release a returned record with DelRef; null means there is no login to use.
CDeviceLogin* CSignParseTQ::FindLogin(const TqPacket& packet, const std::string& deviceId) {
  return IsStream() ? server_.FindDeviceLogin(LoginId(deviceId))
                    : parser_kit::DatagramLogin(server_, LoginId(deviceId), packet.from);
}

void CSignParseTQ::OnPicture(const TqPacket& packet, const std::string& hex, CDeviceLogin* record) {
  // Digits 62 and 63 are byte 31, the block's number within the picture; "1F" is block 31.
  const int sequence = static_cast<int>(NetHexToInt(hex.c_str() + 62, 2));
  const BYTE* data = packet.data + TQ_SHORT_SIZE;
  int length = TQ_PICTURE_DATA;
  // length goes in as the full block and is handed over by address, so the check can shorten the
  // last block to the picture's end.
  const bool last = TQ_CheckJpegEnd(data, length, &length);
  std::vector<BYTE> out;
  // Only block 0 holds the start marker, and the test for two bytes keeps the split behind it
  // within the data.
  if (sequence == 0 && length >= 2) {
    // The tracker leaves its tables out: they go in after the start marker.
    const auto& tables = TQ_JpegTables();
    out.reserve(static_cast<std::size_t>(length) + tables.size());
    out.insert(out.end(), data, data + 2);
    out.insert(out.end(), tables.begin(), tables.end());
    out.insert(out.end(), data + 2, data + length);
  } else {
    out.assign(data, data + length);
  }
  CResponseBase* waiting = record->FindResponse(kPictureKey);
  // Blocks are not stored here, so one that nobody waits for is dropped.
  if (waiting == nullptr) return;
  const int values[3] = {sequence, last ? 1 : 0, 39};
  waiting->OnResponse(out.data(), static_cast<int>(out.size()), values);
  record->RemoveResponse(waiting);
}

// ---- States and logins ----

void CSignParseTQ::DoVehicleState(const TqPacket& packet, const std::string& deviceId, DevLoginInfo& login,
                                  VehicleState& state, bool copyLogin) {
  // Anyone can name a device: the UDP parser logs nobody in, so a datagram from another host than
  // the device's login changes nothing.
  CDeviceLogin* record = FindLogin(packet, deviceId);
  if (record == nullptr || !record->IsOnline()) {
    // This reference is released first because DoDeviceLogin obtains a record of its own.
    if (record != nullptr) record->DelRef();
    DoDeviceLogin(packet, deviceId, login, state);
    return;
  }
  // A binary report passes false: its login info is built from the id alone and would replace what
  // a text report supplied.
  if (copyLogin) record->SetLoginInfo(login);
  record->StampActive();
  // The parking check takes the state before the callback does, so the application receives it as
  // the check leaves it.
  record->CheckParkByAcc(state, kAlarmEnablesTQ, nullptr);
  server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
  record->DelRef();
}

void CSignParseTQ::DoDeviceLogin(const TqPacket& packet, const std::string& deviceId, DevLoginInfo& login,
                                 VehicleState& state) {
  CSignConnTcp* connection = GetConnection();
  if (connection == nullptr) return;  // the UDP parser logs nobody in
  SetDeviceId(deviceId);
  connection->SetDeviceId(deviceId);
  char name[32] = "GPRS";
  char reply[512] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  const int accepted = server_.OnDeviceReg(packet.from, login.deviceId, &login, &state, 0, name, reply, &app, &record,
                                           kProtocolType, packet.connection, this);
  if (accepted != 0 && record != nullptr) {
    BindDeviceLogin(record);
    // DoVehicleState returns without reporting when it comes here, so the state that caused the
    // login is passed on now.
    server_.CBVehicleRunning(app, record->GetDeviceId().c_str(), &state);
  } else {
    CloseConnect();
  }
  // A record may come back even with a refused login, so its reference is released on both paths.
  if (record != nullptr) {
    record->StampActive();
    record->DelRef();
  }
}
