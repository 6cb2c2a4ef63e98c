// The lock that guards shared state everywhere, and its scoped guard.
#pragma once

#include <mutex>

// Re-entrant: the owning thread may lock again and must unlock as often.
class CMutexLock {
 public:
  CMutexLock() = default;
  virtual ~CMutexLock() = default;
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a CMutexLock for the length of a block. A null lock makes the guard do nothing.
class CAutoLock {
 public:
  CAutoLock() = default;
  explicit CAutoLock(CMutexLock* lock) : lock_(lock) {
    if (lock_) lock_->Lock();
  }
  virtual ~CAutoLock() { Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

  // Early release inside the block; later calls and the destructor then do nothing.
  void Unlock() {
    if (lock_) {
      lock_->Unlock();
      lock_ = nullptr;
    }
  }

 private:
  CMutexLock* lock_ = nullptr;
};
