/*
 * Finds, checks, builds and decodes a tracker protocol's binary packets and acts on them. Over
 * TCP, AnalyzeProtocol cuts packets out of the received bytes for DoDeviceCommand, which acts on
 * nothing but a 0x80 login until OnLogin has bound a record, and then only on packets of that same
 * device. A datagram goes from ParseCommand straight to DoDeviceCommand, needs a login record that
 * already exists, and is acknowledged once dealt with. The handlers compare the length with the
 * fixed byte positions they read before they call the server or a waiting response.
 */
#include "protocols/SignParseBSJ.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "base/Trace.h"
#include "protocols/NetField.h"
#include "protocols/ParserKit.h"
#include "service/CodecUtil.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "tarnel/Tarnel.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_BSJ;
constexpr BYTE kHeadByte = 0x29;
constexpr BYTE kEndByte = 0x0D;
constexpr DWORD kStatusHistoric = 1u << 15;

int Bcd(BYTE b) { return (b >> 4) * 10 + (b & 0x0F); }

// The exclusive-or of a packet of L up to its check byte.
BYTE CheckOf(const BYTE* packet, int l) {
  BYTE check = 0;
  // L counts the bytes after its own two, so a packet has L + 5 bytes, with the check byte at L +
  // 3 and 0x0D at L + 4.
  for (int i = 0; i < l + 3; ++i) check ^= packet[i];
  return check;
}

// Whether a whole packet, ended by 0x0D and with its check byte right, begins at `at`.
bool WholePacketAt(const BYTE* data, int length, int at) {
  // The size test comes first to keep the head and L in range; the tests on L then do the same for
  // the two bytes read at the end.
  if (at + kBsjMinPacket > length || data[at] != kHeadByte || data[at + 1] != kHeadByte) return false;
  const int l = data[at + 3] << 8 | data[at + 4];
  if (l < kBsjMinLength || l > kBsjMaxLength || l + kBsjHeadSize > length - at) return false;
  return data[at + l + 4] == kEndByte && data[at + l + 3] == CheckOf(data + at, l);
}

// Degrees (3 digits) and minutes with 3 decimals; bit 7 of the first byte gives the sign. The minutes
// and their share of a degree are each kept to single precision, as the trackers' own software does.
std::int32_t Coordinate(const BYTE* b) {
  // Bytes 02 23 00 00 are 22 degrees and minute digits 30000, that is 30.000 minutes or half a
  // degree: 22500000. With 82 as the first byte the result is -22500000.
  const int degrees = Bcd(b[0] & 0x7F) * 10 + (b[1] >> 4);
  const int minuteDigits = (b[1] & 0x0F) * 10000 + Bcd(b[2]) * 100 + Bcd(b[3]);
  const float minutes = static_cast<float>(minuteDigits / 1000.0);
  const float share = static_cast<float>(minutes / 60.0);
  const auto value = static_cast<std::int32_t>((degrees + static_cast<double>(share)) * 1000000.0);
  return (b[0] & 0x80) != 0 ? -value : value;
}

}  // namespace

bool BSJ_IsHead(const BYTE* data, int length) {
  if (data == nullptr || length < 2) return false;
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  // The marker may stand anywhere in the data, not just at its start; the packet search skips
  // leading bytes too.
  return text.find(kMarkBsj) != std::string_view::npos;
}

// Judges the first marker only. True sets headPos and packetL; false leaves both alone. Either way
// consumed is the number of bytes the caller may drop, 0 meaning wait for more. A head found bad
// is dropped by its two marker bytes alone, so the next call can still find a real packet behind
// it.
bool BSJ_NetSearchOnePacket(const BYTE* data, int length, int* headPos, int* packetL, int* consumed,
                            BsjFraming framing, LogWriter* log) {
  *consumed = 0;
  if (data == nullptr || length < kBsjMinPacket) return false;
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  const std::size_t found = text.find(kMarkBsj);
  if (found == std::string_view::npos) {
    *consumed = length - 1;  // the last byte may begin a head
    return false;
  }
  const int head = static_cast<int>(found);
  LogWriter* out = log != nullptr ? log : GetLogWriter();
  if (head + kBsjHeadSize > length) {
    // The length is not here yet: a stream keeps the head for the next receive.
    *consumed = framing == BsjFraming::kStream ? head : length;
    return false;
  }
  const bool stream = framing == BsjFraming::kStream;
  int l = data[head + 3] << 8 | data[head + 4];
  // No packet is that short, and none a tracker sends that long: this head is no head. A stream that
  // waited for a damaged L would hold every later packet as its inside.
  if (l < kBsjMinLength || (stream && l > kBsjMaxLength)) {
    if (l >= kBsjMinLength)
      out->WriteLog(2, "BSJ_NetSearchOnePacket FAIL nPacketLength[%d] nBufLen[%d] nHeadPos[%d]", l, length, head);
    *consumed = head + 2;
    return false;
  }
  const int end = head + l + kBsjHeadSize;
  if (end <= length) {
    // In a stream the check byte tells a packet from the bytes a damaged L spans up to a later 0x0D.
    const bool checked = !stream || data[end - 2] == CheckOf(data + head, l);
    // A datagram passes on its end byte alone; its check byte is not compared.
    if (data[end - 1] == kEndByte && checked) {
      *headPos = head;
      *packetL = l;
      *consumed = end;
      return true;
    }
    if (data[end - 1] != kEndByte)
      out->WriteLog(2, "**BSJ_NetSearchOnePacket FAIL no found end falg 0D nPacketLength[%d] nBufLen[%d] nHeadPos[%d]",
                    l, length, head);
    else
      out->WriteLog(2, "**BSJ_NetSearchOnePacket FAIL check byte nPacketLength[%d] nBufLen[%d] nHeadPos[%d]", l, length,
                    head);
    *consumed = head + 2;
    return false;
  }
  if (stream) {
    // A whole packet inside the bytes awaited shows this head's L to be damaged: waiting on would hold
    // that packet, and every one after it, until L bytes had come.
    for (std::size_t at = text.find(kMarkBsj, found + 2); at != std::string_view::npos;
         at = text.find(kMarkBsj, at + 1)) {
      // The marker's bytes can also occur inside a payload, so a match counts only when a whole
      // packet with a right check byte starts there. Stepping by one also tries markers that
      // overlap.
      if (!WholePacketAt(data, length, static_cast<int>(at))) continue;
      out->WriteLog(2, "BSJ_NetSearchOnePacket FAIL nPacketLength[%d] nBufLen[%d] nHeadPos[%d]", l, length, head);
      *consumed = head + 2;
      return false;
    }
    // The rest of the packet is still on its way.
    *consumed = head;
    return false;
  }
  // Only a datagram gets here, with an L larger than what came. Nothing more will follow, so L is
  // taken from the size instead: 40 bytes with the head at 0 and L 60 become L 35, provided the
  // last byte is 0x0D.
  l = length - head - kBsjHeadSize;
  if (data[length - 1] == kEndByte && l >= kBsjMinLength) {
    *headPos = head;
    *packetL = l;
    *consumed = length;
    return true;
  }
  out->WriteLog(2, "BSJ_NetSearchOnePacket FAIL nPacketLength[%d] nBufLen[%d] nHeadPos[%d]",
                data[head + 3] << 8 | data[head + 4], length, head);
  *consumed = head + 2;
  return false;
}

int BSJ_BuildPacket(BYTE* buffer, int capacity, BYTE command, const BYTE* payload, int payloadLength,
                    const BYTE* terminalId) {
  // L covers the terminal id, the payload, the check byte and the end byte. It travels in two
  // bytes, hence the limit of 0xFFFF below.
  const int l = payloadLength + kBsjMinLength;
  if (buffer == nullptr || terminalId == nullptr || payloadLength < 0 || l > 0xFFFF ||
      (payload == nullptr && payloadLength > 0) || capacity < l + kBsjHeadSize)
    return 0;
  buffer[0] = kHeadByte;
  buffer[1] = kHeadByte;
  buffer[2] = command;
  buffer[3] = static_cast<BYTE>(l >> 8);
  buffer[4] = static_cast<BYTE>(l);
  std::memcpy(buffer + 5, terminalId, 4);
  if (payloadLength > 0) std::memcpy(buffer + kBsjPayload, payload, static_cast<std::size_t>(payloadLength));
  // This has to follow the writes above, since the check runs over the head, L, id and payload
  // already in the buffer.
  buffer[l + 3] = CheckOf(buffer, l);
  buffer[l + 4] = kEndByte;
  return l + kBsjHeadSize;
}

int BSJ_BuildAck(BYTE* buffer, int capacity, BYTE command, BYTE firstPayloadByte, BYTE checkByte) {
  if (buffer == nullptr || capacity < kBsjAckSize) return 0;
  // L is 5 here: the received check byte, the command, its first payload byte, and this packet's
  // own check and end bytes. It carries no terminal id, so BSJ_BuildPacket cannot make it.
  const BYTE ack[8] = {kHeadByte, kHeadByte, 0x21, 0x00, 0x05, checkByte, command, firstPayloadByte};
  BYTE check = 0;
  for (BYTE b : ack) check ^= b;
  std::memcpy(buffer, ack, sizeof ack);
  buffer[8] = check;
  buffer[9] = kEndByte;
  return kBsjAckSize;
}

std::string BSJ_DeviceId(const BYTE* id) {
  // The four top bits form a number from 0 to 15 that is added to 130; the low seven bits are
  // plain binary, not BCD. Bytes 00 81 02 03 give 134 and then 00 01 02 03: "13400010203".
  const int high = (id[0] >> 7) << 3 | (id[1] >> 7) << 2 | (id[2] >> 7) << 1 | id[3] >> 7;
  char text[32];
  std::snprintf(text, sizeof text, "%d%02d%02d%02d%02d", 130 + high, id[0] & 0x7F, id[1] & 0x7F, id[2] & 0x7F,
                id[3] & 0x7F);
  return text;
}

// Positions count from the packet's first byte, not from its payload. Bytes 9 to 27 are read in
// both forms and 28 to 32 only with full, so the caller has to check the length first. Without
// full, mileage is 0, status bits 1, 13 and 14 stay clear and robbery is 0.
void BSJ_ReadState(const BYTE* p, bool full, VehicleState* state, int* robbery) {
  *state = VehicleState{};
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(2000 + Bcd(p[9]));
  t.wMonth = static_cast<WORD>(Bcd(p[10]));
  t.wDay = static_cast<WORD>(Bcd(p[11]));
  t.wHour = static_cast<WORD>(Bcd(p[12]));
  t.wMinute = static_cast<WORD>(Bcd(p[13]));
  t.wSecond = static_cast<WORD>(Bcd(p[14]));
  state->dateTime = PackTime(t);
  state->latitude = Coordinate(p + 15);
  state->longitude = Coordinate(p + 19);
  state->setSpeed(static_cast<DWORD>(Bcd(p[23]) * 100 + Bcd(p[24])) * 10);
  state->setCourse(static_cast<DWORD>(Bcd(p[25]) * 100 + Bcd(p[26])));
  const BYTE s1 = p[27];
  // Bit 8 and the value 4 in bits 10-12 are constants, set whatever the packet says.
  DWORD status = 1u << 8 | 4u << 10;
  if ((s1 & 0x80) != 0) status |= 1u << 0;
  if ((s1 & 0x60) == 0x60) status |= 1u << 7;
  int robberyFlag = 0;
  if (full) {
    // A 24-bit big-endian count divided by 1000, the remainder dropped: 01 86 A0 is 100000 and
    // gives 100.
    state->mileage = (p[28] << 16 | p[29] << 8 | p[30]) / 1000;
    const BYTE s2 = p[31];
    const BYTE s3 = p[32];
    // In these two bytes a clear bit is the active one, the reverse of the first status byte.
    if ((s2 & 0x80) == 0) status |= 1u << 1;
    if ((s3 & 0x40) == 0) status |= 1u << 14;
    if ((s3 & 0x20) == 0) status |= 1u << 13;
    if ((s3 & 0x80) == 0) {
      robberyFlag = 1;
      DebugTrace("劫警");
    }
  }
  state->status = status;
  if (robbery != nullptr) *robbery = robberyFlag;
}

// ---- The parser ----

const SignParserRow kBsjParserRow = {
    SignParser::kBSJ,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseBSJ>(&connection, server, log);
    },
    [](CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      // With no connection the constructor leaves tcp_ false, which selects the datagram path
      // throughout.
      return std::make_unique<CSignParseBSJ>(nullptr, server, log);
    },
};

CSignParseBSJ::CSignParseBSJ(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log)
    : CSignParseBase(connection, connection != nullptr, log), server_(server), tcp_(connection != nullptr) {
  AllocRecvBuffer(kRecvBufferSize);
}

CSignParseBSJ::~CSignParseBSJ() = default;

int CSignParseBSJ::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                std::string* deviceId) {
  if (tcp_) {
    // AnalyzeProtocol has no connection parameter and takes it from here, so the pointer holds for
    // this call only.
    current_ = connection;
    const int rc = ParseRecvData(connection, data, length, from, deviceId);
    current_ = nullptr;
    return rc;
  }
  // A datagram is one packet at most, and the parser is shared: nothing of it is kept here.
  int head = 0;
  int l = 0;
  int consumed = 0;
  if (!BSJ_NetSearchOnePacket(data, length, &head, &l, &consumed, BsjFraming::kDatagram, Log())) return 0;
  const BYTE* packet = data + head;
  const std::string id = BSJ_DeviceId(packet + 5);
  DoDeviceCommand(connection, from, id, packet[2], packet[kBsjPayload], packet, l);
  if (deviceId != nullptr) *deviceId = id;
  return 0;
}

int CSignParseBSJ::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int position = 0;
  // A refused login closes the connection from inside DoDeviceCommand, so closing is tested again
  // before each packet.
  while (position < length && !IsClosing()) {
    int head = 0;
    int l = 0;
    int consumed = 0;
    const bool found = BSJ_NetSearchOnePacket(data + position, length - position, &head, &l, &consumed,
                                              BsjFraming::kStream, Log());
    if (found) {
      const BYTE* packet = data + position + head;
      DoDeviceCommand(current_, from, BSJ_DeviceId(packet + 5), packet[2], packet[kBsjPayload], packet, l);
    }
    position += consumed;
    // A skipped head leaves bytes that may hold the next packet; a partial packet waits.
    if (!found && (consumed == 0 || position + kBsjMinPacket > length)) break;
  }
  // The count of bytes dealt with; those after it may begin a packet and have to be offered again
  // with what arrives next.
  return position;
}

void CSignParseBSJ::DoDeviceCommand(CNetConnect* connection, const sockaddr_in* from, const std::string& deviceId,
                                    BYTE command, BYTE firstPayloadByte, const BYTE* packet, int packetL) {
  // The packet that logs in ends in this branch too: its position goes to OnDeviceReg with the
  // login, not through OnPosition.
  if (tcp_ && waitingLogin_.load() != 0) {
    if (command == 0x80) {
      OnLogin(connection, from, deviceId, packet, packetL);
    } else {
      Log()->WriteLog(2, "CSignParseBSJ::DoDeviceCommand tttttttttttttttttttttttt未注册 strdev[%s] nCommand[%d] bTCP[%d]",
                      deviceId.c_str(), command, tcp_ ? 1 : 0);
    }
    return;
  }
  // A logged-in connection speaks for its own tracker: packets naming another are not taken from it.
  if (tcp_ && deviceId != GetDeviceId()) {
    if (!foreignLogged_) {
      foreignLogged_ = true;
      Log()->WriteLog(2, "CSignParseBSJ[%s]::DoDeviceCommand Other device %s dropped", GetDeviceId(), deviceId.c_str());
    }
    return;
  }
  // UDP logs nobody in. A tracker acknowledged deletes what it sent, so a datagram that is not
  // handled (its tracker not logged in, or its host not the login's) is not acknowledged either.
  CDeviceLogin* record =
      tcp_ ? server_.FindDeviceLogin(deviceId) : parser_kit::DatagramLogin(server_, deviceId, from);
  if (record == nullptr) return;
  record->StampActive();
  const int payload = packetL - kBsjMinLength;
  // The cases leave by break: a return would skip the DelRef and, for a datagram, the
  // acknowledgement.
  switch (command) {
    case 0x80:
    case 0x81:
    case 0x8E: OnPosition(record, command, packet, payload); break;
    case 0x82: OnAlarm(record, packet, payload); break;
    // Accepted without action, yet still acknowledged over UDP, as unknown commands are.
    case 0x84: break;
    case 0x85: OnAnswer(record, packet, payload); break;
    case 0x8D: OnPicture(record, packet, packetL); break;
    case 0x91: OnTransparent(record, packet, packetL); break;
    default:
      Log()->WriteLog(2, "CSignParseBSJ::DoDeviceCommand 未知命令 strdev[%s] nCommand[%d] bTCP[%d]", deviceId.c_str(),
                      command, tcp_ ? 1 : 0);
      break;
  }
  record->DelRef();
  if (!tcp_) {
    BYTE ack[kBsjAckSize];
    NetIOBuffer buffer{};
    const int n = BSJ_BuildAck(ack, sizeof ack, command, firstPayloadByte, packet[packetL + 3]);
    if (TakeIOBuffer(ack, n, &buffer)) Send2DevUsedIO(connection, &buffer, from, deviceId);
  }
}

void CSignParseBSJ::OnLogin(CNetConnect* connection, const sockaddr_in* from, const std::string& deviceId,
                            const BYTE* packet, int packetL) {
  const int payload = packetL - kBsjMinLength;
  DevLoginInfo login{};
  std::snprintf(login.deviceId, sizeof login.deviceId, "%s", deviceId.c_str());
  login.infoFlag = 1;
  login.flag1 = 1;
  login.flag2 = 1;
  login.deviceClass = 1;
  login.protocolType = static_cast<BYTE>(kProtocolType);
  // In the packing RXV_GetNetworkInfo uses, 42 is 1 << 5 | 10: ten channels of model 1.
  login.channels = 42;
  VehicleState state{};
  if (payload >= kShortPosition) BSJ_ReadState(packet, payload >= kFullPosition, &state);

  char inOut[512] = {};
  ZorvAppHandle appHandle = 0;
  CDeviceLogin* record = nullptr;
  const sockaddr_in peer = from != nullptr ? *from : sockaddr_in{};
  // StampLogin reads these bytes, and OnDeviceReg is handed this parser, so they are stored before
  // that call.
  std::memcpy(loginTerminal_.data(), packet + 5, loginTerminal_.size());
  const int accepted = server_.OnDeviceReg(&peer, deviceId.c_str(), &login, &state, 0, "", inOut, &appHandle, &record,
                                           kProtocolType, connection, this);
  if (accepted == 0) {
    Log()->WriteLog(2, "登陆失败 CSignalServ::GetInstance()->OnDeviceReg fali [%s]", deviceId.c_str());
    CloseConnect();
  } else if (record != nullptr) {
    record->StampActive();
    BindDeviceLogin(record);
    // Opens the command path in DoDeviceCommand. When the login is accepted but no record comes
    // back, the connection goes on waiting for a login.
    waitingLogin_ = 0;
    SetDeviceId(deviceId);
  }
  if (record != nullptr) record->DelRef();
}

void CSignParseBSJ::StampLogin(CDeviceLogin& record) { record.SetBsjTerminalId(loginTerminal_.data()); }

void CSignParseBSJ::OnPosition(CDeviceLogin* record, BYTE command, const BYTE* packet, int payload) {
  if (payload < kShortPosition) {
    DebugTrace("CSignParseBSJ::OnPosition Short %d", payload);
    return;
  }
  // A report without mileage and status bytes 2 and 3 is read as the supplementary one reads.
  const bool full = command != 0x8E && payload >= kFullPosition;
  VehicleState state;
  int robbery = 0;
  BSJ_ReadState(packet, full, &state, &robbery);
  if (command == 0x8E) state.status |= kStatusHistoric;
  // The robbery flag comes from byte 32, which only a full report carries, so other reports skip
  // this check.
  if (full) record->CheckAlarmFlag(state, robbery);
  record->CheckParkByAcc(state, {}, nullptr);
  server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
}

void CSignParseBSJ::OnAlarm(CDeviceLogin* record, const BYTE* packet, int payload) {
  constexpr int kFlagByte = 31;
  // Turns an index from the packet's start into a payload count. Byte 31 lies past byte 27, the
  // last one a short state needs, so this test covers BSJ_ReadState as well.
  if (payload < kFlagByte - kBsjPayload + 1) {
    DebugTrace("CSignParseBSJ::OnAlarm Short %d", payload);
    return;
  }
  // With bit 0 clear no alarm is raised, though over UDP the packet is still acknowledged.
  if ((packet[kFlagByte] & 1) == 0) return;
  DevAlarmRecord alarm{};
  MakeGuidString(alarm.alarmKey);
  BSJ_ReadState(packet, payload >= kFullPosition, &alarm.state);
  alarm.dateTime = alarm.state.dateTime;
  alarm.alarmType = 2;
  server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm);
}

void CSignParseBSJ::OnAnswer(CDeviceLogin* record, const BYTE* packet, int payload) {
  constexpr int kKeyByte = 33;
  if (payload < kKeyByte - kBsjPayload + 1) {
    DebugTrace("CSignParseBSJ::OnAnswer Short %d", payload);
    return;
  }
  char key[8];
  // The key is the byte as signed decimal text, so 0x90 finds a request only if it waits under
  // "-112".
  std::snprintf(key, sizeof key, "%d", static_cast<signed char>(packet[kKeyByte]));
  if (CResponseBase* waiting = record->FindResponse(key)) {
    waiting->OnResponse(packet, 0, nullptr);
    record->RemoveResponse(waiting);
  }
}

void CSignParseBSJ::OnPicture(CDeviceLogin* record, const BYTE* packet, int packetL) {
  constexpr int kPictureHead = 10;  // L of a packet of no picture data
  if (packetL < kPictureHead) {
    DebugTrace("CSignParseBSJ::OnPicture Short %d", packetL);
    return;
  }
  BYTE head[8] = {};
  head[0] = packet[9];
  // Turns a number counted from 1 into a slot counted from 0; 0 and 1 both give slot 0, and
  // head[2] keeps the byte as sent.
  head[1] = packet[10] == 0 ? 0 : static_cast<BYTE>(packet[10] - 1);
  head[2] = packet[10];
  head[3] = packet[11];
  head[4] = packet[12];
  head[6] = packet[9] == packet[12] ? 1 : 0;
  const BYTE* data = packet + 13;
  const int length = packetL - kPictureHead;
  // Packets with 4 here are gathered in the record, while others go to the request waiting under
  // "40", which a single packet completes.
  if (head[3] == 4) {
    // The slot comes from the packet, so one beyond the record's picture slots is dropped here.
    if (head[1] < CDeviceLogin::kPictureSlots) record->AddPicturePacket(data, length, head);
    return;
  }
  if (length <= 0) return;
  if (CResponseBase* waiting = record->FindResponse("40")) {
    waiting->OnResponse(data, length, head);
    record->RemoveResponse(waiting);
  }
}

void CSignParseBSJ::OnTransparent(CDeviceLogin* record, const BYTE* packet, int packetL) {
  constexpr int kTransparentHead = 7;  // L of a packet of no data
  if (packetL < kTransparentHead) {
    DebugTrace("CSignParseBSJ::OnTransparent Short %d", packetL);
    return;
  }
  std::string hex;
  NetBytesToHex(packet, packetL, &hex);
  Log()->WriteLog(2, "CSignParseBSJ::OnDeviceTransparent nLength[%d] pBuffer[%s]", packetL + 7, hex.c_str());
  DWORD when = 0;
  // Byte 9 is left out and the data stops before the check byte: L 12 gives 5 bytes, 10 to 14.
  server_.CBTransparentPort(record->GetAppHandle(), record->GetDeviceId().c_str(), &when, 0, packet + 10,
                            packetL - kTransparentHead);
}
