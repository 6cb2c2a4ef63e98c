// Applications that call the library back from inside its callbacks, against the library's media
// service and plain sockets of the test standing for the recorders: a loss that each of two live
// sessions' status callbacks answers by closing both, a session closed from a callback while its Run
// reports a loss, a download's data callback that tries to stop the whole library, and a LAN search's
// callback and a live view's that end each other's work, with the recorder of lan_device.py answering
// the search.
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
// on a thread of the session pool, and waits there for another callback to be done: a live view's
// data callback, which closes that first session. The close may not wait for the Run.
TEST(CallbackReentry, ACallbackClosesASessionWhoseRunReportsItsLoss) {
  struct Scene {
    ZorvSessionHandle outgoing = nullptr;
    std::atomic<bool> inLoss{false}, lossDone{false}, inData{false}, dataDone{false};
    std::atomic<int> closed{-1};
  } scene;
  const std::uint16_t nobody = testsupport::FreeTcpUdpPort();
  ASSERT_NE(nobody, 0);
  ASSERT_EQ(ZORVNET_OpenRealPlayDevServerMode("127.0.0.1", nobody, 1, 0, 0, "", "", "", &scene.outgoing), 0);
  ZORVNET_SetRealMsgCallBack(scene.outgoing, &scene, [](int status, int, void* user) {
    auto* self = static_cast<Scene*>(user);
    if (status != -2 || self->inLoss.exchange(true)) return;
    // Longer than the test's own bound: only the close's return ends this wait.
    testsupport::WaitFor([&] { return self->dataDone.load(); }, 60s);
    self->lossDone = true;
  });
  ASSERT_EQ(ZORVNET_StartRealPlay(scene.outgoing, nullptr), 0);

  ZorvSessionHandle view = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("341", "KEY-Y", 5, 0, &view), 0);
  ZORVNET_SetRealDataCallBack(view, &scene, [](const BYTE*, int, int, DWORD, DWORD, void* user) {
    auto* self = static_cast<Scene*>(user);
    if (self->inData.exchange(true) || !testsupport::WaitFor([&] { return self->inLoss.load(); }, 30s)) return;
    self->closed = ZORVNET_CloseRealPlay(self->outgoing);
    self->dataDone = true;
  });
  ASSERT_EQ(ZORVNET_StartRealPlay(view, nullptr), 0);
  Device device(gEnv->mediaPort);
  ASSERT_TRUE(device.Send(HanVRegister("KEY-Y", 5, 1, 341) +
                          HanVPacket(0x2001, Le(1, 8) + std::string("\0\0\0\1\x65", 5))));
  WaitOrEnd([&] { return scene.lossDone && scene.dataDone; },
            "the data callback's close waits for the Run that is in the loss callback");
  EXPECT_EQ(scene.closed.load(), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(scene.outgoing), 2) << "closed by the data callback";
  EXPECT_EQ(ZORVNET_CloseRealPlay(view), 0);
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
