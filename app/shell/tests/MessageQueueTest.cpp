// The program's message queue: order across threads, what becomes of payloads nobody receives,
// sends from workers (also while the UI thread joins them), and the hook the libraries post through.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "AppTestKit.h"
#include "compat/Message.h"
#include "shell/MessageQueue.h"

namespace {

using apptest::RunUntil;

// Counts its live copies, so a payload that is never delivered can be seen to go.
struct Counted {
  static inline std::atomic<int> live{0};
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& other) : value(other.value) { ++live; }
  Counted(Counted&& other) noexcept : value(other.value) { ++live; }
  ~Counted() { --live; }
  int value;
};

struct Seen {
  std::uint32_t number;
  std::uintptr_t wparam;
  std::intptr_t lparam;
  int payload;  // the Counted's value (also behind a unique_ptr), -1 without one
};

// Keeps what reaches it and answers twice the wparam.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<MessageQueue> queue)
      : receiver_(std::move(queue), [this](Message& message) {
          int payload = -1;
          if (const Counted* c = message.payload.Get<Counted>()) payload = c->value;
          if (auto* owned = message.payload.Get<std::unique_ptr<Counted>>()) payload = (*owned)->value;
          seen.push_back({message.number, message.wparam, message.lparam, payload});
          return static_cast<std::intptr_t>(message.wparam * 2);
        }) {}
  MsgWindow Handle() const { return receiver_.Handle(); }

  std::vector<Seen> seen;

 private:
  MessageReceiver receiver_;
};

class MessageQueueTest : public ::testing::Test {
 protected:
  ~MessageQueueTest() override { EXPECT_EQ(Counted::live, 0); }
  // Waits, without handling anything, until a worker's message is queued.
  void WaitPending(std::size_t count) {
    while (queue->Pending() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  apptest::ScopedQueue scoped;
  std::shared_ptr<MessageQueue>& queue = scoped.queue;
};

TEST_F(MessageQueueTest, FifoAcrossThreads) {
  Recorder recorder(queue);
  // Four threads take turns, so the posting order is known across them.
  constexpr int kThreads = 4, kRounds = 25;
  std::mutex m;
  std::condition_variable turnTaken;
  int turn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_lock lock(m);
        turnTaken.wait(lock, [&] { return turn % kThreads == t; });
        EXPECT_EQ(queue->Post(recorder.Handle(), {1, static_cast<std::uintptr_t>(t), turn, {}}), 1);
        ++turn;
        turnTaken.notify_all();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(RunUntil([&] { return recorder.seen.size() == kThreads * kRounds; }));
  for (int i = 0; i < kThreads * kRounds; ++i) {
    EXPECT_EQ(recorder.seen[i].lparam, i);
    EXPECT_EQ(recorder.seen[i].wparam, static_cast<std::uintptr_t>(i % kThreads));
  }
}

TEST_F(MessageQueueTest, PayloadsNobodyReceivesAreFreed) {
  MsgWindow gone = nullptr;
  {
    Recorder recorder(queue);
    gone = recorder.Handle();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(queue->Post(gone, {1, 0, 0, Counted(i)}), 1);
    EXPECT_EQ(queue->Post(gone, {1, 0, 0, std::make_unique<Counted>(9)}), 1);
    EXPECT_EQ(Counted::live, 4);
  }
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(queue->Pending(), 0u);

  // Unknown windows: one that went, one that never was, none.
  for (MsgWindow window : {gone, reinterpret_cast<MsgWindow>(0x7fff0001), static_cast<MsgWindow>(nullptr)}) {
    EXPECT_EQ(queue->Post(window, {1, 0, 0, Counted(1)}), 0);
    EXPECT_EQ(queue->Send(window, {1, 5, 0, Counted(1)}), 0);
  }
  EXPECT_EQ(Counted::live, 0);

  // A closed queue drops what it holds and takes nothing more.
  Recorder recorder(queue);
  EXPECT_EQ(queue->Post(recorder.Handle(), {1, 0, 0, Counted(1)}), 1);
  queue->Close();
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(queue->Post(recorder.Handle(), {1, 0, 0, Counted(1)}), 0);
  EXPECT_EQ(queue->Send(recorder.Handle(), {1, 5, 0, {}}), 0);
  apptest::DrainQueue();
  EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(MessageQueueTest, MovableValuesTravelWithTheMessage) {
  Recorder recorder(queue);
  ASSERT_EQ(queue->Post(recorder.Handle(), {7, 1, -2, std::make_unique<Counted>(11)}), 1);
  ASSERT_EQ(queue->Post(recorder.Handle(), {8, 3, -4, Counted(12)}), 1);
  ASSERT_TRUE(RunUntil([&] { return recorder.seen.size() == 2; }));
  EXPECT_EQ(recorder.seen[0].payload, 11);
  EXPECT_EQ(recorder.seen[0].lparam, -2);
  EXPECT_EQ(recorder.seen[1].payload, 12);
}

TEST_F(MessageQueueTest, AReceiverInAModalLoopStillGetsItsMessages) {
  // A message box or a modal dialog opened by a receiver runs its own loop inside the dispatch;
  // what arrives meanwhile, also from other threads, must not wait for the dialog to end.
  std::vector<std::uintptr_t> seen;
  QEventLoop modal;
  MsgWindow self = nullptr;
  MessageReceiver receiver(queue, [&](Message& message) -> std::intptr_t {
    seen.push_back(message.wparam);
    if (message.wparam == 1) {
      std::thread([&] { queue->Post(self, {1, 2, 0, {}}); }).join();
      QTimer::singleShot(5000, &modal, &QEventLoop::quit);
      modal.exec();
    } else {
      modal.quit();
    }
    return 0;
  });
  self = receiver.Handle();
  ASSERT_EQ(queue->Post(self, {1, 1, 0, {}}), 1);
  ASSERT_EQ(queue->Post(self, {1, 3, 0, {}}), 1);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(RunUntil([&] { return seen.size() == 3; }));
  EXPECT_LT(clock.elapsed(), 4000);
  // The one queued before the modal loop started comes first, as the queue has it.
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{1, 3, 2}));
}

TEST_F(MessageQueueTest, SendOnTheUiThreadCallsTheReceiverAtOnce) {
  Recorder recorder(queue);
  EXPECT_EQ(queue->Send(recorder.Handle(), {3, 21, 0, Counted(4)}), 42);
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].payload, 4);
}

TEST_F(MessageQueueTest, SendFromAWorker) {
  auto recorder = std::make_unique<Recorder>(queue);
  const MsgWindow window = recorder->Handle();

  // The receiver's result, once the UI thread has handled it.
  {
    std::atomic<std::intptr_t> result{-1};
    std::thread worker([&] { result = queue->Send(window, {3, 21, 0, Counted(6)}); });
    ASSERT_TRUE(RunUntil([&] { return result != -1; }));
    worker.join();
    EXPECT_EQ(result, 42);
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].payload, 6);
  }

  // Told to stop while the UI thread joins it: it gives up with 0, and its message with it.
  {
    std::stop_source stop;
    std::intptr_t result = -1;
    std::thread worker([&] { result = queue->Send(window, {3, 21, 0, Counted(7)}, stop.get_token()); });
    WaitPending(1);
    stop.request_stop();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(queue->Pending(), 0u);
    EXPECT_EQ(Counted::live, 0);
    // Already told: it never waits.
    std::thread late([&] { result = queue->Send(window, {3, 21, 0, {}}, stop.get_token()); });
    late.join();
    EXPECT_EQ(result, 0);
  }

  // The receiver goes before the UI thread gets to the message.
  {
    std::intptr_t result = -1;
    std::thread worker([&] { result = queue->Send(window, {3, 21, 0, Counted(8)}); });
    WaitPending(1);
    recorder.reset();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Counted::live, 0);
  }

  // The queue closes under a waiting sender.
  {
    Recorder other(queue);
    std::intptr_t result = -1;
    std::thread worker([&] { result = queue->Send(other.Handle(), {3, 21, 0, {}}); });
    WaitPending(1);
    queue->Close();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(other.seen.empty());
  }
}

TEST_F(MessageQueueTest, LibrariesPostThroughTheHook) {
  // The program's queue is this test's (ScopedQueue installs it); PostMessageA finds it by the
  // exported hook.
  Recorder recorder(ProgramQueue());
  int posted = -1, refused = -1;
  std::thread worker([&] {
    posted = PostMessageA(recorder.Handle(), 0x401, 3, -4);
    refused = PostMessageA(reinterpret_cast<void*>(0x7fff0002), 0x401, 3, -4);
  });
  worker.join();
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(RunUntil([&] { return recorder.seen.size() == 1; }));
  EXPECT_EQ(recorder.seen[0].number, 0x401u);
  EXPECT_EQ(recorder.seen[0].wparam, 3u);
  EXPECT_EQ(recorder.seen[0].lparam, -4);
  EXPECT_EQ(recorder.seen[0].payload, -1);
}

TEST_F(MessageQueueTest, ManyThreadsPostWhileReceiversComeAndGo) {
  constexpr int kThreads = 8, kMessages = 10000;
  Recorder steady(queue);
  // A receiver the UI thread replaces all the time; the workers post to whichever is current.
  auto passing = std::make_unique<Recorder>(queue);
  std::atomic<MsgWindow> passingWindow{passing->Handle()};
  std::size_t passingSeen = 0;
  std::atomic<int> passingAccepted{0}, running{kThreads};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        if (i % 2 == 0) {
          EXPECT_EQ(queue->Post(steady.Handle(), {1, static_cast<std::uintptr_t>(t), i, Counted(i)}), 1);
        } else {
          passingAccepted += queue->Post(passingWindow.load(), {2, static_cast<std::uintptr_t>(t), i, Counted(i)});
        }
      }
      --running;
    });
  }
  while (running > 0) {
    QCoreApplication::processEvents();
    passingSeen += passing->seen.size();
    passing = std::make_unique<Recorder>(queue);
    passingWindow = passing->Handle();
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(RunUntil([&] { return queue->Pending() == 0; }));
  passingSeen += passing->seen.size();

  // Every message to the steady receiver arrived, in each thread's order.
  ASSERT_EQ(steady.seen.size(), static_cast<std::size_t>(kThreads * kMessages / 2));
  std::vector<std::intptr_t> last(kThreads, -1);
  for (const Seen& s : steady.seen) {
    EXPECT_GT(s.lparam, last[s.wparam]);
    EXPECT_EQ(s.payload, s.lparam);
    last[s.wparam] = s.lparam;
  }
  // The passing receivers got at most what was accepted for them; the rest went with them.
  EXPECT_LE(passingSeen, static_cast<std::size_t>(passingAccepted.load()));
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
