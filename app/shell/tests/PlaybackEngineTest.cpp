// The playback wrappers over the real engine and reader plug-in of the program folder, on recordings
// made by mkrec.
#include <gtest/gtest.h>

#include <filesystem>

#include "AppTestKit.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Setting.h"

namespace {

namespace fs = std::filesystem;

// Runs the playback wrappers against the real engine, on small recordings that are generated once
// and shared by the suite's tests. Each test starts from an empty config folder and newly loaded
// settings, so a password accepted in one cannot open a file in another. This prompt plays the
// user: each call leaves the next scripted answer in CSetting, where the opening code picks it up,
// and returns IDOK. When the answers run out it returns IDCANCEL, which lets a repeated request
// end.
struct ScriptedPrompt : PasswordPromptSeam {
  int AskPassword(QWidget*) override {
    if (answers.empty()) return IDCANCEL;
    CSetting::Instance()->KeepEnteredPassword(answers.front());
    answers.erase(answers.begin());
    ++asked;
    return IDOK;
  }
  std::vector<std::string> answers;
  int asked = 0;
};

class PlaybackEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Libraries().KESTRA_Initialize(), 0);
    root_ = new apptest::TempDir;
    auto make = [](std::vector<std::string> args) {
      // Options common to all recordings go in front of those for the single file. The frames are
      // small and silent to keep generation quick.
      args.insert(args.begin(), {MKREC, "--size", "64x64", "--fps", "25", "--audio", "none"});
      ASSERT_EQ(testsupport::RunProgram(args), 0);
    };
    make({"-o", root_->Path() + "plain.avi", "--duration", "3"});
    make({"-o", root_->Path() + "alarm.avi", "--duration", "2", "--alarm"});
    make({"-o", root_->Path() + "locked.avi", "--duration", "1", "--password", "Rig8ht"});
    make({"--dir", root_->Path() + "card", "--layout", "day", "--start", "20150109-104929", "--duration", "1"});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  PlaybackEngineTest()
      : folders_(root_->Path() + "app/", true), config_("XDG_CONFIG_HOME", (root_->Path() + "config").c_str()) {
    // root_ lasts for the whole suite, so settings saved by an earlier test have to go before
    // Load; on the first run there is nothing to remove, which is not an error.
    fs::remove_all(root_->Path() + "config");
    CSetting::Instance()->Load({"Ostrel"});
    ProgramSeams().passwordPrompt = &prompt;
  }
  ~PlaybackEngineTest() override { CSetting::DeleteInstance(); }
  static std::string Path(const char* name) { return root_->Path() + name; }

  static apptest::TempDir* root_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
  apptest::ScopedSeams seams_;
  ScriptedPrompt prompt;
};
apptest::TempDir* PlaybackEngineTest::root_ = nullptr;

TEST_F(PlaybackEngineTest, RecordFileInfoGivesTheGeneratedLengthAndKind) {
  struct Case {
    const char* name;
    int lengthMs;
    int kind;
  } cases[] = {{"plain.avi", 3000, 0}, {"alarm.avi", 2000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFileInfo info;
    ASSERT_EQ(GetRecordFileInfo(Path(c.name), &info), 1);
    EXPECT_EQ(info.path, Path(c.name));
    // At 25 frames a second a frame lasts 40 ms, so the tolerance is two and a half frames.
    EXPECT_NEAR(info.info.lengthMs, c.lengthMs, 100);
    EXPECT_EQ(info.info.recordKind, c.kind);
  }
  // Filled beforehand to show that a failed query leaves the caller's structure alone.
  RecordFileInfo untouched{"kept", {}};
  EXPECT_EQ(GetRecordFileInfo(Path("missing.avi"), &untouched), 0);
  EXPECT_EQ(untouched.path, "kept");
}

TEST_F(PlaybackEngineTest, TheFactorysNameFindsTheDay) {
  struct Days {
    std::vector<std::string> found;
    // Static, so it can be passed as a plain callback; the collecting object comes back through
    // the user pointer.
    static void CALLBACK OnDay(DayRecord* day, void* user) {
      char text[16];
      std::snprintf(text, sizeof(text), "%04d-%02d-%02d", day->year, day->month, day->day);
      static_cast<Days*>(user)->found.push_back(text);
    }
  } days;
  CBrinnFactory factory;
  EXPECT_EQ(KESTRA_SearchDay(Path("card").c_str(), factory.GetName(), &days, &Days::OnDay), 0);
  EXPECT_EQ(days.found, std::vector<std::string>{"2015-01-09"});
}

TEST_F(PlaybackEngineTest, ALockedRecordingOpensForExportAfterAWrongThenTheRightPassword) {
  KestraPathSlot paths[16] = {};
  // snprintf keeps the path within its slot and terminates it.
  std::snprintf(paths[0], sizeof(paths[0]), "%s", Path("locked.avi").c_str());
  std::int32_t channels[16] = {0};
  int widths[16] = {}, heights[16] = {};
  prompt.answers = {"Wrong1", "Rig8ht"};
  CAVConvertor convertor;
  EXPECT_EQ(convertor.Open(CBrinnFactory::kPluginName, paths, channels, 1, 0, 0, widths, heights), 0);
  // Counts only prompts that were answered: the wrong password led to a second request, and the
  // right one to no further answer.
  EXPECT_EQ(prompt.asked, 2);
  EXPECT_NE(convertor.m_hConvert, nullptr);
  // The size given to the generator, 64x64, comes back in the first slot.
  EXPECT_EQ(widths[0], 64);
  EXPECT_EQ(heights[0], 64);
}

}  // namespace
