#include "media/RequestJT808.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/LogWriter.h"
#include "protocols/Jt808Codec.h"
#include "protocols/RxvCodec.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

const char* Text(const char* text) { return text != nullptr ? text : ""; }

// printf into *out; false when the text would pass `max` characters.
template <typename... Args>
bool Format(std::string* out, int max, const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n < 0 || n > max) return false;
  out->resize(static_cast<std::size_t>(n) + 1);
  std::snprintf(out->data(), out->size(), format, args...);
  out->resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// ---- CRequestRxv ----

int CRequestRxv::MakeCommand(BYTE* out, int capacity, int serial, int command, const char* fields, int length,
                             const SYSTEMTIME& time) {
  if (GetLogin() == nullptr || GetLogin()->IsCiphered()) return 0;
  return RXV_BuildCommand(out, capacity, serial, command, GetDeviceId(), "", reinterpret_cast<const BYTE*>(fields),
                          length, time);
}

int CRequestRxv::GetSetupResult(std::intptr_t*, int*) {
  if (!IsReady() || GetSendMode() != 3 || !HasPending()) return kNotReady;
  if (!PendingReplied()) return kAwaited;
  int result = kDeclined;
  CheckResponse(lastCommand_, &result);
  return result;
}

bool CRequestRxv::VideoFields(std::string* out, const char* key, std::int8_t channel, std::int8_t stream,
                              std::int8_t start, std::int8_t value4, const char* address, WORD port) {
  return Format(out, kFieldTextMax, ",%s,%d,%d,%d,%d,%s,%d", Text(key), start, channel, stream, value4, Text(address),
                port);
}

bool CRequestRxv::VoiceFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start,
                              std::int8_t value3, const char* address, WORD port) {
  return Format(out, kFieldTextMax, ",%s,%d,%d,2,%d,%s,%d", Text(key), start, channel, value3, Text(address), port);
}

bool CRequestRxv::AudioFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start,
                              std::int8_t value3, const char* address, WORD port) {
  if (channel < 98)
    return Format(out, kFieldTextMax, ",%s,%d,%d,1,%d,%s,%d", Text(key), start, channel, value3, Text(address), port);
  return Format(out, kFieldTextMax, ",%s,%d,0,2,%d,%s,%d", Text(key), start, value3, Text(address), port);
}

// ---- CRequestJT808 ----

bool CRequestJT808::IsRxvTerminal() const {
  switch (GetLogin()->GetLoginInfo().factoryCode) {
    case 6:
    case 21:
    case 23:
    case 26: return true;
    default: return false;
  }
}

int CRequestJT808::MapHeadResult(int result) {
  switch (result) {
    case 0:
    case 4: return kOk;
    case 1: return kDeclined;
    case 2: return kNotReady;
    case 3: return kNoSuchCommand;
    default: return kDeviceError;
  }
}

int CRequestJT808::SendFrame(WORD serial, WORD id, const BYTE* body, int length, const char* logLine) {
  const int size = JT808_PacketSize(body, length, id, GetDeviceId(), serial);
  if (size == 0 || size > kIOBufferSize) return -1;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
  const int n = JT808_BuildPacket(reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, id, GetDeviceId(), serial,
                                  body, length);
  if (n <= 0) {
    TARNEL_FreeNetIOBuffer(&buffer);
    return -1;
  }
  buffer.length = static_cast<std::uint16_t>(n);
  Log()->WriteHex(1, buffer.data, n, logLine, GetDeviceId().c_str());
  return Server().Send2Device(GetLogin(), &buffer, GetProtocolType());
}

int CRequestJT808::SendPacket(WORD serial, WORD id, const BYTE* body, int length) {
  return SendFrame(serial, id, body, length, "SendPacket Device:%s");
}

int CRequestJT808::SendRxvTransport2Device(WORD serial, int command, const char* fields, int length) {
  std::array<BYTE, kBodyMax> body;
  body[0] = kRxvTextType;
  SYSTEMTIME now{};
  LocalTime(&now);
  const int n = RXV_BuildCommand(body.data() + 1, kBodyMax - 1, serial, command, GetDeviceId(), "",
                                 reinterpret_cast<const BYTE*>(fields), length, now);
  if (n <= 0) return -1;
  return SendFrame(serial, kPassThrough, body.data(), n + 1, "SendRxvTransport2Device Device:%s");
}

int CRequestJT808::SendMessage(int id, const BYTE* body, int length, int* result, bool rxvText) {
  UnregisterResponse();
  *result = kNotSent;
  const auto send = [&](WORD serial) {
    return rxvText ? SendRxvTransport2Device(serial, id, reinterpret_cast<const char*>(body), length)
                   : SendPacket(serial, static_cast<WORD>(id), body, length);
  };
  if (GetSendMode() == 1) {
    const int sent = send(GetLogin()->GetNextSerial());
    if (sent < 0) *result = kDeclined;
    if (sent <= 0) return 0;
    *result = kOk;
    return 1;
  }
  pendingRxv_ = rxvText;
  // The keys under which the signalling parser delivers the terminal's answers.
  const bool serialOnly = !rxvText && GetLogin()->GetLoginInfo().secondCode == 1;
  CResponseBase* response = RegisterResponse(!serialOnly, id, false);
  lastCommand_ = id;
  const int sent = send(static_cast<WORD>(response->GetSerial()));
  if (sent <= 0) {
    UnregisterResponse();
    if (sent < 0) *result = kDeclined;
    return 0;
  }
  *result = kOk;
  if (GetSendMode() != 2) return 1;
  const bool replied = response->WaitReply(static_cast<DWORD>(GetTimeout()));
  if (!replied) {
    UnregisterResponse();
    *result = kNotSent;
    return 0;
  }
  if (rxvText) {
    UnregisterResponse();
    return CheckResponse(id, result);
  }
  UnregisterResponse();
  {
    CAutoLock lock(&replyLock_);
    *result = MapHeadResult(replyHead_.result);
  }
  return *result == kOk ? 1 : 0;
}

int CRequestJT808::RealTimeRequest(int start, int logicalChannel, int mediaType, const char* address, WORD port) {
  int result = kDeclined;
  if (start == 0) {
    const BYTE body = static_cast<BYTE>(logicalChannel);
    SendMessage(kRealTimeControl, &body, 1, &result, false);
    return result;
  }
  const std::size_t addressLength = std::strlen(Text(address));
  if (addressLength > kAddressMax) return kDeclined;
  std::vector<BYTE> body;
  body.push_back(static_cast<BYTE>(addressLength));
  body.insert(body.end(), Text(address), Text(address) + addressLength);
  body.push_back(static_cast<BYTE>(port >> 8));
  body.push_back(static_cast<BYTE>(port));
  body.push_back(0x00);
  body.push_back(0x01);
  body.push_back(static_cast<BYTE>(logicalChannel | (mediaType & 7) << 5));
  body.push_back(static_cast<BYTE>(mediaType));
  SendMessage(kRealTimeRequest, body.data(), static_cast<int>(body.size()), &result, false);
  return result;
}

int CRequestJT808::SendRxv(int command, const std::string& fields) {
  int result = kDeclined;
  SendMessage(command, reinterpret_cast<const BYTE*>(fields.data()), static_cast<int>(fields.size()), &result, true);
  return result;
}

int CRequestJT808::SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                                    std::int8_t value4, const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    std::string fields;
    if (!VideoFields(&fields, key, channel, stream, start, value4, address, port)) return kDeclined;
    return SendRxv(kCmdVideo, fields);
  }
  return RealTimeRequest(start, channel + 1, stream == 0 ? 5 : 6, address, port);
}

int CRequestJT808::SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                                    const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    std::string fields;
    if (!VoiceFields(&fields, key, channel, start, value3, address, port)) return kDeclined;
    return SendRxv(kCmdVoice, fields);
  }
  if (channel != 0) return kNoSuchCommand;
  return RealTimeRequest(start, 20, 1, address, port);
}

int CRequestJT808::SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                                    const char* address, WORD port) {
  if (!IsReady()) return kNotReady;
  if (IsRxvTerminal()) {
    std::string fields;
    if (!AudioFields(&fields, key, channel, start, value3, address, port)) return kDeclined;
    return SendRxv(kCmdAudio, fields);
  }
  return RealTimeRequest(start, channel == 98 ? 17 : channel + 24, 2, address, port);
}

int CRequestJT808::DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) {
  if (pendingRxv_) return CRequestString::DoResponse(data, length, extra, result1, result2);
  const Jt808ReplyHead head = extra != nullptr ? *static_cast<const Jt808ReplyHead*>(extra) : Jt808ReplyHead{};
  {
    CAutoLock lock(&replyLock_);
    replyHead_ = head;
  }
  if (head.result != 0 && head.result != 4) return 1;  // answered; the result says how
  switch (lastCommand_) {
    case kPassThrough: AppendReply(data, length); return 1;
    default: return 1;
  }
}

int CRequestJT808::GetSetupResult(std::intptr_t* value1, int* value2) {
  if (pendingRxv_) return CRequestRxv::GetSetupResult(value1, value2);
  if (!IsReady() || GetSendMode() != 3) return kNotReady;
  if (!HasPending()) return kOk;
  if (!PendingReplied()) return kAwaited;
  CAutoLock lock(&replyLock_);
  return MapHeadResult(replyHead_.result);
}
