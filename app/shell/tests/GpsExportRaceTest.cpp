// GPS exports whose extraction thread ends at any moment while the user pauses, continues, cancels and
// closes: every track file is closed exactly once, and no extraction calls back after its close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

#include <random>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "GpsExportFake.h"
#include "shell/DlgGpsTip.h"
#include "shell/GpsExport.h"
#include "shell/MsgTip.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"

namespace {

struct AlwaysYes : MessageBoxSeam {
  void MessageBox(QWidget*, const QString&) override {}
  int MessageTip(QWidget*, const QString&, int) override { return IDOK; }
};

struct TrackChooser : FileChooserSeam {
  std::string OpenFile(QWidget*, const QStringList&) override { return {}; }
  std::string SaveFile(QWidget*, const std::string& name, const QString&, const QString&) override {
    return "/out/" + name;
  }
};

// Keeps the windows from drawing: Qt draws with helper threads of its own that ThreadSanitizer cannot
// see into, and this test is about the extraction thread alone.
struct NoDrawing : QObject {
  NoDrawing() { qApp->installEventFilter(this); }
  ~NoDrawing() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    return event->type() == QEvent::Expose || event->type() == QEvent::UpdateRequest ||
           event->type() == QEvent::Paint;
  }
};

TEST(GpsExportRace, EachTrackFileIsClosedOnceWhateverTheOrder) {
  NoDrawing noDrawing;
  apptest::TempDir dir;
  apptest::ScopedEnv config("XDG_CONFIG_HOME", (dir.Path() + "config").c_str());
  apptest::ScopedSeams seams;
  apptest::ScopedGpsFake gps;
  AlwaysYes yes;
  TrackChooser chooser;
  ProgramSeams().messageBox = &yes;
  ProgramSeams().fileChooser = &chooser;
  GpsExportJobs jobs;
  GpsExportJobs::SetInstance(&jobs);
  {
    apptest::FakePanes panes;
    CPlayerDlg window(panes);
    gps.fake.threaded = true;
    std::minstd_rand random(20240515);
    FileGroupInfo record{};
    record.count = 1;
    std::strcpy(record.paths[0], "/rec/a.avi");
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
      gps.fake.frames = static_cast<int>(random() % 6);
      const long track = gps.fake.nextTrack;
      ExportGpsData(&record, &window, round % 2 ? kGpsExportKml : kGpsExportText);
      QPointer<CDlgGpsTip> job(jobs.Find(track));
      ASSERT_FALSE(job.isNull());
      // A few of the user's steps at random moments of the extraction.
      for (int step = static_cast<int>(random() % 5); step > 0 && job; --step) {
        switch (random() % 4) {
          case 0:
          case 1:
            job->OnPauseContinue();
            break;
          case 2:
            QCoreApplication::processEvents();
            break;
          default:
            job->reject();
            break;
        }
      }
      // Then it ends: cancelled, or closed once it is done.
      if (job && random() % 2) job->reject();
      if (job && job->m_bPaused) job->OnPauseContinue();
      ASSERT_TRUE(apptest::RunUntil([&] {
        if (job && job->m_bDone && job->isVisible()) job->accept();
        return jobs.Find(track) == nullptr;
      })) << "round " << round;
    }
    apptest::DrainQueue();
    EXPECT_EQ(gps.fake.closes.size(), static_cast<std::size_t>(kRounds));
    for (const auto& [track, closes] : gps.fake.closes) EXPECT_EQ(closes, 1) << "track " << track;
    EXPECT_EQ(gps.fake.faults, 0);
  }
  GpsExportJobs::SetInstance(nullptr);
  CSetting::DeleteInstance();
}

}  // namespace
