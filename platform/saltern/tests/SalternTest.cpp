// The session thread pool: repeated calls, no overlap of one object, removal that waits for a Run
// (or not, from inside it), a stop that forgets its objects, and the null handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "saltern/Saltern.h"
#include "testsupport/WaitFor.h"

namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;

class Counter : public CSalternThreadBase {
 public:
  DWORD Run() override {
    const int inside = ++inRun;
    int seen = maxInRun.load();
    while (inside > seen && !maxInRun.compare_exchange_weak(seen, inside)) {
    }
    if (body) body(*this);
    --inRun;
    ++calls;
    return 1;
  }
  std::function<void(Counter&)> body;
  std::atomic<int> calls{0};
  std::atomic<int> inRun{0};
  std::atomic<int> maxInRun{0};
};

struct Pool {
  explicit Pool(int threads) : handle(SALTERN_StartSaltern(threads)) {}
  ~Pool() {
    if (handle != nullptr) SALTERN_StopSaltern(handle);
  }
  SalternHandle handle;
};

TEST(Saltern, RunsEveryObjectAgainAndAgainInTurn) {
  Pool pool(1);
  ASSERT_NE(pool.handle, nullptr);
  Counter a, b, c;
  // Each add starts a pass at once: the first object, run while the others are still being added,
  // would be passes ahead of them. Its first Run holds the thread until all three are in.
  std::atomic<bool> allIn{false};
  a.body = [&allIn](Counter&) {
    while (!allIn) std::this_thread::sleep_for(1ms);
  };
  for (Counter* o : {&a, &b, &c}) ASSERT_EQ(SALTERN_AddTPThread(pool.handle, o), 0);
  EXPECT_EQ(SALTERN_AddTPThread(pool.handle, &a), 1) << "an object runs in one pool once";
  allIn = true;
  ASSERT_TRUE(WaitFor([&] { return c.calls >= 5; }));
  ASSERT_EQ(SALTERN_StopSaltern(pool.handle), 0);
  pool.handle = nullptr;
  // One thread, passes that call each object once: the counts never drift apart.
  const int counts[] = {a.calls, b.calls, c.calls};
  EXPECT_LE(*std::max_element(std::begin(counts), std::end(counts)) -
                *std::min_element(std::begin(counts), std::end(counts)),
            1);
}

TEST(Saltern, OneObjectNeverRunsOnTwoThreadsAtOnce) {
  Pool pool(8);
  ASSERT_NE(pool.handle, nullptr);
  std::vector<Counter> objects(3);
  for (Counter& o : objects) {
    o.body = [](Counter&) { std::this_thread::sleep_for(200us); };
    ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0);
  }
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(objects.begin(), objects.end(), [](const Counter& o) { return o.calls >= 40; });
  }));
  for (Counter& o : objects) {
    EXPECT_EQ(SALTERN_DelTPThread(&o), 0);
    EXPECT_EQ(o.maxInRun, 1);
    EXPECT_EQ(o.inRun, 0);
  }
}

TEST(Saltern, RemovalWaitsForARunningRunAndNoCallFollows) {
  Pool pool(2);
  Counter o;
  std::atomic<bool> entered{false}, left{false};
  o.body = [&](Counter&) {
    entered = true;
    std::this_thread::sleep_for(50ms);
    left = true;
  };
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  EXPECT_EQ(SALTERN_DelTPThread(&o), 0);
  EXPECT_TRUE(left) << "returned while Run still slept";
  const int calls = o.calls;
  std::this_thread::sleep_for(60ms);  // several passes
  EXPECT_EQ(o.calls, calls);
  EXPECT_EQ(SALTERN_DelTPThread(&o), 1) << "removed already";
}

TEST(Saltern, RemovalFromInsideRunReturnsAtOnce) {
  Pool pool(2);
  Counter o;
  std::atomic<int> result{-1};
  o.body = [&](Counter& self) {
    if (result.load() == -1) result = SALTERN_DelTPThread(&self);
  };
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return o.calls == 1; }));
  EXPECT_EQ(result, 0);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0) << "it may join again";
  // At least: once back it runs every pass, and a poller held back for a pass misses the second call.
  ASSERT_TRUE(WaitFor([&] { return o.calls >= 2; }));
  EXPECT_EQ(SALTERN_DelTPThread(&o), 0);
}

TEST(Saltern, AnObjectAddedAgainWhileItsRunEndsWaitsForThatRun) {
  Pool pool(2);
  Counter o;
  std::atomic<bool> entered{false}, removed{false}, readded{false};
  o.body = [&](Counter& self) {
    if (entered.exchange(true)) return;
    EXPECT_EQ(SALTERN_DelTPThread(&self), 0);
    removed = true;  // only now may the object join again: before, it is still in the pool
    // Joins again while this Run is still on its way out: the other thread must not call it yet.
    EXPECT_TRUE(WaitFor([&] { return readded.load(); }));
    std::this_thread::sleep_for(50ms);
  };
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return removed.load(); }));
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0);
  readded = true;
  ASSERT_TRUE(WaitFor([&] { return o.calls >= 3; }));
  EXPECT_EQ(SALTERN_DelTPThread(&o), 0);
  EXPECT_EQ(o.maxInRun, 1);
}

TEST(Saltern, StopForgetsItsObjects) {
  Pool pool(2);
  Counter a, b;
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &a), 0);
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &b), 0);
  ASSERT_TRUE(WaitFor([&] { return a.calls > 0 && b.calls > 0; }));
  ASSERT_EQ(SALTERN_StopSaltern(pool.handle), 0);
  const int callsA = a.calls, callsB = b.calls;
  EXPECT_EQ(a.inRun + b.inRun, 0) << "threads joined";
  EXPECT_EQ(SALTERN_DelTPThread(&a), 1);
  EXPECT_EQ(SALTERN_DelTPThread(&b), 1);
  EXPECT_EQ(SALTERN_AddTPThread(pool.handle, &a), 1) << "the handle names no pool now";
  EXPECT_EQ(SALTERN_StopSaltern(pool.handle), 1);
  pool.handle = nullptr;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a.calls, callsA);
  EXPECT_EQ(b.calls, callsB);

  // An object of a stopped pool may join another.
  Pool other(1);
  ASSERT_EQ(SALTERN_AddTPThread(other.handle, &a), 0);
  ASSERT_TRUE(WaitFor([&] { return a.calls > callsA; }));
  EXPECT_EQ(SALTERN_DelTPThread(&a), 0);
}

// A session that ends the whole pool from its own Run: the stop cannot join the thread it runs on, so
// that one ends by itself once the Run returns, and nothing is called again.
TEST(Saltern, StopFromInsideRunReturnsAndNothingRunsAgain) {
  Pool pool(2);
  Counter o, other;
  std::atomic<int> result{-1};
  o.body = [&](Counter&) {
    if (result.load() == -1) result = SALTERN_StopSaltern(pool.handle);
  };
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &other), 0);
  ASSERT_EQ(SALTERN_AddTPThread(pool.handle, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return o.calls >= 1; })) << "the stop from inside hung";
  EXPECT_EQ(result, 0);
  pool.handle = nullptr;
  const int callsO = o.calls, callsOther = other.calls;
  std::this_thread::sleep_for(50ms);  // several passes, were the pool still running
  EXPECT_EQ(o.calls, callsO);
  EXPECT_EQ(other.calls, callsOther);
  EXPECT_EQ(SALTERN_DelTPThread(&o), 1) << "forgotten with its pool";
}

TEST(Saltern, NullHandleAndNullObjectAnswerOne) {
  Counter o;
  EXPECT_EQ(SALTERN_StartSaltern(0), nullptr);
  EXPECT_EQ(SALTERN_StopSaltern(nullptr), 1);
  EXPECT_EQ(SALTERN_AddTPThread(nullptr, &o), 1);
  EXPECT_EQ(SALTERN_DelTPThread(&o), 1);
  Pool pool(1);
  EXPECT_EQ(SALTERN_AddTPThread(pool.handle, nullptr), 1);
  EXPECT_EQ(SALTERN_DelTPThread(nullptr), 1);
  EXPECT_EQ(o.calls, 0);
}

TEST(Saltern, UnInitializeStopsEveryPool) {
  EXPECT_EQ(SALTERN_Initialize(), 0);
  SalternHandle first = SALTERN_StartSaltern(2);
  SalternHandle second = SALTERN_StartSaltern(1);
  Counter a, b;
  ASSERT_EQ(SALTERN_AddTPThread(first, &a), 0);
  ASSERT_EQ(SALTERN_AddTPThread(second, &b), 0);
  ASSERT_TRUE(WaitFor([&] { return a.calls > 0 && b.calls > 0; }));
  EXPECT_EQ(SALTERN_UnInitialize(), 0);
  EXPECT_EQ(SALTERN_StopSaltern(first), 1);
  EXPECT_EQ(SALTERN_StopSaltern(second), 1);
  EXPECT_EQ(SALTERN_DelTPThread(&a), 1);
}

}  // namespace
