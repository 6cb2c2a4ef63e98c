// The video area and its views against the recording engine table and fakes of the control bar and the
// main window: layouts, clicks, the two ways of opening a group, the password loop, the engine's
// callbacks fired from the table's own thread, picture-in-picture, film modes and the pictures the
// views keep.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMouseEvent>

#include <cstring>
#include <filesystem>
#include <thread>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "PlayerTestKit.h"
#include "compat/Ini.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneView.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

using apptest::EngineFake;
using Calls = std::vector<std::string>;

constexpr int kMainWindow = kTemplateMainWindow;

// Answers the message tips in turn (OK once they run out) and keeps their texts.
struct ScriptedTips : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { shown.push_back(text.toStdString()); }
  int MessageTip(QWidget*, const QString& text, int) override {
    shown.push_back(text.toStdString());
    if (answers.empty()) return IDOK;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<int> answers;
  Calls shown;
};

struct File {
  const char* path;
  int channel;
};
std::unique_ptr<FileGroupInfo> Group(std::initializer_list<File> files) {
  auto group = std::make_unique<FileGroupInfo>();
  for (const File& file : files) {
    std::strcpy(group->paths[group->count], file.path);
    group->channels[group->count++] = file.channel;
  }
  return group;
}

// The filled slots of a group as "channel:path", in slot order, and the free ones as "-".
std::string Slots(const FileGroupInfo& group) {
  std::string text;
  for (int s = 0; s < kViewCount; ++s) {
    if (!text.empty()) text += ' ';
    text += group.paths[s][0] ? std::to_string(group.channels[s]) + ":" + group.paths[s] : "-";
  }
  return text + " n" + std::to_string(group.count);
}

class VideoAreaTest : public ::testing::Test {
 protected:
  VideoAreaTest() {
    Libraries().KESTRA_Initialize = [] { return EngineFake::Log("Initialize"), 0; };
    ProgramSeams().passwordPrompt = &prompt;
    ProgramSeams().messageBox = &tips;
    MakeArea();
  }
  ~VideoAreaTest() override { area.reset(); }
  void MakeArea() {
    area = std::make_unique<CDlgPanePreview>(nullptr, host, [this](QWidget* parent) {
      return std::make_unique<apptest::FakeControlBar>(parent, log);
    });
    area->resize(800, 680);  // a video part of 800 x 600 over the bar
    area->show();
    apptest::DrainQueue();
  }
  EngineFake& Engine() { return engine_.engine; }
  Calls TakeCalls() { return std::exchange(Engine().calls, {}); }
  Calls TakeBar() { return std::exchange(log.groups, {}); }
  // Lets what is queued arrive, then forgets every message received so far.
  void Forget() {
    apptest::DrainQueue();
    log.received.clear();
  }
  // The messages that reached a window, as "number wparam".
  Calls Received(int pane) {
    apptest::DrainQueue();
    Calls messages;
    for (const apptest::Received& r : log.received)
      if (r.pane == pane)
        messages.push_back(std::to_string(r.message.number - WM_USER) + " " + std::to_string(r.message.wparam));
    return messages;
  }
  std::vector<int> Shown() {
    std::vector<int> shown;
    for (int v = 0; v < kViewCount; ++v)
      if (area->View(v)->isVisible() && !area->View(v)->IsFloating()) shown.push_back(v);
    return shown;
  }
  void Select(int view) { area->OnViewClick(kViewClick, view); }

  apptest::ScopedPlayerProgram program;
  apptest::ScopedEngine engine_;
  apptest::ScriptedPrompt prompt;
  ScriptedTips tips;
  CKestraer& playback = program.playback;
  apptest::PaneLog log;
  apptest::FakePaneHost host{log};
  std::unique_ptr<CDlgPanePreview> area;
};

TEST_F(VideoAreaTest, StartsTheEngineOnceWithNineHiddenViewsAndTheBar) {
  EXPECT_EQ(TakeCalls(), Calls{"Initialize"});
  EXPECT_EQ(area->objectName(), "dlg_131");
  for (int v = 0; v < kViewCount; ++v) {
    EXPECT_EQ(area->View(v)->Index(), v);
    EXPECT_EQ(area->View(v)->DrawArea()->objectName(), "ctl_1062");
  }
  EXPECT_EQ(area->Layout(), 4);  // no WNDNUM stored
  EXPECT_EQ(area->GetControlBar()->Window()->geometry(), QRect(0, 600, 800, 80));
}

TEST_F(VideoAreaTest, LayoutsShowThePageOfTheSelectedViewInCells) {
  struct Case {
    int layout, selected;
    std::vector<int> shown;
  };
  const Case cases[] = {
      {4, 6, {4, 5, 6, 7}}, {9, 6, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {2, 8, {7, 8}}, {2, 3, {2, 3}},
      {4, 8, {5, 6, 7, 8}}, {1, 5, {5}},
  };
  for (const Case& c : cases) {
    Select(c.selected);
    area->SetLayoutFor(c.layout);
    EXPECT_EQ(Shown(), c.shown) << c.layout << " " << c.selected;
    EXPECT_EQ(area->View(c.selected)->FrameMark(), c.layout == 1 ? 0 : 1);
  }
  // Four cells of 400 x 300: x = 1 + c * w, y = r * h + 1, (w - 2) x (h - 2).
  Select(0);
  area->SetLayoutFor(4);
  EXPECT_EQ(area->View(0)->geometry(), QRect(1, 1, 398, 298));
  EXPECT_EQ(area->View(1)->geometry(), QRect(401, 1, 398, 298));
  EXPECT_EQ(area->View(3)->geometry(), QRect(401, 301, 398, 298));
  area->SetLayoutFor(2);  // two columns of full height
  EXPECT_EQ(area->View(1)->geometry(), QRect(401, 1, 398, 598));
  area->SetLayoutFor(1);
  EXPECT_EQ(area->View(0)->geometry(), QRect(0, 0, 800, 600));
  // Any count maps onto a layout.
  for (auto [n, layout] : {std::pair{0, 1}, {2, 2}, {3, 4}, {5, 9}, {16, 9}}) {
    area->SetLayoutFor(n);
    EXPECT_EQ(area->Layout(), layout) << n;
  }
}

TEST_F(VideoAreaTest, ClicksSelectAndDoubleClicksToggleSingleView) {
  struct Step {
    int kind, view;
    int layout, saved, selected;
  };
  const Step steps[] = {
      {kViewClick, 2, 4, 4, 2},        // select
      {kViewDoubleClick, 3, 1, 4, 3},  // another view alone
      {kViewDoubleClick, 3, 4, 4, 3},  // back to the layout before
      {kViewDoubleClick, 3, 1, 4, 3},  // the selected view alone
      {kViewClick, 5, 1, 4, 5},        // a click keeps the layout
      {kViewDoubleClick, 5, 4, 4, 5},
  };
  for (const Step& s : steps) {
    SendMessage(area->Handle(), {WM_VIEW_CLICK, std::uintptr_t(s.kind), s.view, {}});
    EXPECT_EQ(area->Layout(), s.layout) << s.kind << " " << s.view;
    EXPECT_EQ(area->SavedLayout(), s.saved) << s.kind << " " << s.view;
    EXPECT_EQ(area->SelectedView(), s.selected) << s.kind << " " << s.view;
    EXPECT_EQ(playback.m_nCurChannel, s.selected);
    for (int v = 0; v < kViewCount; ++v)
      if (v != s.selected) EXPECT_EQ(area->View(v)->FrameMark(), 0) << v;
    if (s.layout != 1) EXPECT_EQ(area->View(s.selected)->FrameMark(), 1);
  }
  // The views tell the area of their clicks.
  area->View(4)->show();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(area->View(4), &press);
  EXPECT_EQ(area->SelectedView(), 4);
  QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(area->View(4), &twice);
  EXPECT_EQ(area->Layout(), 1);
}

TEST_F(VideoAreaTest, MergeFillsFreeViewsAndRunsTheOpenSequence) {
  playback.m_nRate = 2;
  playback.m_nFrameMode = 1;
  Engine().fileInfo.lengthMs = 4000;
  TakeCalls();
  area->OpenFileGroup(Group({{"/r/a.avi", 2}, {"/r/b.avi", 0}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "2:/r/a.avi 0:/r/b.avi - - - - - - - n2");
  EXPECT_EQ(Engine().openedWindows, (std::vector<void*>{area->View(2)->Target(), area->View(0)->Target()}));
  EXPECT_EQ(Engine().openedCheckFlag, 1);
  EXPECT_EQ(Engine().openedPasswordCount, 1);
  EXPECT_EQ(Engine().openedPlugin, "libbrinn_zuv.so");
  EXPECT_EQ(TakeCalls(), (Calls{"OpenFile", "SetEndCallBack", "Play", "GetFileInfo 0", "GetTerminalInfo 0",
                                "SetBFrameCallBack", "GetFileInfo 2", "SetPlayRate 2", "SetFrameMode 1"}));
  EXPECT_EQ(playback.m_bPlaying, 1);
  EXPECT_EQ(TakeBar(), (Calls{"SetFileTimes 4000", "SetGroup 2 /r/a.avi ch2 0ms kind0", "UpdateSplitBox",
                              "SetPlayState 1", "StartTimer"}));
  EXPECT_EQ(Received(kTemplateControlBar),
            (Calls{std::to_string(WM_GROUP_OPENED - WM_USER) + " 0", std::to_string(WM_PLAY_STATE - WM_USER) + " 0"}));
  EXPECT_EQ(Received(kMainWindow), Calls{std::to_string(WM_FILE_INFO_READY - WM_USER) + " 0"});
  for (const apptest::Received& r : log.received)
    if (r.pane == kMainWindow) EXPECT_EQ(r.message.payload.Get<RecFileInfo>()->lengthMs, 4000);

  // A shown channel and one without a view are skipped; the playing handle gets only the new file,
  // the wrapper keeps the whole group.
  area->OpenFileGroup(Group({{"/r/c.avi", 0}, {"/r/d.avi", 12}, {"/r/e.avi", 5}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "2:/r/a.avi 0:/r/b.avi 5:/r/e.avi - - - - - - n3");
  EXPECT_EQ(Engine().openedPaths.count, 1);
  EXPECT_STREQ(Engine().openedPaths.paths[0], "/r/e.avi");
  EXPECT_EQ(Engine().openedPaths.channels[0], 5);
  EXPECT_EQ(Engine().openedWindows, (std::vector<void*>{area->View(5)->Target()}));
  EXPECT_EQ(Slots(playback.m_group), "2:/r/a.avi 0:/r/b.avi 5:/r/e.avi - - - - - - n3");

  // All shown: nothing new, the whole sequence all the same.
  TakeCalls();
  area->OpenFileGroup(Group({{"/r/f.avi", 2}}));
  EXPECT_EQ(Engine().openedPaths.count, 0);
  EXPECT_EQ(TakeCalls(), (Calls{"OpenFile", "SetEndCallBack", "Play", "GetFileInfo 0", "GetTerminalInfo 0",
                                "SetBFrameCallBack", "GetFileInfo 2", "SetPlayRate 2", "SetFrameMode 1"}));
}

TEST_F(VideoAreaTest, TenFilesFillNineViewsAndTheGpsMarkShowsTheMap) {
  auto group = Group({});
  for (int i = 0; i < 10; ++i) {
    std::snprintf(group->paths[i], MAX_PATH, "/r/%d.avi", i);
    group->channels[i] = i % 9;
  }
  group->count = 10;
  group->paths[0][BRINN_PATH_HAS_GPS_BYTE] = 1;
  area->OpenFileGroup(std::move(group));
  EXPECT_EQ(area->CurrentGroup().count, 9);
  EXPECT_EQ(Engine().openedPaths.count, 9);
  EXPECT_EQ(host.mapTabs, 1);
}

// The browser's continuation merges each channel's next file into the playing group: the user who went
// back to the recordings list keeps it. A group that starts playing shows the map again.
TEST_F(VideoAreaTest, OnlyAGroupThatStartsPlayingShowsTheMap) {
  auto gps = [](std::initializer_list<File> files) {
    auto group = Group(files);
    group->paths[0][BRINN_PATH_HAS_GPS_BYTE] = 1;
    return group;
  };
  area->OpenFileGroup(gps({{"/r/a0.avi", 0}, {"/r/a1.avi", 1}}));
  EXPECT_EQ(host.mapTabs, 1);
  area->OpenFileGroup(gps({{"/r/b2.avi", 2}}));
  area->OpenFileGroup(gps({{"/r/b0.avi", 0}}));
  EXPECT_EQ(host.mapTabs, 1) << "a merge into the playing group took the tab";
  area->StopPlayback();
  area->OpenFileGroup(gps({{"/r/c0.avi", 0}}));
  EXPECT_EQ(host.mapTabs, 2);
}

TEST_F(VideoAreaTest, ReplaceStopsResetsTheRateAndLaysOutForTheSelectedView) {
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  playback.m_nRate = 3;
  playback.m_nFrameMode = 2;
  TakeCalls(), TakeBar(), Forget();

  area->ReopenFileGroup(Group({{"/r/x.avi", 1}, {"/r/y.avi", 13}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "1:/r/x.avi - - - - - - - - n1");
  EXPECT_EQ(Engine().openedWindows, std::vector<void*>{area->View(1)->Target()});
  EXPECT_EQ(TakeCalls(), (Calls{"Stop", "CloseFile", "OpenFile", "Play", "SetEndCallBack", "GetFileInfo 0",
                                "GetTerminalInfo 0", "SetBFrameCallBack", "AdjustedWnd"}));
  EXPECT_EQ(playback.m_nRate, 0);
  EXPECT_EQ(playback.m_nFrameMode, 0);
  EXPECT_EQ(TakeBar(), (Calls{"ResetFrameMode", "SetFileTimes 0", "SetGroup 1 /r/x.avi ch1 0ms kind0",
                              "SetPlayState 1", "StartTimer", "SelectLayoutItem 1"}));
  // The stop button first.
  EXPECT_EQ(Received(kTemplateControlBar).front(), std::to_string(WM_COMMAND - WM_USER) + " 1004");
  EXPECT_EQ(area->Layout(), 1);  // view 0 selected

  Select(5);
  area->ReopenFileGroup(Group({{"/r/x.avi", 1}}));
  EXPECT_EQ(area->Layout(), 9);
  EXPECT_EQ(area->SavedLayout(), 9);
}

TEST_F(VideoAreaTest, PasswordLoop) {
  Engine().rightPassword = "pw";
  // Cancelled at once: one attempt, nothing open, no slot kept.
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  EXPECT_EQ(prompt.asked, 1);
  EXPECT_EQ(TakeCalls(), (Calls{"Initialize", "OpenFile"}));
  EXPECT_EQ(playback.m_hPlay, nullptr);
  EXPECT_EQ(area->CurrentGroup().count, 0);

  // Wrong twice: each wrong one is forgotten and 10656 asks whether to try again; Cancel ends.
  prompt.answers = {"x", "y"};
  tips.answers = {IDOK, IDCANCEL};
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  const std::string wrong = CLanguage::GetInstance()->GetString(kTextPasswordRetry).toStdString();
  EXPECT_EQ(tips.shown, (Calls{wrong, wrong}));
  EXPECT_EQ(prompt.asked, 3);
  EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 0);
  EXPECT_EQ(playback.m_hPlay, nullptr);
  EXPECT_EQ(Engine().endCallback, nullptr);
  EXPECT_EQ(TakeBar(), Calls{});  // no timer, no play state

  // With [PASSWORD] SAVE 0 the right one opens and is forgotten afterwards.
  CSetting::Instance()->SetSavePassword(0);
  prompt.answers = {"pw"};
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  EXPECT_NE(playback.m_hPlay, nullptr);
  EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 0);
  EXPECT_EQ(Engine().openedPasswordCount, 1);
}

TEST_F(VideoAreaTest, AFailedOpenLeavesNoHandleCallbackTimerOrSlot) {
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  Engine().openResult = 1;
  TakeCalls(), TakeBar();
  area->OpenFileGroup(Group({{"/r/b.avi", 1}}));
  EXPECT_EQ(TakeCalls(), Calls{"OpenFile"});
  EXPECT_EQ(playback.m_hPlay, nullptr);
  EXPECT_EQ(playback.m_bPlaying, 0);
  EXPECT_EQ(TakeBar(), Calls{});
  EXPECT_EQ(area->CurrentGroup().count, 0);
  // The channels it held open again later.
  Engine().openResult = 0;
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "0:/r/a.avi - - - - - - - - n1");
}

// A group none of whose files a view can show makes no play handle: the engine would play nothing,
// never end, and the bar would run its timer for it. A file without a path takes no slot (a slot is
// free while its path is empty, so counting it would drift the count from the slots).
TEST_F(VideoAreaTest, NothingToShowOpensNoHandle) {
  for (bool replace : {false, true}) {
    for (int channel : {12, -1, 0}) {
      SCOPED_TRACE(std::to_string(replace) + " channel " + std::to_string(channel));
      TakeCalls(), TakeBar(), Forget();
      auto group = Group({{channel == 0 ? "" : "/r/a.avi", channel}});
      replace ? area->ReopenFileGroup(std::move(group)) : area->OpenFileGroup(std::move(group));
      for (const std::string& call : TakeCalls()) EXPECT_NE(call, "OpenFile");
      EXPECT_EQ(playback.m_hPlay, nullptr);
      EXPECT_EQ(playback.m_bPlaying, 0);
      EXPECT_EQ(Slots(area->CurrentGroup()), "- - - - - - - - - n0");
      for (const std::string& call : TakeBar()) EXPECT_NE(call, "StartTimer");
      EXPECT_EQ(Received(kMainWindow), Calls{});
    }
  }
  area->OpenFileGroup(Group({{"", 3}, {"/r/b.avi", 1}, {"", 4}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "1:/r/b.avi - - - - - - - - n1");
  area->ReopenFileGroup(Group({{"", 3}, {"/r/c.avi", 2}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "2:/r/c.avi - - - - - - - - n1");
  EXPECT_EQ(Engine().openedPaths.count, 1);
}

TEST_F(VideoAreaTest, EndsClearTheirSlotThenReachTheMainWindow) {
  area->OpenFileGroup(Group({{"/r/a.avi", 2}, {"/r/b.avi", 0}}));
  Forget();
  // Channel 0 ending after channel 2 must not find channel 2's cleared slot.
  Engine().FireEnd(2);
  Engine().FireEnd(0);
  EXPECT_EQ(Received(kMainWindow), (Calls{std::to_string(WM_CHANNEL_ENDED - WM_USER) + " 2",
                                          std::to_string(WM_CHANNEL_ENDED - WM_USER) + " 0"}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "- - - - - - - - - n0");

  // A merge after an end hands the engine no empty path.
  area->OpenFileGroup(Group({{"/r/c.avi", 3}}));
  Engine().FireEnd(3);
  apptest::DrainQueue();
  area->OpenFileGroup(Group({{"/r/d.avi", 4}, {"/r/e.avi", 5}}));
  EXPECT_EQ(Slots(area->CurrentGroup()), "4:/r/d.avi 5:/r/e.avi - - - - - - - n2");
  EXPECT_EQ(Engine().openedPaths.count, 2);
  EXPECT_STREQ(Engine().openedPaths.paths[0], "/r/d.avi");
  EXPECT_STREQ(Engine().openedPaths.paths[1], "/r/e.avi");

  // An end still queued when its handle went is ignored.
  Forget();
  Engine().FireEnd(4);
  area->ReopenFileGroup(Group({{"/r/f.avi", 4}}));
  EXPECT_EQ(Received(kMainWindow), Calls{std::to_string(WM_FILE_INFO_READY - WM_USER) + " 0"});
  EXPECT_EQ(Slots(area->CurrentGroup()), "4:/r/f.avi - - - - - - - - n1");
}

// The engine empties a channel's slot before its end reaches the area. A merge in between must not
// hand the engine that channel's file again: played once more, its second end would clear the slot of
// the file the browser merges next for that channel.
TEST_F(VideoAreaTest, AMergeWhileAnEndIsOnItsWayLeavesThatChannelAlone) {
  area->OpenFileGroup(Group({{"/r/a.avi", 0}, {"/r/b.avi", 1}}));
  Engine().FireEnd(1);
  area->OpenFileGroup(Group({{"/r/c.avi", 2}}));
  EXPECT_EQ(Engine().openedPaths.count, 1);
  EXPECT_STREQ(Engine().openedPaths.paths[0], "/r/c.avi");
  apptest::DrainQueue();
  EXPECT_EQ(Slots(area->CurrentGroup()), "0:/r/a.avi - 2:/r/c.avi - - - - - - n2");

  // Channel 1's next file: only it goes to the engine, and it keeps its slot.
  area->OpenFileGroup(Group({{"/r/d.avi", 1}}));
  EXPECT_EQ(Engine().openedPaths.count, 1);
  EXPECT_STREQ(Engine().openedPaths.paths[0], "/r/d.avi");
  apptest::DrainQueue();
  EXPECT_EQ(Slots(area->CurrentGroup()), "0:/r/a.avi 1:/r/d.avi 2:/r/c.avi - - - - - - n3");
}

TEST_F(VideoAreaTest, PictureInPictureFloatsTheOtherViewAndDocksItAgain) {
  log.pictureInPictureSwitch = true;
  area->SetLayoutFor(1);
  area->OpenFileGroup(Group({{"/r/a.avi", 0}, {"/r/b.avi", 3}}));
  CDlgPaneView* other = area->View(3);
  const HWND target = other->Target();
  ASSERT_EQ(area->PictureInPictureView(), other);
  EXPECT_TRUE(other->IsFloating());
  EXPECT_EQ(other->parentWidget(), nullptr);
  EXPECT_TRUE(other->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(other->windowFlags() & Qt::FramelessWindowHint);
  const QPoint corner = area->View(0)->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(other->geometry(), QRect(corner + QPoint(400, 300), QSize(400, 300)));

  area->SetLayoutFor(4);
  EXPECT_EQ(area->PictureInPictureView(), nullptr);
  EXPECT_FALSE(other->IsFloating());
  EXPECT_EQ(other->parentWidget(), area.get());
  EXPECT_EQ(other->geometry(), QRect(401, 301, 398, 298));
  EXPECT_EQ(other->Target(), target);

  // One file: no floating view.
  area->ReopenFileGroup(Group({{"/r/a.avi", 0}}));
  EXPECT_EQ(area->PictureInPictureView(), nullptr);
}

TEST_F(VideoAreaTest, FilmModeKeepsThePictureAspectAndTheMenuSavesIt) {
  CDlgPaneView* view = area->View(0);
  area->SetLayoutFor(4);
  view->setGeometry(0, 0, 402, 402);  // a 400 x 400 frame
  struct Case {
    int mode;
    QRect child;
  };
  for (const Case& c : {Case{3, {1, 51, 400, 300}}, Case{2, {1, 88, 400, 225}}, Case{1, {1, 1, 400, 400}}}) {
    CSetting::Instance()->SetFilmMode(c.mode);
    view->AdjustDrawArea();
    EXPECT_EQ(view->DrawArea()->geometry(), c.child) << c.mode;
    std::int32_t width = 0, height = 0;
    view->Target()->size(view->Target()->user, &width, &height);
    EXPECT_EQ(QSize(width, height), c.child.size()) << c.mode;
  }
  // The menu checks the current mode; an item saves its mode and has the views laid out again.
  CSetting::Instance()->SetFilmMode(2);
  std::unique_ptr<QMenu> menu = view->ContextMenu(view->mapToGlobal(QPoint(10, 10)));
  ASSERT_EQ(menu->actions().size(), 3);
  const QString texts[] = {CLanguage::GetInstance()->GetString(kTextFilmModeFull),
                           CLanguage::GetInstance()->GetString(kTextFilmMode16x9),
                           CLanguage::GetInstance()->GetString(kTextFilmMode4x3)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(menu->actions()[i]->text(), texts[i]);
    EXPECT_EQ(menu->actions()[i]->isChecked(), i == 1);
  }
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  TakeCalls();
  menu->actions()[2]->trigger();
  apptest::DrainQueue();
  EXPECT_EQ(compat::ProfileInt(CSetting::Instance()->m_strIniPath, "VIDEO", "FILMMODE", 0), 3);
  EXPECT_EQ(view->DrawArea()->height(), view->DrawArea()->width() * 3 / 4);
  EXPECT_EQ(TakeCalls(), Calls{"AdjustedWnd"});
}

TEST_F(VideoAreaTest, PicturesShowUntilStopAndTheEngineClosesBeforeTheTargetsGo) {
  area->SetLayoutFor(1);
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  CVideoDrawArea* child = area->View(0)->DrawArea();
  const QPoint middle = child->rect().center();
  EXPECT_NE(child->grab().toImage().pixelColor(middle), QColor(0, 0, 255));
  ASSERT_TRUE(Engine().DrawFromThread(area->View(0)->Target(), 255, 0, 0));  // blue
  ASSERT_TRUE(apptest::RunUntil([&] { return child->grab().toImage().pixelColor(middle) == QColor(0, 0, 255); }));
  EXPECT_EQ(child->PictureCount(), 1);

  area->StopPlayback();
  EXPECT_TRUE(child->Picture().isNull());
  const QColor background = child->grab().toImage().pixelColor(2, 2);
  EXPECT_EQ(background, QColor(32, 32, 32));

  // The engine's last draws at close reach live targets (the sanitizer sees any that had gone).
  area->OpenFileGroup(Group({{"/r/a.avi", 0}, {"/r/b.avi", 1}}));
  TakeCalls();
  area.reset();
  EXPECT_EQ(TakeCalls(), (Calls{"Stop", "CloseFile"}));
  EXPECT_EQ(playback.m_hPlay, nullptr);
}

TEST_F(VideoAreaTest, RelaysAndRelayout) {
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  TakeCalls();
  Forget();
  PostMessage(area->Handle(), {WM_PLAY_SELECTED, 7, 8, {}});
  PostMessage(area->Handle(), {WM_TIME_CHOSEN, 5, 6, {}});
  PostMessage(area->Handle(), {WM_RELAYOUT_VIEWS, 0, 0, {}});
  EXPECT_EQ(Received(kMainWindow), Calls{std::to_string(WM_PLAY_SELECTED - WM_USER) + " 0"});
  EXPECT_EQ(Received(kTemplateControlBar), Calls{std::to_string(WM_TIME_CHOSEN - WM_USER) + " 5"});
  EXPECT_EQ(log.received.back().message.lparam, 6);
  EXPECT_EQ(TakeCalls(), Calls{"AdjustedWnd"});
}

// --- Mouse ---

// A mouse event sent to the widget at a point of its own, with the matching screen point.
void Mouse(QWidget* widget, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint at) {
  QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &event);
}

class VideoMouseTest : public VideoAreaTest {
 protected:
  VideoMouseTest() {
    area->SetLayoutFor(4);  // views of 398 x 298, drawing children of 396 x 296 at (1, 1)
    area->OpenFileGroup(Group({{"/r/a.avi", 0}, {"/r/b.avi", 1}, {"/r/c.avi", 2}}));
    Select(0);
    Forget();
    TakeCalls();
  }
  // The calls of the engine that start with one of the prefixes.
  Calls Taken(std::initializer_list<const char*> prefixes) {
    apptest::DrainQueue();
    Calls found;
    for (const std::string& call : TakeCalls())
      for (const char* prefix : prefixes)
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
  }
  std::string MessageToBar(std::uint32_t number) { return std::to_string(number - WM_USER); }
};

TEST_F(VideoMouseTest, MiddleDragPansByPerMilleOfTheSelectedViewCapped) {
  // View 2 lies under the selected view 0: its points are below view 0's window.
  CVideoDrawArea* picture = area->View(2)->DrawArea();
  Mouse(picture, QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, {198, 9});
  Mouse(picture, QEvent::MouseMove, Qt::NoButton, Qt::MiddleButton, {98, 9});
  Mouse(picture, QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton, {98, 9});
  // (199, 310) and (99, 310) in view 0: x 500 and 248, y 1040 capped.
  const Calls pans = Taken({"SetOffset"});
  ASSERT_EQ(pans.size(), 3u);
  EXPECT_EQ(pans[0], "SetOffsetStart 0 1 500 1000");
  EXPECT_EQ(pans[1], "SetOffsetEnd 0 248 1000");
  EXPECT_EQ(pans[2].rfind("SetOffsetStart 0 0 ", 0), 0u) << pans[2];

  // A left or a right press ends the middle drag: the moves after it pan nothing.
  Mouse(picture, QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, {198, 9});
  apptest::DrainQueue();
  Mouse(picture, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton | Qt::MiddleButton, {198, 9});
  Mouse(picture, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton | Qt::MiddleButton, {98, 9});
  EXPECT_EQ(Taken({"SetOffset"}), Calls{"SetOffsetStart 0 1 500 1000"});
  EXPECT_EQ(area->SelectedView(), 2);

  // Without a handle the pan is only logged.
  area->StopPlayback();
  TakeCalls();
  Mouse(picture, QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, {198, 9});
  EXPECT_EQ(Taken({"SetOffset"}), Calls{});
}

TEST_F(VideoMouseTest, MosaicDragSetsThePerMilleRectangleAndTheAnswerKeepsOrClearsIt) {
  SendMessage(area->Handle(), {WM_MOSAIC_DRAW_MODE, 1, 0, {}});
  EXPECT_EQ(area->View(0)->cursor().shape(), Qt::CrossCursor);
  EXPECT_EQ(area->View(5)->cursor().shape(), Qt::CrossCursor);
  CVideoDrawArea* picture = area->View(0)->DrawArea();
  struct Case {
    QPoint from, to;
    int answer;
    bool endByMove;  // the drag ends at a move that finds the button released
    Calls calls;
  };
  const Case cases[] = {
      {{99, 74}, {198, 148}, IDOK, false,
       {"SetMosaics 0 250 250 500 500", "UpdateMosaics 0 1"}},
      {{198, 148}, {99, 74}, IDCANCEL, false,  // dragged up and left: the same rectangle
       {"SetMosaics 0 250 250 500 500", "SetMosaics 0 0 0 0 0", "UpdateMosaics 0 1"}},
      {{0, 0}, {395, 295}, IDOK, true, {"SetMosaics 0 0 0 997 996", "UpdateMosaics 0 1"}},
  };
  for (const Case& c : cases) {
    tips.answers = {c.answer};
    tips.shown.clear();
    Mouse(picture, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, c.from);
    Mouse(picture, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, c.to);
    apptest::DrainQueue();
    EXPECT_EQ(Received(kTemplateControlBar), Calls{MessageToBar(WM_MOSAIC_MODE) + " 1"});
    Forget();
    if (c.endByMove)
      Mouse(picture, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, c.to);
    else
      Mouse(picture, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, c.to);
    EXPECT_EQ(Taken({"SetMosaics", "UpdateMosaics"}), c.calls) << c.answer;
    EXPECT_EQ(tips.shown, Calls{CLanguage::GetInstance()->GetString(kTextMosaicConfirm).toStdString()});
  }
  // Zoom mode ends mosaic drawing and tells the bar.
  SendMessage(area->Handle(), {WM_ZOOM_MODE, 2, 0, {}});
  EXPECT_EQ(area->MosaicMode(), 0);
  EXPECT_EQ(area->ZoomMode(), 2);
  EXPECT_EQ(Received(kTemplateControlBar), Calls{MessageToBar(WM_MOSAIC_MODE) + " 0"});
  SendMessage(area->Handle(), {WM_ZOOM_MODE, 0, 0, {}});
  EXPECT_EQ(area->View(0)->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(VideoMouseTest, ALeftClickOnTheFrameSelectsAndStartsNothing) {
  SendMessage(area->Handle(), {WM_MOSAIC_DRAW_MODE, 1, 0, {}});
  CDlgPaneView* view = area->View(1);
  Mouse(view, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {0, 0});
  Mouse(view->DrawArea(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {100, 100});
  Mouse(view->DrawArea(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {100, 100});
  EXPECT_EQ(area->SelectedView(), 1);
  EXPECT_EQ(Taken({"SetMosaics", "UpdateMosaics"}), Calls{});
  // Nor a zoom.
  SendMessage(area->Handle(), {WM_ZOOM_MODE, 1, 0, {}});
  Mouse(view, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {0, 0});
  EXPECT_EQ(Received(kTemplateControlBar), Calls{MessageToBar(WM_MOSAIC_MODE) + " 0"});
}

TEST_F(VideoMouseTest, ZoomClicksAndTheWheelPostTheirPointToTheBar) {
  SendMessage(area->Handle(), {WM_ZOOM_MODE, 1, 0, {}});
  Forget();
  // The centre of the selected view's window, clicked on its drawing child.
  Mouse(area->View(0)->DrawArea(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {198, 148});
  ASSERT_EQ(Received(kTemplateControlBar), Calls{MessageToBar(WM_ZOOM_MODE) + " 1"});
  EXPECT_EQ(log.received.back().message.lparam, 500 << 16 | 500);
  Forget();

  // A wheel event made by hand reaches only its receiver: the view, at (199, 149).
  auto wheel = [&](int delta) {
    CDlgPaneView* view = area->View(0);
    const QPoint at(199, 149);
    QWheelEvent event(QPointF(at), QPointF(view->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view, &event);
  };
  wheel(120);
  EXPECT_EQ(Received(kTemplateControlBar), Calls{}) << "layout 4";
  area->SetLayoutFor(1);  // one view of 800 x 600, its child at (1, 1)
  Forget();
  wheel(120);
  wheel(-120);
  ASSERT_EQ(Received(kTemplateControlBar),
            (Calls{MessageToBar(WM_ZOOM_MODE) + " 1", MessageToBar(WM_ZOOM_MODE) + " 2"}));
  EXPECT_EQ(log.received.back().message.lparam, 248 << 16 | 248);
}

TEST_F(VideoMouseTest, TheMenuOffersTheMosaicUnderTheClickOnlyWithAHandle) {
  CDlgPaneView* view = area->View(0);
  const QPoint centre = view->mapToGlobal(QPoint(199, 149));
  const QString remove = CLanguage::GetInstance()->GetString(kTextRemoveMosaic);
  Engine().rClickResult = 1;
  EXPECT_EQ(view->ContextMenu(centre)->actions().size(), 3);
  EXPECT_EQ(TakeCalls(), Calls{"SetRClickPt 0 500 500"});

  Engine().rClickResult = 0;
  std::unique_ptr<QMenu> menu = view->ContextMenu(centre);
  ASSERT_EQ(menu->actions().size(), 4);
  EXPECT_EQ(menu->actions()[3]->text(), remove);
  TakeCalls();
  menu->actions()[3]->trigger();
  EXPECT_EQ(TakeCalls(), Calls{"UpdateMosaics 0 0"});

  area->StopPlayback();
  TakeCalls();
  EXPECT_EQ(view->ContextMenu(centre)->actions().size(), 3);
  EXPECT_EQ(TakeCalls(), Calls{});
}

// --- Snapshots ---

TEST_F(VideoAreaTest, SnapshotsOfTheShownChannelsOneSheetAtATime) {
  std::vector<std::vector<std::string>> sheets;
  area->SetSnapshotViewer([&](const std::vector<std::string>& pictures) {
    sheets.push_back(pictures);
    // A request while the sheet is open is ignored.
    SendMessage(area->Handle(), {WM_CAPTURE_PICTURE, 0, 0, {}});
  });
  SendMessage(area->Handle(), {WM_CAPTURE_PICTURE, 0, 0, {}});
  EXPECT_TRUE(sheets.empty()) << "nothing open";

  area->SetLayoutFor(2);
  area->OpenFileGroup(Group({{"/r/a.avi", 4}, {"/r/b.avi", 1}, {"/r/c.avi", 2}}));
  TakeCalls();
  Engine().bmpResults = {-1, 0};  // the first channel's BMP fails
  SendMessage(area->Handle(), {WM_CAPTURE_PICTURE, 0, 0, {}});
  ASSERT_EQ(sheets.size(), 1u);
  // Two of three files in layout 2: the channels of the first two slots.
  const Calls calls = TakeCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].rfind("CaptureJPEG 4 ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1].rfind("CaptureBMP 4 ", 0), 0u) << calls[1];
  EXPECT_EQ(calls[3].rfind("CaptureBMP 1 ", 0), 0u) << calls[3];
  ASSERT_EQ(sheets[0].size(), 1u);
  EXPECT_EQ(calls[3], "CaptureBMP 1 " + sheets[0][0] + ".bmp");
  EXPECT_EQ(std::filesystem::path(sheets[0][0]).filename().string().rfind("player", 0), 0u) << sheets[0][0];

  // Once closed, snapshots are allowed again.
  SendMessage(area->Handle(), {WM_CAPTURE_PICTURE, 0, 0, {}});
  EXPECT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[1].size(), 2u);

  // No picture could be written (a full temporary folder): the user hears so, and gets no empty sheet.
  tips.shown.clear();
  Engine().bmpResults = {-1, -1};
  SendMessage(area->Handle(), {WM_CAPTURE_PICTURE, 0, 0, {}});
  EXPECT_EQ(sheets.size(), 2u);
  EXPECT_EQ(tips.shown, Calls{"The export could not be made."});
}

// --- Information frames ---

// A frame with the parts its flags announce, one after the other, padded to the largest frame.
std::vector<std::uint8_t> Frame(std::uint16_t flags, int gpsValid, int divisor) {
  std::vector<std::uint8_t> frame(sizeof(InfoFrame), 0);
  std::memcpy(frame.data(), &flags, 2);
  std::size_t offset = 4;
  if (flags & INFO_FRAME_HAS_GPS) {
    _tagBRINNGPSInfo_S gps{};
    gps.valid = gpsValid;
    gps.speed = 1234;
    std::memcpy(frame.data() + offset, &gps, sizeof(gps));
    offset += sizeof(gps);
  }
  if (flags & INFO_FRAME_HAS_SENSOR) {
    for (int i = 0; i < INFO_FRAME_SENSOR_SAMPLES; ++i) {
      SensorSample sample{};
      sample.x = std::int16_t(i);
      sample.divisor = std::int16_t(divisor);
      std::memcpy(frame.data() + offset, &sample, sizeof(sample));
      offset += sizeof(sample);
    }
  }
  if (flags & INFO_FRAME_HAS_STATUS) frame[offset] = 0x5A;
  return frame;
}

TEST(InfoFrameLeaderTest, OneChannelLeadsUntilAnotherTakesOver) {
  InfoFrameLeader leader;
  EXPECT_TRUE(leader.Frame(0));  // the first frame's channel leads
  // One other channel alone: counter 1, 4, 10, 22, and its fifth frame takes over.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(leader.Frame(1)) << i;
  EXPECT_TRUE(leader.Frame(1));
  EXPECT_FALSE(leader.Frame(0));
  // A frame of the leader resets the count.
  EXPECT_TRUE(leader.Frame(1));
  // Twenty frames of ever other channels without one of the leader, then the next frame's channel leads.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(leader.Frame(i % 2 ? 2 : 3)) << i;
  EXPECT_TRUE(leader.Frame(4));
}

TEST_F(VideoAreaTest, InfoFramesPostExactlyThePartsThatFit) {
  InfoFrameLeader leader;
  leader.Frame(0);
  for (std::uint16_t flags = 0; flags < 8; ++flags) {
    const std::vector<std::uint8_t> full = Frame(flags, 1, 16);
    const int longest = int(full.size());
    // Every length from a channel thread; each frame's time is its length. The frame is cut to its
    // length, so a read past it is one the sanitizer sees.
    std::thread([&] {
      for (int length = 0; length <= longest; ++length) {
        const std::vector<std::uint8_t> cut(full.begin(), full.begin() + length);
        PostInfoFrame(leader, host.Handle(), 0, cut.data(), length, length);
      }
    }).join();
    apptest::DrainQueue();
    std::vector<int> gps(longest + 1), sensors(longest + 1), status(longest + 1);
    for (const apptest::Received& r : log.received) {
      const Payload& p = r.message.payload;
      if (auto* g = p.Get<GpsInfoPayload>(); g && g->record.speed == 1234) ++gps[g->timeUs];
      if (auto* s = p.Get<SensorInfoPayload>(); s && s->sample.x == sensors[s->timeUs]) ++sensors[s->timeUs];
      if (auto* s = p.Get<StatusInfoPayload>(); s && s->status.bytes[0] == 0x5A) ++status[s->timeUs];
    }
    log.received.clear();
    for (int length = 0; length <= longest; ++length) {
      // What fits: the parts in flag order, each whole, until the first that does not.
      std::size_t offset = 4;
      bool ended = length < 4;
      auto fits = [&](std::size_t size) {
        ended = ended || offset + size > std::size_t(length);
        offset += size;
        return ended ? 0 : 1;
      };
      int wantGps = 0, wantSensors = 0, wantStatus = 0;
      if (flags & INFO_FRAME_HAS_GPS) wantGps = fits(44);
      if (flags & INFO_FRAME_HAS_SENSOR)
        for (int i = 0; i < INFO_FRAME_SENSOR_SAMPLES; ++i) wantSensors += fits(24);
      if (flags & INFO_FRAME_HAS_STATUS) wantStatus = fits(28);
      ASSERT_EQ(gps[length], wantGps) << flags << " " << length;
      ASSERT_EQ(sensors[length], wantSensors) << flags << " " << length;
      ASSERT_EQ(status[length], wantStatus) << flags << " " << length;
    }
  }
}

TEST_F(VideoAreaTest, OnlyTheLeaderPostsGpsButEveryChannelItsSamples) {
  InfoFrameLeader leader;
  leader.Frame(0);
  const std::vector<std::uint8_t> frame = Frame(INFO_FRAME_HAS_GPS | INFO_FRAME_HAS_SENSOR, 1, 16);
  Forget();
  PostInfoFrame(leader, host.Handle(), 1, frame.data(), int(frame.size()), 5);
  apptest::DrainQueue();
  Calls kinds;
  for (const apptest::Received& r : log.received) kinds.push_back(std::to_string(r.message.number - WM_USER));
  EXPECT_EQ(kinds, Calls(10, std::to_string(WM_INFO_SENSOR - WM_USER)));
  // An invalid record and samples without a divisor are not posted either.
  Forget();
  const std::vector<std::uint8_t> empty = Frame(INFO_FRAME_HAS_GPS | INFO_FRAME_HAS_SENSOR, 0, 0);
  PostInfoFrame(leader, host.Handle(), 0, empty.data(), int(empty.size()), 5);
  apptest::DrainQueue();
  EXPECT_TRUE(log.received.empty());

  // The playing handle's callback reaches the main window from the engine's thread.
  area->OpenFileGroup(Group({{"/r/a.avi", 0}}));
  Forget();
  Engine().FireInfo(0, Frame(INFO_FRAME_HAS_STATUS, 0, 0), 9);
  EXPECT_EQ(Received(kMainWindow), Calls{std::to_string(WM_INFO_STATUS - WM_USER) + " 0"});
}

}  // namespace
