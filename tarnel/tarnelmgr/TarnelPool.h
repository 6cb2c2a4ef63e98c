// An object pool that grows in batches, hands out the most recently returned element first and
// trims its free list back to a keep count at most once every 300000 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_set>

#include "compat/Sync.h"

namespace tarnel {

// The tick test of the base library: after the 32-bit counter wrapped, the gap is now - last - 1.
inline bool IsTickElapsedAt(std::uint32_t last, std::uint32_t now, std::uint32_t intervalMs) {
  const std::uint32_t elapsed = now >= last ? now - last : now - last - 1u;
  return elapsed >= intervalMs;
}
inline bool IsTickElapsed(std::uint32_t last, std::uint32_t intervalMs) {
  return IsTickElapsedAt(last, compat::GetTickCount(), intervalMs);
}

constexpr std::uint32_t kPoolTrimIntervalMs = 300000;

// Elements carry the pool's own mark of whether they are handed out, so that a stray second Put
// cannot put one element twice on the free list.
struct PoolElement {
  bool handedOut = false;
};

template <typename T>
class CTarnelPool {
 public:
  using Maker = std::function<T*()>;

  CTarnelPool(std::uint32_t growCount, std::uint32_t keepCount, Maker maker = [] { return new T(); },
              std::size_t limit = 0)
      : grow_(growCount), keep_(keepCount), maker_(std::move(maker)), limit_(limit) {
    Grow(grow_);
    lastShrink_ = compat::GetTickCount();
  }
  virtual ~CTarnelPool() {
    std::lock_guard<std::mutex> lock(m_);
    for (T* element : all_) delete element;
    all_.clear();
    free_.clear();
  }
  CTarnelPool(const CTarnelPool&) = delete;
  CTarnelPool& operator=(const CTarnelPool&) = delete;

  T* Get() {
    std::lock_guard<std::mutex> lock(m_);
    if (free_.empty()) GrowLocked(grow_);
    if (free_.empty()) return nullptr;
    T* element = free_.front();
    free_.pop_front();
    element->handedOut = true;
    return element;
  }

  // False when the element is not one of ours or is already free; nothing changes then.
  bool Put(T* element) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (element == nullptr || !element->handedOut || all_.count(element) == 0) return false;
      element->handedOut = false;
      free_.push_front(element);
    }
    std::uint32_t last = lastShrink_.load(std::memory_order_relaxed);
    if (IsTickElapsed(last, kPoolTrimIntervalMs)) {
      Shrink(keep_);
      lastShrink_.store(compat::GetTickCount(), std::memory_order_relaxed);
    }
    return true;
  }

  void Grow(std::uint32_t n) {
    std::lock_guard<std::mutex> lock(m_);
    GrowLocked(n);
  }

  void Shrink(std::uint32_t keep) {
    std::lock_guard<std::mutex> lock(m_);
    while (free_.size() > keep) {
      T* element = free_.front();
      free_.pop_front();
      all_.erase(element);
      delete element;
    }
  }

  // True for an element of this pool that is handed out (a live handle or a lent buffer).
  bool IsHandedOut(const T* element) const {
    std::lock_guard<std::mutex> lock(m_);
    auto it = all_.find(const_cast<T*>(element));
    return it != all_.end() && (*it)->handedOut;
  }

  std::size_t FreeCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return free_.size();
  }
  std::size_t TotalCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return all_.size();
  }
  std::uint32_t GrowCount() const { return grow_; }
  std::uint32_t KeepCount() const { return keep_; }

 private:
  void GrowLocked(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (limit_ != 0 && all_.size() >= limit_) return;
      T* element = nullptr;
      try {
        element = maker_();
      } catch (const std::exception&) {
        element = nullptr;
      }
      if (element == nullptr) continue;
      all_.insert(element);
      free_.push_back(element);
    }
  }

  mutable std::mutex m_;
  std::unordered_set<T*> all_;  // every export checks its handle or buffer here: no tree walk
  std::deque<T*> free_;
  const std::uint32_t grow_;
  const std::uint32_t keep_;
  Maker maker_;
  const std::size_t limit_;  // test hook: the most elements the pool may hold; 0 none
  std::atomic<std::uint32_t> lastShrink_{0};
};

}  // namespace tarnel
