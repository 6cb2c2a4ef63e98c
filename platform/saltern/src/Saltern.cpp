// The pool. One lock guards every pool's state; Run is always called without it. Pools and their
// entries are shared: a removal waiting for a Run, or a worker finishing one, keeps what it looks at
// alive while a stop forgets it.
#include "saltern/Saltern.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compat/Sync.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPassGap = std::chrono::milliseconds(10);
constexpr int kMaxThreads = 64;

struct Entry {
  CSalternThreadBase* object = nullptr;
  std::uint64_t lastPass = 0;  // the pass that called it last
  bool running = false;
  bool removed = false;
  bool removedInRun = false;  // removed from inside its own Run: the worker drops the entry
};

struct Pool {
  std::condition_variable cv;  // work, a wake, a stop, the end of a Run
  std::vector<std::shared_ptr<Entry>> entries;
  std::uint64_t pass = 1;
  bool passDone = false;  // every object called in this pass and none running
  Clock::time_point nextPass;
  bool wake = false;
  bool stop = false;
  int leaving = 0;  // entries removed inside their Run that have not returned yet
  std::vector<std::thread> threads;
};

struct State {
  std::mutex lock;
  std::unordered_map<Pool*, std::shared_ptr<Pool>> pools;
  std::unordered_map<CSalternThreadBase*, std::shared_ptr<Pool>> objects;
};

// Never destroyed: a pool still running when the library unloads must not find it gone.
State& S() {
  static State* state = new State();
  return *state;
}

thread_local CSalternThreadBase* t_inRun = nullptr;
thread_local Pool* t_pool = nullptr;

void DropEntry(Pool& pool, const Entry* entry) {
  auto& v = pool.entries;
  v.erase(std::remove_if(v.begin(), v.end(), [entry](const auto& e) { return e.get() == entry; }), v.end());
}

// An object removed inside its Run may be added again before that Run returns; its new entry waits.
bool StillLeaving(const Pool& pool, const CSalternThreadBase* object) {
  if (pool.leaving == 0) return false;
  return std::any_of(pool.entries.begin(), pool.entries.end(),
                     [object](const auto& e) { return e->removedInRun && e->object == object; });
}

std::shared_ptr<Entry> NextDue(Pool& pool) {
  for (const auto& e : pool.entries) {
    if (!e->running && !e->removed && e->lastPass < pool.pass && !StillLeaving(pool, e->object)) return e;
  }
  return nullptr;
}

bool AnyRunning(const Pool& pool) {
  return std::any_of(pool.entries.begin(), pool.entries.end(), [](const auto& e) { return e->running; });
}

void Worker(std::shared_ptr<Pool> pool) {
  Pool& p = *pool;
  t_pool = &p;
  std::unique_lock<std::mutex> lock(S().lock);
  while (!p.stop) {
    if (std::shared_ptr<Entry> e = NextDue(p)) {
      e->running = true;
      e->lastPass = p.pass;
      p.passDone = false;
      CSalternThreadBase* object = e->object;
      lock.unlock();
      t_inRun = object;
      try {
        object->Run();
      } catch (...) {
      }
      t_inRun = nullptr;
      lock.lock();
      e->running = false;
      if (e->removedInRun) {
        DropEntry(p, e.get());
        --p.leaving;
      }
      p.cv.notify_all();
      continue;
    }
    if (p.entries.empty()) {
      p.cv.wait(lock, [&] { return p.stop || p.wake || !p.entries.empty(); });
      p.wake = false;
      continue;
    }
    if (AnyRunning(p)) {  // the pass ends when the others' Runs do
      p.cv.wait(lock);
      continue;
    }
    if (!p.passDone) {
      p.passDone = true;
      p.nextPass = Clock::now() + kPassGap;
    }
    if (p.wake || Clock::now() >= p.nextPass) {
      p.wake = false;
      p.passDone = false;
      ++p.pass;
      continue;
    }
    p.cv.wait_until(lock, p.nextPass);
  }
}

std::shared_ptr<Pool> FindLocked(SalternHandle handle) {
  auto it = S().pools.find(static_cast<Pool*>(handle));
  return it != S().pools.end() ? it->second : nullptr;
}

// Joins the pool's threads (leaving the calling one, when it is one of them, to end by itself)
// and forgets the pool and its objects.
void StopPool(const std::shared_ptr<Pool>& pool) {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(S().lock);
    pool->stop = true;
    threads.swap(pool->threads);
    pool->cv.notify_all();
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  std::lock_guard<std::mutex> lock(S().lock);
  for (const auto& e : pool->entries) {
    e->removed = true;
    S().objects.erase(e->object);
  }
  pool->entries.clear();
  S().pools.erase(pool.get());
}

}  // namespace

int WINAPI SALTERN_Initialize() noexcept { return 0; }

int WINAPI SALTERN_UnInitialize() noexcept {
  try {
    std::vector<std::shared_ptr<Pool>> pools;
    {
      std::lock_guard<std::mutex> lock(S().lock);
      for (const auto& [key, pool] : S().pools) pools.push_back(pool);
    }
    for (const auto& pool : pools) StopPool(pool);
  } catch (...) {
  }
  return 0;
}

SalternHandle WINAPI SALTERN_StartSaltern(int threadCount) noexcept {
  if (threadCount < 1) return nullptr;
  threadCount = std::min(threadCount, kMaxThreads);
  std::shared_ptr<Pool> pool;
  try {
    pool = std::make_shared<Pool>();
    {
      std::lock_guard<std::mutex> lock(S().lock);
      S().pools.emplace(pool.get(), pool);
      // The program's signals go to the program's threads, whose handler may end the program.
      const compat::AsyncSignalsBlocked quiet;
      for (int i = 0; i < threadCount; ++i) pool->threads.emplace_back(Worker, pool);
    }
    return pool.get();
  } catch (...) {
    if (pool) {
      try {
        StopPool(pool);
      } catch (...) {
      }
    }
    return nullptr;
  }
}

int WINAPI SALTERN_StopSaltern(SalternHandle handle) noexcept {
  try {
    std::shared_ptr<Pool> pool;
    {
      std::lock_guard<std::mutex> lock(S().lock);
      pool = FindLocked(handle);
    }
    if (!pool) return 1;
    StopPool(pool);
    return 0;
  } catch (...) {
    return 1;
  }
}

int WINAPI SALTERN_AddTPThread(SalternHandle handle, CSalternThreadBase* object) noexcept {
  try {
    std::lock_guard<std::mutex> lock(S().lock);
    std::shared_ptr<Pool> pool = FindLocked(handle);
    if (!pool || pool->stop || object == nullptr || S().objects.count(object) != 0) return 1;
    auto entry = std::make_shared<Entry>();
    entry->object = object;
    pool->entries.push_back(entry);
    S().objects.emplace(object, pool);
    pool->wake = true;
    pool->cv.notify_all();
    return 0;
  } catch (...) {
    return 1;
  }
}

int WINAPI SALTERN_DelTPThread(CSalternThreadBase* object) noexcept {
  try {
    std::unique_lock<std::mutex> lock(S().lock);
    auto it = S().objects.find(object);
    if (it == S().objects.end()) return 1;
    std::shared_ptr<Pool> pool = it->second;
    S().objects.erase(it);
    std::shared_ptr<Entry> entry;
    for (const auto& e : pool->entries) {
      if (e->object == object) entry = e;
    }
    if (!entry) return 0;
    entry->removed = true;
    if (entry->running && t_inRun == object && t_pool == pool.get()) {
      entry->removedInRun = true;
      ++pool->leaving;
      return 0;
    }
    pool->cv.wait(lock, [&] { return !entry->running; });
    DropEntry(*pool, entry.get());
    return 0;
  } catch (...) {
    return 1;
  }
}
