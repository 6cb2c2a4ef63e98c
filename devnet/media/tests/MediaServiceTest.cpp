// The service object's media half through the exports: the media service's start and stop, and the
// two media callbacks, whose registrations never wait for a running call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "TestUtil.h"
#include "service/Service.h"
#include "zorvnet/ZorvNet.h"

namespace {

using tarnel_test::WaitFor;
using namespace std::chrono_literals;

// Whether a plain socket can bind the loopback port now; with 0, a free port.
std::uint16_t BindPlain(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = tarnel_test::Loopback(port);
  socklen_t len = sizeof sa;
  // Stays 0 when the bind or the name lookup fails, so 0 reads as "port taken", while a successful
  // bind of a given port answers that same port.
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    bound = ntohs(sa.sin_port);
  }
  ::close(fd);
  // The socket is closed by now, so the answer is about that moment only: the port is not kept for
  // the caller.
  return bound;
}

// The first test of the program: no service object exists yet.
TEST(MediaService, StopsBeforeAStartAndStartsOnce) {
  // Stops the test at once if anything has already made the service object, because the checks
  // below on what creates it would then prove nothing.
  ASSERT_EQ(CService::Existing(), nullptr);
  EXPECT_EQ(ZORVNET_StopMediaService(), 0);
  EXPECT_EQ(CService::Existing(), nullptr) << "a stop makes nothing";
  // Both arguments are null, so it is the call itself, not the presence of a callback, that makes
  // the object.
  EXPECT_EQ(ZORVNET_RegMediaDownFileCB(nullptr, nullptr), 0);
  ASSERT_NE(CService::Existing(), nullptr) << "a media registration makes the service object";
  EXPECT_TRUE(CService::Existing()->PoolsStarted());
  EXPECT_EQ(CService::Existing()->GetPoolHandle(), nullptr) << "no session pool before the start";

  // The kernel picks a free port and the probe lets it go again, so the media service can bind it
  // next.
  const std::uint16_t port = BindPlain(0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(ZORVNET_StartMediaService(port, 77), 0);
  EXPECT_NE(CService::Existing()->GetPoolHandle(), nullptr) << "the session pool runs";
  // A second start answers 1 and must leave the running service alone; the probe on the next line
  // still finds the port held.
  EXPECT_EQ(ZORVNET_StartMediaService(port, 0), 1) << "runs already";
  EXPECT_EQ(BindPlain(port), 0) << "the media port is taken";

  EXPECT_EQ(ZORVNET_StopMediaService(), 0);
  EXPECT_EQ(CService::Existing()->GetPoolHandle(), nullptr);
  // There is no waiting here, so the stop must have given the port back before it returned.
  EXPECT_EQ(BindPlain(port), port) << "free again after the stop";
  EXPECT_EQ(ZORVNET_StopMediaService(), 0) << "stopped already";
  EXPECT_EQ(ZORVNET_StartMediaService(port, 0), 0) << "and it starts again";
  // Leaves the service stopped for the tests that follow in this process.
  EXPECT_EQ(ZORVNET_StopMediaService(), 0);
}

// Plain fields without a lock: ServiceCB and DownFileCB fill them during calls made on the test's
// thread, and SlowServiceCB, which runs on another thread, does not touch them.
struct Seen {
  int calls = 0;
  void* user = nullptr;
  bool argsOk = false;
};
Seen g_seen;
char g_device[80];
int g_result;

void CALLBACK ServiceCB(const char* key, int channel, int stream, char* device, void* user) {
  ++g_seen.calls;
  g_seen.user = user;
  // The key is compared by content but the device buffer by address, so a copy of the buffer would
  // fail the check.
  g_seen.argsOk = std::strcmp(key, "guid-1") == 0 && channel == 3 && stream == 1 && device == g_device;
}

int CALLBACK DownFileCB(const char* key, DWORD value, const char* file, char* device, int* result, void* user) {
  ++g_seen.calls;
  g_seen.user = user;
  g_seen.argsOk = std::strcmp(key, "guid-1") == 0 && value == 9 && std::strcmp(file, "a.bin") == 0 &&
                  device == g_device && result == &g_result;
  // Differs from the 0 expected with nothing registered, so the answer shows whether the callback
  // was reached.
  return 5;
}

TEST(MediaService, EachRegistrationReachesItsInvokerWithTheUserValueLast) {
  struct Row {
    const char* name;
    // Captures nothing, so it converts to a plain function pointer; a false `on` registers a null
    // callback with the same user value.
    int (*reg)(void* user, bool on);
    int (*invoke)();
    int unset;  // the invoker's answer with nothing registered; -1: it has none
  } rows[] = {
      {"MediaService",
       [](void* user, bool on) { return ZORVNET_RegMediaServiceCB(user, on ? ServiceCB : nullptr); },
       [] {
         CService::GetInstance()->CBMediaService("guid-1", 3, 1, g_device);
         return -1;
       },
       -1},
      {"MediaDownFile",
       [](void* user, bool on) { return ZORVNET_RegMediaDownFileCB(user, on ? DownFileCB : nullptr); },
       [] { return CService::GetInstance()->CBMediaDownFile("guid-1", 9, "a.bin", g_device, &g_result); }, 0},
  };
  for (const Row& row : rows) {
    // One past g_seen is a valid address to form and is only compared, so it serves as a user
    // value that is neither null nor an object's own address.
    void* user = &g_seen + 1;
    EXPECT_EQ(row.reg(user, true), 0) << row.name;
    // Cleared after the registration, so that the count covers the invoker's call alone.
    g_seen = {};
    const int rc = row.invoke();
    EXPECT_EQ(g_seen.calls, 1) << row.name;
    EXPECT_EQ(g_seen.user, user) << row.name;
    EXPECT_TRUE(g_seen.argsOk) << row.name;
    if (row.unset != -1) {
      EXPECT_EQ(rc, 5) << row.name << ": the callback's answer";
    }
    // The user value stays non-null, so the silence checked below must come from the null
    // callback.
    EXPECT_EQ(row.reg(user, false), 0) << row.name;
    g_seen = {};
    EXPECT_EQ(row.invoke(), row.unset) << row.name << " with nothing registered";
    EXPECT_EQ(g_seen.calls, 0) << row.name;
  }
}

std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_release{false};

// Keeps the invoker inside the callback until the test sets g_release; g_inCallback drops only
// after that wait.
void CALLBACK SlowServiceCB(const char*, int, int, char*, void*) {
  g_inCallback = true;
  WaitFor([] { return g_release.load(); }, 10000);
  g_inCallback = false;
}

// A registration from the application's thread while a media callback runs (one that the callback may
// be waiting for) returns at once; the running call keeps the pair it started with.
TEST(MediaService, ARegistrationMadeWhileTheCallbackRunsDoesNotWaitForIt) {
  ASSERT_EQ(ZORVNET_RegMediaServiceCB(&g_seen, SlowServiceCB), 0);
  std::thread device([] { CService::GetInstance()->CBMediaService("guid-1", 0, 0, g_device); });
  // The registrations must not begin before the callback has been entered, or they would meet no
  // running call.
  ASSERT_TRUE(WaitFor([] { return g_inCallback.load(); }));
  std::atomic<bool> registered{false};
  // On a thread of its own, so that a registration that did block would leave the test's thread
  // free to report it and release the callback.
  std::thread app([&] {
    EXPECT_EQ(ZORVNET_RegMediaServiceCB(nullptr, ServiceCB), 0);
    EXPECT_EQ(ZORVNET_RegMediaDownFileCB(nullptr, nullptr), 0);
    registered = true;
  });
  EXPECT_TRUE(WaitFor([&] { return registered.load(); })) << "the registrations waited for the running callback";
  // Read before g_release is set: the registrations finished while the old callback was still
  // running.
  EXPECT_TRUE(g_inCallback.load());
  g_release = true;
  app.join();
  device.join();
  // Both threads are joined, so the count belongs to the one call below, which must reach
  // ServiceCB and not SlowServiceCB.
  g_seen = {};
  CService::GetInstance()->CBMediaService("guid-1", 3, 1, g_device);
  EXPECT_EQ(g_seen.calls, 1) << "the next call has the new pair";
  EXPECT_EQ(ZORVNET_RegMediaServiceCB(nullptr, nullptr), 0);
}

}  // namespace
