// The GPS export over a recording engine table and a recorded track-file table: the commands' choice
// of a recording, the track file's name and type, the password loop, the extraction's callbacks, the
// job window and the main window's handling of a job's end, close and cancel.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "GpsExportFake.h"
#include "shell/DlgGpsTip.h"
#include "shell/GpsExport.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

using Calls = std::vector<std::string>;

std::string Text(int id) { return CLanguage::GetInstance()->GetString(id).toStdString(); }

struct Tips : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { asked.push_back("box " + text.toStdString()); }
  int MessageTip(QWidget*, const QString& text, int type) override {
    asked.push_back(std::to_string(type) + " " + text.toStdString());
    if (answers.empty()) return IDOK;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  Calls asked;
  std::vector<int> answers;  // in turn; then 1
};

struct Chooser : FileChooserSeam {
  std::string OpenFile(QWidget*, const QStringList&) override { return recording; }
  std::string SaveFile(QWidget* parent, const std::string& name, const QString& filter,
                       const QString& suffix) override {
    offered.push_back(name + "|" + filter.toStdString() + "|" + suffix.toStdString() + (parent ? "|parent" : ""));
    return track;
  }
  std::string recording = "/rec/b.avi";
  std::string track = "/out/b.avi.kml";
  Calls offered;
};

struct Prompt : PasswordPromptSeam {
  int AskPassword(QWidget*) override {
    ++asked;
    if (answers.empty()) return IDCANCEL;
    CSetting::Instance()->KeepEnteredPassword(answers.front());
    answers.erase(answers.begin());
    return IDOK;
  }
  std::vector<std::string> answers;
  int asked = 0;
};

FileGroupInfo Record(const char* path, int count = 1) {
  FileGroupInfo record{};
  record.count = count;
  std::strcpy(record.paths[0], path);
  return record;
}

class GpsExportTest : public ::testing::Test {
 protected:
  GpsExportTest()
      : folders_(dir.Path() + "app/", true), config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()) {
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    CSetting::Instance()->Load({"Ostrel"});
    ProgramSeams().messageBox = &tips;
    ProgramSeams().fileChooser = &chooser;
    ProgramSeams().passwordPrompt = &prompt;
    GpsExportJobs::SetInstance(&jobs);
    window = std::make_unique<CPlayerDlg>(panes);
  }
  ~GpsExportTest() override {
    window.reset();
    GpsExportJobs::SetInstance(nullptr);
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }
  apptest::GpsFake& Gps() { return gps_.fake; }
  // An export of the record as the browser would start it; the job's window, or null.
  CDlgGpsTip* Export(const FileGroupInfo& record, int type = kGpsExportKml) {
    ExportGpsData(&record, window.get(), type);
    return jobs.Find(Gps().nextTrack - 1);
  }

  apptest::TempDir dir;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
  apptest::ScopedSeams seams_;
  apptest::ScopedEngine engine_;
  apptest::ScopedGpsFake gps_;
  Tips tips;
  Chooser chooser;
  Prompt prompt;
  GpsExportJobs jobs;
  apptest::FakePanes panes;
  std::unique_ptr<CPlayerDlg> window;
};

TEST_F(GpsExportTest, TheTrackFileIsProposedAfterTheRecordingsName) {
  struct Case {
    const char* path;
    int type;
    const char* offered;
  } cases[] = {
      {"D:\\rec\\a.avi", kGpsExportKml, "a.avi.kml|KML File (*.kml)|kml"},
      {"/r/b.avi", kGpsExportText, "b.avi.txt|TXT File (*.txt)|txt"},
      {"c", kGpsExportKml, "c.kml|KML File (*.kml)|kml"},
      {"/r/x\\y.avi", kGpsExportKml, "y.avi.kml|KML File (*.kml)|kml"},  // a backslash wins over slashes
  };
  chooser.track = "";  // cancelled: nothing more happens
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Export(Record(c.path), c.type), nullptr);
    EXPECT_EQ(chooser.offered, Calls{c.offered});
    chooser.offered.clear();
  }
  EXPECT_TRUE(Gps().Calls().empty());

  // No record, or one without files: no chooser at all.
  ExportGpsData(nullptr, window.get(), kGpsExportKml);
  const FileGroupInfo empty = Record("/r/b.avi", 0);
  ExportGpsData(&empty, window.get(), kGpsExportKml);
  EXPECT_TRUE(chooser.offered.empty());
}

TEST_F(GpsExportTest, TheCommandsExportAChosenRecordingAsKmlOrText) {
  apptest::EngineFake& engine = engine_.engine;
  // A path the group cannot hold: the notice, and nothing is opened.
  chooser.recording = "/" + std::string(254, 'p');
  window->OnCommand(32783);
  EXPECT_EQ(tips.asked, Calls{"0 " + Text(kTextPathTooLong)});
  EXPECT_TRUE(engine.calls.empty());
  // A cancelled chooser, and a file the engine cannot read: no save chooser.
  for (const char* path : {"", "/rec/b.avi"}) {
    chooser.recording = path;
    engine.openResult = 1;
    window->OnCommand(32783);
  }
  EXPECT_TRUE(chooser.offered.empty());

  engine.openResult = 0;
  window->OnCommand(32781);
  ASSERT_EQ(chooser.offered, Calls{"b.avi.txt|TXT File (*.txt)|txt"});
  EXPECT_EQ(Gps().Calls(), (Calls{"OpenSave 4 /out/b.avi.kml", "Open libbrinn_zuv.so /rec/b.avi 1", "Start"}));
  CDlgGpsTip* job = jobs.Find(100);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->parentWidget(), window.get());
  EXPECT_TRUE(job->isVisible());
  EXPECT_EQ(job->findChild<QLineEdit*>("ctl_1047")->text(), "/rec/b.avi");
  EXPECT_EQ(job->findChild<QLineEdit*>("ctl_1073")->text(), "/out/b.avi.kml");
  EXPECT_EQ(job->windowTitle().toStdString(), Text(kTextGpsTitle));
  EXPECT_EQ(job->m_hTrack, 100);
  EXPECT_EQ(job->m_hSeparation, reinterpret_cast<SeparationHandle>(&Gps().Last()));
}

TEST_F(GpsExportTest, AFailedOpenEndsTheExportAndClosesWhatWasOpened) {
  // A track file that cannot be made (a read-only folder, a full disk) is said.
  Gps().openSaveResult = 1;
  EXPECT_EQ(Export(Record("/r/a.avi")), nullptr);
  EXPECT_EQ(Gps().Calls(), Calls{"OpenSave 2 /out/b.avi.kml"});
  EXPECT_EQ(tips.asked, Calls{"0 " + Text(kTextExportFailed)});

  Gps().calls.clear();
  Gps().openSaveResult = 0;
  Gps().openResults = {1};
  EXPECT_EQ(Export(Record("/r/a.avi", 3)), nullptr);
  EXPECT_EQ(Gps().Calls(), (Calls{"OpenSave 2 /out/b.avi.kml", "Open libbrinn_zuv.so /r/a.avi 3", "CloseSave 100"}));
  EXPECT_EQ(prompt.asked, 0);
  EXPECT_EQ(jobs.Count(), 0u);
}

// A track file chosen over the recording it is read from (under any name) would empty the recording.
TEST_F(GpsExportTest, ATrackFileThatIsTheRecordingItselfIsRefused) {
  const std::string recording = dir.Path() + "rec/1_a.avi";
  apptest::WriteFile(recording, "recording");
  for (const std::string& track : {recording, dir.Path() + "rec/./1_a.avi"}) {
    tips.asked.clear();
    chooser.track = track;
    EXPECT_EQ(Export(Record(recording.c_str())), nullptr) << track;
    EXPECT_TRUE(Gps().Calls().empty()) << track;
    EXPECT_EQ(tips.asked, Calls{"box " + Text(kTextExportSameAsSource)}) << track;
  }
  EXPECT_EQ(apptest::ReadFile(recording), "recording");
}

TEST_F(GpsExportTest, ThePasswordLoop) {
  // A cancelled prompt closes the track file (which stays) and ends.
  Gps().rightPassword = "Rig8ht";
  EXPECT_EQ(Export(Record("/r/a.avi")), nullptr);
  EXPECT_EQ(prompt.asked, 1);
  EXPECT_EQ(Gps().Calls().back(), "CloseSave 100");
  EXPECT_EQ(Gps().passwords, Calls{"-"});

  // A wrong, then the right password: the wrong one is forgotten and the question asked once.
  Gps().passwords.clear();
  prompt.answers = {"bad", "Rig8ht"};
  ASSERT_NE(Export(Record("/r/a.avi")), nullptr);
  EXPECT_EQ(Gps().passwords, (Calls{"-", "bad", "Rig8ht"}));
  EXPECT_EQ(tips.asked, Calls{"1 " + Text(kTextPasswordRetry)});
  // SAVE 1: the right one stays kept.
  EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 1);
  EXPECT_EQ(Gps().closes[101], 0);

  // Giving up at the question closes the track file.
  tips.asked.clear();
  CSetting::Instance()->ClearStoredPassword();
  prompt.answers = {"bad"};
  tips.answers = {IDCANCEL};
  EXPECT_EQ(Export(Record("/r/a.avi")), nullptr);
  EXPECT_EQ(tips.asked.size(), 1u);
  EXPECT_EQ(Gps().closes[102], 1);
  EXPECT_EQ(prompt.answers.size(), 0u);

  // SAVE 0: the password goes once the recording is open.
  CSetting::Instance()->SetSavePassword(0);
  Gps().passwords.clear();
  prompt.answers = {"Rig8ht"};
  ASSERT_NE(Export(Record("/r/a.avi")), nullptr);
  EXPECT_EQ(Gps().passwords, (Calls{"", "Rig8ht"}));  // the list's entry is empty once a password was forgotten
  EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 0);
}

TEST_F(GpsExportTest, TheJobIsInTheTableBeforeTheExtractionStarts) {
  bool entered = false;
  Gps().onStart = [&] { entered = jobs.Find(Gps().nextTrack - 1) != nullptr; };
  ASSERT_NE(Export(Record("/r/a.avi")), nullptr);
  EXPECT_TRUE(entered);
}

TEST_F(GpsExportTest, TheFrameCallBackWritesGpsPartsOnly) {
  struct Case {
    const char* name;
    int type;
    std::uint16_t flags;
    int extra;  // bytes beyond 4 + 44
    int points;
  } cases[] = {
      {"gps", BRINN_FRAME_INFO, 0x0001, 0, 1},
      {"gps and more", BRINN_FRAME_INFO, 0x0003, 28, 1},
      {"no gps bit", BRINN_FRAME_INFO, 0x0002, 0, 0},
      {"not an information frame", 2, 0x0001, 0, 0},
      {"47 bytes", BRINN_FRAME_INFO, 0x0001, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gps().points.clear();
    Gps().received.clear();
    Gps().times.clear();
    auto frame = apptest::GpsFake::InfoFrame(c.flags, 22.5, 113.9, std::max(c.extra, 0));
    frame.resize(frame.size() + std::min(c.extra, 0));
    GpsExportFrameCallBack(c.type, frame.data(), static_cast<int>(frame.size()), 7900000, reinterpret_cast<void*>(42));
    EXPECT_EQ(Gps().points[42], c.points);
    if (c.points == 0) continue;
    const double lat = Gps().received[0].latitude, lon = Gps().received[0].longitude;  // packed fields
    EXPECT_EQ(lat, 22.5);
    EXPECT_EQ(lon, 113.9);
    EXPECT_EQ(Gps().times[0], 7);
  }
}

TEST_F(GpsExportTest, TheJobWindow) {
  apptest::PaneLog log;
  apptest::RecordingReceiver owner(log, 102);
  CDlgGpsTip tip(window.get(), owner.Handle());
  apptest::ExpectPlainLabels(tip);
  tip.m_hSeparation = reinterpret_cast<SeparationHandle>(0x77);
  tip.m_hTrack = 9;
  Libraries().KESTRA_StopSeparation = [](SeparationHandle) { return apptest::GpsFake::Get().Log("Stop"), 0; };
  Libraries().KESTRA_StartSeparation = [](SeparationHandle) { return apptest::GpsFake::Get().Log("Start"), 0; };
  QPushButton* pause = tip.PauseButton();
  EXPECT_EQ(pause->text().toStdString(), Text(kTextPause));
  EXPECT_TRUE(tip.TimerRunning());

  std::vector<int> bar{tip.Progress()->value()};
  for (int tick = 0; tick < 7; ++tick) {
    tip.OnTimer();
    bar.push_back(tip.Progress()->value());
  }
  EXPECT_EQ(bar, (std::vector<int>{0, 20, 40, 60, 80, 100, 20, 40}));

  pause->click();
  EXPECT_EQ(pause->text().toStdString(), Text(kTextContinue));
  EXPECT_FALSE(tip.TimerRunning());
  pause->click();
  EXPECT_EQ(pause->text().toStdString(), Text(kTextPause));
  EXPECT_TRUE(tip.TimerRunning());
  EXPECT_EQ(Gps().Calls(), (Calls{"Stop", "Start"}));

  // Closing a running job: the question; 2 keeps it, 1 cancels it.
  tip.show();
  tips.answers = {IDCANCEL, IDOK};
  tip.reject();
  apptest::DrainQueue();
  EXPECT_TRUE(tip.isVisible());
  EXPECT_TRUE(log.received.empty());
  tip.findChild<QPushButton*>("ctl_1")->click();
  apptest::DrainQueue();
  EXPECT_FALSE(tip.isVisible());
  ASSERT_EQ(log.received.size(), 1u);
  EXPECT_EQ(log.received[0].message.number, WM_SEPARATE_CANCELLED);
  EXPECT_EQ(log.received[0].message.wparam, 0x77u);
  EXPECT_EQ(log.received[0].message.lparam, 9);
  EXPECT_EQ(tips.asked, (Calls{"1 " + Text(kTextGpsCancelQuestion), "1 " + Text(kTextGpsCancelQuestion)}));

  // Done: Pause is off, and a close goes without asking.
  tips.asked.clear();
  log.received.clear();
  EXPECT_EQ(PostMessage(tip.Handle(), {WM_SEPARATE_DONE, 0, 0, {}}), 1);
  apptest::DrainQueue();
  EXPECT_TRUE(tip.isVisible());
  EXPECT_EQ(tip.m_bDone, 1);
  EXPECT_EQ(tip.Progress()->value(), 100);
  EXPECT_FALSE(tip.TimerRunning());
  EXPECT_FALSE(pause->isEnabled());
  tip.OnPauseContinue();
  EXPECT_EQ(Gps().Calls().size(), 2u);
  tip.accept();
  apptest::DrainQueue();
  EXPECT_TRUE(tips.asked.empty());
  ASSERT_EQ(log.received.size(), 1u);
  EXPECT_EQ(log.received[0].message.number, WM_SEPARATE_CLOSED);
  EXPECT_EQ(log.received[0].message.wparam, 0x77u);
  EXPECT_EQ(log.received[0].message.lparam, 9);
}

TEST_F(GpsExportTest, AJobThatEndsClosesItsTrackFileOnceAndItsExtractionOnClose) {
  CDlgGpsTip* job = Export(Record("/r/a.avi"));
  ASSERT_NE(job, nullptr);
  QPointer<CDlgGpsTip> watch(job);
  apptest::FakeSeparation& sep = Gps().Last();
  Gps().calls.clear();
  // The end comes from the extraction thread; Pause and Continue before its message close nothing.
  sep.end(1, 0, sep.endUser);
  job->OnPauseContinue();
  job->OnPauseContinue();
  sep.end(1, 0, sep.endUser);  // the second start ended at once, too
  apptest::DrainQueue();
  EXPECT_EQ(Gps().Calls(), (Calls{"Stop", "Start", "Stop", "CloseSave 100"}));
  EXPECT_EQ(job->m_bDone, 1);
  EXPECT_FALSE(job->PauseButton()->isEnabled());

  // Closed after it finished: the extraction only.
  job->accept();
  apptest::DrainQueue();
  EXPECT_EQ(Gps().Calls(), (Calls{"Stop", "Start", "Stop", "CloseSave 100", "Close"}));
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_TRUE(watch.isNull());
  // A late end for a job gone is ignored.
  sep.end(1, 0, sep.endUser);
  apptest::DrainQueue();
  EXPECT_EQ(Gps().closes[100], 1);
}

TEST_F(GpsExportTest, ACancelledJobIsStoppedAndClosedOnce) {
  CDlgGpsTip* job = Export(Record("/r/a.avi"));
  ASSERT_NE(job, nullptr);
  apptest::FakeSeparation& sep = Gps().Last();
  Gps().calls.clear();
  job->reject();  // the question answers 1
  // The extraction ended meanwhile: its message comes after the cancel and finds no job.
  sep.end(1, 0, sep.endUser);
  apptest::DrainQueue();
  EXPECT_EQ(Gps().Calls(), (Calls{"Stop", "Close", "CloseSave 100"}));
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_EQ(SendMessage(window->Handle(), {WM_SEPARATE_CANCELLED, 0, 100, {}}), 1);
  EXPECT_EQ(Gps().closes[100], 1);

  // A job whose track file the end closed already: the cancel closes the extraction only.
  job = Export(Record("/r/a.avi"));
  Gps().calls.clear();
  Gps().Last().end(1, 0, Gps().Last().endUser);
  apptest::DrainQueue();
  EXPECT_EQ(SendMessage(window->Handle(), {WM_SEPARATE_CANCELLED, 0, 101, {}}), 1);
  EXPECT_EQ(Gps().Calls(), (Calls{"Stop", "CloseSave 101", "Stop", "Close"}));
}

TEST_F(GpsExportTest, ClosingTheMainWindowEndsEveryJob) {
  ASSERT_NE(Export(Record("/r/a.avi")), nullptr);
  QPointer<CDlgGpsTip> running(jobs.Find(100));
  ASSERT_NE(Export(Record("/r/b.avi")), nullptr);
  QPointer<CDlgGpsTip> finished(jobs.Find(101));
  Gps().Last().end(1, 0, Gps().Last().endUser);
  apptest::DrainQueue();
  Gps().calls.clear();
  window->close();
  EXPECT_EQ(Gps().Calls(), (Calls{"Stop", "Close", "CloseSave 100", "Stop", "Close"}));
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_TRUE(running.isNull());
  EXPECT_TRUE(finished.isNull());
  EXPECT_EQ(Gps().closes[101], 1);
}

}  // namespace
