// The texts of the main window and of the export dialog as a person sees them, on a private X server with a
// floating window manager: the program, in the language of its folder's list, plays a recording from the
// recordings list in its maximised main window, then opens the export dialog from the list's menu. Each
// window is kept as a screenshot and measured by the text-fit check (TextFit.h) as the server shows it.
//   texts_driver --program-dir DIR --screens DIR --language NAME
// The user's settings name a folder of one day's recordings (four channels) as the last folder.
// Exit code 0 when every check passed, 1 when one failed (the first failure is printed), 2 on bad use.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdio>
#include <string>

#include "DriverKit.h"
#include "TextFit.h"
#include "base/ModuleLifetime.h"
#include "player/DlgConvert.h"
#include "player/DlgPaneView.h"
#include "shell/Controls.h"
#include "shell/Playback.h"

OSTREL_MODULE(kProgramProfile, nullptr);

namespace {

using namespace e2e;

constexpr int kChannels = 4;
constexpr int kRunSeconds = 150;

struct Options {
  std::string programDir, screens, name;
};

Options ParseOptions(int argc, char** argv) {
  auto given = DriverOptions(argc, argv, {"program-dir", "screens", "language"},
                             "texts_driver --program-dir DIR --screens DIR --language NAME");
  Options options{given["program-dir"], given["screens"], given["language"]};
  if (options.programDir.back() != '/') options.programDir += '/';
  return options;
}

class Driver : public DriverBase {
 public:
  Driver(const Options& options, UiThread& ui) : DriverBase(ui, options.screens, kRunSeconds), options_(options) {}

  int Run() {
    const bool passed = Plays() && TextsWhole("main", [] { return static_cast<QWidget*>(MainWindow()); }) &&
                        OpensTheExport() &&
                        TextsWhole("export", [] { return static_cast<QWidget*>(VisibleTopLevel<CDlgConvert>()); }) &&
                        Exits();
    if (!passed) Screenshot("failed");
    return Finish(passed, "texts driver");
  }

 private:
  // The main window at its maximised size, the list's rows found, the first row played until the clock
  // label runs.
  bool Plays() {
    if (!WaitSteady("the main window at a steady size", 30000, [&] {
          CPlayerDlg* window = MainWindow();
          if (!window || !window->isVisible()) return QRect();
          windowId_ = window->winId();
          return window->geometry();
        }))
      return false;
    if (!WaitFor("the recordings list's rows", 30000, [&] {
          bool done = false;
          Ui([&] {
            CDlgPaneFilelist* list = Recordings();
            done = list && !list->IsBusy() && list->List()->rowCount() == kChannels;
          });
          return done;
        }))
      return false;
    const QPoint row = RowPoint(0);
    Xdo({"mousemove", "--sync", Num(row.x()), Num(row.y()), "click", "--repeat", "2", "--delay", "120", "1"});
    std::string first;
    if (!WaitFor("pictures in the views and the clock label set", 10000, [&] {
          bool playing = false;
          Ui([&] {
            playing = Area()->View(0)->DrawArea()->PictureCount() > 0;
            first = Bar()->Label(CDlgPreviewCtrl::kClockLabel)->text().toStdString();
          });
          return playing && first != "/ 00:00:00";
        }))
      return false;
    // The clock label ticks once more, so the bar has laid its labels out for a playing recording.
    if (!WaitFor("the clock label to tick", 10000, [&] {
          std::string now;
          Ui([&] { now = Bar()->Label(CDlgPreviewCtrl::kClockLabel)->text().toStdString(); });
          return now != first;
        }))
      return false;
    // A recording with GPS brings the map up: the person goes back to the list and its filter.
    QPoint tab;
    Ui([&] {
      QTabBar* bar = Navigation()->Tabs()->tabBar();
      tab = Centre(bar, bar->tabRect(kNavTabRecordings));
    });
    Xdo({"mousemove", "--sync", Num(tab.x()), Num(tab.y()), "click", "1"});
    return WaitFor("the recordings list after a click on its tab", 5000, [&] {
      bool shown = false;
      Ui([&] { shown = Navigation()->Tabs()->currentIndex() == kNavTabRecordings && Recordings()->isVisible(); });
      return shown;
    });
  }

  // The row's menu, Backup: the export dialog with the row's group.
  bool OpensTheExport() {
    return ChooseFromRowMenu(0, kCmdFileBackup, "Backup") &&
           WaitSteady("the export dialog with the row's group, at a steady size", 10000, [] {
             CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
             return dialog && dialog->SoundBox()->count() > 0 ? dialog->geometry() : QRect();
           });
  }

  // The window in a screenshot, and every text of it whole as the server shows it.
  template <class F>
  bool TextsWhole(const std::string& what, F window) {
    Screenshot(what);
    std::string faults = "no window";
    Ui([&] {
      if (QWidget* shown = window()) faults = textfit::Describe(textfit::Faults(shown, textfit::PathEdits()));
    });
    return Check(faults.empty(), "texts of the " + what + " window that do not show whole:\n" + faults);
  }

  // The export dialog by its close box, then the program by its File menu's Exit.
  bool Exits() {
    return CloseByItsCloseBox<CDlgConvert>("the export dialog to close") && ExitThroughTheMenu(windowId_);
  }

  void Screenshot(const std::string& what) { DriverBase::Screenshot("texts-" + options_.name + "-" + what); }

  const Options& options_;
  WId windowId_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) { return e2e::DriverMain<Driver>(argc, argv, &ParseOptions, "texts driver"); }
