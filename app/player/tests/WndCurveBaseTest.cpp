// The curve window at 600 x 200, offscreen: its layout, pixels and seconds, zooming with the tip, the
// slider through the program's queue, the cursor under the mouse, and what it paints.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFontMetrics>

#include <cmath>

#include "AppTestKit.h"
#include "CurveTestKit.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "lumbra/Lumbra.h"
#include "ui/CxButton.h"
#include "ui/Theme.h"

namespace {

using curvetest::Mouse;
using curvetest::SeriesWindow;

const QColor kAxis(123, 123, 123);

TEST(WndCurveBaseTest, LayoutAt600By200) {
  SeriesWindow w;
  // The text strip is as tall as a line of mixed Latin and Chinese text in the window's font, but
  // at least 14 pixels. The plot's parts hang on this height, so the expected edges use h and not
  // fixed numbers.
  const int h = std::max(14, QFontMetrics(w.font()).size(Qt::TextSingleLine, QString::fromUtf16(u"ABC\u4E2D\u6587")).height());
  EXPECT_EQ(w.PlotRect(), EdgeRect(100, 4, 560, 178));
  EXPECT_EQ(w.CursorTextRect(), EdgeRect(100, 4, 560, 4 + h));
  EXPECT_EQ(w.ContentRect(), EdgeRect(100, 4 + h, 560, 154));
  EXPECT_EQ(w.AxisRect(), EdgeRect(100, 154, 560, 198));
  // The tip is 60 pixels wide around x 330, the middle of 100 to 560, and stays 10 pixels inside
  // the content at top and bottom.
  EXPECT_EQ(w.ZoomTipRect(), EdgeRect(300, 14 + h, 360, 144));
  EXPECT_EQ(w.Slider()->geometry(), QRect(1, 188, 598, 10));
  EXPECT_EQ(w.Slider()->objectName(), "ctl_2012");
  const auto* zoomIn = w.findChild<CCxButton*>("ctl_2013");
  const auto* zoomOut = w.findChild<CCxButton*>("ctl_2014");
  ASSERT_TRUE(zoomIn && zoomOut);
  EXPECT_EQ(zoomIn->geometry(), QRect(566, 65, 28, 21));
  EXPECT_EQ(zoomOut->geometry(), QRect(566, 96, 28, 21));
  // No side picker: nothing else carries id 2013.
  EXPECT_EQ(w.findChildren<QWidget*>("ctl_2013").size(), 1);
}

// With the program folder the build made, the buttons, the slider and the cursor find their images.
TEST(WndCurveBaseTest, ImagesFromTheStyleAndTheThemeFolder) {
  // The image library has to be running while images are loaded and destroyed. The inner block
  // makes sure the window and its images are gone before SFreeGuidPlus is called.
  CLumbra::SInitGuidPlus();
  {
    apptest::ScopedFolders folders(OSTREL_PROGRAM_DIR "/", true);
    CPathManager theme(OSTREL_PROGRAM_DIR "/");
    CPathManager* previous = CPathManager::SetInstance(&theme);
    SeriesWindow w;
    // The theme folder is swapped in only while the window is constructed, so the images have to
    // be found by then. It is put back at once because theme is a local object.
    CPathManager::SetInstance(previous);
    for (const char* id : {"ctl_2013", "ctl_2014"}) {
      const auto* button = w.findChild<CCxButton*>(id);
      ASSERT_TRUE(button) << id;
      for (int state : {CCxButton::kNormal, CCxButton::kHover, CCxButton::kPressed}) {
        EXPECT_TRUE(button->m_pImages[state] && button->m_pImages[state]->HasPic()) << id << " " << state;
      }
    }
    const CWndSliderEx& slider = *w.Slider();
    for (CLumbra* image : {slider.m_pTrackStart, slider.m_pTrackMiddle, slider.m_pTrackEnd, slider.m_pThumbStart,
                           slider.m_pThumbMiddle, slider.m_pThumbEnd}) {
      EXPECT_TRUE(image && image->HasPic());
    }
    // The cursor's image stands over the plot at the cursor.
    w.SetCursorTime(43200);
    const QImage image = curvetest::Picture(&w, "curve-images");
    EXPECT_NE(image.pixelColor(w.CursorX(), w.ContentRect().center().y()), QColor(Qt::white));
  }
  CLumbra::SFreeGuidPlus();
}

TEST(WndCurveBaseTest, PixelsAndSecondsRoundTrip) {
  SeriesWindow w;
  // Two passes: the first at 24 hours, the second after four zooms at one hour. The window is kept
  // between them, so the second pass starts from the first one's state.
  for (int zoomIns = 0; zoomIns < 8; zoomIns += 4) {
    for (int i = 0; i < zoomIns; ++i) w.ZoomIn();
    for (const int x : {100, 101, 250, 333, 558, 559}) {
      const int back = w.PixelFromTime(w.TimeFromPixel(x));
      // Positions are whole pixels, so the way back may land on the neighbour.
      EXPECT_LE(std::abs(back - x), 1) << x << " at " << w.TimeScale().LevelName().toStdString();
    }
  }
  EXPECT_EQ(w.PixelFromTime(w.TimeScale().m_dStart), 100);
}

TEST(WndCurveBaseTest, ZoomAtTheEndsKeepsTheWindowAndShowsTheTip) {
  SeriesWindow w;
  // The window starts at level 7, the widest, so this zoom has nowhere to go: the range must stay
  // 0 to 86400 and the tip must still appear.
  w.ZoomOut();
  EXPECT_EQ(w.TimeScale().m_nLevel, 7);
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dStart, 0);
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dEnd, 86400);
  EXPECT_TRUE(w.ZoomTipVisible());
  EXPECT_EQ(w.ZoomTipTimer().interval(), kZoomTipMs);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(apptest::RunUntil([&] { return !w.ZoomTipVisible(); }, 3000));
  // The clock starts a little after the tip's timer does, so the time measured may fall slightly
  // short of the full interval.
  EXPECT_GE(clock.elapsed(), kZoomTipMs - 20);

  w.SetCursorTime(40000);
  for (int i = 0; i < 7; ++i) w.ZoomIn();
  ASSERT_EQ(w.TimeScale().m_nLevel, 0);
  // If a refused zoom still centred the window on the cursor, the start would shift by the
  // distance from the middle. With the cursor left in the middle that mistake would go unseen.
  w.SetCursorTime(40100);  // inside the window, off its middle
  const double start = w.TimeScale().m_dStart;
  w.ZoomIn();
  EXPECT_EQ(w.TimeScale().m_nLevel, 0);
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dStart, start);
  EXPECT_TRUE(w.ZoomTipVisible());
  EXPECT_TRUE(w.ZoomTipTimer().isActive());
  // One range is reported per zoom call, including the two at the ends that change nothing: 1 + 7
  // + 1 = 9.
  EXPECT_EQ(w.ranges.size(), 9u);
}

TEST(WndCurveBaseTest, TheSliderFollowsTheZoomAndScrollsTheWindow) {
  SeriesWindow w;
  for (int i = 0; i < 4; ++i) w.ZoomIn();
  ASSERT_EQ(w.TimeScale().LevelName(), "1H");
  EXPECT_DOUBLE_EQ(w.Slider()->m_dThumbRatio, 3600.0 / 86400);
  // The slider's position stands for the end of the visible window, not its start: an hour
  // beginning at 0 gives 3600.
  EXPECT_EQ(w.Slider()->m_nPos, 3600);

  // 0.99 of the day is second 85536, yet the window is expected to end at 86400: a position this
  // near the end counts as the end itself. An hour back from there is 82800.
  PostMessage(w.Handle(), Message{WM_PICKER_CLICK, kCtlCurveSlider, static_cast<std::intptr_t>(0.99 * 86400), {}});
  apptest::DrainQueue();
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dEnd, 86400);
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dStart, 82800);
  ASSERT_FALSE(w.ranges.empty());
  EXPECT_EQ(w.ranges.back(), std::make_pair(82800.0, 86400.0));

  // A press on the slider itself comes back through the queue.
  Mouse(w.Slider(), QEvent::MouseButtonPress, QPoint(299, 5));
  // The slider is 598 pixels wide, so the press at 299 was in its middle and 200 lies to the left
  // of it. The new position must therefore fall below 43200.
  Mouse(w.Slider(), QEvent::MouseMove, QPoint(200, 5));
  Mouse(w.Slider(), QEvent::MouseButtonRelease, QPoint(200, 5));
  apptest::DrainQueue();
  EXPECT_GT(w.Slider()->m_nPos, 3600);
  EXPECT_LT(w.Slider()->m_nPos, 43200);
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dEnd, w.Slider()->m_nPos);
  EXPECT_DOUBLE_EQ(w.TimeScale().m_dEnd - w.TimeScale().m_dStart, 3600);
}

TEST(WndCurveBaseTest, TheMouseMovesTheCursorInsideThePlotOnly) {
  SeriesWindow w;
  Mouse(&w, QEvent::MouseButtonPress, QPoint(200, 100));
  EXPECT_EQ(w.CursorX(), 200);
  EXPECT_EQ(w.TimeScale().m_nCursorTime, int(w.TimeFromPixel(200)));
  Mouse(&w, QEvent::MouseMove, QPoint(300, 100));
  EXPECT_EQ(w.CursorX(), 300);
  EXPECT_EQ(w.CursorTextShown(), w.TimeScale().CursorText());
  Mouse(&w, QEvent::MouseButtonRelease, QPoint(300, 100));
  // After the release a move must no longer drag the cursor, so it stays at 300.
  Mouse(&w, QEvent::MouseMove, QPoint(400, 100));
  EXPECT_EQ(w.CursorX(), 300);

  // Left of the plot: the cursor stays, its text is refreshed.
  w.SetCursorTime(7200);
  const int x = w.CursorX();
  // SetCursorTime moves the cursor but leaves the old text standing; the press below is what
  // brings the text up to date, even though it lies outside the plot.
  EXPECT_NE(w.CursorTextShown(), "02:00:00");
  Mouse(&w, QEvent::MouseButtonPress, QPoint(50, 100));
  Mouse(&w, QEvent::MouseButtonRelease, QPoint(50, 100));
  EXPECT_EQ(w.CursorX(), x);
  EXPECT_EQ(w.TimeScale().m_nCursorTime, 7200);
  EXPECT_EQ(w.CursorTextShown(), "02:00:00");
}

TEST(WndCurveBaseTest, WheelZoomsAndDoubleClickPassesTheTimeUnderTheMouse) {
  SeriesWindow w;
  // 120 is one notch of the wheel. Turned away from the user it zooms in, which lowers the level
  // number.
  curvetest::Wheel(&w, QPoint(300, 100), 120);
  EXPECT_EQ(w.TimeScale().m_nLevel, 6);
  curvetest::Wheel(&w, QPoint(300, 100), -120);
  EXPECT_EQ(w.TimeScale().m_nLevel, 7);

  Mouse(&w, QEvent::MouseButtonDblClick, QPoint(330, 100));
  ASSERT_EQ(w.doubleClicks.size(), 1u);
  EXPECT_EQ(w.doubleClicks[0], int(w.TimeFromPixel(330)));
  // 330 is the middle of 100 to 560, hence noon. One pixel is worth 86400 / 460, about 188
  // seconds, so 200 allows for one pixel.
  EXPECT_NEAR(w.doubleClicks[0], 43200, 200);
  Mouse(&w, QEvent::MouseButtonDblClick, QPoint(330, 170));  // on the axis
  EXPECT_EQ(w.doubleClicks.size(), 1u);
}

TEST(WndCurveBaseTest, PictureOfASeriesAndTheAxisTicks) {
  SeriesWindow w;
  // Puts the cursor near x 110, well left of the first point near x 206, so that it does not cover
  // a pixel checked below.
  w.SetCursorTime(1900);
  w.curve.SetDay(SYSTEMTIME{2024, 5, 1, 6, 0, 0, 0, 0});
  const std::int64_t midnight = 1714953600;  // 2024-05-06 00:00:00 UTC
  const std::pair<int, int> points[] = {{20000, 20}, {40000, 50}, {60000, 80}, {70000, 40}};
  // AddPoint takes absolute seconds, so the second of the day is added to the midnight of the day
  // set above.
  for (const auto& [second, value] : points) w.curve.AddPoint(midnight + second, value, 1);

  const QImage image = curvetest::Picture(&w, "curve-series-24h");
  const QRect c = w.ContentRect();
  // Repeats the curve's scaling: the day runs over the content's width, and values from 0 to 100
  // run upwards from its bottom edge. Both coordinates are truncated, so second 40000 falls on x
  // 312 and value 50 halfway up.
  auto at = [&](int second, int value) {
    const int x = int(c.left() + second / (86400.0 / (RightOf(c) - c.left())));
    const int y = int(BottomOf(c) - value / (100.0 / c.height()));
    return QPoint(x, y);
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(image.pixelColor(at(points[i].first, points[i].second)), QColor(28, 124, 50)) << i;
  }
  EXPECT_EQ(image.pixelColor(at(70000, 40)), QColor(100, 140, 250));

  // Major ticks: every two hours at 24H, every six minutes at 1H.
  auto expectTicks = [&](const QImage& picture, int step) {
    const double start = w.TimeScale().m_dStart, end = w.TimeScale().m_dEnd;
    // QRect::right() is the last column inside the rectangle, so this width is one less than the
    // rectangle's own.
    const int left = w.AxisRect().left(), width = w.AxisRect().right() - left;
    int count = 0;
    // Starts at the first multiple of the step inside the window, because a zoomed window need not
    // begin on one. A day holds 12 steps of 7200 and an hour 10 steps of 360, so the count below
    // also catches a loop that checked next to nothing.
    for (double t = std::ceil(start / step) * step; t < end; t += step, ++count) {
      const int x = int(left + width * (t - start) / (end - start));
      EXPECT_EQ(picture.pixelColor(x, w.AxisRect().top() + 5), kAxis) << t;
    }
    EXPECT_GE(count, 10);
  };
  expectTicks(image, 7200);
  for (int i = 0; i < 4; ++i) w.ZoomIn();
  ASSERT_EQ(w.TimeScale().LevelName(), "1H");
  expectTicks(curvetest::Picture(&w, "curve-axis-1h"), 360);
}

}  // namespace
