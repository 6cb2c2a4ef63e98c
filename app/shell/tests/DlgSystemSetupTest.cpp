// The system setup dialog, its map-key dialog, the about box and the folder picker, driven like a
// user on the offscreen platform; what they write is read back with crudini. Local time is UTC.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "compat/Ini.h"
#include "shell/AboutDlg.h"
#include "shell/DlgSystemSetup.h"
#include "shell/MsgTip.h"
#include "shell/PasswordDlg.h"
#include "shell/Messages.h"
#include "shell/PlayerApp.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "testsupport/FileTraps.h"
#include "testsupport/WaitFor.h"
#include "ui/LangMgr.h"
#include "ui/Language.h"

namespace {

using apptest::Crudini;
using apptest::ScriptedTips;

struct FakeFolderChooser : FolderChooserSeam {
  std::string ChooseFolder(QWidget*, const QString& title, const std::string& start) override {
    asked.push_back(title.toStdString() + "|" + start);
    return choice;
  }
  std::vector<std::string> asked;
  std::string choice;
};

struct RecordingDesktop : DesktopSeam {
  void OpenDocument(const std::string& path) override { opened.push_back(path); }
  std::vector<std::string> opened;
};

// Another copy of the program, in a child process, that holds the settings writers' turn (the lock beside
// the file `ini`) from construction until this process is seen waiting for it, then stores `value` as
// section/key and ends. Finish() gives its exit status: 0 when it stored the value.
class OtherCopyInTurn {
 public:
  OtherCopyInTurn(const std::string& ini, const std::string& section, const std::string& key,
                  const std::string& value) {
    int held[2];
    if (::pipe(held) != 0) return;
    const std::string lock = ini + ".lock";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "L", 1) != 1) ::_exit(2);
      if (!testsupport::WaitFor([&] { return apptest::WaitsForLock(::getppid(), lock); }, std::chrono::seconds(60)))
        ::_exit(3);
      compat::IniFile file;
      if (!file.Load(ini)) ::_exit(4);
      file.Set(section, key, value);
      ::_exit(file.Save(ini) ? 0 : 4);
    }
    ::close(held[1]);
    char mark = 0;
    holding_ = pid_ > 0 && ::read(held[0], &mark, 1) == 1;
    ::close(held[0]);
  }
  ~OtherCopyInTurn() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Finish();
  }
  OtherCopyInTurn(const OtherCopyInTurn&) = delete;
  OtherCopyInTurn& operator=(const OtherCopyInTurn&) = delete;

  // The child holds the turn (until this process waits for it).
  bool Holding() const { return holding_; }
  int Finish() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
  int status_ = -1;
};

class SetupTest : public ::testing::Test {
 protected:
  SetupTest()
      : folders_(dir.Path() + "app/", true),
        config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()),
        tz_("TZ", "UTC"),
        langMgr_(dir.Path() + "app/"),
        app_(langMgr_, PlaceholderPanes()),
        mainWindow_([this](Message& m) { return closes += m.number == WM_CLOSE, 0; }) {
    ::tzset();
    std::filesystem::create_directories(dir.Path() + "app");
    std::filesystem::copy_file(OSTREL_APP_DATA "/Lang.ini", LangIni());
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t) { return 0; };
    Libraries().KESTRA_SetVideoParam = [](int) { return 0; };
    ProgramSeams().messageBox = &tips;
    ProgramSeams().folderChooser = &chooser;
    ProgramSeams().desktop = &desktop;
  }
  ~SetupTest() override {
    CSetting::DeleteInstance();
    CLanguage::ReleaseInstance();
    ::tzset();
  }

  // The settings file holds `ini` before the settings load.
  void Load(const std::string& ini = {}) {
    apptest::WriteFile(Ini(), ini);
    CSetting::Instance()->Load({"Ostrel"});
  }
  std::unique_ptr<CDlgSystemSetup> Open() {
    auto dialog = std::make_unique<CDlgSystemSetup>(langMgr_, mainWindow_.Handle(), &trackInfo, nullptr);
    dialog->show();
    return dialog;
  }
  std::string Ini() const { return dir.Path() + "config/ostrel/Ostrel.ini"; }
  std::string LangIni() const { return dir.Path() + "app/Lang.ini"; }
  // Lets posted messages reach the main window.
  int Closes() {
    apptest::DrainQueue();
    return closes;
  }
  template <class T>
  static T* Ctl(QWidget* dialog, int id) {
    return dialog->findChild<T*>(QStringLiteral("ctl_%1").arg(id));
  }

  apptest::TempDir dir;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
  apptest::ScopedEnv tz_;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedSeams seams_;
  CLangMgr langMgr_;
  CPlayerApp app_;
  int closes = 0;
  MessageReceiver mainWindow_;
  ScriptedTips tips;
  FakeFolderChooser chooser;
  RecordingDesktop desktop;
  apptest::PaneLog paneLog;
  apptest::FakeTrackInfo trackInfo{nullptr, paneLog, kTemplateTrackInfo};
};

TEST_F(SetupTest, ControlTextsComeFromTheLanguageTable) {
  // A language file whose texts are their ids.
  std::string ids = "[STRING]\n";
  for (int id : kAllTextIds) ids += std::to_string(id) + "=" + std::to_string(id) + "\n";
  apptest::WriteFile(dir.Path() + "ids.ini", ids);
  CLanguage::GetInstance()->SetLanguageFile(dir.Path() + "ids.ini");
  Load();
  auto dialog = Open();
  EXPECT_EQ(dialog->windowTitle(), "2041");
  const std::pair<int, int> texts[] = {
      {1046, 10201}, {1, 1001},      {2, 1002},      {1067, 10800}, {1068, 10801}, {1047, 10802},
      {1069, 10803}, {1070, 10804},  {1051, 10009},  {1052, 10010}, {1072, 10805}, {1071, 10806},
      {1019, 11056}, {1020, 11056},  {1006, 11058},  {1082, 20902}, {1048, 10816},
  };
  for (const auto& [control, id] : texts) {
    QWidget* widget = Ctl<QWidget>(dialog.get(), control);
    ASSERT_NE(widget, nullptr) << control;
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(widget)) shown = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown = button->text();
    if (auto* group = qobject_cast<QGroupBox*>(widget)) shown = group->title();
    EXPECT_EQ(shown, QString::number(id)) << control;
  }
  auto entries = [&](int box) {
    QStringList items;
    auto* combo = Ctl<QComboBox>(dialog.get(), box);
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i) + "/" + combo->itemData(i).toString();
    return items;
  };
  EXPECT_EQ(entries(1014), QStringList({"11000/3", "11001/0", "Bing/13"}));
  EXPECT_EQ(entries(1016), QStringList({"10814/1", "10815/2"}));
  EXPECT_EQ(entries(1015), QStringList({"10807/0", "10808/1"}));
  EXPECT_EQ(entries(1013), QStringList({"English/", "German/"}));
}

TEST_F(SetupTest, OkWithoutChangesWritesEverythingAndAsksNothing) {
  Load();
  // The dialog's clock, not time(): that one reads a coarse clock and can still name the last second.
  const auto realtime = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  };
  const std::time_t opened = realtime();
  auto dialog = Open();
  Ctl<QPushButton>(dialog.get(), 1)->click();
  const std::time_t closed = realtime();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(tips.shown.empty());
  const CSetting* setting = CSetting::Instance();
  EXPECT_EQ(Crudini(Ini(), "MAP", "TIMESHOW"), "0");
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), "0");
  EXPECT_EQ(Crudini(Ini(), "MAP", "FIXGPS"), "0");
  EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKGPS"), "0");
  EXPECT_EQ(Crudini(Ini(), "GPSDATA", "GPSPATH"), setting->GetGpsPath());
  EXPECT_EQ(Crudini(Ini(), "GPSDATA", "GPSTYPE"), "1");
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "PATH"), setting->GetOutputPath());
  const std::optional<std::string> begin = Crudini(Ini(), "MAP", "TRACKTIMEBEG");
  ASSERT_TRUE(begin);
  // The second the dialog opened in.
  EXPECT_GE(std::stoll(*begin), opened);
  EXPECT_LE(std::stoll(*begin), closed);
  EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKTIMEEND"), begin) << "the same second twice";
  EXPECT_EQ(Crudini(Ini(), "VIDEO", "SPEED_UNIT"), std::nullopt);
  EXPECT_EQ(app_.m_bRestart, 0);
  EXPECT_EQ(Closes(), 0);
}

TEST_F(SetupTest, OpensOnTheStoredMapTypeWithTheKeyButtonForType0Only) {
  for (auto [type, entry] : {std::pair{0, 1}, std::pair{3, 0}, std::pair{13, 2}}) {
    CSetting::DeleteInstance();
    Load("[MAP]\nTYPE=" + std::to_string(type) + "\n");
    auto dialog = Open();
    EXPECT_EQ(dialog->m_cmbMapType->currentIndex(), entry) << type;
    EXPECT_EQ(Ctl<QPushButton>(dialog.get(), 1054)->isVisible(), type == 0) << type;
    dialog->accept();
    EXPECT_TRUE(tips.shown.empty()) << type;
    EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), std::to_string(type));
  }
}

TEST_F(SetupTest, ANewMapTypeRestartsOnceConfirmed) {
  // "00" reads as entry 0 and shows whether the language list is written again.
  std::string list = apptest::ReadFile(LangIni());
  list.replace(list.find("CUR_LANG=0"), 10, "CUR_LANG=00");
  apptest::WriteFile(LangIni(), list);
  ASSERT_EQ(Crudini(LangIni(), "LANGUAGE", "CUR_LANG"), "00");
  Load();
  auto dialog = Open();
  dialog->SelectMapType(13);
  dialog->accept();
  EXPECT_EQ(tips.shown, std::vector<std::string>{"1 " + Text(kTextRestartQuestion).toStdString()});
  EXPECT_EQ(Crudini(LangIni(), "LANGUAGE", "CUR_LANG"), "0");
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), "13");
  EXPECT_EQ(app_.m_bRestart, 1);
  EXPECT_EQ(Closes(), 1);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(SetupTest, DecliningTheRestartKeepsTheDialogOpen) {
  Load();
  auto dialog = Open();
  tips.answer = IDCANCEL;
  dialog->m_cmbLanguage->setCurrentIndex(1);
  dialog->SelectMapType(3);
  Ctl<QComboBox>(dialog.get(), 1016)->setCurrentIndex(1);
  Ctl<QPushButton>(dialog.get(), 1)->click();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(tips.shown.size(), 1u);
  // Steps 3 to 8 are written, the language and the speed unit not.
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), "3");
  EXPECT_TRUE(Crudini(Ini(), "CONFIG", "PATH"));
  EXPECT_TRUE(Crudini(Ini(), "MAP", "TRACKTIMEEND"));
  EXPECT_EQ(Crudini(LangIni(), "LANGUAGE", "CUR_LANG"), "0");
  EXPECT_EQ(Crudini(Ini(), "VIDEO", "SPEED_UNIT"), std::nullopt);
  EXPECT_EQ(app_.m_bRestart, 0);
  EXPECT_EQ(Closes(), 0);
  // A second OK that is confirmed stores the language.
  tips.answer = IDOK;
  Ctl<QPushButton>(dialog.get(), 1)->click();
  EXPECT_EQ(Crudini(LangIni(), "LANGUAGE", "CUR_LANG"), "1");
  EXPECT_EQ(app_.m_bRestart, 1);
}

TEST_F(SetupTest, SpeedUnitChangeSetsTheCurveLabel) {
  struct Case {
    const char* stored;  // SPEED_UNIT before
    int entry;           // chosen
    std::optional<std::string> written;
    std::vector<std::string> calls;
  } cases[] = {
      {"", 1, "2", {"SetSpeedUnitLabel MPH"}},
      {"[VIDEO]\nSPEED_UNIT=2\n", 0, "1", {"SetSpeedUnitLabel km/h"}},
      {"[VIDEO]\nSPEED_UNIT=2\n", 1, "2", {}},
      {"", 0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    CSetting::DeleteInstance();
    paneLog.calls.clear();
    Load(c.stored);
    auto dialog = Open();
    EXPECT_EQ(dialog->m_cmbSpeedUnit->currentIndex(), c.stored[0] ? 1 : 0);
    dialog->m_cmbSpeedUnit->setCurrentIndex(c.entry);
    dialog->accept();
    EXPECT_EQ(Crudini(Ini(), "VIDEO", "SPEED_UNIT"), c.written) << c.stored << c.entry;
    EXPECT_EQ(paneLog.calls, c.calls) << c.stored << c.entry;
  }
}

TEST_F(SetupTest, OutputFolderKeptUnlessChosen) {
  const std::string out = dir.Path() + "out";
  std::filesystem::create_directories(out);
  Load("[CONFIG]\nPATH=" + out + "\n");
  {
    auto dialog = Open();
    dialog->accept();
    EXPECT_EQ(Crudini(Ini(), "CONFIG", "PATH"), out);
    EXPECT_TRUE(chooser.asked.empty());
  }
  // Button 1020 starts the picker at the output folder; the choice gets its '/'.
  auto dialog = Open();
  Ctl<QPushButton>(dialog.get(), 1020)->click();
  EXPECT_EQ(chooser.asked, std::vector<std::string>{Text(kTextChooseFolder).toStdString() + "|" + out});
  EXPECT_EQ(Ctl<QLineEdit>(dialog.get(), 1002)->text().toStdString(), out) << "Cancel keeps the folder";
  chooser.choice = dir.Path() + "new";
  Ctl<QPushButton>(dialog.get(), 1020)->click();
  EXPECT_EQ(Ctl<QLineEdit>(dialog.get(), 1002)->text().toStdString(), dir.Path() + "new/");
  dialog->accept();
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "PATH"), dir.Path() + "new/");
  // Button 1006 opens the folder on the desktop.
  auto again = Open();
  Ctl<QPushButton>(again.get(), 1006)->click();
  EXPECT_EQ(desktop.opened, std::vector<std::string>{dir.Path() + "new/"});
}

// A folder whose name holds a line break cannot be kept in the settings: it is refused where it is
// chosen, with a message, rather than used for this run and lost at the next start.
TEST_F(SetupTest, AFolderNameWithALineBreakIsRefusedWithAMessage) {
  const std::string out = dir.Path() + "out/", broken = dir.Path() + "two\nlines/";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(broken);
  Load("[CONFIG]\nPATH=" + out + "\n[GPSDATA]\nGPSTYPE=1\nGPSPATH=" + out + "\n");
  chooser.choice = broken;
  auto dialog = Open();
  for (int button : {1020, 1019}) {
    SCOPED_TRACE(button);
    tips.shown.clear();
    Ctl<QPushButton>(dialog.get(), button)->click();
    EXPECT_EQ(tips.shown, std::vector<std::string>{"0 " + Text(kTextFolderLineBreak).toStdString()});
  }
  EXPECT_EQ(Ctl<QLineEdit>(dialog.get(), 1002)->text().toStdString(), out);
  EXPECT_EQ(Ctl<QLineEdit>(dialog.get(), 1001)->text().toStdString(), out);
  dialog->accept();
  EXPECT_EQ(CSetting::Instance()->GetOutputPath(), out);
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "PATH"), out);
  EXPECT_EQ(Crudini(Ini(), "GPSDATA", "GPSPATH"), out);
  apptest::ExpectPlainLabels(*dialog);
}

TEST_F(SetupTest, TrackTimeWindowRefusedOnlyWhenStartIsAfterEnd) {
  struct Case {
    QDateTime start, end;
    std::optional<std::string> begin, finish;
  } cases[] = {
      {{{2026, 12, 15}, {10, 0, 1}}, {{2026, 12, 15}, {10, 0, 0}}, std::nullopt, std::nullopt},
      {{{2026, 12, 16}, {0, 0, 0}}, {{2026, 12, 15}, {23, 59, 59}}, std::nullopt, std::nullopt},
      {{{2026, 12, 15}, {10, 0, 0}}, {{2026, 12, 15}, {10, 0, 0}}, "1797328800", "1797328800"},
      {{{2026, 12, 15}, {10, 0, 0}}, {{2026, 12, 15}, {10, 0, 1}}, "1797328800", "1797328801"},
      // Beyond 2038 the low 32 bits read as a signed number, as the settings have always held them.
      {{{2040, 1, 1}, {0, 0, 0}}, {{2040, 1, 1}, {0, 0, 0}}, "-2085978496", "-2085978496"},
  };
  Load();
  auto dialog = Open();
  for (const Case& c : cases) {
    apptest::WriteFile(Ini(), "");
    tips.shown.clear();
    dialog->m_dateStart->setDate(c.start.date());
    dialog->m_timeStart->setTime(c.start.time());
    dialog->m_dateEnd->setDate(c.end.date());
    dialog->m_timeEnd->setTime(c.end.time());
    dialog->SaveTrackTimeWindow();
    const std::string row = c.start.toString().toStdString() + " .. " + c.end.toString().toStdString();
    EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKTIMEBEG"), c.begin) << row;
    EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKTIMEEND"), c.finish) << row;
    const std::vector<std::string> notice{"0 " + Text(kTextTrackTimeOrder).toStdString()};
    EXPECT_EQ(tips.shown, c.begin ? std::vector<std::string>{} : notice) << row;
  }
  EXPECT_EQ(dialog->m_timeStart->displayFormat(), "HH:mm:ss");
}

TEST_F(SetupTest, TrackAndGpsControlsFollowTheirSwitches) {
  Load("[MAP]\nTRACKGPS=1\nTIMESHOW=0\n[GPSDATA]\nGPSTYPE=0\n");
  auto dialog = Open();
  auto* track = Ctl<QCheckBox>(dialog.get(), 1069);
  auto* window = Ctl<QCheckBox>(dialog.get(), 1070);
  EXPECT_TRUE(track->isChecked());
  EXPECT_TRUE(window->isEnabled());
  EXPECT_FALSE(dialog->m_dateStart->isEnabled());
  window->click();
  for (QWidget* picker : {static_cast<QWidget*>(dialog->m_dateStart), static_cast<QWidget*>(dialog->m_timeEnd)})
    EXPECT_TRUE(picker->isEnabled());
  track->click();
  EXPECT_FALSE(window->isEnabled());
  EXPECT_FALSE(dialog->m_dateEnd->isEnabled());

  // The GPS group never shows; its type enables the folder for type 1 only.
  EXPECT_FALSE(Ctl<QGroupBox>(dialog.get(), 1072)->isVisible());
  auto* edit = Ctl<QLineEdit>(dialog.get(), 1001);
  auto* browse = Ctl<QPushButton>(dialog.get(), 1019);
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(browse->isEnabled());
  dialog->m_cmbGpsType->setCurrentIndex(1);
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_TRUE(browse->isEnabled());
  dialog->EnableGpsPath(7);
  EXPECT_TRUE(edit->isEnabled());
  dialog->m_cmbGpsType->setCurrentIndex(0);
  EXPECT_FALSE(browse->isEnabled());
  dialog->accept();
  EXPECT_EQ(Crudini(Ini(), "GPSDATA", "GPSTYPE"), "0");
  EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKGPS"), "0");
}

// Answers the map-key dialog that OnMapKey runs modally.
void AnswerKeyDialog(const QString& key, bool ok) {
  QTimer::singleShot(0, [key, ok] {
    auto* dialog = dynamic_cast<CDlgGoogleKey*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->KeyEdit()->setPlainText(key);
    (ok ? dialog->OkButton() : dialog->CancelButton())->click();
  });
}

TEST_F(SetupTest, ANewMapKeyRestartsWithoutTheSetupsOwnSteps) {
  Load("[CONFIG]\nGOOGLE_KEY=old\n");
  auto dialog = Open();
  dialog->SelectMapType(13);
  AnswerKeyDialog("new-key", true);
  dialog->OnMapKey();
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "GOOGLE_KEY"), "new-key");
  EXPECT_EQ(tips.shown, std::vector<std::string>{"0 " + Text(kTextRestartQuestion).toStdString()});
  EXPECT_EQ(app_.m_bRestart, 1);
  EXPECT_EQ(Closes(), 1);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), std::nullopt) << "the setup's edits stay unstored";
}

TEST_F(SetupTest, MapKeyEmptyRemovesCancelKeeps) {
  Load("[CONFIG]\nGOOGLE_KEY=old\n");
  auto dialog = Open();
  AnswerKeyDialog("typed", false);
  dialog->OnMapKey();
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "GOOGLE_KEY"), "old");
  EXPECT_TRUE(tips.shown.empty());
  EXPECT_TRUE(dialog->isVisible());

  AnswerKeyDialog("", true);
  dialog->OnMapKey();
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "GOOGLE_KEY"), std::nullopt);
  EXPECT_EQ(CSetting::Instance()->GetGoogleKey(), "");
  EXPECT_EQ(app_.m_bRestart, 1);

  // A key is kept on one line, whatever was pasted.
  AnswerKeyDialog("ab\ncd\r\n", true);
  dialog->OnMapKey();
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "GOOGLE_KEY"), "abcd");
}

// Folder names and a key that are not UTF-8, or hold wildcard characters, come back byte for byte from
// an OK that did not touch them: the texts the dialogs show cannot carry such bytes.
TEST_F(SetupTest, StoredBytesSurviveAnUneditedOk) {
  const std::string gps = dir.Path() + "gps-caf\xE9*?/", out = dir.Path() + "out-\xFF\xFE?*/";
  const std::string key = "k\xE9y";
  std::filesystem::create_directories(gps);
  std::filesystem::create_directories(out);
  Load("[CONFIG]\nPATH=" + out + "\nGOOGLE_KEY=" + key + "\n[GPSDATA]\nGPSPATH=" + gps + "\n");
  ASSERT_EQ(CSetting::Instance()->GetGpsPath(), gps);
  auto dialog = Open();
  AnswerKeyDialog(QString::fromStdString(key), true);
  dialog->OnMapKey();
  EXPECT_EQ(compat::ProfileString(Ini(), "CONFIG", "GOOGLE_KEY"), key);
  EXPECT_EQ(app_.m_bRestart, 0) << "an unchanged key is no restart";
  dialog = Open();
  dialog->accept();
  EXPECT_EQ(compat::ProfileString(Ini(), "GPSDATA", "GPSPATH"), gps);
  EXPECT_EQ(compat::ProfileString(Ini(), "CONFIG", "PATH"), out);
  EXPECT_EQ(CSetting::Instance()->GetGpsPath(), gps);
}

// Another program (a settings tool, another copy of this one) changes a key while the program runs: the
// dialogs show the value stored now, and the value the user confirms is the one the file keeps, also where
// the program held it already; a key the dialog does not show keeps the other's value.
TEST_F(SetupTest, TheDialogsShowWhatAnotherProgramStoredAndKeepTheLastConfirmation) {
  const std::string out0 = dir.Path() + "out0/", out1 = dir.Path() + "out1/";
  std::filesystem::create_directories(out0);
  std::filesystem::create_directories(out1);
  // Opens a dialog, gives what it shows, chooses `value` in it and confirms.
  using Confirm = std::function<std::string(const std::string& value)>;
  const auto setup = [this](auto&& show, auto&& choose) -> Confirm {
    return [this, show, choose](const std::string& value) {
      auto dialog = Open();
      const std::string shown = show(*dialog);
      choose(*dialog, value);
      Ctl<QPushButton>(dialog.get(), 1)->click();
      EXPECT_EQ(dialog->result(), QDialog::Accepted);
      return shown;
    };
  };
  static const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  const struct {
    const char* section;
    const char* key;
    std::string first, other;
    Confirm confirm;
    bool shownInTheDialog = true;
  } keys[] = {
      {"VIDEO", "SPEED_UNIT", "1", "2",
       setup([](CDlgSystemSetup& d) { return std::to_string(d.m_cmbSpeedUnit->currentIndex() + 1); },
             [](CDlgSystemSetup& d, const std::string& v) { d.m_cmbSpeedUnit->setCurrentIndex(std::stoi(v) - 1); })},
      {"MAP", "TYPE", "0", "3",
       setup([](CDlgSystemSetup& d) { return std::to_string(d.m_cmbMapType->currentData().toInt()); },
             [](CDlgSystemSetup& d, const std::string& v) { d.SelectMapType(std::stoi(v)); })},
      {"MAP", "TRACKGPS", "0", "1",
       setup([&](CDlgSystemSetup& d) { return flag(Ctl<QCheckBox>(&d, 1069)->isChecked()); },
             [](CDlgSystemSetup& d, const std::string& v) { Ctl<QCheckBox>(&d, 1069)->setChecked(v == "1"); })},
      {"MAP", "TIMESHOW", "0", "1",
       setup([&](CDlgSystemSetup& d) { return flag(Ctl<QCheckBox>(&d, 1070)->isChecked()); },
             [](CDlgSystemSetup& d, const std::string& v) { Ctl<QCheckBox>(&d, 1070)->setChecked(v == "1"); })},
      {"GPSDATA", "GPSTYPE", "1", "0",
       setup([](CDlgSystemSetup& d) { return std::to_string(d.m_cmbGpsType->currentIndex()); },
             [](CDlgSystemSetup& d, const std::string& v) { d.m_cmbGpsType->setCurrentIndex(std::stoi(v)); })},
      {"CONFIG", "PATH", out0, out1,
       setup([](CDlgSystemSetup& d) { return Ctl<QLineEdit>(&d, 1002)->text().toStdString(); },
             [this](CDlgSystemSetup& d, const std::string& v) {
               chooser.choice = v;
               Ctl<QPushButton>(&d, 1020)->click();
             })},
      {"MAP", "FIXGPS", "0", "1", setup([](CDlgSystemSetup&) { return std::string("1"); }, [](auto&&...) {}), false},
      {"CONFIG", "GOOGLE_KEY", "key-a", "key-b",
       [](const std::string& value) {
         CDlgGoogleKey dialog;
         const std::string shown = dialog.KeyEdit()->toPlainText().toStdString();
         dialog.KeyEdit()->setPlainText(QString::fromStdString(value));
         dialog.OkButton()->click();
         return shown;
       }},
      {"PASSWORD", "SAVE", "1", "0",
       [](const std::string& value) {
         CDlgPassword dialog;
         const std::string shown = flag(dialog.RememberBox()->isChecked());
         dialog.RememberBox()->setChecked(value == "1");
         dialog.PasswordEdit()->setText("pw");
         dialog.findChild<QPushButton*>("ctl_1")->click();
         EXPECT_EQ(dialog.result(), QDialog::Accepted);
         return shown;
       }},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(std::string(k.section) + "." + k.key);
    CSetting::DeleteInstance();
    Load("[" + std::string(k.section) + "]\n" + k.key + "=" + k.first + "\n");
    ASSERT_EQ(testsupport::RunProgram({"crudini", "--set", Ini(), k.section, k.key, k.other}), 0);
    EXPECT_EQ(k.confirm(k.first), k.other) << "the dialog shows what is stored now";
    EXPECT_EQ(Crudini(Ini(), k.section, k.key), k.shownInTheDialog ? k.first : k.other);
  }
  EXPECT_TRUE(tips.shown.empty()) << "no restart asked: the map type is the one this run shows";
}

// Another copy of the program stores mph while this one waits for the writers' turn to store its last
// folder: this one's dialog shows mph, the stored unit, and km/h confirmed there is the unit kept.
TEST_F(SetupTest, WhatAnotherCopyStoresWhileThisOneWaitsForItsTurnIsShownAndConfirmedOver) {
  Load("[VIDEO]\nSPEED_UNIT=1\n");
  {
    OtherCopyInTurn other(Ini(), "VIDEO", "SPEED_UNIT", "2");
    ASSERT_TRUE(other.Holding());
    CSetting::Instance()->SetLastFolder("/rec/a/");
    ASSERT_EQ(other.Finish(), 0) << "the other copy";
  }

  auto dialog = Open();
  EXPECT_EQ(dialog->m_cmbSpeedUnit->currentIndex(), 1) << "the dialog shows the unit stored now";
  dialog->m_cmbSpeedUnit->setCurrentIndex(0);
  Ctl<QPushButton>(dialog.get(), 1)->click();
  EXPECT_EQ(Crudini(Ini(), "VIDEO", "SPEED_UNIT"), "1") << "the confirmed unit is kept";
  EXPECT_EQ(Crudini(Ini(), "CONFIG", "LAST_FOLDER"), "/rec/a/");
  EXPECT_EQ(paneLog.calls, std::vector<std::string>{"SetSpeedUnitLabel km/h"});
}

// A confirmation the settings file refuses (a full disk, a file its user made read-only while the program
// runs) leaves the file as it is and is not taken for stored: the dialog shows the stored unit again, and
// the same unit confirmed once the file takes writes again is written.
TEST_F(SetupTest, AConfirmationTheFileRefusedIsNotTakenForStored) {
  // Opens the dialog, chooses mph, confirms; gives the unit the dialog showed.
  const auto confirmMph = [this] {
    auto dialog = Open();
    const int shown = dialog->m_cmbSpeedUnit->currentIndex() + 1;
    dialog->m_cmbSpeedUnit->setCurrentIndex(1);
    Ctl<QPushButton>(dialog.get(), 1)->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    return shown;
  };
  const auto statOf = [this] {
    struct stat st{};
    EXPECT_EQ(::stat(Ini().c_str(), &st), 0);
    return st;
  };
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "a read-only file" : "a full disk");
    CSetting::DeleteInstance();
    Load("[VIDEO]\nSPEED_UNIT=1\n");
    paneLog.calls.clear();
    const std::string before = apptest::ReadFile(Ini());
    {
      std::optional<testsupport::ScopedFileSizeLimit> full;
      if (readOnly)
        ASSERT_EQ(::chmod(Ini().c_str(), 0444), 0);
      else
        full.emplace(before.size() - 1);
      const struct stat was = statOf();
      EXPECT_EQ(confirmMph(), 1);
      const struct stat now = statOf();
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_EQ(now.st_mode, was.st_mode);
    }
    EXPECT_EQ(apptest::ReadFile(Ini()), before) << "left as it is";
    EXPECT_TRUE(paneLog.calls.empty()) << "the track pane's unit stays the stored one";
    // Room made, or the file writable again.
    if (readOnly) ASSERT_EQ(::chmod(Ini().c_str(), 0644), 0);
    EXPECT_EQ(confirmMph(), 1) << "the dialog shows the stored unit";
    EXPECT_EQ(Crudini(Ini(), "VIDEO", "SPEED_UNIT"), "2");
    EXPECT_EQ(paneLog.calls, std::vector<std::string>{"SetSpeedUnitLabel MPH"});
    CSetting next;
    next.Load({"Ostrel"});
    EXPECT_EQ(next.GetSpeedUnit(), 2) << "the next start";
  }
}

// An OK the settings file refuses (here a full disk) with another output folder, other GPS options or
// another map key: every dialog shows what the file holds, as does what the export dialog reads, and the
// same choice confirmed once there is room is stored and read at the next start.
TEST_F(SetupTest, AChoiceTheFileRefusedIsShownNowhereAsStored) {
  const std::string out0 = dir.Path() + "out0/", out1 = dir.Path() + "out1/";
  const std::string gps0 = dir.Path() + "gps0/", gps1 = dir.Path() + "gps1/";
  for (const std::string& folder : {out0, out1, gps0, gps1}) std::filesystem::create_directories(folder);
  const auto ok = [](CDlgSystemSetup& dialog) {
    Ctl<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  };
  const struct {
    const char* choice;
    std::function<void()> confirm;                     // opens its dialog, makes the choice and confirms it
    std::function<std::string()> shown;                // what its dialog, opened again, shows
    std::function<std::string(const CSetting&)> held;  // what the rest of the program reads
    std::string stored, chosen;
  } rows[] = {
      {"a new output folder",
       [&] {
         auto dialog = Open();
         chooser.choice = out1;
         Ctl<QPushButton>(dialog.get(), 1020)->click();
         ok(*dialog);
       },
       [&] { return Ctl<QLineEdit>(Open().get(), 1002)->text().toStdString(); },
       [](const CSetting& s) { return s.GetOutputPath(); }, out0, out1},
      {"other GPS options",
       [&] {
         auto dialog = Open();
         chooser.choice = gps1;
         Ctl<QPushButton>(dialog.get(), 1019)->click();
         dialog->m_cmbGpsType->setCurrentIndex(0);
         ok(*dialog);
       },
       [&] {
         auto dialog = Open();
         return std::to_string(dialog->m_cmbGpsType->currentIndex()) + " " +
                Ctl<QLineEdit>(dialog.get(), 1001)->text().toStdString();
       },
       [](const CSetting& s) { return std::to_string(s.m_nGpsType) + " " + s.GetGpsPath(); }, "1 " + gps0,
       "0 " + gps1},
      {"a new map key",
       [] {
         CDlgGoogleKey dialog;
         dialog.KeyEdit()->setPlainText("key-b");
         dialog.OkButton()->click();
       },
       [] { return CDlgGoogleKey().KeyEdit()->toPlainText().toStdString(); },
       [](const CSetting& s) { return s.GetGoogleKey(); }, "key-a", "key-b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    CSetting::DeleteInstance();
    Load("[CONFIG]\nPATH=" + out0 + "\nGOOGLE_KEY=key-a\n[GPSDATA]\nGPSTYPE=1\nGPSPATH=" + gps0 + "\n");
    const std::string before = apptest::ReadFile(Ini());
    {
      const testsupport::ScopedFileSizeLimit full(before.size() - 1);
      row.confirm();
      EXPECT_EQ(apptest::ReadFile(Ini()), before) << "refused";
      EXPECT_EQ(row.held(*CSetting::Instance()), row.stored);
      EXPECT_EQ(row.shown(), row.stored);
    }
    // Room made: the dialog still shows what is stored, and the same choice confirmed again is stored.
    EXPECT_EQ(row.shown(), row.stored);
    row.confirm();
    EXPECT_EQ(row.held(*CSetting::Instance()), row.chosen);
    CSetting next;
    next.Load({"Ostrel"});
    EXPECT_EQ(row.held(next), row.chosen) << "the next start";
  }
  EXPECT_TRUE(tips.shown.empty());
}

TEST_F(SetupTest, MapKeyDialogTexts) {
  Load("[CONFIG]\nGOOGLE_KEY=stored\n");
  CDlgGoogleKey key;
  EXPECT_EQ(key.objectName(), "dlg_162");
  EXPECT_EQ(key.windowTitle(), Text(kTextMapKeyTitle));
  EXPECT_EQ(key.KeyEdit()->toPlainText(), "stored");
  EXPECT_EQ(key.OkButton()->text(), Text(kTextButtonOk));
  EXPECT_EQ(key.CancelButton()->text(), Text(kTextButtonCancel));
}

TEST_F(SetupTest, AboutBoxShowsTheVersion) {
  // The file's text as written: what looks like markup is text.
  apptest::WriteFile(dir.Path() + "app/ver.ini", "[FILE]\nVERSION=4.5.6 <b>beta</b> R&amp;D\n");
  {
    CAboutDlg about;
    EXPECT_EQ(about.objectName(), "dlg_100");
    EXPECT_EQ(about.windowTitle(), Text(kTextAboutTitle));
    EXPECT_EQ(Ctl<QLabel>(&about, 1080)->text(), "4.5.6 <b>beta</b> R&amp;D");
    apptest::ExpectPlainLabels(about);
    EXPECT_EQ(Ctl<QLabel>(&about, 1081)->text(), Text(kTextAboutNote));
    EXPECT_EQ(Ctl<QPushButton>(&about, 1)->text(), Text(kTextButtonOk));
    const QImage painted = about.grab().toImage();
    EXPECT_EQ(painted.pixelColor(2, painted.height() - 3), QColor(Qt::white));
  }
  apptest::WriteFile(dir.Path() + "app/ver.ini", "[FILE]\nVERSION=\n");
  char16_t note[260] = {};
  int size = 260;
  ASSERT_EQ(GetModuleFileVersion(&size, note), 1);
  CAboutDlg about;
  EXPECT_EQ(Ctl<QLabel>(&about, 1080)->text(), QString::fromUtf16(note));
  EXPECT_FALSE(QString::fromUtf16(note).isEmpty());
}

TEST_F(SetupTest, FolderPickerStartsWhereItExists) {
  CBrowseFolder picker;
  const std::string title = Text(kTextChooseFolder).toStdString();
  const std::string existing = dir.Path() + "app";
  EXPECT_EQ(picker.SelectFolder(nullptr, existing.c_str()), "") << "Cancel";
  EXPECT_EQ(picker.SelectFolder(nullptr, nullptr), "") << "the start folder stays";
  EXPECT_EQ(picker.SelectFolder(nullptr, (dir.Path() + "gone").c_str()), "");
  EXPECT_EQ(chooser.asked, (std::vector<std::string>{title + "|" + existing, title + "|" + existing, title + "|"}));
  chooser.choice = "/media/x/";
  EXPECT_EQ(picker.SelectFolder(nullptr, nullptr), "/media/x/");
  EXPECT_EQ(picker.m_strFolder, "/media/x/");
}

}  // namespace
