// A speed curve of a whole day, a point a second, painted at 24H into an 800 x 200 image, against the
// plain polyline of the same points with the same pen into an image of the same size. Goal: the
// curve within twice the polyline's time.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <memory>
#include <vector>

#include "player/WndSpeedCurve.h"
#include "shell/MessageQueue.h"

namespace {

constexpr int kWidth = 800, kHeight = 200;

int SpeedAt(int second) { return 40 + (second / 7) % 50 + (second % 13); }

void SpeedCurve(benchmark::State& state) {
  CWndSpeedCurve curve;
  curve.resize(kWidth, kHeight);
  curve.show();
  curve.SetDay(SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0});
  for (int second = 0; second < 86400; ++second) curve.AddSpeed(SpeedAt(second), std::int64_t{second} * 1000000, 1);
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter painter(&image);
    curve.Render(&painter);
  }
}

void Polyline(benchmark::State& state) {
  std::vector<QPoint> points;
  points.reserve(86400);
  for (int second = 0; second < 86400; ++second) {
    points.emplace_back(100 + second * 660 / 86400, 170 - SpeedAt(second) * 140 / 100);
  }
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setPen(QPen(QColor(28, 124, 50), 3, Qt::SolidLine, Qt::SquareCap));
    painter.drawPolyline(points.data(), static_cast<int>(points.size()));
  }
}

BENCHMARK(SpeedCurve)->Unit(benchmark::kMillisecond);
BENCHMARK(Polyline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  auto queue = std::make_shared<MessageQueue>();
  SetProgramQueue(queue);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SetProgramQueue(nullptr);
  queue->Close();
  return 0;
}
