// The GPS export over the real engine, reader plug-in and track-file library, on recordings made by
// mkrec: the commands run to the end, and independent readers find the recording's points in the
// track files.
#include <gtest/gtest.h>

#include <QDialog>

#include <filesystem>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "shell/DlgGpsTip.h"
#include "shell/GpsExport.h"
#include "shell/MsgTip.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "testsupport/FileTraps.h"
#include "testsupport/GpsbabelPoints.h"
#include "ui/Language.h"

namespace {

namespace fs = std::filesystem;

struct Choosers : FileChooserSeam {
  std::string OpenFile(QWidget*, const QStringList&) override { return recording; }
  std::string SaveFile(QWidget*, const std::string&, const QString&, const QString&) override { return track; }
  std::string recording, track;
};

struct Answers : MessageBoxSeam, PasswordPromptSeam {
  void MessageBox(QWidget*, const QString&) override {}
  int MessageTip(QWidget*, const QString& text, int) override {
    tips.push_back(text);
    return IDOK;
  }
  int AskPassword(QWidget*) override {
    if (password.empty()) return IDCANCEL;
    CSetting::Instance()->KeepEnteredPassword(password);
    return IDOK;
  }
  std::string password;
  QStringList tips;
};

class GpsExportEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Libraries().KESTRA_Initialize(), 0);
    root_ = new apptest::TempDir;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-o", Path("gps.avi")},
          {"-o", Path("locked.avi"), "--password", "Rig8ht"},
          {"-o", Path("noindex.avi"), "--no-index"},
          {"-o", Path("novideo.avi"), "--no-video"},
          {"-o", Path("nogps.avi"), "--info", "none"}}) {
      args.insert(args.begin(), {MKREC, "--size", "64x64", "--fps", "10", "--audio", "none", "--duration", "4",
                                 "--info", "gps"});
      ASSERT_EQ(testsupport::RunProgram(args), 0);
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  GpsExportEngineTest()
      : folders_(root_->Path() + "app/", true), config_("XDG_CONFIG_HOME", (root_->Path() + "config").c_str()) {
    fs::remove_all(root_->Path() + "config");
    CSetting::Instance()->Load({"Ostrel"});
    ProgramSeams().fileChooser = &choosers;
    ProgramSeams().messageBox = &answers;
    ProgramSeams().passwordPrompt = &answers;
    GpsExportJobs::SetInstance(&jobs);
    window = std::make_unique<CPlayerDlg>(panes);
  }
  ~GpsExportEngineTest() override {
    window.reset();
    GpsExportJobs::SetInstance(nullptr);
    CSetting::DeleteInstance();
  }
  static std::string Path(const std::string& name) { return root_->Path() + name; }

  // Runs command `command` on the recording into the track file until its job is done and closed.
  void Export(int command, const std::string& recording, const std::string& track) {
    choosers.recording = Path(recording);
    choosers.track = Path(track);
    window->OnCommand(command);
  }
  void ExportToTheEnd(int command, const std::string& recording, const std::string& track) {
    Export(command, recording, track);
    ASSERT_EQ(jobs.Count(), 1u);
    ASSERT_TRUE(CloseJobsWhenDone());
  }
  // Closes each job window once its job is done; true when no job is left in time.
  bool CloseJobsWhenDone() {
    return apptest::RunUntil([&] {
      for (CDlgGpsTip* job : Jobs())
        if (job->m_bDone && job->isVisible()) job->accept();
      return jobs.Count() == 0;
    });
  }
  // The job windows: dialogs of their template (the class has no meta-object of its own to look for).
  std::vector<CDlgGpsTip*> Jobs() const {
    std::vector<CDlgGpsTip*> found;
    for (QDialog* dialog : window->findChildren<QDialog*>(QStringLiteral("dlg_153")))
      found.push_back(static_cast<CDlgGpsTip*>(dialog));
    return found;
  }
  static std::string Tool(std::vector<std::string> args) {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram(args, &out), 0) << args[0];
    return out;
  }
  void ExpectPointsOf(const std::string& recording, const std::string& format, const std::string& track) {
    const auto expected = testsupport::GpsbabelPoints(GPSBABEL, Path(recording), Path("scratch.nmea"));
    ASSERT_FALSE(expected.empty());
    const auto read = testsupport::UnicsvPoints(
        Tool({GPSBABEL, "-t", "-i", format, "-f", Path(track), "-o", "unicsv", "-F", "-"}));
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_NEAR(read[i].lat, expected[i].lat, 1e-6) << i;
      EXPECT_NEAR(read[i].lon, expected[i].lon, 1e-6) << i;
    }
  }

  static apptest::TempDir* root_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
  apptest::ScopedSeams seams_;
  Choosers choosers;
  Answers answers;
  GpsExportJobs jobs;
  apptest::FakePanes panes;
  std::unique_ptr<CPlayerDlg> window;
};
apptest::TempDir* GpsExportEngineTest::root_ = nullptr;

TEST_F(GpsExportEngineTest, BothCommandsWriteTheRecordingsTrack) {
  ExportToTheEnd(32783, "gps.avi", "out.kml");
  Tool({XMLLINT, "--noout", Path("out.kml")});
  ExpectPointsOf("gps.avi", "kml", "out.kml");

  ExportToTheEnd(32781, "gps.avi", "out.txt");
  ExpectPointsOf("gps.avi", "nmea", "out.txt");
}

TEST_F(GpsExportEngineTest, ALockedRecordingExportsAfterItsPassword) {
  // A cancelled prompt leaves the track file made for it.
  Export(32783, "locked.avi", "cancelled.kml");
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_TRUE(fs::exists(Path("cancelled.kml")));

  answers.password = "Rig8ht";
  ExportToTheEnd(32783, "locked.avi", "locked.kml");
  ExpectPointsOf("locked.avi", "kml", "locked.kml");
}

TEST_F(GpsExportEngineTest, ARecordingLackingAPartEndsItsExportWithACompleteTrack) {
  for (const char* name : {"noindex", "novideo", "nogps"}) {
    const std::string track = std::string(name) + ".kml";
    Export(32783, std::string(name) + ".avi", track);
    // Refused at the open, or run to an end that closes the track file.
    ASSERT_TRUE(CloseJobsWhenDone()) << name;
    if (fs::exists(Path(track))) Tool({XMLLINT, "--noout", Path(track)});
  }
}

TEST_F(GpsExportEngineTest, AnExportPausedAtOnceAndCancelledLeavesACompleteKml) {
  Export(32783, "gps.avi", "paused.kml");
  ASSERT_EQ(Jobs().size(), 1u);
  CDlgGpsTip* job = Jobs()[0];
  job->OnPauseContinue();
  job->reject();
  ASSERT_TRUE(apptest::RunUntil([&] { return jobs.Count() == 0; }));
  Tool({XMLLINT, "--noout", Path("paused.kml")});
}

TEST_F(GpsExportEngineTest, ATrackTheDiskCannotHoldIsRemovedAndReportedAsFailed) {
  {
    // Room for the start of the file and a sentence or two, not for the recording's track.
    const testsupport::ScopedFileSizeLimit limit(400);
    ExportToTheEnd(32781, "gps.avi", "full.txt");
  }
  EXPECT_FALSE(fs::exists(Path("full.txt")));
  EXPECT_EQ(answers.tips, QStringList{CLanguage::GetInstance()->GetString(kTextExportFailed)});

  // With room again the same export is whole and quiet.
  ExportToTheEnd(32781, "gps.avi", "full.txt");
  ExpectPointsOf("gps.avi", "nmea", "full.txt");
  EXPECT_EQ(answers.tips.size(), 1);
}

}  // namespace
