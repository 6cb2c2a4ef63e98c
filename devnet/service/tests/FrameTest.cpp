// The library frame: the protocol mask, the offline time-out, the registrations through the exports
// to their invokers, and the service object's start and stop of the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "testsupport/Sanitizers.h"

#if OSTREL_TEST_ASAN || OSTREL_TEST_TSAN
// The sanitizers' allocator count (their runtimes have it; the compiler ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "TarnelMgr.h"
#include "ZorvTestLog.h"
#include "base/LogWriter.h"
#include "service/CallbackSlot.h"
#include "service/Service.h"
#include "service/SignalServ.h"
#include "service/Singleton.h"
#include "zorvnet/ZorvNet.h"

namespace {

// Exercises the library both through its ZORVNET exports, which act on process-wide singletons,
// and through local objects that log into a TestLog. For registrations, a table row registers a
// function by its export, calls the matching CSignalServ invoker, and the function records what it
// got in g_seen for the test to compare. Since the singletons outlive a test, tests that change
// the mask, the time-out, a registration or the pool's start options put them back. The service
// tests use a TCP bind as the probe for whether the pool is running.
TEST(ProtocolMgr, MaskIsStoredAsGivenAndEnablesOnlyKnownTypes) {
  TestLog log;
  CProtocolMgr mgr(log.Writer());
  EXPECT_EQ(mgr.GetProtocol(), 0x107FE);
  // The third mask sets bits 6 and 11 to 16, yet only types 6 and 16 come out, because bits 11 to
  // 15 belong to no known type.
  struct Case {
    int mask;
    std::vector<int> enabled;
  } cases[] = {
      {0x107FE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16}},
      {-1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16}},  // bits 0, 11 to 15 and above 16 enable nothing
      {0x0001F800 | (1 << 6), {6, 16}},
      {0, {}},
  };
  for (const Case& c : cases) {
    mgr.SetProtocol(c.mask);
    EXPECT_EQ(mgr.GetProtocol(), c.mask);
    // Goes past both ends of a 32-bit mask on purpose. A bare shift could take type 33 for bit 1,
    // which is set in mask -1, so out-of-range types have to be refused before the bit is looked
    // up.
    for (int type = -1; type <= 33; ++type) {
      const bool want = std::find(c.enabled.begin(), c.enabled.end(), type) != c.enabled.end();
      EXPECT_EQ(mgr.IsEnabled(type), want) << "mask " << c.mask << " type " << type;
    }
  }
  const std::string text = log.Text();
  // The log shows the mask as a signed decimal: 0x107FE is 65536 + 2046 = 67582. The line end in
  // the pattern makes the whole number match.
  EXPECT_NE(text.find("CProtocolMgr::SetProtocol 67582\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CProtocolMgr::SetProtocol -1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CProtocolMgr::SetProtocol 0\r\n"), std::string::npos) << text;
}

TEST(ProtocolMgr, ExportReplacesTheLibraryMask) {
  EXPECT_EQ(ZORVNET_SetEnableProtocol(1 << 11), 0);
  EXPECT_EQ(CProtocolMgr::GetInstance().GetProtocol(), 1 << 11);
  EXPECT_FALSE(CProtocolMgr::GetInstance().IsEnabled(11));
  // Restores the starting mask, since the singleton is shared with whatever runs later in the
  // process.
  EXPECT_EQ(ZORVNET_SetEnableProtocol(0x107FE), 0);
  EXPECT_TRUE(CProtocolMgr::GetInstance().IsEnabled(ZORV_PROTOCOL_TYPE_QDL));
}

TEST(SignalServ, OfflineTimeoutKeepsOnlyValuesInRange) {
  CSignalServ* serv = CSignalServ::GetInstance();
  // Holds only while nobody has changed the singleton's time-out, which is why the test ends by
  // setting 180000 again.
  EXPECT_EQ(serv->GetOfflineTimeout(), 180000u);
  // The order matters, because a refused value leaves the one before it. 29999 keeps 180000, 30000
  // is taken, -1 and 1800001 keep 30000, 1800000 is taken, and 0 keeps that. Both limits, 30000
  // and 1800000, are themselves allowed.
  struct Case {
    int value;
    DWORD kept;
  } cases[] = {{29999, 180000}, {30000, 30000}, {-1, 30000}, {1800001, 30000}, {1800000, 1800000}, {0, 1800000}};
  for (const Case& c : cases) {
    // The export returns 0 for a refused value too, so the caller learns of a refusal only by
    // reading the time-out back.
    EXPECT_EQ(ZORVNET_SetOfflineTimeout(c.value), 0);
    EXPECT_EQ(serv->GetOfflineTimeout(), c.kept) << c.value;
  }
  ZORVNET_SetOfflineTimeout(180000);
}

// ---- Registrations: each reaches its invoker with the user value last ----

struct Seen {
  int calls = 0;
  void* user = nullptr;
  // Starts false, so a function that was never called cannot pass. The DevLogin and DevRegister
  // rows also set it back to false when an out value did not reach the caller.
  bool argsOk = false;
};
// A global because the registered functions are plain pointers that capture nothing, and their
// user value is itself under test and so cannot carry the record.
Seen g_seen;

constexpr ZorvAppHandle kApp = static_cast<ZorvAppHandle>(0x7FFF00001234);  // does not fit 32 bits
// Serves as the return of wrapped void invokers and as the mark in Row::unset that there is no
// result to compare.
constexpr int kNoResult = -12345;
// Differs from 0 and 1, the answers given with nothing registered, so 42 can only have come from
// the function.
constexpr int kCallbackResult = 42;
// The rows compare these objects by address, so an invoker that passed on a copy would fail.
DevLoginInfo g_info{};
VehicleState g_state{};
BYTE g_data[4] = {1, 2, 3, 4};
char g_text[64] = "text";
DWORD g_word = 7;
sockaddr_in g_address{};

int Hit(void* user, bool argsOk) {
  ++g_seen.calls;
  g_seen.user = user;
  g_seen.argsOk = argsOk;
  return kCallbackResult;
}
// Compares the text and not the pointer, so an invoker may pass the id from its own buffer.
bool Dev(const char* id) { return std::strcmp(id, "dev-1") == 0; }
CSignalServ* Serv() { return CSignalServ::GetInstance(); }

struct Row {
  const char* name;
  std::function<int(void* user, bool on)> reg;  // the export with the test's function or null
  std::function<int()> invoke;                  // kNoResult for an invoker without one
  int unset;                                    // the invoker's answer with nothing registered
};

// Fn is deduced from the export alone; type_identity_t keeps the second parameter out of
// deduction, which lets a lambda without captures convert to the export's function pointer type.
template <typename Fn>
std::function<int(void*, bool)> Reg(int (*exported)(void*, Fn) noexcept, std::type_identity_t<Fn> fn) {
  // Unregistering goes through the same export with a null function; the user value is still
  // passed.
  return [exported, fn](void* user, bool on) { return exported(user, on ? fn : nullptr); };
}
template <typename Call>
std::function<int()> Void(Call call) {
  return [call] {
    call();
    return kNoResult;
  };
}

// Building the table only stores pointers and lambdas. No export is called and no CSignalServ is
// fetched until a test runs the row.
const Row kRows[] = {
    {"DevLogin",
     Reg(ZORVNET_RegDevLoginCB,
         [](DevLoginInfo* i, char* ip, int port, VehicleState* s, char* s1, char* s2, BYTE net, const char* name,
            char* io, ZorvAppHandle* app, void* user) {
           const bool ok = i == &g_info && std::strcmp(ip, "127.0.0.9") == 0 && port == 6608 && s == &g_state &&
                           s1[0] == 0 && s2[0] == 0 && net == 3 && std::strcmp(name, "nm") == 0 &&
                           std::strcmp(io, "A") == 0 && *app == kApp;
           *app = kApp + 1;
           return Hit(user, ok);
         }),
     [] {
       // Writable arrays, because the function takes the address, both strings and the io text as
       // char*.
       char ip[32] = "127.0.0.9", s1[32] = {}, s2[32] = {}, io[512] = "A";
       ZorvAppHandle app = kApp;
       const int rc = Serv()->CBDevLogin(&g_info, ip, 6608, &g_state, s1, s2, 3, "nm", io, &app);
       // The function writes kApp + 1 through the handle pointer, and the caller must see it. Hit
       // has already set argsOk by then, so a lost write has to clear it again.
       if (g_seen.calls > 0 && app != kApp + 1) g_seen.argsOk = false;
       return rc;
     },
     0},
    {"DevLogout",
     Reg(ZORVNET_RegDevLogoutCB,
         [](const char* id, VehicleState* s, ZorvAppHandle app, int del, void* user) {
           Hit(user, Dev(id) && s == &g_state && app == kApp && del == 1);
         }),
     Void([] { Serv()->CBDevDisOnline("dev-1", &g_state, kApp, 1); }), kNoResult},
    {"CheckAuthSerial",
     Reg(ZORVNET_RegCheckAuthSerialCB,
         [](ZorvAppHandle app, BYTE type, BYTE factory, const char* id, const char* serial, void* user) {
           // With nothing registered this invoker answers 1, where DevLogin answers 0; the last
           // member of each row pins that default.
           return Hit(user, app == kApp && type == 1 && factory == 9 && Dev(id) && std::strcmp(serial, "S1") == 0);
         }),
     [] { return Serv()->CBCheckAuthSerial(kApp, 1, 9, "dev-1", "S1"); }, 1},
    {"DevRegister",
     Reg(ZORVNET_RegDevRegisterCB,
         [](DevLoginInfo* i, DWORD* result, void* user) {
           // The result is checked as 0 on the way in and then set to 3, which shows that the
           // function gets the caller's own DWORD.
           Hit(user, i == &g_info && *result == 0);
           *result = 3;
         }),
     [] {
       DWORD result = 0;
       Serv()->CBDevRegister(&g_info, &result);
       if (g_seen.calls > 0 && result != 3) g_seen.argsOk = false;
       return kNoResult;
     },
     kNoResult},
    {"DevUnRegister", Reg(ZORVNET_RegDevUnRegisterCB, [](DevLoginInfo* i, void* user) { Hit(user, i == &g_info); }),
     Void([] { Serv()->CBDevUnRegister(&g_info); }), kNoResult},
    {"VehicleRunning",
     Reg(ZORVNET_RegVehicleRunningCB,
         [](ZorvAppHandle app, const char* id, VehicleState* s, void* user) {
           Hit(user, app == kApp && Dev(id) && s == &g_state);
         }),
     Void([] { Serv()->CBVehicleRunning(kApp, "dev-1", &g_state); }), kNoResult},
    {"VehicleStateExData",
     Reg(ZORVNET_RegVehicleStateExDataCB,
         [](ZorvAppHandle app, void* ex, void* user) { Hit(user, app == kApp && ex == g_text); }),
     Void([] { Serv()->CBVehicleStateExData(kApp, g_text); }), kNoResult},
    {"TransparentPort",
     Reg(ZORVNET_RegTransparentPortCB,
         [](ZorvAppHandle app, const char* id, DWORD* time, int kind, const BYTE* data, int length, void* user) {
           Hit(user, app == kApp && Dev(id) && time == &g_word && kind == 5 && data == g_data && length == 4);
         }),
     Void([] { Serv()->CBTransparentPort(kApp, "dev-1", &g_word, 5, g_data, 4); }), kNoResult},
    {"DeviceNotify",
     Reg(ZORVNET_RegDeviceNotifyCB,
         [](ZorvAppHandle app, const char* id, int kind, sockaddr_in* address, DWORD value, void* user) {
           Hit(user, app == kApp && Dev(id) && kind == 2 && address == &g_address && value == 77);
         }),
     Void([] { Serv()->CBDeviceNotify(kApp, "dev-1", 2, &g_address, 77); }), kNoResult},
    {"AlarmService",
     Reg(ZORVNET_RegAlarmServiceCB,
         [](ZorvAppHandle app, const char* id, DevAlarmRecord* alarm, void* user) {
           // g_text merely lends its address here; the function compares the pointer and does not
           // read a record through it.
           return Hit(user, app == kApp && Dev(id) && alarm == reinterpret_cast<DevAlarmRecord*>(g_text));
         }),
     [] { return Serv()->CBAlarmService(kApp, "dev-1", reinterpret_cast<DevAlarmRecord*>(g_text)); }, 1},
    {"DevPictureData",
     Reg(ZORVNET_RegDevPictureDataCB,
         [](ZorvAppHandle app, const char* id, const BYTE* data, int length, void* head, void* user) {
           Hit(user, app == kApp && Dev(id) && data == g_data && length == 4 && head == g_text);
         }),
     Void([] { Serv()->CBDevPictureData(kApp, "dev-1", g_data, 4, g_text); }), kNoResult},
    {"DevMediaData",
     Reg(ZORVNET_RegDevMediaDataCB,
         [](ZorvAppHandle app, const char* id, const BYTE* data, int length, void* info, VehicleState* s, void* user) {
           // Length 3 is shorter than the four bytes of g_data, so it has to be the length the
           // caller gave.
           Hit(user, app == kApp && Dev(id) && data == g_data && length == 3 && info == g_text && s == &g_state);
         }),
     Void([] { Serv()->CBDevMediaData(kApp, "dev-1", g_data, 3, g_text, &g_state); }), kNoResult},
    {"DevSourcePack",
     Reg(ZORVNET_RegDevSourcePackCB,
         [](const char* id, int type, const BYTE* packet, int length, void* user) {
           Hit(user, Dev(id) && type == 6 && packet == g_data && length == 2);
         }),
     Void([] { Serv()->CBDevSourcePack("dev-1", 6, g_data, 2); }), kNoResult},
    {"ReadDownFileInfo",
     Reg(ZORVNET_RegReadDownFileInfoCB,
         [](ZorvAppHandle app, const char* id, void* record, void* user) {
           return Hit(user, app == kApp && Dev(id) && record == g_text);
         }),
     [] { return Serv()->CBReadDownFileInfo(kApp, "dev-1", g_text); }, 0},
    {"DownFileComplete",
     Reg(ZORVNET_RegDownFileCompleteCB,
         [](ZorvAppHandle app, const char* id, DWORD a, DWORD b, DWORD c, void* user) {
           // Three different values, so two swapped arguments would show.
           Hit(user, app == kApp && Dev(id) && a == 1 && b == 2 && c == 27);
         }),
     Void([] { Serv()->CBDownFileComplete(kApp, "dev-1", 1, 2, 27); }), kNoResult},
    {"HardwareStatus",
     Reg(ZORVNET_RegHardwareStatusCB,
         [](ZorvAppHandle app, const char* id, void* record, void* user) {
           Hit(user, app == kApp && Dev(id) && record == g_text);
         }),
     Void([] { Serv()->CBHardwareStatus(kApp, "dev-1", g_text); }), kNoResult},
    {"NetworkStatus",
     Reg(ZORVNET_RegNetworkStatusCB,
         [](ZorvAppHandle app, const char* id, DevLoginInfo* i, BYTE net, char* name, void* user) {
           Hit(user, app == kApp && Dev(id) && i == &g_info && net == 2 && name == g_text);
         }),
     Void([] { Serv()->CBNetworkStatus(kApp, "dev-1", &g_info, 2, g_text); }), kNoResult},
    {"Configuration",
     Reg(ZORVNET_RegConfigurationCB,
         [](ZorvAppHandle app, const char* id, int kind, void* in, void* out, void* user) {
           Hit(user, app == kApp && Dev(id) && kind == 4 && in == g_text && out == g_data);
         }),
     Void([] { Serv()->CBConfiguration(kApp, "dev-1", 4, g_text, g_data); }), kNoResult},
};

TEST(Registrations, EachReachesItsInvokerWithTheUserValueLast) {
  for (const Row& row : kRows) {
    // Lies just past g_seen and is only stored and compared, never dereferenced.
    void* user = &g_seen + 1;  // any value the library never makes up
    EXPECT_EQ(row.reg(user, true), 0) << row.name;
    // Cleared after registering, so a function called during the registration itself would not be
    // counted as the invoker's call.
    g_seen = {};
    const int rc = row.invoke();
    EXPECT_EQ(g_seen.calls, 1) << row.name;
    EXPECT_EQ(g_seen.user, user) << row.name;
    EXPECT_TRUE(g_seen.argsOk) << row.name;
    // Void invokers return kNoResult through their wrapper, which says nothing about the
    // function's result.
    if (row.unset != kNoResult) {
      EXPECT_EQ(rc, kCallbackResult) << row.name;
    }

    // Besides testing the default answer, this leaves the shared CSignalServ without a function
    // that later tests could trigger.
    EXPECT_EQ(row.reg(user, false), 0) << row.name;
    g_seen = {};
    EXPECT_EQ(row.invoke(), row.unset) << row.name << " with nothing registered";
    EXPECT_EQ(g_seen.calls, 0) << row.name;
  }
}

TEST(Registrations, ExtendedLoginIsStoredOnly) {
  const DevLoginExCB fn = +[](DevLoginInfo*, char*, int, DWORD, DWORD, DWORD, DWORD, BYTE, DWORD, ZorvAppHandle*,
                              void*) { return 0; };
  EXPECT_EQ(ZORVNET_RegDevLoginExCB(nullptr, fn), 0);
  // Reads the pointer back through the getter, as storing it is all that is tested here.
  EXPECT_EQ(Serv()->GetDevLoginExCB(), fn);
  EXPECT_EQ(ZORVNET_RegDevLoginExCB(nullptr, nullptr), 0);
  EXPECT_EQ(Serv()->GetDevLoginExCB(), nullptr);
}

TEST(Registrations, PositionCounterAndLogoutLine) {
  TestLog log;
  // A local object has its own log and a position count starting at 0, which the shared one could
  // not promise after the table test.
  CSignalServ serv(log.Writer());
  VehicleState state{};
  serv.CBVehicleRunning(kApp, "dev-1", &state);  // counted without a function too
  serv.SetVehicleRunningCB(nullptr, +[](ZorvAppHandle, const char*, VehicleState*, void*) {});
  serv.CBVehicleRunning(kApp, "dev-1", &state);
  // One call came before the function was set and one after it, giving 2.
  EXPECT_EQ(serv.GetPositionCount(), 2u);
  // No logout function is set on this object, yet both calls must write their line, with the last
  // argument as the Delete value.
  serv.CBDevDisOnline("dev-9", &state, kApp, 1);
  serv.CBDevDisOnline("dev-9", &state, kApp, 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("CSignalServ::CBDevDisOnline dev-9, Delete:1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CSignalServ::CBDevDisOnline dev-9, Delete:0\r\n"), std::string::npos) << text;
}

// The bytes the process's heap holds now, as its allocator counts them.
std::size_t HeapInUse() {
#if OSTREL_TEST_ASAN || OSTREL_TEST_TSAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // mallinfo2 has size_t fields, where the older mallinfo has int fields that wrap on large heaps.
  return mallinfo2().uordblks;
#endif
}

// A registration replaces the earlier pair: 80000 pairs, each new, leave nothing behind, and the
// last is the one called.
TEST(Registrations, ReplacedPairsAreNotKept) {
  // Gives each registration its own user address. Being static, the array stays off the stack and
  // out of the heap figures.
  static int users[80000];
  VehicleState state{};
  const std::size_t before = HeapInUse();
  for (int& user : users) ZORVNET_RegVehicleRunningCB(&user, +[](ZorvAppHandle, const char*, VehicleState*, void*) {});
  // The allowance is 262144 bytes. A kept pair of two 8-byte pointers would cost at least 16
  // bytes, so 80000 of them would add 1280000 and fail clearly.
  EXPECT_LT(HeapInUse(), before + 256 * 1024) << "pairs kept";
  void* seen = nullptr;
  // The function stores the user value at the place it points to, so seen ends up holding its own
  // address only if this last pair is the one called.
  ZORVNET_RegVehicleRunningCB(&seen, +[](ZorvAppHandle, const char*, VehicleState*, void* user) {
    *static_cast<void**>(user) = user;
  });
  Serv()->CBVehicleRunning(kApp, "dev-1", &state);
  EXPECT_EQ(seen, &seen);
  // The registered user value is the address of a local, so it must be taken out before the test
  // returns.
  ZORVNET_RegVehicleRunningCB(nullptr, nullptr);
}

// A call keeps the pair it started with until it returns, whoever registers anew meanwhile (the
// call itself, or another thread); then the pair goes.
TEST(Registrations, ARunningCallKeepsItsPairUntilItReturns) {
  using Slot = CallbackSlot<DevUnRegisterCB>;
  struct Run {
    Slot* slot;
    // Carried here because functions without captures cannot reach the test's local of the same
    // name.
    DevUnRegisterCB other;
    // Weak, so that watching the pair does not keep it alive.
    std::weak_ptr<const Slot::Pair> mine{};
    std::atomic<bool> inside{false};
    std::atomic<bool> replaced{false};
    bool heldWhileRunning = false;
  };
  const DevUnRegisterCB other = +[](DevLoginInfo*, void*) {};
  const DevUnRegisterCB replacesItself = +[](DevLoginInfo*, void* user) {
    auto* r = static_cast<Run*>(user);
    // Replaces the pair from inside its own call. A Notify that held a plain lock while calling
    // would wait on itself here.
    r->slot->Set(nullptr, r->other);
    r->heldWhileRunning = !r->mine.expired();
  };
  const DevUnRegisterCB waitsForAnother = +[](DevLoginInfo*, void* user) {
    auto* r = static_cast<Run*>(user);
    // Tells the replacer that the call is under way; the loop below then holds the call open until
    // the new pair is set.
    r->inside = true;
    while (!r->replaced) std::this_thread::yield();
    r->heldWhileRunning = !r->mine.expired();
  };
  for (bool fromInside : {true, false}) {
    SCOPED_TRACE(fromInside ? "replaced by the call itself" : "replaced by another thread");
    Slot slot;
    Run run{&slot, other};
    slot.Set(&run, fromInside ? replacesItself : waitsForAnother);
    // Taken after Set, so it watches the pair that Notify is about to use; the test keeps no
    // owning reference.
    run.mine = slot.Current();
    std::thread replacer;
    if (!fromInside) {
      replacer = std::thread([&] {
        while (!run.inside) std::this_thread::yield();
        slot.Set(nullptr, other);
        run.replaced = true;
      });
    }
    // Runs the function on this thread, so heldWhileRunning needs no atomic.
    slot.Notify(static_cast<DevLoginInfo*>(nullptr));
    if (replacer.joinable()) replacer.join();
    EXPECT_TRUE(run.heldWhileRunning);
    // The slot already holds the new pair, so the running call was the last owner and its return
    // must free the old one.
    EXPECT_TRUE(run.mine.expired()) << "kept after the call";
    EXPECT_EQ(slot.Function(), other);
  }
}

// ---- The service object and the pool ----

TEST(Service, FailedPoolStartLeavesTheFlagClear) {
  // Set before CService is constructed, because the constructor is what starts the pool. It must
  // hold for the direct start below and for that one.
  tarnel::NextStartOptions().failEngine = true;
  EXPECT_EQ(TARNEL_StartTarnel(kPoolContextGrow, kPoolBufferGrow), TARNEL_ERR_PORT);
  {
    CService service;
    EXPECT_FALSE(service.PoolsStarted());
    ConnHandle listener = nullptr;
    EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_ERR_NOT_STARTED);
    // Answers 0 because there was no started pool to stop.
    EXPECT_EQ(service.UnInitPools(), 0);
  }
  // Left set, this would make the pool starts of later tests fail as well.
  tarnel::NextStartOptions() = {};
}

TEST(Service, PoolsStartOnceAndStopOnce) {
  CService service;
  ASSERT_TRUE(service.PoolsStarted());
  EXPECT_EQ(service.InitPools(), 0) << "already started";
  ConnHandle listener = nullptr;
  // Port 0 lets the system pick a free port, so the probe does not depend on what else is running.
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_OK);
  EXPECT_EQ(TARNEL_CloseTcpListen(listener), TARNEL_OK);
  // 1 reports a real stop; the second call below finds nothing running and answers 0.
  EXPECT_EQ(service.UnInitPools(), 1);
  EXPECT_FALSE(service.PoolsStarted());
  EXPECT_EQ(service.UnInitPools(), 0);
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_ERR_NOT_STARTED);
}

// The library's stop: the pool only where the service object exists, and then for good.
TEST(Service, UnInitializeStopsThePoolForTheRestOfTheLoad) {
  // Needs a process in which nobody has called CService::GetInstance yet, since that call creates
  // the object; Existing only looks.
  ASSERT_EQ(CService::Existing(), nullptr);
  EXPECT_EQ(ZORVNET_UnInitialize(), 0);
  EXPECT_EQ(CService::Existing(), nullptr) << "a stop makes no service object";

  // Creating the object starts the pool, which the bind below confirms.
  ASSERT_TRUE(CService::GetInstance()->PoolsStarted());
  ConnHandle listener = nullptr;
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_OK);
  EXPECT_EQ(TARNEL_CloseTcpListen(listener), TARNEL_OK);
  EXPECT_EQ(ZORVNET_UnInitialize(), 0);
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_ERR_NOT_STARTED);
  // After the stop GetInstance still hands out an object, but the pool stays down, and the bind
  // that follows shows that the call had no such side effect.
  EXPECT_FALSE(CService::GetInstance()->PoolsStarted()) << "the object starts nothing again";
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_ERR_NOT_STARTED);
  // A repeated stop also returns 0 and changes nothing.
  EXPECT_EQ(ZORVNET_UnInitialize(), 0);
  EXPECT_EQ(TARNEL_BindTcpListen("127.0.0.1", 0, nullptr, nullptr, &listener), TARNEL_ERR_NOT_STARTED);
  // The object belongs to the library and not to the test's scope, so it has to be deleted
  // explicitly.
  LibraryInstance<CService>::Delete();
}

}  // namespace
