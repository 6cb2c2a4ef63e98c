// The LAN search through libzorvnet.so as the program calls it: three exports, no initialisation,
// no test hook. On a network of its own (unshare -rn: loopback with the limited broadcast routed on
// it, and a veth pair with 192.0.2.1/24) the recorder of lan_device.py hears the search on both
// and answers each. The library's unload ends a running search and every open probe.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LanDevice.h"
#include "LibraryChild.h"
#include "testsupport/RunProgram.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace librarychild;
using lantest::LanDevice;
using lantest::SearchAnswer;

// The parent case starts this same binary again under unshare with an environment variable set,
// and each case looks at that variable to decide whether to run or skip. In the namespace, the
// library's callbacks fill a Calls object, whose mutex and condition variable let the test thread
// wait for results before it checks them. The unload case gathers its findings in one string,
// where empty means success.
constexpr char kInNamespace[] = "OSTREL_TEST_IN_NETNS";

bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

// One object serves as the user pointer of both callbacks, so it must outlive the search and the
// probes. Both lists are guarded by lock, as callbacks can arrive on a library thread while the
// test waits.
struct Calls {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> search;  // index and sender; -1 and "" for the end mark
  std::vector<int> probes;

  static void CALLBACK OnSearch(DevSearchRecord* record, int index, void* user) {
    auto* self = static_cast<Calls*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    // A null record is stored with an empty sender, so the end mark compares as the plain pair
    // {-1, ""}. The sender is copied into a string, and nothing points into the record after the
    // callback returns.
    self->search.emplace_back(index, record != nullptr ? record->senderIp : "");
    self->changed.notify_all();
  }
  static void CALLBACK OnProbe(int result, void* user) {
    auto* self = static_cast<Calls*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->probes.push_back(result);
    self->changed.notify_all();
  }
  // The predicate runs with lock held, so it may read the lists but must not lock again. It is
  // tested before sleeping, so a callback that came earlier still counts. A timeout is not
  // reported; the checks after the call have to notice it.
  template <typename Done>
  void Wait(Done done, int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
  }
};

template <typename Fn>
Fn Export(void* lib, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(lib, name));
}

using SetSearchFn = int (*)(void*, SearchDeviceCB);
using StartSearchFn = int (*)(std::uint16_t);
using StopSearchFn = int (*)();
using CheckFn = int (*)(const char*, int, void*, DirectConnectCB, void**);
using CloseFn = int (*)(void*);

TEST(SearchLibrary, RunInOwnNetworkNamespace) {
  if (InNamespace()) GTEST_SKIP() << "this is the child";
  if (testsupport::RunProgram({"unshare", "-rn", "true"}) != 0)
    GTEST_SKIP() << "no user and network namespaces here (unshare -rn failed): the search on a network is skipped";
  std::string out;
  // The link is resolved here because /proc/self/exe read later would name whichever program reads
  // it, such as env.
  const int rc = testsupport::RunProgram(
      {"unshare", "-rn", "env", std::string(kInNamespace) + "=1", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=InNetns.*"},
      &out, &out);
  std::printf("---- in the namespace ----\n%s---- end ----\n", out.c_str());
  EXPECT_EQ(rc, 0);
  // Exit status 0 alone would also come from a child whose case was skipped. This text proves that
  // exactly one case passed, so a second InNetns case would need a new count here.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
}

TEST(InNetns, SearchAndProbeThroughTheLibrary) {
  if (!InNamespace()) GTEST_SKIP() << "runs in the namespace child only";
  // Order matters: lo must be up before its route is added, and the veth pair must exist before it
  // gets an address. Both ends are raised because one has a carrier only while its peer is up too.
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "route", "add", "broadcast", "255.255.255.255", "dev", "lo", "table", "local", "src", "127.0.0.1"},
           {"ip", "link", "add", "veth-srch0", "type", "veth", "peer", "name", "veth-srch1"},
           {"ip", "addr", "add", "192.0.2.1/24", "dev", "veth-srch0"},
           {"ip", "link", "set", "veth-srch0", "up"},
           {"ip", "link", "set", "veth-srch1", "up"}}) {
    std::string err;
    ASSERT_EQ(testsupport::RunProgram(command, nullptr, &err), 0) << command[1] << " " << command[2] << ": " << err;
  }
  // The program's own environment: no search targets.
  ASSERT_EQ(::unsetenv("OSTREL_SEARCH_TARGETS"), 0);
  LanDevice device("0.0.0.0", 6688);
  ASSERT_EQ(device.port(), 6688);
  device.AutoAnswer(720, {SearchAnswer(46, "Rec01", "AA:BB")});
  device.AutoAnswer(725, {SearchAnswer(25, "Rec01", "", "C725")});

  // Kept loaded to the end, as in the program that links it: its unload is the next case's.
  const std::size_t threads = Threads();
  // RTLD_NODELETE keeps the library mapped after dlclose, so the thread count at the end shows
  // what stopping and closing released, not what an unload cleaned up.
  void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto setSearch = Export<SetSearchFn>(lib, "ZORVNET_SetSearchCallBack");
  auto startSearch = Export<StartSearchFn>(lib, "ZORVNET_StartSearchDevice");
  auto stopSearch = Export<StopSearchFn>(lib, "ZORVNET_StopSearchDevice");
  auto check = Export<CheckFn>(lib, "ZORVNET_CheckDirectConnect");
  auto close = Export<CloseFn>(lib, "ZORVNET_CloseDirectConnect");
  ASSERT_TRUE(setSearch && startSearch && stopSearch && check && close);

  Calls calls;
  EXPECT_EQ(setSearch(&calls, &Calls::OnSearch), 0);
  // With no search running the answer is 1, and no end mark may be delivered, or the exact count
  // of three records below would fail.
  EXPECT_EQ(stopSearch(), 1);
  EXPECT_EQ(startSearch(6688), 0);
  std::set<std::pair<std::string, std::string>> heard;  // destination, source
  for (int i = 0; i < 2; ++i) {
    const auto frame = device.Next(5000);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->text.substr(0, 18), "$$dc0023,0,C720,,,");
    heard.emplace(frame->to, frame->from);
  }
  EXPECT_EQ(heard, (std::set<std::pair<std::string, std::string>>{{"255.255.255.255", "127.0.0.1"},
                                                                  {"192.0.2.255", "192.0.2.1"}}));
  EXPECT_FALSE(device.Next(300).has_value());
  // Both answers must be in before the stop, which could otherwise end the search ahead of them.
  calls.Wait([&] { return calls.search.size() >= 2; }, 5000);
  EXPECT_EQ(stopSearch(), 0);
  {
    std::lock_guard<std::mutex> guard(calls.lock);
    ASSERT_EQ(calls.search.size(), 3u);
    EXPECT_EQ((std::set<std::string>{calls.search[0].second, calls.search[1].second}),
              (std::set<std::string>{"127.0.0.1", "192.0.2.1"}));
    // Either sender may come first, but the indexes must be 0 and 1, so their sum is 1.
    EXPECT_EQ(calls.search[0].first + calls.search[1].first, 1);
    EXPECT_EQ(calls.search[2], std::make_pair(-1, std::string()));
  }

  // The probe goes to the device's port 6688; a name that does not resolve reaches nobody.
  void* probe = nullptr;
  EXPECT_EQ(check("127.0.0.1", 3000, &calls, &Calls::OnProbe, &probe), 0);
  calls.Wait([&] { return !calls.probes.empty(); }, 5000);
  EXPECT_EQ(close(probe), 0);
  void* lost = nullptr;
  EXPECT_EQ(check("nowhere.invalid", 300, &calls, &Calls::OnProbe, &lost), 0);
  calls.Wait([&] { return calls.probes.size() >= 2; }, 5000);
  EXPECT_EQ(close(lost), 0);
  // The reachable device reports 0 and the unresolvable name 1, in the order the probes were made.
  EXPECT_EQ(calls.probes, (std::vector<int>{0, 1}));
  EXPECT_EQ(check(nullptr, 300, &calls, &Calls::OnProbe, &lost), ZORVNET_ERR_ALLOCATION);
  EXPECT_EQ(close(nullptr), 0);

  ASSERT_EQ(::dlclose(lib), 0);
  EXPECT_EQ(ThreadsAfter(threads), threads);
}

// An unload while a search runs and a probe is open: both end with it, the search with its end mark.
TEST(SearchLibrary, UnloadEndsTheSearchAndOpenProbes) {
  if (InNamespace()) GTEST_SKIP() << "runs outside the namespace";
  EXPECT_EQ(InFreshProcess([] {
              static Calls calls;
              std::string complaint;
              const auto threads = Threads();
              const auto fds = testsupport::OpenDescriptors();
              // Without RTLD_NODELETE, dlclose here can really unload the library and run its
              // teardown.
              void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
              if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
              Export<SetSearchFn>(lib, "ZORVNET_SetSearchCallBack")(&calls, &Calls::OnSearch);
              Export<StartSearchFn>(lib, "ZORVNET_StartSearchDevice")(9);
              void* probe = nullptr;
              // The 5000 ms timeout is longer than the two seconds allowed below, so an unload
              // that merely waited for the probe would count as slow.
              Export<CheckFn>(lib, "ZORVNET_CheckDirectConnect")("127.0.0.1", 5000, &calls, &Calls::OnProbe, &probe);
              // One thread each for search and probe must exist now, otherwise the later check for
              // leftover threads would prove nothing.
              if (Threads() != threads + 2) complaint += "no search and probe threads; ";
              const auto start = std::chrono::steady_clock::now();
              ::dlclose(lib);
              if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) complaint += "slow unload; ";
              if (ThreadsAfter(threads) != threads) complaint += "a search or probe thread outlived the unload; ";
              if (testsupport::OpenDescriptors() != fds) complaint += "a descriptor outlived the unload; ";
              std::lock_guard<std::mutex> guard(calls.lock);
              // Exactly one record is accepted, so a missing or repeated end mark is reported.
              if (calls.search.size() != 1 || calls.search.back().first != -1) complaint += "no end mark at unload; ";
              if (!calls.probes.empty()) complaint += "a probe reported after its unload; ";
              return complaint;
            }),
            "");
}

}  // namespace
