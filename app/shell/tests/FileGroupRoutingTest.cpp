// Opening and closing file groups through the main window: WM_OPEN_FILE_GROUP's three ways, File >
// Open with a scripted chooser over a recording engine table, and the export command.
#include <gtest/gtest.h>

#include <QStringList>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

using apptest::FakePanes;
using Calls = std::vector<std::string>;

// Drives a real CPlayerDlg over fake panes and a fake engine, by sending WM_OPEN_FILE_GROUP or by
// running menu commands, and compares the calls that the panes logged. The message's two numbers
// choose between closing, reopening and opening. Sent messages have taken effect when the call
// returns, but posted ones need DrainQueue first. Tests empty the log between steps, so each
// comparison covers one step.
struct RecordingTips : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { tips.push_back("box " + text.toStdString()); }
  // The type goes in front of the text, where a plain box has "box", so one list tells both kinds
  // apart. Answering at once keeps the test from waiting for a user.
  int MessageTip(QWidget*, const QString& text, int type) override {
    tips.push_back(std::to_string(type) + " " + text.toStdString());
    return IDOK;
  }
  Calls tips;
};

struct ScriptedChooser : FileChooserSeam {
  std::string OpenFile(QWidget*, const QStringList& offered) override {
    filters = offered;
    return answer;
  }
  std::string SaveFile(QWidget*, const std::string&, const QString&, const QString&) override { return {}; }
  std::string answer;
  QStringList filters;
};

struct RecordingMap : apptest::RecordingMapLayer {
  // The comma expression records the id and then returns 0.
  int MAP_TKDeleteTrack(int id) override { return deleted.push_back(id), 0; }
  std::vector<int> deleted;
};

// make_unique zeroes the members not set here, which is why the expected texts say "ch0" and
// "kind0".
std::unique_ptr<FileGroupInfo> Group(const char* path, int lengthMs) {
  auto group = std::make_unique<FileGroupInfo>();
  group->count = 1;
  group->lengthMs = lengthMs;
  std::strcpy(group->paths[0], path);
  return group;
}

class FileGroupRoutingTest : public ::testing::Test {
 protected:
  FileGroupRoutingTest() : folders_(dir.Path(), true) {
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    ProgramSeams().messageBox = &tips;
    ProgramSeams().fileChooser = &chooser;
    ProgramSeams().map = &map;
    // Built last, once the language file and the seams it may use are in place.
    window = std::make_unique<CPlayerDlg>(panes);
  }
  ~FileGroupRoutingTest() override {
    // Done by hand because members are destroyed only after this body, when the language and
    // settings instances would already be gone.
    window.reset();
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }
  apptest::PaneLog& Log() { return panes.log; }
  // Returns the calls so far and leaves the list empty.
  Calls TakeGroups() { return std::exchange(Log().groups, {}); }
  void Send(std::uintptr_t wparam, std::intptr_t lparam, std::unique_ptr<FileGroupInfo> group) {
    Payload payload;
    // Without a group the payload stays empty, as the close message is sent.
    if (group) payload = MessagePayloadType<WM_OPEN_FILE_GROUP>(std::move(group));
    EXPECT_EQ(SendMessage(window->Handle(), {WM_OPEN_FILE_GROUP, wparam, lparam, std::move(payload)}), 0);
  }
  // The commands that reached the control bar's window.
  std::vector<std::uintptr_t> ControlBarCommands() {
    std::vector<std::uintptr_t> commands;
    // Checks both pane and number, since one list holds the messages of all panes.
    for (const apptest::Received& r : Log().received)
      if (r.pane == kTemplateControlBar && r.message.number == WM_COMMAND) commands.push_back(r.message.wparam);
    return commands;
  }

  apptest::TempDir dir;
  apptest::ScopedFolders folders_;
  apptest::ScopedSeams seams_;
  apptest::ScopedEngine engine_;
  RecordingTips tips;
  ScriptedChooser chooser;
  RecordingMap map;
  // Declared before window and so destroyed after it, which keeps the log alive for the panes'
  // destructors.
  FakePanes panes;
  std::unique_ptr<CPlayerDlg> window;
};

TEST_F(FileGroupRoutingTest, CloseClearsTrackHighlightsGroupAndPlayState) {
  apptest::RecordingListFake list(Log());
  Log().currentList = &list;
  Send(0, 1, Group("/rec/a.avi", 1000));  // something shown
  TakeGroups();

  // With track 7 the map must delete it; with -1 there is no track and nothing may be deleted. The
  // second pass also closes when the group is already empty.
  for (int track : {7, -1}) {
    SCOPED_TRACE(track);
    Log().mapTrackId = track;
    map.deleted.clear();
    Log().received.clear();
    Send(0, 5, nullptr);
    EXPECT_EQ(map.deleted, track == -1 ? std::vector<int>{} : std::vector<int>{7});
    EXPECT_EQ(Log().mapTrackId, -1);
    EXPECT_EQ(TakeGroups(), (Calls{"ClearHighlights", "SetPlayState 0"}));
    const FileGroupInfo zero{};
    // Compares the whole structure, so leftovers in fields that Describe does not print would fail
    // too.
    EXPECT_EQ(std::memcmp(&window->GetVideoArea()->CurrentGroup(), &zero, sizeof(zero)), 0);
    EXPECT_EQ(ControlBarCommands(), std::vector<std::uintptr_t>{1004});
  }
}

TEST_F(FileGroupRoutingTest, ARecordReopensOrOpensWithTheRateShown) {
  Send(1, 0, Group("/rec/b.avi", 2000));
  EXPECT_EQ(TakeGroups(), (Calls{"ReopenFileGroup 1 /rec/b.avi ch0 2000ms kind0", "SetRateText 1X"}));

  // Only the second number differs from the call above: 0 reopens and sets the rate text, 1 opens
  // and shows the rate code.
  Send(1, 1, Group("/rec/c.avi", 3000));
  EXPECT_EQ(TakeGroups(), (Calls{"OpenFileGroup 1 /rec/c.avi ch0 3000ms kind0", "ShowPlayRate 0"}));

  CKestraer playback;
  playback.m_nRate = 3;
  CKestraer::SetInstance(&playback);
  Send(1, 1, Group("/rec/d.avi", 3000));
  EXPECT_EQ(TakeGroups().back(), "ShowPlayRate 0");  // the rate counts only with a handle
  playback.m_hPlay = apptest::EngineFake::Play();
  Send(1, 1, Group("/rec/d.avi", 3000));
  EXPECT_EQ(TakeGroups().back(), "ShowPlayRate 3");
  // The object is local to this test, while the window lives until the fixture is destroyed, so
  // the pointer must not stay behind.
  CKestraer::SetInstance(nullptr);
}

TEST_F(FileGroupRoutingTest, FileOpenPostsAGroupOfTheChosenFile) {
  apptest::EngineFake& engine = engine_.engine;
  engine.fileInfo.lengthMs = 3000;
  engine.fileInfo.recordKind = 1;

  chooser.answer = "";  // cancelled
  window->OnCommand(57601);
  EXPECT_EQ(chooser.filters, (QStringList{"AVI (*.avi)", "(All Files) (*)"}));
  EXPECT_TRUE(engine.calls.empty());

  engine.openResult = 1;  // not a recording: nothing happens
  chooser.answer = "/rec/2015-01-09/ch1.avi";
  window->OnCommand(57601);
  // Drained so that a group posted by mistake would show up in the check below.
  apptest::DrainQueue();
  EXPECT_TRUE(TakeGroups().empty());

  engine.openResult = 0;
  window->OnCommand(57601);
  // The close is sent at once; the group is posted.
  EXPECT_EQ(TakeGroups(), (Calls{"SetPlayState 0", "SetListFolder /rec/2015-01-09/"}));
  apptest::DrainQueue();
  EXPECT_EQ(TakeGroups(), (Calls{"OpenFileGroup 1 /rec/2015-01-09/ch1.avi ch0 3000ms kind1", "ShowPlayRate 0"}));
  EXPECT_TRUE(tips.tips.empty());
}

TEST_F(FileGroupRoutingTest, APathTooLongForTheGroupIsRefusedWithANotice) {
  // A slash and 254 letters make 255 characters.
  chooser.answer = "/" + std::string(254, 'p');
  window->OnCommand(57601);
  apptest::DrainQueue();
  EXPECT_EQ(tips.tips, Calls{"0 " + CLanguage::GetInstance()->GetString(kTextPathTooLong).toStdString()});
  // The refusal comes before the engine is asked to open anything.
  EXPECT_TRUE(engine_.engine.calls.empty());
  EXPECT_TRUE(TakeGroups().empty());
}

TEST_F(FileGroupRoutingTest, ExportLoadsACopyOfTheShownGroup) {
  Send(1, 0, Group("/rec/e.avi", 4000));
  TakeGroups();
  window->OnCommand(32774);
  EXPECT_EQ(TakeGroups(), Calls{"LoadFileGroup 1 /rec/e.avi ch0 4000ms kind0 flag1"});
  QWidget* dialog = window->GetExportDialog()->Window();
  // The command has returned with the dialog still open, so showing it does not block. It is modal
  // to its window, yet the main window is not disabled.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(window->isEnabled());
  dialog->close();
  EXPECT_FALSE(dialog->isVisible());
}

}  // namespace
