// The calendar strip and the track pages: months and years stepping with their wraps, which days are
// marked and chosen, the digit images reloaded only where a character changed, the columns, and the
// time page turning found recordings and relayed messages into the timeline's day.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "CurveTestKit.h"
#include "player/DlgTrackPages.h"
#include "shell/Messages.h"

namespace {

DayRecord Day(int year, int month, int day) {
  DayRecord record{};
  record.year = year;
  record.month = month;
  record.day = day;
  return record;
}

// Makes a found group of one file, with only the first channel slot filled. The defaults are a
// minute on channel 0, so most tests need to give just a start.
FoundFileRecord Recording(SYSTEMTIME start, int lengthMs = 60000, int channel = 0) {
  FoundFileRecord record{};
  record.group.count = 1;
  record.group.channels[0] = channel;
  record.group.start = start;
  record.group.lengthMs = lengthMs;
  return record;
}

// The third member of SYSTEMTIME is the day of the week, left 0 here, which is why the day of the
// month comes fourth.
SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second) {
  return SYSTEMTIME{std::uint16_t(year), std::uint16_t(month), 0, std::uint16_t(day),
                    std::uint16_t(hour), std::uint16_t(minute), std::uint16_t(second), 0};
}

struct CalendarFixture : ::testing::Test {
  CalendarFixture() {
    calendar.resize(kCalendarStripLeft + 31 * 40 + 7, 100);
    calendar.show();
    // Counts the calendar's own callbacks, so a test can tell a user's step or click from a day
    // set by code.
    calendar.SetOnSelect([this] { ++selections; });
  }
  // Renders into an image of the strip's size. The image starts uninitialised, so a pixel means
  // something only where Render has painted.
  QImage Paint() {
    QImage image(calendar.size(), QImage::Format_RGB32);
    QPainter painter(&image);
    calendar.Render(&painter);
    return image;
  }
  CDlgDateTime calendar;
  int selections = 0;
};

TEST_F(CalendarFixture, CellsFollowTheMonthsLength) {
  // The Februaries cover the leap year rules: 2016 divides by 4, 2100 is a century that 400 does
  // not divide, and 2000 is one that it does.
  const struct {
    int year, month, cells;
  } months[] = {{2016, 2, 29}, {2100, 2, 28}, {2000, 2, 29}, {2024, 4, 30}, {2024, 12, 31}};
  for (const auto& m : months) {
    // AddDay also switches the strip to the day's month. The last row leaves December on show for
    // the column checks after the loop.
    calendar.AddDay(Day(m.year, m.month, 1));
    EXPECT_EQ(calendar.DayCells().size(), std::size_t(m.cells)) << m.year << "-" << m.month;
  }
  // 31 columns over 1247 pixels: the 7 left over go one each to the first seven columns.
  const auto columns = calendar.Columns();
  ASSERT_EQ(columns.size(), 31u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(columns[i].second, i < 7 ? 41 : 40) << i;
  EXPECT_EQ(columns[0].first, kCalendarStripLeft);
  EXPECT_EQ(columns[30].first + columns[30].second, calendar.width());
  // Cells fill the lower half of the 100 pixel strip, and day 1 is 41 wide because it got one of
  // the spare pixels.
  EXPECT_EQ(calendar.DayCells()[0].rect, QRect(kCalendarStripLeft, 50, 41, 50));
  EXPECT_TRUE(calendar.DayScroll()->isHidden());
}

// A strip too narrow for 31 columns that hold their texts shows as many whole columns as it can, the
// chosen day among them, above a bar that scrolls it a column at a time.
TEST_F(CalendarFixture, ANarrowStripShowsWholeColumnsAndScrollsToTheRest) {
  calendar.SetDays({Day(2024, 3, 5), Day(2024, 3, 28)});
  calendar.AddDay(Day(2024, 3, 28));
  // The strip narrows after day 28 was chosen, so the resize itself has to keep that day in sight.
  // Ten pixels a column are too few for the texts.
  calendar.resize(kCalendarStripLeft + 31 * 10, 100);
  const QScrollBar* bar = calendar.DayScroll();
  ASSERT_FALSE(bar->isHidden());
  const auto columns = calendar.Columns();
  ASSERT_LT(columns.size(), 31u);
  EXPECT_EQ(columns.front().first, kCalendarStripLeft);
  EXPECT_EQ(columns.back().first + columns.back().second, calendar.width());
  auto days = [&] {
    std::vector<int> shown;
    for (const DayCell& cell : calendar.DayCells()) shown.push_back(cell.day);
    return shown;
  };
  EXPECT_NE(std::find(days().begin(), days().end(), 28), days().end()) << "the chosen day is in sight";
  EXPECT_LT(calendar.DayCells().back().rect.bottom(), bar->y());

  // The bar's two ends show the month's first and last days; a click chooses the day under it.
  calendar.DayScroll()->setValue(bar->maximum());
  EXPECT_EQ(days().back(), 31);
  calendar.DayScroll()->setValue(0);
  EXPECT_EQ(days().front(), 1);
  // With the bar at 0 the first cell is day 1, so index 4 is day 5, one of the two recorded days
  // and therefore open to a click.
  curvetest::Mouse(&calendar, QEvent::MouseButtonPress, calendar.DayCells()[4].rect.center());
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2024, 3, 5}));
  // A month whose first recorded day is out of sight brings it in.
  calendar.AddDay(Day(2024, 4, 30));
  // The bar stood at 0 before, so the month's last day can be in sight only if AddDay moved it.
  EXPECT_EQ(days().back(), 30);

  calendar.resize(kCalendarStripLeft + 31 * 40, 100);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_EQ(calendar.Columns().size(), 31u);
}

// Years run from 1900 to 2200 and wrap at both ends with the month kept; months wrap inside their
// year, so January 1900 steps down to December 1900. Each step lands on the month's first recorded
// day, or on day 1 if it has none: 1900-01 gives the 10th, 2200-01 the 1st.
TEST_F(CalendarFixture, YearsAndMonthsWrapAndPickTheFirstRecordedDay) {
  calendar.AddDay(Day(1900, 1, 10));
  calendar.YearDown();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2200, 1, 1}));
  calendar.YearUp();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{1900, 1, 10}));
  calendar.MonthDown();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{1900, 12, 1}));
  calendar.MonthUp();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{1900, 1, 10}));
  calendar.AddDay(Day(2200, 12, 5));
  calendar.YearUp();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{1900, 12, 1}));
  calendar.YearDown();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2200, 12, 5}));
  calendar.MonthUp();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2200, 1, 1}));
  // Seven steps, seven callbacks: the two AddDay calls chose a day without one.
  EXPECT_EQ(selections, 7);
  // The buttons run the same steps.
  for (const auto& [id, expected] : std::vector<std::pair<int, SelectedDate>>{
           {kCtlMonthDown, {2200, 12, 5}}, {kCtlYearUp, {1900, 12, 1}}, {kCtlMonthUp, {1900, 1, 10}},
           {kCtlYearDown, {2200, 1, 1}}}) {
    auto* button = calendar.findChild<QAbstractButton*>(QString("ctl_%1").arg(id));
    ASSERT_TRUE(button) << id;
    // Each row starts from the date the row before it left, the first from 2200-01-01, so the rows
    // cannot be reordered on their own.
    button->click();
    EXPECT_EQ(calendar.GetSelectedDate(), expected) << id;
  }
}

TEST_F(CalendarFixture, OnlyChangedDigitsAreReloaded) {
  std::vector<std::string> loads;
  // This loader only notes the file name and fills no image, so the test needs no picture files.
  calendar.SetImageLoader([&](CLumbra*, const std::string& path) { loads.push_back(path.substr(path.rfind('/') + 1)); });
  calendar.AddDay(Day(2017, 12, 3));
  Paint();
  EXPECT_EQ(loads, (std::vector<std::string>{"year_2.png", "year_0.png", "year_1.png", "year_7.png", "month_1.png",
                                             "month_2.png"}));
  loads.clear();
  Paint();
  EXPECT_TRUE(loads.empty());
  calendar.AddDay(Day(2018, 1, 4));
  Paint();
  EXPECT_EQ(calendar.DigitText(), QString("201801"));
  // From 201712 to 201801 the last three characters change. Images belong to a position, not a
  // digit: month_1.png is loaded again because the 1 has moved to the month's second place.
  EXPECT_EQ(loads, (std::vector<std::string>{"year_8.png", "month_0.png", "month_1.png"}));
}

TEST_F(CalendarFixture, ClicksChooseOnlyRecordedDays) {
  calendar.SetDays({Day(2024, 3, 5), Day(2024, 3, 9)});
  calendar.AddDay(Day(2024, 3, 9));
  // The whole month is on show, so a cell's index is its day less one.
  const auto cells = calendar.DayCells();
  curvetest::Mouse(&calendar, QEvent::MouseButtonPress, cells[5].rect.center());  // day 6: nothing there
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2024, 3, 9}));
  EXPECT_EQ(selections, 0);
  curvetest::Mouse(&calendar, QEvent::MouseButtonPress, cells[4].rect.center());
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2024, 3, 5}));
  EXPECT_EQ(selections, 1);

  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&calendar, &escape);
  // An accepted key goes no further; left ignored, Escape would be passed on to a parent widget.
  EXPECT_TRUE(escape.isAccepted());

  calendar.ClearDays();
  // Day 0 means that no day is chosen. HasRecording takes the day first, then the year and the
  // month.
  EXPECT_EQ(calendar.GetSelectedDate().day, 0);
  EXPECT_FALSE(calendar.HasRecording(5, 2024, 3));
}

TEST_F(CalendarFixture, PictureOfMarkedAndSelectedDays) {
  calendar.SetDays({Day(2024, 3, 5), Day(2024, 3, 20), Day(2024, 4, 2)});
  calendar.AddDay(Day(2024, 3, 20));
  calendar.show();
  const QImage image = curvetest::Picture(&calendar, "calendar-2024-03");
  const auto cells = calendar.DayCells();
  // A point just inside the cell's top left corner, where its background colour is expected.
  const auto inside = [](const QRect& r) { return QPoint(r.left() + 2, r.top() + 3); };
  // Day 20 is both recorded and chosen, and the colour of the choice wins. Day 5 is only recorded
  // and day 2 is neither.
  EXPECT_EQ(image.pixelColor(inside(cells[19].rect)), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(inside(cells[4].rect)), QColor(131, 11, 12));
  EXPECT_EQ(image.pixelColor(inside(cells[1].rect)), QColor(32, 32, 32));
  EXPECT_EQ(calendar.LastSelectedCell(), cells[19].rect);

  // A month without recordings: day 1 and nothing marked.
  calendar.MonthUp();
  // The first step stops in April, which has a recording on the 2nd; the second reaches the empty
  // May.
  calendar.MonthUp();
  EXPECT_EQ(calendar.GetSelectedDate(), (SelectedDate{2024, 5, 1}));
  const QImage may = Paint();
  // Day 1 is chosen here yet painted like the rest, so a choice without a recording gets no
  // colour.
  for (const DayCell& cell : calendar.DayCells()) EXPECT_EQ(may.pixelColor(inside(cell.rect)), QColor(32, 32, 32));
}

// What reaches the main window, in order.
struct MainWindow {
  std::vector<Message> got;
  // The handler captures this, so a MainWindow must stay where it was built: a copy's handler
  // would still write to the first one.
  MessageReceiver receiver{[this](Message& m) -> std::intptr_t {
    // Keeps the number and both parameters but leaves the payload out.
    got.push_back(Message{m.number, m.wparam, m.lparam, {}});
    return 0;
  }};
  std::vector<std::uint32_t> Numbers() const {
    std::vector<std::uint32_t> numbers;
    for (const Message& m : got) numbers.push_back(m.number);
    return numbers;
  }
};

struct TrackTimeFixture : ::testing::Test {
  TrackTimeFixture() {
    page.resize(800, 400);
    page.show();
    page.SetMainWindow(main.receiver.Handle());
  }
  std::vector<std::pair<int, int>> Spans() const {
    std::vector<std::pair<int, int>> spans;
    // Cells hold their start and end in seconds of the day. The cast is there because Timeline()
    // cannot be called on a const page.
    for (const ColorCell& c : const_cast<CDlgTrackTime&>(page).Timeline().Summary().Cells()) {
      spans.emplace_back(c.start, c.end);
    }
    return spans;
  }
  // Declared before the page, so it is destroyed after it and the handle given to the page stays
  // good for the page's whole life.
  MainWindow main;
  CDlgTrackTime page;
};

TEST_F(TrackTimeFixture, LayoutAndEscape) {
  EXPECT_EQ(page.Calendar().geometry(), QRect(0, 0, 800, 100));
  EXPECT_EQ(page.Timeline().geometry(), QRect(0, 100, 800, 280));
  EXPECT_EQ(page.Timeline().objectName(), "ctl_402");
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&page, &escape);
  EXPECT_TRUE(escape.isAccepted());
}

TEST_F(TrackTimeFixture, RecordedDaysBecomeSpansOnceShown) {
  page.AddRecordDay(Recording(At(2024, 3, 5, 23, 59, 59), 1000));
  page.AddRecordDay(Recording(At(2024, 3, 6, 0, 0, 0), 60000));
  page.AddRecordDay(Recording(At(2024, 3, 5, 10, 0, 0), 60000));
  EXPECT_EQ(page.Days().size(), 2u);
  EXPECT_EQ(page.Found().size(), 3u);
  // AddRecordDay only collects; the timeline stays empty until a day is shown.
  EXPECT_TRUE(Spans().empty());
  page.ShowRecordDay(Recording(At(2024, 3, 5, 8, 0, 0)));
  // 10:00:00 is second 36000 and a minute long; 23:59:59 is second 86399, and its 1000 ms end
  // exactly at 86400. The spans come in order of time although the later one was added first. The
  // 08:00 record passed to ShowRecordDay only names the day and adds no span.
  EXPECT_EQ(Spans(), (std::vector<std::pair<int, int>>{{36000, 36060}, {86399, 86400}}));
  EXPECT_EQ(page.Timeline().Day().wDay, 5);

  // The main window is told the day before it is asked to select it.
  ASSERT_GE(main.got.size(), 2u);
  EXPECT_EQ(main.Numbers(), (std::vector<std::uint32_t>{WM_SET_TRACK_DAY, WM_SELECT_DAY}));
  EXPECT_EQ(WM_SET_TRACK_DAY, 13340u);
  EXPECT_EQ(WM_SELECT_DAY, 13343u);
  EXPECT_EQ(main.got[1].wparam, 2024u);
  // The year travels in wparam; lparam packs the month in its low 16 bits and the day above them.
  EXPECT_EQ(main.got[1].lparam, 3 | (5 << 16));
}

TEST_F(TrackTimeFixture, RelayedMessages) {
  // A found list by value, then lparam 0 shows the selected day.
  page.Calendar().AddDay(Day(2024, 3, 5));
  std::vector<FoundFileRecord> found{Recording(At(2024, 3, 5, 1, 0, 0)), Recording(At(2024, 4, 2, 1, 0, 0))};
  PostMessage(page.Handle(), Message{WM_INFO_PASS_STATE, 0, 1, found});
  // Emptied before the queue runs, so the records can reach the page only through the message's
  // own copy.
  found.clear();
  PostMessage(page.Handle(), Message{WM_INFO_PASS_STATE, 0, 0, {}});
  PostMessage(page.Handle(), Message{WM_GROUP_OPENED, 0, 1, Day(2024, 3, 5)});
  PostMessage(page.Handle(), Message{WM_GROUP_OPENED, 0, 0, {}});
  apptest::DrainQueue();
  EXPECT_EQ(page.Found().size(), 2u);
  // The found list covers two days, but only one was sent as a day: the list alone adds none.
  EXPECT_EQ(page.Days().size(), 1u);
  EXPECT_EQ(Spans(), (std::vector<std::pair<int, int>>{{3600, 3660}}));

  // Another month: the calendar switches and selects the day.
  EXPECT_EQ(WM_DAY_SELECTED, 13342u);
  SendMessage(page.Handle(), Message{WM_DAY_SELECTED, 2024, 4 | (2 << 16), {}});
  EXPECT_EQ(page.Calendar().GetSelectedDate(), (SelectedDate{2024, 4, 2}));
  // April 2 came only in the found list and was never sent as a day, yet it counts as recorded
  // once selected.
  EXPECT_TRUE(page.Calendar().HasRecording(2, 2024, 4));
  EXPECT_EQ(Spans(), (std::vector<std::pair<int, int>>{{3600, 3660}}));
  // Both recordings start at 01:00 and last a minute, so the spans look the same as in March; the
  // month is what shows that the timeline has changed its day.
  EXPECT_EQ(page.Timeline().Day().wMonth, 4);

  EXPECT_EQ(WM_RESET_TIMEBAR, 13319u);
  // One reset empties the page's lists, the calendar's days and choice, and the timeline.
  EXPECT_EQ(SendMessage(page.Handle(), Message{WM_RESET_TIMEBAR, 0, 0, {}}), 1);
  EXPECT_TRUE(page.Days().empty());
  EXPECT_TRUE(page.Found().empty());
  EXPECT_TRUE(page.Calendar().Days().empty());
  EXPECT_EQ(page.Calendar().GetSelectedDate().day, 0);
  EXPECT_FALSE(page.Timeline().HasSpans());
}

TEST(TrackPagesTest, CurvePagesHostTheirWindowOverTheWholePage) {
  CDlgTrackOil oil;
  CDlgTrackSpeed speed;
  CDlgAcceleration acceleration;
  const struct {
    QWidget* page;
    QWidget* hosted;
    const char* name;
    const char* control;
  } pages[] = {{&oil, &oil.Curve(), "dlg_145", "ctl_204"},
               {&speed, &speed.Curve(), "dlg_144", "ctl_201"},
               {&acceleration, &acceleration.Curve(), "dlg_147", "ctl_203"}};
  for (const auto& p : pages) {
    p.page->resize(640, 220);
    p.page->show();
    EXPECT_EQ(p.page->objectName(), p.name);
    EXPECT_EQ(p.hosted->objectName(), p.control);
    EXPECT_EQ(p.hosted->parentWidget(), p.page);
    EXPECT_EQ(p.hosted->geometry(), QRect(0, 0, 640, 220)) << p.name;
  }
  EXPECT_EQ(oil.Curve().Mode(), 4003);
}

TEST(TrackPagesTest, PictureOfTheTimePageOfAGeneratedDay) {
  MainWindow main;
  CDlgTrackTime page;
  page.SetMainWindow(main.receiver.Handle());
  page.resize(900, 360);
  page.show();
  // Eight recordings from 00:15 to 21:15, each ending on the next full hour. The two hours between
  // them keep the spans apart, hence eight cells below.
  for (int hour = 0; hour < 24; hour += 3) {
    page.AddRecordDay(Recording(At(2024, 3, 5, hour, 15, 0), 45 * 60000, hour % 4));
  }
  // A second marked day for the calendar; it must add nothing to the timeline of the 5th.
  page.AddRecordDay(Recording(At(2024, 3, 12, 9, 0, 0)));
  page.ShowRecordDay(Recording(At(2024, 3, 5, 0, 0, 0)));
  EXPECT_EQ(page.Timeline().Summary().Cells().size(), 8u);
  curvetest::Picture(&page, "track-time-page");
}

}  // namespace
