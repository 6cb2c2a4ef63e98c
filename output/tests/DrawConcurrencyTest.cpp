// One channel thread draws while the interface thread changes every setting and finally closes the
// handle; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GlimmetApi.h"

namespace glimmet {
namespace {

using test::Api;
using test::CloseAttempt;
using test::Target;
using test::Yv12Frame;

// Writes the first pixel so that ThreadSanitizer sees the callback touch the picture memory, then
// counts the call in the atomic that came in as user.
void CALLBACK CountDisplay(int, HDC dc, int, int, int, int, int, int, int, void* user) {
  dc->pixels[0] = 255;
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

// The open and its checks stand before the thread starts, because a fatal assertion returns at
// once and a joinable std::thread must not be destroyed. Everything the drawer captures by
// reference lives here until the join.
void DrawWhileChanging(const Api& api, bool fallback) {
  api.SetDdrawMode(fallback ? 1 : 0);
  Yv12Frame frame(352, 288);
  frame.Randomise(11);
  Target a(320, 180), b(200, 200);
  DrawHandle* h = nullptr;
  ASSERT_EQ(api.DWOpenDraw(&h), 0);
  ASSERT_EQ(api.IsDrawD3D(h), fallback ? 0 : 1);
  api.DWSetHwnd(h, a.get());
  api.DWInitDraw(h, 352, 288, 0);
  api.DWSetOSDText(h, 0, "channel 1", 10, 10, 0, 0xFFFFFF);
  std::atomic<int> displayed{0};

  std::atomic<bool> closed{false};
  std::atomic<int> draws{0};
  std::thread drawer([&] {
    // After the close every call is refused with 1, and none of them touches the freed handle.
    while (true) {
      const int r = api.DWDrawYUV420(h, frame.y.data(), 352, frame.u.data(), frame.v.data(), 176, 0, draws, 0);
      // Needs both conditions: the flag goes up before the handle is closed, so draws that still
      // succeed in that gap must not end the loop.
      if (closed && r == 1) break;
      draws.fetch_add(1);
    }
  });

  while (draws == 0) std::this_thread::yield();
  // At least 300 rounds, and more until 100 draws are done, so a slow drawer still overlaps the
  // changes.
  for (int i = 0; i < 300 || draws < 100; ++i) {
    // Every third round goes back to the whole picture with 1; round 4 asks for 154 per cent at
    // (304, 500).
    api.DWSetZoom(h, 300 + i % 400, 500, i % 3 == 0 ? 1 : 150 + i % 5);
    api.DWSetOffsetStart(h, 1, 500, 500);
    api.DWSetOffsetEnd(h, 400 + i % 200, 450);
    api.DWSetMosaics(h, i % 500, 100, 600, 700);
    api.DWUpdateMosaics(h, 1);
    if (api.DWSetRClickPt(h, 550, 500) == 0) api.DWUpdateMosaics(h, 0);
    api.DWSetOffsetStart(h, 0, 0, 0);
    // 7 and 64 share no factor, so any 64 successive rounds pass through every combination of the
    // six flag bits.
    api.DWSetMirrorMode(h, (i * 7) & 0x3F);
    api.DWSetOSDText(h, i % 6, i % 4 ? "text\nsecond line" : "", i % 50, i % 40, i & 1, 0x00FF00);
    api.SetColorParams(h, i % 100, -i % 100, i % 60, i % 360, i % 17 == 0);
    api.DWSetHwnd(h, i % 10 == 9 ? nullptr : (i & 1 ? a.get() : b.get()));
    api.DWSetPlayRect(h, nullptr);
    api.DWSetDisplayCB(h, &displayed, i & 1 ? &CountDisplay : nullptr);
    // The height drops to 0 every 25th round, possibly while the drawer is using b.
    b.Resize(100 + i % 200, i % 25 == 0 ? 0 : 120);
    if (i % 50 == 0) api.DWInitDraw(h, 352, 288, 0);
    std::this_thread::yield();
  }
  closed = true;
  EXPECT_EQ(api.DWCloseDraw(h), 0);
  drawer.join();
  EXPECT_EQ(api.DWSetZoom(h, 0, 0, 1), 1);
  EXPECT_EQ(api.DWCloseDraw(h), 1);
}

TEST(DrawConcurrency, Direct3DDisplayer) { DrawWhileChanging(Api::Linked(), false); }
TEST(DrawConcurrency, FallbackDisplayer) { DrawWhileChanging(Api::Linked(), true); }

// Many channels at once, each with its own handle and target, sharing nothing but the library.
TEST(DrawConcurrency, ChannelsDrawInParallel) {
  const Api api = Api::Linked();
  api.SetDdrawMode(0);
  Yv12Frame frame(176, 144);
  frame.Randomise(3);
  std::vector<std::thread> channels;
  for (int c = 0; c < 4; ++c)
    channels.emplace_back([&, c] {
      Target t(88 + c, 72);
      DrawHandle* h = nullptr;
      ASSERT_EQ(api.DWOpenDraw(&h), 0);
      api.DWSetHwnd(h, t.get());
      api.DWInitDraw(h, 176, 144, 0);
      api.DWSetOSDText(h, 0, "x", 1, 1, 0, 0xFFFFFF);
      for (int i = 0; i < 30; ++i)
        EXPECT_EQ(api.DWDrawYUV420(h, frame.y.data(), 176, frame.u.data(), frame.v.data(), 88, 0, i, 0), 0);
      // Each target counts only its own channel's 30 draws, so a picture sent to another handle's
      // window would show here.
      EXPECT_EQ(t.Pictures(), 30);
      api.DWCloseDraw(h);
    });
  for (auto& t : channels) t.join();
}

// A channel thread's callbacks try to close the handle they draw for: refused, and the draw returns.
TEST(DrawConcurrency, CloseFromACallbackOnTheChannelThread) {
  const Api api = Api::Linked();
  api.SetDdrawMode(1);
  Yv12Frame frame(176, 144);
  Target target(88, 72);
  DrawHandle* h = nullptr;
  ASSERT_EQ(api.DWOpenDraw(&h), 0);
  // The open handle keeps the displayer chosen when it was opened, so the mode can go back to 0
  // for later handles while the callbacks still run.
  api.SetDdrawMode(0);
  api.DWSetHwnd(h, target.get());
  api.DWInitDraw(h, 176, 144, 0);
  CloseAttempt fromDisplay{&api, h}, fromDecode{&api, h};
  api.DWSetDisplayCB(h, &fromDisplay, &CloseAttempt::FromDisplay);
  api.DWSetDecCB(h, &fromDecode, &CloseAttempt::FromDecode);
  std::thread channel([&] {
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(api.DWDrawYUV420(h, frame.y.data(), 176, frame.u.data(), frame.v.data(), 88, 0, i, 0), 0);
  });
  channel.join();
  EXPECT_EQ(fromDisplay.calls, 3);
  EXPECT_EQ(fromDisplay.result, 1);
  EXPECT_EQ(fromDecode.calls, 3);
  EXPECT_EQ(fromDecode.result, 1);
  EXPECT_EQ(api.DWCloseDraw(h), 0);
}

}  // namespace
}  // namespace glimmet
