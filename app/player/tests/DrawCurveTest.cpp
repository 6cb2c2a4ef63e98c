// The drawing pieces of the curves: the axis' zoom and scroll over the day, its ticks and labels per
// level, a series' points and units, and a row of spans cut at the window's edges, drawn into images.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <string>
#include <vector>

#include "player/DrawCurve.h"

namespace {

// Exercises the time axis, the value curve and the row of coloured spans by setting their state
// directly and comparing numbers, texts or single pixels. Axis windows are in seconds of the day,
// while curve points carry Unix times, so the curve needs its day set before it can place them.
// The painting tests draw into a black image in memory, where a pixel still black shows that
// nothing was painted there.
struct Window {
  double start, end;
};

// EXPECT rather than ASSERT, so a wrong start still lets the end and the remaining cases be
// checked. The text names the case, because a failure is reported at these lines and not at the
// caller's.
void ExpectWindow(const CDrawTimeScale& scale, Window expected, const std::string& what) {
  EXPECT_DOUBLE_EQ(scale.m_dStart, expected.start) << what;
  EXPECT_DOUBLE_EQ(scale.m_dEnd, expected.end) << what;
}

// The new window is centred on the cursor if that lies in the old window, otherwise on the old
// middle, and is then shifted, not shortened, to fit 0 to 86400.
TEST(TimeScaleTest, ZoomKeepsTheCursorOrTheMiddleInsideTheDay) {
  struct Case {
    const char* what;
    Window from;
    int cursor;
    int level;
    Window expected;
  };
  // The first case counts a cursor on the window's very edge as inside: the old middle would have
  // given 21600 to 64800. In the fourth, 86000 - 21600 to 86000 + 21600 runs past midnight and is
  // moved back to 43200 to 86400.
  const Case cases[] = {
      {"24H to 12H, cursor 0 inside", {0, 86400}, 0, 6, {0, 43200}},
      {"cursor inside, centred on it", {0, 86400}, 50000, 5, {39200, 60800}},
      {"cursor outside: old middle", {40000, 43600}, 0, 2, {40900, 42700}},
      {"past the end of the day", {80000, 86400}, 86000, 6, {43200, 86400}},
      {"cursor nearer 0 than half a span", {0, 3600}, 100, 2, {0, 1800}},
      {"middle too near 0", {0, 600}, 5000, 3, {0, 3600}},
  };
  for (const Case& c : cases) {
    CDrawTimeScale scale;
    scale.m_dStart = c.from.start;
    scale.m_dEnd = c.from.end;
    scale.m_nCursorTime = c.cursor;
    scale.SetZoom(c.level);
    ExpectWindow(scale, c.expected, c.what);
  }
  // With the cursor at noon even the 24-hour span fits without a shift, 43200 - 43200 to 43200 +
  // 43200, so each level must give its plain centred window.
  for (int level = 0; level < kTimeScaleLevels; ++level) {
    CDrawTimeScale scale;
    scale.m_nCursorTime = 43200;
    scale.SetZoom(level);
    const double half = kTimeScaleLevelTable[level].span / 2.0;
    ExpectWindow(scale, {43200 - half, 43200 + half}, kTimeScaleLevelTable[level].name);
  }
}

// The move is shortened at the ends of the day, not the window: 1000 to 4600 by -5000 goes back
// 1000 and stays 3600 wide.
TEST(TimeScaleTest, ScrollStopsAtEitherEndKeepingTheWidth) {
  struct Case {
    Window from;
    double by;
    Window expected;
  };
  // The last case wants the window unmoved. A step of 1e-7 is far larger than the few rounding
  // units EXPECT_DOUBLE_EQ forgives at 1000, so Scroll has to ignore it rather than add it.
  const Case cases[] = {
      {{1000, 4600}, -5000, {0, 3600}},
      {{84000, 86400}, 5000, {84000, 86400}},
      {{1000, 4600}, 100, {1100, 4700}},
      {{80000, 83600}, 5000, {82800, 86400}},
      {{1000, 4600}, 0.0000001, {1000, 4600}},
  };
  for (const Case& c : cases) {
    CDrawTimeScale scale;
    scale.m_dStart = c.from.start;
    scale.m_dEnd = c.from.end;
    scale.Scroll(c.by);
    ExpectWindow(scale, c.expected, std::to_string(c.from.start) + " by " + std::to_string(c.by));
  }
}

// Labels start at the first multiple of their step in the window, not at its left edge: from 1100
// with six-minute labels, 1100 / 360 rounds up to 4, and 4 * 360 = 1440 s is 00:24.
TEST(TimeScaleTest, TicksAndLabelsPerLevel) {
  const QRect axis(100, 0, 461, 44);  // right 560, width 460
  const QFont font = MessageFont(14, false);
  struct Case {
    int level;
    Window window;
    std::vector<const char*> labels;
    // The label at the window's right end is kept apart from the others. It is absent for 1100 to
    // 4700, since 4700 is no multiple of 360.
    const char* endLabel;  // null: none
  };
  const Case cases[] = {
      {0, {0, 300}, {"00:00", "00:01", "00:02", "00:03", "00:04"}, "00:05"},
      {2, {36000, 37800}, {"10:00", "10:03", "10:06", "10:09", "10:12", "10:15", "10:18", "10:21", "10:24", "10:27"},
       "10:30"},
      {3, {1100, 4700}, {"00:24", "00:30", "00:36", "00:42", "00:48", "00:54", "01:00", "01:06", "01:12", "01:18"},
       nullptr},
      {3, {0, 3600}, {"00:00", "00:06", "00:12", "00:18", "00:24", "00:30", "00:36", "00:42", "00:48", "00:54"},
       "01:00"},
      {4, {0, 10800}, {"00:00", "00:20", "00:40", "01:00", "01:20", "01:40", "02:00", "02:20", "02:40"}, "03:00"},
      {5, {21600, 43200}, {"06", "07", "08", "09", "10", "11"}, "12"},
      {7, {0, 86400}, {"00", "02", "04", "06", "08", "10", "12", "14", "16", "18", "20", "22"}, "24"},
  };
  for (const Case& c : cases) {
    CDrawTimeScale scale;
    // Set directly, because SetZoom would also recentre the window and replace the one the case
    // asks for.
    scale.m_nLevel = c.level;
    scale.m_dStart = c.window.start;
    scale.m_dEnd = c.window.end;
    const AxisMarks marks = scale.Marks(axis, font);
    const std::string what = std::string(kTimeScaleLevelTable[c.level].name) + " from " + std::to_string(c.window.start);
    // ASSERT, because the loop below indexes the scale's labels by the expected count.
    ASSERT_EQ(marks.labels.size(), c.labels.size()) << what;
    for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(marks.labels[i].text, c.labels[i]) << what;
    ASSERT_EQ(marks.endLabel.has_value(), c.endLabel != nullptr) << what;
    if (c.endLabel) {
      EXPECT_EQ(marks.endLabel->text, c.endLabel) << what;
    }
    // The first tick lies on the first multiple of the step in the window, each at its pixel.
    const double step = double(kTimeScaleLevelTable[c.level].span) / kTimeScaleLevelTable[c.level].majorTicks;
    const double first = std::ceil(c.window.start / step) * step;
    for (std::size_t i = 0; i < marks.majorX.size(); ++i) {
      const double t = first + i * step;
      // The cast cuts the fraction off, so the scale must truncate too; rounding would put some
      // ticks one pixel further right.
      EXPECT_EQ(marks.majorX[i], int(100 + 460 * (t - c.window.start) / (c.window.end - c.window.start))) << what;
    }
  }
}

TEST(TimeScaleTest, CursorTextAndLevelName) {
  CDrawTimeScale scale;
  // The last second of the day; 86400 would already be the next midnight.
  scale.m_nCursorTime = 86399;
  EXPECT_EQ(scale.CursorText(), "23:59:59");
  EXPECT_EQ(scale.LevelName(), "24H");
  scale.m_nLevel = 0;
  EXPECT_EQ(scale.LevelName(), "5M");
}

// AddPoint stores a point if it is later than the last one stored, but makes every point the
// current one. Here (100, 7) and (90, 9) stay out of the list, yet the current point ends as (90,
// 9).
TEST(DrawCurveTest, PointsKeepTheirOrderAndTheCurrentPointMoves) {
  CDrawCurve curve;
  curve.AddPoint(100, 5, 1);
  curve.AddPoint(100, 7, 1);
  curve.AddPoint(90, 9, 1);
  ASSERT_EQ(curve.Points().size(), 1u);
  EXPECT_EQ(curve.Points()[0].value, 5);
  EXPECT_EQ(curve.CurrentPoint().value, 9);
  EXPECT_EQ(curve.CurrentPoint().time, 90);
  curve.AddPoint(101, 6, 2);
  EXPECT_EQ(curve.Points().size(), 2u);

  curve.Clear();
  EXPECT_TRUE(curve.Points().empty());
  EXPECT_EQ(curve.CurrentPoint().time, 0);
  // Times arrive unordered and 30 comes twice. InsertSorted puts an equal time after the one
  // already there, so value 3 stays before 4, and the times 10, 30, 30, 50, 60 give 2, 3, 4, 1, 5.
  for (const auto& [time, value] : std::vector<std::pair<int, int>>{{50, 1}, {10, 2}, {30, 3}, {30, 4}, {60, 5}}) {
    curve.InsertSorted(time, value);
  }
  std::vector<int> values;
  for (const CurvePoint& p : curve.Points()) {
    values.push_back(p.value);
    EXPECT_EQ(p.unit, 0);
  }
  EXPECT_EQ(values, (std::vector<int>{2, 3, 4, 1, 5}));
}

// A curve over one UTC day in a 100 x 200 rectangle, value range 0 to 200: a value v sits at y = 200 - v.
class SeriesPicture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kMidnight = 4102444800;  // 2100-01-01 00:00:00 UTC
  void SetUp() override {
    // The 13:14:15 must be dropped: DayMidnight is expected at 00:00:00 of that day.
    curve_.SetDay(SYSTEMTIME{2100, 1, 5, 1, 13, 14, 15, 0});
    curve_.SetXRange(0, 86400);
    curve_.SetYRange(0, 200);
  }
  QImage Draw(int unit, QRect rect = QRect(0, 0, 100, 200)) {
    // One row taller than the rectangle, so that value 0 at y = 200 still falls inside the image.
    QImage image(100, 201, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    curve_.Draw(&painter, rect, 0, 86400, unit);
    return image;
  }
  // The colour of the mark on the current point, which differs from the colour of the line.
  static bool Marked(const QImage& image, int x, int y) { return image.pixelColor(x, y) == QColor(100, 140, 250); }

  CDrawCurve curve_;
};

// The times exceed 2147483647, the largest signed 32-bit second count, so a narrowing anywhere on
// the way would move the points off the day.
TEST_F(SeriesPicture, AfterTwentyThirtyEightTheDayStillDraws) {
  EXPECT_EQ(curve_.DayMidnight(), kMidnight);
  curve_.AddPoint(kMidnight + 21600, 50, 1);
  curve_.AddPoint(kMidnight + 43200, 50, 1);
  const QImage image = Draw(1);
  // 21600 s is a quarter of the day, x = 25, and value 50 gives y = 150. The pixel at 37 lies
  // between the two points, so it shows the joining line and not a point.
  EXPECT_EQ(image.pixelColor(25, 150), QColor(28, 124, 50));
  EXPECT_EQ(image.pixelColor(37, 150), QColor(28, 124, 50));
  EXPECT_TRUE(Marked(image, 50, 150));
}

// Shown in another unit, a point is converted for the drawing only: 100 mph is 160 km/h and again 100
// mph; a point of unit 0 shows divided by 1.609 in either unit.
TEST_F(SeriesPicture, UnitChangesDoNotWearValuesDown) {
  curve_.AddPoint(kMidnight + 43200, 100, 2);
  // 100 * 1.609 = 160.9 is cut to 160, y = 40. Were the converted value stored, the way back would
  // give 160 / 1.609 = 99 and lose one with each change.
  EXPECT_TRUE(Marked(Draw(1), 50, 40));
  EXPECT_TRUE(Marked(Draw(2), 50, 100));
  EXPECT_TRUE(Marked(Draw(1), 50, 40));
  ASSERT_EQ(curve_.Points().size(), 1u);
  EXPECT_EQ(curve_.Points()[0].value, 100);
  EXPECT_EQ(curve_.Points()[0].unit, 2);

  EXPECT_EQ(ValueInUnit({0, 100, 2}, 1), 160);
  EXPECT_EQ(ValueInUnit({0, 160, 1}, 2), 99);
  EXPECT_EQ(ValueInUnit({0, 100, 0}, 1), 62);
  EXPECT_EQ(ValueInUnit({0, 100, 0}, 2), 62);
}

TEST_F(SeriesPicture, EmptyRectangleOrRangeDrawsNothing) {
  curve_.AddPoint(kMidnight + 100, 10, 1);
  curve_.AddPoint(kMidnight + 43200, 100, 1);
  curve_.SetUnitLabel("km/h");
  curve_.SetRowLabel(1, "40");
  QImage blank(100, 201, QImage::Format_RGB32);
  blank.fill(Qt::black);
  // Both labels and a drawable point are set, so a blank image means that Draw gave up entirely
  // and did not just find nothing to paint. The last check draws the same data with valid ranges
  // to prove it visible.
  EXPECT_EQ(Draw(1, QRect()), blank);
  EXPECT_EQ(Draw(1, QRect(0, 0, 0, 200)), blank);
  curve_.SetXRange(500, 500);
  EXPECT_EQ(Draw(1), blank);
  curve_.SetXRange(0, 86400);
  curve_.SetYRange(7, 7);
  EXPECT_EQ(Draw(1), blank);
  curve_.SetYRange(0, 200);
  EXPECT_NE(Draw(1), blank);
}

TEST_F(SeriesPicture, NoCurrentMarkWithoutADrawnPoint) {
  curve_.AddPoint(kMidnight + 86400 * 2, 100, 1);  // another day
  curve_.AddPoint(kMidnight + 43200, 100, 1);      // current, not in the list
  // The current point alone would sit at x = 50, y = 100, but the mark depends on a point of the
  // list having been drawn, and the one stored is two days later.
  EXPECT_FALSE(Marked(Draw(1), 50, 100));
}

// A row of spans, 10 seconds a pixel over [1000, 2000] in a 100 x 10 row.
TEST(DrawColorCellTest, CellsAreCutAtTheWindowsEdges) {
  CDrawColorCell row;
  row.SetRange(1000, 2000);
  row.AddCell(1500, 2500, RGB(0, 255, 0));
  row.AddCell(100, 900, RGB(255, 0, 255));   // ends before the window
  row.AddCell(500, 1200, RGB(255, 0, 0));    // starts before it
  row.AddCell(2100, 2200, RGB(0, 0, 255));   // after it
  // Cells outside the range are kept and sorted by start, so the one added second comes first;
  // they are left out when drawing.
  ASSERT_EQ(row.Cells().size(), 4u);
  EXPECT_EQ(row.Cells()[0].start, 100);

  auto draw = [&](double start, double end, int highlight) {
    QImage image(100, 10, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    row.Draw(&painter, start, end, highlight, image.rect());
    return image;
  };
  // -1 for both times draws the range given to SetRange.
  const QImage image = draw(-1, -1, 0);
  struct Expect {
    int x;
    QColor colour;
  };
  // The red cell is cut to 1000 to 1200 and fills pixels 0 to 19; its end pixel 20 stays black.
  // Green begins at (1500 - 1000) / 10 = 50.
  for (const Expect& e : {Expect{0, Qt::red}, Expect{19, Qt::red}, Expect{20, Qt::black}, Expect{49, Qt::black},
                          Expect{50, Qt::green}, Expect{99, Qt::green}}) {
    EXPECT_EQ(image.pixelColor(e.x, 5), e.colour) << e.x;
  }
  // Pixel 60 is time 1600, inside the green cell, which highlighting paints pale yellow.
  EXPECT_EQ(draw(1000, 2000, 1).pixelColor(60, 5), QColor(255, 255, 199));
  // A cell over the whole window is cut at both ends.
  CDrawColorCell wide;
  wide.SetRange(1000, 2000);
  wide.AddCell(500, 3000, RGB(255, 0, 0));
  QImage image2(100, 10, QImage::Format_RGB32);
  image2.fill(Qt::black);
  QPainter painter(&image2);
  wide.Draw(&painter, 1000, 2000, 0, image2.rect());
  EXPECT_EQ(image2.pixelColor(0, 5), QColor(Qt::red));
  EXPECT_EQ(image2.pixelColor(99, 5), QColor(Qt::red));
}

}  // namespace
