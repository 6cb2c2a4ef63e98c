// Small pieces the parsers share: the login block they start from, the id a login record keeps, the
// check of a datagram's host, and a prepared answer sent through the parser base.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/LogWriter.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

namespace parser_kit {

// The id a login record keeps of a device's id: to its first zero byte, at most 31 bytes.
inline std::string_view LoginId(std::string_view id) {
  return id.substr(0, std::min({id.find('\0'), id.size(), sizeof(DevLoginInfo::deviceId) - 1}));
}

// A zeroed login block holding the id.
inline DevLoginInfo LoginInfo(std::string_view deviceId) {
  DevLoginInfo info;
  std::memset(&info, 0, sizeof info);
  const std::string_view id = LoginId(deviceId);
  std::memcpy(info.deviceId, id.data(), id.size());
  return info;
}

// The login block of a device that logs in by class: flags 128, 131 and 132 set.
inline DevLoginInfo ClassLoginInfo(std::string_view deviceId, BYTE deviceClass, int protocolType, BYTE channels) {
  DevLoginInfo info = LoginInfo(deviceId);
  info.infoFlag = 1;
  info.flag1 = 1;
  info.flag2 = 1;
  info.deviceClass = deviceClass;
  info.protocolType = static_cast<BYTE>(protocolType);
  info.channels = channels;
  return info;
}

template <typename Record>
Record Zeroed() {
  Record r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// Whether a datagram from `from` comes from another host than the device's login. Anyone can name a
// device, so such a datagram does not speak for it: it would move the device's address, and its
// commands, to whoever sent it. A stream's packets carry no sender here (null), nor do a test's.
inline bool FromAnotherHost(const CDeviceLogin& record, const sockaddr_in* from) {
  return from != nullptr && !record.IsPeerHost(*from);
}

// The login record a datagram from `from` speaks for, with a reference the caller drops; null when the
// device has none or the datagram comes from another host than its login. Every UDP protocol takes such
// a datagram as one from a device that is not logged in: nothing of it is handled or acknowledged
// (where the protocol has a "not logged in" answer, that goes back), and the device's next login from
// its new address moves it there.
inline CDeviceLogin* DatagramLogin(CDeviceEvents& server, std::string_view deviceId, const sockaddr_in* from) {
  CDeviceLogin* record = server.FindDeviceLogin(deviceId);
  if (record != nullptr && FromAnotherHost(*record, from)) {
    record->DelRef();
    return nullptr;
  }
  return record;
}

// Whether `connection` is bound to a device other than `deviceId`. A connection speaks for the device
// that logged in over it: a login naming another would bind that one's record to the connection too,
// while the first device's record kept it, its commands going to whoever now speaks there and its
// logout never coming. The first such message of a connection is logged (*logged keeps that it was).
inline bool BoundToAnother(CSignConnTcp* connection, std::string_view deviceId, const char* parser,
                           const char* function, bool* logged) {
  if (connection == nullptr) return false;
  CDeviceLogin* record = connection->GetDeviceLogin();
  if (record == nullptr) return false;
  const std::string bound = record->GetDeviceId();
  record->DelRef();
  if (bound == deviceId) return false;
  if (!*logged) {
    *logged = true;
    connection->Log()->WriteLog(1, "%s[%s]::%s Other device %.*s dropped", parser, bound.c_str(), function,
                                static_cast<int>(deviceId.size()), deviceId.data());
  }
  return true;
}

// The bytes into a pool buffer and on to the device; false when the pool had none or the send failed.
inline bool SendBytes(CSignParseBase& parser, CNetConnect* connection, const sockaddr_in* to,
                      std::string_view deviceId, const void* data, int length) {
  NetIOBuffer buffer{};
  return TakeIOBuffer(static_cast<const BYTE*>(data), length, &buffer) &&
         parser.Send2DevUsedIO(connection, &buffer, to, deviceId);
}

}  // namespace parser_kit
