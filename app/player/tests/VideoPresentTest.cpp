// A view's drawing child under load: eight channel threads present pictures while the UI thread
// resizes and paints it. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <thread>
#include <vector>

#include "AppTestKit.h"
#include "player/DlgPaneView.h"

namespace {

// No fixed picture can be expected at the end, because the threads race. The test instead checks
// what holds in any order: nothing refused, 8 * 200 = 1600 pictures counted, and a last picture
// filled by a single thread.
TEST(VideoPresentTest, EightThreadsPresentWhileTheViewPaints) {
  CVideoDrawArea child(nullptr);
  child.resize(64, 48);
  child.show();
  child.PublishSize();
  HWND target = child.Target();
  constexpr int kThreads = 8, kPictures = 200;
  std::atomic<int> refused{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> pixels;
      for (int i = 0; i < kPictures; ++i) {
        std::int32_t width = 0, height = 0;
        target->size(target->user, &width, &height);
        // Thread t fills its picture with the byte t * 30, at most 7 * 30 = 210, so the value fits
        // and a pixel's remainder by 30 is 0.
        pixels.assign(std::size_t(width) * height * 4, std::uint8_t(t * 30));
        GlimmetPicture picture{pixels.data(), width * 4, width, height, GLIMMET_PIXEL_BGRX};
        if (target->present(target->user, &picture) != 0) ++refused;
      }
      --running;
    });
  }
  int paints = 0;
  while (running > 0) {
    // Widths run from 64 to 79, so a size may change between a thread's size() and present().
    child.resize(64 + paints % 16, 48);
    child.PublishSize();
    (void)child.grab();
    ++paints;
    QCoreApplication::processEvents();
  }
  for (std::thread& thread : threads) thread.join();
  apptest::DrainQueue();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(child.PictureCount(), kThreads * kPictures);
  const QImage last = child.Picture();
  ASSERT_FALSE(last.isNull());
  EXPECT_EQ(qBlue(last.pixel(0, 0)) % 30, 0);
  EXPECT_EQ(child.grab().toImage().pixelColor(1, 1), last.pixelColor(1, 1));
}

}  // namespace
