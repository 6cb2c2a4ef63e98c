// The channel timeline: spans built from found recordings, the rows it draws, what it sends and posts
// to the main window (in two time zones), its margin in language 2, and a picture of its colours.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "CurveTestKit.h"
#include "player/WndChannelRecord.h"
#include "shell/Messages.h"
#include "shell/Setting.h"

namespace {

using curvetest::Mouse;

const QColor kGreen(123, 201, 66), kRed(251, 20, 10), kHighlight(255, 255, 199);
const QColor kOddRow(88, 88, 88), kEvenRow(77, 77, 77);

// The -1 entries a caller passes are stored and counted like real channels. Fields not set here
// stay zero.
FoundFileRecord Recording(std::vector<int> channels, SYSTEMTIME start, int lengthMs, int type = 0) {
  FoundFileRecord record{};
  record.group.count = static_cast<int>(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) record.group.channels[i] = channels[i];
  record.group.start = start;
  record.group.lengthMs = lengthMs;
  record.group.recordType = type;
  return record;
}

// The third field of SYSTEMTIME is the weekday. It stays 0, so code under test must not depend on
// it.
SYSTEMTIME At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return SYSTEMTIME{std::uint16_t(year), std::uint16_t(month), 0, std::uint16_t(day),
                    std::uint16_t(hour), std::uint16_t(minute), std::uint16_t(second), 0};
}

std::vector<std::pair<int, int>> Spans(const CDrawColorCell& row) {
  std::vector<std::pair<int, int>> spans;
  for (const ColorCell& cell : row.Cells()) spans.emplace_back(cell.start, cell.end);
  return spans;
}

// What reaches the main window: number, wparam and the date a WM_SET_TRACK_DAY carries.
struct MainWindow {
  struct Got {
    std::uint32_t number;
    std::uintptr_t wparam;
    SYSTEMTIME day;
  };
  std::vector<Got> got;
  // The date is copied out while the message is being handled, so got stays readable afterwards. A
  // message without a date in its payload is recorded with a zeroed SYSTEMTIME, and the number
  // tells the two cases apart.
  MessageReceiver receiver{[this](Message& m) -> std::intptr_t {
    const SYSTEMTIME* day = m.payload.Get<SYSTEMTIME>();
    got.push_back({m.number, m.wparam, day ? *day : SYSTEMTIME{}});
    return 0;
  }};
};

class WndChannelRecordTest : public ::testing::Test {
 protected:
  WndChannelRecordTest() {
    w.resize(600, 200);
    w.show();
    w.SetMainWindow(main.receiver.Handle());
  }
  // The x of a second of the day in a rectangle spanning the whole day.
  static int X(const QRect& c, int second) { return int(c.left() + second / (86400.0 / (RightOf(c) - c.left()))); }

  // Declared before w, so it is destroyed after it: the handle given to the timeline stays valid
  // for the timeline's whole life.
  MainWindow main;
  CWndChannelRecord w;
};

TEST_F(WndChannelRecordTest, SpansGoToTheSummaryAndTheListedChannelsRows) {
  EXPECT_EQ(CWndChannelRecord::Current(), &w);
  // 10:00 is second 36000 and 600000 ms are 600 seconds, hence 36000 to 36600. The second
  // recording lists only 16 and -1, neither of which has a row here, so it must show up in the
  // summary and nowhere else.
  const FoundFileRecord records[] = {Recording({0, 2}, At(2024, 3, 5, 10), 600000),
                                     Recording({16, -1}, At(2024, 3, 5, 11), 60000, 1)};
  w.BuildSpans(records);
  EXPECT_EQ(Spans(w.Summary()), (std::vector<std::pair<int, int>>{{36000, 36600}, {39600, 39660}}));
  EXPECT_EQ(w.Summary().Cells()[0].colour, kSpanNormal);
  EXPECT_EQ(w.Summary().Cells()[1].colour, kSpanAlarm);
  for (const int channel : {0, 2}) {
    EXPECT_EQ(Spans(w.Row(channel)), (std::vector<std::pair<int, int>>{{36000, 36600}})) << channel;
  }
  // Labels are the channel index plus one, and they end with row 7: row 8 already has an empty
  // label.
  EXPECT_EQ(w.Row(0).Label(), "1");
  EXPECT_EQ(w.Row(2).Label(), "3");
  EXPECT_EQ(w.Row(7).Label(), "8");
  EXPECT_EQ(w.Row(8).Label(), "");
  for (int channel = 0; channel < kTimelineChannels; ++channel) {
    if (channel != 0 && channel != 2) {
      EXPECT_TRUE(w.Row(channel).IsEmpty()) << channel;
    }
  }
  EXPECT_EQ(w.Day().wYear, 2024);
  EXPECT_EQ(w.Day().wDay, 5);

  w.Clear();
  EXPECT_FALSE(w.HasSpans());
  EXPECT_TRUE(w.Row(0).IsEmpty());
}

TEST(WndChannelRecordHolder, ClearedWhenTheTimelineGoes) {
  {
    // The inner block ends the timeline's life before the last check, which needs its destructor
    // to have run.
    CWndChannelRecord w;
    EXPECT_EQ(CWndChannelRecord::Current(), &w);
  }
  EXPECT_EQ(CWndChannelRecord::Current(), nullptr);
}

// Channel k has a span around second 5000 k + 2000; only the visible rows show theirs.
TEST_F(WndChannelRecordTest, VisibleRowsDrawTheFirstChannels) {
  std::vector<FoundFileRecord> records;
  for (int k = 0; k < kTimelineChannels; ++k) {
    // Midnight and length 0 are placeholders; the lines below put in the real start and length.
    // For k = 3 the start is second 16000, which is 04:26:40, and 2000 seconds later the span ends
    // at 18000. Its middle is 17000, the second the loop further down looks at.
    records.push_back(Recording({k}, At(2024, 3, 5, 0, 0, 0), 0));
    records.back().group.start.wHour = std::uint16_t((k * 5000 + 1000) / 3600);
    records.back().group.start.wMinute = std::uint16_t((k * 5000 + 1000) % 3600 / 60);
    records.back().group.start.wSecond = std::uint16_t((k * 5000 + 1000) % 60);
    records.back().group.lengthMs = 2000000;
  }
  w.BuildSpans(records);
  for (const int rows : {4, 8}) {
    // The row count is changed by a posted message, so the queue has to run before VisibleRows can
    // show it.
    PostMessage(w.Handle(), Message{kMsgTimelineRows, std::uintptr_t(rows), 0, {}});
    apptest::DrainQueue();
    ASSERT_EQ(w.VisibleRows(), rows);
    const QImage image = curvetest::Picture(&w, rows == 4 ? "timeline-4-rows" : "timeline-8-rows");
    const QRect c = w.ContentRect();
    // The summary takes a band of its own above the channel rows, so 4 rows split the height by 5
    // and channel k sits in band k + 1.
    const int height = c.height() / (rows + 1);
    for (int k = 0; k < kTimelineChannels; ++k) {
      const int x = X(c, k * 5000 + 2000);
      // The summary shows the spans of hidden channels too, so this holds for k beyond the visible
      // rows.
      EXPECT_EQ(image.pixelColor(x, c.top() + height / 2), kHighlight) << k;
      int green = 0;
      // Counts green over the full height of the column, so a hidden channel's span would be
      // noticed in whichever row it was drawn.
      for (int y = c.top(); y < BottomOf(c); ++y) green += image.pixelColor(x, y) == kGreen;
      if (k < rows) {
        EXPECT_EQ(image.pixelColor(x, c.top() + (k + 1) * height + height / 2), kGreen) << rows << " rows, " << k;
      } else {
        EXPECT_EQ(green, 0) << rows << " rows, channel " << k;
      }
    }
  }
}

TEST_F(WndChannelRecordTest, DoubleClickPlaysFromLocalMidnightPlusTheSecond) {
  // Worked out once and used for the empty timeline as well as for both zones; second 37000 is
  // 10:16:40.
  const int x = w.PixelFromTime(37000);
  Mouse(&w, QEvent::MouseButtonDblClick, QPoint(x, w.ContentRect().center().y()));
  apptest::DrainQueue();
  EXPECT_TRUE(main.got.empty()) << "an empty timeline plays nothing";

  struct Case {
    const char* zone;
    SYSTEMTIME day;
    std::int64_t midnight;
  };
  // In Berlin on 31 March the clock jumps forward at 02:00, so 37000 seconds after midnight is not
  // 10:16:40 on the clock. The expected value is still the plain sum of midnight and the second.
  const Case cases[] = {
      {"Asia/Shanghai", At(2024, 3, 5, 10), 1709568000},  // 2024-03-04 16:00 UTC
      {"Europe/Berlin", At(2024, 3, 31, 10), 1711839600},  // the day summer time starts: 23:00 UTC before
  };
  for (const Case& c : cases) {
    // Set before BuildSpans and the double click, with tzset making the C library take up the new
    // zone. The tzset after the loop does the same once the last scoped value is gone.
    apptest::ScopedEnv zone("TZ", c.zone);
    ::tzset();
    main.got.clear();
    w.Clear();
    const FoundFileRecord record = Recording({0}, c.day, 3600000);
    w.BuildSpans({&record, 1});
    Mouse(&w, QEvent::MouseButtonDblClick, QPoint(x, w.ContentRect().center().y()));
    apptest::DrainQueue();
    ASSERT_EQ(main.got.size(), 1u) << c.zone;
    EXPECT_EQ(main.got[0].number, WM_PLAY_AT_TIME);
    EXPECT_EQ(main.got[0].wparam, std::uintptr_t(c.midnight + w.TimeScale().m_nCursorTime)) << c.zone;
    // The click knows the second only to the pixel. The plot starts at 80 or 100 in a window 600
    // wide, so a pixel is worth at least 86400 / 520, about 166 seconds; that is why the check
    // above uses m_nCursorTime and this one allows 200.
    EXPECT_NEAR(w.TimeScale().m_nCursorTime, 37000, 200);
  }
  ::tzset();
}

TEST_F(WndChannelRecordTest, SetDaySendsTheDateAndShowsItInTheCursorText) {
  // 3723 is 1 * 3600 + 2 * 60 + 3, shown as 01:02:03. The 17:18:19 in the date passed next must
  // not reach the cursor text.
  w.SetCursorTime(3723);
  w.SetDay(At(2023, 12, 31, 17, 18, 19));
  ASSERT_EQ(main.got.size(), 1u);  // sent: there at once
  EXPECT_EQ(main.got[0].number, 13340u);
  EXPECT_EQ(main.got[0].day.wYear, 2023);
  EXPECT_EQ(main.got[0].day.wMonth, 12);
  EXPECT_EQ(main.got[0].day.wDay, 31);
  EXPECT_EQ(w.CursorTextShown(), "2023-12-31 01:02:03");
}

TEST(WndChannelRecordMargin, LanguageTwoTakesEightyPixels) {
  CSetting& settings = *CSetting::Instance();
  for (const auto& [lang, margin] : {std::pair{"2", 80}, std::pair{"1", 100}}) {
    // The language is written before the window is built, and each value gets a new window.
    settings.WriteText("LANGUAGE", "LANG", lang);
    CWndChannelRecord w;
    w.resize(600, 200);
    w.show();
    EXPECT_EQ(w.LeftMargin(), margin) << lang;
    EXPECT_EQ(w.PlotRect().left(), margin) << lang;
  }
  // The settings object is shared with the other tests in the process, so the language written
  // above must not be left in it.
  settings.WriteText("LANGUAGE", "LANG", nullptr);
}

TEST_F(WndChannelRecordTest, PictureOfSummaryNormalAndAlarmSpans) {
  // 10:00 plus 7200 seconds gives 36000 to 43200; 13:53:20 is second 50000, and 4000 seconds more
  // make 54000.
  const FoundFileRecord records[] = {Recording({0}, At(2024, 3, 5, 10), 7200000),
                                     Recording({1}, At(2024, 3, 5, 13, 53, 20), 4000000, 1)};
  w.BuildSpans(records);  // 36000-43200 normal on channel 0, 50000-54000 alarm on channel 1
  const QImage image = curvetest::Picture(&w, "timeline-spans");
  const QRect c = w.ContentRect();
  // Five bands, the summary and four channel rows. The middles lie at 1/2, 3/2 and 5/2 of a band's
  // height.
  const int height = c.height() / 5;
  const int summaryY = c.top() + height / 2, row0Y = c.top() + height * 3 / 2, row1Y = c.top() + height * 5 / 2;
  struct Span {
    int start, end, y;
    QColor colour, background;
  };
  // The summary uses one highlight colour for normal and alarm spans alike, while the channel rows
  // tell them apart. Backgrounds alternate by band, so the summary and channel 1 share one and
  // channel 0 has the other.
  for (const Span& s : {Span{36000, 43200, summaryY, kHighlight, kOddRow}, Span{50000, 54000, summaryY, kHighlight, kOddRow},
                        Span{36000, 43200, row0Y, kGreen, kEvenRow}, Span{50000, 54000, row1Y, kRed, kOddRow}}) {
    const int x1 = X(c, s.start), x2 = X(c, s.end);
    EXPECT_EQ(image.pixelColor(x1, s.y), s.colour) << s.start;
    EXPECT_EQ(image.pixelColor((x1 + x2) / 2, s.y), s.colour) << s.start;
    // The span's right end is checked one pixel to either side. The pixel x2 itself is left out.
    EXPECT_EQ(image.pixelColor(x2 - 1, s.y), s.colour) << s.start;
    EXPECT_EQ(image.pixelColor(x1 - 1, s.y), s.background) << s.start;
    EXPECT_EQ(image.pixelColor(x2 + 1, s.y), s.background) << s.start;
  }
  // Second 60000 lies after channel 0's only span, so the row's own background must show.
  EXPECT_EQ(image.pixelColor(X(c, 60000), row0Y), kEvenRow);
}

}  // namespace
