#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/ThreadBase.h"
#include "compat/Sync.h"
#include "compat/Trace.h"

namespace {

// A routine that polls its stop signal from inside, as the engine's workers do.
struct Poller {
  CThreadBase* thread = nullptr;
  compat::Event started;
  compat::Event finished;
  std::atomic<int> rounds{0};
};

DWORD PollRoutine(void* user) {
  auto* p = static_cast<Poller*>(user);
  p->started.Set();
  while (!p->thread->WaitForStop(5)) ++p->rounds;
  p->finished.Set();
  return 7;
}

// A routine that ignores the stop signal until the test releases it. Its thread is never joined,
// so its state is never destroyed.
struct Laggard {
  CThreadBase* thread = nullptr;
  bool checkStop = false;
  compat::Event started;
  compat::Event release;
  compat::Event finished;
  std::atomic<int> sawStop{-1};
};

DWORD LagRoutine(void* user) {
  auto* l = static_cast<Laggard*>(user);
  l->started.Set();
  l->release.Wait(INFINITE);
  if (l->checkStop) l->sawStop = l->thread->WaitForStop(0);
  l->finished.Set();
  return 0;
}

TEST(ThreadBase, RoutineRunsUntilStopped) {
  CThreadBase thread;
  Poller poller;
  poller.thread = &thread;
  EXPECT_EQ(0, thread.WaitForStop(0));
  ASSERT_EQ(1, thread.StartThread(PollRoutine, &poller));
  poller.started.Wait(INFINITE);
  EXPECT_EQ(0, thread.StartThread(PollRoutine, &poller));
  EXPECT_FALSE(poller.finished.Wait(20));
  EXPECT_EQ(1, thread.StopThread(static_cast<int>(INFINITE)));
  EXPECT_TRUE(poller.finished.IsSet());
  EXPECT_EQ(0, thread.StopThread(0));
}

TEST(ThreadBase, StopWithoutStartReturnsZero) {
  CThreadBase thread;
  EXPECT_EQ(0, thread.StopThread(0));
  EXPECT_EQ(0, thread.StopThread(-1));
}

// Without a routine the virtual Run is the body; a thread that ended on its own still counts as
// started until it is stopped.
TEST(ThreadBase, BaseRunEndsAtOnceButNeedsStop) {
  CThreadBase thread;
  ASSERT_EQ(1, thread.StartThread());
  compat::Sleep(20);
  EXPECT_EQ(0, thread.StartThread());
  EXPECT_EQ(1, thread.StopThread(1000));
  EXPECT_EQ(1, thread.StartThread());
  EXPECT_EQ(1, thread.StopThread(1000));
}

class Worker : public CThreadBase {
 public:
  ~Worker() override { StopThread(-1); }
  compat::Event started;
  std::atomic<bool> sawStop{false};

 protected:
  DWORD Run() override {
    started.Set();
    sawStop = WaitForStop(-1) != 0;
    return 0;
  }
};

TEST(ThreadBase, OverriddenRunStopsWithItsOwner) {
  auto worker = std::make_unique<Worker>();
  ASSERT_EQ(1, worker->StartThread());
  worker->started.Wait(INFINITE);
  EXPECT_EQ(0, worker->WaitForStop(0));
  EXPECT_EQ(1, worker->StopThread(-1));
  EXPECT_TRUE(worker->sawStop);
  ASSERT_EQ(1, worker->StartThread());
  worker->started.Wait(INFINITE);
  worker.reset();  // the derived destructor stops it
}

TEST(ThreadBase, DestructorStopsAndJoinsRunningThread) {
  Poller poller;
  {
    CThreadBase thread;
    poller.thread = &thread;
    ASSERT_EQ(1, thread.StartThread(PollRoutine, &poller));
    poller.started.Wait(INFINITE);
  }
  EXPECT_TRUE(poller.finished.IsSet());
}

// Stopping from inside its own run must neither wait for itself nor fail.
struct SelfStopper {
  CThreadBase* thread = nullptr;
  std::atomic<int> result{-1};
  compat::Event done;
};

DWORD SelfStopRoutine(void* user) {
  auto* s = static_cast<SelfStopper*>(user);
  s->result = s->thread->StopThread(-1);
  s->done.Set();
  return 0;
}

TEST(ThreadBase, StopFromInsideItsOwnRun) {
  static SelfStopper& stopper = *new SelfStopper;  // its thread is never joined
  CThreadBase thread;
  stopper.thread = &thread;
  ASSERT_EQ(1, thread.StartThread(SelfStopRoutine, &stopper));
  ASSERT_TRUE(stopper.done.Wait(5000));
  EXPECT_EQ(1, stopper.result);
  EXPECT_EQ(0, thread.StopThread(0));
}

// A Run that outlives a timed-out stop still runs on its object, so the object waits for it.
struct LateRunSignals {
  compat::Event started;
  compat::Event release;
  compat::Event finished;
};

class LateWorker : public CThreadBase {
 public:
  explicit LateWorker(LateRunSignals* signals) : signals_(signals) {}

 protected:
  DWORD Run() override {
    LateRunSignals* signals = signals_;
    signals->started.Set();
    signals->release.Wait(INFINITE);
    signals->finished.Set();
    return 0;
  }

 private:
  LateRunSignals* const signals_;
};

TEST(ThreadBase, DestructorWaitsForLateRun) {
  static LateRunSignals& signals = *new LateRunSignals;  // its thread is never joined
  auto worker = std::make_unique<LateWorker>(&signals);
  ASSERT_EQ(1, worker->StartThread());
  signals.started.Wait(INFINITE);
  EXPECT_EQ(1, worker->StopThread(10));
  compat::Event destroyed;
  std::thread destroyer([&] {
    worker.reset();
    destroyed.Set();
  });
  EXPECT_FALSE(destroyed.Wait(30));
  signals.release.Set();
  destroyer.join();
  EXPECT_TRUE(signals.finished.IsSet());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stop that runs out of time leaves the late thread alone: the object is reusable at once, the
// late thread keeps its own stop signal, and neither a restart nor destroying the object disturbs it.
TEST(ThreadBase, StopTimeOutLeavesLateThreadAlone) {
  static Laggard& first = *new Laggard;
  static Laggard& second = *new Laggard;
  const std::string trace = ::testing::TempDir() + "thread-trace-" + std::to_string(getpid()) + ".txt";
  std::remove(trace.c_str());
  compat::SetTraceTarget(trace.c_str());

  auto thread = std::make_unique<CThreadBase>();
  first.thread = thread.get();
  first.checkStop = true;
  ASSERT_EQ(1, thread->StartThread(LagRoutine, &first));
  first.started.Wait(INFINITE);
  EXPECT_EQ(1, thread->StopThread(30));
  EXPECT_FALSE(first.finished.IsSet());
  EXPECT_EQ(0, thread->StopThread(30));
  EXPECT_NE(std::string::npos, ReadFile(trace).find("did not stop"));

  Poller poller;
  poller.thread = thread.get();
  ASSERT_EQ(1, thread->StartThread(PollRoutine, &poller));
  poller.started.Wait(INFINITE);
  first.release.Set();
  ASSERT_TRUE(first.finished.Wait(5000));
  EXPECT_EQ(1, first.sawStop) << "the restart cleared the late thread's stop signal";
  EXPECT_FALSE(poller.finished.Wait(20)) << "the old stop signal reached the new run";
  EXPECT_EQ(1, thread->StopThread(-1));
  EXPECT_TRUE(poller.finished.IsSet());

  // Late again, then a new run, then the object goes while the late thread still runs.
  second.thread = thread.get();
  ASSERT_EQ(1, thread->StartThread(LagRoutine, &second));
  second.started.Wait(INFINITE);
  EXPECT_EQ(1, thread->StopThread(10));
  Poller last;
  last.thread = thread.get();
  ASSERT_EQ(1, thread->StartThread(PollRoutine, &last));
  last.started.Wait(INFINITE);
  thread.reset();
  EXPECT_TRUE(last.finished.IsSet());
  EXPECT_FALSE(second.finished.IsSet());
  second.release.Set();
  EXPECT_TRUE(second.finished.Wait(5000));

  compat::SetTraceTarget("");
  std::remove(trace.c_str());
}

}  // namespace
