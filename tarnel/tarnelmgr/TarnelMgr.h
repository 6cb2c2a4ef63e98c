// The connection manager: one I/O engine run by the worker threads, the monitor thread that
// closes and recycles connections, the sets of live contexts and the two pools.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "SockCtxt.h"
#include "TarnelPool.h"
#include "compat/Sync.h"
#include "tarnel/Tarnel.h"

namespace tarnel {

constexpr int kListenBacklog = 200;
constexpr int kAcceptsPerListener = 10;
constexpr int kReceivesPerUdpSocket = 8;
constexpr std::uint32_t kMonitorPeriodMs = 2500;
constexpr std::uint32_t kHardCloseAfterMs = 10000;
constexpr std::uint32_t kAcceptBackoffMs = 100;
constexpr unsigned kMaxWorkers = 32;

// Settings that tests change before a start; the defaults are the product's.
struct MgrOptions {
  unsigned processorCount = 0;                   // 0: the processors this process may run on
  std::uint32_t monitorPeriodMs = kMonitorPeriodMs;  // INFINITE: passes only on request
  bool failEngine = false;                       // the engine cannot be created (answer 4)
  int failThreadAt = -1;                         // this thread cannot be created (answer 7); the
                                                 // monitor comes after the workers
  std::size_t contextLimit = 0;                  // the most contexts / buffers the pools may hold
  std::size_t bufferLimit = 0;
};

class CTarnelMgr {
 public:
  explicit CTarnelMgr(const MgrOptions& options = {});
  virtual ~CTarnelMgr();
  CTarnelMgr(const CTarnelMgr&) = delete;
  CTarnelMgr& operator=(const CTarnelMgr&) = delete;

  int Start(std::uint32_t contextGrowCount, std::uint32_t bufferGrowCount);
  int Stop();

  int BindTcpListen(const char* address, unsigned port, void* user, ConnAcceptCB cb, ConnHandle* handle);
  int CloseListen(ConnHandle handle);
  int BindUdpListen(const char* address, unsigned port, ConnHandle* handle);
  int OpenUdpListen(ConnHandle* handle);
  int SetRecvDataCB(ConnHandle handle, void* user, ConnRecvDataCB cb);
  int SetSendCompleteCB(ConnHandle handle, void* user, ConnSendCompleteCB cb);
  int SetDisConnectCB(ConnHandle handle, void* user, ConnDisConnectCB cb);
  int SetFreeConnectCB(ConnHandle handle, void* user, ConnFreeConnectCB cb);
  int GetConnAddress(ConnHandle handle, sockaddr_in* local, sockaddr_in* peer);
  int GetRecvIOCount(ConnHandle handle, DWORD* count);
  int GetSendIOCount(ConnHandle handle, DWORD* count);
  int AddRefCount(ConnHandle handle);
  int DelRefCount(ConnHandle handle);
  int SetRecvTimeout(ConnHandle handle, DWORD ms);
  int GetNetIOBuffer(NetIOBuffer* buffer);
  int FreeNetIOBuffer(NetIOBuffer* buffer);
  int SendTcpData(ConnHandle handle, NetIOBuffer* buffer);
  int SendUdpData(ConnHandle handle, NetIOBuffer* buffer, const sockaddr_in* to);
  int OpenConnect(ConnHandle* handle);
  int CloseConnect(ConnHandle handle);
  int BindTcpConn(ConnHandle handle, int connectedSocket);
  int CloseTcpConn(ConnHandle handle);

  // One pass of the monitor: releases, graceful closes and receive time-outs.
  void MonitorPass();

  // For tests.
  unsigned WorkerCount() const { return static_cast<unsigned>(workers_.size()); }
  std::uint16_t BoundPort(ConnHandle handle);
  bool IsClosing(ConnHandle handle);
  bool IsShutdownSent(ConnHandle handle);
  // The monitor's passes look at the connection: set up to the end, which comes after its accept
  // callback has run.
  bool IsWatched(ConnHandle handle);
  CTarnelPool<SockCtxt>* ContextPool() { return contexts_.get(); }
  CTarnelPool<NetIoBuf>* BufferPool() { return buffers_.get(); }

 private:
  // Lifecycle (TarnelMgr.cpp).
  int StartThreads();
  void StopThreads();
  void WorkerLoop();
  void MonitorLoop();
  void Release(SockCtxt* c);

  // Pools.
  SockCtxt* TakeContext();
  NetIoBuf* TakeBuffer();
  void PutBuffer(NetIoBuf* b) { buffers_->Put(b); }
  SockCtxt* Ctx(ConnHandle handle) const;
  NetIoBuf* Buf(void* record) const;

  // Socket operations and their handlers (TarnelOps.cpp).
  // tryAtOnce: accept a connection that is already queued before waiting for the next one.
  void PostAccept(SockCtxt* listener, int count);
  // `b` becomes an accept in flight of `listener`: tried at once, or a wait for a connection.
  void QueueAccept(SockCtxt* listener, NetIoBuf* b, bool tryAtOnce);
  void WaitAccept(SockCtxt* listener, NetIoBuf* b);
  void OnAcceptReady(SockCtxt* listener, NetIoBuf* b, const asio::error_code& ec);
  void OnAcceptDone(SockCtxt* listener, NetIoBuf* b);
  void OnAcceptError(SockCtxt* listener, NetIoBuf* b);
  void AcceptBackoff(SockCtxt* listener, NetIoBuf* b);
  // False when no receive could be posted; the disconnect is then reported.
  bool PostRecv(SockCtxt* c, bool inCaller);
  void OnTcpRecv(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n);
  void StartWriteLocked(SockCtxt* c, NetIoBuf* b);
  void OnTcpWrite(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n);
  void PostRecvFrom(SockCtxt* c, int count);
  void OnUdpRecv(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n);
  void OnUdpSend(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n);
  void FailSends(SockCtxt* c);
  void OnSendDone(SockCtxt* c, NetIoBuf* b, std::size_t bytes);
  void GracefulCloseLocked(SockCtxt* c);
  void HardCloseLocked(SockCtxt* c);
  bool SendStalledLocked(SockCtxt* c);
  void SetBroken(SockCtxt* c, bool inCaller);
  void ReportDisconnect(SockCtxt* c, bool inCaller);
  void PostJob(SockCtxt* c, std::function<void()> job);
  template <typename Pair, typename Fn>
  int SetCallback(ConnHandle handle, Pair SockCtxt::*pair, void* user, Fn fn);
  void InsertListen(SockCtxt* c);
  void InsertConnection(SockCtxt* c);
  // Gives the bound descriptor to the context's UDP socket; false when Asio refuses it.
  bool AttachUdp(SockCtxt* c, int fd);
  int FailOpen(SockCtxt* c, int fd);

  const MgrOptions options_;
  bool started_ = false;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::thread monitor_;
  compat::Event stopEvent_{false, false};
  std::recursive_mutex listenLock_;
  std::set<SockCtxt*> listenSet_;
  std::unique_ptr<CTarnelPool<SockCtxt>> contexts_;
  std::unique_ptr<CTarnelPool<NetIoBuf>> buffers_;
  std::recursive_mutex connLock_;
  std::set<SockCtxt*> connSet_;
};

// The library-wide manager behind the exports. Start and stop never run beside another call.
CTarnelMgr* Instance();
int StartInstance(std::uint32_t contextGrowCount, std::uint32_t bufferGrowCount);
int StopInstance();
// Options for the next StartInstance; tests set them.
MgrOptions& NextStartOptions();
// The number of processors this process may run on.
unsigned UsableProcessors();

}  // namespace tarnel
