// The frame of the device library: the service object that owns the connection pool's start and stop
// (and, through ProtocolMgr.h, which device protocols are accepted).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "media/MediaServ.h"
#include "media/MediaSession.h"
#include "saltern/Saltern.h"
#include "service/CallbackSlot.h"
#include "service/ProtocolMgr.h"
#include "zorvnet/ZorvNet.h"

// Growth steps of the connection pool: connection contexts and I/O buffers.
inline constexpr DWORD kPoolContextGrow = 128;
inline constexpr DWORD kPoolBufferGrow = 2048;
// Threads of the media sessions' pool.
inline constexpr int kSessionThreads = 2;

// The service object: it starts the pools, runs the media service (the media server and the thread
// pool of the media sessions) and keeps the two media callbacks.
class CService : public CMediaSessionHost {
 public:
  // Starts the pools (InitPools); a pool that does not start leaves the flag clear.
  CService();
  ~CService() override = default;
  CService(const CService&) = delete;
  CService& operator=(const CService&) = delete;

  // The library's object, made on first use; Existing() is null until then.
  static CService* GetInstance();
  static CService* Existing();

  // 1 when it started the pool and set the flag; 0 when the flag was set or the start failed. Each
  // waits for a stop under way, except inside one of the library's callbacks, where it answers 0.
  int InitPools();
  // 1 when it stopped a pool that it had started; else 0.
  int UnInitPools();
  bool PoolsStarted() const { return poolsStarted_.load() != 0; }

  // 1 when the media server listens now and the session pool runs; 0 when the server could not
  // listen (or listened already), or inside a callback while a stop is under way.
  int StartMediaService(int port);
  // 1; 0, with nothing stopped, inside one of the library's callbacks.
  int StopMediaService();
  SalternHandle GetPoolHandle() override { return poolHandle_.load(); }
  void AddMediaConnect(CMediaConnect* connection) override { mediaServ_.AddConnect(connection); }
  CMediaServ& GetMediaServ() { return mediaServ_; }

  // A registration never waits for a running callback, which keeps the pair it started with: the
  // application may register from any callback. 1.
  int SetMediaServiceCB(void* user, MediaServiceCB fn);
  int SetMediaDownFileCB(void* user, MediaDownFileCB fn);
  void CBMediaService(const char* sessionKey, int channel, int stream, char* deviceId);
  // The callback's answer; 0 without one.
  int CBMediaDownFile(const char* sessionKey, DWORD value, const char* fileName, char* deviceId, int* result);

 private:
  // A start and a stop never overlap (pools and media service): a stop marks the change under the
  // lock and joins the threads after it, so a callback on one of them that starts the service is
  // refused rather than left waiting for the stop that waits for it.
  bool BeginChange(std::unique_lock<std::mutex>& lock);
  void EndChange();

  CMediaServ mediaServ_;
  std::mutex poolLock_;
  std::condition_variable poolIdle_;
  bool changing_ = false;  // a stop under way, under poolLock_
  std::atomic<int> poolsStarted_{0};
  CallbackSlot<MediaServiceCB> mediaService_;
  CallbackSlot<MediaDownFileCB> mediaDownFile_;
  std::atomic<SalternHandle> poolHandle_{nullptr};
};
