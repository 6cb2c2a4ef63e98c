// The recording browser's core on scripted searches: the engine's callbacks come from the core's own
// worker, and the main window, the timeline and the track-time page are recording receivers.
#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "AppTestKit.h"
#include "FilelistScript.h"
#include "player/FilelistCore.h"
#include "player/WndChannelRecord.h"
#include "shell/Messages.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "testsupport/FileTraps.h"
#include "ui/Language.h"

namespace {

namespace fs = std::filesystem;
using namespace filelisttest;

// Keeps the texts of both kinds of box and answers a tip with 1 without waiting.
struct RecordingBox : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { texts.push_back(text); }
  int MessageTip(QWidget*, const QString& text, int) override { return texts.push_back(text), 1; }
  std::vector<QString> texts;
};

// Stands in for the folder dialog: it notes the folder the dialog would open at and returns the
// prepared answer, which is empty until a test sets it.
struct ChosenFolder : FolderChooserSeam {
  std::string ChooseFolder(QWidget*, const QString&, const std::string& start) override {
    starts.push_back(start);
    return answer;
  }
  std::string answer;
  std::vector<std::string> starts;
};

// Lets a worker callback wait until the UI thread has acted.
class Gate {
 public:
  // Called on the worker. It reports its arrival and then sleeps until Open. The open state is not
  // taken back, so a later Arrive passes straight through; a test that stops the worker twice
  // needs two gates.
  void Arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Asked again and again from RunUntil instead of waited for, because the UI thread must keep
  // serving its queue while the worker is on its way.
  bool Arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

std::string Start(const FilelistRow& row) { return row.texts[3].toStdString(); }

class FilelistCoreTest : public ::testing::Test {
 protected:
  // The configuration folder is redirected into the temporary one before the settings are loaded,
  // so the tests read and write their own Ostrel.ini. The script pointer is set before the
  // scripted searches are installed, as they read it.
  FilelistCoreTest() : config_("XDG_CONFIG_HOME", (dir_.Path() + "config").c_str()) {
    Script() = &script;
    ScriptSearches(Libraries());
    CSetting::Instance()->Load({"Ostrel"});
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    ProgramSeams().messageBox = &box;
    ProgramSeams().folderChooser = &chooser;
  }
  ~FilelistCoreTest() override {
    // The lists go first, while the script, the settings, the language and the receivers they use
    // are still there.
    lists_.clear();
    Script() = nullptr;
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }

  // Builds a list whose links all end in this fixture, and starts it. The fixture owns it; the
  // reference stays good when further lists are made and ends with lists_.clear(). WaitPasses asks
  // the list made last whether it is busy.
  CFilelistCore& Make(int exported = 0) {
    FilelistLinks links;
    links.mainWindow = main_.Handle();
    links.timeline = timeline_.Handle();
    links.trackTime = trackTime_.Handle();
    links.setDays = [this](std::vector<DayRecord> days) {
      setDays.push_back(days);
      log.push_back("SetDays " + std::to_string(days.size()));
    };
    links.addRecordDay = [this](const FoundFileRecord&) { log.push_back("AddRecordDay"); };
    // Runs on the worker, not on the UI thread, so a test may hold it at a gate. Without a
    // readInfo of the test's own the answer is 0.
    links.readInfoFrames = [this](const FoundFileRecord& r, TerminalInfo* t) { return readInfo ? readInfo(r, t) : 0; };
    links.changed = [this](const char* what) { log.push_back(std::string("changed ") + what); };
    lists_.push_back(std::make_unique<CFilelistCore>(exported, std::move(links)));
    lists_.back()->Start();
    return *lists_.back();
  }
  // Waits until `count` information passes have ended and the UI thread has taken what followed.
  void WaitPasses(int count) {
    // The count is a total for the fixture, not for one search: a folder search with its day
    // search adds two, so successive waits ask for 2, 4, 6. The passes of several lists add up in
    // the same total.
    ASSERT_TRUE(apptest::RunUntil([&] { return passesEnded >= count && !lists_.back()->IsBusy(); }));
    apptest::DrainQueue();
  }
  // Lets the worker turn a few times without anything to do.
  void Idle() {
    const int before = passesEnded;
    // The condition is never true, so the queue is served for the full time; a search started by
    // mistake would raise the pass count.
    apptest::RunUntil([] { return false; }, 200);
    EXPECT_EQ(passesEnded, before);
  }
  int Count(const std::string& line) { return static_cast<int>(std::count(log.begin(), log.end(), line)); }
  std::vector<std::string> RowStarts(const CFilelistCore& list) {
    std::vector<std::string> starts;
    for (const FilelistRow& row : list.Rows()) starts.push_back(Start(row));
    return starts;
  }

  // Declared before config_, whose initializer takes this folder's path.
  apptest::TempDir dir_;
  apptest::ScopedEnv config_;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedSeams seams_;
  apptest::ScopedQueue queue_;
  SearchScript script;
  RecordingBox box;
  ChosenFolder chooser;
  std::vector<std::string> log;  // UI thread, in arrival order
  std::vector<std::vector<DayRecord>> setDays;
  std::function<int(const FoundFileRecord&, TerminalInfo*)> readInfo;
  std::function<void(Message&)> onMain;
  // The main window's answer to WM_RESET_TIMEBAR; 0 makes the list give up the search.
  std::intptr_t resetAnswer = 1;
  int passesEnded = 0;
  // The message is logged before onMain sees it and counted after, so a hook finds its own message
  // as the last line of the log and the pass not yet ended.
  MessageReceiver main_{[this](Message& m) -> std::intptr_t {
    log.push_back(std::to_string(m.number) + " " + std::to_string(m.wparam) + " " + std::to_string(m.lparam));
    if (onMain) onMain(m);
    if (m.number == WM_INFO_PASS_STATE && m.wparam == 1) ++passesEnded;
    return m.number == WM_RESET_TIMEBAR ? resetAnswer : 0;
  }};
  MessageReceiver timeline_{[this](Message& m) -> std::intptr_t {
    log.push_back("timeline " + std::to_string(m.number) + " " + std::to_string(m.wparam));
    return 0;
  }};
  MessageReceiver trackTime_{[this](Message& m) -> std::intptr_t {
    log.push_back("track " + std::to_string(m.number) + " " + std::to_string(m.wparam) + " " +
                  std::to_string(m.lparam));
    return 0;
  }};
  std::vector<std::unique_ptr<CFilelistCore>> lists_;
};

// One folder with one day folder of one group: two passes, a folder search and its day.
void OneDayFolder(SearchScript& script, const std::string& root) {
  script.folders[root].days = {Day(2024, 3, 1, root + "20240301/")};
  script.folders[root + "20240301/"].groups = {Group({{root + "20240301/a.avi", 0}}, 2024, 3, 1, 10, 0, 0)};
}

TEST_F(FilelistCoreTest, AFolderIsSearchedOnceUntilRefreshOrAnotherOne) {
  OneDayFolder(script, "/rec/");
  OneDayFolder(script, "/other/");
  CFilelistCore& list = Make();
  Idle();
  EXPECT_TRUE(script.Calls().empty()) << "an empty path starts no search";

  list.SetFolderPath("/rec/");
  WaitPasses(2);
  // The folder search looks for files in the folder itself, then for day folders there and under
  // video/ and alarm/. The day search then goes to the day folder alone, since no file of that day
  // lay directly in /rec/.
  const std::vector<std::string> searched = {"CheckFolder /rec/ 0 0",
                                             "SearchFile /rec/ libbrinn_zuv.so",
                                             "SearchDay /rec/ libchecked.so",
                                             "SearchDay /rec/video/ libchecked.so",
                                             "SearchDay /rec/alarm/ libchecked.so",
                                             "SearchFile /rec/20240301/ libbrinn_zuv.so",
                                             "SearchEvent /rec/20240301/ libbrinn_zuv.so"};
  EXPECT_EQ(script.Calls(), searched);
  EXPECT_EQ(list.FolderText(), "/rec/");
  EXPECT_EQ(CSetting::Instance()->GetLastFolder(), "/rec/");

  list.SetFolderPath("/rec/");
  Idle();
  // Counting the calls is enough here: one more search would add at least its CheckFolder.
  EXPECT_EQ(script.Calls().size(), searched.size()) << "the same folder again";

  // Refresh searches again, without writing the folder into the settings file that holds it already
  // (a write replaces the file, or at least its time).
  const std::string ini = dir_.Path() + "config/ostrel/Ostrel.ini";
  struct stat before {};
  ASSERT_EQ(::stat(ini.c_str(), &before), 0);
  list.OnRefresh();
  WaitPasses(4);
  EXPECT_EQ(script.Calls().size(), 2 * searched.size());
  struct stat after {};
  ASSERT_EQ(::stat(ini.c_str(), &after), 0);
  EXPECT_TRUE(after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
      << "the last folder is written only when the file holds another";

  // Browse starts at the last searched folder; its choice is searched from its first day on.
  chooser.answer = "/other";
  // The answer has no separator at its end. The engine is given "/other/", while the shown text
  // and the setting keep the folder as it was chosen.
  list.OnBrowse(nullptr);
  EXPECT_EQ(chooser.starts, std::vector<std::string>{"/rec/"});
  WaitPasses(6);
  // Two searches of 7 calls came before, so index 14 is the first call of the third.
  EXPECT_EQ(script.Calls()[2 * searched.size()], "CheckFolder /other/ 0 0");
  EXPECT_EQ(list.FolderText(), "/other");
  EXPECT_EQ(CSetting::Instance()->GetLastFolder(), "/other");
}

// Another copy of the program stores its own last folder while this one shows "/rec/": choosing "/rec/"
// again, or refreshing it, stores it again, so that the next start opens the folder chosen last.
TEST_F(FilelistCoreTest, TheFolderChosenLastIsStoredAlsoWhereThisRunHeldItAlready) {
  OneDayFolder(script, "/rec/");
  const std::string ini = dir_.Path() + "config/ostrel/Ostrel.ini";
  // The pass count is not reset between the two lists: the first ends at 4 and the second waits
  // for 6 and 8.
  int passes = 0;
  for (const int exported : {0, 1}) {
    // The two kinds of list keep their folders under separate keys, so both must store theirs
    // again.
    const char* key = exported ? "LAST_AVI_FOLDER" : "LAST_FOLDER";
    SCOPED_TRACE(key);
    CFilelistCore& list = Make(exported);
    list.SetFolderPath("/rec/");
    WaitPasses(passes += 2);
    ASSERT_EQ(apptest::Crudini(ini, "CONFIG", key), "/rec/");
    for (const bool refresh : {false, true}) {
      // An outside program changes the file, so the settings held in memory still say "/rec/" and
      // comparing with them alone would skip the write.
      ASSERT_EQ(testsupport::RunProgram({"crudini", "--set", ini, "CONFIG", key, "/other/"}), 0);
      if (refresh) {
        list.OnRefresh();
        WaitPasses(passes += 2);
      } else {
        chooser.answer = "/rec/";
        // No wait follows: the key must be in the file by the time OnBrowse returns.
        list.OnBrowse(nullptr);
      }
      EXPECT_EQ(apptest::Crudini(ini, "CONFIG", key), "/rec/") << (refresh ? "refresh" : "browse");
    }
    lists_.clear();
  }
}

TEST_F(FilelistCoreTest, ADateInTheFolderAndInADayFolderIsOneDayOfTwoRecords) {
  // The folder holds files of both days itself; 03-01 also has a day folder, 03-02 one under video/.
  script.folders["/rec/"].groups = {Group({{"/rec/a0301.avi", 0}}, 2024, 3, 1, 9, 0, 0),
                                    Group({{"/rec/c0302.avi", 1}}, 2024, 3, 2, 8, 0, 0)};
  // This date now comes from two sources, a file in /rec/ and a day folder. The day box must show
  // it once, but searching it must visit both places.
  script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/20240301/")};
  script.folders["/rec/video/"].days = {Day(2024, 3, 2, "/rec/video/20240302/")};
  script.folders["/rec/20240301/"].groups = {Group({{"/rec/20240301/e.avi", 0}}, 2024, 3, 1, 11, 0, 0)};
  script.folders["/rec/video/20240302/"].groups = {Group({{"/rec/video/20240302/d.avi", 0}}, 2024, 3, 2, 7, 0, 0)};
  script.folders["/rec/video/20240302/"].events = {EventRecord{{2024, 3, 0, 2, 7, 0, 1, 0}, 1, 5, {}},
                                                   EventRecord{{2024, 3, 0, 2, 7, 0, 2, 0}, 2, 6, {}}};
  CFilelistCore& list = Make();
  list.SetFolderPath("/rec/");
  WaitPasses(2);

  EXPECT_EQ(list.DayTexts(), (std::vector<std::string>{"2024-03-01", "2024-03-02"}));
  EXPECT_EQ(list.DaySelection(), 1) << "the latest day";
  EXPECT_EQ(list.FilterDate(), (PickedDate{2024, 3, 2}));
  // Four records stand for two dates. Those made from files in the folder carry its path without a
  // separator; those of day folders keep the path as the engine gave it. The records from files
  // come first.
  ASSERT_EQ(setDays.size(), 1u);
  const std::vector<DayRecord>& days = setDays[0];
  ASSERT_EQ(days.size(), 4u);
  EXPECT_STREQ(days[0].path, "/rec");
  EXPECT_STREQ(days[1].path, "/rec");
  EXPECT_STREQ(days[2].path, "/rec/20240301/");
  EXPECT_STREQ(days[3].path, "/rec/video/20240302/");
  // The folder under its date filter (phase 3) first, then the day folder (phase 4).
  EXPECT_EQ(RowStarts(list), (std::vector<std::string>{"2024-03-02 08:00:00", "2024-03-02 07:00:00"}));
  // One message for each of the two events of the selected day.
  EXPECT_EQ(Count(std::to_string(WM_EVENT_FOUND) + " 0 0"), 2);
  // The date travels as the year in wparam and month and day packed in lparam: 3 | (2 << 16) is
  // 131075.
  EXPECT_EQ(Count("track " + std::to_string(WM_DAY_SELECTED) + " 2024 " + std::to_string(3 | (2 << 16))), 1);

  list.OnDaySelChange(0);
  EXPECT_EQ(list.FilterDate(), (PickedDate{2024, 3, 1}));
  // Choosing another day starts a day search alone, so one pass is added instead of two. The
  // filter date above has changed already, before that search ends.
  WaitPasses(3);
  // The rows are in the order of the search, the folder's own file first. For 03-02 this put 08:00
  // above 07:00; the rows are not sorted by time here.
  EXPECT_EQ(RowStarts(list), (std::vector<std::string>{"2024-03-01 09:00:00", "2024-03-01 11:00:00"}));
  const std::vector<std::string> calls = script.Calls();
  const std::vector<std::string> daySearch(calls.end() - 4, calls.end());
  EXPECT_EQ(daySearch, (std::vector<std::string>{"SearchFile /rec/ libbrinn_zuv.so", "SearchEvent /rec/ libbrinn_zuv.so",
                                                 "SearchFile /rec/20240301/ libbrinn_zuv.so",
                                                 "SearchEvent /rec/20240301/ libbrinn_zuv.so"}));
}

TEST_F(FilelistCoreTest, RowsShowTheTableColumnsAndShareTheirGroup) {
  OneDayFolder(script, "/rec/");
  // Two groups with three files give three rows. The first group has 61500 ms, shown as "61 s"
  // with the rest cut off, and type 1, shown as Alarm; channels are shown counted from 1.
  script.folders["/rec/20240301/"].groups = {
      Group({{"/rec/20240301/a1.avi", 0}, {"/rec/20240301/a2.avi", 2}}, 2024, 3, 1, 10, 0, 5, 61500, 1),
      Group({{"/rec/20240301/b.avi", 1}}, 2024, 3, 1, 10, 5, 0, 2000, 0)};
  CFilelistCore& list = Make();
  list.SetFolderPath("/rec/");
  WaitPasses(2);
  ASSERT_EQ(list.Rows().size(), 3u);
  const auto& rows = list.Rows();
  const std::array<QString, 6> first = {"1", "", "Camera 1", "2024-03-01 10:00:05", "61 s", "Alarm"};
  EXPECT_EQ(rows[0].texts, first);
  EXPECT_EQ(rows[1].texts[2], "Camera 3");
  EXPECT_EQ(rows[2].texts[5], "Normal");
  // The pointers are compared, not the contents: the two files of the first group point at one
  // record, and the next group has its own.
  EXPECT_EQ(rows[0].record, rows[1].record);
  EXPECT_NE(rows[1].record, rows[2].record);
  // Row 1 is the second file of its group, row 2 begins a new group, and row 3 lies behind the
  // last row, which gives -1.
  EXPECT_EQ(list.GetFileIndexInGroup(1), 1);
  EXPECT_EQ(list.GetFileIndexInGroup(2), 0);
  EXPECT_EQ(list.GetFileIndexInGroup(3), -1);
  EXPECT_EQ(rows[0].colour, kRowWhite);
  // Told once for a group, not once for a row: two calls for three rows.
  EXPECT_EQ(Count("AddRecordDay"), 2);
}

TEST_F(FilelistCoreTest, TheChannelHintFollowsTheHighestChannel) {
  // Channels count from 0, so channel 3 still fits the 4 rows the timeline starts with. Channel 4
  // raises the hint to 8 and channel 5 then changes nothing, hence one message. Channel 12 does
  // not raise it above 8.
  struct Case {
    std::vector<int> channels;
    int hint;
    int told;  // how often the timeline was told
  } cases[] = {{{0, 3}, 4, 0}, {{4, 5}, 8, 1}, {{12}, 8, 1}};
  for (const Case& c : cases) {
    SearchScript fresh;
    Script() = &fresh;
    fresh.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/d/")};
    for (int channel : c.channels) {
      fresh.folders["/rec/d/"].groups.push_back(
          Group({{"/rec/d/" + std::to_string(channel) + ".avi", channel}}, 2024, 3, 1, 10, channel, 0));
    }
    log.clear();
    // Reset with the log, so that the waits and counts below start afresh for this case's list.
    passesEnded = 0;
    CFilelistCore& list = Make();
    list.SetFolderPath("/rec/");
    WaitPasses(2);
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(list.ChannelHint(), c.hint);
    EXPECT_EQ(list.Rows().size(), c.channels.size()) << "every channel is listed";
    EXPECT_EQ(Count("timeline " + std::to_string(kMsgTimelineRows) + " 8"), c.told);
    // Clearing for the next search brings it back to 4 (the timeline keeps its rows).
    fresh.folders["/rec/d/"].groups.clear();
    list.OnRefresh();
    WaitPasses(4);
    EXPECT_EQ(list.ChannelHint(), 4);
    // The list must be gone before its script is: fresh ends with this turn of the loop, and the
    // pointer goes back to the fixture's script.
    lists_.clear();
    Script() = &script;
  }
}

TEST_F(FilelistCoreTest, GroupsOfOneStartSecondKeepTheirArrivalOrder) {
  script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/d/")};
  // The first two start in the same second, at 900 and 100 ms, and the later one arrives first.
  // The lengths of 1, 2 and 3 s tell the groups apart, as the shown start times cannot.
  script.folders["/rec/d/"].groups = {Group({{"/rec/d/late.avi", 0}}, 2024, 3, 1, 10, 0, 5, 1000, 0, 900),
                                      Group({{"/rec/d/early.avi", 0}}, 2024, 3, 1, 10, 0, 5, 2000, 0, 100),
                                      Group({{"/rec/d/before.avi", 0}}, 2024, 3, 1, 10, 0, 4, 3000)};
  CFilelistCore& list = Make();
  list.SetFolderPath("/rec/");
  WaitPasses(2);
  list.OnApplyFilter(FilelistFilter{2024, 3, 1});  // the whole day, from the sorted store
  std::vector<QString> lengths;
  for (const FilelistRow& row : list.Rows()) lengths.push_back(row.texts[4]);
  // Second 4 comes first. Within second 5 the arrival order stays, although sorting by
  // milliseconds would put the 2 s group before the 1 s group.
  EXPECT_EQ(lengths, (std::vector<QString>{"3 s", "1 s", "2 s"}));
}

TEST_F(FilelistCoreTest, StopEndsTheSearchAtTheNextCallback) {
  script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/d1/"), Day(2024, 3, 2, "/rec/d2/"), Day(2024, 3, 3, "/rec/d3/")};
  for (int i = 0; i < 5; ++i) {
    // The groups are in the last of the three days because the latest day is the one searched
    // after the folder search.
    script.folders["/rec/d3/"].groups.push_back(
        Group({{"/rec/d3/" + std::to_string(i) + ".avi", 0}}, 2024, 3, 3, 10, i, 0));
  }
  Gate gate;
  script.beforeFile = [&](int n) {
    // Holds the worker before the third file is handed over, with two groups already delivered.
    if (n == 3) gate.Arrive();
  };
  CFilelistCore& list = Make();
  list.SetFolderPath("/rec/");
  ASSERT_TRUE(apptest::RunUntil([&] { return gate.Arrived(); }));
  // Takes in what the worker sent before it stopped, so the captions and states below are those of
  // a running search.
  apptest::DrainQueue();
  EXPECT_EQ(list.BrowseCaption(), kTextStop);
  EXPECT_FALSE(list.IsEnabled(kCtlDayBox));
  EXPECT_FALSE(list.IsEnabled(kCtlApplyFilter));
  // The button is disabled and its caption changed at once, while the worker still stands at the
  // gate; it is enabled again when the search has ended.
  list.OnBrowse(nullptr);
  EXPECT_FALSE(list.IsEnabled(kCtlBrowse));
  EXPECT_EQ(list.BrowseCaption(), kTextBrowse);
  EXPECT_TRUE(chooser.starts.empty()) << "Browse while busy is Stop";
  gate.Open();
  WaitPasses(2);
  // The stop is the callback's answer to the engine, given for the file that was held, so that
  // file is not listed.
  EXPECT_EQ(script.Stops(), std::vector<std::string>{"file:stop"});
  EXPECT_EQ(list.Rows().size(), 2u) << "the third group came after Stop";
  EXPECT_TRUE(list.IsEnabled(kCtlBrowse));

  // A day search stopped in its second day callback.
  SearchScript days;
  days.folders["/new/"].days = {Day(2024, 4, 1, "/new/a/"), Day(2024, 4, 2, "/new/b/"), Day(2024, 4, 3, "/new/c/")};
  Gate dayGate;
  // A gate of its own, since the first one is open and would let the worker through.
  days.beforeDay = [&](int n) {
    if (n == 2) dayGate.Arrive();
  };
  Script() = &days;
  list.SetFolderPath("/new/");
  ASSERT_TRUE(apptest::RunUntil([&] { return dayGate.Arrived(); }));
  list.OnBrowse(nullptr);
  dayGate.Open();
  // A stopped folder search still brings two passes to their end, so the total goes from 2 to 4.
  WaitPasses(4);
  EXPECT_EQ(days.Stops(), std::vector<std::string>{"day:stop"});
  // The day handed over before the stop stays; the one that was held is dropped.
  EXPECT_EQ(list.DayTexts(), std::vector<std::string>{"2024-04-01"});
  // The local script ends before the fixture's destructor clears the lists, so the pointer must
  // leave it here.
  Script() = &script;
}

TEST_F(FilelistCoreTest, ARefusedFolderOrTimebarListsNothing) {
  // A check result other than 0 refuses the folder. The search then ends after its first pass,
  // without asking for files or days.
  script.folders["/bad/"].check = 1;
  OneDayFolder(script, "/rec/");
  CFilelistCore& list = Make();
  list.SetFolderPath("/bad/");
  WaitPasses(1);
  EXPECT_TRUE(list.DayTexts().empty());
  EXPECT_TRUE(list.Rows().empty());
  EXPECT_EQ(list.DaySelection(), -1);
  EXPECT_EQ(script.Calls(), std::vector<std::string>{"CheckFolder /bad/ 0 0"});

  // From here the main window refuses. One pass still ends, but not even CheckFolder is called, so
  // the count stays at the one call for /bad/.
  resetAnswer = 0;
  list.SetFolderPath("/rec/");
  WaitPasses(2);
  EXPECT_EQ(script.Calls().size(), 1u) << "a timebar that answers 0 stops the search before the engine";
  EXPECT_TRUE(list.DayTexts().empty());
  EXPECT_TRUE(box.texts.empty());
}

TEST_F(FilelistCoreTest, TheFilterListsByTimeTypeAndCamera) {
  script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/d/")};
  script.folders["/rec/d/"].groups = {
      Group({{"/rec/d/a0.avi", 0}, {"/rec/d/a2.avi", 2}}, 2024, 3, 1, 8, 0, 0, 1000, 0),
      Group({{"/rec/d/b1.avi", 1}}, 2024, 3, 1, 9, 30, 0, 1000, 1),
      Group({{"/rec/d/c2.avi", 2}, {"/rec/d/c3.avi", 3}}, 2024, 3, 1, 9, 30, 1, 1000, 1)};
  // Two lists over the same scripted folder, one for recordings and one for exported files, so
  // that each filter can be compared on both.
  CFilelistCore& recordings = Make();
  recordings.SetFolderPath("/rec/");
  WaitPasses(2);
  CFilelistCore& exported = Make(1);
  exported.SetFolderPath("/rec/");
  WaitPasses(4);

  const std::vector<std::string> all = {"08:00:00", "08:00:00", "09:30:00", "09:30:01", "09:30:01"};
  struct Case {
    const char* name;
    // Date, begin, end, type and camera. Type 0 is normal, 1 alarm and 2 either; camera 2 is the
    // channel shown as Camera 3. Both ends of the time count, so 9:30:00 to 9:30:00 finds that
    // second but not 9:30:01. A begin of -1 reaches back to the start of the day, while an invalid
    // date lists nothing.
    FilelistFilter filter;
    std::vector<std::string> recordings;  // the rows' start times
    // For "normal, camera 3" this adds 09:30:01: that group is an alarm, which the recordings list
    // leaves out.
    std::vector<std::string> exported;    // the type filter does not apply
  } cases[] = {
      {"whole day", {2024, 3, 1}, all, all},
      {"to the second", {2024, 3, 1, 9, 30, 0, 9, 30, 0}, {"09:30:00"}, {"09:30:00"}},
      {"invalid begin", {2024, 3, 1, -1, -1, -1, 9, 0, 0}, {"08:00:00", "08:00:00"}, {"08:00:00", "08:00:00"}},
      {"other day", {2024, 3, 2}, {}, {}},
      {"invalid date", {-1, -1, -1}, {}, {}},
      {"alarm", {2024, 3, 1, 0, 0, 0, 23, 59, 59, 1}, {"09:30:00", "09:30:01", "09:30:01"}, all},
      {"normal, camera 3", {2024, 3, 1, 0, 0, 0, 23, 59, 59, 0, 2}, {"08:00:00"}, {"08:00:00", "09:30:01"}},
      {"camera 3", {2024, 3, 1, 0, 0, 0, 23, 59, 59, 2, 2}, {"08:00:00", "09:30:01"}, {"08:00:00", "09:30:01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (CFilelistCore* list : {&recordings, &exported}) {
      list->OnApplyFilter(c.filter);
      std::vector<std::string> times;
      // The first 11 characters are the date and the space behind it.
      for (const FilelistRow& row : list->Rows()) times.push_back(Start(row).substr(11));
      EXPECT_EQ(times, list->Exported() ? c.exported : c.recordings) << "list " << list->Exported();
    }
  }
  // Camera value 2 keeps one row per group, holding that channel's file.
  recordings.OnApplyFilter({2024, 3, 1, 0, 0, 0, 23, 59, 59, 2, 2});
  ASSERT_EQ(recordings.Rows().size(), 2u);
  for (const FilelistRow& row : recordings.Rows()) {
    EXPECT_EQ(row.record->group.count, 1);
    EXPECT_EQ(row.record->group.channels[0], 2);
    EXPECT_TRUE(std::string(row.record->group.paths[0]).ends_with("2.avi"));
  }
}

TEST_F(FilelistCoreTest, TheInformationPassWritesEachGroupsResultOnTheUiThread) {
  script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/d/")};
  for (int i = 0; i < 4; ++i) {
    script.folders["/rec/d/"].groups.push_back(
        Group({{"/rec/d/" + std::to_string(i) + "a.avi", 0}, {"/rec/d/" + std::to_string(i) + "b.avi", 1}}, 2024, 3,
              1, 10, i, 0));
  }
  // Atomic because the worker counts and the test's thread reads.
  std::atomic<int> read{0};
  readInfo = [&](const FoundFileRecord& record, TerminalInfo* terminal) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(terminal);
    // Numbers the bytes, so that the values found in the record later tell which part of the
    // terminal data was copied.
    for (int b = 0; b < 100; ++b) bytes[b] = static_cast<std::uint8_t>(b);
    ++read;
    // Group i starts at minute i, so groups 1 and 3 answer 1 and the others 0.
    return record.group.start.wMinute % 2 ? 1 : 0;
  };
  CFilelistCore& list = Make();
  list.SetFolderPath("/rec/");
  WaitPasses(2);
  EXPECT_EQ(read, 4) << "one read per group, not per row";
  ASSERT_EQ(list.Rows().size(), 8u);
  // Steps by two because the two rows of a group share one record.
  for (std::size_t r = 0; r < 8; r += 2) {
    const FoundFileRecord& record = *list.Rows()[r].record;
    // The answer of the read is kept in byte 259 of the group's first path: with r = 2 it is group
    // 1, which gives 1.
    EXPECT_EQ(record.group.paths[0][259], r / 2 % 2 ? 1 : 0);
    // Twenty bytes are taken from offset 40 of the terminal data, giving 40 to 59; the byte behind
    // them is 0.
    for (int b = 0; b < 20; ++b) EXPECT_EQ(record.extension[b], 40 + b);
    EXPECT_EQ(record.extension[20], 0);
  }
  // The day search's pass: (0, 0) before its reads, (1, 0) after them.
  const std::string begin = std::to_string(WM_INFO_PASS_STATE) + " 0 0";
  const std::string end = std::to_string(WM_INFO_PASS_STATE) + " 1 0";
  const auto lastBegin = std::find(log.rbegin(), log.rend(), begin);
  const auto lastEnd = std::find(log.rbegin(), log.rend(), end);
  // Both searches run from the end of the log, so the smaller distance is the later message: the
  // end must lie nearer.
  EXPECT_LT(lastEnd - log.rbegin(), lastBegin - log.rbegin());

  // Stop during the pass ends it after the current group; the rows stay.
  Gate gate;
  read = 0;
  readInfo = [&](const FoundFileRecord&, TerminalInfo*) {
    // Holds the worker inside the read of the second of four groups.
    if (++read == 2) gate.Arrive();
    return 0;
  };
  list.OnRefresh();
  ASSERT_TRUE(apptest::RunUntil([&] { return gate.Arrived(); }));
  list.OnBrowse(nullptr);
  gate.Open();
  WaitPasses(4);
  // The held read is finished, and the third and fourth groups are not read.
  EXPECT_EQ(read, 2);
  EXPECT_EQ(list.Rows().size(), 8u);
}

TEST_F(FilelistCoreTest, TheUiHearsOfEachSearchInOrder) {
  OneDayFolder(script, "/rec/");
  CFilelistCore& list = Make();
  std::vector<std::size_t> rowsAtClear;
  std::vector<int> selectedWhileBusy;
  onMain = [&](Message& m) {
    // Counts the rows while the list is still inside this message, which shows whether they are
    // cleared before or after it.
    if (m.number == WM_FILE_INFO_READY) rowsAtClear.push_back(list.Rows().size());
    if (m.number == WM_RESET_TIMEBAR) {
      // Busy: the day choice from the calendar selects nothing.
      Message select{WM_SELECT_DAY, 2024, 3 | (1 << 16), {}};
      // Sent from inside the main window's answer, so it reaches the list in the middle of a
      // search. It names 2024-03-01, the very day that would otherwise be selected.
      SendMessage(list.Handle(), std::move(select));
      selectedWhileBusy.push_back(list.DaySelection());
    }
  };
  list.SetFolderPath("/rec/");
  WaitPasses(2);
  // The folder search had no day selected, its day search the day it found.
  EXPECT_EQ(selectedWhileBusy, (std::vector<int>{-1, 0}));
  const std::string reset = std::to_string(WM_RESET_TIMEBAR) + " 0 0";
  // Folder search: the timebar before its day text; day search: before its days and rows.
  const auto firstReset = std::find(log.begin(), log.end(), reset);
  // The search starts at the first reset, so a day text announced only before it would not count.
  const auto firstDays = std::find(firstReset, log.end(), "changed days");
  EXPECT_NE(firstDays, log.end());
  const auto dayReset = std::find(firstReset + 1, log.end(), reset);
  ASSERT_NE(dayReset, log.end());
  EXPECT_NE(std::find(dayReset, log.end(), "SetDays 1"), log.end());
  // Between the two resets lies the folder search alone; neither days nor rows may be handed on
  // there.
  EXPECT_EQ(std::find(firstReset, dayReset, "SetDays 1"), dayReset);
  EXPECT_EQ(std::find(firstReset, dayReset, "AddRecordDay"), dayReset);

  // The next search clears rows that are still shown when the main window answers.
  list.OnRefresh();
  WaitPasses(4);
  ASSERT_GE(rowsAtClear.size(), 3u);
  // The first search gave entries 0 and 1, for its folder and its day. Entry 2 is the refresh,
  // with the one old row still in place.
  EXPECT_EQ(rowsAtClear[2], 1u);
}

TEST_F(FilelistCoreTest, LongPathsAreRefusedNotCut) {
  // 258 characters and the separator: searched; one more: refused.
  const std::string fits = "/" + std::string(257, 'f');
  const std::string tooLong = "/" + std::string(258, 'g');
  script.folders[fits + "/"].days = {Day(2024, 3, 1, "/d/")};
  // The second path is 3 + 251 = 254 bytes and is taken. In the third group the second path has
  // 255, so the group is left out whole, its short first file included.
  script.folders["/d/"].groups = {Group({{"/d/ok.avi", 0}}, 2024, 3, 1, 10, 0, 0),
                                  Group({{"/d/" + std::string(251, 'x'), 0}}, 2024, 3, 1, 10, 1, 0),
                                  Group({{"/d/ok2.avi", 0}, {"/d/" + std::string(252, 'y'), 1}}, 2024, 3, 1, 10, 2, 0)};
  CFilelistCore& list = Make();
  list.SetFolderPath(fits);
  WaitPasses(2);
  EXPECT_EQ(script.Calls()[0], "CheckFolder " + fits + "/ 0 0");
  EXPECT_EQ(RowStarts(list), (std::vector<std::string>{"2024-03-01 10:00:00", "2024-03-01 10:01:00"}))
      << "a path of 254 bytes fits, a group with one of 255 is skipped";

  list.SetFolderPath(tooLong);
  // The refusal still ends one pass, so the total goes from 2 to 3.
  WaitPasses(3);
  EXPECT_EQ(box.texts, std::vector<QString>{CLanguage::GetInstance()->GetString(kTextPathTooLong)});
  // Looks through the calls for any beginning of the refused name, as a shortened path would still
  // contain it.
  for (const std::string& call : script.Calls()) EXPECT_EQ(call.find("/ggg"), std::string::npos) << call;
}

TEST(FileRemark, TheFirst64BytesAsWholeCharacters) {
  apptest::TempDir dir;
  const std::string nine = "\xE4\xB9\x9D";  // a three-byte character
  struct Case {
    const char* name;
    // Three bytes behind 62 letters make 65, so the character would be split at 64 and is dropped
    // whole, leaving 62. Bytes that are not UTF-8 are read as GBK and returned as UTF-8; there too
    // a half character at the limit is dropped. The text with a zero inside is given its length of
    // 5, or it would end at the zero before it reached the file.
    std::string bytes;
    std::string remark;
  } cases[] = {
      {"short", "drive to depot", "drive to depot"},
      {"cut ascii", std::string(70, 'a'), std::string(64, 'a')},
      {"cut character", std::string(62, 'a') + nine + "b", std::string(62, 'a')},
      {"GBK", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"GBK cut", std::string(63, 'a') + "\xC4\xE3", std::string(63, 'a')},
      {"zero ends it", std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + c.name + ".avi";
    // The remark's file is the recording's full name with .txt added. The stream is a temporary,
    // so the file is written and closed before the next line reads it.
    std::ofstream(path + ".txt", std::ios::binary) << c.bytes;
    EXPECT_EQ(ReadFileRemark(path), c.remark);
  }
  EXPECT_EQ(ReadFileRemark(dir.Path() + "missing.avi"), "");
  // A FIFO where the remark should be is no remark; the browser's worker must not wait on it.
  const std::string fifo = dir.Path() + "fifo.avi";
  // Opening a FIFO for reading normally waits until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(::mkfifo((fifo + ".txt").c_str(), 0600), 0);
  // A value that ReadFileRemark would have to replace, so the empty text below proves that it
  // returned.
  std::string remark = "unset";
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo + ".txt", std::chrono::seconds(5),
                                         [&] { remark = ReadFileRemark(fifo); }));
  EXPECT_EQ(remark, "");
}

TEST_F(FilelistCoreTest, TheExportedFilesListShowsRemarksAndKeepsItsOwnFolder) {
  const std::string root = dir_.Path() + "out/";
  // This folder is a real one: the searches are scripted, but the remarks are read from the disk.
  fs::create_directories(root);
  std::ofstream(root + "a.avi.txt") << "Delivery north";
  CFilelistCore& list = Make(1);
  // A day folder that is the folder itself.
  SearchScript exportedScript;
  exportedScript.folders[root].days = {Day(2024, 3, 1, root)};
  Script() = &exportedScript;
  // The first group is an alarm. In this list the last column shows its remark instead of the
  // type, and stays empty for b.avi, which has no remark file.
  std::vector<FileGroupInfo> groups = {Group({{root + "a.avi", 0}}, 2024, 3, 1, 10, 0, 0, 1000, 1),
                                       Group({{root + "b.avi", 0}}, 2024, 3, 1, 11, 0, 0)};
  list.SetFolderPath(root);
  // The folder search reports no groups in phase 1; the day search reports both.
  exportedScript.beforeDay = [&](int) { exportedScript.folders[root].groups = groups; };
  WaitPasses(2);
  ASSERT_EQ(list.Rows().size(), 2u);
  EXPECT_EQ(list.Rows()[0].texts[5], "Delivery north");
  EXPECT_EQ(list.Rows()[1].texts[5], "");
  // A list of exported files does not report its days through addRecordDay, unlike the list of
  // recordings.
  EXPECT_EQ(Count("AddRecordDay"), 0);
  EXPECT_EQ(CSetting::Instance()->GetLastAviFolder(), root);
  // The folder of the recordings list stays untouched, here still empty.
  EXPECT_EQ(CSetting::Instance()->GetLastFolder(), "");
  // The list outlives the local script, so the pointer goes back before the function ends.
  Script() = &script;
}

}  // namespace
