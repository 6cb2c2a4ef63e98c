// The track-information pane over the real track pages and the map page over the real map dialog (with
// the recording map layer): what the main window's relays do to the pages, the play time moving the
// cursors, the event list's order; and the offline information pass against the recording engine
// table, run on a thread of its own as the recording browser's worker runs it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTabWidget>

#include <cstring>
#include <thread>
#include <tuple>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "PlayerTestKit.h"
#include "player/DlgPaneMap.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneTrackInfo.h"
#include "shell/Messages.h"

namespace {

using apptest::EngineFake;
using Calls = std::vector<std::string>;

// Field order is year, month, weekday, day. The weekday stays 0, so no test can rely on it. The
// casts are needed because braces refuse to narrow an int.
SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second) {
  return SYSTEMTIME{std::uint16_t(year), std::uint16_t(month), 0, std::uint16_t(day),
                    std::uint16_t(hour), std::uint16_t(minute), std::uint16_t(second), 0};
}

// Compares the day alone, since curves may keep a weekday or a time of day that differs from the
// one given.
std::tuple<int, int, int> Date(const SYSTEMTIME& t) { return {t.wYear, t.wMonth, t.wDay}; }

// Unix seconds scaled to microseconds, the unit in which the curves and the engine's frames take
// times. Speed points give whole seconds back.
std::int64_t Us(const SYSTEMTIME& t) { return compat::UtcToUnix(t) * 1000000; }

// Counts the paint events that reach a widget.
struct PaintCounter : QObject {
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  // Returning false lets the event go on to the widget, so counting does not stop it from
  // painting.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// Members are built in the order declared and destroyed in reverse: the pane refers to the host
// and the host to the log, so the pane must stay last.
class TrackInfoPaneTest : public ::testing::Test {
 protected:
  // The queue is drained here so that the events of the first showing are over before a test
  // begins to look.
  TrackInfoPaneTest() {
    pane.resize(900, 280);
    pane.show();
    apptest::DrainQueue();
  }
  // Delivers at once and returns the pane's answer, unlike PostMessage, which needs the queue to
  // run. The default empty payload matters: with WM_FILE_INFO_READY it means that there is no
  // information.
  std::intptr_t Send(std::uint32_t number, Payload payload = {}, std::uintptr_t wparam = 0) {
    return SendMessage(pane.Handle(), {number, wparam, 0, std::move(payload)});
  }
  CWndSpeedCurve& Speed() { return pane.SpeedPage().Curve(); }
  CWndSensor& Sensor() { return pane.AccelerationPage().Curve(); }

  apptest::ScopedPlayerProgram program;
  apptest::PaneLog log;
  apptest::FakePaneHost host{log};
  CDlgPaneTrackInfo pane{nullptr, host};
};

TEST_F(TrackInfoPaneTest, ThreeTabsAtTheBottomWithTheTimePageShownAndTheEventPageHidden) {
  EXPECT_EQ(pane.objectName(), "dlg_134");
  QTabWidget* tabs = pane.Tabs();
  EXPECT_EQ(tabs->objectName(), "ctl_1001");
  EXPECT_EQ(tabs->tabPosition(), QTabWidget::South);
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "Time");
  EXPECT_EQ(tabs->tabText(1), "Speed");
  EXPECT_EQ(tabs->tabText(2), "Acceleration");
  EXPECT_EQ(tabs->widget(0), &pane.TimePage());
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_TRUE(pane.TimePage().isVisible());
  EXPECT_FALSE(pane.SpeedPage().isVisible());
  EXPECT_FALSE(pane.EventPage().isVisible());
  // The event page exists and can be reached through the pane, but it is no tab, hence -1 and a
  // count of three.
  EXPECT_EQ(tabs->indexOf(&pane.EventPage()), -1);
}

TEST_F(TrackInfoPaneTest, FileInformationSetsTheCurvesAndItsAbsenceClearsThem) {
  EventRecord event{};
  event.time = At(2024, 3, 1, 10, 0, 5);
  // Added before the file information arrives, and earlier than the file's start, to show that
  // setting the information keeps the list.
  pane.AddEvent(event);
  RecFileInfo info{};
  info.start = At(2024, 3, 1, 10, 15, 30);
  info.lengthMs = 90000;
  EXPECT_EQ(Send(WM_FILE_INFO_READY, info), 0);
  EXPECT_EQ(Date(Speed().ShownDay()), Date(info.start));
  EXPECT_EQ(Sensor().LengthMs(), 90000);
  EXPECT_EQ(Date(pane.EventPage().Curve().Date()), Date(info.start));
  // Seconds since midnight: 36000 + 900 + 30 = 36930 for 10:15:30.
  EXPECT_EQ(pane.EventPage().Curve().StartSecond(), 10 * 3600 + 15 * 60 + 30);
  ASSERT_EQ(pane.EventPage().Curve().Events().size(), 1u);

  // Both curves get one entry first, so that the clearing below has something to remove. The speed
  // of 250 lies above the 0 to 100 range expected afterwards.
  Speed().AddSpeed(250, Us(info.start), 1);
  Sensor().AddSample(Us(info.start), 1, 2, 3);
  ASSERT_EQ(Speed().Series().Points().size(), 1u);
  // The answer tells the two cases apart: 0 with information, 1 without.
  EXPECT_EQ(Send(WM_FILE_INFO_READY), 1);
  EXPECT_TRUE(Speed().Series().Points().empty());
  EXPECT_EQ(Speed().Series().CurrentPoint().value, 0);
  EXPECT_EQ(Speed().Series().YRange(), (std::pair<double, double>(0.0, 100.0)));
  // Sensor points are asked for by the midnight of their day, so the time of day is taken off the
  // start first.
  const std::int64_t midnight = compat::UtcToUnix(DateOf(info.start));
  for (int axis = 0; axis < 3; ++axis) EXPECT_TRUE(Sensor().Points(midnight, axis).empty()) << axis;
}

TEST_F(TrackInfoPaneTest, TrackDayAndResetReachThePages) {
  const SYSTEMTIME day = At(2023, 12, 31, 0, 0, 0);
  Send(WM_SET_TRACK_DAY, day);
  EXPECT_EQ(Speed().Series().DayMidnight(), compat::UtcToUnix(day));
  EXPECT_EQ(Date(Sensor().Day()), Date(day));

  // One day is put in first, so that an empty list afterwards proves the reset reached the time
  // page.
  pane.TimePage().SetDays({DayRecord{2024, 3, 1, {}}});
  EXPECT_EQ(Send(WM_RESET_TIMEBAR), 1);  // the time page's answer: the search may go on
  EXPECT_TRUE(pane.TimePage().Days().empty());
}

TEST_F(TrackInfoPaneTest, ThePlayTimeMovesTheCursorsOfItsDayOnly) {
  const SYSTEMTIME day = At(2024, 3, 1, 0, 0, 0);
  pane.TimePage().Timeline().SetDay(day);
  Send(WM_SET_TRACK_DAY, day);
  // The tab widget lays out only the page it shows. The other two are given the same size by hand,
  // so that their curves have a real width to map times onto.
  for (QWidget* page : {static_cast<QWidget*>(&pane.SpeedPage()), static_cast<QWidget*>(&pane.AccelerationPage())})
    page->resize(pane.TimePage().size());
  const std::vector<CWndCurveBase*> curves{&pane.TimePage().Timeline(), &Speed(), &Sensor()};

  pane.SetCurrentTime(At(2024, 3, 1, 13, 20, 0));  // 48000 s
  std::vector<int> onDay;
  for (CWndCurveBase* curve : curves) {
    // Each curve is held to its own mapping from time to pixel, as their plot areas need not be
    // alike.
    EXPECT_EQ(curve->CursorX(), curve->PixelFromTime(13 * 3600 + 20 * 60)) << curve->metaObject()->className();
    onDay.push_back(curve->CursorX());
  }
  // A time on the next day must leave each cursor where it was. A curve that looked only at the
  // time of day would jump to 02:00, 7200 s.
  pane.SetCurrentTime(At(2024, 3, 2, 2, 0, 0));
  for (std::size_t i = 0; i < curves.size(); ++i) EXPECT_EQ(curves[i]->CursorX(), onDay[i]) << i;
}

TEST_F(TrackInfoPaneTest, EventsOfOneTimeKeepTheirArrivalOrder) {
  // The code serves as the arrival number, the minute as the sort key.
  const auto event = [](int minute, int code) {
    EventRecord e{};
    e.time = At(2024, 3, 1, 10, minute, 0);
    e.code = code;
    return e;
  };
  for (const EventRecord& e : {event(5, 1), event(2, 2), event(5, 3), event(9, 4), event(2, 5)}) pane.AddEvent(e);
  std::vector<int> codes;
  for (const EventRecord& e : pane.Events()) codes.push_back(e.code);
  // Minute 2 holds codes 2 and 5, minute 5 holds 1 and 3, minute 9 holds 4. Within a minute the
  // earlier arrival comes first, so an unstable sort would not do.
  EXPECT_EQ(codes, (std::vector<int>{2, 5, 1, 3, 4}));
}

TEST_F(TrackInfoPaneTest, TheInformationPassRepaintsOnlyTheVisibleCurve) {
  pane.Tabs()->setCurrentIndex(kTabSpeed);
  apptest::DrainQueue();
  // Installed only after the tab change has been drained, so that its paints are not counted.
  PaintCounter speed(&Speed()), sensor(&Sensor());
  ASSERT_EQ(PostMessage(pane.Handle(), {WM_INFO_PASS_STATE, 1, 0, {}}), 1);
  ASSERT_TRUE(apptest::RunUntil([&] { return speed.paints > 0; }));
  // Read once the speed curve has painted. The sensor curve sits on a hidden page and must have
  // had no paint event by then.
  EXPECT_EQ(sensor.paints, 0);
}

// --- The map page ---

TEST(MapPaneTest, RelaysGpsPointsToTheMapAndIgnoresEnter) {
  apptest::ScopedPlayerProgram program;
  apptest::RecordingMapLayer map;
  // Set before the page is built. The map layer is also declared before the page, so it outlives
  // it.
  ProgramSeams().map = &map;
  apptest::PaneLog log;
  apptest::FakePaneHost host{log};
  CDlgPaneMap page(nullptr, host);
  page.resize(400, 300);
  page.show();
  ASSERT_NE(page.Map(), nullptr);
  EXPECT_EQ(page.Map()->geometry(), page.rect());

  _tagBRINNGPSInfo_S gps{};
  gps.valid = 1;
  gps.longitude = 113.5;
  gps.latitude = 22.25;
  ASSERT_EQ(PostMessage(page.Handle(), {WM_GPS_POINT, 0, 0, gps}), 1);
  // The message was only posted, so the queue has to run before the map layer sees the point.
  ASSERT_TRUE(apptest::RunUntil([&] { return !map.Calls("MAP_UpdateVehicle").empty(); }));

  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&page, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(page.isVisible());
  page.SetTrackId(12);
  EXPECT_EQ(page.TrackId(), 12);
}

// --- The offline information pass ---

std::vector<std::uint8_t> Frame(std::uint16_t flags, std::initializer_list<std::vector<std::uint8_t>> parts) {
  // A four-byte head with the flags in its first two bytes, in the machine's byte order, and zeros
  // after them. The parts follow without gaps, in the order given.
  std::vector<std::uint8_t> frame(4, 0);
  std::memcpy(frame.data(), &flags, 2);
  for (const auto& part : parts) frame.insert(frame.end(), part.begin(), part.end());
  return frame;
}
// Copies the record's memory as it stands, padding included, so T must be a plain struct without
// pointers to owned data.
template <class T>
std::vector<std::uint8_t> Bytes(const T& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof(T)};
}
// The speed is given in hundredths: 12345 comes out of the pass as 123. It must fit 16 signed
// bits.
std::vector<std::uint8_t> Gps(int valid, int speed, int unit) {
  _tagBRINNGPSInfo_S gps{};
  gps.valid = valid;
  gps.speed = std::int16_t(speed);
  gps.speedUnit = unit;
  return Bytes(gps);
}
std::vector<std::uint8_t> Samples(std::initializer_list<SensorSample> given) {
  std::vector<std::uint8_t> bytes;
  std::vector<SensorSample> all(given);
  // A frame carries a fixed number of samples. Missing ones are filled with zeros, whose scale of
  // 0 makes the pass add no point for them.
  all.resize(INFO_FRAME_SENSOR_SAMPLES);
  for (const SensorSample& s : all) {
    const auto b = Bytes(s);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  return bytes;
}

class OfflinePassTest : public TrackInfoPaneTest {
 protected:
  // The pass as the browser's worker runs it, on a thread of its own.
  int RunPass(TerminalInfo* terminal) {
    FileGroupInfo group{};
    std::strcpy(group.paths[0], "/rec/a.avi");
    std::strcpy(group.paths[1], "/rec/b.avi");
    group.channels[1] = 1;
    group.count = 2;
    // Neither of the pass's answers, 0 or 1, so a result that was never set shows up.
    int result = -1;
    const InfoCurves curves = pane.Curves();
    // Joined at once, so the captured references stay valid and the curves can be read afterwards
    // without a race. This thread runs no events meanwhile: a pass that waited for it would never
    // end.
    std::thread([&] { result = CDlgPanePreview::ReadGroupInfoFrames(group, terminal, curves); }).join();
    return result;
  }
  // Must stay above the reference below, which is bound to its engine.
  apptest::ScopedEngine engine_;
  EngineFake& engine = engine_.engine;
  const SYSTEMTIME day = At(2024, 3, 1, 0, 0, 0);
};

TEST_F(OfflinePassTest, OpensWithoutWindowsAndAddsSpeedsAndSamplesToTheCurves) {
  const std::int64_t t1 = Us(At(2024, 3, 1, 8, 0, 0)), t2 = t1 + 1000000, t3 = t1 + 2000000;
  // When a frame has both parts, the GPS record comes before the samples. The sample with scale 0
  // must be left out.
  engine.infoFrames = {
      {Frame(INFO_FRAME_HAS_GPS | INFO_FRAME_HAS_SENSOR,
             {Gps(1, 12345, BRINN_SPEED_MPH), Samples({{100, -100, 512, 512, {}}, {7, 7, 7, 0, {}}})}),
       t1},
      {Frame(INFO_FRAME_HAS_SENSOR, {Samples({{3, 6, -9, 3, {}}})}), t2},
      {Frame(INFO_FRAME_HAS_GPS, {Gps(1, 4000, BRINN_SPEED_KMH)}), t3},
  };
  // A marker byte, to prove that the engine's record reaches the caller's.
  engine.terminalInfo.reserved0[0] = 0x5A;
  TerminalInfo terminal{};
  EXPECT_EQ(RunPass(&terminal), 1);
  EXPECT_EQ(engine.calls,
            (Calls{"OpenFile", "SetBFrameCallBack", "GetTerminalInfo 0", "ReadInfoFrame", "Stop", "CloseFile"}));
  // One null window for each of the group's two files: the pass reads without showing pictures.
  EXPECT_EQ(engine.openedWindows, (std::vector<void*>{nullptr, nullptr}));
  EXPECT_FALSE(engine.openedPasswordList);
  EXPECT_EQ(engine.openedPasswordCount, 1);
  EXPECT_EQ(engine.openedCheckFlag, 0);
  EXPECT_EQ(terminal.reserved0[0], 0x5A);

  const auto points = Speed().Series().Points();
  // Two points from three frames, as the middle one has no GPS part. Hundredths are cut off, so
  // 123.45 becomes 123.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].time, t1 / 1000000);
  EXPECT_EQ(points[0].value, 123);
  EXPECT_EQ(points[0].unit, 2);
  EXPECT_EQ(points[1].value, 40);
  EXPECT_EQ(points[1].unit, 1);

  const std::int64_t midnight = compat::UtcToUnix(day);
  const int second = 8 * 3600;
  // Each value is scaled to 1024 by its sample's fourth field: 100 * 1024 / 512 = 200, and 3 *
  // 1024 / 3 = 1024. Times are seconds of the day, 28800 and 28801.
  EXPECT_EQ(Sensor().Points(midnight, 0), (std::vector<SensorPoint>{{second, 200}, {second + 1, 1024}}));
  EXPECT_EQ(Sensor().Points(midnight, 1), (std::vector<SensorPoint>{{second, -200}, {second + 1, 2048}}));
  EXPECT_EQ(Sensor().Points(midnight, 2), (std::vector<SensorPoint>{{second, 1024}, {second + 1, -3072}}));
}

TEST_F(OfflinePassTest, InvalidGpsShortFramesAndAFailedOpenAddNothing) {
  const std::int64_t t = Us(At(2024, 3, 1, 9, 0, 0));
  const auto gps = Gps(1, 5000, 1);
  const auto samples = Samples({{1, 1, 1, 1, {}}});
  // The first frame is whole but marked invalid. The cut ones still carry their flags, so the
  // length has to be checked before a part is read.
  engine.infoFrames = {
      {Frame(INFO_FRAME_HAS_GPS, {Gps(0, 5000, 1)}), t},
      // Cut inside the GPS record, inside the samples, and under the flags.
      {Frame(INFO_FRAME_HAS_GPS, {{gps.begin(), gps.begin() + 20}}), t},
      {Frame(INFO_FRAME_HAS_SENSOR, {{samples.begin(), samples.begin() + 20}}), t},
      {{0x01, 0x00}, t},
  };
  EXPECT_EQ(RunPass(nullptr), 0);
  EXPECT_TRUE(Speed().Series().Points().empty());
  EXPECT_TRUE(Sensor().Points(compat::UtcToUnix(day), 0).empty());
  // With no record to fill, the terminal information is not asked for at all.
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "GetTerminalInfo 0"), 0);

  engine.calls.clear();
  // A result other than 0 means that opening failed. The pass then ends after the one call, with
  // no stop or close for a file that never opened.
  engine.openResult = 1;
  EXPECT_EQ(RunPass(nullptr), 0);
  EXPECT_EQ(engine.calls, Calls{"OpenFile"});
}

}  // namespace
