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
#include "player/WndSensor.h"
#include "player/WndSpeedCurve.h"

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

// Speeds and acceleration samples from the recording browser's worker while the UI thread paints both
// windows and moves their day.
TEST(CurveThreadTest, SpeedsAndSamplesFromAThreadWhileTheDayChanges) {
  CWndSpeedCurve speed;
  CWndSensor sensor;
  speed.resize(600, 200);
  sensor.resize(600, 200);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::int64_t second = 0; second < 2 * 86400 && !stop; second += 30) {
      speed.AddSpeed(static_cast<std::int32_t>(second % 250), second * 1000000, second % 2 ? 2 : 1);
      sensor.AddSample(second * 1000000, 1024, -1024, static_cast<std::int32_t>(second % 7));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  QImage image(speed.size(), QImage::Format_RGB32);
  for (int i = 0; i < 300; ++i) {
    const SYSTEMTIME day{1970, 1, 0, std::uint16_t(1 + i % 2), 0, 0, 0, 0};
    speed.SetDay(day);
    sensor.SetDay(day);
    {
      QPainter painter(&image);
      speed.Render(&painter);
      sensor.Render(&painter);
    }
    if (i % 20 == 0) QCoreApplication::processEvents();
  }
  stop = true;
  feeder.join();
  apptest::DrainQueue();
  EXPECT_FALSE(speed.Series().Points().empty());
  EXPECT_FALSE(sensor.Points(0, 0).empty());
}

}  // namespace
