// The recording browser's worker against the UI thread: Refresh, Stop, another folder and destruction
// at random points of the day and file searches and of the information pass. Built for the
// ThreadSanitizer tree too.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "AppTestKit.h"
#include "FilelistScript.h"
#include "player/FilelistCore.h"
#include "shell/Messages.h"
#include "shell/Setting.h"

namespace {

using namespace filelisttest;
using Clock = std::chrono::steady_clock;

// Two folders of three days with a few two-file groups each.
void Fill(SearchScript& script, const std::string& root) {
  // A search of the root reports one group and three days; each day's folder holds four groups
  // whose two files use channels g and g + 4, so 0 to 7 all occur.
  ScriptedFolder& top = script.folders[root];
  top.groups = {Group({{root + "top.avi", 0}}, 2024, 3, 1, 6, 0, 0)};
  for (int d = 1; d <= 3; ++d) {
    const std::string day = root + "d" + std::to_string(d) + "/";
    top.days.push_back(Day(2024, 3, d, day));
    for (int g = 0; g < 4; ++g) {
      script.folders[day].groups.push_back(
          Group({{day + std::to_string(g) + "a.avi", g}, {day + std::to_string(g) + "b.avi", g + 4}}, 2024, 3, d, 10, g, 0));
    }
    script.folders[day].events = {EventRecord{{2024, 3, 0, std::uint16_t(d), 10, 0, 0, 0}, 1, 1, {}}};
  }
}

class FilelistRaceTest : public ::testing::Test {
 protected:
  FilelistRaceTest() : config_("XDG_CONFIG_HOME", (dir_.Path() + "config").c_str()) {
    Fill(script, "/a/");
    Fill(script, "/b/");
    // The hooks run on the worker before each scripted callback reaches the list, so the
    // interruption lands in the middle of a search.
    script.beforeDay = [this](int) { Hit(0); };
    script.beforeFile = [this](int) { Hit(1); };
    Script() = &script;
    ScriptSearches(Libraries());
    CSetting::Instance()->Load({"Ostrel"});
    ProgramSeams().folderChooser = &chooser;
  }
  ~FilelistRaceTest() override {
    // Script() is a global pointer into this fixture, so the lists must be gone by now; in the
    // cases they are locals and end before the fixture.
    Script() = nullptr;
    CSetting::DeleteInstance();
  }
  struct NoFolder : FolderChooserSeam {
    std::string ChooseFolder(QWidget*, const QString&, const std::string&) override { return {}; }
  } chooser;
  void Hit(int kind) {
    // Callbacks of another kind leave the countdown alone. With target 1 and countdown 3, the
    // third file callback sets hit; later ones count below zero and set nothing.
    if (kind == target.load() && --countdown == 0) hit = 1;
  }
  FilelistLinks Links() {
    FilelistLinks links;
    links.turnMs = 2;
    links.mainWindow = main_.Handle();
    links.timeline = other_.Handle();
    links.trackTime = other_.Handle();
    links.setDays = [](std::vector<DayRecord>) {};
    links.addRecordDay = [](const FoundFileRecord&) {};
    links.readInfoFrames = [this](const FoundFileRecord& record, TerminalInfo* terminal) {
      Hit(2);
      reinterpret_cast<std::uint8_t*>(terminal)[40] = 1;
      // The scripted day groups have first channels 0 to 3, so the pass meets both results, 0 and
      // 1.
      return record.group.channels[0] % 2;
    };
    return links;
  }

  apptest::TempDir dir_;
  apptest::ScopedEnv config_;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedQueue queue_;
  apptest::ScopedSeams seams_;
  SearchScript script;
  std::atomic<int> target{-1};  // 0 day callbacks, 1 file callbacks, 2 pass reads
  std::atomic<int> countdown{0};
  std::atomic<int> hit{0};
  int passes = 0;
  MessageReceiver main_{[this](Message& m) -> std::intptr_t {
    if (m.number == WM_INFO_PASS_STATE && m.wparam == 1) ++passes;
    return 1;
  }};
  MessageReceiver other_{[](Message&) -> std::intptr_t { return 0; }};
};

TEST_F(FilelistRaceTest, RandomInterruptionsNeitherRaceNorHang) {
  // The fixed seed gives the same sequence of choices in each run; only the thread timing varies.
  std::mt19937 random(20240301);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    hit = 0;
    countdown = 1 + static_cast<int>(random() % 6);
    target = static_cast<int>(random() % 3);
    const int action = static_cast<int>(random() % 4);
    // The exported-files list has no information pass.
    const int exported = target == 2 ? 0 : static_cast<int>(random() % 2);
    auto list = std::make_unique<CFilelistCore>(exported, Links());
    list->Start();
    list->SetFolderPath("/a/");
    passes = 0;
    // The second condition lets a round go on when the countdown does not run out: folder /a/ has
    // three days, so a day target with countdown 6 may never hit.
    ASSERT_TRUE(apptest::RunUntil([&] { return hit.load() == 1 || passes == 2; }));
    switch (action) {
      case 0:
        list->OnRefresh();
        break;
      case 1:
        list->OnBrowse(nullptr);  // Stop while busy
        break;
      case 2:
        list->SetFolderPath("/b/");
        break;
      default:
        break;  // destroyed mid-search
    }
    // Actions 0 to 2 must come to rest and accept a filter for one of the scripted days, 1 to 3;
    // action 3 goes straight to destruction.
    if (action != 3) {
      ASSERT_TRUE(apptest::RunUntil([&] { return !list->IsBusy(); }));
      list->OnApplyFilter(FilelistFilter{2024, 3, 1 + round % 3});
    }
    const auto start = Clock::now();
    list.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // Delivers what the destroyed list left in the queue, so it cannot reach the next round.
    apptest::DrainQueue();
  }
}

TEST_F(FilelistRaceTest, BothListsDestroyedMidSearchReturnAtOnce) {
  // Slow searches: each group takes a moment.
  script.beforeFile = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  auto recordings = std::make_unique<CFilelistCore>(0, Links());
  auto exported = std::make_unique<CFilelistCore>(1, Links());
  recordings->Start();
  exported->Start();
  recordings->SetFolderPath("/a/");
  exported->SetFolderPath("/b/");
  // The counter belongs to the one script both lists use, so the two callbacks may come from
  // either. The time limit below covers both destructions together.
  ASSERT_TRUE(apptest::RunUntil([&] { return script.fileCallbacks.load() >= 2; }));
  const auto start = Clock::now();
  recordings.reset();
  exported.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
