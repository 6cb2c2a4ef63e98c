// The live view's player callbacks (decode, display, user data) calling the library back: live views
// opened through the exports with a memory render target as their window, fed the source clip's
// H.264 by a plain socket of the test standing for an Rxv recorder. A call that waits for a callback
// which waits for that call never returns: the cases end the program past a generous bound rather than
// hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "RoadsKit.h"
#include "RxvPeer.h"
#include "media/MediaSessReal.h"
#include "testsupport/MemoryTarget.h"
#include "testsupport/Threads.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"
#include "zorvplay/ZorvPlay.h"

namespace {

using namespace std::chrono_literals;

// The drawer of the fallback displayer is the one that calls display callbacks.
class PlayerEnv : public roadskit::Env {
 public:
  void SetUp() override {
    ZORVPLAY_Initialize();
    GLIMMET_SetDdrawMode(1);
    roadskit::Env::SetUp();
  }
  // Waits for the players' threads, also those of players closed from their own callbacks.
  void TearDown() override {
    ZORVPLAY_UnInitialize();
    roadskit::Env::TearDown();
  }
};
PlayerEnv* const gEnv = static_cast<PlayerEnv*>(::testing::AddGlobalTestEnvironment(new PlayerEnv));

// Past this, a wait is a deadlock: nothing can unblock the threads in it, so the program ends.
constexpr auto kBound = 30s;
template <typename Done>
void WaitOrEnd(Done done, const char* what) {
  if (!testsupport::WaitFor(done, kBound)) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::_Exit(1);
  }
}

std::string Chunk(const char* tag, std::uint32_t time, const std::string& data) {
  return rxvpeer::LongFrame(0x6001, tag + rxvpeer::Le32(static_cast<std::uint32_t>(data.size())) + rxvpeer::Le32(time) +
                                        rxvpeer::Le32(0) + data);
}

// `count` frames of the clip from frame `from` on, over its end again from its start; a user-data frame
// after the first when asked.
std::string Frames(std::size_t from, std::size_t count, bool userData = false) {
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) {
    const devsim::VideoFrame& f = gEnv->frames[i % gEnv->frames.size()];
    const auto time = static_cast<std::uint32_t>(1000 + 40000 * i);
    out += Chunk(f.key ? "00dc" : "01dc", time, std::string(f.bytes.begin(), f.bytes.end()));
    if (userData && i == from) out += Chunk("09dc", time, "user");
  }
  return out;
}
std::size_t Clip() { return gEnv->frames.size(); }

// A live view of its own recorder, started with the memory target as its window.
class View {
 public:
  explicit View(const std::string& key, int bufferBytes = 0x200000) : key_(key), bufferBytes_(bufferBytes) {
    EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(key.c_str(), key.c_str(), 1, 0, &handle), 0);
  }
  ~View() { ZORVNET_CloseRealPlay(handle); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  void Start() { EXPECT_EQ(ZORVNET_StartRealPlayEx(handle, target.get(), bufferBytes_), 0); }
  // The recorder registers, then sends `frames`.
  bool Send(const std::string& frames) {
    if (!device_) {
      device_ = std::make_unique<roadskit::Device>(gEnv->mediaPort);
      if (!device_->Send(rxvpeer::Registration(102, key_, {{28, key_}, {30, "1"}, {31, "0"}}))) return false;
    }
    return device_->Send(frames);
  }
  CMediaSessRealPlay* Session() const { return static_cast<CMediaSessRealPlay*>(handle); }

  ZorvSessionHandle handle = nullptr;
  testsupport::MemoryTarget target{320, 240};

 private:
  std::string key_;
  int bufferBytes_;
  std::unique_ptr<roadskit::Device> device_;
};

// What the first call of a callback saw and did; later calls do nothing.
struct Inside {
  ZorvSessionHandle handle = nullptr;
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  std::atomic<int> answer{-1};
  bool First() { return !entered.exchange(true); }
};

// A stop on the application's thread while the decode callback switches itself off: the stop closes
// the player, which waits for the decoding thread, and the callback's registration must not wait for
// the stop.
TEST(LivePlayerCallbacks, AStopWhileTheDecodeCallbackSwitchesItselfOff) {
  Inside inside;  // outlives the view, whose callbacks name it
  View view("KEY-OFF");
  inside.handle = view.handle;
  const DrawDecodeCB decoded = [](void*, int, int, int, int, int, void* user) {
    auto* in = static_cast<Inside*>(user);
    if (!in->First()) return;
    // The stop is closing the player.
    testsupport::WaitFor([&] { return static_cast<CMediaSessRealPlay*>(in->handle)->GetPlayer() == 0; }, kBound);
    in->answer = ZORVNET_SetRealDecCallBack(in->handle, nullptr, nullptr);
  };
  ASSERT_EQ(ZORVNET_SetRealDecCallBack(view.handle, &inside, decoded), 0);
  view.Start();
  ASSERT_TRUE(view.Send(Frames(0, Clip())));
  ASSERT_TRUE(testsupport::WaitFor([&] { return inside.entered.load(); }, kBound));
  std::atomic<int> stopped{-1};
  std::atomic<bool> returned{false};
  std::thread stop([&] {
    stopped = ZORVNET_StopRealPlay(view.handle);
    returned = true;
  });
  WaitOrEnd([&] { return returned.load(); }, "the stop waits for the decode callback, which waits for the stop's lock");
  stop.join();
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(inside.answer.load(), 0);
}

// The application switches the display callback off while the display callback registers the decode
// callback, until the switch has returned: neither may wait for the other.
TEST(LivePlayerCallbacks, ADisplaySwitchWhileTheDisplayCallbackRegisters) {
  struct Switch : Inside {
    std::atomic<bool> switched{false};
  } inside;
  View view("KEY-SWITCH");
  inside.handle = view.handle;
  const DrawDisplayCB displayed = [](int, HDC, int, int, int, int, int, int, int, void* user) {
    auto* in = static_cast<Switch*>(user);
    if (!in->First()) return;
    testsupport::WaitFor(
        [&] {
          in->answer = ZORVNET_SetRealDecCallBack(in->handle, nullptr, nullptr);
          return in->switched.load();
        },
        kBound);
  };
  ASSERT_EQ(ZORVNET_SetRealDisplayCallBack(view.handle, &inside, displayed), 0);
  view.Start();
  ASSERT_TRUE(view.Send(Frames(0, Clip())));
  ASSERT_TRUE(testsupport::WaitFor([&] { return inside.entered.load(); }, kBound));
  std::atomic<int> answer{-1};
  std::thread off([&] {
    answer = ZORVNET_SetRealDisplayCallBack(view.handle, nullptr, nullptr);
    inside.switched = true;
  });
  WaitOrEnd([&] { return inside.switched.load(); },
            "the switch waits for the display callback, which waits for the switch's lock");
  off.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(inside.answer.load(), 0);
  EXPECT_EQ(ZORVNET_StopRealPlay(view.handle), 0);
}

// Two live views whose decode callbacks, both running, each capture the other's picture.
TEST(LivePlayerCallbacks, TwoDecodeCallbacksCaptureEachOthersPicture) {
  struct Pair {
    Inside side[2];
    std::string path[2];
    static void Decoded(Pair* pair, int i) {
      Inside& me = pair->side[i];
      Inside& other = pair->side[1 - i];
      if (!me.First()) return;
      testsupport::WaitFor([&] { return other.entered.load(); }, kBound);
      me.answer = ZORVNET_CaptureJPEG(other.handle, pair->path[i].c_str());
      me.done = true;
    }
  } pair;
  View a("KEY-CAPTURE-A"), b("KEY-CAPTURE-B");
  for (int i : {0, 1}) {
    pair.side[i].handle = (i == 0 ? a : b).handle;
    pair.path[i] = gEnv->dir.Path() + "other" + std::to_string(i) + ".jpg";
  }
  ASSERT_EQ(ZORVNET_SetRealDecCallBack(
                a.handle, &pair,
                [](void*, int, int, int, int, int, void* user) { Pair::Decoded(static_cast<Pair*>(user), 0); }),
            0);
  ASSERT_EQ(ZORVNET_SetRealDecCallBack(
                b.handle, &pair,
                [](void*, int, int, int, int, int, void* user) { Pair::Decoded(static_cast<Pair*>(user), 1); }),
            0);
  for (View* v : {&a, &b}) {
    v->Start();
    ASSERT_TRUE(v->Send(Frames(0, Clip())));
  }
  WaitOrEnd([&] { return pair.side[0].done && pair.side[1].done; }, "each capture waits for the other's callback");
  for (int i : {0, 1}) {
    EXPECT_EQ(pair.side[i].answer.load(), 0) << i;
    EXPECT_GT(std::filesystem::file_size(pair.path[i]), 0u) << i;
  }
}

// The player's queue overflows while the decode callback stands still, so the connection's thread
// resets the player's stream, holding the session; the decode callback then stops its own view.
TEST(LivePlayerCallbacks, AStopFromTheDecodeCallbackWhileTheFullQueueIsReset) {
  std::size_t largest = 0;
  for (const devsim::VideoFrame& f : gEnv->frames) largest = std::max(largest, f.bytes.size());
  struct Full : Inside {
    std::size_t capacity = 0;
    std::atomic<std::size_t> queued{0};  // video bytes given to the player after the first frame
    std::atomic<int> frames{0};
  } inside;
  View view("KEY-FULL", static_cast<int>(largest));
  inside.handle = view.handle;
  inside.capacity = largest;
  const MediaDataCB data = [](const BYTE*, int n, int kind, DWORD, DWORD, void* user) {
    auto* in = static_cast<Full*>(user);
    if (kind == ZORVPLAY_FRAME_KEY || kind == ZORVPLAY_FRAME_PREDICTED) {
      if (in->frames++ > 0) in->queued += static_cast<std::size_t>(n);
    }
  };
  const DrawDecodeCB decoded = [](void*, int, int, int, int, int, void* user) {
    auto* in = static_cast<Full*>(user);
    if (!in->First()) return;
    // Past the capacity, the input overflowed and the connection's thread resets the stream.
    testsupport::WaitFor([&] { return in->queued.load() > in->capacity; }, kBound);
    in->answer = ZORVNET_StopRealPlay(in->handle);
    in->done = true;
  };
  ASSERT_EQ(ZORVNET_SetRealDataCallBack(view.handle, &inside, data), 0);
  ASSERT_EQ(ZORVNET_SetRealDecCallBack(view.handle, &inside, decoded), 0);
  view.Start();
  // The rest comes while the first picture's callback stands still.
  ASSERT_TRUE(view.Send(Frames(0, 1)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return inside.entered.load(); }, kBound));
  // The stop may end the connection under the sends.
  std::thread rest([&] { view.Send(Frames(1, 3 * Clip())); });
  WaitOrEnd([&] { return inside.done.load(); },
            "the stop waits for the reset's hold on the session, the reset for the callback");
  rest.join();
  EXPECT_EQ(inside.answer.load(), 0);
  EXPECT_GT(inside.queued.load(), inside.capacity);
}

// Each of the player's callbacks runs as a callback of the library: what the library refuses there,
// such as its own end, is refused.
void EndTheLibrary(void* user) {
  auto* in = static_cast<Inside*>(user);
  if (!in->First()) return;
  in->answer = ZORVNET_UnInitialize();
  in->done = true;
}

TEST(LivePlayerCallbacks, ThePlayersCallbacksAreTheLibrarysCallbacks) {
  struct Case {
    const char* name;
    int (*set)(ZorvSessionHandle, Inside*);
  } cases[] = {
      {"decode",
       [](ZorvSessionHandle h, Inside* in) {
         return ZORVNET_SetRealDecCallBack(h, in,
                                           [](void*, int, int, int, int, int, void* user) { EndTheLibrary(user); });
       }},
      {"display",
       [](ZorvSessionHandle h, Inside* in) {
         return ZORVNET_SetRealDisplayCallBack(
             h, in, [](int, HDC, int, int, int, int, int, int, int, void* user) { EndTheLibrary(user); });
       }},
      {"user data",
       [](ZorvSessionHandle h, Inside* in) {
         return ZORVNET_SetRealDecUsrDataCallBack(
             h, in, [](const std::uint8_t*, int, std::uint32_t, std::uint32_t, void* user) { EndTheLibrary(user); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inside inside;
    View view(std::string("KEY-MARK-") + c.name[0]);
    ASSERT_EQ(c.set(view.handle, &inside), 0);
    view.Start();
    ASSERT_TRUE(view.Send(Frames(0, Clip(), true)));
    WaitOrEnd([&] { return inside.done.load(); }, "the library's end from a player callback");
    EXPECT_NE(inside.answer.load(), 0);
  }
}

// A decode callback closes its own live view: the close cannot wait for the thread it runs on, and the
// player goes all the same, its thread once the callback has returned.
TEST(LivePlayerCallbacks, ADecodeCallbackClosesItsOwnView) {
  const std::size_t threads = testsupport::SettledThreads();
  Inside inside;
  auto view = std::make_unique<View>("KEY-SELF");
  inside.handle = view->handle;
  const DrawDecodeCB decoded = [](void*, int, int, int, int, int, void* user) {
    auto* in = static_cast<Inside*>(user);
    if (!in->First()) return;
    in->answer = ZORVNET_CloseRealPlay(in->handle);
    in->done = true;
  };
  ASSERT_EQ(ZORVNET_SetRealDecCallBack(view->handle, &inside, decoded), 0);
  view->Start();
  const std::uint32_t player = view->Session()->GetPlayer();
  ASSERT_NE(player, 0u);
  ASSERT_TRUE(view->Send(Frames(0, Clip())));
  WaitOrEnd([&] { return inside.done.load(); }, "the close from the decode callback");
  EXPECT_EQ(inside.answer.load(), 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return ZORVPLAY_SetDecodeVideo(player, 1) == 1; }, 10s))
      << "the player stays open";
  view.reset();
  EXPECT_EQ(testsupport::ThreadsDownTo(threads, 10s), threads) << "the player's thread goes on";
}

}  // namespace
