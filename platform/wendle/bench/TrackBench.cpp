// Run: wendle_track_bench. A day of one point a second (86,400 points) as one track of an 800x600
// offline view: the view's whole paint into a QImage, next to QPainter::drawPolyline of the same
// projected points with the same pen into an equal QImage. The goal is at most twice the bare line.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cmath>
#include <numbers>
#include <vector>

#include "MapView.h"

namespace {

constexpr int kW = 800, kH = 600;
constexpr int kPoints = 86400;
constexpr double kLon = 113.9342806, kLat = 22.5533389;

// A day's drive round and round the centre: a Lissajous figure that fills most of the view at zoom 15.
void Route(int i, double* lon, double* lat) {
  const double t = 2 * std::numbers::pi * i / kPoints;
  *lon = kLon + 0.0035 * std::sin(7 * t);
  *lat = kLat + 0.0024 * std::sin(11 * t + 0.5);
}

struct Scene {
  QWidget parent;
  wendle::MapView* view;
  wendle::Track* track;
  Scene() {
    parent.resize(kW, kH);
    view = new wendle::MapView(&parent, wendle::TileSource{}, kLon, kLat, {}, "", "");
    track = &view->AddTrack(1);
    for (int i = 0; i < kPoints; ++i) {
      double lon = 0, lat = 0;
      Route(i, &lon, &lat);
      track->Push(wendle::Project(lon, lat));
    }
    view->DrawTrack(*track);
  }
};

void ViewPaint(benchmark::State& state) {
  Scene scene;
  QImage image(kW, kH, QImage::Format_RGB32);
  for (auto _ : state) {
    scene.view->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(ViewPaint)->Unit(benchmark::kMillisecond);

void BarePolyline(benchmark::State& state) {
  Scene scene;
  std::vector<QPointF> points;
  for (int i = 0; i < kPoints; ++i) {
    double lon = 0, lat = 0;
    Route(i, &lon, &lat);
    points.push_back(scene.view->ToWidget(wendle::Project(lon, lat)));
  }
  QImage image(kW, kH, QImage::Format_RGB32);
  for (auto _ : state) {
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(wendle::kTrackColour), wendle::kTrackWidth, Qt::SolidLine, Qt::RoundCap,
                        Qt::RoundJoin));
    painter.drawPolyline(points.data(), int(points.size()));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BarePolyline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
