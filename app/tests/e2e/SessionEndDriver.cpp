// The program's end on the desktop session's signal, end to end (DriverKit.h): a person brings the program
// into one state of a table, where the test script (e2e/run-session-end) sends SIGTERM once the driver
// says "ready".
//   session_end_driver --program-dir DIR --screens DIR --fixtures DIR --case NAME
// The fixtures are the script's recordings: sample.avi, locked.avi (with a password); the user's settings
// name the recording folder a case needs as the last folder and an output folder. Before "ready" the
// driver prints what the script checks afterwards, one "name=value" a line: the windows of the snapshot
// sheet, the export's file, the track file. Exit code: the program's, 0 once it ended on the signal; 1
// when the state was not reached (the program is then ended all the same), 2 on bad use.
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DriverKit.h"
#include "base/ModuleLifetime.h"
#include "compat/Path.h"
#include "fennick/Fennick.h"
#include "player/DlgConvert.h"
#include "player/DlgGetPicture.h"
#include "player/DlgPaneView.h"
#include "shell/Controls.h"
#include "shell/DlgGpsTip.h"
#include "shell/MsgTip.h"
#include "shell/PasswordDlg.h"
#include "shell/Playback.h"
#include "shell/PlayerApp.h"
#include "shell/Printing.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "ui/Language.h"

OSTREL_MODULE(kProgramProfile, nullptr);

namespace {

using namespace e2e;

// Each case stays well below the script's limit, so a hang still names the step it hung in.
constexpr int kRunSeconds = 60;
// The GPS export writes each point this much later, as onto a slow disk, so that it still runs when the
// signal comes.
constexpr int kSlowPointMs = 10;

struct Options {
  std::string programDir, screens, fixtures, caseName;
};

Options ParseOptions(int argc, char** argv) {
  auto given = DriverOptions(argc, argv, {"program-dir", "screens", "fixtures", "case"},
                             "session_end_driver --program-dir DIR --screens DIR --fixtures DIR --case NAME");
  return Options{given["program-dir"], given["screens"], given["fixtures"], given["case"]};
}

long long FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

int SlowInputGpsData(long handle, _tagBRINNGPSInfo_S* point, std::int64_t time) {
  ::usleep(kSlowPointMs * 1000);
  return ::FENNICK_InputGPSData(handle, point, time);
}

class Driver : public DriverBase {
 public:
  Driver(const Options& options, UiThread& ui) : DriverBase(ui, options.screens, kRunSeconds), options_(options) {}

  int Run() {
    struct Case {
      const char* name;
      bool (Driver::*reach)();
    };
    static constexpr Case kCases[] = {
        {"folder-chooser", &Driver::FolderChooser}, {"password", &Driver::PasswordPrompt},
        {"message-tip", &Driver::MessageTip},       {"sheet", &Driver::SnapshotSheet},
        {"search", &Driver::Search},                {"export", &Driver::Export},
        {"gps-export", &Driver::GpsExport},
    };
    bool reached = false;
    bool known = false;
    for (const Case& c : kCases) {
      if (options_.caseName != c.name) continue;
      known = true;
      reached = MainWindowShown(&windowId_) && (this->*c.reach)();
    }
    if (reached) {
      Screenshot("session-end-" + options_.caseName);
      std::puts("ready");
      std::fflush(stdout);
      return 0;
    }
    if (!known) Check(false, "no case " + options_.caseName);
    Screenshot("session-end-" + options_.caseName + "-failed");
    std::fprintf(stderr, "session end driver: FAILED: %s\n", Failure().c_str());
    Ui([] {
      if (CPlayerApp* app = CPlayerApp::Get()) app->EndSession();
    });
    return 1;
  }

 private:
  // --- The states ---

  // The recordings list's Browse runs the folder chooser with the list as its parent.
  bool FolderChooser() {
    QPoint browse;
    Ui([&] {
      browse = Centre(Recordings()->findChild<QPushButton*>(QStringLiteral("ctl_%1").arg(kCtlBrowse)));
    });
    Click(browse);
    return WaitFor("the folder chooser after Browse", 10000, [&] { return Shows<QFileDialog>(); });
  }

  // File > Open of a recording with a password: the video area asks for it.
  bool PasswordPrompt() {
    return FileOpen(options_.fixtures + "/locked.avi") &&
           WaitFor("the password prompt", 10000, [&] { return Shows<CDlgPassword>(); });
  }

  // Start in the list's export dialog with no file ticked: the dialog, a child of the list, says so.
  bool MessageTip() {
    if (!ExportDialog()) return false;
    QPoint start;
    Ui([&] {
      CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
      dialog->List()->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
      start = Centre(dialog->StartStopButton());
    });
    Click(start);
    return WaitFor("the message tip of Start without a ticked file", 10000, [&] { return Shows<CDlgMsgTip>(); });
  }

  // S while a recording plays: the sheet, window-modal over the main window, and its notes panel.
  bool SnapshotSheet() {
    SheetWindows shown;
    if (!FileOpen(options_.fixtures + "/sample.avi") || !SnapshotSheetAfterS(windowId_, &shown)) return false;
    std::printf("main=%llu\nsheet=%llu\nnotes=%llu\n", static_cast<unsigned long long>(windowId_),
                static_cast<unsigned long long>(shown.sheet), static_cast<unsigned long long>(shown.notes));
    return true;
  }

  // The recordings list searches the big folder of the settings: the main window would refuse to close.
  bool Search() {
    return WaitFor("the list's search with rows listed", 20000, [&] {
      bool searching = false;
      Ui([&] { searching = Recordings()->IsBusy() && Recordings()->List()->rowCount() > 0; });
      return searching;
    });
  }

  // Backup of the first row, re-encoding: the export runs and its file grows.
  bool Export() {
    if (!ExportDialog()) return false;
    QPoint box;
    bool ticked = false;
    Ui([&] {
      CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
      box = Centre(dialog->ReencodeBox());
      ticked = dialog->ReencodeBox()->isChecked();
    });
    if (!ticked) Click(box);
    QPoint start;
    if (!WaitFor("the re-encode box ticked", 5000, [&] {
          Ui([&] {
            CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
            ticked = dialog->ReencodeBox()->isChecked();
            start = Centre(dialog->StartStopButton());
          });
          return ticked;
        }))
      return false;
    Click(start);
    std::string output;
    if (!WaitFor("the export running with some of its file written", 20000, [&] {
          bool running = false;
          Ui([&] {
            CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
            running = dialog && dialog->IsConverting();
            if (dialog) output = dialog->OutputPath();
          });
          return running && FileSize(output) > 64 * 1024;
        }))
      return false;
    std::printf("export=%s\n", output.c_str());
    return true;
  }

  // Copy GPS > KML of the first row of the GPS-only recording: the track file is chosen and the job runs.
  bool GpsExport() {
    Ui([] { Libraries().FENNICK_InputGPSData = &SlowInputGpsData; });
    if (!ListReady() || !ChooseFromRowMenu(0, kCmdFileGpsKml, "KML")) return false;
    std::string track;
    Ui([&] { track = compat::WithTrailingSep(CSetting::Instance()->GetOutputPath()) + "track.kml"; });
    if (!WaitFor("the track file's chooser", 10000, [&] { return Shows<QFileDialog>(); })) return false;
    Choose(track);
    if (!WaitFor("the GPS export running with some of its points written", 20000, [&] {
          bool running = false;
          Ui([&] {
            const CDlgGpsTip* job = VisibleTopLevel<CDlgGpsTip>();
            running = job && !job->m_bDone;
          });
          return running && FileSize(track) > 4096;
        }))
      return false;
    std::printf("track=%s\n", track.c_str());
    return true;
  }

  // --- Steps ---

  // True while a window of the kind shows.
  template <class T>
  bool Shows() {
    bool shown = false;
    Ui([&] { shown = VisibleTopLevel<T>() != nullptr; });
    return shown;
  }

  // The file chooser that shows takes the path, as typed into its name field and confirmed. (Its folder
  // view fills later: a selection made there alone would be no name yet.)
  void Choose(const std::string& path) {
    Ui([&] {
      QFileDialog* dialog = VisibleTopLevel<QFileDialog>();
      if (!dialog) return;
      const QFileInfo file(QString::fromStdString(path));
      dialog->setDirectory(file.absolutePath());
      if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(file.fileName());
      QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
    });
  }

  // Alt and the mnemonic of File, then the one of Open; the chooser takes the path.
  bool FileOpen(const std::string& path) {
    std::string file, open;
    Ui([&] {
      // File (2000) and Open (2001).
      file = Mnemonic(2000);
      open = Mnemonic(2001);
    });
    Focus(windowId_);
    Xdo({"key", "--clearmodifiers", "alt+" + file});
    if (!WaitFor("the File menu", 5000, [&] { return Shows<QMenu>(); })) return false;
    Xdo({"key", open});
    if (!WaitFor("the file chooser of File > Open", 10000, [&] { return Shows<QFileDialog>(); })) return false;
    Choose(path);
    return WaitFor("the file chooser to close", 10000, [&] { return !Shows<QFileDialog>(); });
  }

  // The list's export dialog (Backup on the first row) with the row's file.
  bool ExportDialog() {
    if (!ListReady() || !ChooseFromRowMenu(0, kCmdFileBackup, "Backup")) return false;
    return WaitFor("the export dialog with the row's file", 10000, [&] {
      bool loaded = false;
      Ui([&] {
        const CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
        loaded = dialog && dialog->List()->topLevelItemCount() == 1;
      });
      return loaded;
    });
  }

  const Options& options_;
  WId windowId_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) { return e2e::DriverMain<Driver>(argc, argv, &ParseOptions, "session end driver"); }
