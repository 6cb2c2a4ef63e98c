/*
 * Checks that the guard gives back exactly what it took and that the lock is re-entrant for its
 * owner and closed to other threads. The owner could simply enter again, so a second thread probes
 * the lock: it must miss it for 50 ms while it is held and get it after the release.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Sync.h"

namespace {

// Another thread that tries to take the lock; Acquired tells whether it got it in time.
class Contender {
 public:
  explicit Contender(CMutexLock& lock)
      : thread_([this, &lock] {
          lock.Lock();
          got_.Set();
          lock.Unlock();
        }) {}
  // The lock must be free by now, or this join never returns.
  ~Contender() { thread_.join(); }
  bool Acquired(std::uint32_t ms) { return got_.Wait(ms); }

 private:
  // Declared before thread_ because members are built in this order and the new thread may set the
  // event at once.
  compat::Event got_;
  std::thread thread_;
};

TEST(AutoLock, NullOrEmptyGuardDoesNothing) {
  CAutoLock none;
  none.Unlock();
  CAutoLock null(nullptr);
  null.Unlock();
  null.Unlock();
}

// The test holds one level itself, so a guard that releases more than it took frees the lock.
TEST(AutoLock, ReleasesExactlyOnce) {
  struct Case {
    const char* name;
    int earlyReleases;
  };
  for (const Case c : {Case{"end of block", 0}, Case{"early release", 1}, Case{"released twice", 2}}) {
    SCOPED_TRACE(c.name);
    CMutexLock lock;
    lock.Lock();
    {
      CAutoLock guard(&lock);
      for (int i = 0; i < c.earlyReleases; ++i) guard.Unlock();
    }
    Contender other(lock);
    EXPECT_FALSE(other.Acquired(50));
    lock.Unlock();
    EXPECT_TRUE(other.Acquired(INFINITE));
  }
}

TEST(AutoLock, HoldsUntilReleased) {
  CMutexLock lock;
  CAutoLock guard(&lock);
  Contender other(lock);
  EXPECT_FALSE(other.Acquired(50));
  guard.Unlock();
  EXPECT_TRUE(other.Acquired(INFINITE));
}

TEST(MutexLock, OwnerMayEnterAgain) {
  CMutexLock lock;
  lock.Lock();
  {
    CAutoLock inner(&lock);
  }
  Contender other(lock);
  EXPECT_FALSE(other.Acquired(50));
  lock.Unlock();
  EXPECT_TRUE(other.Acquired(INFINITE));
}

TEST(MutexLock, GuardsSharedCounter) {
  CMutexLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CAutoLock guard(&lock);
        // A plain long: unguarded increments from the four threads could be lost and the sum fall
        // short of 4 * 10000.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(40000, counter);
}

}  // namespace
