// The media session base over real connections carrying the test parser: its edge cases, stepped by
// hand; Run on the session pool; a stop that waits for a connection's call in progress; a stop and
// a close from inside the status callback; and the device-server mode's out-going connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MediaLoopback.h"
#include "MediaTestKit.h"
#include "PlainListener.h"
#include "TestUtil.h"
#include "service/Service.h"
#include "testsupport/Threads.h"

namespace {

std::atomic<int> g_poolJoins{0};

}  // namespace

// Counts how often sessions join a pool.
extern "C" int __real_SALTERN_AddTPThread(SalternHandle pool, CSalternThreadBase* object) noexcept;
extern "C" int __wrap_SALTERN_AddTPThread(SalternHandle pool, CSalternThreadBase* object) noexcept {
  ++g_poolJoins;
  return __real_SALTERN_AddTPThread(pool, object);
}

namespace {

using namespace mediatest;
using tarnel_test::WaitFor;
using namespace std::chrono_literals;

// What follows "CMediaSession[<session>]::StopIO " in each of the session's stop lines.
std::vector<std::string> StopLines(const std::string& text, const void* session) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "CMediaSession[%08" PRIXPTR "]::StopIO ", reinterpret_cast<std::uintptr_t>(session));
  std::vector<std::string> lines;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const std::size_t begin = at + std::strlen(prefix);
    lines.push_back(text.substr(begin, text.find("\r\n", begin) - begin));
  }
  return lines;
}

bool HasStatuses(StatusLog& statuses, std::size_t n) {
  return WaitFor([&] { return statuses.Seen().size() >= n; });
}

using Statuses = std::vector<std::pair<int, int>>;

// A device that registered for `guid` and whose registration has returned: a frame sent after it
// has reached the session (the pool delivers a connection's bytes in order).
int Attached(MediaLoopback& lb, TestSession& s, const std::string& guid, int slot = 0, int needBoth = 0) {
  const std::size_t before = s.Records().size();
  const int fd = lb.Device(Registration(guid, slot, needBoth) + TestFrameBytes(3, "hello"));
  EXPECT_TRUE(WaitFor([&] { return s.Records().size() > before; })) << "not attached";
  return fd;
}

// Every connection's handling is over: nothing more can be reported.
bool AllHandled(MediaLoopback& lb) {
  return WaitFor([&] {
    tarnel_test::Mgr().MonitorPass();
    bool released = true;
    lb.server.VisitConnections([&](CMediaConnect& c) { released = released && c.IsReleased(); });
    return released;
  });
}

TEST(MediaSession, EdgeCases) {
  struct Row {
    const char* name;
    std::function<void(MediaLoopback&, TestSession&, StatusLog&, const std::string& guid)> run;
  };
  const Row rows[] = {
      {"start twice: 1, and the pool is joined once",
       [](MediaLoopback&, TestSession& s, StatusLog&, const std::string&) {
         const int joins = g_poolJoins;
         EXPECT_EQ(s.StartIO(), 0);
         EXPECT_EQ(s.StartIO(), 1);
         EXPECT_EQ(g_poolJoins, joins + 1);
       }},
      {"stop without start: 1, no line",
       [](MediaLoopback& lb, TestSession& s, StatusLog&, const std::string&) {
         EXPECT_EQ(s.StopIO(), 1);
         EXPECT_TRUE(StopLines(lb.log.Text(), &s).empty());
       }},
      {"stop after start: 0, seven lines",
       [](MediaLoopback& lb, TestSession& s, StatusLog&, const std::string&) {
         ASSERT_EQ(s.StartIO(), 0);
         EXPECT_EQ(s.StopIO(), 0);
         const std::vector<std::string> lines = StopLines(lb.log.Text(), &s);
         ASSERT_EQ(lines.size(), 7u);
         const char* want[] = {"Begin", "SALTERN_DelTPThread", "OnStopSess", "UpdateConnect1", "UpdateConnect2",
                               "RefCount(0)"};
         for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(lines[i], want[i]);
         EXPECT_EQ(lines[6].rfind("End, Time(", 0), 0u) << lines[6];
         EXPECT_EQ(s.Events(), (std::vector<std::string>{"stop"}));
       }},
      {"started, never attached: no tick, no status",
       [](MediaLoopback&, TestSession& s, StatusLog& st, const std::string&) {
         ASSERT_EQ(s.StartIO(), 0);
         for (int i = 0; i < 3; ++i) s.Run();
         EXPECT_EQ(s.ticks, 0);
         EXPECT_TRUE(st.Seen().empty());
       }},
      {"attach to slot 0: OnStartSess, then status 0; Run ticks",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         std::vector<std::string> eventsAtStatus;
         st.hook = [&](int) { eventsAtStatus = s.Events(); };
         ASSERT_EQ(s.StartIO(), 0);
         Attached(lb, s, guid);
         ASSERT_TRUE(HasStatuses(st, 1));
         EXPECT_EQ(st.Seen(), (Statuses{{0, 0}}));
         EXPECT_EQ(eventsAtStatus, (std::vector<std::string>{"start"}));
         s.Run();
         EXPECT_EQ(s.ticks, 1);
       }},
      {"need-both: slot 1 while slot 0 is attached gives status 0",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         ASSERT_EQ(s.StartIO(), 0);
         Attached(lb, s, guid, 0, 1);
         EXPECT_TRUE(st.Seen().empty());
         Attached(lb, s, guid, 1, 1);
         ASSERT_TRUE(HasStatuses(st, 1));
         EXPECT_EQ(st.Seen(), (Statuses{{0, 0}}));
       }},
      {"need-both: the pair attached again after its loss starts once",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         ASSERT_EQ(s.StartIO(), 0);
         for (int round = 1; round <= 2; ++round) {
           const int first = Attached(lb, s, guid, 0, 1);
           const int second = Attached(lb, s, guid, 1, 1);
           ASSERT_TRUE(HasStatuses(st, 2 * round - 1)) << round;
           lb.Hangup(first);
           lb.Hangup(second);
           ASSERT_TRUE(HasStatuses(st, 2 * round)) << round;
         }
         EXPECT_TRUE(AllHandled(lb));
         EXPECT_EQ(st.Seen(), (Statuses{{0, 0}, {-2, 0}, {0, 0}, {-2, 0}}));
       }},
      {"need-both: slot 1 alone gives none",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         ASSERT_EQ(s.StartIO(), 0);
         Attached(lb, s, guid, 1, 1);
         EXPECT_TRUE(s.IsAttached(1));
         EXPECT_TRUE(st.Seen().empty());
       }},
      {"closed twice, attached again between: -2 each time",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         ASSERT_EQ(s.StartIO(), 0);
         for (int round = 1; round <= 2; ++round) {
           const int fd = Attached(lb, s, guid);
           lb.Hangup(fd);
           ASSERT_TRUE(HasStatuses(st, 2 * round)) << round;
         }
         EXPECT_EQ(st.Seen(), (Statuses{{0, 0}, {-2, 0}, {0, 0}, {-2, 0}}));
         EXPECT_EQ(s.Events(), (std::vector<std::string>{"start", "disconnect", "start", "disconnect"}));
       }},
      {"closed after -3: no -2",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         ASSERT_EQ(s.StartIO(), 0);
         const int fd = Attached(lb, s, guid);
         ASSERT_TRUE(tarnel_test::SendAll(fd, TestFrameBytes(kFrameFinished, "")));
         ASSERT_TRUE(HasStatuses(st, 2));
         lb.Hangup(fd);
         ASSERT_TRUE(WaitFor([&] { return !s.IsAttached(0); }));
         EXPECT_EQ(st.Seen(), (Statuses{{0, 0}, {-3, 0}}));
       }},
      {"attach before the start: refused, the connection closes",
       [](MediaLoopback& lb, TestSession& s, StatusLog& st, const std::string& guid) {
         const int fd = lb.Device(Registration(guid));
         EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
         EXPECT_FALSE(s.IsAttached(0));
         EXPECT_TRUE(st.Seen().empty());
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediaLoopback lb;
    StatusLog statuses;
    const std::string guid = "edge-" + std::to_string(++n);
    TestSession* s = lb.NewSession(guid);
    statuses.Watch(*s);
    row.run(lb, *s, statuses, guid);
    lb.Close(s);
    EXPECT_EQ(lb.destroyed, 1);
  }
}

// An object of the pool that counts its runs: a pass runs every object of the pool once, so two
// more runs of it take in a whole pass.
struct PassCounter : CSalternThreadBase {
  DWORD Run() override {
    ++runs;
    return 1;
  }
  std::atomic<int> runs{0};
};

TEST(MediaSession, RunsOnTheSessionPool) {
  MediaLoopback lb;
  lb.host.pool = SALTERN_StartSaltern(2);
  TestSession* s = lb.NewSession("pooled");
  ASSERT_EQ(s->StartIO(), 0);
  PassCounter passes;
  ASSERT_EQ(SALTERN_AddTPThread(lb.host.pool, &passes), 0);
  ASSERT_TRUE(WaitFor([&] { return passes.runs >= 2; }));
  EXPECT_EQ(s->ticks, 0) << "nothing attached";
  Attached(lb, *s, "pooled");
  ASSERT_TRUE(WaitFor([&] { return s->ticks >= 3; }));
  ASSERT_EQ(s->StopIO(), 0);
  const int ticks = s->ticks;
  const int runs = passes.runs;
  ASSERT_TRUE(WaitFor([&] { return passes.runs >= runs + 2; }));
  EXPECT_EQ(s->ticks, ticks) << "no Run after the stop";
  EXPECT_EQ(SALTERN_DelTPThread(&passes), 0);
  lb.Close(s);
  SALTERN_StopSaltern(lb.host.pool);
}

TEST(MediaSession, StopWaitsForADeliveryInProgress) {
  MediaLoopback lb;
  TestSession* s = lb.NewSession("busy");
  std::atomic<bool> inData{false}, release{false}, dataDone{false};
  s->onData = [&](const Record& r) {
    if (r.data != "slow") return;
    inData = true;
    WaitFor([&] { return release.load(); }, 10000);
    dataDone = true;
  };
  ASSERT_EQ(s->StartIO(), 0);
  const int fd = Attached(lb, *s, "busy");
  ASSERT_TRUE(tarnel_test::SendAll(fd, TestFrameBytes(3, "slow")));
  ASSERT_TRUE(WaitFor([&] { return inData.load(); }));
  EXPECT_EQ(s->GetRefCount(), 1) << "the delivery holds a reference";
  std::atomic<bool> stopped{false};
  std::atomic<long> stopperThread{0};
  bool doneWhenStopped = false;
  std::thread stopper([&] {
    stopperThread = testsupport::ThreadId();
    EXPECT_EQ(s->StopIO(), 0);
    doneWhenStopped = dataDone;
    stopped = true;
  });
  // The stop has detached the connection and waits for the reference.
  ASSERT_TRUE(WaitFor([&] { return StopLines(lb.log.Text(), s).size() >= 6; }));
  ASSERT_TRUE(WaitFor([&] { return stopped || testsupport::WaitsIn(stopperThread, s, sizeof *s); }));
  EXPECT_FALSE(stopped) << "returned while a delivery was in the session";
  release = true;
  stopper.join();
  EXPECT_TRUE(doneWhenStopped);
  EXPECT_EQ(s->GetRefCount(), 0);
  const std::vector<std::string> lines = StopLines(lb.log.Text(), s);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "RefCount(1)");
  lb.Close(s);
}

// The usual answer to a lost connection: stop (and close) from inside the status callback, which
// runs on the pool thread that holds a reference. Another device may be attaching meanwhile.
TEST(MediaSession, StopOrCloseFromInsideTheStatusCallback) {
  struct Case {
    const char* name;
    bool close;
    bool attaching;
  } cases[] = {
      {"stop", false, false},
      {"close", true, false},
      {"stop while another device attaches", false, true},
      {"close while another device attaches", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaLoopback lb;
    const std::string guid = std::string("inside-") + (c.close ? "c" : "s") + (c.attaching ? "a" : "");
    TestSession* s = lb.NewSession(guid);
    StatusLog statuses;
    statuses.Watch(*s);
    std::atomic<bool> stopReturned{false};
    int destroyedInside = -1;
    int second = -1;
    statuses.hook = [&](int status) {
      if (status != ZORV_MEDIA_LOST) return;
      if (c.attaching) {
        // The second device's attach runs on another pool thread and ends up waiting for this
        // callback's lock.
        second = lb.Device(Registration(guid));
        WaitFor([&] { return s->Events().size() == 2; });  // its OnStartSess
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(s->StopIO(), 0);
      if (c.close) CMediaSession::Delete(s);
      destroyedInside = lb.destroyed;
      stopReturned = true;
    };
    ASSERT_EQ(s->StartIO(), 0);
    const int first = Attached(lb, *s, guid);
    lb.Hangup(first);
    ASSERT_TRUE(WaitFor([&] { return stopReturned.load(); }, 10000)) << "the stop did not return";
    EXPECT_EQ(destroyedInside, 0) << "deleted inside its own callback";
    if (c.attaching) {
      EXPECT_TRUE(MediaLoopback::ClosedByPeer(second)) << "the stop dropped the second device too";
    }
    if (c.close) {
      EXPECT_TRUE(WaitFor([&] { return lb.destroyed == 1; })) << "freed once the callback returned";
      TestRegistry::Get().Remove(guid);
    } else {
      const Statuses seen = statuses.Seen();
      EXPECT_EQ(seen.front(), (std::pair<int, int>{0, 0}));
      EXPECT_EQ(seen.back(), (std::pair<int, int>{-2, 0}));
      lb.Close(s);  // waits for the callback's thread to leave the session
      EXPECT_EQ(lb.destroyed, 1);
    }
  }
}

// ---- One end for every start ----

// How a device's first attachment ends: its connection is lost; the device's close message comes
// before it attaches again; the connection's handler found the session and then, with the device
// attached again meanwhile, delivers the end (a member's end of its transfer on the last record);
// or it does not end: the next attach replaces it.
enum class FirstEnd { kLost, kCloseMessage, kEndAfterTheNextAttach, kReplaced };
// How long the application's status callback takes over that end: no time; until the next
// connection has attached (its start waits in line); past the next attachment's whole life: the
// device came again and went again, and, with three attachments, came a third time.
enum class Hold { kNone, kNextAttached, kNextEnded };

int Starts(TestSession& s) {
  const std::vector<std::string> events = s.Events();
  return static_cast<int>(std::count(events.begin(), events.end(), "start"));
}

// The device attaches `attachments` times; each start must be followed by exactly one end of its
// attachment, before the next start.
void ExpectOneEndPerStart(FirstEnd end, Hold hold, int attachments, const std::string& guid) {
  tarnel::MgrOptions pool = tarnel_test::StartedPool::Manual();
  pool.processorCount = 3;  // six workers: up to three wait in reports at once
  MediaLoopback lb(TestRows(), pool);
  TestSession* s = lb.NewSession(guid);
  StatusLog statuses;
  statuses.Watch(*s);
  std::atomic<bool> held{false}, release{false}, delivering{false}, delivered{false};
  statuses.hook = [&](int status) {
    if (status == ZORV_MEDIA_STARTED || hold == Hold::kNone || held.exchange(true)) return;
    WaitFor([&] { return release.load(); }, 10000);
  };
  s->onData = [&](const Record& r) {
    if (r.data != "last") return;
    delivering = true;
    // At least: the third device may attach before this thread looks, and a missed count would hold
    // the first connection's chunk, and so its release, for the whole wait.
    WaitFor([&] { return Starts(*s) >= 2; });
    s->NotifyFinished();
    delivered = true;
  };
  const auto reached = [&](std::size_t n) { return WaitFor([&] { return statuses.Seen().size() >= n; }); };
  int first = -1;
  int second = -1;
  int third = -1;
  const auto drive = [&] {
    ASSERT_EQ(s->StartIO(), 0);
    first = Attached(lb, *s, guid);
    ASSERT_TRUE(reached(1));
    switch (end) {
      case FirstEnd::kLost:
        lb.Hangup(first);
        first = -1;
        break;
      case FirstEnd::kCloseMessage:
        ASSERT_TRUE(tarnel_test::SendAll(first, TestFrameBytes(kFrameFinished, "")));
        break;
      case FirstEnd::kEndAfterTheNextAttach:
        ASSERT_TRUE(tarnel_test::SendAll(first, TestFrameBytes(3, "last")));
        ASSERT_TRUE(WaitFor([&] { return delivering.load(); }));
        break;
      case FirstEnd::kReplaced: break;
    }
    if (end == FirstEnd::kLost || end == FirstEnd::kCloseMessage) {
      // The end is being reported before the device comes again.
      ASSERT_TRUE(hold == Hold::kNone ? reached(2) : WaitFor([&] { return held.load(); }));
    }
    second = lb.Device(Registration(guid) + TestFrameBytes(3, "hello"));
    ASSERT_TRUE(WaitFor([&] { return Starts(*s) == 2; }));
    if (hold == Hold::kNextEnded) {
      lb.Hangup(second);
      second = -1;
      if (attachments == 3) {
        third = lb.Device(Registration(guid));
        ASSERT_TRUE(WaitFor([&] { return Starts(*s) == 3; }));
      }
    }
    release = true;
    // The rest at the device's pace: each connection goes once its start was seen.
    if (second >= 0) {
      ASSERT_TRUE(reached(3));
      lb.Hangup(std::exchange(second, -1));
    }
    if (attachments == 3) {
      if (third < 0) {
        ASSERT_TRUE(reached(4));
        third = lb.Device(Registration(guid));
      }
      ASSERT_TRUE(reached(5));
      lb.Hangup(std::exchange(third, -1));
    }
    reached(2 * attachments);
    if (first >= 0) lb.Hangup(std::exchange(first, -1));  // the first device goes too, long after
    EXPECT_TRUE(AllHandled(lb));
    if (end == FirstEnd::kEndAfterTheNextAttach) EXPECT_TRUE(WaitFor([&] { return delivered.load(); }));
  };
  drive();
  release = true;  // also when a step failed: the callback waits no longer

  const int firstEnd = end == FirstEnd::kCloseMessage ? ZORV_MEDIA_FINISHED : ZORV_MEDIA_LOST;
  Statuses want = {{0, 0}, {firstEnd, 0}};
  for (int i = 1; i < attachments; ++i) want.insert(want.end(), {{0, 0}, {ZORV_MEDIA_LOST, 0}});
  EXPECT_EQ(statuses.Seen(), want);
  lb.Close(s);
}

TEST(MediaSession, EveryStartHasOneEndBeforeTheNext) {
  const std::pair<FirstEnd, const char*> ends[] = {
      {FirstEnd::kLost, "lost"},
      {FirstEnd::kCloseMessage, "close message before the device comes again"},
      {FirstEnd::kEndAfterTheNextAttach, "its end handled after the next attach"},
      {FirstEnd::kReplaced, "replaced while live"},
  };
  const std::pair<Hold, const char*> holds[] = {
      {Hold::kNone, "callback at once"},
      {Hold::kNextAttached, "callback until the next attached"},
      {Hold::kNextEnded, "callback past the next one's end"},
  };
  int n = 0;
  for (const auto& [end, endName] : ends) {
    for (const auto& [hold, holdName] : holds) {
      for (int attachments : {2, 3}) {
        SCOPED_TRACE(std::string(endName) + ", " + holdName + ", " + std::to_string(attachments) + " attachments");
        ExpectOneEndPerStart(end, hold, attachments, "ends-" + std::to_string(++n));
      }
    }
  }
}

// A device that attaches again has its last attachment's end and its own start reported one after the
// other on the same thread; the application restarts the session from inside the report of that end.
// The start belongs to the run that the stop ended: it is never reported, and the next device's start
// follows the end of the one before.
TEST(MediaSession, ARestartInsideTheEndOfAReplacedAttachmentDropsTheReplacingStart) {
  MediaLoopback lb;
  const std::string guid = "restart-inside";
  TestSession* s = lb.NewSession(guid);
  StatusLog statuses;
  statuses.Watch(*s);
  std::atomic<bool> restarted{false};
  statuses.hook = [&](int status) {
    if (status != ZORV_MEDIA_LOST || restarted) return;
    EXPECT_EQ(s->StopIO(), 0);
    EXPECT_EQ(s->StartIO(), 0);
    restarted = true;
  };
  ASSERT_EQ(s->StartIO(), 0);
  Attached(lb, *s, guid);
  ASSERT_TRUE(HasStatuses(statuses, 1));
  const int second = lb.Device(Registration(guid));
  ASSERT_TRUE(WaitFor([&] { return restarted.load(); }));
  EXPECT_TRUE(MediaLoopback::ClosedByPeer(second)) << "the stop dropped the replacing device";
  lb.Hangup(Attached(lb, *s, guid));
  ASSERT_TRUE(WaitFor([&] {
    const Statuses seen = statuses.Seen();
    return seen.size() >= 4 && seen.back().first == ZORV_MEDIA_LOST;
  }));
  EXPECT_EQ(statuses.Seen(), (Statuses{{0, 0}, {-2, 0}, {0, 0}, {-2, 0}}));
  lb.Close(s);
}

// Run is in a tick when the device goes (no tick starts once a loss has ended the attachment), and
// raises a notice while the lost-status callback runs `inside`: the notice then waits for that
// callback's lock. The device is hung up once `ticking` is set; `returned` is set once `inside` has
// returned.
struct TickWhileLost {
  std::atomic<bool> ticking{false};
  std::atomic<bool> reporting{false};
};
std::shared_ptr<TickWhileLost> WhileRunWaitsToReport(TestSession* s, StatusLog& statuses,
                                                     std::atomic<bool>& returned, std::function<void()> inside) {
  auto tick = std::make_shared<TickWhileLost>();
  s->onTick = [s, &statuses, tick] {
    if (tick->ticking.exchange(true)) return;
    WaitFor([&] { return statuses.Seen().size() >= 2; }, 10000);
    tick->reporting = true;
    s->NotifyStatus(ZORV_MEDIA_NOTICE, 5);
  };
  statuses.hook = [tick, &returned, inside = std::move(inside)](int status) {
    if (status != ZORV_MEDIA_LOST) return;
    WaitFor([&] { return tick->reporting.load(); });
    std::this_thread::sleep_for(20ms);  // Run is now waiting for this callback's lock
    inside();
    returned = true;
  };
  return tick;
}

// A status raised from Run waits for the callback lock that a stopping callback holds, while that
// stop waits for Run to end: the waiting notice gives way.
TEST(MediaSession, StopFromTheStatusCallbackWhileRunWaitsToReport) {
  MediaLoopback lb;
  lb.host.pool = SALTERN_StartSaltern(2);
  TestSession* s = lb.NewSession("tick");
  StatusLog statuses;
  statuses.Watch(*s);
  std::atomic<bool> stopReturned{false};
  const auto tick = WhileRunWaitsToReport(s, statuses, stopReturned, [&] { EXPECT_EQ(s->StopIO(), 0); });
  ASSERT_EQ(s->StartIO(), 0);
  const int fd = Attached(lb, *s, "tick");
  ASSERT_TRUE(WaitFor([&] { return tick->ticking.load(); }));
  lb.Hangup(fd);
  ASSERT_TRUE(WaitFor([&] { return stopReturned.load(); }, 10000)) << "the stop did not return";
  EXPECT_EQ(statuses.Seen(), (Statuses{{0, 0}, {-2, 0}})) << "the notice raised during the stop is dropped";
  lb.Close(s);
  SALTERN_StopSaltern(lb.host.pool);
}

// The same wait with the whole media service stopped from the callback: the session pool's stop
// would wait for the Run that waits for this callback, so it is refused there; from the
// application's thread it stops.
TEST(MediaSession, AMediaServiceStopFromInsideTheStatusCallbackIsRefused) {
  MediaLoopback lb;
  CService& service = *CService::GetInstance();
  ASSERT_EQ(service.StartMediaService(0), 1);
  lb.host.pool = service.GetPoolHandle();
  TestSession* s = lb.NewSession("service-stop");
  StatusLog statuses;
  statuses.Watch(*s);
  std::atomic<bool> stopReturned{false};
  std::atomic<int> inside{-1};
  const auto tick = WhileRunWaitsToReport(s, statuses, stopReturned, [&] { inside = service.StopMediaService(); });
  ASSERT_EQ(s->StartIO(), 0);
  const int fd = Attached(lb, *s, "service-stop");
  ASSERT_TRUE(WaitFor([&] { return tick->ticking.load(); }));
  lb.Hangup(fd);
  if (!WaitFor([&] { return stopReturned.load(); }, 3000)) {
    ADD_FAILURE() << "the stop inside the callback waits for the pool thread that waits for the callback";
    s->StopIO();  // the waiting notice gives way, and the two waits end
    ASSERT_TRUE(WaitFor([&] { return stopReturned.load(); }, 10000));
  }
  EXPECT_EQ(inside.load(), 0) << "refused inside the callback";
  EXPECT_TRUE(HasStatuses(statuses, 3)) << "the session went on: the notice came after the callback";
  EXPECT_EQ(service.StopMediaService(), 1) << "from the application's thread";
  lb.Close(s);
}

// A media service start from a status callback that Run raises on the session pool, while an
// application thread stops the media service and so waits for that very thread: refused at once, and
// the stop ends.
TEST(MediaSession, AMediaServiceStartFromAStatusCallbackWhileAStopWaitsForItIsRefused) {
  MediaLoopback lb;
  CService& service = *CService::GetInstance();
  ASSERT_EQ(service.StartMediaService(0), 1);
  lb.host.pool = service.GetPoolHandle();
  TestSession* s = lb.NewSession("service-start");
  StatusLog statuses;
  statuses.Watch(*s);
  std::atomic<bool> reporting{false};
  std::atomic<long> stopper{0};
  std::atomic<int> started{-1};
  s->onTick = [&] {
    if (!reporting.exchange(true)) s->NotifyStatus(ZORV_MEDIA_NOTICE, 5);
  };
  statuses.hook = [&](int status) {
    if (status != ZORV_MEDIA_NOTICE) return;
    WaitFor([&] { return testsupport::SleepsInAWait(stopper.load()); }, 10000);
    started = service.StartMediaService(0);
  };
  ASSERT_EQ(s->StartIO(), 0);
  const int fd = Attached(lb, *s, "service-start");
  ASSERT_TRUE(WaitFor([&] { return reporting.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    stopper = testsupport::ThreadId();
    EXPECT_EQ(service.StopMediaService(), 1);
    stopped = true;
  });
  if (!WaitFor([&] { return stopped.load(); }, 20000)) {
    std::fprintf(stderr, "deadlock: the stop waits for the callback, whose start waits for the stop\n");
    std::_Exit(1);
  }
  stop.join();
  EXPECT_EQ(started.load(), 0) << "refused while the stop waits for the callback's thread";
  lb.Hangup(fd);
  lb.Close(s);
}

// ---- Device-server mode ----

TEST(MediaSession, DeviceServerConnectsOutThenTicks) {
  MediaLoopback lb;
  PlainListener device;
  auto* s = new TestSession(&lb.destroyed);
  s->SetHost(&lb.host);
  s->SetLogWriter(lb.log.Writer());
  s->SetMode(CMediaSession::kModeDeviceServer);
  s->SetServerAddr("127.0.0.1", device.port, "name-1", nullptr);
  ASSERT_EQ(s->StartIO(), 0);
  ASSERT_EQ(lb.server.GetConnectionCount(), 1u) << "the out-going connection is the server's to reap";
  ASSERT_TRUE(WaitFor([&] {
    s->Run();
    return device.Pending();
  }));
  const int peer = device.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(s->ticks, 0) << "no tick before the connection";
  ASSERT_TRUE(WaitFor([&] {
    s->Run();
    return s->ticks > 0;
  }));
  EXPECT_EQ(s->StopIO(), 0);
  // The connection speaks the short media form: its close command goes out, then it closes.
  EXPECT_EQ(tarnel_test::RecvUpTo(peer, 64), std::string("@@\x05\x61\0\0\0\0", 8));
  EXPECT_TRUE(MediaLoopback::ClosedByPeer(peer));
  ::close(peer);
  const std::vector<std::string> lines = StopLines(lb.log.Text(), s);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "IsDeviceServer ProcClose");
  CMediaSession::Delete(s);
}

TEST(MediaSession, DeviceServerStopEndsAConnectInProgress) {
  MediaLoopback lb;
  PlainListener device(htonl(INADDR_ANY));  // "0.0.0.0" is never connected: the attempt stays open
  auto* s = new TestSession(&lb.destroyed);
  s->SetHost(&lb.host);
  s->SetLogWriter(lb.log.Writer());
  s->SetMode(CMediaSession::kModeDeviceServer);
  s->SetServerAddr("0.0.0.0", device.port, nullptr, nullptr);
  ASSERT_EQ(s->StartIO(), 0);  // logs that no pool runs it: the log file opens
  const int fds = tarnel_test::CountOpenFds();
  s->Run();
  CMediaConnect* out = s->GetConnect();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->IsConnecting());
  EXPECT_EQ(tarnel_test::CountOpenFds(), fds + 1);
  EXPECT_EQ(s->StopIO(), 0);
  EXPECT_FALSE(out->IsConnecting());
  out->DelRef();
  EXPECT_EQ(tarnel_test::CountOpenFds(), fds);
  EXPECT_EQ(StopLines(lb.log.Text(), s).size(), 8u);
  CMediaSession::Delete(s);
  EXPECT_EQ(lb.destroyed, 1);
}

}  // namespace
