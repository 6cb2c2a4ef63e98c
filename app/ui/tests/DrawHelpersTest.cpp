// The drawing and layout helpers: pure functions by tables, painting on offscreen images, and the
// widget wrappers on widgets that are never shown.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <cstdlib>
#include <vector>

#include "ui/DrawHelpers.h"
#include "ui/Theme.h"

namespace {

// Runs one table through the RECT overload, then repeats three of its points through the widget
// overload to show that both give the same answers.
TEST(DrawHelpersTest, BorderHitTest) {
  struct Row {
    int x, y, bx, by, expected;
  };
  // The right and bottom of the window are exclusive. With a width of 100 and a border of 6, x =
  // 94 is the first right-border column (100 - 6), 93 is still client, and 100 is already outside,
  // which gives HTERROR. With a horizontal border of 0 there are no corners either, so (2, 2) is
  // HTTOP and not HTTOPLEFT.
  const Row rows[] = {
      {5, 50, 6, 6, HTLEFT},        {94, 50, 6, 6, HTRIGHT},       {93, 50, 6, 6, HTCLIENT},
      {5, 5, 6, 6, HTTOPLEFT},      {95, 95, 6, 6, HTBOTTOMRIGHT}, {100, 50, 6, 6, HTERROR},
      {95, 5, 6, 6, HTTOPRIGHT},    {5, 95, 6, 6, HTBOTTOMLEFT},   {50, 0, 6, 6, HTTOP},
      {50, 94, 6, 6, HTBOTTOM},     {50, 93, 6, 6, HTCLIENT},      {50, 100, 6, 6, HTERROR},
      {-1, 50, 6, 6, HTERROR},      {0, 0, 6, 6, HTTOPLEFT},
      // A border width of 0 knows only top, bottom and client.
      {5, 50, 0, 6, HTCLIENT},      {2, 2, 0, 6, HTTOP},           {98, 98, 0, 6, HTBOTTOM},
      {50, 50, 0, 6, HTCLIENT},     {99, 50, 0, 0, HTCLIENT},
  };
  const RECT window{0, 0, 100, 100};
  for (const Row& r : rows)
    EXPECT_EQ(BorderHitTest(window, QPoint(r.x, r.y), r.bx, r.by), r.expected) << r.x << "," << r.y << " " << r.bx;

  // The widget overload takes a global point. The popup is never shown, so mapToGlobal works from
  // the geometry set here.
  QWidget popup;
  popup.setGeometry(300, 200, 100, 100);
  EXPECT_EQ(BorderHitTest(&popup, popup.mapToGlobal(QPoint(5, 50)), 6, 6), HTLEFT);
  EXPECT_EQ(BorderHitTest(&popup, popup.mapToGlobal(QPoint(50, 50)), 6, 6), HTCLIENT);
  EXPECT_EQ(BorderHitTest(&popup, popup.mapToGlobal(QPoint(100, 50)), 6, 6), HTERROR);
}

TEST(DrawHelpersTest, ButtonRows) {
  const RECT container{0, 0, 300, 100};
  // Two buttons of 80 with a gap of 30 take 190, so the row starts at (300 - 190) / 2 = 55 and the
  // second button at 55 + 80 + 30 = 165. The top is 100 - 12 - 24 = 64.
  EXPECT_EQ(LayoutButtonRow(container, {{80, 24}, {80, 24}}, 12), (std::vector<QPoint>{{55, 64}, {165, 64}}));
  // Three buttons are 15 apart and end on one bottom line.
  EXPECT_EQ(LayoutButtonRow(container, {{60, 20}, {60, 30}, {60, 20}}, 10),
            (std::vector<QPoint>{{45, 70}, {120, 60}, {195, 70}}));
  // A container that does not start at 0 shifts the row: 10 + (300 - 100) / 2 = 110.
  EXPECT_EQ(LayoutButtonRow(RECT{10, 0, 310, 50}, {{100, 20}}, 0), (std::vector<QPoint>{{110, 30}}));
  // The buttons alone need 320 of the 300 pixels. The empty result is how a caller learns that the
  // row does not fit.
  EXPECT_TRUE(LayoutButtonRow(container, {{160, 24}, {160, 24}}, 12).empty()) << "too wide";

  QWidget box;
  box.resize(300, 100);
  auto* ok = new QPushButton(&box);
  auto* cancel = new QPushButton(&box);
  ok->setGeometry(1, 2, 80, 24);
  cancel->setGeometry(3, 4, 80, 24);
  // No margin is passed, and the expected top of 64 is the one a bottom margin of 12 gave above.
  LayoutButtonRowV(&box, {ok, cancel});
  EXPECT_EQ(ok->geometry(), QRect(55, 64, 80, 24));
  EXPECT_EQ(cancel->geometry(), QRect(165, 64, 80, 24));
  // 200 + 30 + 80 = 310 no longer fits into 300. The cancel button must then keep the place the
  // first call gave it, so this check depends on that call.
  ok->setGeometry(1, 2, 200, 24);
  LayoutButtonRowV(&box, {ok, cancel});
  EXPECT_EQ(ok->pos(), QPoint(1, 2)) << "a row that does not fit moves nothing";
  EXPECT_EQ(cancel->pos(), QPoint(165, 64));

  MoveWindowKeepSize(7, 9, cancel);
  EXPECT_EQ(cancel->geometry(), QRect(7, 9, 80, 24));
  // A null widget is accepted; the check is that the call returns.
  MoveWindowKeepSize(7, 9, nullptr);
}

TEST(DrawHelpersTest, BrushCache) {
  // A COLORREF holds red in its lowest byte, so 0x00FF0000 is blue. Comparing addresses, not
  // colours, shows that both calls reach the same cached brush.
  const QBrush& a = GetCachedBrush(0x00FF0000);
  const QBrush& b = GetCachedBrush(0xFFFF0000);
  EXPECT_EQ(&a, &b) << "the top byte is ignored";
  EXPECT_EQ(a.color(), QColor(0, 0, 255));
  EXPECT_EQ(a.style(), Qt::SolidPattern);
  EXPECT_NE(&GetCachedBrush(RGB(1, 2, 3)), &a);
  EXPECT_EQ(BrushCache::GetInstance(), BrushCache::GetInstance());
}

// A new QImage has undefined pixels, so the fill is needed before a test can tell painted pixels
// from untouched ones.
QImage Blank(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  return image;
}

TEST(DrawHelpersTest, GradientFill) {
  QImage image = Blank(10, 50);
  // Red rises by 240, green falls by 180 and blue rises by 100, so the steps are tried in both
  // directions.
  const COLORREF top = RGB(10, 200, 30), bottom = RGB(250, 20, 130);
  {
    // The inner scope ends the painter before the image is read.
    QPainter painter(&image);
    GradientFillRect(&painter, QRect(0, 0, 10, 50), top, bottom);
  }
  EXPECT_EQ(image.pixelColor(0, 0), ToQColor(top));
  EXPECT_EQ(image.pixelColor(9, 0), ToQColor(top));
  // The last row may miss the bottom colour by up to one step, rounded up: (240 + 49) / 50 = 5 for
  // red, 4 for green and 2 for blue.
  const QColor last = image.pixelColor(5, 49), want = ToQColor(bottom);
  // One step of each channel is its whole change divided by the rows.
  EXPECT_LE(std::abs(last.red() - want.red()), (240 + 49) / 50);
  EXPECT_LE(std::abs(last.green() - want.green()), (180 + 49) / 50);
  EXPECT_LE(std::abs(last.blue() - want.blue()), (100 + 49) / 50);
  for (int y = 1; y < 50; ++y) ASSERT_GE(image.pixelColor(0, y).red(), image.pixelColor(0, y - 1).red()) << y;

  // Zero width and zero height are tried separately, and the null painter below must be tolerated
  // as well.
  QImage untouched = Blank(10, 10);
  {
    QPainter painter(&untouched);
    GradientFillRect(&painter, QRect(0, 0, 0, 10), top, bottom);
    GradientFillRect(&painter, QRect(0, 0, 10, 0), top, bottom);
  }
  EXPECT_EQ(untouched, Blank(10, 10)) << "an empty rectangle draws nothing";
  GradientFillRect(nullptr, QRect(0, 0, 10, 10), top, bottom);
}

TEST(DrawHelpersTest, LinesLeaveTheirEndPixel) {
  // The last drawn pixel is the neighbour of the end point on the side of the start. From (8, 5)
  // to (2, 5) that is (3, 5), so the omitted pixel follows the direction of drawing. The last row
  // is the shortest line, a single pixel.
  struct Row {
    QPoint from, to, lastDrawn;
  };
  const Row rows[] = {
      {{2, 5}, {8, 5}, {7, 5}},
      {{8, 5}, {2, 5}, {3, 5}},
      {{4, 1}, {4, 9}, {4, 8}},
      {{2, 2}, {6, 6}, {5, 5}},
      {{3, 3}, {4, 3}, {3, 3}},
  };
  for (const Row& r : rows) {
    QImage image = Blank(12, 12);
    {
      QPainter painter(&image);
      DrawLine(&painter, r.from, r.to, RGB(255, 0, 0));
    }
    EXPECT_EQ(image.pixelColor(r.from), QColor(255, 0, 0)) << r.from.x() << "," << r.from.y();
    EXPECT_EQ(image.pixelColor(r.lastDrawn), QColor(255, 0, 0)) << r.lastDrawn.x() << "," << r.lastDrawn.y();
    EXPECT_EQ(image.pixelColor(r.to), QColor(255, 255, 255)) << r.to.x() << "," << r.to.y();
  }
}

TEST(DrawHelpersTest, FillsThroughTheCache) {
  QImage image = Blank(8, 6);
  QWidget window;
  window.resize(4, 3);
  {
    QPainter painter(&image);
    // Blue covers the whole image first, then the 4 x 3 window's area turns green, which makes (3,
    // 2) the last green pixel. The null window must draw nothing, or red would show up in the
    // checks.
    FillSolidRectCached(&painter, QRect(0, 0, 8, 6), RGB(0, 0, 255));
    FillClientRect(&painter, &window, RGB(0, 255, 0));
    FillClientRect(&painter, nullptr, RGB(255, 0, 0));
  }
  EXPECT_EQ(image.pixelColor(3, 2), QColor(0, 255, 0));
  EXPECT_EQ(image.pixelColor(4, 2), QColor(0, 0, 255));
  EXPECT_EQ(image.pixelColor(3, 3), QColor(0, 0, 255));
}

TEST(DrawHelpersTest, RoundedMaskLeavesTheCorners) {
  QWidget window;
  window.resize(20, 10);
  SetRoundRegion(&window);
  const QRegion mask = window.mask();
  EXPECT_EQ(mask, RoundRegion(20, 10));
  EXPECT_TRUE(RoundRegion(0, 10).isEmpty());
  // The top-left corner loses (0, 0), (1, 0) and (0, 1), while (2, 0), (1, 1) and (0, 2) stay. The
  // edges between the corners are kept, so the bounding rectangle is still the full 20 x 10.
  for (QPoint corner : {QPoint(0, 0), QPoint(19, 0), QPoint(0, 9), QPoint(19, 9), QPoint(1, 0), QPoint(0, 1)})
    EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
  for (QPoint inside : {QPoint(2, 0), QPoint(17, 0), QPoint(1, 1), QPoint(0, 2), QPoint(19, 5), QPoint(10, 9)})
    EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
  EXPECT_EQ(mask.boundingRect(), QRect(0, 0, 20, 10));

  ApplyRoundRegion(nullptr);
}

TEST(DrawHelpersTest, ListSelectionAndMonitors) {
  QTableWidget list(5, 2);
  list.setSelectionBehavior(QAbstractItemView::SelectRows);
  // Multi-selection makes the second selectRow add to the first instead of replacing it. With rows
  // 3 and 1 selected the answer is 1, the upper one, though 3 was selected first.
  list.setSelectionMode(QAbstractItemView::MultiSelection);
  EXPECT_EQ(ListCtrlGetSelectedItem(&list), -1);
  list.selectRow(3);
  list.selectRow(1);
  EXPECT_EQ(ListCtrlGetSelectedItem(&list), 1);
  EXPECT_EQ(ListCtrlGetSelectedItem(nullptr), -1);
  // The number of monitors depends on the machine, so just a lower bound is checked.
  EXPECT_GE(GetMonitorCount(), 1);
}

}  // namespace
