#include "TarnelMgr.h"

#include <sched.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <exception>

namespace tarnel {

namespace {

// The manager whose worker, monitor or monitor pass this thread is running, if any.
thread_local const CTarnelMgr* g_poolThreadOf = nullptr;

class PoolThreadScope {
 public:
  explicit PoolThreadScope(const CTarnelMgr* manager) : saved_(g_poolThreadOf) { g_poolThreadOf = manager; }
  ~PoolThreadScope() { g_poolThreadOf = saved_; }
  PoolThreadScope(const PoolThreadScope&) = delete;
  PoolThreadScope& operator=(const PoolThreadScope&) = delete;

 private:
  const CTarnelMgr* const saved_;
};

}  // namespace

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

CTarnelMgr::CTarnelMgr(const MgrOptions& options) : options_(options) {}

CTarnelMgr::~CTarnelMgr() {
  Stop();
  StopThreads();  // a failed start leaves threads that Stop does not know of
  listenSet_.clear();
  connSet_.clear();
  // Sockets, strands and timers belong to the engine: they go before it does. The handlers it
  // still holds are destroyed with it, never run.
  contexts_.reset();
  buffers_.reset();
  work_.reset();
  io_.reset();
}

int CTarnelMgr::Start(std::uint32_t contextGrowCount, std::uint32_t bufferGrowCount) {
  listenSet_.clear();
  connSet_.clear();
  if (options_.failEngine) return TARNEL_ERR_PORT;
  try {
    io_ = std::make_unique<asio::io_context>();
  } catch (const std::exception&) {
    return TARNEL_ERR_PORT;
  }
  asio::io_context& io = *io_;
  // The timer service is made now, not first when the process is out of descriptors or memory.
  { asio::steady_timer warm(io); }
  if (!contexts_) {
    contexts_ = std::make_unique<CTarnelPool<SockCtxt>>(
        contextGrowCount, contextGrowCount / 2, [&io] { return new SockCtxt(io); }, options_.contextLimit);
  }
  if (!buffers_) {
    buffers_ = std::make_unique<CTarnelPool<NetIoBuf>>(
        bufferGrowCount, bufferGrowCount / 2, [] { return new NetIoBuf(); }, options_.bufferLimit);
  }
  const int rc = StartThreads();
  if (rc != 0) {
    StopThreads();
    return rc;
  }
  started_ = true;
  return TARNEL_OK;
}

int CTarnelMgr::Stop() {
  if (started_) {
    StopThreads();
    started_ = false;
  }
  return TARNEL_OK;
}

int CTarnelMgr::StartThreads() {
  const unsigned processors = options_.processorCount != 0 ? options_.processorCount : UsableProcessors();
  const unsigned count = std::min(2 * processors, kMaxWorkers);
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
  // The program's signals go to the program's threads, whose handler may end the program.
  const compat::AsyncSignalsBlocked quiet;
  int index = 0;
  for (unsigned i = 0; i < count; ++i, ++index) {
    if (index == options_.failThreadAt) return TARNEL_ERR_THREAD;
    try {
      workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::exception&) {
      return TARNEL_ERR_THREAD;
    }
  }
  stopEvent_.Reset();
  if (index == options_.failThreadAt) return TARNEL_ERR_THREAD;
  try {
    monitor_ = std::thread([this] { MonitorLoop(); });
  } catch (const std::exception&) {
    return TARNEL_ERR_THREAD;
  }
  return TARNEL_OK;
}

void CTarnelMgr::StopThreads() {
  if (monitor_.joinable()) {
    stopEvent_.Set();
    monitor_.join();
  }
  if (io_) {
    work_.reset();
    io_->stop();
  }
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void CTarnelMgr::WorkerLoop() {
  PoolThreadScope scope(this);
  // Handlers catch what they call; this only keeps a stray exception from ending the process.
  for (;;) {
    try {
      io_->run();
      return;
    } catch (...) {
    }
  }
}

void CTarnelMgr::MonitorLoop() {
  PoolThreadScope scope(this);
  while (!stopEvent_.Wait(options_.monitorPeriodMs)) MonitorPass();
}

void CTarnelMgr::MonitorPass() {
  PoolThreadScope scope(this);
  // Taken out of the sets under their locks, released after them: the release callback is the
  // caller's, and may wait on a lock of its own whose holder is calling into the pool.
  std::vector<SockCtxt*> released;
  {
    std::lock_guard<std::recursive_mutex> lock(listenLock_);
    for (auto it = listenSet_.begin(); it != listenSet_.end();) {
      SockCtxt* c = *it;
      if (IsFreeUsed(c) && c->pendingAccepts.load() == 0) {
        released.push_back(c);
        it = listenSet_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(connLock_);
    for (auto it = connSet_.begin(); it != connSet_.end();) {
      SockCtxt* c = *it;
      if (IsFreeUsed(c)) {
        released.push_back(c);
        it = connSet_.erase(it);
        continue;
      }
      ++it;
      std::lock_guard<std::mutex> cl(c->lock);
      const std::uint32_t timeout = c->recvTimeout.load();
      if (!c->closing.load() && timeout != 0 && IsTickElapsed(c->lastRecvTime.load(), timeout)) c->closing = true;
      if (SendStalledLocked(c))
        HardCloseLocked(c);
      else if (c->closing.load())
        GracefulCloseLocked(c);
    }
  }
  for (SockCtxt* c : released) {
    Release(c);
    contexts_->Put(c);
  }
}

void CTarnelMgr::Release(SockCtxt* c) {
  CallbackPair<ConnFreeConnectCB> cb;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    c->CloseSocketLocked();
    c->state = kStateReleased;
    ++c->generation;
    cb = c->freeCB;
  }
  if (cb.fn != nullptr) cb.fn(cb.user);
}

SockCtxt* CTarnelMgr::TakeContext() {
  SockCtxt* c = contexts_->Get();
  if (c != nullptr) c->Reset();
  return c;
}

NetIoBuf* CTarnelMgr::TakeBuffer() {
  NetIoBuf* b = buffers_->Get();
  if (b != nullptr) b->Reset();
  return b;
}

SockCtxt* CTarnelMgr::Ctx(ConnHandle handle) const {
  auto* c = static_cast<SockCtxt*>(handle);
  return c != nullptr && contexts_->IsHandedOut(c) ? c : nullptr;
}

NetIoBuf* CTarnelMgr::Buf(void* record) const {
  auto* b = static_cast<NetIoBuf*>(record);
  return b != nullptr && buffers_->IsHandedOut(b) ? b : nullptr;
}

void CTarnelMgr::InsertListen(SockCtxt* c) {
  std::lock_guard<std::recursive_mutex> lock(listenLock_);
  listenSet_.insert(c);
}

void CTarnelMgr::InsertConnection(SockCtxt* c) {
  std::lock_guard<std::recursive_mutex> lock(connLock_);
  connSet_.insert(c);
}

bool CTarnelMgr::IsWatched(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  std::lock_guard<std::recursive_mutex> lock(connLock_);
  return c != nullptr && connSet_.count(c) != 0;
}

namespace {

std::atomic<CTarnelMgr*> g_manager{nullptr};

MgrOptions& Options() {
  static MgrOptions options;
  return options;
}

}  // namespace

CTarnelMgr* Instance() { return g_manager.load(std::memory_order_acquire); }

MgrOptions& NextStartOptions() { return Options(); }

int StartInstance(std::uint32_t contextGrowCount, std::uint32_t bufferGrowCount) {
  if (Instance() != nullptr) return TARNEL_ERR_STARTED;
  auto manager = std::make_unique<CTarnelMgr>(Options());
  const int rc = manager->Start(contextGrowCount, bufferGrowCount);
  if (rc != 0) return rc;
  g_manager.store(manager.release(), std::memory_order_release);
  return TARNEL_OK;
}

int StopInstance() {
  // From a callback of the pool's own threads the stop would join the thread it runs on and
  // destroy the manager under the handler that called it.
  CTarnelMgr* running = Instance();
  if (running != nullptr && g_poolThreadOf == running) return TARNEL_ERR_THREAD;
  CTarnelMgr* manager = g_manager.exchange(nullptr, std::memory_order_acq_rel);
  if (manager == nullptr) return TARNEL_ERR_NOT_STARTED;
  delete manager;
  return TARNEL_OK;
}

}  // namespace tarnel
