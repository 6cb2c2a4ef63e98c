// One registered application callback: the (function, user value) pair is replaced as one unit, so
// a call never mixes two registrations, and a registration may come while devices are served.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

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

// A registration replaces the earlier pair. A call holds the pair it started with until it
// returns, so a registration on another thread (or from inside the call) never frees it under the
// call, and nothing is kept of a pair that no call holds. The lock guards only the copy of the
// pointer, never the call: libstdc++'s atomic shared_ptr releases its inner lock with relaxed order,
// which leaves a registration and a call unordered.
template <typename Fn>
class CallbackSlot {
 public:
  struct Pair {
    Fn fn;
    void* user;
  };

  // A null function switches the callback off.
  void Set(void* user, Fn fn) {
    std::shared_ptr<const Pair> next = fn != nullptr ? std::make_shared<const Pair>(Pair{fn, user}) : nullptr;
    {
      std::lock_guard<std::mutex> lock(m_);
      current_.swap(next);
    }
    // The replaced pair goes here, outside the lock, unless a call still holds it.
  }

  // fn(args..., user), or `otherwise` when no function is registered.
  template <typename R, typename... Args>
  R Call(R otherwise, Args&&... args) const {
    const std::shared_ptr<const Pair> p = Current();
    if (!p) return otherwise;
    AppCallbackScope scope;
    return p->fn(std::forward<Args>(args)..., p->user);
  }
  template <typename... Args>
  void Notify(Args&&... args) const {
    const std::shared_ptr<const Pair> p = Current();
    if (!p) return;
    AppCallbackScope scope;
    p->fn(std::forward<Args>(args)..., p->user);
  }

  Fn Function() const {
    const std::shared_ptr<const Pair> p = Current();
    return p ? p->fn : nullptr;
  }
  // The pair a call would use now, held for as long as the caller keeps it; null when none is set.
  std::shared_ptr<const Pair> Current() const {
    std::lock_guard<std::mutex> lock(m_);
    return current_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const Pair> current_;
};
