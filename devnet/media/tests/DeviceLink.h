// A simulated device as the library sees it: whether its signalling link is up, hanging it up, and
// whether the pool is done with its media connections.
#pragma once

#include <string>

#include "TarnelMgr.h"
#include "media/MediaServ.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/Service.h"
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

// The media connections of the session `key` all released by the pool, and at least one: none of
// them reports anything to the session any more. Each look is one of the monitor's passes, where the
// pool releases.
inline bool MediaConnectionsReleased(const std::string& key) {
  tarnel::Instance()->MonitorPass();
  bool any = false;
  bool released = true;
  CService::GetInstance()->GetMediaServ().VisitConnections([&](CMediaConnect& connection) {
    if (connection.GetDeviceId() != key) return;
    any = true;
    released = released && connection.IsReleased();
  });
  return any && released;
}

}  // namespace media_test
