// The control bar in the real main window on an X server with a window manager, with the real engine
// playing a recording made by mkrec: the seek bar moves, Right doubles the speed, R mirrors the paused
// picture and those played after it, Enter turns full screen on and off, and the recording's end shows as
// the stopped state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "AppTestKit.h"
#include "PlayerTestKit.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneView.h"
#include "player/DlgPreviewCtrl.h"
#include "player/PlayerPanes.h"
#include "shell/Controls.h"
#include "shell/HotKeys.h"
#include "shell/Playback.h"
#include "shell/PlayerDlg.h"
#include "shell/Setting.h"
#include "testsupport/RunProgram.h"
#include "ui/CxButton.h"
#include "ui/Language.h"

extern char** environ;

namespace {

void RunFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  apptest::RunUntil([&] { return clock.elapsed() >= ms; });
}

// A key pressed while the main window has the focus.
void Press(QWidget* target, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &down);
  apptest::DrainQueue();
}

// Mean absolute difference of the colour bytes of two pictures of one size; 255 for different sizes.
double Difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 255;
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const std::uint8_t*>(y.constScanLine(row));
    for (int i = 0; i < x.width() * 4; ++i)
      if (i % 4 != 3) sum += std::abs(p[i] - q[i]);
  }
  return sum / (x.width() * x.height() * 3.0);
}

// The window manager of the display, for as long as the test runs.
class WindowManager {
 public:
  WindowManager() {
    const char* argv[] = {"matchbox-window-manager", "-use_titlebar", "no", nullptr};
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // A window mapped before the manager runs is taken over later and loses its maximised state.
    QElapsedTimer clock;
    clock.start();
    std::string out;
    while (pid_ > 0 && clock.elapsed() < 10000) {
      out.clear();
      if (testsupport::RunProgram({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) == 0 &&
          out.find("window id") != std::string::npos)
        break;
      RunFor(100);
    }
    RunFor(300);
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The window manager and the program's objects, for one case each.
class ControlBarEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs under xvfb-run";
    ASSERT_TRUE(manager.Started());
  }

  WindowManager manager;
  apptest::ScopedPlayerProgram program;
  CKestraer& playback = program.playback;
  ProgramHotKeys hotKeys;
};

TEST_F(ControlBarEngineTest, SpeedMirrorFullScreenAndTheEnd) {
  ASSERT_EQ(testsupport::RunProgram({MKREC, "--size", "320x240", "--fps", "25", "--audio", "none", "--duration", "30",
                                     "-o", program.dir.Path() + "ch0.avi"}),
            0);
  {
    CPlayerDlg window(PlayerPanes());
    window.OnInitDialog();
    ASSERT_TRUE(apptest::RunUntil([&] { return window.isMaximized() && window.isVisible(); }, 5000));
    RunFor(300);
    auto* area = static_cast<CDlgPanePreview*>(window.GetVideoArea());
    auto* bar = static_cast<CDlgPreviewCtrl*>(area->GetControlBar());

    // The window manager has given the window the screen, and the views their cells, also when it drops
    // the maximised state before it sizes the window.
    CVideoDrawArea* view = area->View(0)->DrawArea();
    ASSERT_TRUE(
        apptest::RunUntil([&] { return view->isVisible() && view->width() > 100 && view->height() > 100; }, 5000))
        << "the window was left at " << window.width() << "x" << window.height();

    auto group = std::make_unique<FileGroupInfo>();
    const std::string path = program.dir.Path() + "ch0.avi";
    std::memcpy(group->paths[0], path.c_str(), path.size() + 1);
    group->count = 1;
    area->OpenFileGroup(std::move(group));
    ASSERT_NE(playback.m_hPlay, nullptr);

    // The seek bar follows the play position.
    ASSERT_TRUE(apptest::RunUntil([&] { return bar->SeekBar()->m_nPos > 0; }, 5000));

    // Right: twice the speed, as the play time shows against the wall clock.
    Press(area, Qt::Key_Right);
    EXPECT_EQ(bar->Label(CDlgPreviewCtrl::kRateLabel)->text(), "2X");
    RunFor(300);
    QElapsedTimer wall;
    const int before = playback.GetPlayTime(-1);
    wall.start();
    RunFor(2000);
    const double speed = double(playback.GetPlayTime(-1) - before) / double(wall.elapsed());
    EXPECT_NEAR(speed, 2.0, 0.4);

    // Paused, the engine draws the kept picture again every half second, so R shows it mirrored. A busy
    // machine leaves the engine behind its clock, and it first shows the frames up to where the clock
    // stopped: the kept picture is the one drawn twice. R goes in right after such a redraw, so no draw
    // that began before it can be the next picture.
    Press(area, Qt::Key_Space);
    ASSERT_EQ(playback.m_bPaused, 1);
    int shown = view->PictureCount();
    QImage still;
    ASSERT_TRUE(apptest::RunUntil(
        [&] {
          if (view->PictureCount() == shown) return false;
          const QImage now = view->Picture().copy();
          shown = view->PictureCount();  // counts no picture older than the one taken
          const bool redrawn = Difference(now, still) == 0;
          still = now;
          return redrawn;
        },
        10000))
        << "the paused picture was never drawn again, view " << view->width() << "x" << view->height();
    ASSERT_GT(Difference(still, still.mirrored(true, false)), 20.0) << "the picture is its own mirror";
    Press(area, Qt::Key_R);
    ASSERT_TRUE(apptest::RunUntil([&] { return view->PictureCount() > shown; }, 3000));
    EXPECT_LT(Difference(view->Picture(), still.mirrored(true, false)), 4.0);

    // Played on, the new pictures are mirrored too (a few frames on, so only closer to the mirror).
    Press(area, Qt::Key_Space);
    shown = view->PictureCount();
    EXPECT_TRUE(apptest::RunUntil(
        [&] {
          const QImage now = view->Picture();
          return view->PictureCount() > shown + 5 &&
                 Difference(now, still.mirrored(true, false)) < Difference(now, still);
        },
        3000));

    // Enter: the views fill the screen and the bar lies below it.
    const QRect windowBefore = window.geometry(), areaBefore = area->geometry();
    const QRect screen = window.screen()->geometry();
    Press(area, Qt::Key_Return);
    ASSERT_TRUE(bar->IsFullScreen());
    auto cells = [&] {
      QRect all;
      for (int v = 0; v < kViewCount; ++v) {
        CDlgPaneView* cell = area->View(v);
        if (cell->isVisible()) all |= QRect(cell->mapToGlobal(QPoint(0, 0)), cell->size());
      }
      return all;
    };
    auto near = [](const QRect& a, const QRect& b) {
      return std::abs(a.left() - b.left()) <= 2 && std::abs(a.top() - b.top()) <= 2 &&
             std::abs(a.right() - b.right()) <= 2 && std::abs(a.bottom() - b.bottom()) <= 2;
    };
    EXPECT_TRUE(apptest::RunUntil([&] { return near(cells(), screen); }, 5000)) << "cells " << cells().x() << ","
        << cells().y() << " " << cells().width() << "x" << cells().height();
    EXPECT_GE(bar->mapToGlobal(QPoint(0, 0)).y(), screen.bottom() - 1);
    EXPECT_FALSE(window.GetNavigation()->Window()->isVisible());
    EXPECT_FALSE(window.GetTrackInfo()->Window()->isVisible());

    // Enter again: everything where it was.
    Press(area, Qt::Key_Return);
    EXPECT_FALSE(bar->IsFullScreen());
    EXPECT_TRUE(apptest::RunUntil(
        [&] { return window.geometry() == windowBefore && area->geometry() == areaBefore; }, 5000))
        << window.geometry().width() << "x" << window.geometry().height() << " was " << windowBefore.width() << "x"
        << windowBefore.height();
    EXPECT_TRUE(window.GetNavigation()->Window()->isVisible());
    EXPECT_TRUE(window.GetTrackInfo()->Window()->isVisible());

    // Near its end, the engine's end report reaches the window: the handle goes, the bar's timer stops and
    // the play button shows play again.
    bar->SeekTo(950);
    EXPECT_TRUE(apptest::RunUntil([&] { return playback.m_hPlay == nullptr && !bar->TimerActive(); }, 15000))
        << "still playing at " << playback.GetPlayTime(-1) << " ms";
    EXPECT_EQ(bar->Button(CDlgPreviewCtrl::kPlay)->property("look").toString(), "play_normal");
    // A close during a list's search would ask with a modal box that nothing here answers.
    ASSERT_TRUE(apptest::RunUntil([&] { return !window.GetNavigation()->IsListBusy(); }));
    window.close();
  }
  apptest::DrainQueue();
}

// A group of 10:00:00 to 10:00:10 played to its end, with pictures and with sound and information only:
// once the window shows it stopped, the clock stands at the end time and not a second past it.
TEST_F(ControlBarEngineTest, TheClockStopsAtTheGroupsEnd) {
  const struct {
    const char* name;
    std::vector<std::string> media;
  } kinds[] = {{"pictures", {"--size", "160x120", "--audio", "none"}}, {"no-pictures", {"--no-video", "--audio", "pcm"}}};
  CPlayerDlg window(PlayerPanes());
  window.OnInitDialog();
  ASSERT_TRUE(apptest::RunUntil([&] { return window.isVisible(); }, 5000));
  auto* area = static_cast<CDlgPanePreview*>(window.GetVideoArea());
  auto* bar = static_cast<CDlgPreviewCtrl*>(area->GetControlBar());
  for (const auto& kind : kinds) {
    const std::string path = program.dir.Path() + kind.name + ".avi";
    std::vector<std::string> args{MKREC, "--start", "20240301-100000", "--duration", "10", "-o", path};
    args.insert(args.end(), kind.media.begin(), kind.media.end());
    ASSERT_EQ(testsupport::RunProgram(args), 0) << kind.name;
    auto group = std::make_unique<FileGroupInfo>();
    std::memcpy(group->paths[0], path.c_str(), path.size() + 1);
    group->count = 1;
    area->OpenFileGroup(std::move(group));
    ASSERT_NE(playback.m_hPlay, nullptr) << kind.name;
    EXPECT_EQ(bar->Label(CDlgPreviewCtrl::kEndLabel)->text().toStdString(), "10:00:10") << kind.name;
    bar->SeekTo(800);
    ASSERT_TRUE(apptest::RunUntil([&] { return playback.m_hPlay == nullptr && !bar->TimerActive(); }, 15000))
        << kind.name << " still playing at " << playback.GetPlayTime(-1) << " ms";
    EXPECT_EQ(bar->Label(CDlgPreviewCtrl::kEndLabel)->text().toStdString(), "10:00:10") << kind.name;
    EXPECT_EQ(bar->Label(CDlgPreviewCtrl::kClockLabel)->text().toStdString(), "/ 10:00:10") << kind.name;
  }
  ASSERT_TRUE(apptest::RunUntil([&] { return !window.GetNavigation()->IsListBusy(); }));
  window.close();
  apptest::DrainQueue();
}

}  // namespace
