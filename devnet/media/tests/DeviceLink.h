// The signalling link of a simulated terminal as the library sees it: whether it is up, and hanging it up.
#pragma once

#include <string>

#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/SignalServ.h"

namespace media_test {

// Logged in, and with a connection commands can go out on.
inline bool IsLinked(const std::string& deviceId) {
  CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(deviceId);
  if (record == nullptr) return false;
  CNetConnect* connection = record->GetConnection();
  const bool ready = record->IsOnline() && connection != nullptr;
  if (connection != nullptr) connection->DelRef();
  record->DelRef();
  return ready;
}

// Closes the device's signalling connection, which ends a terminal serving on it.
inline void HangUp(const std::string& deviceId) {
  CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(deviceId);
  if (record == nullptr) return;
  if (CNetConnect* connection = record->GetConnection()) {
    connection->CloseConn();
    connection->DelRef();
  }
  record->ReleaseConnection();
  record->DelRef();
}

}  // namespace media_test
