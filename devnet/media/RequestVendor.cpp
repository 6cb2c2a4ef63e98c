/*
 * Commands for TQ and BSJ trackers are framed and sent here, and the pictures that come back are
 * passed on packet by packet. A send method checks IsReady and its arguments, builds a payload and
 * gives it to its class's SendCommand, which drops the earlier wait; SendAwaited then sets up the
 * new wait around the actual send. BSJ pass-through data skips that path and goes straight out.
 * lastCommand_, set in SendAwaited, later tells DoResponse whether a packet belongs to a snapshot.
 * The callback and the BSJ byte total are shared by both sides under replyLock_.
 */
#include "media/RequestVendor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/LogWriter.h"
#include "protocols/NetField.h"
#include "protocols/SignParseBSJ.h"
#include "protocols/TqCodec.h"
#include "service/DeviceLogin.h"

// `size` must be at least 1, because size - 1 becomes an unsigned limit. With size 8, "AB" gives 2
// characters and 6 zeros, and a text of 10 characters gives 7 and 1 zero, so the field takes 8
// bytes either way.
LePayload& LePayload::Text(std::string_view text, int size) {
  const std::size_t kept = std::min(text.size(), static_cast<std::size_t>(size - 1));
  bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
  return Zeros(size - static_cast<int>(kept));
}

std::uint32_t KeyNumber(const char* key) {
  return static_cast<std::uint32_t>(NetTextToInt(key != nullptr ? key : ""));
}

// ---- CRequestTracker ----

int CRequestTracker::GetSetupResult(std::intptr_t*, int*) {
  const int result = PendingSetupResult();
  if (result == kOk && HasPending()) Log()->WriteLog(1, "%s[%s]::GetSetupResult Suc", name_, GetDeviceId().c_str());
  return result;
}

int CRequestTracker::SendAwaited(int key, int lastCommand, const std::function<int()>& send) {
  if (GetSendMode() != 1) {
    // Registered before the send, since the answer could be handled before send() returns and
    // would then find no key waiting.
    RegisterResponse(false, key, true);
    lastCommand_ = lastCommand;
  }
  const int sent = send();
  if (sent > 0) return kOk;
  if (GetSendMode() != 1) {
    Log()->WriteLog(1, "%s[%s]::Send2Device Failed", name_, GetDeviceId().c_str());
    UnregisterResponse();
  }
  return sent < 0 ? kDeclined : kNotSent;
}

void CRequestTracker::KeepSnapshotCallback(void* user, SetupSnapshotCB callback) {
  CAutoLock lock(&replyLock_);
  user_ = user;
  callback_ = callback;
}

// User pointer and callback are read under one lock, so both belong to the same request.
// DoResponse calls the callback after this lock is released.
SetupSnapshotCB CRequestTracker::SnapshotCallback(void** user) {
  CAutoLock lock(&replyLock_);
  *user = user_;
  return callback_;
}

// ---- CRequestTQ ----

std::string CRequestTQ::HeadText(bool orDefault) const {
  const DevLoginInfo info = GetLogin()->GetLoginInfo();
  // strnlen stops at the end of the array, so a description that fills it without a closing zero
  // is still read within bounds.
  std::string head(info.description, strnlen(info.description, sizeof info.description));
  if (head.empty() && orDefault) head = "HQ";
  return head;
}

int CRequestTQ::SendCommand(std::string_view head, char letter, int number, const BYTE* payload, int length,
                            int lastCommand) {
  // The earlier wait is dropped before the message is built, so it is gone even when this command
  // is then declined.
  UnregisterResponse();
  std::array<BYTE, kVendorMessageMax> message;
  const int n = TQ_BuildCommand(message.data(), kVendorMessageMax, head, GetDeviceId(), letter, number, payload, length);
  // The lambda below refers to locals of this method, which holds because SendAwaited runs it
  // before returning.
  if (n <= 0) return kDeclined;
  // The key the parser hands the confirmation or the picture packets by.
  return SendAwaited(number, lastCommand, [&] {
    Log()->WriteLog(1, "CRequestTQ[%s]::Send2Device  %.*s", GetDeviceId().c_str(), n,
                    reinterpret_cast<const char*>(message.data()));
    return SendMessageBytes(message.data(), n);
  });
}

int CRequestTQ::SendSnapshotJPEG(const char*, std::int8_t channel, std::int8_t, const char*, WORD, void* user,
                                 SetupSnapshotCB callback) {
  KeepSnapshotCallback(user, callback);
  if (!IsReady()) return kNotReady;
  char payload[32];
  // The channel wraps at 8: channel 9 gives "3,1,0,0". The resolution argument has no place in
  // this payload.
  const int n = std::snprintf(payload, sizeof payload, "%d,%d,%d,%d", 3, channel % 8, 0, 0);
  return SendCommand(HeadText(true), 'S', 39, reinterpret_cast<const BYTE*>(payload), n, kLastSnapshot);
}

int CRequestTQ::SendText(const char* text) {
  if (!IsReady()) return kNotReady;
  const std::string_view body(text != nullptr ? text : "");
  char payload[kTextMax];
  const int n = std::snprintf(payload, sizeof payload, "0,0,%d,%.*s", static_cast<int>(body.size()),
                              static_cast<int>(body.size()), body.data());
  // snprintf returns the length the whole text needs, so a cut payload shows up here and is
  // declined instead of sent. The prefix counts too: 1390 characters need "0,0,1390," and make
  // 1399, the longest that fits.
  if (n < 0 || n >= kTextMax) return kDeclined;
  return SendCommand(HeadText(true), 'I', 1, reinterpret_cast<const BYTE*>(payload), n, kLastText);
}

int CRequestTQ::TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out) {
  if (!IsReady()) return kNotReady;
  if (in == nullptr || in->length < 0 || in->length > static_cast<int>(sizeof in->data)) return kDeclined;
  // A result of 0 means the command went out, not that the device has answered.
  const int result = SendCommand(HeadText(false), 'S', value, in->data, in->length, kLastConfig);
  // TQ answers carry no data for the reply buffer.
  if (result == kOk && GetSendMode() == 2 && out != nullptr) out->length = 0;
  return result;
}

int CRequestTQ::DoResponse(const BYTE* data, int length, const void* extra, int*, int*) {
  // The result is 1 after the last packet or when the last command was no snapshot, and 0 while
  // more packets are expected.
  if (lastCommand_ != kLastSnapshot) return 1;
  if (extra == nullptr) return 0;
  const auto* values = static_cast<const int*>(extra);
  const int index = values[0];
  const int last = values[1];
  void* user = nullptr;
  const SetupSnapshotCB callback = SnapshotCallback(&user);
  if (data != nullptr && length > 0 && callback != nullptr) {
    // Packet 0 is longer by the tables in front of it, so later packets shift by 570: packet 1
    // starts at 1082 and packet 2 at 1594. Packet 0 itself starts at 0, or the tables would be
    // counted as a gap.
    const DWORD offset = index != 0 ? static_cast<DWORD>(index) * kPicturePacket + kJpegTables : 0;
    Log()->WriteLog(1, "CRequestTQ[%s]::DoResponse  文件偏移%d-%d, Finished:%d", GetDeviceId().c_str(),
                    static_cast<int>(offset), index, last);
    callback(data, length, offset, user);
  }
  return last != 0 ? 1 : 0;
}

// ---- CRequestBSJ ----

BYTE CRequestBSJ::ControlCommand(int type) {
  switch (type) {
    case 1: return 0x39;
    case 2: return 0x38;
    case 6: return 0x32;
    case 18: return 0x37;
    default: return 0;
  }
}

int CRequestBSJ::Send2Device(BYTE command, const BYTE* payload, int length) {
  std::array<BYTE, kVendorMessageMax> message;
  const std::array<BYTE, 4> terminal = GetLogin()->GetBsjTerminalId();
  const int n = BSJ_BuildPacket(message.data(), kVendorMessageMax, command, payload, length, terminal.data());
  if (n <= 0) return -1;
  const int sent = SendMessageBytes(message.data(), n);
  if (sent == 0) {
    std::string hex;
    NetBytesToHex(message.data(), n, &hex);
    Log()->WriteLog(1, "CRequestBSJ::Send2Device:[%s]devIDNO[%s]nReqLen[%d]", hex.c_str(), GetDeviceId().c_str(),
                    length);
  }
  return sent;
}

// The command byte serves both as the key of the wait and as lastCommand_, which DoResponse
// compares with kSnapshot.
int CRequestBSJ::SendCommand(BYTE command, const BYTE* payload, int length) {
  UnregisterResponse();
  return SendAwaited(command, command, [&] { return Send2Device(command, payload, length); });
}

int CRequestBSJ::SendSnapshotJPEG(const char*, std::int8_t channel, std::int8_t size, const char*, WORD, void* user,
                                  SetupSnapshotCB callback) {
  KeepSnapshotCallback(user, callback);
  {
    CAutoLock lock(&replyLock_);
    // Cleared before the request goes out, so the first packet of the new picture lands at offset
    // 0.
    pictureTotal_ = 0;
  }
  if (!IsReady()) return kNotReady;
  // Channels go out counted from 1, and a size outside 0 to 2 becomes 0: channel 2 with size 5
  // gives the bytes 3 and 0.
  const BYTE payload[2] = {static_cast<BYTE>(channel + 1), static_cast<BYTE>(size >= 0 && size <= 2 ? size : 0)};
  return SendCommand(kSnapshot, payload, sizeof payload);
}

int CRequestBSJ::SendCtrl(int type, const char*, const char*) {
  if (!IsReady()) return kNotReady;
  const BYTE command = ControlCommand(type);
  // Refused before SendCommand, so a wait left by an earlier command stays registered.
  if (command == 0) return kNoSuchCommand;
  return SendCommand(command, nullptr, 0);
}

int CRequestBSJ::SendTransPortData(int, const BYTE* data, int length) {
  if (!IsReady()) return kNotReady;
  if (length < 0 || (data == nullptr && length > 0)) return kDeclined;
  // Sent without SendAwaited: no answer is registered, and an earlier snapshot keeps its wait and
  // lastCommand_.
  const int sent = Send2Device(kTransport, data, length);
  return sent > 0 ? kOk : sent < 0 ? kDeclined : kNotSent;
}

int CRequestBSJ::DoResponse(const BYTE* data, int length, const void* extra, int*, int*) {
  if (lastCommand_ != kSnapshot) return 1;
  if (extra == nullptr) return 0;
  BYTE head[8];
  std::memcpy(head, extra, sizeof head);
  // A non-zero status ends the picture at once, and this packet's data does not reach the
  // callback.
  if (head[kStatusByte] != 0) return 1;
  if (data == nullptr || length <= 0) return head[kLastByte] != 0 ? 1 : 0;
  void* user = nullptr;
  const SetupSnapshotCB callback = SnapshotCallback(&user);
  DWORD offset = 0;
  {
    CAutoLock lock(&replyLock_);
    // The packets carry no offset that is used here, so it is the sum of the lengths already
    // passed on: packets of 512, 512 and 100 bytes go to 0, 512 and 1024. This relies on packets
    // arriving in order.
    offset = pictureTotal_;
    if (callback != nullptr) pictureTotal_ += static_cast<std::uint32_t>(length);
  }
  if (callback != nullptr) callback(data, length, offset, user);
  return head[kLastByte] != 0 ? 1 : 0;
}
