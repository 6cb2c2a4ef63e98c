// Playing from the recording browser's lists as the program wires it: the real navigation pane and
// track-information pane over scripted searches, under a main window that keeps the groups and times
// it is handed and holds a play handle while a group is open. What a list chooses is the playing
// core's (tested over tables of rows); here: that each way in reaches the right list's core and that
// what the core does reaches the owner, the main window, the time page and the rows.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>

#include <filesystem>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "FilelistScript.h"
#include "PlayerTestKit.h"
#include "compat/SystemTime.h"
#include "player/DlgPaneFilelist.h"
#include "player/DlgPaneNav.h"
#include "player/DlgPaneTrackInfo.h"
#include "player/FilelistPlay.h"
#include "shell/Controls.h"
#include "shell/Messages.h"

namespace {

using namespace filelisttest;
using Lines = std::vector<std::string>;

// The main window as the lists reach it: keeps the groups, chosen times and track days in order of
// arrival; a close stops the play handle and clears the current list's highlights before the send
// returns, as the program's main window does.
class OwnerHost : public apptest::FakePaneHost {
 public:
  OwnerHost(apptest::PaneLog& log, CKestraer& playback)
      : FakePaneHost(log), log_(log), playback_(playback), receiver_([this](Message& m) { return OnMessage(m); }) {}
  MsgWindow Handle() const override { return receiver_.Handle(); }
  RecordingList* CurrentList() override { return nav ? nav->CurrentList() : nullptr; }

  CDlgPaneNav* nav = nullptr;
  Lines events;

 private:
  std::intptr_t OnMessage(Message& message) {
    switch (message.number) {
      case WM_OPEN_FILE_GROUP:
        OnOpenFileGroup(message);
        break;
      case WM_TIME_CHOSEN:
        events.push_back("time " + std::to_string(message.wparam) + " " + std::to_string(message.lparam));
        break;
      case WM_SET_TRACK_DAY:
        if (const auto* day = message.payload.Get<SYSTEMTIME>()) {
          events.push_back(QString::asprintf("day %04d-%02d-%02d", day->wYear, day->wMonth, day->wDay).toStdString());
        }
        break;
      default:
        break;
    }
    log_.received.push_back({kTemplateMainWindow, std::move(message)});
    return 1;
  }
  void OnOpenFileGroup(Message& message) {
    const auto* group = message.payload.Get<MessagePayloadType<WM_OPEN_FILE_GROUP>>();
    if (!group || !*group) {
      playback_.m_hPlay = nullptr;
      if (RecordingList* list = CurrentList()) list->ClearHighlights();
      events.push_back("close");
      return;
    }
    playback_.m_hPlay = apptest::EngineFake::Play();
    std::string line = "open " + std::to_string(message.lparam);
    for (int i = 0; i < (*group)->count; ++i) {
      line += " " + std::filesystem::path((*group)->paths[i]).filename().string() + ":" +
              std::to_string((*group)->channels[i]);
    }
    events.push_back(line);
  }

  apptest::PaneLog& log_;
  CKestraer& playback_;
  MessageReceiver receiver_;
};

// Local seconds of a clock time; the tests run under UTC, where the wall clock counted as UTC is the
// same number.
std::int64_t At(int year, int month, int day, int hour, int minute, int second) {
  return compat::UtcToUnix(SYSTEMTIME{std::uint16_t(year), std::uint16_t(month), 0, std::uint16_t(day),
                                      std::uint16_t(hour), std::uint16_t(minute), std::uint16_t(second), 0});
}

class FilelistPanePlayTest : public ::testing::Test {
 protected:
  FilelistPanePlayTest() {
    Script() = &script;
    ScriptSearches(Libraries());
    Libraries().KESTRA_OpenFile = [](const char*, const KestraPathSlot*, const std::int32_t*, HWND*, int,
                                     PasswordEntry*, int, int, PlayHandle*) { return 1; };
    ProgramSeams().map = &map;
    log.result = 1;
    // Channel 0 plays from 10:00:00 for a minute; channel 1 has a file that ended before and one that
    // starts ten seconds in. Rows in start order: b1 (0), a0 (1), b2 (2).
    script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/20240301/")};
    script.folders["/rec/20240301/"].groups = {
        Group({{"/rec/20240301/b1.avi", 1}}, 2024, 3, 1, 9, 59, 30, 20000),
        Group({{"/rec/20240301/a0.avi", 0}}, 2024, 3, 1, 10, 0, 0, 60000),
        Group({{"/rec/20240301/b2.avi", 1}}, 2024, 3, 1, 10, 0, 10, 30000)};
    // Two consecutive exported files of channel 0.
    const std::string avi = program.dir.Path() + "avi/";
    std::filesystem::create_directories(avi);
    script.folders[avi].groups = {Group({{avi + "x1.avi", 0}}, 2024, 3, 5, 9, 0, 0, 30000),
                                  Group({{avi + "x2.avi", 0}}, 2024, 3, 5, 9, 0, 30, 30000)};
    CSetting::Instance()->SetLastFolder("/rec/");
    CSetting::Instance()->SetLastAviFolder(avi);

    track = std::make_unique<CDlgPaneTrackInfo>(nullptr, host);
    nav = std::make_unique<CDlgPaneNav>(nullptr, host, track.get(), nullptr, 5);
    host.nav = nav.get();
    nav->resize(400, 600);
    nav->show();
    EXPECT_TRUE(apptest::RunUntil([&] {
      return Recordings().List()->rowCount() == 3 && !Recordings().IsBusy() && Exported().List()->rowCount() == 2 &&
             !Exported().IsBusy();
    }));
    apptest::DrainQueue();
    host.events.clear();
  }
  ~FilelistPanePlayTest() override {
    nav.reset();
    track.reset();
    program.playback.m_hPlay = nullptr;
    Script() = nullptr;
  }

  CDlgPaneFilelist& Recordings() { return nav->Recordings(); }
  CDlgPaneFilelist& Exported() { return nav->ExportedFiles(); }
  // The rows' colours: Y yellow, W white, ? none set.
  static std::string Colours(const CDlgPaneFilelist& list) {
    std::string colours;
    for (int r = 0; r < list.List()->rowCount(); ++r) {
      const std::optional<COLORREF> colour = list.List()->ItemColor(r);
      colours += !colour ? '?' : *colour == kRowYellow ? 'Y' : *colour == kRowWhite ? 'W' : '!';
    }
    return colours;
  }
  // What the events since the last call were, with everything posted on the way delivered.
  Lines Events() {
    apptest::DrainQueue();
    return std::exchange(host.events, {});
  }
  // The control bar's timer: the play position's clock to the current list.
  void Tick(std::int64_t wall) {
    ASSERT_NE(nav->CurrentList(), nullptr);
    nav->CurrentList()->ContinueAtTime(wall, 1);
  }
  void Post(CDlgPaneFilelist& list, std::uint32_t number, std::uintptr_t wparam = 0) {
    PostMessage(list.Handle(), {number, wparam, 0, {}});
  }

  apptest::ScopedPlayerProgram program;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedQueue queue_;
  SearchScript script;
  apptest::RecordingMapLayer map;
  apptest::PaneLog log;
  OwnerHost host{log, program.playback};
  std::unique_ptr<CDlgPaneTrackInfo> track;
  std::unique_ptr<CDlgPaneNav> nav;
};

TEST_F(FilelistPanePlayTest, ADoubleClickPlaysTheRowInStepAndTheTimerMovesTheOtherChannelOn) {
  // a0 plays from its start; the time page and the timeline go to its day (the page's own day, then the
  // group's start); b1 and b2 become channel 1's previous and next rows.
  emit Recordings().List()->cellDoubleClicked(1, 0);
  EXPECT_EQ(Events(), (Lines{"close", "day 2024-03-01", "day 2024-03-01", "open 1 a0.avi:0", "time 0 0"}));
  EXPECT_EQ(nav->CurrentList(), &Recordings());
  EXPECT_EQ(Colours(Recordings()), "WYW");

  // The timer at b2's start moves nothing; one second later b2 joins, its day shown again.
  Tick(At(2024, 3, 1, 10, 0, 10));
  EXPECT_EQ(Events(), Lines{});
  Tick(At(2024, 3, 1, 10, 0, 11));
  EXPECT_EQ(Events(), (Lines{"day 2024-03-01", "day 2024-03-01", "open 1 b2.avi:1"}));
  EXPECT_EQ(Colours(Recordings()), "WYY");

  // Channel 1's end, relayed by the navigation pane, frees its row.
  SendMessage(nav->Handle(), {WM_CHANNEL_ENDED, 1, 0, {}});
  EXPECT_EQ(Events(), Lines{});
  EXPECT_EQ(Colours(Recordings()), "WYW");

  // The control bar's Next: the row after the highest playing one (a0), in step from b2's start.
  Post(Recordings(), WM_NEXT_GROUP);
  EXPECT_EQ(Events(), (Lines{"close", "day 2024-03-01", "day 2024-03-01", "open 1 a0.avi:0 b2.avi:1", "time 0 1"}));
  EXPECT_EQ(Colours(Recordings()), "WYY");

  // The main window's close of the group clears the list's rows and slots.
  SendMessage(host.Handle(), {WM_OPEN_FILE_GROUP, 0, 0, {}});
  EXPECT_EQ(Events(), Lines{"close"});
  Post(Recordings(), WM_CLEAR_HIGHLIGHT);
  Tick(At(2024, 3, 1, 10, 0, 20));
  EXPECT_EQ(Events(), Lines{});
  EXPECT_EQ(Colours(Recordings()), "WWW");

  // WM_PLAY_SELECTED plays the selected row's group whole, replacing the shown one.
  Recordings().List()->selectRow(0);
  SendMessage(nav->Handle(), {WM_PLAY_SELECTED, 0, 0, {}});
  EXPECT_EQ(Events(), Lines{"open 0 b1.avi:1"});
  EXPECT_EQ(Colours(Recordings()), "YWW");
  EXPECT_EQ(Recordings().SelectedRow(), 0);
}

TEST_F(FilelistPanePlayTest, TheExportedFilesListTakesTheEndsAndTheTimerOnceItHasPlayed) {
  emit Recordings().List()->cellDoubleClicked(1, 0);
  Events();
  ASSERT_EQ(Colours(Recordings()), "WYW");

  // The exported list's double click closes the recordings' group, whose rows the close clears.
  emit Exported().List()->cellDoubleClicked(0, 0);
  EXPECT_EQ(Events(), (Lines{"close", "day 2024-03-05", "day 2024-03-05", "open 1 x1.avi:0", "time 0 0"}));
  EXPECT_EQ(nav->CurrentList(), &Exported());
  EXPECT_EQ(Colours(Recordings()), "WWW");
  EXPECT_EQ(Colours(Exported()), "YW");

  // x1 ends; the timer past x2's start opens it, without moving the time page (exported files).
  SendMessage(nav->Handle(), {WM_CHANNEL_ENDED, 0, 0, {}});
  EXPECT_EQ(Events(), Lines{});
  EXPECT_EQ(Colours(Exported()), "WW");
  Tick(At(2024, 3, 5, 9, 0, 31));
  EXPECT_EQ(Events(), Lines{"open 1 x2.avi:0"});
  EXPECT_EQ(Colours(Exported()), "WY");
  EXPECT_EQ(Colours(Recordings()), "WWW");

  // A time played from the timeline goes to the recordings list, which then takes the timer.
  SendMessage(nav->Handle(), {WM_PLAY_AT_TIME, static_cast<std::uintptr_t>(At(2024, 3, 1, 10, 0, 5)), 0, {}});
  EXPECT_EQ(Events(), (Lines{"close", "day 2024-03-01", "day 2024-03-01", "open 1 a0.avi:0", "time 5 0"}));
  EXPECT_EQ(nav->CurrentList(), &Recordings());
  EXPECT_EQ(Colours(Exported()), "WW");
  Tick(At(2024, 3, 1, 10, 0, 11));
  EXPECT_EQ(Events(), (Lines{"day 2024-03-01", "day 2024-03-01", "open 1 b2.avi:1"}));
  EXPECT_EQ(Colours(Recordings()), "WYY");
}

TEST_F(FilelistPanePlayTest, RowsThatGoTakeThePlayingSlotsWithThem) {
  emit Recordings().List()->cellDoubleClicked(1, 0);
  Events();
  // Camera 2 alone: b1 and b2 are listed again as rows 0 and 1, where a0 and b2 were noted.
  QComboBox* cameras = Recordings().findChild<QComboBox*>("ctl_1035");
  cameras->setCurrentIndex(2);
  Recordings().findChild<QPushButton*>("ctl_1025")->click();
  ASSERT_EQ(Recordings().List()->rowCount(), 2);
  Post(Recordings(), WM_CLEAR_HIGHLIGHT);
  Tick(At(2024, 3, 1, 10, 0, 11));
  EXPECT_EQ(Events(), Lines{});
  EXPECT_EQ(Colours(Recordings()), "WW");
}

}  // namespace
