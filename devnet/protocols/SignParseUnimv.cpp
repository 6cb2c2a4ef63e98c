/*
 * Reads RTSP-style text messages off one TCP connection and answers them. AnalyzeProtocol cuts
 * each chunk into whole messages, and Handle picks the handler by content type: a registration
 * first, then alarms, GPS bodies and keepalives. The registration stores the session text, which
 * SendResponse repeats in its answers, and binds the login record that the other handlers fetch
 * from the connection. A handler that gets a record drops its reference before it ends. Answers go
 * to the connection that ParseCommand stores, so a chunk has to enter there.
 */
#include "protocols/SignParseUnimv.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "compat/SystemTime.h"
#include "protocols/ParserKit.h"
#include "protocols/RtspText.h"
#include "service/CodecUtil.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_UNIMV;
constexpr std::string_view kGpsBody = "TYPE=GPSDATA";

// The value of the header line `name`; empty when there is none.
std::string_view Header(const std::string& header, std::string_view name) {
  const char* value = nullptr;
  int length = 0;
  if (RTSP_GetHeaderField(header.c_str(), name.data(), static_cast<int>(name.size()), &value, &length) == 0) return {};
  return std::string_view(value, static_cast<std::size_t>(length));
}

// Tells whether the header is there at all, which an empty view from Header does not. Handle needs
// the difference because a message without a content type is a keepalive.
bool HasHeader(const std::string& header, std::string_view name) {
  return RTSP_GetHeaderField(header.c_str(), name.data(), static_cast<int>(name.size()), nullptr, nullptr) != 0;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Header values may carry blanks before the line end; without this, "application/reg " would not
// match its type in Handle.
std::string_view TrimEnd(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The header's value as unsigned decimal text; false for anything else (a sign, no digits, a trailing
// word). Large values saturate.
bool ReadLength(std::string_view value, std::uint64_t* out) {
  value = TrimEnd(value);
  std::uint64_t v = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    // The cap of 4294967296 keeps the next multiplication by ten far inside 64 bits, however many
    // digits come. It is also above UNIMV_MAX_BODY, so a saturated length is still refused as too
    // long.
    v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), UINT32_MAX + 1ull);
  }
  *out = v;
  return !value.empty();
}

// Decimal degrees times a million, truncated, under no locale.
std::int32_t Millionths(std::string_view value) {
  // Text that does not parse leaves the zero, so the result is 0. "22.5" gives 22500000 and "-1.5"
  // gives -1500000.
  double d = 0;
  std::from_chars(value.data(), value.data() + value.size(), d);
  const double scaled = d * 1000000.0;
  // Casting a double outside the 32-bit range is undefined, so both ends are clamped first. The
  // negated comparison also catches a NaN, which from_chars can produce and which ends up here as
  // INT32_MIN.
  if (!(scaled > -2147483648.0)) return INT32_MIN;
  if (!(scaled < 2147483647.0)) return INT32_MAX;
  return static_cast<std::int32_t>(scaled);
}

// Reads `count` characters from `at` as a decimal number. A character that is no digit counts as
// 0, and the end of the text stops the loop early. In "134507", position 2 with count 2 gives 45.
int DigitsAt(std::string_view text, std::size_t at, std::size_t count) {
  int v = 0;
  for (std::size_t i = at; i < at + count && i < text.size(); ++i)
    v = v * 10 + (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : 0);
  return v;
}

}  // namespace

const SignParserRow kUnimvParserRow = {
    SignParser::kUnimv,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseUnimv>(&connection, server, log);
    },
    nullptr,
};

// A prefix test: with fewer bytes than the mark the answer is false, even if they match so far.
bool UNIMV_IsHead(const BYTE* data, int length) {
  return data != nullptr && length >= static_cast<int>(kMarkUnimvAnnounce.size()) &&
         std::memcmp(data, kMarkUnimvAnnounce.data(), kMarkUnimvAnnounce.size()) == 0;
}

int UNIMV_BuildResponse(std::string_view cseq, std::string_view session, std::string_view contentType, const BYTE* body,
                        int bodyLength, BYTE* out, int capacity) {
  if (out == nullptr) return 0;
  // A null body or a negative length means an answer without a body, and then no Content-Length
  // line is written.
  bodyLength = body != nullptr ? std::max(bodyLength, 0) : 0;
  std::string text = "RTSP/1.0 200 OK\r\nCSeq: ";
  text.append(cseq).append("\r\nSession: ").append(session).append("\r\n");
  if (!contentType.empty()) text.append("Content-Type: ").append(contentType).append("\r\n");
  if (bodyLength > 0) text.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
  text += "\r\n";
  // The sum is made in 64 bits so that a large body length cannot wrap and pass the test. Nothing
  // is written to `out` before this point.
  if (static_cast<std::int64_t>(text.size()) + bodyLength > capacity) return 0;
  std::memcpy(out, text.data(), text.size());
  if (bodyLength > 0) std::memcpy(out + text.size(), body, static_cast<std::size_t>(bodyLength));
  return static_cast<int>(text.size()) + bodyLength;
}

CSignParseUnimv::CSignParseUnimv(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, true, log), server_(server) {
  AllocRecvBuffer(kRecvBufferSize);
}

int CSignParseUnimv::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                  std::string* deviceId) {
  connection_ = connection;
  return ParseRecvData(connection, data, length, from, deviceId);
}

// Returns how many bytes were taken; an incomplete message at the end is not counted. The loop
// tests IsClosing each time because a handler may close the connection, and the messages behind it
// must then not run.
int CSignParseUnimv::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  const char* text = reinterpret_cast<const char*>(data);
  int at = 0;
  while (!IsClosing() && at < length) {
    const int left = length - at;
    int headerLength = 0;
    const bool whole = RTSP_FindHeaderEnd(text + at, std::min(left, UNIMV_MAX_HEADER), &headerLength);
    if (!whole) {
      // Only the first UNIMV_MAX_HEADER bytes are searched. Below that size the end may still
      // arrive; from that size on, more data could not change the result.
      if (left < UNIMV_MAX_HEADER) break;  // the rest has not come yet
      Log()->WriteLog(1, "CSignParseUnimv[%s]::AnalyzeProtocol Header too long, connection closed", GetDeviceId());
      CloseConnect();
      return length;
    }
    Message m;
    m.header.assign(text + at, static_cast<std::size_t>(headerLength));
    // Cut to 31 characters because the text is echoed in the answer, whose buffer in SendResponse
    // has a fixed allowance for the header lines.
    m.cseq = std::string(Header(m.header, kMarkUnimvCSeq).substr(0, 31));
    std::uint64_t bodyLength = 0;
    if (HasHeader(m.header, kMarkUnimvContentLength)) {
      // A length that is no unsigned number is a malformed message, not one without a body.
      if (!ReadLength(Header(m.header, kMarkUnimvContentLength), &bodyLength)) {
        Log()->WriteLog(1, "CSignParseUnimv[%s]::AnalyzeProtocol Bad Content-Length, connection closed", GetDeviceId());
        CloseConnect();
        return length;
      }
      if (bodyLength > static_cast<std::uint64_t>(UNIMV_MAX_BODY)) {
        Log()->WriteLog(1, "CSignParseUnimv[%s]::AnalyzeProtocol Body too long, connection closed", GetDeviceId());
        CloseConnect();
        return length;
      }
      // A message is handled whole or not at all. With 150 bytes left, a header of 120 and a body
      // of 50, only 30 body bytes are there, so `at` stays before the header.
      if (static_cast<std::uint64_t>(left - headerLength) < bodyLength) break;
    }
    // The body is a view into the received chunk, unlike the copied header, so handlers must not
    // keep it after they return.
    m.body = std::string_view(text + at + headerLength, static_cast<std::size_t>(bodyLength));
    Handle(m, from);
    at += headerLength + static_cast<int>(bodyLength);
  }
  // Once the connection is closing, the whole chunk counts as taken.
  return IsClosing() ? length : at;
}

// The registration is tested before the `unregistered_` check, since it is the one message allowed
// in that state; a later one is also accepted and runs OnRegister again. A typed message that is
// neither a registration nor an alarm gets no answer.
void CSignParseUnimv::Handle(const Message& m, const sockaddr_in* from) {
  const bool typed = HasHeader(m.header, kMarkUnimvContentType);
  const std::string_view type = TrimEnd(Header(m.header, kMarkUnimvContentType));
  if (typed && SameNoCase(type, "application/reg")) {
    OnRegister(m, from);
  } else if (unregistered_) {
    Log()->WriteLog(1, "CSignParseUnimv::Handle Message before the registration, connection closed");
    CloseConnect();
  } else if (!typed) {
    OnKeepAlive(m);
  } else if (SameNoCase(type, "application/alarm")) {
    OnAlarm(m);
  }
}

void CSignParseUnimv::OnRegister(const Message& m, const sockaddr_in* from) {
  const std::string_view mac = TrimEnd(Header(m.header, kMarkUnimvMac));
  DevLoginInfo login = parser_kit::ClassLoginInfo(mac, 1, kProtocolType, 0x2A);  // 10 channels, variant 1
  // This comes before any member changes, so a message naming another device leaves the id and
  // session of the bound one as they were. It gets no answer.
  if (!mac.empty() &&
      parser_kit::BoundToAnother(GetConnection(), login.deviceId, "CSignParseUnimv", "OnRegister", &foreignLogged_))
    return;
  unregistered_ = false;
  const std::string_view session = TrimEnd(Header(m.header, kMarkUnimvSession));
  // Longer session text is cut to 31 characters, which leaves room for the terminator in
  // `session_`. It has to be stored before SendResponse, which reads it from there.
  const std::size_t kept = std::min<std::size_t>(session.size(), UNIMV_MAX_SESSION);
  std::memcpy(session_, session.data(), kept);
  session_[kept] = '\0';
  if (mac.empty()) {  // names no device
    CloseConnect();
    return;
  }
  SetDeviceId(login.deviceId);
  VehicleState state = parser_kit::Zeroed<VehicleState>();
  char reply[512] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  const int accepted = server_.OnDeviceReg(from, login.deviceId, &login, &state, 0, "", reply, &app, &record,
                                           kProtocolType, connection_, this);
  if (accepted != 0 && record != nullptr) {
    // Binding comes before the answer; from here on the other handlers find the record through the
    // connection.
    BindDeviceLogin(record);
    const std::string address = server_.GetMediaSvrAddr();
    const std::string port = std::to_string(server_.GetMediaSvrPort());
    // Three lines name the services. The first two carry the media server's port, so port 9000
    // gives ",:9000", while the record line has the fixed port 9909.
    const std::string body = "dispatch-" + address + ",:" + port + "\r\nspeek-" + address + ",:" + port +
                             "\r\nrecord-" + address + ",:9909\r\n";
    SendResponse(m, "application/servers", body);
  } else {
    CloseConnect();
  }
  // The reference from OnDeviceReg is dropped here on the refused path too, if a record came back.
  if (record != nullptr) record->DelRef();
}

// Marks the device as active when a record is bound; the answer goes out either way.
void CSignParseUnimv::OnKeepAlive(const Message& m) {
  CSignConnTcp* connection = GetConnection();
  if (CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr) {
    record->StampActive();
    record->DelRef();
  }
  SendResponse(m);
}

void CSignParseUnimv::OnAlarm(const Message& m) {
  // GPS reports arrive under the alarm content type and are told apart by how the body begins.
  // OnGpsData sends its own answer, so returning here avoids a second one.
  if (m.body.substr(0, kGpsBody.size()) == kGpsBody) {
    OnGpsData(m);
    return;
  }
  CSignConnTcp* connection = GetConnection();
  if (CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr) {
    record->StampActive();
    auto alarm = parser_kit::Zeroed<DevAlarmRecord>();
    MakeGuidString(alarm.alarmKey);
    // The alarm carries the state stored by SetLastState, which OnGpsData calls with each report,
    // while its own time is the local clock.
    alarm.state = record->GetLastState();
    alarm.alarmType = 2;
    GetPackedLocalTime(&alarm.dateTime);
    server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm);
    record->DelRef();
  }
  SendResponse(m);
}

void CSignParseUnimv::OnGpsData(const Message& m) {
  VehicleState state = parser_kit::Zeroed<VehicleState>();
  GetPackedLocalTime(&state.dateTime);
  state.status = 1u << 1 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 11;
  // Starts from the local time, so a body without DATE or TIME keeps the clock's value for that
  // part.
  SYSTEMTIME when = UnpackTime(state.dateTime);
  std::string_view rest = m.body;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view item = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const std::size_t equals = item.find('=');
    // An item needs exactly one equals sign: "A" and "A=1=2" are both skipped. The leading
    // "TYPE=GPSDATA" passes this test but matches no key below.
    if (equals == std::string_view::npos || item.find('=', equals + 1) != std::string_view::npos) continue;
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "VALID") {
      state.status |= 1u;
    } else if (key == "LAGITUDE") {
      state.latitude = Millionths(value);
    } else if (key == "LONGITUDE") {
      state.longitude = Millionths(value);
    } else if (key == "DATE" && value.size() >= 8) {
      when.wYear = static_cast<WORD>(DigitsAt(value, 0, 4));
      when.wMonth = static_cast<WORD>(DigitsAt(value, 4, 2));
      when.wDay = static_cast<WORD>(DigitsAt(value, 6, 2));
    } else if (key == "TIME" && value.size() >= 6) {
      when.wHour = static_cast<WORD>(DigitsAt(value, 0, 2));
      when.wMinute = static_cast<WORD>(DigitsAt(value, 2, 2));
      when.wSecond = static_cast<WORD>(DigitsAt(value, 4, 2));
    } else if (key == "DIRECTION") {
      // Reading stops at the first character that is no digit, so "90.5" gives 90; text without a
      // number leaves 0.
      int course = 0;
      std::from_chars(value.data(), value.data() + value.size(), course);
      state.setCourse(static_cast<std::uint32_t>(course));
    }
  }
  state.dateTime = PackTime(when);
  // One report with the whole state, not one per item.
  CSignConnTcp* connection = GetConnection();
  if (CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr) {
    record->StampActive();
    // Stored before the report so that a later alarm can carry this position.
    record->SetLastState(state);
    server_.CBVehicleRunning(record->GetAppHandle(), GetDeviceId(), &state);
    record->DelRef();
  }
  SendResponse(m);
}

void CSignParseUnimv::SendResponse(const Message& m, std::string_view contentType, std::string_view body) {
  // The 512 bytes cover the status and header lines, as the CSeq and the session are at most 31
  // characters each and the content type is a short literal. The body gets its own size on top.
  std::vector<BYTE> out(512 + body.size());
  const int n = UNIMV_BuildResponse(m.cseq, session_, contentType, reinterpret_cast<const BYTE*>(body.data()),
                                    static_cast<int>(body.size()), out.data(), static_cast<int>(out.size()));
  if (n > 0) parser_kit::SendBytes(*this, connection_, nullptr, GetDeviceId(), out.data(), n);
}
