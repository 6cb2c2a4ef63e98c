// One worker thread with a stop signal: either a routine with a user value, or the virtual Run.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "compat/Platform.h"

using ThreadRoutine = DWORD (*)(void* userValue);

// Not thread-safe: one controlling thread starts and stops it. The worker sees only its stop signal
// (through WaitForStop) and its user value.
//
// A stop that runs out of time never kills the thread: the late thread is left to end on its own,
// keeping its own stop signal, routine and user value, and the object is idle at once. A late
// routine never touches the object again; its user value must outlive it.
// A class that overrides Run stops its thread in its own destructor (its Run uses its members);
// the base destructor stops and joins a thread that is still running, and waits for late Run
// threads, which still use the object (a restart while one is late runs Run twice at once).
class CThreadBase {
 public:
  CThreadBase();
  virtual ~CThreadBase();
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // 1 when a thread was created; 0 when one exists already (until StopThread, even after it has
  // returned on its own) or when creation failed. A null routine runs the virtual Run.
  int StartThread(ThreadRoutine routine = nullptr, void* userValue = nullptr);
  // 0 when no thread exists; otherwise signals the stop, waits up to the time-out (INFINITE or any
  // negative value waits for ever) and returns 1 with the object idle.
  int StopThread(int timeoutMs);
  // Non-zero when the stop is signalled within the time; 0 only tests. Inside the worker it reads
  // the worker's own run, also after the object has moved on to a newer run.
  int WaitForStop(int ms) const;

 protected:
  // Body used when no routine was given.
  virtual DWORD Run();

 private:
  struct RunState;

  static void ThreadProc(std::shared_ptr<RunState> run);
  static DWORD DoRun(RunState& run);

  // The run of the calling worker thread, so WaitForStop inside a run reads that run's signal.
  static thread_local RunState* currentRun_;

  std::thread thread_;
  // The current (or last) run; a fresh one per start, so a late thread keeps its own.
  std::shared_ptr<RunState> run_;
  // Late threads of the virtual Run: they still use this object, so the destructor waits for them.
  std::vector<std::shared_ptr<RunState>> lateRuns_;
};
