// What the curve window tests share: mouse and wheel events at a point, a grab of a window kept as a
// PNG in the build tree, and a test window that draws one series.
#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cstdlib>
#include <vector>

#include "player/DrawCurve.h"
#include "player/WndCurveBase.h"

namespace curvetest {

inline void Mouse(QWidget* widget, QEvent::Type type, QPoint at) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton, held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

inline void Wheel(QWidget* widget, QPoint at, int delta) {
  QWheelEvent event(QPointF(at), widget->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// The window as it shows, kept as <name>.png under the build tree's test-pictures/.
inline QImage Picture(QWidget* widget, const char* name) {
  const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (const char* folder = std::getenv("OSTREL_TEST_PICTURES")) {
    QDir().mkpath(folder);
    image.save(QString("%1/%2.png").arg(folder, name));
  }
  return image;
}

// A curve window with one series over the visible window, recording what reaches its virtual
// operations.
class SeriesWindow : public CWndCurveBase {
 public:
  SeriesWindow() {
    resize(600, 200);
    show();
    curve.SetYRange(0, 100);
  }

  CDrawCurve curve;
  std::vector<int> doubleClicks;
  std::vector<std::pair<double, double>> ranges;

 protected:
  void DrawContent(QPainter* dc, const QRect& content, double start, double end) override {
    curve.SetXRange(start, end);
    curve.Draw(dc, content, start, end, 1);
  }
  void OnRangeChanged(double start, double end) override { ranges.emplace_back(start, end); }
  void OnDoubleClick(int seconds, QPoint) override { doubleClicks.push_back(seconds); }
};

}  // namespace curvetest
