// Points come from a worker thread while the UI thread paints: the series' lock guards them and the
// worker's repaint requests go through the program's queue (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <chrono>
#include <thread>

#include "AppTestKit.h"
#include "CurveTestKit.h"

namespace {

TEST(CurveThreadTest, PointsFromAThreadWhileTheWindowPaints) {
  curvetest::SeriesWindow w;
  w.curve.SetDay(SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0});
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread feeder([&] {
    for (int second = 0; second < 86400 && !stop; second += 10) {
      w.curve.AddPoint(second, second % 100, second % 20 ? 1 : 2);
      w.PostRepaint();
      added = second / 10 + 1;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  QImage image(w.size(), QImage::Format_RGB32);
  for (int i = 0; i < 1000; ++i) {
    {
      QPainter painter(&image);
      w.Render(&painter);
    }
    if (i % 20 == 0) QCoreApplication::processEvents();
  }
  stop = true;
  feeder.join();
  apptest::DrainQueue();
  EXPECT_GT(added.load(), 0);
  EXPECT_EQ(w.curve.Points().size(), std::size_t(added.load()));
}

}  // namespace
