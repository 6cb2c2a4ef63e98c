// The media server: the TCP listener of the media service, the set of every media connection that
// exists (accepted or out-going), and a reaper that deletes the closed ones nobody holds.
#pragma once

#include <cstddef>
#include <functional>
#include <map>

#include "base/MutexLock.h"
#include "base/ThreadBase.h"
#include "media/MediaConnect.h"
#include "tarnel/Tarnel.h"

class LogWriter;

class CMediaServ {
 public:
  static constexpr DWORD kReapPeriodMs = 10000;

  // Accepted connections are recognised by `rows`. Lines go to `log`, or to the module's writer.
  explicit CMediaServ(LogWriter* log = nullptr, MediaSniffRows rows = LibraryMediaSniffRows());
  // Stops; connections still held by a session or the pool stay (and are not deleted).
  virtual ~CMediaServ();
  CMediaServ(const CMediaServ&) = delete;
  CMediaServ& operator=(const CMediaServ&) = delete;

  // 1 when it now listens on every local address and the port; 0 when it listened already or the
  // port could not be bound. One controlling thread starts and stops.
  int Start(int port);
  // 1.
  int Stop();
  // Takes an out-going connection into the set.
  void AddConnect(CMediaConnect* connection);
  // Deletes every connection that the pool has released and no session holds.
  void ReapConnections();
  // The pool has stopped (the library's stop): every connection ends as at its release, and those
  // no session holds go.
  void OnPoolStopped();

  ConnHandle GetListenHandle() const { return listener_; }
  std::size_t GetConnectionCount();
  bool HasConnection(const CMediaConnect* connection);
  // Each connection of the set, under its lock.
  void VisitConnections(const std::function<void(CMediaConnect&)>& visit);

 private:
  static BOOL CALLBACK DoConnectCallBack(ConnHandle listener, ConnHandle handle, void* user);
  static DWORD ReapThread(void* user);
  LogWriter* Log() const;

  ConnHandle listener_ = nullptr;
  CMutexLock lock_;  // guards the map
  std::map<CMediaConnect*, CMediaConnect*> connections_;
  CThreadBase reaper_;
  LogWriter* log_;
  const MediaSniffRows rows_;
};
