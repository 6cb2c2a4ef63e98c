// The library's process-wide objects: each made on first use and deleted only by the library's
// unload, after the pool whose workers call into it has stopped. A static object would be
// destroyed at an order of the toolchain's choosing, possibly while a worker still reaches it.
#pragma once

#include <atomic>
#include <mutex>

#include "compat/Sync.h"

template <typename T>
class LibraryInstance {
 public:
  static T& Get() {
    T* p = instance_.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard<std::mutex> lock(lock_);
    p = instance_.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new T();
      instance_.store(p, std::memory_order_release);
    }
    return *p;
  }
  // Null when it was never made.
  static T* Existing() { return instance_.load(std::memory_order_acquire); }
  static void Delete() {
    std::lock_guard<std::mutex> lock(lock_);
    delete instance_.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  static inline std::atomic<T*> instance_{nullptr};
  static inline std::mutex lock_;
};

// The calls of the library's exports under way: every export enters the gate, and the unload closes it
// before it stops or frees anything. Never destroyed: a call after the exit's clean-up is refused.
inline compat::CallGate& LibraryCalls() {
  static compat::CallGate calls;
  return calls;
}
