/*
 * Listens on a TCP port for media connections and keeps them in one lock-guarded map, together
 * with the out-going ones handed to AddConnect. The accept callback builds a connection, binds it
 * to its handle and enters it in the map. From there it leaves through ReapConnections alone,
 * which runs on the reaper thread once a period, after the pool has stopped, and a last time in
 * the destructor.
 */
#include "media/MediaServ.h"

#include "base/LogWriter.h"
#include "service/LogAddress.h"

CMediaServ::CMediaServ(LogWriter* log, MediaSniffRows rows) : log_(log), rows_(rows) {}

CMediaServ::~CMediaServ() {
  Stop();
  ReapConnections();
}

LogWriter* CMediaServ::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

int CMediaServ::Start(int port) {
  if (listener_ != nullptr) return 0;
  ConnHandle listener = nullptr;
  if (TARNEL_BindTcpListen(nullptr, static_cast<UINT>(port), this, &CMediaServ::DoConnectCallBack, &listener) !=
      TARNEL_OK) {
    return 0;
  }
  // Set only after a successful bind, so a Start that failed can be tried again.
  listener_ = listener;
  reaper_.StartThread(&CMediaServ::ReapThread, this);
  return 1;
}

int CMediaServ::Stop() {
  if (listener_ != nullptr) {
    TARNEL_CloseTcpListen(listener_);
    listener_ = nullptr;
  }
  reaper_.StopThread(INFINITE);
  return 1;
}

void CMediaServ::AddConnect(CMediaConnect* connection) {
  CAutoLock lock(&lock_);
  connections_.emplace(connection, connection);
}

BOOL CALLBACK CMediaServ::DoConnectCallBack(ConnHandle, ConnHandle handle, void* user) {
  auto* self = static_cast<CMediaServ*>(user);
  auto* connection = new CMediaConnect(self->log_, self->rows_);
  connection->BindConn(handle);
  self->AddConnect(connection);
  self->Log()->WriteLog(1, "CMediaServ::DoConnectCallBack " LOG_ADDR, LogAddress(connection));
  return TRUE;
}

DWORD CMediaServ::ReapThread(void* user) {
  auto* self = static_cast<CMediaServ*>(user);
  while (self->reaper_.WaitForStop(kReapPeriodMs) == 0) self->ReapConnections();
  return 0;
}

void CMediaServ::ReapConnections() {
  CAutoLock lock(&lock_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    CMediaConnect* connection = it->second;
    // Both tests are needed: a released connection may still be referenced by a session, and an
    // unreferenced one may still be in the pool's hands.
    if (connection->GetRefCount() == 0 && connection->IsReleased()) {
      it = connections_.erase(it);
      delete connection;
    } else {
      ++it;
    }
  }
}

void CMediaServ::OnPoolStopped() {
  {
    CAutoLock lock(&lock_);
    for (auto& [key, connection] : connections_) connection->OnPoolStopped();
  }
  // Outside the block above, since the pass takes the lock itself.
  ReapConnections();
}

std::size_t CMediaServ::GetConnectionCount() {
  CAutoLock lock(&lock_);
  return connections_.size();
}

void CMediaServ::VisitConnections(const std::function<void(CMediaConnect&)>& visit) {
  CAutoLock lock(&lock_);
  for (const auto& entry : connections_) visit(*entry.first);
}

bool CMediaServ::HasConnection(const CMediaConnect* connection) {
  CAutoLock lock(&lock_);
  return connections_.count(const_cast<CMediaConnect*>(connection)) != 0;
}
