// The signalling link of a simulated terminal as the library sees it: whether it is up, and hanging it up.
#pragma once

#include <string>

#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/SignalServ.h"

namespace media_test {

// Logged in (the login accepted and its answer gone out), and with a connection commands can go out
// on. A first login is online with its connection while the login callback still decides on it.
inline bool IsLinked(const std::string& deviceId) {
  CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(deviceId);
  if (record == nullptr) return false;
  CNetConnect* connection = record->GetConnection();
  auto* tcp = dynamic_cast<CNetConnTcp*>(connection);
  const bool ready = record->IsOnline() && record->HasLoggedIn() && tcp != nullptr && !tcp->IsHandlingChunk();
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
