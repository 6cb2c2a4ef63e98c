// The view's own handling of the mouse: a drag moves the centre by exactly the dragged pixels, a wheel
// step zooms about the point under the mouse; and the tiles in view on either side of the antimeridian.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include "MapView.h"
#include "WendleTestSupport.h"

namespace wendle {
namespace {

struct Host {
  QWidget parent;
  std::unique_ptr<MapView> view;
  explicit Host(const TileSource& source = {}, QSize size = {512, 384}) {
    parent.resize(size);
    view = std::make_unique<MapView>(&parent, source, 0.0, 0.0, std::vector<MapView::MenuEntry>{}, "", "");
  }
};

void Mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent event(type, at, w->mapToGlobal(at), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

void Wheel(QWidget* w, QPointF at, int delta) {
  QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &event);
}

TEST(MapView, DragMovesTheCentreByTheDraggedPixels) {
  Host host;
  host.view->SetCenter(113.9342806, 22.5533389);
  ASSERT_EQ(host.view->Zoom(), kStartZoom);
  const double world = WorldSize(kStartZoom);
  const WorldPoint before = host.view->Center();
  Mouse(host.view.get(), QEvent::MouseButtonPress, {200, 150}, Qt::LeftButton, Qt::LeftButton);
  Mouse(host.view.get(), QEvent::MouseMove, {260, 170}, Qt::NoButton, Qt::LeftButton);
  Mouse(host.view.get(), QEvent::MouseMove, {300, 190}, Qt::NoButton, Qt::LeftButton);
  Mouse(host.view.get(), QEvent::MouseButtonRelease, {300, 190}, Qt::LeftButton, Qt::NoButton);
  const WorldPoint after = host.view->Center();
  // The map follows the mouse, so the centre moves the other way.
  EXPECT_NEAR((before.x - after.x) * world, 100.0, 1e-6);
  EXPECT_NEAR((before.y - after.y) * world, 40.0, 1e-6);

  // Moves without the button pressed, and other buttons, leave the map.
  Mouse(host.view.get(), QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
  Mouse(host.view.get(), QEvent::MouseButtonPress, {10, 10}, Qt::RightButton, Qt::RightButton);
  Mouse(host.view.get(), QEvent::MouseMove, {50, 50}, Qt::NoButton, Qt::RightButton);
  EXPECT_DOUBLE_EQ(host.view->Center().x, after.x);
  EXPECT_DOUBLE_EQ(host.view->Center().y, after.y);
}

TEST(MapView, DragAcrossTheAntimeridianWraps) {
  Host host;
  host.view->SetCenter(179.9999, 0);
  Mouse(host.view.get(), QEvent::MouseButtonPress, {300, 100}, Qt::LeftButton, Qt::LeftButton);
  Mouse(host.view.get(), QEvent::MouseMove, {100, 100}, Qt::NoButton, Qt::LeftButton);
  const WorldPoint c = host.view->Center();
  EXPECT_GE(c.x, 0.0);
  EXPECT_LT(c.x, 0.5);
  double lon = 0, lat = 0;
  Unproject(c, &lon, &lat);
  EXPECT_NEAR(lon, 179.9999 + 200 * 360.0 / WorldSize(kStartZoom) - 360.0, 1e-7);
}

TEST(MapView, WheelZoomsAboutThePointUnderTheMouse) {
  const struct {
    QPointF at;
    int delta;
    int zoom;
  } table[] = {{{100, 300}, 120, 16}, {{500, 10}, -120, 14}, {{256, 192}, 240, 17}, {{37, 211}, 60, 15}};
  for (const auto& row : table) {
    Host host;
    host.view->SetCenter(113.9342806, 22.5533389);
    const WorldPoint anchor = host.view->ToWorld(row.at);
    Wheel(host.view.get(), row.at, row.delta);
    EXPECT_EQ(host.view->Zoom(), row.zoom) << row.delta;
    const QPointF now = host.view->ToWidget(anchor);
    EXPECT_LE(std::abs(now.x() - row.at.x()), 1.0) << row.at.x();
    EXPECT_LE(std::abs(now.y() - row.at.y()), 1.0) << row.at.y();
  }

  // Half steps add up to a whole one; the zoom stays within 1 and the type's maximum.
  Host host;
  Wheel(host.view.get(), {10, 10}, 60);
  EXPECT_EQ(host.view->Zoom(), 15);
  Wheel(host.view.get(), {10, 10}, 60);
  EXPECT_EQ(host.view->Zoom(), 16);
  for (int i = 0; i < 10; ++i) Wheel(host.view.get(), {10, 10}, 120);
  EXPECT_EQ(host.view->Zoom(), 19);
  for (int i = 0; i < 30; ++i) Wheel(host.view.get(), {10, 10}, -120);
  EXPECT_EQ(host.view->Zoom(), kMinZoom);
}

TEST(MapView, FillsItsParentAndFollowsMoveWnd) {
  Host host;
  EXPECT_EQ(host.view->geometry(), QRect(0, 0, 512, 384));
  host.parent.resize(800, 575);
  EXPECT_EQ(host.view->size(), QSize(512, 384)) << "the host refits the view";
  host.view->Fit();
  EXPECT_EQ(host.view->geometry(), QRect(0, 0, 800, 575));
}

}  // namespace
}  // namespace wendle
