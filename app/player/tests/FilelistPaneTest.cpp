// The recording browser's lists as windows and the navigation pane that holds them, over scripted
// engine searches: the controls the core's model drives, the context menu and what its commands
// reach, the relays between the main window and the pages, and the shell's key filter over a list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTreeWidget>

#include <chrono>
#include <fstream>
#include <thread>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "FilelistScript.h"
#include "PlayerTestKit.h"
#include "player/DlgConvert.h"
#include "player/DlgPaneFilelist.h"
#include "player/DlgPaneNav.h"
#include "shell/Controls.h"
#include "shell/HotKeys.h"
#include "shell/Messages.h"
#include "shell/PlayerDlg.h"
#include "shell/TextIds.h"

namespace {

using namespace filelisttest;
using Lines = std::vector<std::string>;

// Stands in for the folder dialog. It returns answer at once, keeps each start folder it was
// given, and no test here sets answer, so Browse gets the default-constructed string, which counts
// as a cancelled choice.
struct ChosenFolder : FolderChooserSeam {
  std::string ChooseFolder(QWidget*, const QString&, const std::string& start) override {
    starts.push_back(start);
    return answer;
  }
  std::string answer;
  Lines starts;
};

// The playing operations, recorded with the list they reached.
struct RecordingPlaying : FilelistPlaying {
  // Each override only writes down the call and its argument through Add, so a test can compare
  // whole call sequences as text, for example "recordings OnChannelEnded 3".
  void PlayRow(CDlgPaneFilelist& l) override { Add(l, "PlayRow"); }
  void OnPlay(CDlgPaneFilelist& l, int row) override { Add(l, "OnPlay " + std::to_string(row)); }
  void OnPlayAtTime(CDlgPaneFilelist& l, std::int64_t t) override { Add(l, "OnPlayAtTime " + std::to_string(t)); }
  void OnChannelEnded(CDlgPaneFilelist& l, int c) override { Add(l, "OnChannelEnded " + std::to_string(c)); }
  void OnNextGroup(CDlgPaneFilelist& l) override { Add(l, "OnNextGroup"); }
  void OnPrevGroup(CDlgPaneFilelist& l) override { Add(l, "OnPrevGroup"); }
  void RepaintHighlights(CDlgPaneFilelist& l) override { Add(l, "RepaintHighlights"); }
  // The prefix comes from the list's own Exported(), so an entry shows which of the two lists the
  // call reached as well as what was called.
  void Add(CDlgPaneFilelist& list, const std::string& call) {
    calls.push_back((list.Exported() ? "exported " : "recordings ") + call);
  }
  Lines calls;
};

// What the copy of a row's GPS track was given.
struct GpsCopies {
  // Export is handed over as a plain function pointer and carries no object, so its records live
  // in a function-local static. They outlast a test, which is why the fixture's constructor clears
  // them.
  static std::vector<std::pair<FileGroupInfo, int>>& Made() {
    static std::vector<std::pair<FileGroupInfo, int>> made;
    return made;
  }
  // Stores the group by value, so a test can still compare the record after the caller's own copy
  // is gone.
  static void Export(const FileGroupInfo* group, QWidget*, int type) { Made().push_back({*group, type}); }
};

// Finds a control by its number through the object name, so 1015 becomes "ctl_1015". Only direct
// children of the pane match, and the result is null when no such child exists or when it isn't a
// T. Asking for QWidget accepts a control of any kind.
template <class T>
T* Ctl(QWidget& pane, int id) {
  return pane.findChild<T*>(QStringLiteral("ctl_%1").arg(id), Qt::FindDirectChildrenOnly);
}

class FilelistPaneTest : public ::testing::Test {
 protected:
  // Sets up everything a list reads before a list exists: the scripted engine, the seams, the
  // folder contents and the two remembered folders. A list searches its remembered folder as soon
  // as it is made, so these steps have to come before Make.
  FilelistPaneTest() {
    // The engine script is reached through a global pointer, here aimed at a member of this
    // fixture, so the destructor has to reset it.
    Script() = &script;
    ScriptSearches(Libraries());
    // The information pass opens nothing here; the real engine's pass is tested on mkrec's folders.
    Libraries().KESTRA_OpenFile = [](const char*, const KestraPathSlot*, const std::int32_t*, HWND*, int,
                                     PasswordEntry*, int, int, PlayHandle*) { return 1; };
    ProgramSeams().folderChooser = &chooser;
    ProgramSeams().map = &map;
    log.result = 1;  // the main window lets every search run
    GpsCopies::Made().clear();
    // Two days in day folders; the later one is shown first.
    script.folders["/rec/"].days = {Day(2024, 3, 1, "/rec/20240301/"), Day(2024, 3, 2, "/rec/20240302/")};
    // A file entry is a path and a zero-based channel. The entry for a5.avi with channel 4, a
    // length of 60000 ms and type 1 is shown as "Camera 5", "60 s" and "Alarm". The group of two
    // files gives two rows, so this day has three rows in all.
    script.folders["/rec/20240301/"].groups = {
        Group({{"/rec/20240301/a1.avi", 0}, {"/rec/20240301/a5.avi", 4}}, 2024, 3, 1, 10, 0, 0, 60000, 1),
        Group({{"/rec/20240301/c3.avi", 2}}, 2024, 3, 1, 11, 0, 0, 30000, 0)};
    // The later day has a single row: channel 2, 90000 ms and type 0 are shown as "Camera 3", "90
    // s" and "Normal".
    script.folders["/rec/20240302/"].groups = {Group({{"/rec/20240302/b.avi", 2}}, 2024, 3, 2, 8, 30, 0, 90000, 0)};
    // The exported files lie in the folder itself, each with its remark beside it.
    avi = program.dir.Path() + "avi/";
    std::filesystem::create_directories(avi);
    // The stream is a temporary, so the remark is flushed and closed by the end of this statement
    // and can be read by the time a list searches the folder. The remark later fills the last
    // column of the exported list.
    std::ofstream(avi + "x.avi.txt") << "Kerb at the junction";
    script.folders[avi].groups = {Group({{avi + "x.avi", 1}}, 2024, 3, 5, 9, 0, 0, 30000, 0)};
    CSetting::Instance()->SetLastFolder("/rec/");
    CSetting::Instance()->SetLastAviFolder(avi);
  }
  // The lists go first, while the script, the host and the log they use still exist, and only then
  // is the global script pointer cleared. Left to member destruction, the lists would outlive that
  // pointer.
  ~FilelistPaneTest() override {
    lists_.clear();
    Script() = nullptr;
  }

  // Makes a parentless list, 0 for recordings and 1 for exported files, and shows it. The fixture
  // owns it, and the reference stays good when further lists are added because the vector holds
  // pointers. Both kinds share one host, one log and one recorder.
  CDlgPaneFilelist& Make(int exported) {
    FilelistPaneLinks links;
    links.playing = &playing;
    links.turnMs = 5;
    lists_.push_back(std::make_unique<CDlgPaneFilelist>(nullptr, host, exported, links));
    lists_.back()->resize(400, 600);
    lists_.back()->show();
    return *lists_.back();
  }
  // Counts the information passes reported to the main window with wparam 1. The count covers all
  // lists on this host since the log was last cleared, so clearing the log starts it again at
  // zero.
  int Passes() {
    int passes = 0;
    for (const apptest::Received& got : log.received) {
      passes += got.pane == kTemplateMainWindow && got.message.number == WM_INFO_PASS_STATE && got.message.wparam == 1;
    }
    return passes;
  }
  // The count is a running total, not a number of further passes. The tests wait for two passes
  // after a folder search and one more after a change of day, which gives 2, 3, 4 and 5 in the day
  // box test, or 4 once two lists have searched. The final drain delivers messages still queued
  // when the list falls idle.
  void WaitPasses(int count, const CDlgPaneFilelist& list) {
    ASSERT_TRUE(apptest::RunUntil([&] { return Passes() >= count && !list.IsBusy(); }));
    apptest::DrainQueue();
  }
  // Joins the cells of each row with bars, so an empty unit column shows up as two bars together,
  // as in "1||Camera 3|...". Every cell must have an item, since the item is used without a check.
  static Lines RowTexts(const CDlgPaneFilelist& list) {
    Lines rows;
    const CLXListCtrl& table = *list.List();
    for (int r = 0; r < table.rowCount(); ++r) {
      std::string line;
      for (int c = 0; c < table.columnCount(); ++c) line += (c ? "|" : "") + table.item(r, c)->text().toStdString();
      rows.push_back(line);
    }
    return rows;
  }

  // The order of these members matters. They are built from the top down and destroyed from the
  // bottom up, so the program, libraries and queue are there before anything that uses them and go
  // after it.
  apptest::ScopedPlayerProgram program;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedQueue queue_;
  SearchScript script;
  ChosenFolder chooser;
  apptest::RecordingMapLayer map;
  RecordingPlaying playing;
  apptest::PaneLog log;
  // Holds a reference to log, so it has to be declared after it.
  apptest::FakePaneHost host{log};
  std::string avi;
  std::vector<std::unique_ptr<CDlgPaneFilelist>> lists_;
};

TEST_F(FilelistPaneTest, BothListsControlsTextsAndColumns) {
  struct Case {
    int exported;
    int fileCaption, locationCaption;
    // The two lists share one set of six columns but differ in captions and widths. Width 0 keeps
    // the unit column in place in the exported list without showing it, so column numbers mean the
    // same in both.
    std::vector<std::pair<int, int>> columns;  // caption, width
    bool typeShown;
  } cases[] = {
      {0, kTextGpsRecordingLabel, kTextRecordingFolder,
       {{kTextColumnNumber, 30}, {kTextUnitId, 70}, {kTextCamera, 80}, {kTextStartTime, 120},
        {kTextColumnLength, 80}, {kTextVideoType, 80}},
       true},
      {1, kTextExportedList, kTextExportFolder,
       {{kTextColumnNumber, 30}, {kTextUnitId, 0}, {kTextCamera, 70}, {kTextStartTime, 130},
        {kTextColumnLength, 70}, {kTextExportOutputFolder, 150}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exported);
    CDlgPaneFilelist& list = Make(c.exported);
    EXPECT_EQ(list.objectName(), "dlg_132");
    EXPECT_EQ(list.List()->objectName(), "ctl_1015");
    EXPECT_EQ(Ctl<QGroupBox>(list, 1028)->title(), Text(c.fileCaption));
    EXPECT_EQ(Ctl<QLabel>(list, 1020)->text(), Text(c.locationCaption));
    const std::pair<int, int> texts[] = {{1022, kTextVideoType}, {1084, kTextUnitId}, {1030, kTextStartTime},
                                         {1031, kTextEndTime},   {1083, kTextDate},   {1054, kTextDate},
                                         {1085, kTextCamera}};
    for (auto [id, text] : texts) EXPECT_EQ(Ctl<QLabel>(list, id)->text(), Text(text)) << id;
    apptest::ExpectPlainLabels(list);
    EXPECT_EQ(Ctl<QGroupBox>(list, 1029)->title(), Text(kTextFilter));
    EXPECT_EQ(Ctl<QPushButton>(list, 1019)->text(), Text(kTextBrowse));
    EXPECT_EQ(Ctl<QPushButton>(list, 1025)->text(), Text(kTextApplyFilter));
    ASSERT_NE(Ctl<QLineEdit>(list, 1047), nullptr);
    // Looked up as plain QWidget, a null result shows that no direct child of any kind carries
    // this number.
    EXPECT_EQ(Ctl<QWidget>(list, 1033), nullptr);
    EXPECT_EQ(Ctl<QWidget>(list, 1034), nullptr);
    // isHidden() tells whether the control itself was hidden, whatever the state of its parents,
    // so the check doesn't depend on the window being on screen.
    EXPECT_EQ(!Ctl<QLabel>(list, 1022)->isHidden(), c.typeShown);
    EXPECT_EQ(!Ctl<QComboBox>(list, 1024)->isHidden(), c.typeShown);
    for (int id : {1026, 1032}) EXPECT_EQ(Ctl<QTimeEdit>(list, id)->displayFormat(), "HH:mm:ss") << id;
    EXPECT_EQ(Ctl<QTimeEdit>(list, 1026)->time(), QTime(0, 0, 0));
    EXPECT_EQ(Ctl<QTimeEdit>(list, 1032)->time(), QTime(23, 59, 59));

    ASSERT_EQ(list.List()->columnCount(), 6);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(list.List()->horizontalHeaderItem(i)->text(), Text(c.columns[i].first)) << i;
      EXPECT_EQ(list.List()->columnWidth(i), c.columns[i].second) << i;
    }
    EXPECT_EQ(list.List()->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list.List()->selectionMode(), QAbstractItemView::SingleSelection);

    // Type box: every type, alarm, normal; camera box: every camera, then cameras 1 to 8.
    QComboBox* types = Ctl<QComboBox>(list, 1024);
    ASSERT_EQ(types->count(), 3);
    // The item data is the code behind each entry. 1 and 0 are the record types the scripted
    // groups use for alarm and normal, and 2 stands for no restriction.
    const std::pair<int, int> typeItems[] = {{kTextTypeAll, 2}, {kTextTypeAlarm, 1}, {kTextTypeNormal, 0}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(types->itemText(i), Text(typeItems[i].first));
      EXPECT_EQ(types->itemData(i).toInt(), typeItems[i].second);
    }
    QComboBox* cameras = Ctl<QComboBox>(list, 1035);
    ASSERT_EQ(cameras->count(), 9);
    EXPECT_EQ(cameras->itemText(0), Text(kTextTypeAll));
    // Here -1 means every camera. The other entries hold the zero-based channel, one less than the
    // number shown, so "Camera 3" at index 3 carries 2.
    EXPECT_EQ(cameras->itemData(0).toInt(), -1);
    EXPECT_EQ(cameras->itemText(3), "Camera 3");
    EXPECT_EQ(cameras->itemData(3).toInt(), 2);
    EXPECT_EQ(cameras->itemText(8), "Camera 8");
    EXPECT_EQ(types->currentIndex(), 0);
    EXPECT_EQ(cameras->currentIndex(), 0);
  }
  // The lists searched their remembered folders at once; the recordings list is the current one.
  WaitPasses(4, *lists_[1]);
  // The exported list was made last, yet the recordings list is the current one, so making a list
  // of exported files doesn't take over that role.
  EXPECT_EQ(CDlgPaneFilelist::Current(), lists_[0].get());
  EXPECT_EQ(Ctl<QLineEdit>(*lists_[0], 1047)->text(), "/rec/");
  EXPECT_EQ(RowTexts(*lists_[0]), Lines{"1||Camera 3|2024-03-02 08:30:00|90 s|Normal"});
  EXPECT_EQ(RowTexts(*lists_[1]), Lines{"1||Camera 2|2024-03-05 09:00:00|30 s|Kerb at the junction"});
  EXPECT_EQ(lists_[0]->List()->ItemColor(0), std::optional<COLORREF>(0xFFFFFF));
  // Erasing the entry destroys the recordings list. Current() must not keep pointing at it, and it
  // doesn't fall back to the exported list that is still alive.
  lists_.erase(lists_.begin());
  EXPECT_EQ(CDlgPaneFilelist::Current(), nullptr) << "the reference goes with its list";
}

TEST_F(FilelistPaneTest, TheLayoutFlagShowsAndHidesTheBrowseAndFilterControls) {
  CDlgPaneFilelist& list = Make(0);
  const int eleven[] = {1028, 1029, 1020, 1030, 1027, 1031, 1032, 1026, 1019, 1025, 1047};
  // The flag goes on, off and on again, so the controls must come back as well as go away.
  for (int flag : {1, 0, 1}) {
    host.layoutFlag = flag;
    // The list takes up a changed flag when it is resized. Qt sends no resize event for an
    // unchanged size, so the two heights differ to make each flip of the flag come with a real
    // one.
    list.resize(400, flag ? 600 : 500);
    for (int id : eleven) EXPECT_EQ(Ctl<QWidget>(list, id)->isHidden(), flag == 0) << id << " flag " << flag;
    for (int id : {1013, 1024, 1035}) EXPECT_FALSE(Ctl<QWidget>(list, id)->isHidden()) << id;
    // The list keeps its top and sides and ends one pixel above the pane's bottom.
    const QRect rows = list.List()->geometry();
    // QRect::bottom() is the last row inside the rectangle, so in a pane 600 high the value is 598
    // and pixel row 599 stays free. By the same counting, a right edge of width - 1 means the list
    // spans the full width.
    EXPECT_EQ(rows.bottom(), list.height() - 2);
    EXPECT_EQ(rows.left(), 0);
    EXPECT_EQ(rows.right(), list.width() - 1);
    // A hidden control keeps its geometry, so this also holds with the flag off: the list doesn't
    // move up into the space of the hidden controls.
    EXPECT_GT(rows.top(), Ctl<QWidget>(list, 1025)->geometry().bottom());
  }
}

TEST_F(FilelistPaneTest, DayBoxFilterAndBrowseDriveTheCore) {
  CDlgPaneFilelist& list = Make(0);
  WaitPasses(2, list);
  QComboBox* days = Ctl<QComboBox>(list, 1013);
  QDateEdit* date = Ctl<QDateEdit>(list, 1027);
  ASSERT_EQ(days->count(), 2);
  EXPECT_EQ(days->itemText(0), "2024-03-01");
  EXPECT_EQ(days->currentIndex(), 1) << "the latest day";
  EXPECT_EQ(date->date(), QDate(2024, 3, 2));
  EXPECT_TRUE(days->isEnabled());
  EXPECT_TRUE(Ctl<QPushButton>(list, 1025)->isEnabled());

  // The user's choice in the day box: the date picker follows and the day's rows come.
  days->setCurrentIndex(0);
  // Checked before any wait, so the picker must change within the index change itself, while the
  // rows are only read after the information pass.
  EXPECT_EQ(date->date(), QDate(2024, 3, 1));
  WaitPasses(3, list);
  EXPECT_EQ(RowTexts(list), (Lines{"1||Camera 1|2024-03-01 10:00:00|60 s|Alarm",
                                   "2||Camera 5|2024-03-01 10:00:00|60 s|Alarm",
                                   "3||Camera 3|2024-03-01 11:00:00|30 s|Normal"}));
  // Rows run on across groups, but the index restarts in each group. Row 1 is a5.avi, the second
  // file of the first group, hence 1.
  EXPECT_EQ(list.Core().GetFileIndexInGroup(1), 1);

  // A day chosen by message moves the box, not the date picker.
  ASSERT_EQ(SendMessage(list.Handle(), {WM_SELECT_DAY, 2024, 3 | (2 << 16), {}}), 0);
  // The year travels in wparam, and lparam packs the month in its low 16 bits and the day above
  // them. 3 | (2 << 16) is 131075, which means 2 March.
  EXPECT_EQ(days->currentIndex(), 1);
  EXPECT_EQ(date->date(), QDate(2024, 3, 1));
  WaitPasses(4, list);
  EXPECT_EQ(RowTexts(list).size(), 1u);
  // Goes back to the day with three rows, since the filter cases below are written for 1 March.
  days->setCurrentIndex(0);
  WaitPasses(5, list);

  // Apply Filter: the picker's date with the begin and end times, then the type and the camera.
  struct Filter {
    // The times are compared with a group's start, and both ends count. An end of 10:00:00 still
    // lets the 10:00:00 group through, while a begin of 10:30:00 leaves only the 11:00:00 one.
    QTime begin, end;
    // These are positions in the two boxes, not the codes behind them. Type 1 is the alarm entry,
    // and camera 5 is "Camera 5", which is channel 4.
    int type, camera;
    // The row number belongs to the filtered list and starts again at 1, so the Camera 3 row,
    // number 3 in the full day, becomes number 1.
    Lines rows;
  } filters[] = {
      {QTime(10, 30, 0), QTime(23, 59, 59), 0, 0, {"1||Camera 3|2024-03-01 11:00:00|30 s|Normal"}},
      {QTime(0, 0, 0), QTime(23, 59, 59), 1, 0,
       {"1||Camera 1|2024-03-01 10:00:00|60 s|Alarm", "2||Camera 5|2024-03-01 10:00:00|60 s|Alarm"}},
      {QTime(0, 0, 0), QTime(10, 0, 0), 0, 5, {"1||Camera 5|2024-03-01 10:00:00|60 s|Alarm"}},
      {QTime(0, 0, 0), QTime(23, 59, 59), 0, 3, {"1||Camera 3|2024-03-01 11:00:00|30 s|Normal"}},
  };
  for (const Filter& f : filters) {
    Ctl<QTimeEdit>(list, 1026)->setTime(f.begin);
    Ctl<QTimeEdit>(list, 1032)->setTime(f.end);
    Ctl<QComboBox>(list, 1024)->setCurrentIndex(f.type);
    Ctl<QComboBox>(list, 1035)->setCurrentIndex(f.camera);
    Ctl<QPushButton>(list, 1025)->click();
    // The rows are read straight after the click without waiting, because the filter works on
    // groups already loaded and finishes within the click.
    EXPECT_EQ(RowTexts(list), f.rows) << f.begin.toString().toStdString() << " " << f.camera;
  }
  // The filter on another date lists nothing.
  date->setDate(QDate(2024, 3, 2));
  // The day box still stands on 1 March, so the loaded groups belong to that day and none of them
  // matches the picker's 2 March. The filter doesn't load the other day.
  Ctl<QPushButton>(list, 1025)->click();
  EXPECT_TRUE(RowTexts(list).empty());

  // Browse starts at the last searched folder; a cancelled chooser changes nothing.
  Ctl<QPushButton>(list, 1019)->click();
  EXPECT_EQ(chooser.starts, Lines{"/rec/"});
  EXPECT_EQ(Ctl<QLineEdit>(list, 1047)->text(), "/rec/");
}

TEST_F(FilelistPaneTest, TheMenuOnARowAndBelowTheLastRow) {
  CDlgPaneFilelist& list = Make(0);
  WaitPasses(2, list);
  // A submenu's action is listed by the object name of the menu it opens, and a plain command by
  // its action's own name.
  auto items = [](QMenu& menu) {
    Lines lines;
    for (QAction* action : menu.actions()) {
      const std::string name = action->menu() ? action->menu()->objectName().toStdString()
                                              : action->objectName().toStdString();
      lines.push_back(name + " " + action->text().toStdString());
    }
    return lines;
  };
  // The argument is the row under the pointer, or -1 below the last one. The caller owns the menu,
  // so it can be inspected without being opened.
  std::unique_ptr<QMenu> onRow = list.ContextMenu(0);
  EXPECT_EQ(items(*onRow), (Lines{"cmd_32797 " + Text(kTextTipPlay).toStdString(),
                                  "cmd_32798 " + Text(kTextMenuBackup).toStdString(),
                                  "menu_2025 " + Text(kTextMenuCopyGps).toStdString(),
                                  "cmd_32800 " + Text(kTextRefresh).toStdString()}));
  QMenu* gps = onRow->findChild<QMenu*>("menu_2025");
  ASSERT_NE(gps, nullptr);
  EXPECT_EQ(items(*gps), (Lines{"cmd_32805 KML", "cmd_32804 TXT"}));
  EXPECT_EQ(items(*list.ContextMenu(-1)), Lines{"cmd_32800 " + Text(kTextRefresh).toStdString()});

  // Refresh searches the folder again.
  const std::size_t calls = script.Calls().size();
  // The temporary menu lives until the end of this statement, long enough for trigger() to run the
  // command. The search it starts carries on after the menu is gone.
  list.ContextMenu(-1)->findChild<QAction*>("cmd_32800")->trigger();
  WaitPasses(4, list);
  // Refresh has to repeat exactly the engine calls of the first search, so the total doubles.
  EXPECT_EQ(script.Calls().size(), 2 * calls);
}

TEST_F(FilelistPaneTest, BackupAndGpsCopiesTakeTheSelectedRow) {
  QWidget mainWindow;
  FilelistPaneLinks links;
  links.turnMs = 5;
  // The list is a child of mainWindow and is deleted with it at the end of the test, while the
  // script and the host in the fixture still exist.
  auto* list = new CDlgPaneFilelist(&mainWindow, host, 0, links);
  list->SetGpsExporter(&GpsCopies::Export);
  mainWindow.resize(400, 600);
  mainWindow.show();
  WaitPasses(2, *list);
  // Moves to 1 March, the only day with a group of two files, which is what sets the selected file
  // apart from its group below.
  list->Core().OnDaySelChange(0);
  WaitPasses(3, *list);
  // The dialog exists before the first backup, and each backup shows this same one again with new
  // contents and modality.
  CDlgConvert& dialog = *list->ExportDialog();
  EXPECT_FALSE(dialog.isVisible());

  // Nothing selected: the dialog opens empty and modeless; no copy.
  list->List()->clearSelection();
  // Both GPS commands and the backup take whatever row is selected when they run. Without one, the
  // backup still opens its dialog, but the GPS commands never reach the exporter.
  list->OnBackup();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowModality(), Qt::NonModal);
  EXPECT_EQ(dialog.List()->topLevelItemCount(), 0);
  list->OnCopyGpsKml();
  list->OnCopyGpsTxt();
  EXPECT_TRUE(GpsCopies::Made().empty());

  // The second file of the first group: the dialog holds the group, over the main window, which stays
  // enabled.
  list->List()->selectRow(1);
  list->OnBackup();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog.parentWidget()->window(), &mainWindow);
  // Window modality blocks input to the main window without disabling it, so both windows still
  // report themselves enabled.
  EXPECT_TRUE(mainWindow.isEnabled());
  EXPECT_TRUE(dialog.isEnabled());
  // One row is selected, but the backup takes its whole group, so both a1.avi and a5.avi are
  // listed.
  ASSERT_EQ(dialog.List()->topLevelItemCount(), 2);

  // KML and TXT: that file alone, with its channel, length and type, and no start.
  list->OnCopyGpsKml();
  list->OnCopyGpsTxt();
  ASSERT_EQ(GpsCopies::Made().size(), 2u);
  for (auto [group, type] : GpsCopies::Made()) {
    // Starts from all zeros, and the comparison below covers the whole record byte by byte. A
    // start time or a second path left over from the group would therefore make it fail.
    FileGroupInfo expected{};
    std::strcpy(expected.paths[0], "/rec/20240301/a5.avi");
    expected.channels[0] = 4;
    expected.count = 1;
    expected.lengthMs = 60000;
    expected.recordType = 1;
    EXPECT_EQ(std::memcmp(&group, &expected, sizeof group), 0) << apptest::Describe(group);
  }
  // The commands run in the order KML, TXT, so the exporter gets type 2 for KML and 4 for TXT.
  EXPECT_EQ(GpsCopies::Made()[0].second, 2);
  EXPECT_EQ(GpsCopies::Made()[1].second, 4);
  dialog.hide();
}

// The main window with the real navigation pane beside fake others.
struct NavOverFakes : apptest::FakePanes {
  // Only the navigation pane is real. The panes around it are fakes that write to one log, which
  // is what lets the tests see where a message ended up.
  std::unique_ptr<NavigationPane> CreateNavigation(QWidget* parent, PaneHost& host) const override {
    return std::make_unique<CDlgPaneNav>(parent, host, nullptr, nullptr, 5);
  }
};

TEST_F(FilelistPaneTest, KeysInTheListGoThroughTheShellsKeyFilter) {
  NavOverFakes panes;
  panes.log.result = 1;
  ProgramHotKeys keys;
  apptest::RecordingReceiver target(panes.log, 1);
  // Ties the P key to the recording pane numbered 1. The 7 is an arbitrary mark that must arrive
  // unchanged as wparam.
  HotKeyEntry entry;
  entry.flags = kHotKeyEnabled;
  entry.key = 'P';
  entry.targetWindow = target.Handle();
  entry.message = WM_SHORTCUT_KEY;
  entry.wParam = 7;
  ASSERT_EQ(keys.Add(entry), 0);

  CPlayerDlg window(panes);
  window.OnInitDialog();
  // The cast holds because NavOverFakes always creates a CDlgPaneNav.
  auto& nav = static_cast<CDlgPaneNav&>(*window.GetNavigation());
  CDlgPaneFilelist& list = nav.Recordings();
  // Both lists have ended their searches, so nothing else reaches the panes.
  CDlgPaneFilelist& exported = nav.ExportedFiles();
  ASSERT_TRUE(apptest::RunUntil([&] {
    return list.List()->rowCount() == 1 && !list.IsBusy() && exported.List()->rowCount() == 1 && !exported.IsBusy();
  }));
  apptest::DrainQueue();
  list.List()->selectRow(0);
  // Cleared only after both lists are idle and the queue is drained, since the checks below count
  // the exact number of messages.
  panes.log.received.clear();

  // Sends the key to the table itself, as if it had the focus, then drains the queue so that
  // messages the key caused have arrived before the log is read.
  auto press = [&](int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(list.List(), &event);
    apptest::DrainQueue();
  };
  press(Qt::Key_P);
  ASSERT_EQ(panes.log.received.size(), 1u);
  EXPECT_EQ(panes.log.received[0].pane, 1);
  EXPECT_EQ(panes.log.received[0].message.number, WM_SHORTCUT_KEY);
  EXPECT_EQ(panes.log.received[0].message.wparam, 7u);
  panes.log.received.clear();

  press(Qt::Key_Escape);
  ASSERT_EQ(panes.log.received.size(), 1u);
  EXPECT_EQ(panes.log.received[0].pane, kTemplateControlBar);
  EXPECT_EQ(panes.log.received[0].message.number, WM_KEYDOWN);
  // Escape arrives as the Windows key code 27, not as Qt's own value for the key, and goes to the
  // control bar although the list had the key.
  EXPECT_EQ(panes.log.received[0].message.wparam, 27u);
  panes.log.received.clear();

  // Enter leaves everything as it was.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) press(key);
  EXPECT_TRUE(panes.log.received.empty());
  EXPECT_TRUE(list.isVisible());
  EXPECT_EQ(list.SelectedRow(), 0);
  EXPECT_EQ(list.List()->rowCount(), 1);
  window.close();
}

TEST_F(FilelistPaneTest, TheMainWindowKeepsTheNavigationPanesWidthWithAllTabsInSight) {
  NavOverFakes panes;
  CPlayerDlg window(panes);
  window.OnInitDialog();
  window.resize(1600, 1000);
  window.show();
  apptest::DrainQueue();
  auto& nav = static_cast<CDlgPaneNav&>(*window.GetNavigation());
  EXPECT_EQ(nav.width(), kNavigationWidth);
  QTabBar* bar = nav.Tabs()->tabBar();
  // A tab bar that is too narrow pushes tabs out of its own rectangle and scrolls them, so each
  // tab has to lie fully inside it.
  for (int tab = 0; tab < bar->count(); ++tab) EXPECT_TRUE(bar->rect().contains(bar->tabRect(tab))) << tab;
  // A close while a list still searches asks the user with a modal box, which nothing here would answer.
  ASSERT_TRUE(apptest::RunUntil([&] { return !nav.Recordings().IsBusy() && !nav.ExportedFiles().IsBusy(); }));
  window.close();
}

// --- The navigation pane ---

class NavigationPaneTest : public FilelistPaneTest {
 protected:
  NavigationPaneTest() {
    nav.resize(300, 600);
    nav.show();
    apptest::DrainQueue();
  }
  // Pages shown, in tab order.
  std::vector<bool> Shown() {
    // isVisible() also needs the parents to be shown, so it tells which page the user really sees.
    // The constructor shows the pane for this reason.
    return {nav.Recordings().isVisible(), nav.MapPage().isVisible(), nav.ExportedFiles().isVisible()};
  }

  // As a member of the derived class, the pane is built after the base constructor has set up the
  // script and folders, and is destroyed before the base destructor clears the script pointer.
  CDlgPaneNav nav{nullptr, host, nullptr, &playing, 5};
};

TEST_F(NavigationPaneTest, TabsPagesAndTheirPlaces) {
  EXPECT_EQ(nav.objectName(), "dlg_133");
  QTabWidget* tabs = nav.Tabs();
  EXPECT_EQ(tabs->objectName(), "ctl_1001");
  EXPECT_EQ(tabs->tabPosition(), QTabWidget::South);
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), Text(kTextGpsRecordingLabel));
  EXPECT_EQ(tabs->tabText(1), Text(kTextTabMap));
  EXPECT_EQ(tabs->tabText(2), Text(kTextExportedList));
  EXPECT_EQ(Shown(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(nav.ExportedFiles().Exported(), 1);

  // Pages fill the tab area less one pixel at the left, top and right and the tabs' 20 at the bottom.
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 300, 600));
  const QWidget* placed[] = {&nav.Recordings(), &nav.MapPage(), &nav.ExportedFiles()};
  // Runs backwards so that it ends on tab 0, because the scrolling check that follows needs the
  // recordings page in view.
  for (int tab = 2; tab >= 0; --tab) {
    nav.ShowPage(tab);
    // From a tab area of 300 by 600, the width is 300 - 1 - 1 = 298 and the height is 600 - 1 - 20
    // = 579.
    EXPECT_EQ(QRect(placed[tab]->mapTo(&nav, QPoint(0, 0)), placed[tab]->size()), QRect(1, 1, 298, 579)) << tab;
  }
  // Too short for a list's browse and filter rows and a few of its rows, the page scrolls, and scrolled
  // to its end its list fills the view.
  nav.resize(300, 200);
  apptest::DrainQueue();
  // The page sits in a scroll area, so its parent is the viewport and the scroll area is one step
  // further up.
  auto* view = nav.Recordings().parentWidget();
  auto* area = qobject_cast<QScrollArea*>(view->parentWidget());
  ASSERT_TRUE(area);
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  const CLXListCtrl* rows = nav.Recordings().List();
  // Even when scrolled, the list leaves one pixel free at the bottom, hence the view's height less
  // 1.
  EXPECT_EQ(QRect(rows->mapTo(view, QPoint(0, 0)), rows->size()), QRect(0, 0, view->width(), view->height() - 1));
  nav.resize(300, 600);

  // Tab 5 doesn't exist and must leave the page alone. It comes straight after tab 2, so the third
  // page is expected to stay in view.
  const std::pair<int, std::vector<bool>> pages[] = {
      {1, {false, true, false}}, {2, {false, false, true}}, {5, {false, false, true}}, {0, {true, false, false}}};
  for (const auto& [tab, shown] : pages) {
    nav.ShowPage(tab);
    EXPECT_EQ(Shown(), shown) << tab;
  }
  // A list shows the map tab; the user's tab choice shows its page.
  nav.Recordings().ShowMapTab();
  EXPECT_EQ(tabs->currentIndex(), 1);
  EXPECT_EQ(Shown(), (std::vector<bool>{false, true, false}));
  tabs->setCurrentIndex(2);
  EXPECT_EQ(Shown(), (std::vector<bool>{false, false, true}));
}

TEST_F(NavigationPaneTest, RelaysKeepTheirParametersAndGoSentOrPosted) {
  WaitPasses(4, nav.ExportedFiles());
  ASSERT_TRUE(apptest::RunUntil([&] { return !nav.Recordings().IsBusy(); }));
  apptest::DrainQueue();
  log.received.clear();

  // Up to the main window, sent, the record passing with it.
  auto record = std::make_unique<FileGroupInfo>();
  // Ownership moves into the message below, so the bare address is kept to show later that the
  // very same record arrived and not a copy.
  FileGroupInfo* sent = record.get();
  // The 1 is the log's preset result coming back through the pane, which shows that the main
  // window's answer reaches the sender.
  ASSERT_EQ(SendMessage(nav.Handle(), {WM_OPEN_FILE_GROUP, 3, 1, MessagePayloadType<WM_OPEN_FILE_GROUP>(std::move(record))}),
            1);
  ASSERT_EQ(log.received.size(), 1u);
  const Message& got = log.received[0].message;
  EXPECT_EQ(log.received[0].pane, kTemplateMainWindow);
  EXPECT_EQ(got.number, WM_OPEN_FILE_GROUP);
  EXPECT_EQ(got.wparam, 3u);
  EXPECT_EQ(got.lparam, 1);
  const auto* payload = got.payload.Get<MessagePayloadType<WM_OPEN_FILE_GROUP>>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->get(), sent);

  // Down to the lists, posted.
  struct Relay {
    std::uint32_t number;
    std::uintptr_t wparam;
    std::string reached;
  } relays[] = {
      {WM_PLAY_SELECTED, 0, "recordings PlayRow"},
      {WM_PLAY_AT_TIME, 1709280000, "recordings OnPlayAtTime 1709280000"},
      {WM_CHANNEL_ENDED, 3, "recordings OnChannelEnded 3"},
      {WM_CLEAR_HIGHLIGHT, 0, "recordings RepaintHighlights"},
  };
  for (const Relay& relay : relays) {
    playing.calls.clear();
    SendMessage(nav.Handle(), {relay.number, relay.wparam, 0, {}});
    // Nothing may have run when the send returns. The call comes only once the queue is drained,
    // and then exactly once.
    EXPECT_TRUE(playing.calls.empty()) << relay.reached << " is posted";
    apptest::DrainQueue();
    EXPECT_EQ(playing.calls, Lines{relay.reached});
  }

  // The day, sent: the box moves before the send returns.
  QComboBox* days = Ctl<QComboBox>(nav.Recordings(), 1013);
  ASSERT_EQ(days->currentIndex(), 1);
  // The same packing as before: 3 | (1 << 16) is 65539, which means 1 March, so the box goes from
  // index 1 to 0.
  SendMessage(nav.Handle(), {WM_SELECT_DAY, 2024, 3 | (1 << 16), {}});
  EXPECT_EQ(days->currentIndex(), 0);

  // GPS points reach the map page's map, posted.
  _tagBRINNGPSInfo_S gps{};
  gps.valid = 1;
  gps.longitude = 8.5;
  gps.latitude = 47.25;
  SendMessage(nav.Handle(), {WM_GPS_POINT, 0, 0, gps});
  EXPECT_TRUE(map.Calls("MAP_UpdateVehicle").empty());
  ASSERT_TRUE(apptest::RunUntil([&] { return !map.Calls("MAP_UpdateVehicle").empty(); }));
}

TEST_F(NavigationPaneTest, ChannelEndsAndHighlightsFollowTheCurrentList) {
  WaitPasses(4, nav.ExportedFiles());
  ASSERT_TRUE(apptest::RunUntil([&] { return !nav.Recordings().IsBusy(); }));
  apptest::DrainQueue();
  EXPECT_EQ(nav.CurrentList(), &nav.Recordings());
  // Sends both messages, lets the queue deliver them and returns a copy of the calls, which come
  // out in the order they were sent.
  auto relay = [&] {
    playing.calls.clear();
    SendMessage(nav.Handle(), {WM_CHANNEL_ENDED, 2, 0, {}});
    SendMessage(nav.Handle(), {WM_CLEAR_HIGHLIGHT, 0, 0, {}});
    apptest::DrainQueue();
    return playing.calls;
  };
  EXPECT_EQ(relay(), (Lines{"recordings OnChannelEnded 2", "recordings RepaintHighlights"}));

  // The exported-files list plays a row (its double click): from then on it takes them.
  playing.calls.clear();
  // Emitting the signal runs the double-click handler directly, so both the call and the change of
  // current list can be checked without draining the queue.
  emit nav.ExportedFiles().List()->cellDoubleClicked(0, 0);
  EXPECT_EQ(playing.calls, Lines{"exported OnPlay 0"});
  EXPECT_EQ(nav.CurrentList(), &nav.ExportedFiles());
  EXPECT_EQ(relay(), (Lines{"exported OnChannelEnded 2", "exported RepaintHighlights"}));

  // A time played in the recordings list makes it the current one again.
  SendMessage(nav.Handle(), {WM_PLAY_AT_TIME, 1709280000, 0, {}});
  apptest::DrainQueue();
  // The time went to the recordings list although the exported list was current. Unlike the two
  // messages in relay, it doesn't follow the current list.
  EXPECT_EQ(nav.CurrentList(), &nav.Recordings());
  EXPECT_EQ(relay(), (Lines{"recordings OnChannelEnded 2", "recordings RepaintHighlights"}));
}

TEST(NavigationPaneDestroyTest, GoesWithinASecondWhileBothListsSearch) {
  apptest::ScopedPlayerProgram program;
  apptest::ScopedLibraries libraries;
  apptest::ScopedQueue queue;
  SearchScript script;
  Script() = &script;
  ScriptSearches(Libraries());
  apptest::PaneLog log;
  log.result = 1;
  apptest::FakePaneHost host{log};
  // Each folder a long day of groups, every file callback taking a while.
  for (const std::string root : {"/rec/", "/avi/"}) {
    // 3000 groups of one file at 2 ms or more per callback make at least 6 seconds for each list,
    // so a pane that waited for its searches to finish couldn't go within the second allowed.
    script.folders[root].groups.assign(3000, Group({{root + "f.avi", 0}}, 2024, 3, 1, 10, 0, 0));
  }
  script.beforeFile = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  CSetting::Instance()->SetLastFolder("/rec/");
  CSetting::Instance()->SetLastAviFolder("/avi/");
  auto nav = std::make_unique<CDlgPaneNav>(nullptr, host, nullptr, nullptr, 5);
  ASSERT_TRUE(apptest::RunUntil([&] { return nav->Recordings().IsBusy() && nav->ExportedFiles().IsBusy(); }));
  // Waits until files are really being reported, so the pane is destroyed in the middle of the
  // searches and not before they begin.
  ASSERT_TRUE(apptest::RunUntil([&] { return script.fileCallbacks > 50; }));
  const auto start = std::chrono::steady_clock::now();
  nav.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The counter covers both lists, so staying below 3000 shows that both searches were cut short:
  // a single complete one would have reached that number.
  EXPECT_LT(script.fileCallbacks.load(), 3000);
  // The script is a local of this test, so the global pointer to it has to be cleared before it
  // goes. The pane that used it is already destroyed.
  Script() = nullptr;
}

}  // namespace
