// The shared helpers: calendar and time functions against `date` and fixed time zones, window
// placement, rounded rectangles on offscreen images, temporary names and the program's version
// against `readelf`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "AppTestKit.h"
#include "base/LogWriter.h"
#include "compat/Module.h"
#include "shell/Panes.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

using apptest::ScopedEnv;
using apptest::TempDir;
namespace fs = std::filesystem;

// Each test feeds a shared helper fixed input and compares the result with a hand-worked value or
// an independent source: the `date` program for weekdays, `readelf` for the version note. Tests
// that depend on process-wide state set it first: the time zone and TMPDIR through ScopedEnv,
// which holds for its block, and the weekday names through the CLanguage instance. File helpers
// are judged by what they leave on disk, in the log or in the caller's buffer. The clean-up of the
// temporary folder shows only once a process has ended, so a child program is run for it.
TEST(CalendarTest, DaysInMonth) {
  struct Row {
    int year, month, days;
  };
  // 1900 divides by 100 but not by 400, so February has 28 days; 2000 divides by 400 and has 29. A
  // month outside 1 to 12 gives 0 days.
  const Row rows[] = {{1900, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28}, {2024, 1, 31},
                      {2024, 4, 30}, {2024, 12, 31}, {2024, 0, 0}, {2024, 13, 0}, {2024, -1, 0}};
  for (const Row& r : rows) EXPECT_EQ(GetDaysInMonth(r.year, r.month), r.days) << r.year << "-" << r.month;
}

TEST(CalendarTest, WeekdaysAgreeWithDate) {
  TempDir dir;
  std::ostringstream days;
  // Keeps the dates in the order they are written, so that output line i of `date` belongs to
  // dates[i].
  std::vector<std::array<int, 3>> dates;
  for (int y = 1900; y <= 2100; ++y)
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= GetDaysInMonth(y, m); ++d) {
        dates.push_back({y, m, d});
        days << y << '-' << m << '-' << d << '\n';
      }
  // All dates go through one file and one process: 201 years with 49 leap days make 73414 lines.
  apptest::WriteFile(dir.Path() + "days.txt", days.str());
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"date", "-u", "-f", dir.Path() + "days.txt", "+%u"}, &out), 0);
  std::istringstream lines(out);
  std::size_t i = 0;
  for (int isoDay; lines >> isoDay; ++i) {
    // Checked before the index is used, in case `date` prints more lines than it was given.
    ASSERT_LT(i, dates.size());
    const auto [y, m, d] = dates[i];
    // ISO days run Monday 1 to Sunday 7; the texts Sunday 10122, Monday 10123 to Saturday 10128.
    ASSERT_EQ(WeekdayTextId(y, m, d), isoDay == 7 ? kTextSunday : kTextSunday + isoDay) << y << "-" << m << "-" << d;
  }
  // Too few output lines would end the loop without a failure, so the count is compared as well.
  EXPECT_EQ(i, dates.size());

  // Weekday names are looked up in the language instance, so the English table must be loaded
  // before GetWeekdayName is called.
  ASSERT_EQ(CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini"), 1);
  EXPECT_EQ(GetWeekdayName(2024, 1, 1), "Mon");
  EXPECT_EQ(GetWeekdayName(2024, 3, 31), "Sun");
  CLanguage::ReleaseInstance();
}

TEST(CalendarTest, Texts) {
  // The hours appear only from 3600 seconds on, and they may grow past two digits: 360000 / 3600 =
  // 100.
  const std::pair<unsigned, const char*> durations[] = {
      {0, "00:00"}, {59, "00:59"}, {60, "01:00"}, {3599, "59:59"}, {3600, "01:00:00"}, {86399, "23:59:59"},
      {360000, "100:00:00"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
  // SYSTEMTIME holds the weekday before the day, so 2, 5 here means Tuesday the 5th. The text
  // leaves out the weekday and the milliseconds.
  EXPECT_EQ(FormatSystemTime(SYSTEMTIME{2024, 3, 2, 5, 7, 8, 9, 0}), "2024-03-05 07:08:09");
  EXPECT_EQ(FormatSystemTime(SYSTEMTIME{}), "0000-00-00 00:00:00");
}

// Fields of a SYSTEMTIME as text, so a failure shows all of them.
std::string Fields(const SYSTEMTIME& t) {
  return FormatSystemTime(t).toStdString() + " wd" + std::to_string(t.wDayOfWeek) + " ms" +
         std::to_string(t.wMilliseconds);
}

TEST(CalendarTest, TimeConversionsInTimeZones) {
  {
    // The second argument picks local time (1) or UTC (0): second 0 is 08:00 in Shanghai and 00:00
    // in UTC. 1 January 1970 was a Thursday, hence wd4.
    ScopedEnv tz("TZ", "Asia/Shanghai");
    EXPECT_EQ(Fields(TimeToSystemTimeEx(0, 1)), "1970-01-01 08:00:00 wd4 ms0");
    EXPECT_EQ(Fields(TimeToSystemTimeEx(0, 0)), "1970-01-01 00:00:00 wd4 ms0");
    // A time whose year can't be represented gives a SYSTEMTIME of zeros.
    EXPECT_EQ(Fields(TimeToSystemTimeEx(INT64_MAX, 0)), "0000-00-00 00:00:00 wd0 ms0") << "beyond the calendar";
  }
  ScopedEnv tz("TZ", "Europe/Berlin");
  // Over the spring change of 2024: 02:00 local does not exist.
  const SYSTEMTIME before{2024, 3, 0, 31, 1, 59, 30, 500};
  // The clock jumps from 02:00 to 03:00, so 60 real seconds after 01:59:30 it shows 03:00:30. The
  // 500 ms of the input are dropped, not carried over.
  EXPECT_EQ(Fields(AddSecondsToSystemTime(before, 60)), "2024-03-31 03:00:30 wd0 ms0");
  EXPECT_EQ(Fields(AddSecondsToSystemTime(SYSTEMTIME{2024, 3, 0, 31, 3, 0, 30, 0}, -60)),
            "2024-03-31 01:59:30 wd0 ms0");
  // One second carries through minute, hour, day, month and year, and the weekday is worked out
  // anew: Tuesday 2 becomes Wednesday 3.
  EXPECT_EQ(Fields(AddSecondsToSystemTime(SYSTEMTIME{2024, 12, 2, 31, 23, 59, 59, 0}, 1)),
            "2025-01-01 00:00:00 wd3 ms0");
  // 30 February must be refused with zeros; mktime alone would quietly turn it into 1 March.
  EXPECT_EQ(Fields(AddSecondsToSystemTime(SYSTEMTIME{2024, 2, 0, 30, 0, 0, 0, 0}, 1)), "0000-00-00 00:00:00 wd0 ms0")
      << "no such date";
}

TEST(WindowHelpersTest, KeepRatio) {
  struct Row {
    int mode;
    RECT frame;
    std::optional<QRect> place;
  };
  // Mode 2 fits 16:9 and mode 3 fits 4:3, centred with halves cut off: 400 wide gives 400 * 9 / 16
  // = 225 high, and (400 - 225) / 2 = 87. In the 1000 by 400 frame the height limits: 400 * 16 / 9
  // = 711, and 10 + (1000 - 711) / 2 = 154. Modes 0 and 1 fill the frame. A frame with no width or
  // a negative height has no place.
  const Row rows[] = {
      {2, {0, 0, 400, 400}, QRect(0, 87, 400, 225)},
      {3, {0, 0, 400, 400}, QRect(0, 50, 400, 300)},
      {2, {10, 20, 1010, 420}, QRect(154, 20, 711, 400)},
      {1, {10, 20, 1010, 420}, QRect(10, 20, 1000, 400)},
      {0, {0, 0, 333, 777}, QRect(0, 0, 333, 777)},
      {2, {0, 0, 0, 400}, std::nullopt},
      {2, {0, 50, 400, 40}, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(KeepRatioRect(r.mode, r.frame), r.place) << r.mode << " " << r.frame.right;

  QWidget parent;
  parent.resize(500, 500);
  // The parent owns the view and deletes it at the end of the test; the view's geometry is
  // relative to the parent.
  auto* view = new QWidget(&parent);
  view->setGeometry(1, 2, 30, 40);
  MoveWindowKeepRatio(2, view, 0, 0, 400, 400);
  EXPECT_EQ(view->geometry(), QRect(0, 87, 400, 225));
  MoveWindowKeepRatio(1, view, 0, 0, 400, 0);
  EXPECT_EQ(view->geometry(), QRect(0, 87, 400, 225)) << "an empty rectangle moves nothing";
  // A null view must be ignored; the check is that the call returns.
  MoveWindowKeepRatio(1, nullptr, 0, 0, 400, 400);
}

QImage Blank(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // A new QImage has undefined pixels, so without the fill the checks for white would mean
  // nothing.
  image.fill(Qt::white);
  return image;
}

TEST(WindowHelpersTest, RoundRectangles) {
  const QColor red(255, 0, 0), white(255, 255, 255);
  QImage filled = Blank(40, 30);
  QImage framed = Blank(40, 30);
  {
    // The painters live in this block so that both have finished before the pixels are read.
    QPainter painter(&filled);
    painter.setPen(QPen(red, 1));
    FillRoundRect(RGB(255, 0, 0), &painter, 0, 0, 40, 30, 8, 8);
    QPainter frame(&framed);
    FrameRoundRect(RGB(255, 0, 0), &frame, 0, 0, 40, 30, 8, 8);
  }
  for (const QImage* image : {&filled, &framed}) {
    // The last pixels of a 40 by 30 image are 39 and 29. White corners show the rounding; red edge
    // centres show that the shape reaches the full rectangle.
    for (QPoint corner : {QPoint(0, 0), QPoint(39, 0), QPoint(0, 29), QPoint(39, 29)})
      EXPECT_EQ(image->pixelColor(corner), white) << corner.x() << "," << corner.y();
    for (QPoint edge : {QPoint(20, 0), QPoint(20, 29), QPoint(0, 15), QPoint(39, 15)})
      EXPECT_EQ(image->pixelColor(edge), red) << edge.x() << "," << edge.y();
  }
  EXPECT_EQ(filled.pixelColor(20, 15), red);
  EXPECT_EQ(framed.pixelColor(20, 15), white) << "the outline alone";
  // The pixel next to the edge is white, so the outline is one pixel wide.
  EXPECT_EQ(framed.pixelColor(1, 15), white);
}

TEST(WindowHelpersTest, TextWidth) {
  // An impossible height, so that it shows whether a call wrote to it: null and empty text give
  // width 0 and leave it alone.
  int height = -5;
  EXPECT_EQ(GetTextWidth(QString(), &height, 10), 0);
  EXPECT_EQ(GetTextWidth("", &height, 10), 0);
  EXPECT_EQ(height, -5);
  const int one = GetTextWidth("W", &height, 1);
  EXPECT_GT(one, 0);
  EXPECT_GT(height, 0);
  EXPECT_GT(GetTextWidth("WWW", nullptr, 3), one);
  EXPECT_EQ(GetTextWidth("WWW", nullptr, 1), one) << "only the first count characters";
}

TEST(FileHelpersTest, TemporaryNames) {
  std::set<std::string> names;
  std::string folder;
  for (int i = 0; i < 100; ++i) {
    const std::string name = MakeTempFileName("player", ".jpg");
    ASSERT_FALSE(name.empty());
    // The insert reports false for a name that was already given out.
    EXPECT_TRUE(names.insert(name).second) << name;
    const fs::path path(name);
    if (folder.empty()) folder = path.parent_path();
    EXPECT_EQ(path.parent_path(), folder);
    // With start position 0, rfind finds the prefix only at the very beginning of the name.
    EXPECT_EQ(path.filename().string().rfind("player", 0), 0u) << name;
    EXPECT_EQ(path.extension(), ".jpg") << name;
    // The stem stays reserved; the name itself is the caller's to create.
    const std::string stem = name.substr(0, name.size() - 4);
    EXPECT_TRUE(fs::is_regular_file(stem)) << stem;
    EXPECT_FALSE(fs::exists(name)) << name;
  }
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the set-id and sticky bits too, so the folder must have exactly the owner's
  // rights and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // An empty prefix and extension still give a name inside the same folder.
  EXPECT_EQ(MakeTempFileName("", "").rfind(folder + "/", 0), 0u);

  // A run's folder goes when the run ends.
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.Path().c_str());
  std::string out;
  // The folder is removed at process end, which a test can't watch in its own process; the child
  // prints its name, and the path is looked up after it has gone.
  ASSERT_EQ(testsupport::RunProgram({TEMP_NAME_CHILD}, &out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const fs::path child(out);
  EXPECT_EQ(child.parent_path().parent_path().string() + "/", tmp.Path()) << out;
  EXPECT_EQ(child.extension(), ".bmp");
  EXPECT_FALSE(fs::exists(child.parent_path())) << out;
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

// The description of the version note as `readelf -n` prints it ("description data: 31 2e 30 00").
std::string ReadelfVersion(const std::string& binary) {
  std::string out;
  // A failure comes back as text, so the caller's comparison fails and shows the reason.
  if (testsupport::RunProgram({"readelf", "-n", binary}, &out) != 0) return "(readelf failed)";
  std::istringstream lines(out);
  bool owner = false;
  for (std::string line; std::getline(lines, line);) {
    // A file can hold several notes; description data counts only after the owner's name has been
    // seen.
    if (line.find("Ostrel") != std::string::npos) owner = true;
    const std::size_t data = line.find("description data:");
    if (!owner || data == std::string::npos) continue;
    std::istringstream bytes(line.substr(data + std::strlen("description data:")));
    std::string text;
    // Reads hex bytes up to the zero terminator or the first word that isn't hex: 31 2e 30 00
    // becomes "1.0".
    for (unsigned byte; bytes >> std::hex >> byte && byte != 0;) text += static_cast<char>(byte);
    return text;
  }
  return "(no note)";
}

TEST(FileHelpersTest, ModuleFileVersion) {
  const std::string note = ReadelfVersion(compat::ExecutablePath());
  ASSERT_FALSE(note.empty());
  const std::u16string expected(note.begin(), note.end());
  char16_t buffer[260];
  // The size goes in as the buffer's capacity in characters and comes back as the length without
  // the terminator.
  int size = 260;
  EXPECT_EQ(GetModuleFileVersion(&size, buffer), 1);
  EXPECT_EQ(size, static_cast<int>(expected.size()));
  EXPECT_EQ(std::u16string(buffer), expected);

  char16_t exact[32];
  // The tightest fit: a text such as "1.0" needs a capacity of 4, and 3 must fail.
  size = static_cast<int>(expected.size()) + 1;
  EXPECT_EQ(GetModuleFileVersion(&size, exact), 1);
  size = static_cast<int>(expected.size());
  EXPECT_EQ(GetModuleFileVersion(&size, exact), 0) << "no room for the terminator";
  EXPECT_EQ(size, static_cast<int>(expected.size())) << "the length it needs";
}

TEST(FileHelpersTest, CopyFileGroup) {
  auto in = std::make_unique<FoundFileRecord>();
  auto out = std::make_unique<FoundFileRecord>();
  // Two different fill patterns tell the outcomes apart: 0xAB in the result was copied from the
  // input, 0xCD was left untouched, and the extension must be neither but zero.
  std::memset(in.get(), 0xAB, sizeof *in);
  std::memset(out.get(), 0xCD, sizeof *out);
  // Uses the last of the 16 path slots, so a copy that stops early is noticed.
  std::strcpy(in->group.paths[15], "/rec/last.avi");
  in->group.count = 16;
  CopyFileGroup(out.get(), *in);
  EXPECT_EQ(std::memcmp(&out->group, &in->group, sizeof in->group), 0);
  EXPECT_TRUE(std::all_of(std::begin(out->extension), std::end(out->extension), [](std::uint8_t b) { return b == 0; }));

  const std::string log = apptest::ReadFile(GetLogWriter()->GetFileName());
  const std::size_t first = log.find("CopyFileGroup---1\r\n");
  ASSERT_NE(first, std::string::npos) << GetLogWriter()->GetFileName();
  // The search starts at the first line, so the second must come after it.
  EXPECT_NE(log.find("CopyFileGroup---2\r\n", first), std::string::npos);
}

}  // namespace
