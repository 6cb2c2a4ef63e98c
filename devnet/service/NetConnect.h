// The device library's network connections: every socket it reads or writes is a connection of the
// pool, wrapped in one of these. CNetConnTcp is an accepted TCP connection or an out-going one that
// it connects itself; CNetConnUdp a bound UDP socket. Signalling and media connections derive
// from them.
//
// Lifetime: the pool calls back with the object as its user value until its release callback has
// run (released flag set); the owner deletes the object only when it is released and nobody holds
// a reference. The pool handle is read and used only under the connection lock, so a close on one
// thread never leaves another thread holding a handle that the pool has meanwhile given to a
// different connection.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "tarnel/Tarnel.h"

class CNetConnect {
 public:
  enum Kind : int { kKindTcp = 1, kKindUdp = 2 };

  explicit CNetConnect(int kind) : kind_(kind) {}
  virtual ~CNetConnect() = default;
  CNetConnect(const CNetConnect&) = delete;
  CNetConnect& operator=(const CNetConnect&) = delete;

  // Binds a pool handle to this object and registers its callbacks.
  virtual int BindConn(ConnHandle handle) = 0;
  // Closes the pool connection and forgets the handle; nothing without a handle, so twice is harmless.
  virtual void CloseConn() {}
  // Data from the pool. Non-zero keeps the buffer (freed later with TARNEL_FreeNetIOBuffer). A TCP
  // connection this side has closed gets none: the pool's data for it is dropped.
  virtual int OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) = 0;
  // 1: the pool owns the buffer now. 0: refused, and the buffer has been freed. Never free a buffer
  // given here.
  virtual int SendData(NetIOBuffer* buffer, const sockaddr_in* to) = 0;

  void SetRecvTimeout(DWORD milliseconds);
  // The sends the pool holds for this connection and has not finished; 0 without a handle.
  int GetSendIOCount();

  int AddRef() { return ++refCount_; }
  int DelRef() { return --refCount_; }
  int GetRefCount() const { return refCount_.load(); }
  int GetKind() const { return kind_; }
  // No pool context bound: before the first bind, and from the pool's release on.
  bool IsReleased() const { return released_.load() != 0; }
  // Set by binding an accepted connection; an out-going one clears it once the pool has adopted it.
  bool IsAccepted() const { return accepted_.load() != 0; }
  void SetAccepted(bool accepted) { accepted_ = accepted ? 1 : 0; }
  // Held by a sender that builds a frame and sends it as one step.
  CMutexLock& GetSendLock() { return sendLock_; }

 protected:
  static BOOL CALLBACK RecvDataCallback(NetIOBuffer* buffer, sockaddr_in* from, void* user);
  // The handle under the connection lock, or TARNEL_ERR_HANDLE when none is bound; a refused
  // buffer is freed.
  template <typename Send>
  int SendLocked(NetIOBuffer* buffer, Send send) {
    int rc = TARNEL_ERR_HANDLE;
    {
      CAutoLock lock(&connLock_);
      if (handle_ != nullptr) rc = send(handle_);
    }
    if (rc == TARNEL_OK) return 1;
    if (buffer != nullptr) TARNEL_FreeNetIOBuffer(buffer);
    return 0;
  }

  std::atomic<int> refCount_{0};
  CMutexLock connLock_;
  ConnHandle handle_ = nullptr;  // under connLock_
  const int kind_;
  std::atomic<int> released_{1};

 private:
  CMutexLock sendLock_;
  std::atomic<int> accepted_{0};
};

class CNetConnTcp : public CNetConnect {
 public:
  static constexpr std::uint32_t kConnectTimeoutMs = 5000;
  static constexpr std::size_t kMaxDeviceId = 63;
  // A peer with this many bytes sent to it and not yet taken by its socket has stopped reading: far
  // more than the answers to any burst a reading device sends, or a caller's commands in a loop,
  // leave waiting while the device reads them. (A peer that stops reading with less waiting is
  // found by the pool: its writes make no progress for the receive time-out.)
  static constexpr std::int64_t kMaxUnsentBytes = std::int64_t{1} << 20;

  CNetConnTcp();
  ~CNetConnTcp() override;

  int BindConn(ConnHandle handle) override;
  // Whatever the chunk in hand has gathered goes to the pool first, so a reply sent before a close
  // is not lost with it.
  void CloseConn() override;
  // On the thread that handles a received chunk, the sends made meanwhile are gathered and go to
  // the pool together once the chunk is handled (answers to one chunk as one send, where they fit
  // a buffer); a send from another thread first lets those go. Byte order is the order of the
  // calls either way.
  int SendData(NetIOBuffer* buffer, const sockaddr_in* to) override;
  // Bytes given to SendData that the socket has not taken yet: gathered, or held by the pool.
  std::int64_t GetUnsentBytes() const { return unsent_.load(); }
  // Bytes the pool delivered that the connection has finished with: parsed, answered and its receive
  // time-out set for what comes next. Whoever steps a clock the pool's time-outs read waits for this.
  std::uint64_t GetHandledBytes() const { return handledBytes_.load(); }
  // Whether a received chunk is in hand; once it is not, the answers to the chunks before went to the pool.
  bool IsHandlingChunk();
  virtual void OnSendComplete() {}
  // The connection was lost: the pool reported it, or an out-going connect failed twice.
  virtual void DoDisConnect() {}
  // An out-going connection has been handed to the pool.
  virtual void OnConnected() {}
  // The pool has released the connection: no callback of it comes any more. The object may still be
  // referenced for a while (by a sender, or by its login record until the server reaps it), so what
  // only served the traffic goes here.
  virtual void OnReleased() {}
  // The pool was stopped with the connection bound: it ends as at a release (OnReleased, released
  // flag); nothing for one already released.
  void OnPoolStopped();

  // The key under which the connection's traffic is counted; at most 63 characters kept.
  void SetDeviceId(std::string_view deviceId);
  std::string GetDeviceId() const;
  // Counts bytes for the device; nothing while the device id is empty.
  void AddDevFlow(DWORD bytes);

  // Out-going connections. One step of the connect per CheckConnect: start, test, adopt or fail;
  // each cycle makes at most two attempts of up to 5000 ms, then reports one loss (DoDisConnect,
  // CloseConn). ResetConnect allows the next cycle's retry; StopConnect drops the attempt in progress.
  void SetServerAddr(const char* host, int port);
  void CheckConnect();
  void StopConnect();
  void ResetConnect();
  bool IsConnecting() const { return connecting_.load(); }
  bool IsConnected() const { return connected_.load(); }
  // Connect attempts started so far (each cycle adds at most two).
  int GetConnectAttempts() const { return connectAttempts_.load(); }

 private:
  enum class Attempt { kPending, kReady, kFailed };
  enum class Outcome { kNone, kConnected, kLost };

  static BOOL CALLBACK TcpRecvDataCallback(NetIOBuffer* buffer, sockaddr_in* from, void* user);
  static BOOL CALLBACK SendCompleteCallback(NetIOBuffer* buffer, DWORD bytes, void* user);
  static void CALLBACK DisConnectCallback(void* user);
  static void CALLBACK FreeConnectCallback(void* user);
  void Released();

  // The gathering of sends while a chunk is handled (under batchLock_).
  class ChunkSends;
  void GatherLocked(NetIOBuffer* buffer);
  void FlushGatheredLocked();
  int SendNowLocked(NetIOBuffer* buffer);

  Outcome StepConnectLocked();
  Attempt StartConnectLocked();
  Attempt TestConnectLocked();
  bool OnConnectSucceededLocked();
  void CloseConnectSocketLocked();

  mutable std::mutex idLock_;
  std::string deviceId_;  // under idLock_

  // Taken before connLock_, never the other way.
  std::mutex batchLock_;
  std::thread::id batchThread_;         // under batchLock_: the thread handling a chunk, if one does
  std::vector<NetIOBuffer> gathered_;   // under batchLock_
  std::atomic<std::int64_t> unsent_{0};
  std::atomic<std::uint64_t> handledBytes_{0};

  std::mutex connectLock_;  // one connect step at a time; guards the fields below
  std::string serverHost_;
  int serverPort_ = 0;
  int connectSocket_ = -1;
  bool targetKnown_ = false;  // a connect was issued: readiness can end the attempt
  std::uint32_t connectStart_ = 0;
  std::atomic<bool> connecting_{false};
  std::atomic<bool> retryAllowed_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> connectAttempts_{0};
};

class CNetConnUdp : public CNetConnect {
 public:
  CNetConnUdp() : CNetConnect(kKindUdp) {}

  // Keeps the handle and registers the receive callback; the socket's owner closes it.
  int BindConn(ConnHandle handle) override;
  int SendData(NetIOBuffer* buffer, const sockaddr_in* to) override;
  // Counts a datagram's bytes, received or sent, for the device it names.
  virtual void AddDevFlow(std::string_view deviceId, DWORD bytes);
};
