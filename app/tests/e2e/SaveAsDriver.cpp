// Save As through the program's save dialog, end to end (DriverKit.h) under a floating window manager
// (e2e/run-save-as): a person saves a snapshot of the sheet and exports the GPS track of a recording, typing
// each name into the dialog's name field while it has the keyboard focus, and confirms with Enter or with a
// click on Save; an existing file is replaced after the question, and a listed file is chosen by a
// double-click. Independent tools read each file written: identify the pictures, xmllint and gpsbabel the
// tracks.
//   save_as_driver --program-dir DIR --screens DIR --out DIR
// The user's settings name a recording folder (one recording with video and GPS) as the last folder; each
// save goes to a folder of its own under DIR. Exit code 0 when every check passed, 1 when one failed (each
// failed save is printed, the first failure last), 2 on bad use.
#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DriverKit.h"
#include "base/ModuleLifetime.h"
#include "player/DlgGetPicture.h"
#include "player/DlgPaneFilelist.h"
#include "shell/DlgGpsTip.h"
#include "shell/MsgTip.h"

OSTREL_MODULE(kProgramProfile, nullptr);

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The whole run stays below ctest's limit, so a hang still names the step it hung in.
constexpr int kRunSeconds = 240;

struct Options {
  std::string programDir, screens, out;
};

Options ParseOptions(int argc, char** argv) {
  auto given = DriverOptions(argc, argv, {"program-dir", "screens", "out"},
                             "save_as_driver --program-dir DIR --screens DIR --out DIR");
  return Options{given["program-dir"], given["screens"], given["out"]};
}

enum class Writer { kSnapshot, kKml, kNmea };

// A save: what writes it, the type picked (the snapshot's 0 "JPG File", 1 "BMP File"; a track's dialog has
// one), the name typed, and the file that must be written in the type identify or gpsbabel names.
struct Save {
  Writer writer;
  int typeRow;
  const char* typed;
  const char* written;
  const char* format;
};

constexpr Save kSaves[] = {
    {Writer::kSnapshot, 0, "truck 12.5 km", "truck 12.5 km.jpg", "JPEG"},
    {Writer::kSnapshot, 1, "front.cam", "front.cam.bmp", "BMP"},
    {Writer::kSnapshot, 0, "snap.", "snap.jpg", "JPEG"},
    {Writer::kSnapshot, 1, "snap.jpeg", "snap.jpeg", "JPEG"},
    {Writer::kSnapshot, 0, "snap.JPG", "snap.JPG", "JPEG"},
    {Writer::kSnapshot, 1, "snap3", "snap3.bmp", "BMP"},
    {Writer::kKml, 0, "trk.v2", "trk.v2.kml", "KML"},
    {Writer::kNmea, 0, "nm 1.5", "nm 1.5.txt", "NMEA"},
    // Wildcards are a name's own characters, not a pattern of the list's.
    {Writer::kSnapshot, 0, "a?b*c", "a?b*c.jpg", "JPEG"},
};

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The points gpsbabel reads from a track file in `format`: the rows of its unicsv output after the header.
int TrackPoints(const std::string& format, const std::string& path) {
  std::string csv;
  if (testsupport::RunProgram({"gpsbabel", "-t", "-i", format, "-f", path, "-o", "unicsv", "-F", "-"}, &csv) != 0)
    return 0;
  int lines = 0;
  for (char c : csv) lines += c == '\n';
  return lines > 0 ? lines - 1 : 0;
}

// What the independent tools make of a file of the writer: a picture's format as identify names it ("BMP3", a
// BMP with the Windows 3 header, as "BMP"); "KML" for well-formed XML whose points gpsbabel reads as KML,
// "NMEA" for sentences whose points it reads as NMEA.
std::string FormatOf(Writer writer, const std::string& path) {
  if (writer == Writer::kSnapshot) {
    // identify expands wildcards in the path it is given, which a name may hold: it reads a copy.
    const fs::path plain = fs::temp_directory_path() / "save-as-identify";
    std::error_code copied;
    fs::copy_file(path, plain, fs::copy_options::overwrite_existing, copied);
    if (copied) return "no file to read";
    std::string format;
    testsupport::RunProgram({"identify", "-format", "%m", plain.string()}, &format);
    return format == "BMP3" ? "BMP" : format.empty() ? "no picture" : format;
  }
  if (writer == Writer::kKml) {
    const bool xml = testsupport::RunProgram({"xmllint", "--noout", path}) == 0;
    return xml && TrackPoints("kml", path) > 0 ? "KML" : "no KML track";
  }
  return TrackPoints("nmea", path) > 0 ? "NMEA" : "no NMEA track";
}

class Driver : public DriverBase {
 public:
  Driver(const Options& options, UiThread& ui) : DriverBase(ui, options.screens, kRunSeconds), options_(options) {}

  int Run() {
    const bool passed = Script();
    if (!passed) Screenshot("save-as-failed");
    return Finish(passed, "save as driver");
  }

 private:
  // The tracks first: playing the recording for the sheet brings up the map in place of the list.
  bool Script() {
    if (!MainWindowShown(&windowId_) || !ListReady()) return false;
    // Each save is tried even after one has failed, so a run shows every one that fails; one that leaves
    // a window open ends the run.
    bool passed = true;
    int n = 0;
    for (Writer writer : {Writer::kKml, Writer::kNmea, Writer::kSnapshot}) {
      if (writer == Writer::kSnapshot && !SheetShown()) return false;
      for (const Save& save : kSaves) {
        if (save.writer != writer) continue;
        for (Confirm how : {Confirm::kEnter, Confirm::kSaveButton}) {
          passed = Saved(save, how, Folder(++n)) && passed;
          if (!NothingOpen()) return false;
        }
      }
    }
    passed = ReplacedAfterTheQuestion(Folder(++n)) && passed;
    if (!NothingOpen()) return false;
    passed = ListedFileDoubleClicked(Folder(++n)) && passed;
    return NothingOpen() && SheetClosed() && passed && ExitThroughTheMenu(windowId_);
  }

  // --- The saves ---

  // One save through the dialog: the file is there alone in its folder, in its format.
  bool Saved(const Save& save, Confirm how, const std::string& folder) {
    const std::string what = Describe(save, how);
    if (!OpenTheDialog(save.writer) || !SaveDialogAt(folder, save.typeRow) || !TypeIntoName(save.typed) ||
        !ConfirmSaveDialog(how) || !WaitGone<QFileDialog>(what + ": the save dialog to close"))
      return Failed(what);
    if (save.writer != Writer::kSnapshot && !TrackJobClosed(what)) return Failed(what);
    return WrittenAlone(what, folder, save.written, save.format, save.writer);
  }

  // The file the typed name gives comes to exist before Enter: the question names it, No keeps the dialog
  // open and the file as it was, and Yes after a click on Save replaces it. (Made once the name is typed, so
  // no list of completions comes between the field and the Enter.)
  bool ReplacedAfterTheQuestion(const std::string& folder) {
    const std::string what = "JPG, \"truck 12.5 km\" typed over \"truck 12.5 km.jpg\", Enter";
    const std::string file = folder + "truck 12.5 km.jpg";
    if (!OpenTheDialog(Writer::kSnapshot) || !SaveDialogAt(folder, 0) || !TypeIntoName("truck 12.5 km"))
      return Failed(what);
    std::ofstream(file) << "an earlier file";
    if (!ConfirmSaveDialog(Confirm::kEnter) || !Answer(what, "truck 12.5 km.jpg", QMessageBox::No))
      return Failed(what);
    bool open = false;
    Ui([&] { open = VisibleTopLevel<QFileDialog>() != nullptr; });
    if (!open || Slurp(file) != "an earlier file") return Failed(what + ": No closed the dialog or changed the file");
    if (!ConfirmSaveDialog(Confirm::kSaveButton) || !Answer(what, "truck 12.5 km.jpg", QMessageBox::Yes) ||
        !WaitGone<QFileDialog>(what + ": the dialog to close"))
      return Failed(what);
    return WrittenAlone(what, folder, "truck 12.5 km.jpg", "JPEG");
  }

  // A double-click on a file the dialog lists, with BMP picked: the question names it, and Yes replaces it.
  bool ListedFileDoubleClicked(const std::string& folder) {
    const std::string what = "BMP, \"old.bmp\" double-clicked";
    std::ofstream(folder + "old.bmp") << "an earlier file";
    if (!OpenTheDialog(Writer::kSnapshot) || !SaveDialogAt(folder, 1)) return Failed(what);
    QPoint listed;
    if (!WaitFor(what + ": the file in the dialog's list", 10000, [&] {
          Ui([&] {
            // The dialog shows its folder as a list or in detail.
            auto* list = SaveDialogPart<QAbstractItemView>("listView");
            if (list && !list->isVisible()) list = SaveDialogPart<QAbstractItemView>("treeView");
            auto* model = list ? qobject_cast<QFileSystemModel*>(list->model()) : nullptr;
            const QModelIndex index = model ? model->index(QString::fromStdString(folder + "old.bmp")) : QModelIndex();
            const QRect rect = index.isValid() ? list->visualRect(index) : QRect();
            if (!rect.isEmpty()) listed = list->viewport()->mapToGlobal(rect.center());
          });
          return !listed.isNull();
        }))
      return Failed(what);
    Xdo({"mousemove", Num(listed.x()), Num(listed.y()), "sleep", "0.1", "click", "--repeat", "2", "--delay", "80",
         "1"});
    if (!Answer(what, "old.bmp", QMessageBox::Yes) || !WaitGone<QFileDialog>(what + ": the dialog to close"))
      return Failed(what);
    return WrittenAlone(what, folder, "old.bmp", "BMP");
  }

  // --- Steps ---

  // The recording played from the list, and S: the sheet with its notes panel, which the window manager and
  // the sheet place a moment after it shows.
  bool SheetShown() {
    const QPoint row = RowPoint(0);
    Xdo({"mousemove", "--sync", Num(row.x()), Num(row.y()), "click", "--repeat", "2", "--delay", "120", "1"});
    return SnapshotSheetAfterS(windowId_, &sheet_) && WaitSteady("the notes panel at a steady place", 15000, [&] {
             CDlgGetPicture* sheet = VisibleTopLevel<CDlgGetPicture>();
             const QWidget* saveAs = sheet && sheet->Notes() ? sheet->Notes()->m_btnSaveAs : nullptr;
             return saveAs ? QRect(saveAs->mapToGlobal(QPoint(0, 0)), saveAs->size()) : QRect();
           });
  }

  bool SheetClosed() {
    Focus(sheet_.sheet);
    Xdo({"key", "Escape"});
    return WaitGone<CDlgGetPicture>("the sheet to close");
  }

  // Save As in the sheet's notes panel, or the first row's GPS export.
  bool OpenTheDialog(Writer writer) {
    switch (writer) {
      case Writer::kSnapshot: {
        QPoint saveAs;
        Ui([&] {
          CDlgGetPicture* sheet = VisibleTopLevel<CDlgGetPicture>();
          if (sheet && sheet->Notes()) saveAs = Centre(sheet->Notes()->m_btnSaveAs);
        });
        Click(saveAs);
        return true;
      }
      case Writer::kKml:
        return ChooseFromRowMenu(0, kCmdFileGpsKml, "the KML export");
      case Writer::kNmea:
        return ChooseFromRowMenu(0, kCmdFileGpsTxt, "the text export");
    }
    return false;
  }

  // The export's window once its job is done, closed with its button. (The window is placed again as the job
  // ends.)
  bool TrackJobClosed(const std::string& what) {
    if (!WaitFor(what + ": the export's end", 30000, [&] {
          bool done = false;
          Ui([&] {
            const CDlgGpsTip* job = VisibleTopLevel<CDlgGpsTip>();
            done = job && job->m_bDone;
          });
          return done;
        }))
      return false;
    QPoint close;
    if (!WaitSteady(what + ": the export's window at a steady place", 10000, [&] {
          const CDlgGpsTip* job = VisibleTopLevel<CDlgGpsTip>();
          const QWidget* button = job ? job->findChild<QPushButton*>(QStringLiteral("ctl_1")) : nullptr;
          if (!button) return QRect();
          close = Centre(button);
          return QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        }))
      return false;
    Click(close);
    return WaitGone<CDlgGpsTip>(what + ": the export's window to close");
  }

  // The overwrite question that shows names `file`; the button is clicked once the question has the focus.
  bool Answer(const std::string& what, const std::string& file, QMessageBox::StandardButton button) {
    WId boxId = 0;
    if (!WaitFor(what + ": the question whether to replace " + file, 10000, [&] {
          Ui([&] {
            if (const QMessageBox* box = VisibleTopLevel<QMessageBox>()) boxId = box->winId();
          });
          return boxId != 0;
        }))
      return false;
    Focus(boxId);
    std::string text;
    QPoint point;
    Ui([&] {
      const QMessageBox* box = VisibleTopLevel<QMessageBox>();
      if (!box || !box->button(button)) return;
      text = box->text().toStdString();
      point = Centre(box->button(button));
    });
    if (!Check(text.find(file) != std::string::npos, what + ": the question asks \"" + text + "\", not about " + file))
      return false;
    Click(point);
    return WaitGone<QMessageBox>(what + ": the question to close");
  }

  // --- Checking ---

  bool WrittenAlone(const std::string& what, const std::string& folder, const std::string& name,
                    const std::string& format, Writer writer = Writer::kSnapshot) {
    // The program writes once the dialog has closed.
    Poll(5000, 100, [&] { return Listing(folder) == std::vector<std::string>{name}; });
    const std::vector<std::string> names = Listing(folder);
    if (names != std::vector<std::string>{name}) {
      std::string listed;
      for (const std::string& n : names) listed += " \"" + n + "\"";
      return Failed(what + ": the folder holds" + (listed.empty() ? " nothing" : listed) + ", not \"" + name +
                    "\" alone");
    }
    const std::string read = FormatOf(writer, folder + name);
    if (read != format) return Failed(what + ": " + name + " is " + read + ", not " + format);
    std::printf("%s: %s written as %s\n", what.c_str(), name.c_str(), format.c_str());
    return true;
  }

  // A save that failed, with what went wrong, printed; the run's failure is the first one.
  bool Failed(const std::string& what) {
    Check(false, what);
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    Screenshot("save-as-" + std::to_string(failures_++));
    return false;
  }

  // No dialog or message is left open by a save that failed.
  bool NothingOpen() {
    bool open = true;
    Ui([&] {
      open = VisibleTopLevel<QFileDialog>() || VisibleTopLevel<QMessageBox>() || VisibleTopLevel<CDlgMsgTip>();
    });
    return Check(!open, "a save left a dialog open");
  }

  std::string Folder(int n) {
    const std::string folder = (fs::path(options_.out) / std::to_string(n)).lexically_normal().string() + "/";
    fs::create_directories(folder);
    return folder;
  }

  static std::string Describe(const Save& save, Confirm how) {
    const char* type = save.writer == Writer::kKml    ? "KML"
                       : save.writer == Writer::kNmea ? "TXT"
                       : save.typeRow                 ? "BMP"
                                                      : "JPG";
    return std::string(type) + ", \"" + save.typed + "\" typed, " +
           (how == Confirm::kEnter ? "Enter" : "Save clicked");
  }

  const Options& options_;
  WId windowId_ = 0;
  SheetWindows sheet_;
  int failures_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) { return e2e::DriverMain<Driver>(argc, argv, &ParseOptions, "save as driver"); }
