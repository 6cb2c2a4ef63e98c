// The recording browser's core over the real engine and reader plug-in, on folders made by mkrec.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <QComboBox>

#include <sys/stat.h>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "player/DlgPaneFilelist.h"
#include "player/FilelistCore.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "shell/Setting.h"
#include "ui/Language.h"

namespace {

void MakeRecording(const std::string& root, const char* layout, const char* start, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {MKREC, "--dir", root, "--layout", layout, "--start", start, "--duration", "2",
                                   "--size", "64x64", "--audio", "none"};
  args.insert(args.end(), more.begin(), more.end());
  ASSERT_EQ(testsupport::RunProgram(args), 0);
}

// The table's file search, with each callback seen by the test before and after the list takes it.
SearchFileCallBack g_listCallback = nullptr;
std::function<void(int)> g_afterFile;
int g_fileCallbacks = 0;
void CALLBACK CountedCallback(FileGroupInfo* group, void* user) {
  g_listCallback(group, user);
  if (g_afterFile) g_afterFile(++g_fileCallbacks);
}
int CountedSearchFile(const char* folder, const char* plugin, void* user, SearchFileCallBack callback) {
  g_listCallback = callback;
  return ::KESTRA_SearchFile(folder, plugin, user, &CountedCallback);
}

class FilelistEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Libraries().KESTRA_Initialize(), 0); }
  FilelistEngineTest() : config_("XDG_CONFIG_HOME", (dir_.Path() + "config").c_str()) {
    CSetting::Instance()->Load({"Ostrel"});
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
  }
  ~FilelistEngineTest() override {
    list_.reset();
    g_afterFile = nullptr;
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }
  CFilelistCore& Make() {
    FilelistLinks links;
    links.mainWindow = main_.Handle();
    links.setDays = [this](std::vector<DayRecord> days) { setDays = std::move(days); };
    list_ = std::make_unique<CFilelistCore>(0, std::move(links));
    list_->Start();
    return *list_;
  }
  void WaitPasses(int count) {
    ASSERT_TRUE(apptest::RunUntil([&] { return passes >= count && !list_->IsBusy(); }, 30000));
    apptest::DrainQueue();
  }

  apptest::TempDir dir_;
  apptest::ScopedEnv config_;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedQueue queue_;
  std::vector<DayRecord> setDays;
  int passes = 0;
  MessageReceiver main_{[this](Message& m) -> std::intptr_t {
    if (m.number == WM_INFO_PASS_STATE && m.wparam == 1) ++passes;
    return 1;
  }};
  std::unique_ptr<CFilelistCore> list_;
};

TEST_F(FilelistEngineTest, FindsTheDaysAndRowsOfARecorderFolder) {
  const std::string root = dir_.Path() + "card";
  MakeRecording(root, "flat", "20240301-080000", {"--channels", "2"});
  MakeRecording(root, "day", "20240301-090000", {"--channels", "2"});
  MakeRecording(root, "video", "20240302-100000", {"--channels", "2"});
  MakeRecording(root, "alarm", "20240302-110000", {"--channels", "2", "--alarm"});

  CFilelistCore& list = Make();
  list.SetFolderPath(root);
  WaitPasses(2);
  EXPECT_EQ(list.DayTexts(), (std::vector<std::string>{"2024-03-01", "2024-03-02"}));
  // The folder-level file's day first, then the day folders in the order searched.
  std::vector<std::string> days;
  for (const DayRecord& d : setDays) days.push_back(std::to_string(d.day) + " " + d.path);
  ASSERT_EQ(setDays.size(), 4u) << ::testing::PrintToString(days);
  EXPECT_EQ(std::string(setDays[0].path), root);
  EXPECT_EQ(setDays[1].day, 1);
  EXPECT_EQ(setDays[2].day, 2);
  EXPECT_NE(std::string(setDays[2].path).find("/video/"), std::string::npos);
  EXPECT_NE(std::string(setDays[3].path).find("/alarm/"), std::string::npos);

  // The latest day: its video recording, then its alarm recording, each camera a row.
  auto texts = [&] {
    std::vector<std::string> rows;
    for (const FilelistRow& row : list.Rows()) {
      rows.push_back((row.texts[2] + "|" + row.texts[3] + "|" + row.texts[4] + "|" + row.texts[5]).toStdString());
    }
    return rows;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"Camera 1|2024-03-02 10:00:00|2 s|Normal",
                                               "Camera 2|2024-03-02 10:00:00|2 s|Normal",
                                               "Camera 1|2024-03-02 11:00:00|2 s|Alarm",
                                               "Camera 2|2024-03-02 11:00:00|2 s|Alarm"}));
  EXPECT_EQ(list.ChannelHint(), 4);

  // The first day: the folder searched for that date only (phase 3), then its day folder (phase 4).
  list.OnDaySelChange(0);
  WaitPasses(3);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Camera 1|2024-03-01 08:00:00|2 s|Normal",
                                               "Camera 2|2024-03-01 08:00:00|2 s|Normal",
                                               "Camera 1|2024-03-01 09:00:00|2 s|Normal",
                                               "Camera 2|2024-03-01 09:00:00|2 s|Normal"}));
}

TEST_F(FilelistEngineTest, StopAtTheThirdFileListsThree) {
  // One recording under ten names: the reader takes a file's start from its name.
  const std::string root = dir_.Path() + "ten";
  MakeRecording(root, "day", "20240305-100000", {"--duration", "1", "--fps", "5"});
  const std::filesystem::path day = root + "/2024-03-05";
  const std::filesystem::path first = *std::filesystem::directory_iterator(day);
  for (int i = 1; i < 10; ++i) {
    std::string name = first.filename().string();
    name.replace(name.find("-100000"), 7, "-1" + std::to_string(i) + "0000");
    std::filesystem::copy_file(first, day / name);
  }
  Libraries().KESTRA_SearchFile = &CountedSearchFile;
  std::mutex mutex;
  std::condition_variable cv;
  bool third = false, stopped = false;
  g_afterFile = [&](int n) {
    if (n != 3) return;
    std::unique_lock lock(mutex);
    third = true;
    cv.notify_all();
    cv.wait(lock, [&] { return stopped; });
  };
  CFilelistCore& list = Make();
  list.SetFolderPath(root);
  ASSERT_TRUE(apptest::RunUntil([&] {
    std::lock_guard lock(mutex);
    return third;
  }));
  list.OnBrowse(nullptr);
  {
    std::lock_guard lock(mutex);
    stopped = true;
    cv.notify_all();
  }
  WaitPasses(2);
  EXPECT_EQ(list.Rows().size(), 3u);
  EXPECT_EQ(g_fileCallbacks, 4) << "the fourth callback ends the search";
}

TEST_F(FilelistEngineTest, HostileNamesAndEntriesAreSearchedAsTheyAre) {
  // Wildcards, a line break, a byte that is no UTF-8 and a leading '-' in the folder's name; a
  // neighbour the wildcards would match holds another day.
  const std::string root = dir_.Path() + "-card *?\n\xFF";
  MakeRecording(root, "day", "20240301-090000");
  MakeRecording(dir_.Path() + "-card xy\n\xFF", "day", "20240302-090000");
  MakeRecording(root, "day", "20240301-100000", {"--no-index"});
  MakeRecording(root, "day", "20240301-110000", {"--no-video"});
  MakeRecording(root, "day", "20240301-120000", {"--info", "none"});
  // Where recordings are expected: a FIFO nobody writes and a folder.
  const std::string day = root + "/2024-03-01/";
  ASSERT_EQ(::mkfifo((day + "1_20240301-130000_1025h.avi").c_str(), 0600), 0);
  std::filesystem::create_directory(day + "1_20240301-140000_1025h.avi");

  CFilelistCore& list = Make();
  list.SetFolderPath(root);
  WaitPasses(2);
  EXPECT_EQ(list.DayTexts(), (std::vector<std::string>{"2024-03-01"}));
  std::vector<std::string> rows;
  for (const FilelistRow& row : list.Rows()) rows.push_back((row.texts[3] + "|" + row.texts[4]).toStdString());
  // One without an index is scanned, one without information frames plays; one without video is none.
  EXPECT_EQ(rows, (std::vector<std::string>{"2024-03-01 09:00:00|2 s", "2024-03-01 10:00:00|2 s",
                                            "2024-03-01 12:00:00|2 s"}));
}

TEST_F(FilelistEngineTest, TheListWindowMarksTheGroupsWithGps) {
  const std::string root = dir_.Path() + "gps";
  MakeRecording(root, "day", "20240301-090000", {"--info", "gps"});
  MakeRecording(root, "day", "20240302-090000", {"--info", "gps", "--channels", "2"});
  MakeRecording(root, "day", "20240302-100000", {"--info", "none"});
  CSetting::Instance()->SetLastFolder(root);
  apptest::PaneLog log;
  log.result = 1;
  apptest::FakePaneHost host{log};
  auto passes = [&] {
    int n = 0;
    for (const apptest::Received& got : log.received) {
      n += got.message.number == WM_INFO_PASS_STATE && got.message.wparam == 1;
    }
    return n;
  };
  int mapTabs = 0;
  FilelistPaneLinks links;
  links.showMapTab = [&mapTabs] { ++mapTabs; };
  CDlgPaneFilelist list(nullptr, host, 0, links);
  ASSERT_TRUE(apptest::RunUntil([&] { return passes() >= 2 && !list.IsBusy(); }, 30000));
  apptest::DrainQueue();

  auto* days = list.findChild<QComboBox*>("ctl_1013");
  ASSERT_EQ(days->count(), 2);
  EXPECT_EQ(days->itemText(0), "2024-03-01");
  EXPECT_EQ(days->itemText(1), "2024-03-02");
  EXPECT_EQ(days->currentIndex(), 1);
  // Each row with its group's GPS mark: both cameras of the GPS recording, not the one without.
  auto marks = [&] {
    std::vector<std::string> rows;
    for (const FilelistRow& row : list.Core().Rows()) {
      rows.push_back(row.texts[3].toStdString() + " " + std::to_string(int(row.record->group.paths[0][MAX_PATH - 1])));
    }
    return rows;
  };
  EXPECT_EQ(list.List()->rowCount(), 3);
  EXPECT_EQ(marks(), (std::vector<std::string>{"2024-03-02 09:00:00 1", "2024-03-02 09:00:00 1",
                                               "2024-03-02 10:00:00 0"}));
  // Playing the group without GPS leaves the map tab; playing a GPS group shows it.
  list.OnPlay(2);
  EXPECT_EQ(mapTabs, 0);
  list.OnPlay(0);
  EXPECT_EQ(mapTabs, 1);
  days->setCurrentIndex(0);
  ASSERT_TRUE(apptest::RunUntil([&] { return passes() >= 3 && !list.IsBusy(); }, 30000));
  apptest::DrainQueue();
  EXPECT_EQ(marks(), std::vector<std::string>{"2024-03-01 09:00:00 1"});
}

}  // namespace
