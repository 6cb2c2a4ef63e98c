// The main window as the hub of the panes' messages: what it relays to which pane, what it handles
// itself, through the program's queue with recording panes.
#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <cstring>
#include <thread>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "compat/Sync.h"
#include "shell/Messages.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"

namespace {

using apptest::FakePanes;
using apptest::RunUntil;

// Any payload passes a relay untouched, also one the message table does not name.
struct Tag {
  int value;
};

// Picks the payload type by message number, with the seed in one field. SeedOf has to mirror each
// case; a number added to just one of the two makes the relay test read -1.
Payload MakePayload(std::uint32_t number, int seed) {
  switch (number) {
    case WM_GROUP_OPENED: {
      DayRecord day{2024, 5, seed, {}};
      std::strcpy(day.path, "/rec/2024-05/");
      return day;
    }
    case WM_INFO_PASS_STATE: {
      // Two records with the seed in the second, so a relay that shortened the list or passed on
      // just its first entry would be noticed.
      std::vector<FoundFileRecord> found(2);
      found[1].group.count = seed;
      return found;
    }
    case WM_FILE_INFO_READY: {
      RecFileInfo info{};
      info.lengthMs = seed;
      return info;
    }
    case WM_SET_TRACK_DAY: {
      SYSTEMTIME day{};
      day.wYear = 2024;
      day.wMonth = 5;
      // The relay test reaches this case with seeds 16 to 18, so the date is a real day in May.
      day.wDay = static_cast<WORD>(seed);
      return day;
    }
    default:
      return Tag{seed};
  }
}

// The seed that MakePayload put in, or -1.
int SeedOf(std::uint32_t number, const Payload& payload) {
  switch (number) {
    case WM_GROUP_OPENED: {
      const DayRecord* day = payload.Get<DayRecord>();
      // The path is checked along with the day, so a record that arrives partly filled also counts
      // as lost.
      return day && std::string(day->path) == "/rec/2024-05/" ? day->day : -1;
    }
    case WM_INFO_PASS_STATE: {
      const auto* found = payload.Get<std::vector<FoundFileRecord>>();
      return found && found->size() == 2 ? (*found)[1].group.count : -1;
    }
    case WM_FILE_INFO_READY: {
      const RecFileInfo* info = payload.Get<RecFileInfo>();
      return info ? info->lengthMs : -1;
    }
    case WM_SET_TRACK_DAY: {
      const SYSTEMTIME* day = payload.Get<SYSTEMTIME>();
      return day && day->wYear == 2024 ? day->wDay : -1;
    }
    default: {
      const Tag* tag = payload.Get<Tag>();
      return tag ? tag->value : -1;
    }
  }
}

// Speed is given in hundredths of the unit and narrowed to 16 bits, so it must lie between -32768
// and 32767; 12345 stands for 123.45.
GpsInfoPayload Gps(int unit, int speed, std::int64_t timeUs, double longitude) {
  GpsInfoPayload info{};
  info.record.valid = 1;
  info.record.speedUnit = unit;
  info.record.speed = static_cast<std::int16_t>(speed);
  info.record.longitude = longitude;
  info.record.latitude = 22.5;
  info.timeUs = timeUs;
  return info;
}

// The clock and the time-out are set before the window is made, because the window counts its
// first time-out from its own creation. On the way out the window goes first, while the settings,
// the panes and the queue still exist.
class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    tick.Install();
    CSetting::Instance()->m_nCarTimeout = 2000;
    window = std::make_unique<CPlayerDlg>(panes);
  }
  ~RoutingTest() override {
    window.reset();
    CSetting::DeleteInstance();
  }
  int Post(Message message) { return scoped.queue->Post(window->Handle(), std::move(message)); }
  // The track-information pane's calls once the queue has been worked off.
  std::vector<std::string> CallsAfterDrain() {
    // Posted messages do nothing until the queue runs, so the calls are read after it has been
    // emptied.
    apptest::DrainQueue();
    return log.calls;
  }

  apptest::ScopedQueue scoped;  // first: the window and the panes register with it
  compat::ManualTick tick{1000};
  FakePanes panes;
  // A reference into panes, so it has to be declared after it.
  apptest::PaneLog& log = panes.log;
  std::unique_ptr<CPlayerDlg> window;
};

TEST_F(RoutingTest, RelaysReachTheirPaneUnchanged) {
  struct Row {
    std::uint32_t number;
    int pane;
    bool sent;        // sent on, the pane's result returned
    bool keepParams;  // else posted on as (0, 0) without payload
  } rows[] = {
      {WM_PLAY_SELECTED, kTemplateNavigation, false, false},  {WM_GROUP_OPENED, kTemplateTrackInfo, false, true},
      {WM_INFO_PASS_STATE, kTemplateTrackInfo, false, true},  {WM_FILE_INFO_READY, kTemplateTrackInfo, false, true},
      {WM_RESET_TIMEBAR, kTemplateTrackInfo, true, true},     {WM_SET_TRACK_DAY, kTemplateTrackInfo, true, true},
      {WM_TIME_CHOSEN, kTemplateVideoArea, false, true},      {WM_PREVIEW_NOTIFY, kTemplateVideoArea, true, true},
      {WM_PLAY_AT_TIME, kTemplateNavigation, false, true},    {WM_CHANNEL_ENDED, kTemplateNavigation, false, true},
      {WM_CLEAR_HIGHLIGHT, kTemplateNavigation, false, true}, {WM_SELECT_DAY, kTemplateNavigation, true, true},
  };
  // 77 differs from the 1 that a post answers and from the 0 for the day selection, so the result
  // shows which way a message took.
  log.result = 77;
  enum Way { kPost, kSend, kSendFromWorker };
  int seed = 0;
  for (const Row& row : rows) {
    for (Way way : {kPost, kSend, kSendFromWorker}) {
      SCOPED_TRACE(testing::Message() << row.number << " way " << way);
      log.received.clear();
      // A new seed for each row and way gives each message its own parameters and payload; one
      // left over from an earlier round could not pass for the current one. The negative lparam
      // shows that the sign survives.
      ++seed;
      const auto wparam = static_cast<std::uintptr_t>(0x1000 + seed);
      const std::intptr_t lparam = -1000 * seed;
      Message message{row.number, wparam, lparam, MakePayload(row.number, seed)};
      std::intptr_t result = -1;
      if (way == kPost) {
        result = Post(std::move(message));
      } else if (way == kSend) {
        result = scoped.queue->Send(window->Handle(), std::move(message));
      } else {
        std::atomic<std::intptr_t> answer{-1};
        std::thread worker([&] { answer = scoped.queue->Send(window->Handle(), std::move(message)); });
        // The window answers on this thread, so the queue has to keep running here while the
        // worker waits in Send; joining straight away would block both. -1 can mean "no answer
        // yet" because the expected answers are 0, 1 and 77.
        ASSERT_TRUE(RunUntil([&] { return answer != -1; }));
        worker.join();
        result = answer;
      }
      ASSERT_TRUE(RunUntil([&] { return !log.received.empty(); }));
      // Runs the queue once more after the first arrival, so a message relayed twice shows up in
      // the count below.
      apptest::DrainQueue();
      ASSERT_EQ(log.received.size(), 1u);
      const apptest::Received& got = log.received[0];
      EXPECT_EQ(got.pane, row.pane);
      EXPECT_EQ(got.message.number, row.number);
      if (row.keepParams) {
        EXPECT_EQ(got.message.wparam, wparam);
        EXPECT_EQ(got.message.lparam, lparam);
        EXPECT_EQ(SeedOf(row.number, got.message.payload), seed);
      } else {
        EXPECT_EQ(got.message.wparam, 0u);
        EXPECT_EQ(got.message.lparam, 0);
        EXPECT_FALSE(got.message.payload);
      }
      // A post answers 1 once queued; a send gives what the window answered: the relayed send's
      // result, the relayed post's, or 0 for the day selection.
      const std::intptr_t expected =
          way == kPost ? 1 : (row.number == WM_SELECT_DAY ? 0 : (row.sent ? log.result : 1));
      // For example, a sent WM_RESET_TIMEBAR gives 77, a sent WM_GROUP_OPENED gives 1 because it
      // is posted on, and a sent WM_SELECT_DAY gives 0 although its pane answered 77.
      EXPECT_EQ(result, expected);
    }
  }
}

TEST_F(RoutingTest, ARelayToAPaneThatIsGoneReachesNothing) {
  window->close();  // the panes go with the close; the window stays
  ASSERT_EQ(window->GetNavigation(), nullptr);
  log.result = 77;
  for (std::uint32_t number : {WM_PLAY_AT_TIME, WM_RESET_TIMEBAR, WM_PREVIEW_NOTIFY, WM_SELECT_DAY, WM_INFO_GPS,
                               WM_INFO_SENSOR, WM_EVENT_FOUND, WM_CONVERT_STARTED, WM_CLEAR_SENSOR}) {
    // Had any pane still been reached, its answer would be 77 or an entry in the log; 0 and the
    // empty logs below rule out both.
    EXPECT_EQ(scoped.queue->Send(window->Handle(), {number, 1, 2, {}}), 0) << number;
  }
  // The post still answers 1, since that says no more than that the message was queued. The record
  // is then handled with no pane to draw it.
  EXPECT_EQ(Post({WM_INFO_GPS, 0, 0, Gps(1, 500, 0, 1.0)}), 1);
  apptest::DrainQueue();
  EXPECT_TRUE(log.received.empty());
  EXPECT_TRUE(log.calls.empty());
}

// Each point keeps the unit its record came in; the curve draws them all in the display unit, which
// the label names whatever unit the last record had.
TEST_F(RoutingTest, GpsMovesTheCurveEveryTimeAndTheUnitAtMostOncePerTimeout) {
  apptest::TempDir dir;
  // Set before SaveSpeedUnit is called, so that the settings path already lies in the temporary
  // folder.
  CSetting::Instance()->m_strIniPath = dir.Path() + "Ostrel.ini";
  for (const auto& [display, label] : {std::pair<int, std::string>{1, "km/h"}, {2, "MPH"}}) {
    SCOPED_TRACE(display);
    CSetting::Instance()->SaveSpeedUnit(display);
    log.calls.clear();
    tick.Advance(2000);  // the time-out has passed since the window was made, or since the last label
    Post({WM_INFO_GPS, 0, 0, Gps(BRINN_SPEED_MPH, 12345, 1700000000999999, 114.1)});
    // The first record has to be handled before the clock moves on, as the time-out is measured
    // when a message is handled and not when it is posted.
    apptest::DrainQueue();
    // One millisecond short of the 2000, so the second record moves the curve but sets no label.
    // The single millisecond added later makes exactly 2000, which is enough.
    tick.Advance(1999);
    Post({WM_INFO_GPS, 0, 0, Gps(BRINN_SPEED_KMH, 4210, 1700000001000000, 114.2)});
    EXPECT_EQ(CallsAfterDrain(), (std::vector<std::string>{"SetSpeedPoint 1700000000 123 2",
                                                           "SetSpeedUnitLabel " + label,
                                                           "SetSpeedPoint 1700000001 42 1"}));
    log.calls.clear();
    tick.Advance(1);
    Post({WM_INFO_GPS, 0, 0, Gps(7, -250, -1500000, 114.3)});  // any unit but 2 counts as km/h
    // Time and speed are cut toward zero, not rounded down: -1500000 microseconds become second -1
    // and -250 becomes -2. For the same reason 1700000000999999 above still belongs to second
    // 1700000000.
    EXPECT_EQ(CallsAfterDrain(), (std::vector<std::string>{"SetSpeedPoint -1 -2 1", "SetSpeedUnitLabel " + label}));
    const double kept = window->LastGpsRecord().longitude;  // a copy: the record is packed
    EXPECT_EQ(kept, 114.3);
  }
}

TEST_F(RoutingTest, EachQueuedGpsRecordReachesTheMapAsItsOwnPoint) {
  // Three records queued by the engine's thread before the UI thread gets to any of them.
  std::thread engine([&] {
    for (double longitude : {114.1, 114.2, 114.3}) Post({WM_INFO_GPS, 0, 0, Gps(1, 100, 0, longitude)});
  });
  // Joining before the queue runs makes sure all three records are waiting at once. If the window
  // passed on just its latest record, the map would get 114.3 three times.
  engine.join();
  ASSERT_TRUE(RunUntil([&] { return log.received.size() == 3; }));
  const double longitudes[] = {114.1, 114.2, 114.3};
  for (std::size_t i = 0; i < 3; ++i) {
    const Message& got = log.received[i].message;
    EXPECT_EQ(log.received[i].pane, kTemplateNavigation);
    EXPECT_EQ(got.number, WM_GPS_POINT);
    EXPECT_EQ(got.wparam, 0u);
    EXPECT_EQ(got.lparam, 0);
    // The map gets the bare GPS record as payload, without the time that came with it.
    const auto* point = got.payload.Get<_tagBRINNGPSInfo_S>();
    ASSERT_NE(point, nullptr);
    // Copied first because EXPECT_EQ takes its arguments by reference, which does not work for a
    // field of a packed record.
    const double longitude = point->longitude;
    EXPECT_EQ(longitude, longitudes[i]);
  }
  const double kept = window->LastGpsRecord().longitude;
  EXPECT_EQ(kept, 114.3);
}

TEST_F(RoutingTest, StatusSensorAndEventsReachTheWindowAndTheCurves) {
  StatusInfoPayload status{};
  // The bytes 1 to 28 are all different and none is 0, so a shifted, shortened or unset copy fails
  // the comparison below.
  for (int i = 0; i < 28; ++i) status.status.bytes[i] = static_cast<std::uint8_t>(i + 1);
  Post({WM_INFO_STATUS, 0, 0, status});

  SensorInfoPayload flat{};  // a fourth value of 0: no sample
  // The first three values are not 0, so it is the fourth alone that makes this no sample.
  flat.sample = {10, 20, 30, 0, {}};
  flat.timeUs = 5;
  Post({WM_INFO_SENSOR, 0, 0, flat});
  SensorInfoPayload sample{};
  // The ends of the 16-bit range must arrive unscaled and with their signs. The time also goes on
  // in full microseconds, unlike the whole seconds of the speed curve.
  sample.sample = {-5, 32767, -32768, 100, {}};
  sample.timeUs = 1700000000123456;
  Post({WM_INFO_SENSOR, 0, 0, sample});

  EventRecord event{};
  event.code = 42;
  Post({WM_EVENT_FOUND, 0, 0, event});
  Post({WM_CONVERT_STARTED, 0, 0, {}});
  Post({WM_CLEAR_SENSOR, 0, 0, {}});
  EXPECT_EQ(CallsAfterDrain(),
            (std::vector<std::string>{"SetCurrentSample 1700000000123456 -5 32767 -32768", "AddEvent 42",
                                      "RepaintSpeedPlot", "ClearSensorSamples"}));
  EXPECT_EQ(std::memcmp(window->GetTerminalStatus().bytes, status.status.bytes, 28), 0);
  // These messages end in direct calls on the pane or in the window's own state; none is passed on
  // as a message.
  EXPECT_TRUE(log.received.empty());
}

TEST_F(RoutingTest, CommandsAndCloseThroughTheQueue) {
  window->show();
  // The same command once as a direct call and once through the queue; both must end in the same
  // message to the video area.
  window->OnCommand(32785);
  Post({WM_COMMAND, 32785, 0, {}});
  ASSERT_TRUE(RunUntil([&] { return log.received.size() == 2; }));
  for (const apptest::Received& got : log.received) {
    EXPECT_EQ(got.pane, kTemplateVideoArea);
    EXPECT_EQ(got.message.number, WM_CAPTURE_PICTURE);
    EXPECT_EQ(got.message.wparam, 0u);
    EXPECT_EQ(got.message.lparam, 0);
  }
  Post({WM_CLOSE, 0, 0, {}});
  // The close is handled only when the queue runs, so the test waits for the window to disappear
  // before it checks that the panes are gone.
  ASSERT_TRUE(RunUntil([&] { return !window->isVisible(); }));
  EXPECT_EQ(window->GetVideoArea(), nullptr);
}

}  // namespace
