// The texts of the main window and of the export dialog as a person sees them, on a private X server with a
// floating window manager: the program, in the language of its folder's list, plays a recording from the
// recordings list in its maximised main window, then opens the export dialog from the list's menu, closes
// it, restores the main window by a double click on its title (the first restore: two thirds of two thirds
// of the work area) and scrolls the recordings page down to its list. Each window is kept as a screenshot
// and measured by the text-fit check (TextFit.h) as the server shows it.
//   texts_driver --program-dir DIR --screens DIR --language NAME
// The user's settings name a folder of one day's recordings (four channels) as the last folder.
// Exit code 0 when every check passed, 1 when one failed (the first failure is printed), 2 on bad use.
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdio>
#include <string>

#include "DriverKit.h"
#include "SelfPainted.h"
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
  return Options{given["program-dir"], given["screens"], given["language"]};
}

class Driver : public DriverBase {
 public:
  Driver(const Options& options, UiThread& ui) : DriverBase(ui, options.screens, kRunSeconds), options_(options) {}

  int Run() {
    auto main = [] { return static_cast<QWidget*>(MainWindow()); };
    const bool passed =
        Plays() && TextsWhole("main", main) && OpensTheExport() &&
        TextsWhole("export", [] { return static_cast<QWidget*>(VisibleTopLevel<CDlgConvert>()); }) &&
        CloseByItsCloseBox<CDlgConvert>("the export dialog to close") && Restores() && TextsWhole("restored", main) &&
        ScrollsToTheList() && TextsWhole("restored-list", main) && ExitThroughTheMenu(windowId_);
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

  // A double click on the main window's title restores it: the first time to two thirds of two thirds of
  // the work area its maximised layout had.
  bool Restores() {
    QRect client, frame;
    QSize first;
    Ui([&] {
      CPlayerDlg* window = MainWindow();
      client = window->geometry();
      frame = window->frameGeometry();
      first = FirstRestoreSize(window->RestoreSize().width(), window->RestoreSize().height());
    });
    const QPoint strip = OnTitle(client, frame, [&](int) { return -client.width() / 2; });
    Xdo({"mousemove", "--sync", Num(strip.x()), Num(strip.y()), "click", "--repeat", "2", "--delay", "120", "1"});
    QSize size;
    if (!WaitSteady("the main window restored, at a steady size", 10000, [&] {
          CPlayerDlg* window = MainWindow();
          if (!window || window->isMaximized()) return QRect();
          size = window->size();
          return window->geometry();
        }))
      return false;
    return Check(size == first, "the first restore took " + Num(size.width()) + "x" + Num(size.height()) +
                                    " and not " + Num(first.width()) + "x" + Num(first.height()));
  }

  // The recordings page is taller than its place in the restored window: the wheel over its folder label
  // scrolls it down until its list shows whole.
  bool ScrollsToTheList() {
    QPoint label;
    Ui([&] {
      const QWidget* location = Recordings()->findChild<QWidget*>(QStringLiteral("ctl_1020"));
      label = Centre(location);
    });
    Xdo({"mousemove", "--sync", Num(label.x()), Num(label.y())});
    return WaitFor("the recordings list in sight after the wheel", 10000, [&] {
      bool whole = false;
      Ui([&] {
        const CLXListCtrl* list = Recordings()->List();
        // The page's scroll view.
        const QWidget* view = Recordings()->parentWidget();
        whole = QRect(list->mapTo(view, QPoint(0, 0)), list->size()).intersected(view->rect()).size() == list->size() &&
                list->rowCount() > 0;
      });
      if (!whole) Xdo({"click", "5"});
      return whole;
    }, 300);
  }

  // The window in a screenshot, and every text of it whole as the server shows it, those its calendar
  // strip and curves paint among them.
  template <class F>
  bool TextsWhole(const std::string& what, F window) {
    Screenshot(what);
    std::string faults = "no window";
    Ui([&] {
      if (QWidget* shown = window()) {
        std::vector<textfit::Fault> found = textfit::Faults(shown, textfit::PathEdits());
        for (textfit::Fault& fault : textfit::PaintedFaults(shown, SelfPaintedIn(shown))) found.push_back(fault);
        faults = textfit::Describe(found);
      }
    });
    return Check(faults.empty(), "texts of the " + what + " window that do not show whole:\n" + faults);
  }

  void Screenshot(const std::string& what) { DriverBase::Screenshot("texts-" + options_.name + "-" + what); }

  const Options& options_;
  WId windowId_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) { return e2e::DriverMain<Driver>(argc, argv, &ParseOptions, "texts driver"); }
