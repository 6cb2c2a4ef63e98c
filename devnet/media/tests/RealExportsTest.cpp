// The live video and live audio exports: which handles they refuse, how a key is taken and freed, and
// a close racing calls on the same handle (run under ASan and TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "media/DevMgr.h"
#include "media/MediaSessReal.h"
#include "media/MediaSession.h"
#include "testsupport/Threads.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;

// The library's pools end before the process's static objects do.
class LibraryEnd : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(ZORVNET_UnInitialize(), 0); }
};
[[maybe_unused]] auto* const kLibraryEnd = ::testing::AddGlobalTestEnvironment(new LibraryEnd);

constexpr const char* kDevice = "013912345678";

struct HandleCall {
  const char* name;
  bool video;  // else live audio
  std::function<int(ZorvSessionHandle)> call;
};

std::vector<HandleCall> HandleCalls() {
  RECT rect{};
  int value = 0;
  return {
      {"SetRealMsgCallBack", true, [](ZorvSessionHandle h) { return ZORVNET_SetRealMsgCallBack(h, nullptr, nullptr); }},
      {"SetRealDataCallBack", true, [](ZorvSessionHandle h) { return ZORVNET_SetRealDataCallBack(h, nullptr, nullptr); }},
      {"SetRealUsrDataCallBack", true,
       [](ZorvSessionHandle h) { return ZORVNET_SetRealUsrDataCallBack(h, nullptr, nullptr); }},
      {"SetRealDecCallBack", true, [](ZorvSessionHandle h) { return ZORVNET_SetRealDecCallBack(h, nullptr, nullptr); }},
      {"SetRealDisplayCallBack", true,
       [](ZorvSessionHandle h) { return ZORVNET_SetRealDisplayCallBack(h, nullptr, nullptr); }},
      {"SetRealDecUsrDataCallBack", true,
       [](ZorvSessionHandle h) { return ZORVNET_SetRealDecUsrDataCallBack(h, nullptr, nullptr); }},
      {"StartRealPlay", true, [](ZorvSessionHandle h) { return ZORVNET_StartRealPlay(h, nullptr); }},
      {"StartRealPlayEx", true, [](ZorvSessionHandle h) { return ZORVNET_StartRealPlayEx(h, nullptr, 4096); }},
      {"StopRealPlay", true, [](ZorvSessionHandle h) { return ZORVNET_StopRealPlay(h); }},
      {"AdjustedWndRect", true, [](ZorvSessionHandle h) { return ZORVNET_AdjustedWndRect(h); }},
      {"RequireIFrame", true, [](ZorvSessionHandle h) { return ZORVNET_RequireIFrame(h); }},
      {"RequireAudio", true, [](ZorvSessionHandle h) { return ZORVNET_RequireAudio(h, 1); }},
      {"RequireChangeStream", true, [](ZorvSessionHandle h) { return ZORVNET_RequireChangeStream(h, 1); }},
      {"SetStreamMode", true, [](ZorvSessionHandle h) { return ZORVNET_SetStreamMode(h, 0); }},
      {"PlaySound", true, [](ZorvSessionHandle h) { return ZORVNET_PlaySound(h, 1); }},
      {"CaptureBMP", true, [](ZorvSessionHandle h) { return ZORVNET_CaptureBMP(h, "/nonexistent/x.bmp"); }},
      {"CaptureJPEG", true, [](ZorvSessionHandle h) { return ZORVNET_CaptureJPEG(h, "/nonexistent/x.jpg"); }},
      {"SetDecodeVideo", true, [](ZorvSessionHandle h) { return ZORVNET_SetDecodeVideo(h, 1); }},
      {"SetRPVolume", true, [](ZorvSessionHandle h) { return ZORVNET_SetRPVolume(h, 0xFFFF); }},
      {"SetDivHwnd", true, [](ZorvSessionHandle h) { return ZORVNET_SetDivHwnd(h, 0, nullptr); }},
      {"SetDivRect", true, [rect](ZorvSessionHandle h) mutable { return ZORVNET_SetDivRect(h, 0, &rect); }},
      {"GetDivRect", true, [rect](ZorvSessionHandle h) mutable { return ZORVNET_GetDivRect(h, 0, &rect); }},
      {"SetDivPlay", true, [](ZorvSessionHandle h) { return ZORVNET_SetDivPlay(h, 0, 1); }},
      {"GetDivPlay", true, [value](ZorvSessionHandle h) mutable { return ZORVNET_GetDivPlay(h, 0, &value); }},
      {"CloseRealPlay", true, [](ZorvSessionHandle h) { return ZORVNET_CloseRealPlay(h); }},
      {"SetAudioMsgCallBack", false,
       [](ZorvSessionHandle h) { return ZORVNET_SetAudioMsgCallBack(h, nullptr, nullptr); }},
      {"SetAudioDataCallBack", false,
       [](ZorvSessionHandle h) { return ZORVNET_SetAudioDataCallBack(h, nullptr, nullptr); }},
      {"StartRealAudio", false, [](ZorvSessionHandle h) { return ZORVNET_StartRealAudio(h, 0); }},
      {"StopRealAudio", false, [](ZorvSessionHandle h) { return ZORVNET_StopRealAudio(h); }},
      {"PlayRealAudio", false, [](ZorvSessionHandle h) { return ZORVNET_PlayRealAudio(h, 1); }},
      {"SetAudioVolume", false, [](ZorvSessionHandle h) { return ZORVNET_SetAudioVolume(h, 0xFFFF); }},
      {"CloseRealAudio", false, [](ZorvSessionHandle h) { return ZORVNET_CloseRealAudio(h); }},
  };
}

// Every handle-taking export refuses a null handle, a closed one and one of the other kind with 2,
// and leaves the other kind's session open; the opens refuse a null out handle.
TEST(RealExports, RefusedHandlesAnswerTwo) {
  const auto calls = HandleCalls();
  ASSERT_EQ(calls.size() + 2, 34u);
  ZorvSessionHandle video = nullptr, audio = nullptr, closed = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "refused-v", 1, 0, &video), 0);
  ASSERT_EQ(ZORVNET_OpenRealAudioDevClientMode(kDevice, "refused-a", 2, &audio), 0);
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "refused-c", 1, 0, &closed), 0);
  ASSERT_EQ(ZORVNET_CloseRealPlay(closed), 0);

  for (const HandleCall& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(nullptr), 2);
    EXPECT_EQ(c.call(closed), 2);
    EXPECT_EQ(c.call(c.video ? audio : video), 2);
  }
  EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "refused-n", 1, 0, nullptr), 2);
  EXPECT_EQ(ZORVNET_OpenRealAudioDevClientMode(kDevice, "refused-n", 2, nullptr), 2);

  // Split screens are not offered, whatever the handle.
  int value = 0;
  EXPECT_EQ(ZORVNET_SetDivPlay(video, 0, 1), 2);
  EXPECT_EQ(ZORVNET_GetDivPlay(video, 0, &value), 2);
  // Both are still open: the wrong-kind closes touched nothing.
  EXPECT_EQ(ZORVNET_CloseRealPlay(video), 0);
  EXPECT_EQ(ZORVNET_CloseRealAudio(audio), 0);
}

// A key is taken until its close (7, out handle untouched), and the close frees it even after the
// session's stream changed, with nothing of the session left in the registry.
TEST(RealExports, AKeyIsTakenUntilItsClose) {
  ZorvSessionHandle first = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "key-v", 3, 0, &first), 0);
  ASSERT_NE(first, nullptr);
  auto* const sentinel = reinterpret_cast<ZorvSessionHandle>(0x5a5a);
  ZorvSessionHandle second = sentinel;
  EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "key-v", 3, 0, &second), 7);
  EXPECT_EQ(second, sentinel);
  // Another stream of the channel is another key.
  ZorvSessionHandle sub = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "key-v", 3, 1, &sub), 0);

  EXPECT_EQ(ZORVNET_StartRealPlay(first, nullptr), 0);
  EXPECT_EQ(ZORVNET_StartRealPlay(first, nullptr), 1);
  EXPECT_EQ(ZORVNET_RequireChangeStream(first, 2), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(first), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(first), 2);
  // Found by the device's GUID-only key, a stale entry would be read after its session was freed.
  EXPECT_EQ(CDevMgr::GetInstance().IsVideoStarted("x", "key-v", 3, 0, 1), 0);
  EXPECT_EQ(CDevMgr::GetInstance().IsVideoStarted("x", "key-v", 3, 2, 1), 0);
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "key-v", 3, 0, &second), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(second), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(sub), 0);

  // Texts the session could not keep whole.
  const std::string longKey(32, 'k');
  second = sentinel;
  EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, longKey.c_str(), 3, 0, &second), 7);
  EXPECT_EQ(ZORVNET_OpenRealAudioDevClientMode(kDevice, longKey.c_str(), 3, &second), 7);
  EXPECT_EQ(second, sentinel);

  // Live audio: the channel is a signed byte (the device's listening channels run below 0).
  ZorvSessionHandle audio = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealAudioDevClientMode(kDevice, "key-a", -21, &audio), 0);
  EXPECT_EQ(ZORVNET_OpenRealAudioDevClientMode("other", "key-a", 235, &second), 7);
  EXPECT_EQ(second, sentinel);
  EXPECT_EQ(ZORVNET_StartRealAudio(audio, 0), 0);
  EXPECT_EQ(ZORVNET_PlayRealAudio(audio, 1), 1);  // no player
  EXPECT_EQ(ZORVNET_CloseRealAudio(audio), 0);
  ASSERT_EQ(ZORVNET_OpenRealAudioDevClientMode(kDevice, "key-a", -21, &audio), 0);
  EXPECT_EQ(ZORVNET_CloseRealAudio(audio), 0);
}

// A stop waits for a reference that a delivery took (as a connection does before it hands the
// session a record) while the handle is closed: the close frees the session only once the stop has
// returned, so the stop and the reference's release find it still there.
TEST(RealExports, ACloseWaitsForACallInProgress) {
  ZorvSessionHandle handle = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "stop-race", 1, 0, &handle), 0);
  ASSERT_EQ(ZORVNET_StartRealPlay(handle, nullptr), 0);
  auto* session = static_cast<CMediaSession*>(handle);
  session->AddRef();
  auto stop = std::async(std::launch::async, [&] { return ZORVNET_StopRealPlay(handle); });
  // Stopped, but for the wait for our reference: the stop is inside the session and stays there.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !session->IsStarted(); }));
  auto close = std::async(std::launch::async, [&] { return ZORVNET_CloseRealPlay(handle); });
  // Closing: the handle has left the table, and no new call is let in.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ZORVNET_RequireIFrame(handle) == 2; }));
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(close.wait_for(0s), std::future_status::timeout);
  session->DelRef();
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(close.get(), 0);
}

struct CallbackClose {
  ZorvSessionHandle handle = nullptr;
  std::atomic<bool> inCallback{false};
  std::promise<void> release;
  int result = -1;
};

void CALLBACK CloseInside(int, int, void* user) {
  auto* c = static_cast<CallbackClose*>(user);
  c->inCallback = true;
  c->release.get_future().wait();
  c->result = ZORVNET_CloseRealPlay(c->handle);
}

// A close from inside the session's status callback while another thread's call waits for that
// callback's lock: the close does not wait for that call (which waits for it), both end, and the
// session goes once both have left it.
TEST(RealExports, ACloseFromInsideACallbackEndsWhileACallWaits) {
  CallbackClose c;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "inside", 1, 0, &c.handle), 0);
  ASSERT_EQ(ZORVNET_StartRealPlay(c.handle, nullptr), 0);
  ASSERT_EQ(ZORVNET_SetRealMsgCallBack(c.handle, &c, &CloseInside), 0);
  std::thread session([&] { static_cast<CMediaSession*>(c.handle)->NotifyStatus(ZORV_MEDIA_STARTED, 0); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return c.inCallback.load(); }));
  std::atomic<long> waiter{0};
  auto waiting = std::async(std::launch::async, [&] {
    waiter = testsupport::ThreadId();
    return ZORVNET_SetRealMsgCallBack(c.handle, nullptr, nullptr);
  });
  // Asleep on the session's status lock, which the callback holds.
  const auto* live = static_cast<const CMediaSessRealPlay*>(c.handle);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return waiting.wait_for(0s) == std::future_status::ready || testsupport::WaitsIn(waiter, live, sizeof *live);
  }));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "returned while the callback ran";
  c.release.set_value();
  session.join();
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(ZORVNET_StopRealPlay(c.handle), 2);
  ZorvSessionHandle again = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "inside", 1, 0, &again), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(again), 0);
}

// Two callbacks of one session at once, on two threads as two deliveries bring them (the data's
// holding a reference, as a connection's does): the data callback registers the status callback
// while the status callback closes the session or registers the data callback. A registration inside
// a callback waits for no other callback, which may be waiting for it.
TEST(RealExports, CallbacksOfOneSessionRegisterAndCloseEachOther) {
  struct Both {
    ZorvSessionHandle handle = nullptr;
    int (*fromStatus)(ZorvSessionHandle) = nullptr;
    std::atomic<bool> inStatus{false}, inData{false}, setGo{false}, statusGo{false}, setDone{false};
    std::atomic<long> dataThread{0};
    std::atomic<int> set{-1}, fromStatusResult{-1};
    static void CALLBACK Status(int, int, void* user) {
      auto* self = static_cast<Both*>(user);
      if (self->inStatus.exchange(true)) return;
      testsupport::WaitFor([&] { return self->statusGo.load(); });
      self->fromStatusResult = self->fromStatus(self->handle);
    }
    static void CALLBACK Data(const BYTE*, int, int, DWORD, DWORD, void* user) {
      auto* self = static_cast<Both*>(user);
      self->inData = true;
      testsupport::WaitFor([&] { return self->setGo.load(); });
      self->dataThread = testsupport::ThreadId();
      self->set = ZORVNET_SetRealMsgCallBack(self->handle, self, &Status);
      self->setDone = true;
    }
  };
  const struct {
    const char* name;
    int (*fromStatus)(ZorvSessionHandle);
    bool closes;
  } rows[] = {
      {"close", [](ZorvSessionHandle h) { return ZORVNET_CloseRealPlay(h); }, true},
      {"register data", [](ZorvSessionHandle h) { return ZORVNET_SetRealDataCallBack(h, nullptr, nullptr); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Both both;
    both.fromStatus = row.fromStatus;
    ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kDevice, "both", 1, 0, &both.handle), 0);
    ASSERT_EQ(ZORVNET_StartRealPlay(both.handle, nullptr), 0);
    ZORVNET_SetRealMsgCallBack(both.handle, &both, &Both::Status);
    ZORVNET_SetRealDataCallBack(both.handle, &both, &Both::Data);
    auto* session = static_cast<CMediaSessRealPlay*>(both.handle);
    std::atomic<bool> statusDone{false}, dataDone{false};
    std::thread status([&] {
      session->NotifyStatus(ZORV_MEDIA_STARTED, 0);
      statusDone = true;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return both.inStatus.load(); }));
    session->AddRef();
    std::thread data([&] {
      const CMediaSession::Ref held(session);
      const BYTE frame[4] = {0, 0, 0, 1};
      session->NotifyData(frame, sizeof frame, ZORVPLAY_FRAME_KEY, 0, 0);
      dataDone = true;
    });
    EXPECT_TRUE(testsupport::WaitFor([&] { return both.inData.load(); }));
    // The data callback's registration first: returned, or asleep on the status callback's lock.
    both.setGo = true;
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return both.setDone.load() || testsupport::WaitsIn(both.dataThread.load(), session, sizeof *session);
    }));
    both.statusGo = true;
    if (!testsupport::WaitFor([&] { return statusDone.load() && dataDone.load(); })) {
      std::fprintf(stderr, "deadlock: each callback's call waits for the other callback (%s)\n", row.name);
      std::_Exit(1);
    }
    status.join();
    data.join();
    EXPECT_EQ(both.set.load(), 0);
    EXPECT_EQ(both.fromStatusResult.load(), 0);
    EXPECT_EQ(ZORVNET_CloseRealPlay(both.handle), row.closes ? 2 : 0);
  }
}

}  // namespace
