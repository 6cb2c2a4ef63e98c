// The application object's start-up and tear-down through recording seams, and the start-up objects'
// order.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "shell/HotKeys.h"
#include "shell/Playback.h"
#include "shell/PlayerApp.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"
#include "shell/StartupObjects.h"
#include "shell/TextIds.h"
#include "ui/LangMgr.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

using apptest::TempDir;
using apptest::WriteFile;

// Takes CPlayerApp through InitInstance and ExitInstance and builds the StartupObjects, with
// library functions and map layer replaced by stubs that append to this one list. It is global
// because the library stubs are lambdas without captures and cannot reach the fixture, whose
// constructor empties it for each test. Several entries end in a mark when the language table is
// loaded at that moment, so comparing the list checks both the order of the steps and the state
// they ran in.
std::vector<std::string> g_calls;

// Whether the language table holds the current file's texts at the moment of a call.
std::string LanguageState() { return CLanguage::GetInstance()->GetString(kTextMainTitle).isEmpty() ? "" : "+lang"; }

struct RecordingMap : apptest::RecordingMapLayer {
  // The comma operator records the call and then yields 0 as the result; the language mark is
  // worked out at the time of the call.
  int MAP_Initialize() override { return g_calls.push_back("MAP_Initialize" + LanguageState()), 0; }
  int MAP_InitLangague(const std::string& name) override {
    g_calls.push_back("MAP_InitLangague(" + name + ")");
    return 0;
  }
  int MAP_UnInitialize() override { return g_calls.push_back("MAP_UnInitialize" + LanguageState()), 0; }
  int MAP_TKDeleteTrack(int) override { return 0; }
};

struct RecordingRestart : RestartSeam {
  void Restart() override { ++count; }
  int count = 0;
};

class PlayerAppTest : public ::testing::Test {
 protected:
  PlayerAppTest()
      : folders_(dir.Path() + "app/", true),
        config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()),
        data_("XDG_DATA_HOME", (dir.Path() + "data").c_str()) {
    // The shipped language files are copied into the temporary program folder, so the application
    // finds them where folders_ points.
    const std::string app = dir.Path() + "app/";
    WriteFile(app + "Lang.ini", apptest::ReadFile(OSTREL_APP_DATA "/Lang.ini"));
    WriteFile(app + "Language/en.ini", apptest::ReadFile(OSTREL_APP_DATA "/Language/en.ini"));
    g_calls.clear();
    LibraryCalls& lib = Libraries();
    lib.SInitGuidPlus = [] { return g_calls.push_back("SInitGuidPlus" + LanguageState()), 1; };
    lib.CreateNamedMutex = [](const char* name) {
      g_calls.push_back("CreateNamedMutex(" + std::string(name) + ")" + LanguageState());
      // Start-up goes on to the main window although the mutex is null, as the expected list of
      // the first test shows.
      return static_cast<NamedMutex*>(nullptr);
    };
    lib.KESTRA_Initialize = [] { return g_calls.push_back("KESTRA_Initialize"), 0; };
    lib.KESTRA_SetDDrawParam = [](std::int32_t) { return g_calls.push_back("KESTRA_SetDDrawParam"), 0; };
    lib.KESTRA_SetVideoParam = [](int) { return g_calls.push_back("KESTRA_SetVideoParam"), 0; };
    ProgramSeams().map = &map;
    ProgramSeams().restart = &restart;
  }
  // Both singletons outlive a test unless released here; otherwise the next test would begin with
  // this one's texts and settings.
  ~PlayerAppTest() override {
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }

  // Declared before the scoped folders and environment, which take their paths from it during
  // construction.
  TempDir dir;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedSeams seams_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_, data_;
  RecordingMap map;
  RecordingRestart restart;
  apptest::FakePanes panes;
};

TEST_F(PlayerAppTest, StartUpRunAndTearDownInOrder) {
  ProgramHotKeys hotKeys;
  CLangMgr langMgr(dir.Path() + "app/");
  CPlayerApp app(langMgr, PlaceholderPanes());
  EXPECT_EQ(CPlayerApp::Get(), &app);
  // Once the main window runs, it is looked at and closed as a user would.
  QTimer::singleShot(0, [] {
    CPlayerDlg* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // Other top-level widgets exist as well, such as the export dialog, so the main window is
      // picked by object name and must be visible.
      if (w->objectName() == QStringLiteral("dlg_102") && w->isVisible()) window = static_cast<CPlayerDlg*>(w);
    }
    ASSERT_NE(window, nullptr);
    g_calls.push_back("run " + window->windowTitle().toStdString() + (window->isMaximized() ? " maximised" : ""));
    HotKeyEntry entry;
    entry.key = 0x20;
    // Puts something into the table, so that finding it empty after the run shows that the
    // tear-down cleared it.
    HotKeyTable::Program()->Add(entry);  // as the control bar fills the table
    // Closing takes the panes along, the export dialog among the top-level widgets.
    window->close();
  });
  // InitInstance runs the main window itself and returns false once it has closed, so start-up,
  // run and tear-down are all in the list by now. The timer above has to be set beforehand, as
  // nothing after this call runs until then.
  EXPECT_FALSE(app.InitInstance({"Ostrel", dir.Path()}));
  // The marks show where the language table comes and goes: it is still empty at SInitGuidPlus,
  // loaded by the time the mutex is made, and still there at MAP_UnInitialize, so it is released
  // only after the map layer.
  EXPECT_EQ(g_calls, (std::vector<std::string>{
                         "SInitGuidPlus",
                         "CreateNamedMutex(Quillet_C60D1D93-DC72-4C6D-9B2C-AB50A5CF9886)+lang",
                         "MAP_Initialize+lang",
                         "KESTRA_SetDDrawParam",
                         "KESTRA_SetVideoParam",
                         "MAP_InitLangague(en.ini)",
                         "KESTRA_Initialize",
                         "run Ostrel Player maximised",
                         "MAP_UnInitialize+lang",
                     }));
  // The settings were loaded with the arguments; the language table and the window are gone.
  EXPECT_EQ(CSetting::Instance()->m_strCmdFolder, dir.Path());
  EXPECT_TRUE(CLanguage::GetInstance()->GetString(kTextMainTitle).isEmpty());
  EXPECT_TRUE(hotKeys.Entries().empty());
  // A destroyed window is no longer among the top-level widgets, whereas one that was only hidden
  // would still be found.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), QStringLiteral("dlg_102"));
  EXPECT_EQ(restart.count, 0);
}

TEST_F(PlayerAppTest, RestartOnlyWhenAskedAndOnce) {
  CLangMgr langMgr(dir.Path() + "app/");
  {
    CPlayerApp app(langMgr, panes);
    EXPECT_EQ(app.m_bRestart, 0);
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(restart.count, 0);
    // ExitInstance runs twice on the same object; only the second call, with the flag set, adds to
    // the restart count.
    app.m_bRestart = 1;
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(restart.count, 1);
    // A value other than the default -1 marks this settings instance. Reading -1 after the scope
    // shows that a new instance has taken its place.
    CSetting::Instance()->SoundChannel = 2;
  }
  // The application object took the settings with it.
  EXPECT_EQ(CPlayerApp::Get(), nullptr);
  EXPECT_EQ(CSetting::Instance()->SoundChannel, -1);
}

TEST_F(PlayerAppTest, StartupObjectsAreDestroyedInReverse) {
  // Lives outside the inner scope because the callback holds a reference to it and is called again
  // while the objects are being destroyed.
  std::vector<std::pair<int, bool>> seen;
  {
    // The callback gets an object's number with true once it is built and with false when it goes.
    StartupObjects objects(panes, [&](int number, bool built) { seen.emplace_back(number, built); });
    EXPECT_EQ(CPlayerApp::Get(), &objects.App());
    EXPECT_EQ(HotKeyTable::Program(), &objects.HotKeys());
    EXPECT_EQ(objects.LangMgr().GetIniPath(), dir.Path() + "app/Lang.ini");
    // The theme and the fonts are the program-wide ones while they exist.
    EXPECT_EQ(GetThemeFolder(), dir.Path() + "app/Theme/Default/");
    ASSERT_NE(CGlobalFont::Instance(), nullptr);
    EXPECT_EQ(CGlobalFont::Instance()->GetBigBoldFont().pixelSize(), 18);
    ASSERT_NE(CBrinnFactory::Instance(), nullptr);
    EXPECT_STREQ(CBrinnFactory::Instance()->GetName(), "libbrinn_zuv.so");
    ASSERT_NE(CKestraer::Instance(), nullptr);
    EXPECT_EQ(CKestraer::Instance()->m_hPlay, nullptr);
    ASSERT_NE(GpsExportJobs::Instance(), nullptr);
    EXPECT_EQ(GpsExportJobs::Instance()->Count(), 0u);
  }
  // Each program-wide pointer must be null again after the scope, since the object it named has
  // been destroyed.
  EXPECT_EQ(GpsExportJobs::Instance(), nullptr);
  EXPECT_EQ(CBrinnFactory::Instance(), nullptr);
  EXPECT_EQ(CKestraer::Instance(), nullptr);
  EXPECT_EQ(CPathManager::Instance(), nullptr);
  EXPECT_EQ(CGlobalFont::Instance(), nullptr);
  // Numbers 3 to 14 are built in rising order and destroyed in falling order, 24 entries in all; a
  // changed member order would show here.
  const std::vector<std::pair<int, bool>> expected = {
      {3, true},   {4, true},   {5, true},   {6, true},   {7, true},   {8, true},   {9, true},  {10, true},
      {11, true},  {12, true},  {13, true},  {14, true},  {14, false}, {13, false}, {12, false}, {11, false},
      {10, false}, {9, false},  {8, false},  {7, false},  {6, false},  {5, false},  {4, false}, {3, false}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(HotKeyTable::Program(), nullptr);
}

}  // namespace
