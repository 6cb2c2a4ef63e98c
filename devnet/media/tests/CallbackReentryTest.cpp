// Applications that call the library back from inside its callbacks, against the library's media
// service and plain sockets of the test standing for the recorders: a loss that each of two live
// sessions' status callbacks answers by closing both, a session closed from a callback while its Run
// reports a loss, a download's data callback that tries to stop the whole library, and callbacks on
// the library's own threads (the login service's management, the LAN search, a probe) that end one
// another's threads, with the recorder of lan_device.py answering the search.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "LanDevice.h"
#include "RoadsKit.h"
#include "TestUtil.h"
#include "compat/Sync.h"
#include "service/SearchDevice.h"
#include "testsupport/Ports.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using roadskit::Device;
using roadskit::HanVPacket;
using roadskit::HanVRegister;
using roadskit::Le;
using roadskit::RmFrame;

roadskit::Env* const gEnv = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

// Past this, a wait is a deadlock: nothing can unblock the threads in it, so the program ends.
template <typename Done>
void WaitOrEnd(Done done, const char* what) {
  if (!testsupport::WaitFor(done, 30s)) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::_Exit(1);
  }
}

// The device vanishes without a goodbye: its connection ends in a reset.
void Reset(int fd) {
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
}

// Two live sessions of one recorder whose status callbacks close both on a loss. The recorder
// resets both connections at once, so both callbacks run together, and each closes the session of
// the other while that one is inside its own callback: neither may wait for the other.
TEST(CallbackReentry, TwoLossCallbacksCloseEachOthersSessions) {
  struct Both {
    ZorvSessionHandle live[2] = {nullptr, nullptr};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    static void CALLBACK Status(int status, int, void* user) {
      auto* self = static_cast<Both*>(user);
      if (status != -2) return;
      ++self->entered;
      // Long enough for the other loss to come while this callback runs.
      std::this_thread::sleep_for(50ms);
      for (ZorvSessionHandle h : self->live) ZORVNET_CloseRealPlay(h);
      ++self->left;
    }
  };
  // Which callback reaches the first close first decides whether they would wait for each other.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Both both;
    int fds[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("340", "KEY-X", 3 + i, 0, &both.live[i]), 0);
      ZORVNET_SetRealMsgCallBack(both.live[i], &both, &Both::Status);
      ASSERT_EQ(ZORVNET_StartRealPlay(both.live[i], nullptr), 0);
      fds[i] = tarnel_test::ConnectTo(gEnv->mediaPort);
      // Stream value 1 is stream 0; a key frame after the registration.
      ASSERT_TRUE(tarnel_test::SendAll(fds[i], HanVRegister("KEY-X", 3 + i, 1, 340) +
                                                   HanVPacket(0x2001, Le(1, 8) + std::string("\0\0\0\1\x65", 5))));
    }
    std::this_thread::sleep_for(100ms);
    Reset(fds[0]);
    Reset(fds[1]);
    ASSERT_TRUE(testsupport::WaitFor([&] { return both.entered.load() > 0 && both.left == both.entered; }, 10s))
        << both.entered.load() << " loss callbacks, " << both.left.load() << " returned";
  }
}

// A session that connects out to a recorder that is not there hears of the loss inside its own Run,
// on a thread of the session pool, and waits there for another callback to be done, which closes
// that session: a live view's data callback (inside the view) or a probe's report (inside no
// session). Neither the stop nor the delete may wait for the Run.
TEST(CallbackReentry, ACallbackClosesASessionWhoseRunReportsItsLoss) {
  struct Scene {
    ZorvSessionHandle outgoing = nullptr;
    std::atomic<bool> inLoss{false}, lossDone{false}, inOther{false}, otherDone{false};
    std::atomic<int> closed{-1};
    static void CALLBACK Loss(int status, int, void* user) {
      auto* self = static_cast<Scene*>(user);
      if (status != -2 || self->inLoss.exchange(true)) return;
      // Longer than the test's own bound: only the close's return ends this wait.
      testsupport::WaitFor([&] { return self->otherDone.load(); }, 60s);
      self->lossDone = true;
    }
    // The other callback, once.
    void OnOther() {
      if (inOther.exchange(true) || !testsupport::WaitFor([&] { return inLoss.load(); }, 30s)) return;
      closed = ZORVNET_CloseRealPlay(outgoing);
      otherDone = true;
    }
    void WaitForBoth() {
      WaitOrEnd([&] { return lossDone && otherDone; },
                "the other callback's close waits for the Run that is in the loss callback");
    }
  };
  const struct {
    const char* name;
    void (*run)(Scene&);  // makes the other callback come, and waits for both
  } rows[] = {
      {"a live view's data callback",
       [](Scene& scene) {
         ZorvSessionHandle view = nullptr;
         ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("341", "KEY-Y", 5, 0, &view), 0);
         ZORVNET_SetRealDataCallBack(view, &scene, [](const BYTE*, int, int, DWORD, DWORD, void* user) {
           static_cast<Scene*>(user)->OnOther();
         });
         ASSERT_EQ(ZORVNET_StartRealPlay(view, nullptr), 0);
         Device device(gEnv->mediaPort);
         ASSERT_TRUE(device.Send(HanVRegister("KEY-Y", 5, 1, 341) +
                                 HanVPacket(0x2001, Le(1, 8) + std::string("\0\0\0\1\x65", 5))));
         scene.WaitForBoth();
         EXPECT_EQ(ZORVNET_CloseRealPlay(view), 0);
       }},
      {"a probe's report",
       [](Scene& scene) {
         CDirectConnect::SetProbePort(testsupport::FreeTcpUdpPort());  // nobody answers: reported at the time-out
         void* probe = nullptr;
         ASSERT_EQ(ZORVNET_CheckDirectConnect("127.0.0.1", 100, &scene,
                                              [](int, void* user) { static_cast<Scene*>(user)->OnOther(); }, &probe),
                   0);
         scene.WaitForBoth();
         EXPECT_EQ(ZORVNET_CloseDirectConnect(probe), 0);
         CDirectConnect::SetProbePort(0);
       }},
  };
  const std::uint16_t nobody = testsupport::FreeTcpUdpPort();
  ASSERT_NE(nobody, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    ASSERT_EQ(ZORVNET_OpenRealPlayDevServerMode("127.0.0.1", nobody, 1, 0, 0, "", "", "", &scene.outgoing), 0);
    ZORVNET_SetRealMsgCallBack(scene.outgoing, &scene, &Scene::Loss);
    ASSERT_EQ(ZORVNET_StartRealPlay(scene.outgoing, nullptr), 0);
    row.run(scene);
    EXPECT_EQ(scene.closed.load(), 0);
    EXPECT_EQ(ZORVNET_CloseRealPlay(scene.outgoing), 2) << "closed by the other callback";
  }
}

// The library cannot stop from one of its own threads, where a download's data comes: the stop is
// refused, and the download goes on to its end.
TEST(CallbackReentry, AStopOfTheLibraryFromADownloadsDataIsRefused) {
  struct Seen {
    std::atomic<int> stop{1};  // the stop's answer, tried once
    std::atomic<bool> tried{false};
    std::atomic<int> bytes{0};
    std::atomic<bool> finished{false};
    static void CALLBACK Data(const BYTE*, int n, DWORD, void* user) {
      auto* self = static_cast<Seen*>(user);
      if (!self->tried.exchange(true)) self->stop = ZORVNET_UnInitialize();
      self->bytes += n;
    }
    static void CALLBACK Status(int status, int, void* user) {
      if (status == -3) static_cast<Seen*>(user)->finished = true;
    }
  } seen;
  ZorvSessionHandle down = nullptr;
  ASSERT_EQ(ZORVNET_OpenDownloadDevClientMode("dev-rmz", "KEY-Z", "/rec/z.avi", 0, &down), 0);
  ZORVNET_SetDownloadMsgCallBack(down, &seen, &Seen::Status);
  ZORVNET_SetDownloadDataCallBack(down, &seen, &Seen::Data);
  ASSERT_EQ(ZORVNET_StartDownload(down), 0);
  Device peer(gEnv->mediaPort);
  ASSERT_TRUE(peer.Send(RmFrame(3, "KEY-Z", {{22, "dev-rmz"}, {23, "20000"}, {25, "/rec/z.avi|1"}})));
  ASSERT_NE(roadskit::ReadRmFrame(peer.fd).find(",1,0,#"), std::string::npos);
  ASSERT_TRUE(peer.Send(std::string(10000, 'a')));
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.tried.load(); }, 10s));
  ASSERT_TRUE(peer.Send(std::string(10000, 'b')));
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.finished.load(); }, 10s));
  EXPECT_NE(seen.stop.load(), 0);
  EXPECT_EQ(seen.bytes.load(), 20000);
  EXPECT_EQ(ZORVNET_CloseDownload(down), 0);
}

// A device that logs out on the management thread once the test's clock passes its time-out, while
// another thread of the library is inside a callback of the application. One callback ends the
// other's thread while that callback waits for it to be done: the call tells the thread to end and
// returns, where a join would wait for ever.
struct LogoutScene {
  std::string id;
  int (*fromLogout)(LogoutScene&) = nullptr;  // the logout callback's call; null: it waits for the other
  int (*fromOther)() = nullptr;               // the other callback's call; null: it waits for the logout
  void* probe = nullptr;
  std::atomic<bool> inLogout{false}, logoutDone{false}, inOther{false}, otherDone{false};
  std::atomic<int> result{-1};

  static int CALLBACK Login(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                            ZorvAppHandle*, void*) {
    return 1;
  }
  static void CALLBACK Logout(const char* id, VehicleState*, ZorvAppHandle, int, void* user) {
    auto* self = static_cast<LogoutScene*>(user);
    if (self->id != id || self->inLogout.exchange(true)) return;
    self->Meet(self->inOther, self->otherDone, [self] { return self->fromLogout ? self->fromLogout(*self) : -1; });
    self->logoutDone = true;
  }
  // The other thread's callback, once.
  void OnOther() {
    if (inOther.exchange(true)) return;
    Meet(inLogout, logoutDone, [this] { return fromOther ? fromOther() : -1; });
    otherDone = true;
  }
  // Once the other callback runs too: this one's call, or a wait longer than the test's bound for the
  // other to be done.
  template <typename Call>
  void Meet(const std::atomic<bool>& otherIn, const std::atomic<bool>& otherDoneFlag, Call call) {
    testsupport::WaitFor([&] { return otherIn.load(); }, 30s);
    const int r = call();
    if (r != -1) {
      result = r;
    } else {
      testsupport::WaitFor([&] { return otherDoneFlag.load(); }, 60s);
    }
  }
};

TEST(CallbackReentry, ALogoutCallbackAndASearchOrProbeCallbackEndEachOthersThreads) {
  lantest::LanDevice recorder("127.0.0.1", 0);
  ASSERT_NE(recorder.port(), 0);
  recorder.AutoAnswer(720, {lantest::SearchAnswer(46, "dev-lan", "ID-LAN")});
  const std::uint16_t nobody = testsupport::FreeTcpUdpPort();
  ASSERT_NE(nobody, 0);
  CDirectConnect::SetProbePort(nobody);  // nobody answers: the probe reports at its time-out
  compat::ManualTick tick(compat::GetTickCount());
  tick.Install();
  CSignalServ::GetInstance()->SetManagePeriod(20);
  ZORVNET_SetOfflineTimeout(30000);
  ZORVNET_RegDevLoginCB(nullptr, &LogoutScene::Login);
  using Start = void (*)(LogoutScene&, std::uint16_t recorderPort);
  const Start search = [](LogoutScene& scene, std::uint16_t port) {
    ZORVNET_SetSearchCallBack(&scene, [](DevSearchRecord* record, int, void* user) {
      if (record != nullptr) static_cast<LogoutScene*>(user)->OnOther();
    });
    ZORVNET_StartSearchDevice(port);
  };
  const Start probe = [](LogoutScene& scene, std::uint16_t) {
    ZORVNET_CheckDirectConnect("127.0.0.1", 100, &scene,
                               [](int, void* user) { static_cast<LogoutScene*>(user)->OnOther(); }, &scene.probe);
  };
  const struct {
    const char* name;
    Start start;
    int (*fromLogout)(LogoutScene&);
    int (*fromOther)();
  } rows[] = {
      {"the search's callback stops the login service", search, nullptr, [] { return ZORVNET_StopLoginService(); }},
      {"the logout callback stops the search", search, [](LogoutScene&) { return ZORVNET_StopSearchDevice(); },
       nullptr},
      {"the logout callback closes the probe", probe,
       [](LogoutScene& scene) { return ZORVNET_CloseDirectConnect(scene.probe); }, nullptr},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogoutScene scene;
    scene.id = "logout-" + std::to_string(++n);
    scene.fromLogout = row.fromLogout;
    scene.fromOther = row.fromOther;
    ZORVNET_RegDevLogoutCB(&scene, &LogoutScene::Logout);
    const std::uint16_t login = testsupport::FreeTcpUdpPort();
    ASSERT_EQ(ZORVNET_StartLoginService(login, login), 0);
    DevLoginInfo info{};
    std::snprintf(info.deviceId, sizeof info.deviceId, "%s", scene.id.c_str());
    VehicleState state{};
    char inOut[512] = {};
    ZorvAppHandle handle = 0;
    ASSERT_EQ(CSignalServ::GetInstance()->OnDeviceReg(nullptr, scene.id.c_str(), &info, &state, 0, "", inOut, &handle,
                                                      nullptr, 6, nullptr, nullptr),
              1);
    row.start(scene, static_cast<std::uint16_t>(recorder.port()));
    ASSERT_TRUE(testsupport::WaitFor([&] { return scene.inOther.load(); }, 10s));
    tick.Advance(30001);  // the device is silent past its time-out: the next pass logs it out
    WaitOrEnd([&] { return scene.logoutDone && scene.otherDone; },
              "a callback's call joins the thread of a callback that waits for it");
    EXPECT_EQ(scene.result.load(), 0);
    // From the application's thread the stops wait for the threads left to end.
    ZORVNET_StopSearchDevice();
    EXPECT_EQ(ZORVNET_StopLoginService(), 0);
    ZORVNET_RegDevLogoutCB(nullptr, nullptr);
  }
  ZORVNET_SetSearchCallBack(nullptr, nullptr);
  ZORVNET_RegDevLoginCB(nullptr, nullptr);
  CDirectConnect::SetProbePort(0);
  CSignalServ::GetInstance()->SetManagePeriod(CSignalServ::kManagePeriodMs);
  ZORVNET_SetOfflineTimeout(CSignalServ::kDefaultOfflineTimeoutMs);
}

// The search's callback closes a live view whose data callback, holding the view meanwhile, stops the
// search: the stop does not wait for the search's thread, and the close then has the view to itself.
TEST(CallbackReentry, ASearchCallbackClosesAViewWhoseDataCallbackStopsTheSearch) {
  struct Scene {
    ZorvSessionHandle view = nullptr;
    std::atomic<bool> inSearch{false}, searchDone{false}, inData{false}, dataDone{false};
    std::atomic<int> closed{-1}, stopped{-1};
  } scene;
  lantest::LanDevice recorder("127.0.0.1", 0);
  ASSERT_NE(recorder.port(), 0);
  recorder.AutoAnswer(720, {lantest::SearchAnswer(46, "dev-lan", "ID-LAN")});
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("342", "KEY-W", 6, 0, &scene.view), 0);
  ZORVNET_SetRealDataCallBack(scene.view, &scene, [](const BYTE*, int, int, DWORD, DWORD, void* user) {
    auto* self = static_cast<Scene*>(user);
    if (self->inData.exchange(true) || !testsupport::WaitFor([&] { return self->inSearch.load(); }, 30s)) return;
    self->stopped = ZORVNET_StopSearchDevice();
    self->dataDone = true;
  });
  ASSERT_EQ(ZORVNET_StartRealPlay(scene.view, nullptr), 0);
  Device device(gEnv->mediaPort);
  ASSERT_TRUE(device.Send(HanVRegister("KEY-W", 6, 1, 342) +
                          HanVPacket(0x2001, Le(1, 8) + std::string("\0\0\0\1\x65", 5))));
  ASSERT_TRUE(testsupport::WaitFor([&] { return scene.inData.load(); }, 10s));
  ZORVNET_SetSearchCallBack(&scene, [](DevSearchRecord* record, int, void* user) {
    auto* self = static_cast<Scene*>(user);
    if (record == nullptr || self->inSearch.exchange(true)) return;
    self->closed = ZORVNET_CloseRealPlay(self->view);
    self->searchDone = true;
  });
  ZORVNET_StartSearchDevice(static_cast<std::uint16_t>(recorder.port()));
  WaitOrEnd([&] { return scene.searchDone && scene.dataDone; },
            "the search callback's close waits for the data callback, whose stop waits for the search");
  EXPECT_EQ(scene.closed.load(), 0);
  EXPECT_EQ(scene.stopped.load(), 0);
  ZORVNET_StopSearchDevice();  // waits for the search's thread
  ZORVNET_SetSearchCallBack(nullptr, nullptr);
}

}  // namespace
