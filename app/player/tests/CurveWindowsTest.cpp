// The speed, acceleration and multi-series curves: the speed's value range and units, how samples
// are kept and marked, the demonstration series, what a double click sends to the main window, the
// cursor text in the trace output, pictures of their colours, and the texts beside the values, the unit
// and the cursor's thumb.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "AppTestKit.h"
#include "CurveTestKit.h"
#include "compat/Trace.h"
#include "lumbra/Lumbra.h"
#include "player/WndChannelRecord.h"
#include "player/WndCurveTemplate.h"
#include "player/WndSensor.h"
#include "player/WndSpeedCurve.h"
#include "shell/Messages.h"
#include "shell/Setting.h"

namespace {

constexpr std::int64_t kUs = 1000000;

SYSTEMTIME Date(int year, int month, int day) {
  return SYSTEMTIME{std::uint16_t(year), std::uint16_t(month), 0, std::uint16_t(day), 0, 0, 0, 0};
}

// Microseconds since 1970 of a second of a day (UTC).
std::int64_t Us(const SYSTEMTIME& day, int second) { return (compat::UtcToUnix(day) + second) * kUs; }

std::vector<QString> Labels(std::initializer_list<int> values) {
  std::vector<QString> labels;
  for (const int v : values) labels.push_back(QString::number(v));
  return labels;
}

TEST(SpeedCurveTest, FastSpeedsSetTheValueRangeAndItsLabels) {
  CWndSpeedCurve w;
  EXPECT_EQ(w.Series().YRange(), std::make_pair(0.0, 100.0));
  EXPECT_EQ(w.Series().RowLabels(), Labels({0, 20, 40, 60, 80}));
  const struct {
    int speed;
    double maximum;
    std::vector<QString> labels;
  } steps[] = {
      {100, 100, Labels({0, 20, 40, 60, 80})},  {101, 150, Labels({0, 30, 60, 90, 120})},
      {151, 200, Labels({0, 40, 80, 120, 160})}, {120, 150, Labels({0, 30, 60, 90, 120})},
      {50, 150, Labels({0, 30, 60, 90, 120})},
      // the top of the range (a damaged record): the maximum lies past it
      {2147483647, 2147483650.0, Labels({0, 429496730, 858993460, 1288490190, 1717986920})},
  };
  int second = 0;
  for (const auto& step : steps) {
    w.AddSpeed(step.speed, ++second * kUs, 1);
    EXPECT_EQ(w.Series().YRange(), std::make_pair(0.0, step.maximum)) << step.speed;
    EXPECT_EQ(w.Series().RowLabels(), step.labels) << step.speed;
  }
  w.Clear();
  EXPECT_TRUE(w.Series().Points().empty());
  EXPECT_EQ(w.Series().YRange(), std::make_pair(0.0, 100.0));
  EXPECT_EQ(w.Series().RowLabels(), Labels({0, 20, 40, 60, 80}));
}

// The points are drawn in the display unit, which the label names from the start.
TEST(SpeedCurveTest, TheUnitLabelNamesTheDisplayUnitFromTheStart) {
  for (const auto& [display, label] : {std::pair<int, QString>{1, "km/h"}, {2, "MPH"}}) {
    CSetting::Instance()->SaveSpeedUnit(display);
    CWndSpeedCurve w;
    EXPECT_EQ(w.Series().UnitLabel(), label) << display;
  }
  CSetting::DeleteInstance();
}

TEST(SpeedCurveTest, OnlyLaterPointsAreAppendedAndUnitsOtherThanMphAreKmh) {
  CWndSpeedCurve w;
  w.AddSpeed(10, 5 * kUs + 999999, 2);  // whole seconds: 5
  w.AddSpeed(11, 5 * kUs, 1);           // same second
  w.AddSpeed(12, 4 * kUs, 1);           // earlier
  w.AddSpeed(13, 6 * kUs, 0);
  w.AddSpeed(14, 7 * kUs, 7);
  w.AddSpeed(15, 8 * kUs, 1);
  std::vector<std::tuple<std::int64_t, int, int>> points;
  for (const CurvePoint& p : w.Series().Points()) points.emplace_back(p.time, p.value, p.unit);
  EXPECT_EQ(points, (std::vector<std::tuple<std::int64_t, int, int>>{{5, 10, 2}, {6, 13, 1}, {7, 14, 1}, {8, 15, 1}}));
}

TEST(SpeedCurveTest, CursorTextCarriesTheShownDayAndGoesToTheTrace) {
  QTemporaryDir dir;
  const std::string trace = dir.filePath("trace.txt").toStdString();
  compat::SetTraceTarget(trace.c_str());
  CWndSpeedCurve speed;
  speed.resize(600, 200);
  speed.SetCursorTime(3723);
  speed.SetDayFromGroup(SYSTEMTIME{2024, 3, 2, 5, 10, 20, 30, 0}, 1, 2);
  EXPECT_EQ(speed.CursorTextShown(), "2024-03-05 01:02:03");
  CWndSensor sensor;
  sensor.SetCursorTime(86399);
  sensor.SetDay(Date(2100, 12, 31));
  EXPECT_EQ(sensor.CursorTextShown(), "2100-12-31 23:59:59");
  compat::SetTraceTarget("");
  QFile file(QString::fromStdString(trace));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("2024-03-05 01:02:03\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("2100-12-31 23:59:59\n")) << text.toStdString();
}

TEST(SensorTest, RunsOfNearValuesKeepTheirEnds) {
  CWndSensor w;
  const SYSTEMTIME day = Date(2024, 3, 5);
  const std::int64_t midnight = compat::UtcToUnix(day);
  int second = 100;
  for (const int x : {0, 5, 5, 5}) w.AddSample(Us(day, second++), x, 0, 0);
  EXPECT_EQ(w.Points(midnight, 0), (std::vector<SensorPoint>{{100, 0}, {101, 5}, {103, 5}}));
  // Near values (within 1 of the last two) extend the run; a later different one is appended; an
  // earlier or same second changes nothing.
  w.AddSample(Us(day, 104), 6, 0, 0);
  w.AddSample(Us(day, 104), 900, 0, 0);
  w.AddSample(Us(day, 50), 900, 0, 0);
  w.AddSample(Us(day, 105), 8, 0, 0);
  EXPECT_EQ(w.Points(midnight, 0), (std::vector<SensorPoint>{{100, 0}, {101, 5}, {104, 5}, {105, 8}}));
  EXPECT_EQ(w.Points(midnight, 1), (std::vector<SensorPoint>{{100, 0}, {105, 0}}));
  w.Clear();
  EXPECT_TRUE(w.Points(midnight, 0).empty());
}

TEST(SensorTest, TheMarkBelongsToTheShownDayOnly) {
  CWndSensor w;
  const SYSTEMTIME day = Date(2024, 3, 5);
  w.SetDay(day);
  w.AddSample(Us(day, 86399), 1, 2, 3);
  EXPECT_EQ(w.Mark().second, 86399);
  EXPECT_EQ(w.Mark().value, (std::array<std::int32_t, 3>{1, 2, 3}));
  w.AddSample(Us(day, 86400), 1, 2, 3);
  EXPECT_EQ(w.Mark().second, -1);
  EXPECT_EQ(w.Points(compat::UtcToUnix(day) + 86400, 2), (std::vector<SensorPoint>{{0, 3}}));

  w.SetCurrentSample(Us(day, 600), 7, 8, 9);
  EXPECT_EQ(w.Mark().second, 600);
  w.SetCurrentSample(Us(Date(2024, 3, 4), 600), 7, 8, 9);
  EXPECT_EQ(w.Mark().second, -1);
}

// A sample before 1970 (a damaged record's time) belongs to the day before, counted from its midnight.
TEST(SensorTest, SamplesBeforeNineteenSeventyKeepTheirDay) {
  CWndSensor w;
  const SYSTEMTIME day = Date(1969, 12, 31);
  ASSERT_EQ(compat::UtcToUnix(day), -kSecondsPerDay);
  w.SetDay(day);
  w.AddSample(-kUs, 1, 2, 3);
  w.AddSample(-1, 4, 5, 6);  // the same second
  EXPECT_EQ(w.Points(-kSecondsPerDay, 0), (std::vector<SensorPoint>{{86399, 1}}));
  EXPECT_TRUE(w.Points(0, 0).empty());
  EXPECT_EQ(w.Mark().second, 86399);
  w.SetCurrentSample(-kSecondsPerDay * kUs, 7, 8, 9);
  EXPECT_EQ(w.Mark().second, 0);
}

TEST(CurveTemplateTest, DemonstrationSeriesStayInTheirRanges) {
  CWndCurveTemplate w;
  w.resize(600, 200);
  w.show();
  w.SetEvents({});
  const double ranges[kTemplateSeries][2] = {{0, 9},  {-10, 50}, {0, 400},  {0, 10},
                                             {0, 10000}, {0, 80}, {0, 5000}, {0, 10000}};
  for (int i = 0; i < kTemplateSeries; ++i) {
    const std::vector<CurvePoint> points = w.Series(i).Points();
    ASSERT_EQ(points.size(), 100u) << i;
    EXPECT_EQ(w.Series(i).YRange(), std::make_pair(ranges[i][0], ranges[i][1])) << i;
    for (std::size_t k = 0; k < points.size(); ++k) {
      EXPECT_EQ(points[k].time, std::int64_t(k) * 864) << i;
      EXPECT_GE(points[k].value, ranges[i][0]) << i;
      EXPECT_LE(points[k].value, ranges[i][1]) << i;
    }
  }
  EXPECT_EQ(w.Series(5).RowLabels(), Labels({0, 10, 20, 30, 40, 50, 60, 70}));
  EXPECT_EQ(w.Series(1).RowLabels(), Labels({-10, -4, 2, 8, 14, 20, 26, 32, 38, 44}));
  EXPECT_EQ(w.Series(0).XRange(), std::make_pair(0.0, 100.0));

  // Mode 4003 draws s5 over the visible window, its values shown as 0 to 24 on the 0-80 scale.
  w.SetMode(4003);
  QImage image(w.size(), QImage::Format_RGB32);
  {
    QPainter painter(&image);
    w.Render(&painter);
  }
  EXPECT_EQ(w.Series(5).XRange(), std::make_pair(0.0, 86400.0));
  int lowest = 1000, highest = -1;
  for (const CurvePoint& p : w.Series(5).Points()) {
    lowest = std::min(lowest, ValueInUnit(p, 1));
    highest = std::max(highest, ValueInUnit(p, 1));
  }
  EXPECT_GE(lowest, 0);
  EXPECT_LE(highest, 24);
  EXPECT_EQ(CWndCurveTemplate::SeriesOfMode(4003), 5);
  EXPECT_EQ(CWndCurveTemplate::SeriesOfMode(2001), -1);
}

TEST(CurveTemplateTest, EventsAreMadeOnlyForAnEmptyList) {
  CWndCurveTemplate w;
  w.SetEvents({});
  ASSERT_EQ(w.Events().size(), 100u);
  SYSTEMTIME today{};
  compat::GetLocalTime(&today);
  for (const EventRecord& e : w.Events()) {
    EXPECT_EQ(e.time.wDay, today.wDay);
    EXPECT_LT(e.time.wHour, 24);
    EXPECT_LT(e.time.wMinute, 60);
    EXPECT_EQ(e.category, 0);
  }
  EventRecord given{};
  given.time = SYSTEMTIME{2024, 3, 2, 5, 1, 2, 3, 0};
  w.SetEvents({given, given});
  EXPECT_EQ(w.Events().size(), 2u);
  EXPECT_EQ(w.Series(7).Points().size(), 100u);
}

// What reaches the main window.
struct MainWindow {
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> got;
  MessageReceiver receiver{[this](Message& m) -> std::intptr_t {
    got.emplace_back(m.number, m.wparam);
    return 0;
  }};
  std::vector<std::uintptr_t> Plays() const {
    std::vector<std::uintptr_t> plays;
    for (const auto& [number, wparam] : got) {
      if (number == WM_PLAY_AT_TIME) plays.push_back(wparam);
    }
    return plays;
  }
};

TEST(CurveWindowsTest, DoubleClickPlaysOnlyWhileTheTimelineHasASpan) {
  MainWindow main;
  CWndChannelRecord timeline;
  timeline.SetMainWindow(main.receiver.Handle());
  CWndSpeedCurve speed;
  CWndSensor sensor;
  for (CWndCurveBase* w : {static_cast<CWndCurveBase*>(&speed), static_cast<CWndCurveBase*>(&sensor)}) {
    w->resize(600, 200);
    w->show();
  }
  EXPECT_EQ(WM_PLAY_AT_TIME, 13317u);
  const auto doubleClickAtSecond = [](CWndCurveBase& w, int second) {
    const QRect c = w.ContentRect();
    const int x = w.PixelFromTime(second);
    curvetest::Mouse(&w, QEvent::MouseButtonDblClick, QPoint(x, c.center().y()));
    curvetest::Mouse(&w, QEvent::MouseButtonRelease, QPoint(x, c.center().y()));
    return w.TimeScale().m_nCursorTime;
  };
  doubleClickAtSecond(speed, 43200);
  doubleClickAtSecond(sensor, 43200);
  apptest::DrainQueue();
  EXPECT_TRUE(main.Plays().empty());

  FoundFileRecord record{};
  record.group.count = 1;
  record.group.start = SYSTEMTIME{2024, 3, 2, 5, 10, 0, 0, 0};
  record.group.lengthMs = 60000;
  timeline.BuildSpans(std::span(&record, 1));
  const std::int64_t midnight = compat::LocalToUnix(Date(2024, 3, 5), false);
  const int first = doubleClickAtSecond(speed, 36000);
  const int second = doubleClickAtSecond(sensor, 50000);
  apptest::DrainQueue();
  EXPECT_NEAR(first, 36000, 200);
  EXPECT_EQ(main.Plays(), (std::vector<std::uintptr_t>{std::uintptr_t(midnight + first),
                                                      std::uintptr_t(midnight + second)}));
}

// A pixel of the colour within a pixel of the point (pens are 2 or 3 pixels wide).
bool ColourNear(const QImage& image, QPoint at, QColor colour) {
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (image.pixelColor(at + QPoint(dx, dy)) == colour) return true;
    }
  }
  return false;
}

TEST(CurveWindowsTest, PicturesOfASpeedDayAndTheThreeAxes) {
  CWndSpeedCurve speed;
  speed.resize(800, 200);
  speed.show();
  const SYSTEMTIME day = Date(2024, 3, 5);
  speed.SetDay(day);
  const auto value = [](int k) { return 20 + (k * 7) % 60; };
  for (int k = 0; k < 1440; ++k) speed.AddSpeed(value(k), Us(day, k * 60), 1);
  const QImage speedPicture = curvetest::Picture(&speed, "speed-day");
  const QRect c = speed.ContentRect();
  const int l = c.left(), r = RightOf(c), t = c.top(), b = BottomOf(c);
  for (const int k : {100, 700, 1300}) {
    const QPoint at(int(l + k * 60 / (86400.0 / (r - l))), int(b - value(k) / (100.0 / (b - t))));
    EXPECT_EQ(speedPicture.pixelColor(at), QColor(28, 124, 50)) << k;
  }

  CWndSensor sensor;
  sensor.resize(800, 200);
  sensor.show();
  sensor.SetDay(day);
  for (int s = 0; s < 86400; s += 30) sensor.AddSample(Us(day, s), 1024, -1024, 0);
  const QImage sensorPicture = curvetest::Picture(&sensor, "acceleration-day");
  const QRect sc = sensor.ContentRect();
  const struct {
    int value;
    QColor colour;
  } axes[] = {{1024, QColor(20, 20, 230)}, {-1024, QColor(235, 26, 32)}, {0, QColor(28, 124, 50)}};
  for (const auto& axis : axes) {
    for (const int x : {sc.left() + 50, sc.center().x(), RightOf(sc) - 50}) {
      EXPECT_TRUE(ColourNear(sensorPicture, QPoint(x, CWndSensor::ValueY(sc, axis.value)), axis.colour))
          << axis.value << " at " << x;
    }
  }
}


// The box around the pixels of `area` that `take` picks; empty when there is none.
template <class Take>
QRect Bounds(const QImage& image, const QRect& area, Take take) {
  QRect box;
  for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), image.height() - 1); ++y) {
    for (int x = std::max(area.left(), 0); x <= std::min(area.right(), image.width() - 1); ++x) {
      if (take(image.pixelColor(x, y), QPoint(x, y))) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// White text on the dark background and its smoothed edges are grey; the cursor text is yellow.
bool Grey(QColor c, QPoint) { return c.red() == c.green() && c.green() == c.blue() && c.red() > 40; }
bool Yellow(QColor c, QPoint) { return c.red() > 100 && c.green() > 100 && c.blue() + 60 < c.green(); }

// Left of the plot a curve window writes its values, the speed's unit and, where the cursor stands near
// the plot's left edge, part of the cursor text: each stays clear of the others in either unit and at
// the window sizes the pane gives them. The cursor's thumb, at the plot's edge, is left out.
TEST(CurveWindowsTest, UnitValuesAndCursorTextStandApart) {
  const SYSTEMTIME day = Date(2024, 3, 5);
  for (const QSize size : {QSize(1600, 215), QSize(800, 200), QSize(600, 150)}) {
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    CWndSpeedCurve speed;
    speed.resize(size);
    speed.show();
    speed.SetDay(day);
    speed.SetDayFromGroup(day, 0, 0);
    const QRect content = speed.ContentRect();
    const QRect margin(0, 0, content.left() - 8, BottomOf(content) + 20);
    const QRect strip(0, 0, content.left() - 8, content.top());
    speed.SetUnitLabel("");
    const QImage bare = curvetest::Picture(&speed, "speed-values");
    const QRect values = Bounds(bare, margin, Grey);
    const QRect cursor = Bounds(bare, strip, Yellow);
    ASSERT_FALSE(values.isEmpty()) << at;
    ASSERT_FALSE(cursor.isEmpty()) << at;
    EXPECT_FALSE(cursor.intersects(values)) << at;
    for (const QString unit : {"km/h", "MPH"}) {
      speed.SetUnitLabel(unit);
      const QImage shown = curvetest::Picture(&speed, "speed-unit");
      const QRect drawn = Bounds(shown, margin, [&](QColor c, QPoint p) { return c != bare.pixelColor(p); });
      ASSERT_FALSE(drawn.isEmpty()) << at << " " << unit.toStdString();
      EXPECT_FALSE(drawn.intersects(values)) << at << " " << unit.toStdString();
      EXPECT_FALSE(drawn.intersects(cursor)) << at << " " << unit.toStdString();
    }

    CWndSensor sensor;
    sensor.resize(size);
    sensor.show();
    sensor.SetDay(day);
    const QImage picture = curvetest::Picture(&sensor, "acceleration-values");
    const QRect sensorContent = sensor.ContentRect();
    const QRect gs = Bounds(picture, QRect(0, 0, sensorContent.left() - 8, BottomOf(sensorContent) + 20), Grey);
    const QRect sensorCursor = Bounds(picture, QRect(0, 0, sensorContent.left() - 8, sensorContent.top()), Yellow);
    ASSERT_FALSE(gs.isEmpty()) << at;
    ASSERT_FALSE(sensorCursor.isEmpty()) << at;
    EXPECT_FALSE(sensorCursor.intersects(gs)) << at;
  }
}

// The cursor's thumb hangs from under its text: wherever the cursor stands, in each window with the
// date in its text and at the sizes the track pages give them (maximised and first restored), no pixel
// of the thumb's yellow lies in the box of the text's. Nor does the thumb reach over the values written
// beside the plot: with the cursor at the plot's left end they look as they do with it in the middle.
TEST(CurveWindowsTest, TheCursorTextAndTheValuesStandClearOfTheThumb) {
  CLumbra::SInitGuidPlus();
  {
    apptest::ScopedFolders folders(OSTREL_PROGRAM_DIR "/", true);
    const SYSTEMTIME day = Date(2015, 1, 5);
    const std::pair<const char*, std::function<std::unique_ptr<CWndCurveBase>()>> windows[] = {
        {"timeline",
         [&] {
           auto w = std::make_unique<CWndChannelRecord>();
           w->SetDay(day);
           return w;
         }},
        {"speed",
         [&] {
           auto w = std::make_unique<CWndSpeedCurve>();
           w->SetDayFromGroup(day, 0, 0);
           return w;
         }},
        {"acceleration",
         [&] {
           auto w = std::make_unique<CWndSensor>();
           w->SetDay(day);
           return w;
         }},
    };
    // The text's yellow, smoothed into the dark background, keeps red and green equal; the thumb's has
    // less green than red.
    auto text = [](QColor c, QPoint) { return c.red() > 100 && std::abs(c.red() - c.green()) <= 3 && c.blue() < 60; };
    auto thumb = [](QColor c, QPoint) { return c.red() > 100 && c.red() - c.green() >= 12 && c.blue() < 60; };
    for (const auto& [name, make] : windows) {
      for (const QSize size : {QSize(606, 171), QSize(710, 171), QSize(1366, 215), QSize(1600, 215)}) {
        const std::unique_ptr<CWndCurveBase> w = make();
        w->resize(size);
        w->show();
        // At the plot's left end, in its middle and near its right end, where the text's box is shifted.
        std::map<int, QImage> pictures;
        for (const int second : {0, 43200, 86000}) {
          const std::string at = std::string(name) + " " + std::to_string(size.width()) + "x" +
                                 std::to_string(size.height()) + " at " + std::to_string(second);
          w->SetCursorTime(second);
          w->UpdateCursorText();
          const QImage& picture = pictures[second] = curvetest::Picture(w.get(), "cursor-thumb");
          const QRect strip(0, w->CursorTextRect().top(), size.width(), w->CursorTextRect().height());
          const QRect written = Bounds(picture, strip, text);
          const QRect hanging = Bounds(picture, w->PlotRect(), thumb);
          ASSERT_TRUE(written.contains(w->CursorX(), written.center().y())) << at;
          ASSERT_FALSE(hanging.isEmpty()) << at;
          EXPECT_FALSE(written.intersects(hanging)) << at;
        }
        const QRect content = w->ContentRect();
        const QRect values(0, content.top(), w->PlotRect().left(), content.height());
        const QRect covered = Bounds(pictures[43200], values, [&](QColor c, QPoint p) {
          return Grey(c, p) && pictures[0].pixelColor(p) != c;
        });
        EXPECT_TRUE(covered.isEmpty()) << name << " " << size.width() << "x" << size.height() << ": covered from "
                                       << covered.x() << "," << covered.y() << " to " << covered.right() << ","
                                       << covered.bottom();
      }
    }
  }
  CLumbra::SFreeGuidPlus();
}

}  // namespace
