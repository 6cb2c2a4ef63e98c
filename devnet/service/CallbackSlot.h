// One registered application callback: the (function, user value) pair is replaced as one unit, so
// a call never mixes two registrations, and a registration may come while devices are served.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Marks the thread as running one of the application's callbacks for as long as it lives. The
// callbacks run on the library's own threads: a call back into the library that would stop them
// cannot wait for the thread it runs on, so such calls ask Active() first. A plain int, so the
// thread-local variable leaves nothing for thread exit that would keep the library loaded.
class AppCallbackScope {
 public:
  AppCallbackScope() { ++Depth(); }
  ~AppCallbackScope() { --Depth(); }
  AppCallbackScope(const AppCallbackScope&) = delete;
  AppCallbackScope& operator=(const AppCallbackScope&) = delete;
  static bool Active() { return Depth() > 0; }

 private:
  static int& Depth() {
    static thread_local int depth = 0;
    return depth;
  }
};

template <typename Fn>
class CallbackSlot {
 public:
  struct Pair {
    Fn fn;
    void* user;
  };

  void Set(void* user, Fn fn) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& p : pairs_) {
      if (p->fn == fn && p->user == user) {
        current_.store(p.get(), std::memory_order_release);
        return;
      }
    }
    pairs_.push_back(std::make_unique<Pair>(Pair{fn, user}));
    current_.store(pairs_.back().get(), std::memory_order_release);
  }

  // fn(args..., user), or `otherwise` when no function is registered.
  template <typename R, typename... Args>
  R Call(R otherwise, Args&&... args) const {
    const Pair* p = current_.load(std::memory_order_acquire);
    if (p == nullptr || p->fn == nullptr) return otherwise;
    AppCallbackScope scope;
    return p->fn(std::forward<Args>(args)..., p->user);
  }
  template <typename... Args>
  void Notify(Args&&... args) const {
    const Pair* p = current_.load(std::memory_order_acquire);
    if (p == nullptr || p->fn == nullptr) return;
    AppCallbackScope scope;
    p->fn(std::forward<Args>(args)..., p->user);
  }

  Fn Function() const {
    const Pair* p = current_.load(std::memory_order_acquire);
    return p != nullptr ? p->fn : nullptr;
  }

 private:
  std::atomic<const Pair*> current_{nullptr};
  std::mutex lock_;
  // Every distinct pair registered so far: a call on another thread may still be using an old one.
  // They go with the slot, at the library's unload.
  std::vector<std::unique_ptr<Pair>> pairs_;
};
