// The export dialog against the recording engine table, with scripted message boxes and desktop:
// loading a group (from the group or from the engine), the re-encode rule and the sound box, the range
// check, the output names, the engine's progress, the remark file, the shell actions and closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "AppTestKit.h"
#include "compat/Path.h"
#include "EngineFake.h"
#include "PlayerTestKit.h"
#include "player/DlgConvert.h"
#include "shell/DlgSystemSetup.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "testsupport/FileTraps.h"
#include "ui/LangMgr.h"

namespace {

using apptest::EngineFake;
using Calls = std::vector<std::string>;

// Answers the message tips in turn (OK once they run out); keeps every box's text.
struct Boxes : MessageBoxSeam {
  // Plain boxes and warnings get a prefix and tips none, so a test comparing the list also checks
  // which kind of box was used.
  void MessageBox(QWidget*, const QString& text) override { shown.push_back("box " + text.toStdString()); }
  // Each tip uses up one scripted answer from the front.
  int MessageTip(QWidget*, const QString& text, int) override {
    shown.push_back(text.toStdString());
    if (answers.empty()) return IDOK;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  // Unlike the tips' answers this one is not used up: it holds until a test changes it.
  int WarningYesNo(QWidget*, const QString& text) override {
    shown.push_back("warning " + text.toStdString());
    return yesNo;
  }
  std::vector<int> answers;
  // No by default, so an existing file is replaced only where a test has chosen Yes.
  int yesNo = IDNO;
  Calls shown;
};

// Keeps the paths as the bytes they were passed, so names that are not UTF-8 can be compared
// exactly, and starts no desktop program.
struct Desktop : DesktopSeam {
  void OpenDocument(const std::string& path) override { actions.push_back("open " + path); }
  void ShowItem(const std::string& path) override { actions.push_back("show " + path); }
  Calls actions;
};

// The fields are year, month, weekday, day, hour, minute, second and millisecond: Friday, 1 March
// 2024, 10:15:00.
const SYSTEMTIME kStart{2024, 3, 5, 1, 10, 15, 0, 0};
// The name carries the group's start, 10:15:00, as 101500; an export that begins later has that
// part replaced in its own name.
constexpr const char* kName0 = "1_20240301-101500_1025h";
constexpr const char* kName1 = "2_20240301-101500_1025h";

// Holds one dialog over a temporary program folder, the recording engine and the scripted seams. A
// test loads a group, changes ticks or range, starts with OnStartStop and then plays the engine's
// part through Progress, looking at the recorded calls, boxes and files after each step.
class ExportDialogTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, the dialog included, so these seams serve what the
  // tests do with the dialog and not its construction.
  ExportDialogTest() {
    ProgramSeams().messageBox = &boxes;
    ProgramSeams().desktop = &desktop;
    ProgramSeams().passwordPrompt = &prompt;
  }
  // Files of one group starting at kStart, 120 s long, in `folder`.
  FileGroupInfo Group(std::initializer_list<std::pair<const char*, int>> files,
                      const std::string& folder = "/rec/") {
    // Zeroed, so count begins at 0 and is the next free slot: path and channel go to the same
    // index before it is raised. The folder, name and extension together must fit the path's fixed
    // array.
    FileGroupInfo group{};
    for (const auto& [name, channel] : files) {
      std::strcpy(group.paths[group.count], (folder + name + ".avi").c_str());
      group.channels[group.count++] = channel;
    }
    group.start = kStart;
    group.lengthMs = 120000;
    return group;
  }
  // The second argument 0 takes the times from the group itself; with 1 the dialog asks the engine
  // for each file.
  void LoadTwo() { dialog.LoadFileGroup(Group({{kName0, 0}, {kName1, 1}}), 0); }
  // Changing the check state raises the tree's itemChanged signal, as a click on the box does, so
  // the dialog reacts to it.
  void Tick(int row, bool on) { dialog.List()->topLevelItem(row)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked); }
  QStringList SoundEntries() const {
    QStringList entries;
    for (int i = 0; i < dialog.SoundBox()->count(); ++i) entries << dialog.SoundBox()->itemText(i);
    return entries;
  }
  // Built as UTC, so that adding seconds gives the same wall-clock time in whatever zone the tests
  // run.
  QDateTime First() const { return QDateTime::fromSecsSinceEpoch(compat::UtcToUnix(kStart), Qt::UTC); }
  // Both ends are seconds after the group's start, so 0 and 120 cover the whole group.
  void SetRange(int fromS, int toS) {
    dialog.StartPicker()->setDateTime(First().addSecs(fromS));
    dialog.EndPicker()->setDateTime(First().addSecs(toS));
  }
  std::string Output() const { return CSetting::Instance()->GetOutputPath(); }
  // Empties the record as it returns it, so the next check sees only the calls made since.
  Calls Take() { return std::exchange(engine.calls, {}); }
  // The engine's callback, from a thread of its own, then the dialog's turn.
  void Progress(int code, int value) {
    // The join lets the lambda use the arguments by reference, and it would hang if the callback
    // waited for this thread. What the callback posts is handled by the drain that follows.
    std::thread([&] { engine.convertCallback(code, value, engine.convertUser); }).join();
    apptest::DrainQueue();
  }

  // The order matters: the dialog comes last, so it is built after the program folder and the
  // engine and destroyed before them and before the seams it may still call.
  apptest::ScopedPlayerProgram program;
  apptest::ScopedEngine engine_;
  EngineFake& engine = engine_.engine;
  Boxes boxes;
  Desktop desktop;
  apptest::ScriptedPrompt prompt;
  CDlgConvert dialog;
};

TEST_F(ExportDialogTest, LoadingFromTheGroupCountsItsStartAsUtc) {
  LoadTwo();
  apptest::ExpectPlainLabels(dialog);
  EXPECT_EQ(dialog.objectName(), "dlg_136");
  EXPECT_EQ(dialog.windowTitle(), "Export");
  QTreeWidget* list = dialog.List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  // Channels count from 0 and are shown from 1 after a blank: channel 1 is " 2" and channel 15 is
  // " 16". The sound box puts that text after "Camera ", hence its two blanks.
  EXPECT_EQ(list->topLevelItem(1)->text(0), " 2");
  EXPECT_EQ(list->topLevelItem(1)->text(2), QString("/rec/") + kName1 + ".avi");
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
  EXPECT_EQ(SoundEntries(), (QStringList{"Camera  1", "Camera  2"}));
  EXPECT_EQ(dialog.SoundBox()->currentIndex(), 0);
  const std::int64_t startUs = std::int64_t{1709288100} * 1000000;  // 2024-03-01 10:15:00 UTC
  EXPECT_EQ(std::int64_t{dialog.FileInfo(1).startUs}, startUs);
  // The group's 120000 ms become 120000000 microseconds.
  EXPECT_EQ(std::int64_t{dialog.FileInfo(1).stopUs}, startUs + 120000000);
  EXPECT_EQ(dialog.FileInfo(1).channel, 1);
  EXPECT_EQ(dialog.findChild<QLineEdit*>("ctl_1030")->text(), "2024-03-01 10:15:00 - 10:17:00");
  EXPECT_EQ(dialog.StartPicker()->dateTime(), First());
  EXPECT_EQ(dialog.EndPicker()->dateTime(), First().addSecs(120));
  EXPECT_EQ(dialog.StartPicker()->displayFormat(), "HH:mm:ss");
  EXPECT_EQ(dialog.Progress()->value(), 0);
  // The group brought its own times, so the engine was not asked.
  EXPECT_TRUE(engine.calls.empty());
}

// The pickers hold wall-clock times counted as UTC; made in a zone east or west of UTC they still show
// the group's own times, so an export of the whole group passes the range check.
TEST_F(ExportDialogTest, ThePickersShowTheGroupsTimesInAnyZone) {
  for (const char* zone : {"Asia/Shanghai", "America/New_York"}) {
    {
      // The inner block ends the guard before tzset is called again, because the C library has to
      // reread TZ after the guard is gone and not while the test's zone is still set.
      apptest::ScopedEnv tz("TZ", zone);
      ::tzset();
      // A dialog of its own, since the fixture's was built before the zone changed and would not
      // show what the pickers do when made in it.
      CDlgConvert made;
      made.LoadFileGroup(Group({{kName0, 0}}), 0);
      // ISO text ends in Z for a UTC time, so the comparison checks the time specification along
      // with the digits.
      auto shown = [](const QDateTimeEdit* picker) { return picker->dateTime().toString(Qt::ISODate).toStdString(); };
      EXPECT_EQ(shown(made.StartPicker()), "2024-03-01T10:15:00Z") << zone;
      EXPECT_EQ(shown(made.EndPicker()), "2024-03-01T10:17:00Z") << zone;
    }
    ::tzset();
  }
}

TEST_F(ExportDialogTest, LoadingThePlayedGroupAsksTheEngineWithMinusOneAsTheCurrentChannel) {
  // With a group being played and 1 as the second argument, the times come from the engine, one
  // question for each file. Channel -1 is replaced by the player's current channel, 3.
  program.playback.m_hPlay = EngineFake::Play();
  program.playback.m_nCurChannel = 3;
  engine.fileInfo.startUs = 5000000;
  engine.fileInfo.stopUs = 65000000;
  dialog.LoadFileGroup(Group({{kName0, -1}, {kName1, 1}}), 1);
  EXPECT_EQ(Take(), (Calls{"GetFileInfo 3", "GetFileInfo 1"}));
  EXPECT_EQ(std::int64_t{dialog.FileInfo(0).stopUs}, 65000000);
  // 5000000 and 65000000 microseconds are 5 s and 65 s after 1970, so the text shows the engine's
  // times and not the group's start.
  EXPECT_EQ(dialog.findChild<QLineEdit*>("ctl_1030")->text(), "1970-01-01 00:00:05 - 00:01:05");
  program.playback.m_hPlay = nullptr;
}

TEST_F(ExportDialogTest, ReencodingFollowsTheTickedCountAndTheSoundBoxItsChannels) {
  LoadTwo();
  // Two ticked files have to be re-encoded, so the box is ticked and locked. With one file left it
  // is freed and unticked, and a second tick locks it again.
  EXPECT_FALSE(dialog.ReencodeBox()->isEnabled());
  EXPECT_TRUE(dialog.ReencodeBox()->isChecked());
  Tick(0, false);
  EXPECT_TRUE(dialog.ReencodeBox()->isEnabled());
  EXPECT_FALSE(dialog.ReencodeBox()->isChecked());
  EXPECT_EQ(SoundEntries(), QStringList{"Camera  2"});
  Tick(0, true);
  EXPECT_FALSE(dialog.ReencodeBox()->isEnabled());
  EXPECT_TRUE(dialog.ReencodeBox()->isChecked());
  // Added back without the blank, in channel order.
  EXPECT_EQ(SoundEntries(), (QStringList{"Camera 1", "Camera  2"}));
  // Camera 2 was the one left, at index 0. Camera 1 is inserted in front of it, and the choice
  // stays on the same camera, now at index 1.
  EXPECT_EQ(dialog.SoundBox()->currentIndex(), 1);
}

TEST_F(ExportDialogTest, TheRangeIsCheckedInWholeSecondsRoundedAndNoneTickedIsRefused) {
  LoadTwo();
  engine.convertResults = {1};  // every open refused: the range was accepted when 11081 shows
  // Offsets are in milliseconds from the group's start and length. -400 rounds to 0 and is
  // accepted, -600 rounds to -1 and lies before the files; 120499 rounds to 120, while 121000 is
  // one second too far.
  struct Case {
    int fromMs, toMs;
    const char* shown;
  } cases[] = {
      {30000, 29000, "The time range lies outside the ticked files or its start is after its end."},
      {30000, 29600, "The export could not be made."},  // 0.4 s reversed rounds to none
      {-400, 120000, "The export could not be made."},
      {-600, 120000, "The time range lies outside the ticked files or its start is after its end."},
      {0, 120499, "The export could not be made."},
      {0, 121000, "The time range lies outside the ticked files or its start is after its end."},
  };
  for (const Case& c : cases) {
    boxes.shown.clear();
    dialog.StartPicker()->setDateTime(First().addMSecs(c.fromMs));
    dialog.EndPicker()->setDateTime(First().addMSecs(c.toMs));
    dialog.OnStartStop();
    // The message tells how far the start came: the range text means it was refused beforehand,
    // the other that the engine was asked to open the files.
    EXPECT_EQ(boxes.shown, Calls{c.shown}) << c.fromMs << " " << c.toMs;
    EXPECT_FALSE(dialog.IsConverting());
  }
  Tick(0, false);
  Tick(1, false);
  boxes.shown.clear();
  // Reset so that the check below shows that no open was attempted with nothing ticked.
  engine.convertCalls = 0;
  dialog.OnStartStop();
  EXPECT_EQ(boxes.shown, Calls{"Tick at least one file to export."});
  EXPECT_EQ(engine.convertCalls, 0);
}

TEST_F(ExportDialogTest, OpenGetsTheTickedSourcesAndShowsTheirPictureSizes) {
  dialog.LoadFileGroup(Group({{kName0, 0}, {kName1, 1}, {"3_20240301-101500_1025h", 4}}), 0);
  Tick(1, false);
  // The box lists the ticked channels, 0 and 4, so index 1 is channel 4. The engine gets this
  // place among the opened sources, audio1, and not the row, which is 2.
  dialog.SoundBox()->setCurrentIndex(1);  // channel 4
  // Sizes come back in the order of the opened sources: the second belongs to row 2, as row 1 is
  // not ticked. A size of 0 x 0 leaves the cell empty.
  engine.convertWidths = {1280, 0};
  engine.convertHeights = {720, 0};
  dialog.OnStartStop();
  EXPECT_EQ(engine.convertOpened, "2 reencode1 audio1 ch0,4");
  EXPECT_EQ(dialog.List()->topLevelItem(0)->text(1), "1280 X 720");
  EXPECT_EQ(dialog.List()->topLevelItem(2)->text(1), "");
}

TEST_F(ExportDialogTest, ReencodedExportsTakeTheTimeNameThenNumberedNames) {
  LoadTwo();
  SetRange(0, 120);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    dialog.OnStartStop();
    ASSERT_TRUE(dialog.IsConverting());
    names.push_back(std::filesystem::path(dialog.OutputPath()).filename());
    // Stands for the engine's output. The next start finds the name taken and goes on to _1 and
    // then _2 instead of asking about overwriting.
    apptest::WriteFile(dialog.OutputPath(), "x");
    dialog.Stop();
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kName0) + ".mp4", std::string(kName0) + "_1.mp4",
                                             std::string(kName0) + "_2.mp4"}));
  // The path stays readable after Stop, until another start chooses a new one.
  EXPECT_EQ(dialog.OutputPath(), Output() + kName0 + "_2.mp4");
  EXPECT_EQ(dialog.RemarkPath(), dialog.OutputPath() + ".txt");
  EXPECT_EQ(engine.startPath, dialog.OutputPath());
}

TEST_F(ExportDialogTest, ALaterRangeStartRenamesWithItsTimeAndStartsFromIt) {
  LoadTwo();
  // 75 s after 10:15:00 is 10:16:15, so 101500 becomes 101615 in the name.
  SetRange(75, 100);
  dialog.OnStartStop();
  EXPECT_EQ(dialog.RangeStart(), 75);
  EXPECT_EQ(dialog.RangeLength(), 25);
  EXPECT_EQ(dialog.OutputPath(), Output() + "1_20240301-101615_1025h.mp4");
  const Calls calls = Take();
  // Start and end go to the engine in milliseconds from the first file's start, not as start and
  // length. The last number is the largest frame gap, here without a setting of its own.
  EXPECT_EQ(calls.back(), "StartConvert 75000 100000 300000");
  EXPECT_EQ(dialog.StartStopButton()->text(), "Stop");
  // The range and the sound choice are locked while the export runs.
  EXPECT_FALSE(dialog.StartPicker()->isEnabled());
  EXPECT_FALSE(dialog.SoundBox()->isEnabled());
  EXPECT_EQ(dialog.findChild<QLineEdit*>("ctl_1009")->text().toStdString(), dialog.OutputPath());
}

TEST_F(ExportDialogTest, AnAviOutputNeverReplacesItsSourceAndAsksBeforeOverwriting) {
  // The source in the output folder: its copy would be itself.
  dialog.LoadFileGroup(Group({{kName0, 0}}, Output()), 0);
  dialog.OnStartStop();
  EXPECT_EQ(boxes.shown, Calls{"box The output file would replace the recording it is made from."});
  EXPECT_FALSE(dialog.IsConverting());
  // The refusal comes before the start, so the conversion is closed without StartConvert or
  // StopConvert.
  EXPECT_EQ(Take(), (Calls{"SetConvertCallBack", "CloseConvert"}));

  boxes.shown.clear();
  dialog.LoadFileGroup(Group({{kName0, 0}}), 0);
  apptest::WriteFile(Output() + kName0 + ".avi", "old");
  dialog.OnStartStop();
  EXPECT_EQ(boxes.shown, Calls{"warning The output file exists already. Overwrite it?"});
  // The scripted answer is still No, which ends in the same calls as the refusal above.
  EXPECT_EQ(Take(), (Calls{"SetConvertCallBack", "CloseConvert"}));
  boxes.yesNo = IDYES;
  dialog.OnStartStop();
  EXPECT_TRUE(dialog.IsConverting());
  EXPECT_EQ(Take().back(), "StartConvert 0 120000 300000");
}

TEST_F(ExportDialogTest, TheLargestFrameGapComesFromTheSettingsAndIsNeverNegative) {
  LoadTwo();
  for (const auto& [value, gap] : {std::pair<const char*, int>{"-5", 0}, {"1234", 1234}}) {
    // The group is not loaded again, so the gap has to be read at each start. A negative text
    // becomes 0: -5 gives 0, 1234 stays.
    CSetting::Instance()->WriteText("CONVERT", "TOWFRAMEDIFTIME", value);
    dialog.OnStartStop();
    EXPECT_EQ(Take().back(), "StartConvert 0 120000 " + std::to_string(gap));
    dialog.Stop();
  }
}

// Another copy of the program, or a settings tool, stores another output folder and frame gap while this
// one runs: the dialog shows the folder stored now and the export goes there with the gap stored now.
TEST_F(ExportDialogTest, TheOutputFolderAndFrameGapAreTheOnesStoredNow) {
  // Loaded once before the change, so the dialog has already seen the old folder and must not hold
  // on to it.
  LoadTwo();
  const std::string ini = program.dir.Path() + "config/ostrel/Ostrel.ini", folder = program.dir.Path() + "elsewhere/";
  std::filesystem::create_directories(folder);
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"PATH", folder}, {"TOWFRAMEDIFTIME", "4321"}}) {
    const std::string section = key == "PATH" ? "CONFIG" : "CONVERT";
    // Written by another program straight into the file, so nothing in this process is told of the
    // change and the settings have to notice it themselves.
    ASSERT_EQ(testsupport::RunProgram({"crudini", "--set", ini, section, key, value}), 0);
  }
  LoadTwo();
  EXPECT_EQ(dialog.findChild<QLineEdit*>("ctl_1001")->text().toStdString(), folder);
  SetRange(0, 120);
  dialog.OnStartStop();
  ASSERT_TRUE(dialog.IsConverting());
  EXPECT_EQ(dialog.OutputPath(), folder + kName0 + ".mp4");
  EXPECT_EQ(Take().back(), "StartConvert 0 120000 4321");
  dialog.Stop();
}

// Another output folder chosen in System Setup, whose OK the settings file refused (a full disk): the
// export dialog shows the folder stored, where the export goes.
TEST_F(ExportDialogTest, AnOutputFolderTheSettingsFileRefusedIsNotShown) {
  // Answers the folder question with the prepared path and opens no window.
  struct Chooser : FolderChooserSeam {
    std::string ChooseFolder(QWidget*, const QString&, const std::string&) override { return choice; }
    std::string choice;
  } chooser;
  chooser.choice = program.dir.Path() + "chosen/";
  std::filesystem::create_directories(chooser.choice);
  ProgramSeams().folderChooser = &chooser;
  // Read before System Setup opens, as this is the folder that must still be shown afterwards.
  const std::string stored = Output();
  CLangMgr languages(program.dir.Path() + "app/");
  {
    CDlgSystemSetup setup(languages, nullptr, nullptr, nullptr);
    setup.findChild<QPushButton*>("ctl_1020")->click();
    // Set after the folder was chosen and before OK, so that just the storing fails. It ends with
    // this block, before the export dialog is loaded again.
    const testsupport::ScopedFileSizeLimit full(0);
    setup.findChild<QPushButton*>("ctl_1")->click();
  }
  LoadTwo();
  EXPECT_EQ(dialog.findChild<QLineEdit*>("ctl_1001")->text().toStdString(), stored);
}

TEST_F(ExportDialogTest, ProgressReadsEachCodeAndEndsTheExport) {
  // A percent code is taken as it is. A progress code is a position in milliseconds from the first
  // start, measured against the range: for 60 to 120 s, 90000 gives (90000 - 60000) / 60000 = 50,
  // and 30000, before the range, gives 0. Reaching the end finishes the export, and a range of no
  // length counts as reached without dividing by it.
  struct Case {
    int from, to;  // the range in seconds from the first start
    int code, value;
    int bar;
    bool ends;
  } cases[] = {
      {0, 120, KESTRA_CONVERT_PERCENT, 40, 40, false},
      {0, 120, KESTRA_CONVERT_PROGRESS, 60000, 50, false},
      {60, 120, KESTRA_CONVERT_PROGRESS, 90000, 50, false},
      {60, 120, KESTRA_CONVERT_PROGRESS, 30000, 0, false},
      {0, 120, KESTRA_CONVERT_PROGRESS, 120000, 100, true},
      {0, 120, KESTRA_CONVERT_END, 1000, 100, true},
      {30, 30, KESTRA_CONVERT_PROGRESS, 30000, 100, true},  // a range of no length
  };
  LoadTwo();
  for (const Case& c : cases) {
    SetRange(c.from, c.to);
    dialog.OnStartStop();
    ASSERT_TRUE(dialog.IsConverting());
    boxes.shown.clear();
    // Drops the calls of the start, so the check below sees just those that end the export.
    Take();
    Progress(c.code, c.value);
    EXPECT_EQ(dialog.Progress()->value(), c.bar) << c.code << " " << c.value;
    EXPECT_EQ(dialog.IsConverting(), !c.ends) << c.code << " " << c.value;
    if (c.ends) {
      EXPECT_EQ(boxes.shown, Calls{"The export is complete."});
      EXPECT_EQ(Take(), (Calls{"StopConvert", "CloseConvert"}));
      EXPECT_EQ(dialog.StartStopButton()->text(), "Start");
    }
    // Ends the cases that are still running, so the next one can start; the finished ones are idle
    // already.
    dialog.Stop();
  }
  // Late progress of an export that has ended changes nothing.
  Progress(KESTRA_CONVERT_PERCENT, 7);
  // The last case left the bar at 100; the late 7 must not move it.
  EXPECT_EQ(dialog.Progress()->value(), 100);
}

TEST_F(ExportDialogTest, AFailedOrRefusedExportReturnsToIdleAndSaysSo) {
  LoadTwo();
  dialog.RemarkEdit()->setPlainText("note");
  // The engine refuses the start after the files were opened, so the dialog has to stop and close
  // what it had set up.
  engine.startConvertResult = 1;
  dialog.OnStartStop();
  apptest::DrainQueue();
  EXPECT_FALSE(dialog.IsConverting());
  EXPECT_EQ(boxes.shown, Calls{"The export could not be made."});
  const Calls calls = Take();
  // Only the last three calls are compared; the order matters, StopConvert before CloseConvert.
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
            (Calls{"StartConvert 0 120000 300000", "StopConvert", "CloseConvert"}));
  EXPECT_EQ(dialog.StartStopButton()->text(), "Start");
  EXPECT_TRUE(dialog.StartPicker()->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(dialog.RemarkPath()));

  // A failure reported before the start was: no remark is written for it.
  engine.startConvertResult = 0;
  // The failure arrives while the start is still being made, so the work queued for later has to
  // find the export already over.
  engine.failAtStart = true;
  boxes.shown.clear();
  dialog.OnStartStop();
  apptest::DrainQueue();
  EXPECT_FALSE(dialog.IsConverting());
  EXPECT_EQ(boxes.shown, Calls{"The export could not be made."});
  EXPECT_FALSE(std::filesystem::exists(dialog.RemarkPath()));

  engine.failAtStart = false;
  boxes.shown.clear();
  dialog.OnStartStop();
  apptest::DrainQueue();
  // The remark is written by queued work, hence the drain before it. It must exist at this point,
  // or its absence after the failure would prove nothing.
  ASSERT_EQ(apptest::ReadFile(dialog.RemarkPath()), "note");
  Progress(KESTRA_CONVERT_FAILED, 28);
  EXPECT_FALSE(dialog.IsConverting());
  EXPECT_EQ(boxes.shown, Calls{"The export could not be made."});
  // The engine has removed its cut file; a remark beside no export would describe nothing.
  EXPECT_FALSE(std::filesystem::exists(dialog.RemarkPath()));
}

TEST_F(ExportDialogTest, TheRemarkIsWrittenAsTypedAndAnEmptyOneWritesNoFile) {
  LoadTwo();
  // Blanks count as a remark and are kept, the umlaut must come out as UTF-8, and the empty text
  // comes last.
  for (const char* remark : {"   ", "Bremsung vor der Ampel \xC3\xA4\nZeile 2", ""}) {
    dialog.RemarkEdit()->setPlainText(QString::fromUtf8(remark));
    dialog.OnStartStop();
    apptest::DrainQueue();
    // Looks at the first byte alone, so the three blanks take the branch that expects a file.
    if (*remark) {
      EXPECT_EQ(apptest::ReadFile(dialog.RemarkPath()), remark);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dialog.RemarkPath()));
    }
    // Takes the name, so each pass exports to a new one. The empty remark is thus checked at a
    // path to which no earlier pass has written.
    apptest::WriteFile(dialog.OutputPath(), "x");
    dialog.Stop();
  }
}

// An export that replaces an earlier one of the same name replaces its remark too: without a remark of
// its own, the earlier one would stand beside it as if written for it.
TEST_F(ExportDialogTest, AnExportReplacingAnotherTakesItsRemarkAlong) {
  dialog.LoadFileGroup(Group({{kName0, 0}}), 0);
  // The single file exports under the same name both times, so the second start asks about
  // overwriting and needs a Yes.
  boxes.yesNo = IDYES;
  dialog.RemarkEdit()->setPlainText("Auffahrunfall");
  dialog.OnStartStop();
  apptest::DrainQueue();
  ASSERT_EQ(apptest::ReadFile(dialog.RemarkPath()), "Auffahrunfall");
  apptest::WriteFile(dialog.OutputPath(), "x");
  dialog.Stop();

  dialog.RemarkEdit()->clear();
  dialog.OnStartStop();
  apptest::DrainQueue();
  // Makes sure that the remark is gone because a new export replaced it and not because the start
  // failed.
  ASSERT_TRUE(dialog.IsConverting());
  EXPECT_FALSE(std::filesystem::exists(dialog.RemarkPath()));
  dialog.Stop();
}

TEST_F(ExportDialogTest, ARemarkThatCannotBeWrittenEndsTheExportAtOnceAndLeavesNoCutFile) {
  LoadTwo();
  boxes.yesNo = IDYES;
  // Longer than the 4096 bytes allowed in the full-disk case, so the write breaks off midway and
  // leaves a partial file to be removed.
  dialog.RemarkEdit()->setPlainText(QString(8192, 'r'));
  for (const char* place : {"fifo", "folder", "full disk"}) {
    boxes.shown.clear();
    // The start leaves the remark to the queue. Until the drain below there is time to put an
    // obstacle at its path.
    dialog.OnStartStop();
    ASSERT_TRUE(dialog.IsConverting()) << place;
    const std::string remark = dialog.RemarkPath();
    // Compares the text; comparing the char pointers with == would not.
    const std::string_view kind = place;
    // Opening a FIFO for writing normally blocks until somebody reads from it, and nobody does
    // here.
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(remark.c_str(), 0600), 0);
    }
    if (kind == "folder") std::filesystem::create_directory(remark);
    // What the engine has written so far: it finishes the file when the dialog stops it.
    apptest::WriteFile(dialog.OutputPath(), "x");
    {
      // The remark is written on the UI thread, which must not wait for a reader of a FIFO.
      testsupport::FifoRelease release(remark, std::chrono::seconds(5));
      // Optional, so the limit is set in just one of the three cases. It is set after the output
      // file was written and ends with the block, before the checks and the clean-up.
      std::optional<testsupport::ScopedFileSizeLimit> limit;
      if (kind == "full disk") limit.emplace(4096);
      apptest::DrainQueue();
      EXPECT_FALSE(release.Back()) << place;
    }
    EXPECT_FALSE(dialog.IsConverting()) << place;
    EXPECT_EQ(boxes.shown, Calls{"The export could not be made."}) << place;
    if (kind == "full disk") {
      EXPECT_FALSE(std::filesystem::exists(remark));
    }
    // An export said to have failed is not left under its name.
    EXPECT_FALSE(std::filesystem::exists(dialog.OutputPath())) << place;
    // Removes the FIFO or the folder; after the full-disk case there is nothing left to remove,
    // which is no error.
    std::filesystem::remove(remark);
    dialog.Stop();
  }
}

// The output folder may reach the recording's own folder under another name (another spelling, a link):
// the export would replace the recording it reads.
TEST_F(ExportDialogTest, AnOutputThatIsItsOwnSourceIsRefusedUnderAnyName) {
  const std::string folder = compat::WithTrailingSep(Output());
  const std::string source = folder + kName0 + ".avi";
  apptest::WriteFile(source, "recording");
  // A link inside the folder that leads back to the folder itself, so link/ reaches the same
  // recording by another path.
  std::filesystem::create_directory_symlink(folder, folder + "link");
  // The last two spellings differ from the output path as text, so comparing strings would miss
  // them; the files themselves have to be compared.
  for (const std::string& spelling : {folder, folder + "./", folder + "link/"}) {
    boxes.shown.clear();
    Take();
    dialog.LoadFileGroup(Group({{kName0, 0}}, spelling), 0);
    dialog.OnStartStop();
    EXPECT_FALSE(dialog.IsConverting()) << spelling;
    // The output exists, being the source, yet the overwrite question is not shown: the check for
    // its own source comes first, so no Yes can get past it.
    EXPECT_EQ(boxes.shown, Calls{"box The output file would replace the recording it is made from."}) << spelling;
    // rfind with position 0 returns 0 just when the call begins with StartConvert, whatever
    // numbers follow.
    for (const std::string& call : Take()) EXPECT_NE(call.rfind("StartConvert", 0), 0u) << spelling;
  }
  EXPECT_EQ(apptest::ReadFile(source), "recording");
}

TEST_F(ExportDialogTest, EnterAndEscapeDoNotCloseAndClosingAnExportAsksFirst) {
  LoadTwo();
  dialog.show();
  // The keys go to the remark field as well, since a key it does not take would reach the dialog
  // as its parent.
  for (QWidget* target : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(dialog.RemarkEdit())}) {
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
    }
  }
  EXPECT_TRUE(dialog.isVisible());
  // Return and Enter in the remark field left no line break in it either.
  EXPECT_TRUE(dialog.RemarkEdit()->toPlainText().isEmpty());

  dialog.OnStartStop();
  // Drops the start's calls, so the list compared at the end holds only what closing has caused.
  Take();
  // Cancel must leave both the window and the running export as they are; OK stops the export
  // first and then closes.
  boxes.answers = {IDCANCEL};
  dialog.close();
  EXPECT_EQ(boxes.shown, Calls{"An export is running. Stop it and close?"});
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.IsConverting());
  boxes.answers = {IDOK};
  dialog.close();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.IsConverting());
  EXPECT_EQ(Take(), (Calls{"StopConvert", "CloseConvert"}));

  // Idle again, the dialog can be shown once more and closed in one step.
  dialog.show();
  dialog.close();
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(ExportDialogTest, AGroupOfSixteenFilesGivesSixteenRows) {
  FileGroupInfo group{};
  // Fills every slot a group has, up to the last index. The start and length stay zero, as only
  // the rows matter here.
  for (int i = 0; i < BRINN_GROUP_MAX_FILES; ++i) {
    std::snprintf(group.paths[i], MAX_PATH, "/rec/%d.avi", i);
    group.channels[i] = i;
  }
  group.count = BRINN_GROUP_MAX_FILES;
  dialog.LoadFileGroup(group, 0);
  EXPECT_EQ(dialog.List()->topLevelItemCount(), 16);
  EXPECT_EQ(dialog.SoundBox()->count(), 16);
  EXPECT_EQ(dialog.List()->topLevelItem(15)->text(0), " 16");
}

TEST_F(ExportDialogTest, ShellActionsGoThroughTheDesktop) {
  LoadTwo();
  dialog.findChild<QPushButton*>("ctl_1010")->click();  // no output file yet: nothing
  dialog.findChild<QPushButton*>("ctl_1006")->click();
  dialog.OnStartStop();
  dialog.findChild<QPushButton*>("ctl_1010")->click();
  // Emitted directly in place of a real double click; the dialog answers by showing the row's
  // source file.
  emit dialog.List()->itemDoubleClicked(dialog.List()->topLevelItem(1), 0);
  // The first entry is the folder: the click made before there was an output file has left nothing
  // in the list.
  EXPECT_EQ(desktop.actions, (Calls{"open " + Output(), "show " + dialog.OutputPath(),
                                    std::string("show /rec/") + kName1 + ".avi"}));
  dialog.Stop();

  // Names that are not UTF-8 (a recorder's GBK, a damaged card) reach the desktop as they are on disk,
  // not as the text the dialog shows for them.
  desktop.actions.clear();
  dialog.LoadFileGroup(Group({{"1_20240301-101500_\xb3\xb5", 0}, {kName1, 1}}, "/rec\xff/"), 0);
  dialog.OnStartStop();
  // The output is named after the first file, so its raw bytes have to survive there too before
  // the desktop can be given them.
  ASSERT_NE(dialog.OutputPath().find("\xb3\xb5"), std::string::npos);
  dialog.findChild<QPushButton*>("ctl_1010")->click();
  emit dialog.List()->itemDoubleClicked(dialog.List()->topLevelItem(0), 0);
  EXPECT_EQ(desktop.actions, (Calls{"show " + dialog.OutputPath(), "show /rec\xff/1_20240301-101500_\xb3\xb5.avi"}));
  dialog.Stop();
}

TEST_F(ExportDialogTest, ALoadWhileExportingChangesNothing) {
  LoadTwo();
  dialog.OnStartStop();
  // One file instead of two, so a load that went through would show in the row count. The list has
  // to go on describing the sources the running export was started with.
  dialog.LoadFileGroup(Group({{kName0, 0}}), 0);
  EXPECT_EQ(dialog.List()->topLevelItemCount(), 2);
}

}  // namespace
