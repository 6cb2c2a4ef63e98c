#include "compat/Sync.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "compat/NeverDestroyed.h"

namespace compat {

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(m_);
    signalled_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(m_);
  return signalled_;
}

bool Event::Wait(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_);
  auto ready = [this] { return signalled_; };
  bool ok;
  if (ms == 0) {
    // A plain test: a zero-length timed wait still enters the kernel, and worker loops test their
    // stop signal once per step.
    ok = signalled_;
  } else if (ms == INFINITE) {
    cv_.wait(lock, ready);
    ok = true;
  } else {
    ok = cv_.wait_for(lock, std::chrono::milliseconds(ms), ready);
  }
  if (ok && !manual_) signalled_ = false;
  return ok;
}

namespace {

thread_local int t_callsInside = 0;  // this thread's calls inside the module's gate

}  // namespace

bool CallGate::Enter() {
  inside_.fetch_add(1);
  if (!open_.load()) {
    Left();
    return false;
  }
  ++t_callsInside;
  return true;
}

void CallGate::Leave() {
  --t_callsInside;
  Left();
}

void CallGate::Left() {
  inside_.fetch_sub(1);
  if (!open_.load()) inside_.notify_all();
}

void CallGate::Close() { open_.store(false); }

int CallGate::Others() const { return inside_.load() - t_callsInside; }

void CallGate::WaitForCalls() {
  for (int n = inside_.load(); n > t_callsInside; n = inside_.load()) inside_.wait(n);
}

bool CallGate::WaitForCalls(std::chrono::milliseconds bound) {
  // An exit is the only waiter, once: a short sleep between looks costs nothing that matters.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Others() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

namespace {

std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

struct TickState {
  std::mutex m;
  TickSource source;
  std::atomic<bool> hasSource{false};
  std::atomic<std::uint32_t> offset{0};
  TickState() {
    if (const char* start = std::getenv("OSTREL_TICK_START")) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(start, &end, 0);
      if (end != start) offset = static_cast<std::uint32_t>(v - MonotonicMs());
    }
  }
};

// Never destroyed: every thread of a library reads the ticks until its unload, which an exit runs
// after the static objects made since its load are gone.
TickState& Ticks() {
  static NeverDestroyed<TickState> state;
  return state.get();
}

}  // namespace

std::uint32_t GetTickCount() {
  TickState& s = Ticks();
  if (s.hasSource.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.source) return s.source();
  }
  return static_cast<std::uint32_t>(MonotonicMs()) + s.offset.load(std::memory_order_relaxed);
}

std::uint64_t GetTickCount64() { return MonotonicMs(); }

void SetTickSource(TickSource source) {
  TickState& s = Ticks();
  std::lock_guard<std::mutex> lock(s.m);
  s.source = std::move(source);
  s.hasSource.store(static_cast<bool>(s.source), std::memory_order_release);
}

void StartTickAt(std::uint32_t start) {
  Ticks().offset = start - static_cast<std::uint32_t>(MonotonicMs());
}

void Sleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace compat
