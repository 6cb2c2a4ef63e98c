/*
 * Decodes the binary tracker packets of one TCP connection and answers the login. ParseCommand
 * notes the connection and hands the bytes to the base class; AnalyzeProtocol cuts them into
 * packets, has GM_CheckPacket test each one and passes its content to Dispatch. A login goes to
 * OnLogin, which registers the device and binds its record; other packets need that record and are
 * dropped while there is none. current_ is set only while ParseCommand runs, and the login answer
 * goes out through it.
 */
#include "protocols/SignParseGM.h"

#include <cstdio>
#include <cstring>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "protocols/NetField.h"
#include "protocols/ParserKit.h"
#include "service/CodecUtil.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "tarnel/Tarnel.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_GOOME;
constexpr BYTE kStart = 0x78;
constexpr int kLengthBias = 5;  // the length byte counts protocol number, content, serial and CRC

std::string Hex(const BYTE* data, int length) {
  std::string hex;
  NetBytesToHex(data, length, &hex);
  return hex;
}

}  // namespace

bool GM_IsHead(const BYTE* data, int length) {
  return data != nullptr && length > 3 && data[0] == kStart && data[1] == kStart;
}

// The CRC covers length - 6 bytes from offset 2: the start bytes, the CRC itself and the end bytes
// stay out. In a 10-byte packet that leaves 4 bytes: length byte, protocol number and serial.
// *protocol and *serial are written only on success.
bool GM_CheckPacket(const BYTE* packet, int length, BYTE* protocol, WORD* serial) {
  DebugTrace("接收到数据 %s --长度%d", Hex(packet, length).c_str(), length);
  if (packet == nullptr || length < kGmMinPacket || packet[0] != kStart || packet[1] != kStart ||
      packet[length - 2] != 0x0D || packet[length - 1] != 0x0A)
    return false;
  const WORD crc = static_cast<WORD>(packet[length - 4] << 8 | packet[length - 3]);
  if (GetCrc16(packet + 2, length - 6) != crc) return false;
  *protocol = packet[3];
  *serial = static_cast<WORD>(packet[length - 6] << 8 | packet[length - 5]);
  return true;
}

// The length byte limits the content to 250 bytes, since 250 + 5 = 255. All conditions are tested
// before the first write, so a result of 0 leaves the buffer untouched. The CRC comes after the
// serial because it covers it.
int GM_BuildPacket(BYTE* buffer, int capacity, BYTE protocol, WORD serial, const BYTE* content, int contentLength) {
  const int total = contentLength + kGmMinPacket;
  if (buffer == nullptr || contentLength < 0 || contentLength + kLengthBias > 0xFF ||
      (content == nullptr && contentLength > 0) || capacity < total)
    return 0;
  buffer[0] = kStart;
  buffer[1] = kStart;
  buffer[2] = static_cast<BYTE>(contentLength + kLengthBias);
  buffer[3] = protocol;
  if (contentLength > 0) std::memcpy(buffer + 4, content, static_cast<std::size_t>(contentLength));
  BYTE* tail = buffer + 4 + contentLength;
  tail[0] = static_cast<BYTE>(serial >> 8);
  tail[1] = static_cast<BYTE>(serial);
  const WORD crc = GetCrc16(buffer + 2, contentLength + 4);
  tail[2] = static_cast<BYTE>(crc >> 8);
  tail[3] = static_cast<BYTE>(crc);
  tail[4] = 0x0D;
  tail[5] = 0x0A;
  return total;
}

// The null last slot is the UDP one: this protocol is parsed on TCP connections only.
const SignParserRow kGmParserRow = {
    SignParser::kGM,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseGM>(&connection, server, log);
    },
    nullptr,
};

CSignParseGM::CSignParseGM(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, true, log), server_(server) {
  AllocRecvBuffer(kRecvBufferSize);
}

CSignParseGM::~CSignParseGM() = default;

int CSignParseGM::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                               std::string* deviceId) {
  current_ = connection;
  const int rc = ParseRecvData(connection, data, length, from, deviceId);
  current_ = nullptr;
  return rc;
}

// Returns how many bytes were used up; an incomplete packet at the end is not counted. A length
// byte of 13 means 18 bytes in all, 8 of them content.
int CSignParseGM::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int position = 0;
  while (length - position >= kGmMinPacket && !IsClosing()) {
    const BYTE* packet = data + position;
    const int lengthByte = packet[2];
    const int total = lengthByte + kLengthBias;
    if (length - position < total) break;
    BYTE protocol = 0;
    WORD serial = 0;
    // A length byte under 5 leaves no room for the protocol number, serial and CRC it counts.
    if (lengthByte >= kLengthBias && GM_CheckPacket(packet, total, &protocol, &serial)) {
      serial_ = serial;
      Dispatch(protocol, serial, packet + 4, lengthByte - kLengthBias, from);
    }
    // Done even when the check failed, so a broken packet is stepped over by its stated size.
    // total is at least 5, so the loop moves on every time.
    position += total;
  }
  return position;
}

void CSignParseGM::Dispatch(BYTE protocol, WORD serial, const BYTE* content, int length, const sockaddr_in* from) {
  if (protocol == 0x01) {
    OnLogin(serial, content, length, from);
    return;
  }
  CSignConnTcp* connection = GetConnection();
  // The record comes with a reference that DelRef gives back at the end; a return added in between
  // must release it too.
  CDeviceLogin* record = connection != nullptr ? connection->GetDeviceLogin() : nullptr;
  if (record == nullptr) return;
  record->StampActive();
  if (protocol == 0x11 && length >= 6) {
    DebugTrace("LBS: time%d-%d-%d %d:%d:%d", content[0] + 2000, content[1], content[2], content[3], content[4],
               content[5]);
  } else if (protocol == 0x1A) {
    DebugTrace("GPS、电话号码查询地址信息包/短信指令透传信息包(0X1A)");
  }
  record->DelRef();
}

void CSignParseGM::OnLogin(WORD serial, const BYTE* content, int length, const sockaddr_in* from) {
  // Eight bytes 01 23 45 67 89 01 23 45 give 16 digits, and the id becomes 123456789012345.
  // Content of 16 bytes already fills the 31 characters allowed.
  std::string id = Hex(content, length);
  if (!id.empty()) id.erase(0, 1);
  if (id.size() > kMaxDeviceId) id.resize(kMaxDeviceId);
  if (id.empty()) {
    // No terminal number: nothing to log in.
    Log()->WriteLog(2, "CSignParseGM::OnLogin Empty terminal number");
    CloseConnect();
    return;
  }
  if (parser_kit::BoundToAnother(GetConnection(), id, "CSignParseGM", "OnLogin", &foreignLogged_)) return;
  SetDeviceId(id);
  CSignConnTcp* connection = GetConnection();
  if (connection != nullptr) connection->SetDeviceId(id);

  DevLoginInfo login{};
  std::snprintf(login.deviceId, sizeof login.deviceId, "%s", id.c_str());
  std::snprintf(login.plate, sizeof login.plate, "%s", id.c_str());
  login.infoFlag = 1;
  login.flag1 = 1;
  login.protocolType = static_cast<BYTE>(kProtocolType);
  VehicleState state{};
  char inOut[512] = {};
  ZorvAppHandle appHandle = 0;
  CDeviceLogin* record = nullptr;
  const sockaddr_in peer = from != nullptr ? *from : sockaddr_in{};
  const int accepted = server_.OnDeviceReg(&peer, id.c_str(), &login, &state, 0, "", inOut, &appHandle, &record,
                                           kProtocolType, current_ != nullptr ? current_ : connection, this);
  if (accepted != 0) {
    // Bound before the answer goes out, so that the tracker's next packet finds its record in
    // Dispatch.
    if (record != nullptr) BindDeviceLogin(record);
    BYTE answer[kGmMinPacket];
    // The answer repeats the login's serial and has no content, which makes it exactly
    // kGmMinPacket bytes.
    const int n = GM_BuildPacket(answer, sizeof answer, 0x01, serial, nullptr, 0);
    DebugTrace("回复 %s  --长度%d", Hex(answer, n).c_str(), n);
    NetIOBuffer buffer{};
    if (TakeIOBuffer(answer, n, &buffer)) Send2DevUsedIO(current_, &buffer, from, id);
  } else {
    CloseConnect();
  }
  if (record != nullptr) record->DelRef();
}
