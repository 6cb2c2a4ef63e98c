// Events and the 32-bit millisecond tick of the platform.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "compat/Platform.h"

namespace compat {

// A Windows-style event: manual reset stays signalled until Reset; auto reset releases one waiter.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false)
      : manual_(manualReset), signalled_(initialState) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when signalled within the time (INFINITE waits for ever; 0 only tests).
  bool Wait(std::uint32_t ms);
  bool IsSet() const;

 private:
  const bool manual_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool signalled_;
};

// While it lives, the calling thread takes none of the process's asynchronous signals (a kill's
// SIGTERM, a terminal's SIGINT, ...), and a thread started meanwhile keeps that for good. Libraries
// start their threads under one: a program's handler, which may end the program, then runs on one of
// the program's own threads, never on a library thread that the exit's unload would wait for. Faults
// and SIGABRT stay with the thread that raises them.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The calls of a library's exports under way, for the library's clean-up at a program's exit: the
// program's other threads may still call in (an exit from a signal handler, or a thread the program
// left running). The clean-up closes the gate to new calls, which then find nothing, and waits for the
// calls under way before it frees what they use. A call under way on the closing thread itself (one
// that an exit interrupted) never returns and is not waited for. Every member is trivially
// destructible, so a gate at namespace scope stays usable for the calls that come after the exit has
// destroyed the library's objects. One gate to a module: the count of the thread's own calls is the
// module's.
class CallGate {
 public:
  // False once the gate is closed: the call must not touch the library.
  bool Enter();
  void Leave();
  // No call enters any more.
  void Close();
  bool IsClosed() const { return !open_.load(); }
  // Until every call under way on another thread has left.
  void WaitForCalls();
  // The same, for at most `bound`; false when a call was still under way then.
  bool WaitForCalls(std::chrono::milliseconds bound);

 private:
  void Left();
  int Others() const;

  std::atomic<bool> open_{true};
  std::atomic<int> inside_{0};
};

// Milliseconds of the monotonic clock as a 32-bit count that wraps like the Windows counter
// (every 49.7 days). Tests replace the source or start the count near the wrap.
std::uint32_t GetTickCount();
std::uint64_t GetTickCount64();

using TickSource = std::function<std::uint32_t()>;
// Replaces the tick source for the whole process; an empty function restores the clock.
void SetTickSource(TickSource source);
// Shifts the clock so that the next reading is `start` (e.g. 0xFFFFF000 to cross the wrap soon).
// The environment variable OSTREL_TICK_START (decimal or 0x hex) does the same at start-up.
void StartTickAt(std::uint32_t start);

// A hand-driven tick source for tests: install() makes it the process source.
class ManualTick {
 public:
  explicit ManualTick(std::uint32_t start = 0) : now_(start) {}
  ~ManualTick() { SetTickSource({}); }
  void Install() {
    SetTickSource([this] { return now_.load(); });
  }
  void Advance(std::uint32_t ms) { now_ += ms; }
  void Set(std::uint32_t t) { now_ = t; }
  std::uint32_t Now() const { return now_; }

 private:
  std::atomic<std::uint32_t> now_;
};

void Sleep(std::uint32_t ms);

}  // namespace compat
