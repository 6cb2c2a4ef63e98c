#include "base/ThreadBase.h"

#include <string>
#include <system_error>

#include "compat/Sync.h"
#include "compat/Trace.h"

// Everything one run needs, owned jointly by the object and the run's thread, so that a thread
// left running after a stop keeps a valid stop signal and never reaches into the object.
struct CThreadBase::RunState {
  compat::Event stop{true, false};
  compat::Event finished{true, false};
  // Opened once the object has recorded the thread, so a run that stops itself sees it recorded.
  compat::Event recorded{true, false};
  ThreadRoutine routine = nullptr;
  void* userValue = nullptr;
  CThreadBase* owner = nullptr;
  DWORD exitCode = 0;
};

thread_local CThreadBase::RunState* CThreadBase::currentRun_ = nullptr;

namespace {
std::uint32_t WaitTime(int ms) { return ms < 0 ? INFINITE : static_cast<std::uint32_t>(ms); }
}  // namespace

CThreadBase::CThreadBase() : run_(std::make_shared<RunState>()) {}

CThreadBase::~CThreadBase() {
  StopThread(-1);
  for (const auto& late : lateRuns_) late->finished.Wait(INFINITE);
}

DWORD CThreadBase::Run() { return 0; }

int CThreadBase::StartThread(ThreadRoutine routine, void* userValue) {
  if (thread_.joinable()) return 0;
  auto run = std::make_shared<RunState>();
  run->routine = routine;
  run->userValue = userValue;
  run->owner = this;
  try {
    const compat::AsyncSignalsBlocked quiet;  // the program's signals go to the program's threads
    thread_ = std::thread(&CThreadBase::ThreadProc, run);
  } catch (const std::system_error&) {
    return 0;
  }
  run_ = std::move(run);
  run_->recorded.Set();
  return 1;
}

int CThreadBase::StopThread(int timeoutMs) {
  if (!thread_.joinable()) return 0;
  const std::shared_ptr<RunState> run = run_;
  run->stop.Set();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from inside its own run: it cannot wait for itself, it ends when it returns.
    thread_.detach();
    return 1;
  }
  if (run->finished.Wait(WaitTime(timeoutMs))) {
    thread_.join();
    return 1;
  }
  thread_.detach();
  if (!run->routine) lateRuns_.push_back(run);
  std::erase_if(lateRuns_, [](const auto& late) { return late->finished.IsSet(); });
  compat::OutputDebugString(("CThreadBase: thread did not stop within " + std::to_string(timeoutMs) +
                             " ms; it is left to end on its own")
                                .c_str());
  return 1;
}

int CThreadBase::WaitForStop(int ms) const {
  RunState* run = currentRun_ && currentRun_->owner == this ? currentRun_ : run_.get();
  return run->stop.Wait(WaitTime(ms)) ? 1 : 0;
}

void CThreadBase::ThreadProc(std::shared_ptr<RunState> run) {
  run->recorded.Wait(INFINITE);
  currentRun_ = run.get();
  run->exitCode = DoRun(*run);
  currentRun_ = nullptr;
  run->finished.Set();
}

DWORD CThreadBase::DoRun(RunState& run) {
  if (run.routine) return run.routine(run.userValue);
  return run.owner->Run();
}
