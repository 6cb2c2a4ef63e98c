// The player end to end: the program's application object and main window, started as its main starts
// them on the program folder's libraries, played from the recording browser by a person at the X server
// (DriverKit.h).
//   player_driver --program-dir DIR --screens DIR --sound FILE --tone-script FILE
//   player_driver --program-dir DIR --screens DIR --script gps-only
// The user's settings name the recording folder (one day, four channels, two consecutive 20 s files
// each) as the last folder; the sound goes to FILE through SDL's disk driver. With the script gps-only
// the folder holds one recording with GPS and no video, kGpsOnlySeconds long, played with the track
// shown. Exit code 0 when every check passed, 1 when one failed (the first failure is printed), 2 on
// bad use.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DriverKit.h"
#include "base/ModuleLifetime.h"
#include "compat/Path.h"
#include "player/DlgConvert.h"
#include "player/DlgGetPicture.h"
#include "player/DlgPaneView.h"
#include "player/FilelistPlay.h"
#include "player/PlayerPanes.h"
#include "shell/Controls.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "ui/Language.h"

OSTREL_MODULE(kProgramProfile, nullptr);

namespace {

using namespace e2e;

constexpr int kChannels = 4;
constexpr int kFileMs = 20000;
// What mkrec writes: 25 pictures a second, a key frame each second.
constexpr int kFramesPerFile = 500;
constexpr int kKeyFrameMs = 1000;
// The whole run stays below ctest's limit, so a hang still names the step it hung in.
constexpr int kRunSeconds = 240;
// The length of the recording with GPS and no video (run-player gps-only), one point a second.
constexpr int kGpsOnlySeconds = 12;

struct Options {
  std::string programDir, screens, sound, toneScript, script = "player";
};

// The map library as the program calls it, counting on the way the vehicle's moves and the points
// added to its track: what the map page draws while a recording plays. Called on the program's thread.
class CountingMap : public MapLayer {
 public:
  explicit CountingMap(MapLayer& inner) : inner_(inner) {}
  int Vehicles() const { return vehicles_.load(); }
  int TrackPoints() const { return points_.load(); }

  int MAP_Initialize() override { return inner_.MAP_Initialize(); }
  int MAP_InitLangague(const std::string& languageFileName) override {
    return inner_.MAP_InitLangague(languageFileName);
  }
  int MAP_UnInitialize() override { return inner_.MAP_UnInitialize(); }
  int MAP_InitMap(int mapType, QWidget* parent, int reserved1, const char16_t* longitude, const char16_t* latitude,
                  int reserved2, const char16_t* style, int reserved3, const char16_t* mapTypeList,
                  HMAPVIEW* map) override {
    return inner_.MAP_InitMap(mapType, parent, reserved1, longitude, latitude, reserved2, style, reserved3,
                              mapTypeList, map);
  }
  int MAP_FreeMap(HMAPVIEW map) override { return inner_.MAP_FreeMap(map); }
  int MAP_MoveWnd(HMAPVIEW map) override { return inner_.MAP_MoveWnd(map); }
  int MAP_IsLoadComplete(HMAPVIEW map) override { return inner_.MAP_IsLoadComplete(map); }
  int MAP_SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude, int reserved1,
                    int reserved2) override {
    return inner_.MAP_SetCenter(map, longitude, latitude, reserved1, reserved2);
  }
  int MAP_SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback) override {
    return inner_.MAP_SetMapMarkerCB(map, user, callback);
  }
  int MAP_InsertVehicle(HMAPVIEW map, int vehicle) override { return inner_.MAP_InsertVehicle(map, vehicle); }
  int MAP_SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name) override {
    return inner_.MAP_SetVehicleName(map, vehicle, name);
  }
  int MAP_UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude, const char16_t* latitude, int sector,
                        int reserved1, const char16_t* speed, const char16_t* reserved2,
                        const char16_t* popupHtml) override {
    const int result =
        inner_.MAP_UpdateVehicle(map, vehicle, longitude, latitude, sector, reserved1, speed, reserved2, popupHtml);
    if (result == 0) ++vehicles_;
    return result;
  }
  int MAP_SelectVehicle(HMAPVIEW map, int vehicle) override { return inner_.MAP_SelectVehicle(map, vehicle); }
  int MAP_TKInsertTrack(HMAPVIEW map, int* trackId) override { return inner_.MAP_TKInsertTrack(map, trackId); }
  int MAP_TKPushPoint(int trackId, const char16_t* longitude, const char16_t* latitude) override {
    const int result = inner_.MAP_TKPushPoint(trackId, longitude, latitude);
    if (result == 0) ++points_;
    return result;
  }
  int MAP_TKDrawPoint(int trackId) override { return inner_.MAP_TKDrawPoint(trackId); }
  int MAP_TKDeleteTrack(int trackId) override { return inner_.MAP_TKDeleteTrack(trackId); }
  int MAP_ConvertGps(int fromSystem, double longitude, double latitude, int toSystem, double* outLongitude,
                     double* outLatitude) override {
    return inner_.MAP_ConvertGps(fromSystem, longitude, latitude, toSystem, outLongitude, outLatitude);
  }
  int MAP_FixGps(double longitude, double latitude, double* outLongitude, double* outLatitude) override {
    return inner_.MAP_FixGps(longitude, latitude, outLongitude, outLatitude);
  }

 private:
  MapLayer& inner_;
  std::atomic<int> vehicles_{0}, points_{0};
};

// The counting map of the gps-only script, put in the program's map seam before its objects are built.
CountingMap* countingMap = nullptr;

Options ParseOptions(int argc, char** argv) {
  const char* usage =
      "player_driver --program-dir DIR --screens DIR --sound FILE --tone-script FILE\n"
      "       player_driver --program-dir DIR --screens DIR --script gps-only";
  bool script = false;
  for (int i = 1; i < argc; ++i) script = script || std::strcmp(argv[i], "--script") == 0;
  Options options;
  if (script) {
    auto given = DriverOptions(argc, argv, {"program-dir", "screens", "script"}, usage);
    options = {given["program-dir"], given["screens"], "", "", given["script"]};
    if (options.script != "gps-only") {
      std::fprintf(stderr, "usage: %s\n", usage);
      std::exit(2);
    }
    // Lives to the process's end: the program may call its map seam until then.
    static CountingMap counting(*ProgramSeams().map);
    ProgramSeams().map = countingMap = &counting;
  } else {
    auto given = DriverOptions(argc, argv, {"program-dir", "screens", "sound", "tone-script"}, usage);
    options = {given["program-dir"], given["screens"], given["sound"], given["tone-script"]};
  }
  return options;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A row of the recordings list as the test needs it.
struct Row {
  std::string start;  // "YYYY-MM-DD hh:mm:ss"
  int channel = -1;
  std::string path;
};

class Driver : public DriverBase {
 public:
  Driver(const Options& options, UiThread& ui) : DriverBase(ui, options.screens, kRunSeconds), options_(options) {}

  // The whole run; 0 when every check passed.
  int Run() {
    const bool passed = Script();
    if (!passed) Screenshot("failed");
    return Finish(passed, "player driver");
  }

 private:
  // The pause comes right after the seek: waiting for seconds of sound first, a
  // busy machine could let the first files end, and the continuation that merges the next files
  // starts playing again, as a merge does.
  bool Script() {
    if (options_.script == "gps-only")
      return GpsRecordingListed() && TheMapFollowsThePlayback() && PlaybackEndsWithTheFile() && ExitsThroughTheMenu();
    return ListShowsTheDay() && PlaysFourChannelsInStep() && SeekBarSeeks() && PausesAndSteps() &&
           SoundIsTheTone() && GoesBackToTheList() && ContinuesWithTheSecondFiles() && SnapshotSheet() &&
           BackupReencodes() && ExitsWhilePlaying();
  }

  // --- Steps ---

  // A window manager gives the window the screen a moment after it shows.
  bool WindowIsSteady() {
    return WaitSteady("the main window with its views at a steady size", 30000, [&] {
      CPlayerDlg* window = MainWindow();
      CDlgPanePreview* area = Area();
      if (!window || !window->isVisible() || !area) return QRect();
      windowId_ = window->winId();
      const QSize size = area->View(kChannels - 1)->DrawArea()->size();
      return size.width() < 16 ? QRect() : QRect(QPoint(), size);
    });
  }

  bool ListShowsTheDay() {
    if (!WindowIsSteady()) return false;
    std::vector<std::string> days;
    if (!WaitFor("the recordings list's search of the folder (8 rows)", 30000, [&] {
          bool done = false;
          Ui([&] {
            CDlgPaneFilelist* list = Recordings();
            if (!list || list->IsBusy() || list->List()->rowCount() != 2 * kChannels) return;
            done = true;
            rows_.clear();
            for (const FilelistRow& row : list->Core().Rows()) {
              const FileGroupInfo& group = row.record->group;
              rows_.push_back({row.texts[3].toStdString(), group.channels[row.fileIndex],
                               std::string(group.paths[row.fileIndex], strnlen(group.paths[row.fileIndex], MAX_PATH))});
            }
            days.clear();
            auto* box = list->findChild<QComboBox*>(QStringLiteral("ctl_%1").arg(kCtlDayBox));
            for (int i = 0; box && i < box->count(); ++i) days.push_back(box->itemText(i).toStdString());
          });
          return done;
        }))
      return false;
    Screenshot("list");
    if (!Check(days == std::vector<std::string>{"2024-03-01"}, "the day box lists the one day, not " + Join(days)))
      return false;
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
      const bool first = rows_[i].start == kFirstStart, second = rows_[i].start == kSecondStart;
      if (!Check(first || second, "row " + std::to_string(i) + " starts at " + rows_[i].start)) return false;
      (first ? firstRows_ : secondRows_).push_back(i);
    }
    return Check(firstRows_.size() == kChannels && secondRows_.size() == kChannels,
                 "four rows of each file, not " + std::to_string(firstRows_.size()) + " and " +
                     std::to_string(secondRows_.size()));
  }

  bool PlaysFourChannelsInStep() {
    std::vector<int> before = PictureCounts();
    const QPoint row = RowPoint(firstRows_[0]);
    const Clock::time_point clicked = Clock::now();
    Xdo({"mousemove", "--sync", Num(row.x()), Num(row.y()), "click", "--repeat", "2", "--delay", "120", "1"});
    if (!WaitFor("pictures in the four views", 5000 - Elapsed(clicked), [&] {
          const std::vector<int> now = PictureCounts();
          for (int v = 0; v < kChannels; ++v)
            if (now[v] <= before[v]) return false;
          return true;
        }))
      return false;
    // The seek bar and the clock label follow the play time, tick by tick.
    int position = -1;
    std::string clock;
    Ui([&] {
      position = Bar()->SeekBar()->m_nPos;
      clock = Bar()->Label(CDlgPreviewCtrl::kClockLabel)->text().toStdString();
    });
    if (!WaitFor("the seek bar and the clock label (1053) to advance", 5000, [&] {
          int now = -1;
          std::string text;
          Ui([&] {
            now = Bar()->SeekBar()->m_nPos;
            text = Bar()->Label(CDlgPreviewCtrl::kClockLabel)->text().toStdString();
          });
          return now > position && text != clock && text.find("09:00:") != std::string::npos;
        }))
      return false;
    Screenshot("playing");
    // In step: the four channels' play times lie within a picture or two of each other.
    std::vector<int> times(kChannels);
    Ui([&] {
      for (int c = 0; c < kChannels; ++c) times[c] = CKestraer::Instance()->GetPlayTime(c);
    });
    for (int c = 1; c < kChannels; ++c)
      if (!Check(std::abs(times[c] - times[0]) <= 100, "channel " + std::to_string(c) + " plays at " +
                                                            std::to_string(times[c]) + " ms, channel 0 at " +
                                                            std::to_string(times[0]) + " ms"))
        return false;
    return true;
  }

  bool SoundIsTheTone() {
    // The disk driver writes the sound as it is played: three seconds of it take three seconds.
    std::string out;
    const bool heard = WaitFor("three seconds of sound in " + options_.sound, 15000, [&] {
      out.clear();
      testsupport::RunProgram({"python3", options_.toneScript, options_.sound, "8000"}, &out);
      double seconds = 0, hertz = 0;
      return std::sscanf(out.c_str(), "%lf %lf", &seconds, &hertz) == 2 && seconds >= 3.0;
    });
    if (!heard) return false;
    double seconds = 0, hertz = 0;
    std::sscanf(out.c_str(), "%lf %lf", &seconds, &hertz);
    return Check(std::abs(hertz - 440.0) <= 5.0, "the sound's tone is " + out);
  }

  // A click on the seek bar at the files' middle moves the play time there; when a busy machine has
  // played that far already, a click near its start moves it back.
  bool SeekBarSeeks() {
    QPoint point;
    int before = 0, target = 0;
    Ui([&] {
      before = CKestraer::Instance()->GetPlayTime(-1);
      target = before < kFileMs / 2 - 3000 ? kFileMs / 2 : kFileMs / 10;
      const QWidget* bar = Bar()->SeekBar();
      const QRect rect = bar->rect();
      point = bar->mapToGlobal(QPoint(rect.left() + rect.width() * target / kFileMs, rect.center().y()));
    });
    Xdo({"mousemove", "--sync", Num(point.x()), Num(point.y()), "click", "1"});
    int now = 0;
    if (!WaitFor("the play time to jump after the click on the seek bar", 5000, [&] {
          Ui([&] { now = CKestraer::Instance()->GetPlayTime(-1); });
          return std::abs(now - before) >= 2000;
        }))
      return false;
    return Check(std::abs(now - target) <= 1000, "the click at " + std::to_string(target) +
                                                     " ms of the seek bar moved the play time to " +
                                                     std::to_string(now) + " ms");
  }

  bool PausesAndSteps() {
    if (!Pause("the pause after Space")) return false;
    // Paused, the engine draws the kept picture again every half second; a busy machine first shows
    // the pictures up to where the clock stopped. The kept picture is the one drawn twice.
    QImage still;
    int drawn = -1;
    if (!WaitFor("the paused picture drawn again", 10000, [&] {
          int count = 0;
          QImage now;
          Ui([&] {
            CVideoDrawArea* view = Area()->View(0)->DrawArea();
            count = view->PictureCount();
            now = view->Picture();
          });
          if (count == drawn) return false;
          drawn = count;
          const bool again = !now.isNull() && now == still;
          still = now;
          return again;
        }))
      return false;
    Screenshot("paused");
    // The clock stopped up to a picture ahead of the one kept: the first step is compared with no time.
    int shownTime = -1;
    for (int press = 1; press <= 3; ++press) {
      const QImage previous = Picture(0);
      Xdo({"key", "Up"});
      int time = 0;
      if (!WaitFor("a new picture after Up " + std::to_string(press), 5000, [&] {
            time = PlayTime();
            return time > shownTime && Picture(0) != previous;
          }))
        return false;
      shownTime = time;
    }
    const QImage lastUp = Picture(0);
    Xdo({"key", "Down"});
    int keyTime = 0;
    if (!WaitFor("a new picture after Down", 5000, [&] {
          keyTime = PlayTime();
          return keyTime != shownTime && Picture(0) != lastUp;
        }))
      return false;
    if (!Check(keyTime <= shownTime, "Down showed " + std::to_string(keyTime) + " ms, after the last picture at " +
                                         std::to_string(shownTime) + " ms"))
      return false;
    if (!Check(keyTime % kKeyFrameMs == 0, "Down showed " + std::to_string(keyTime) + " ms, no key frame"))
      return false;
    Xdo({"key", "space"});
    int resumed = keyTime;
    return WaitFor("the play time to run on after Space", 5000, [&] {
      bool paused = true;
      Ui([&] {
        paused = CKestraer::Instance()->m_bPaused != 0;
        resumed = CKestraer::Instance()->GetPlayTime(-1);
      });
      return !paused && resumed > keyTime + 500;
    });
  }

  // The built group brought up the map; the person goes back to the recordings list while it plays.
  bool GoesBackToTheList() {
    QPoint tab;
    Ui([&] {
      QTabBar* bar = Navigation()->Tabs()->tabBar();
      tab = Centre(bar, bar->tabRect(kNavTabRecordings));
    });
    Xdo({"mousemove", "--sync", Num(tab.x()), Num(tab.y()), "click", "1"});
    return WaitFor("the recordings list after a click on its tab", 5000, [&] { return ListShown(); });
  }

  bool ContinuesWithTheSecondFiles() {
    // The continuation runs on the bar's one-second tick once the clock has passed the second files' start.
    if (!WaitFor("the second files' rows yellow and the first files' white", 30000, [&] {
          bool turned = true;
          Ui([&] {
            CLXListCtrl* list = Recordings()->List();
            for (int row : secondRows_) turned = turned && list->ItemColor(row).value_or(kRowWhite) == kRowYellow;
            for (int row : firstRows_) turned = turned && list->ItemColor(row).value_or(kRowWhite) == kRowWhite;
          });
          return turned;
        }))
      return false;
    // Every view plays its channel's second file: the video area holds those files, and new pictures
    // keep coming to each view.
    std::vector<std::string> shown(kChannels);
    if (!WaitFor("the second file of every channel in the video area", 5000, [&] {
          Ui([&] {
            const FileGroupInfo& group = Area()->CurrentGroup();
            for (int s = 0; s < kViewCount; ++s) {
              const int c = group.channels[s];
              if (group.paths[s][0] && c >= 0 && c < kChannels) shown[c] = group.paths[s];
            }
          });
          for (int row : secondRows_)
            if (shown[rows_[row].channel] != rows_[row].path) return false;
          return true;
        }))
      return false;
    for (int round = 0; round < 2; ++round) {
      const std::vector<int> before = PictureCounts();
      if (!WaitFor("new pictures in every view after the continuation", 5000, [&] {
            const std::vector<int> now = PictureCounts();
            for (int v = 0; v < kChannels; ++v)
              if (now[v] <= before[v] || Picture(v).isNull()) return false;
            return true;
          }))
        return false;
    }
    Screenshot("second-files");
    // The merges of the continuation leave the list where the person put it.
    return Check(ListShown(), "the continuation took the recordings list away (tab " + std::to_string(NavTab()) + ")");
  }

  bool SnapshotSheet() {
    // Paused from here, so the second files still play when the export is done: on a busy machine the
    // sheet's checks alone can outlast them.
    if (!Pause("the pause before the snapshots")) return false;
    Activate();
    Xdo({"key", "s"});
    std::vector<std::string> pictures;
    if (!WaitFor("the snapshot sheet after S", 10000, [&] {
          Ui([&] {
            CDlgGetPicture* sheet = VisibleTopLevel<CDlgGetPicture>();
            if (sheet) {
              pictures = sheet->Pictures();
              sheetId_ = sheet->winId();
            }
          });
          return !pictures.empty();
        }))
      return false;
    Screenshot("snapshots");
    if (!Check(pictures.size() == kChannels, "the sheet holds " + std::to_string(pictures.size()) + " snapshots"))
      return false;
    for (const std::string& base : pictures) {
      for (const char* kind : {"JPEG", "BMP"}) {
        const std::string file = base + (std::strcmp(kind, "JPEG") == 0 ? ".jpg" : ".bmp");
        std::string format, size;
        testsupport::RunProgram({"identify", "-format", "%m", file}, &format);
        testsupport::RunProgram({"identify", "-format", "%wx%h", file}, &size);
        // A BMP with the Windows 3 header is "BMP3" to identify.
        const bool read = format.rfind(kind, 0) == 0 && (format == kind || format == "BMP3");
        if (!Check(read && size == "320x240", "identify reads " + file + " as " + format + " " + size)) return false;
      }
      if (!Check(BmpBits(base + ".bmp") == 24, base + ".bmp has " + std::to_string(BmpBits(base + ".bmp")) +
                                                   " bits a pixel"))
        return false;
    }
    if (!SaveAsTakesTheTypeChosen()) return false;
    Focus(sheetId_);
    Xdo({"key", "Escape"});
    if (!WaitGone<CDlgGetPicture>("the sheet to close")) return false;
    return WaitFor("the snapshot files to go with the sheet", 5000, [&] {
      for (const std::string& base : pictures)
        for (const char* extension : {"", ".jpg", ".bmp"})
          if (Exists(base + extension)) return false;
      return true;
    });
  }

  // Save As in the notes panel: the person picks "BMP File" in the save dialog's "Files of type" and types a
  // name without an extension, which makes a BMP file of that name.
  bool SaveAsTakesTheTypeChosen() {
    QPoint saveAs;
    std::string folder;
    Ui([&] {
      CDlgGetPicture* sheet = VisibleTopLevel<CDlgGetPicture>();
      if (sheet && sheet->Notes()) saveAs = Centre(sheet->Notes()->m_btnSaveAs);
      folder = compat::WithTrailingSep(CSetting::Instance()->GetOutputPath());
    });
    Click(saveAs);
    if (!SaveDialogAt(folder, 1) || !TypeIntoName("snap3") || !ConfirmSaveDialog(Confirm::kEnter)) return false;
    if (!WaitGone<QFileDialog>("the save dialog to close")) return false;
    std::string format;
    testsupport::RunProgram({"identify", "-format", "%m", folder + "snap3.bmp"}, &format);
    return Check(format == "BMP" || format == "BMP3", "identify reads " + folder + "snap3.bmp as \"" + format + "\"") &&
           Check(!Exists(folder + "snap3.jpg"), "Save As wrote " + folder + "snap3.jpg");
  }

  bool BackupReencodes() {
    if (!Paused("the playback still paused before the backup")) return false;
    if (!ChooseFromRowMenu(firstRows_[0], kCmdFileBackup, "Backup")) return false;
    QPoint start;
    std::string output;
    if (!WaitFor("the export dialog with the row's four files ticked, re-encoding", 10000, [&] {
          bool ready = false;
          Ui([&] {
            CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
            if (!dialog || dialog->List()->topLevelItemCount() != kChannels) return;
            for (int i = 0; i < kChannels; ++i)
              if (dialog->List()->topLevelItem(i)->checkState(0) != Qt::Checked) return;
            if (!dialog->ReencodeBox()->isChecked()) return;
            start = Centre(dialog->StartStopButton());
            ready = true;
          });
          return ready;
        }))
      return false;
    Screenshot("backup");
    Xdo({"mousemove", "--sync", Num(start.x()), Num(start.y()), "click", "1"});
    WId notice = 0;
    if (!WaitFor("the export's notice", 120000, [&] {
          Ui([&] {
            CDlgMsgTip* tip = VisibleTopLevel<CDlgMsgTip>();
            CDlgConvert* dialog = VisibleTopLevel<CDlgConvert>();
            if (!tip || !dialog) return;
            notice = tip->winId();
            output = dialog->OutputPath();
          });
          return notice != 0;
        }, 250))
      return false;
    Focus(notice);
    Xdo({"key", "Return"});
    if (!WaitGone<CDlgMsgTip>("the notice to close")) return false;
    if (!CloseByItsCloseBox<CDlgConvert>("the export dialog to close")) return false;

    if (!Check(output.size() > 4 && output.compare(output.size() - 4, 4, ".mp4") == 0,
               "the re-encoded export is named " + output))
      return false;
    std::string probe;
    testsupport::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "format=format_name:stream=codec_name,width,height,nb_read_frames", "-of",
                             "default=noprint_wrappers=1", output},
                            &probe);
    int frames = -1;
    if (const auto at = probe.find("nb_read_frames="); at != std::string::npos)
      frames = std::atoi(probe.c_str() + at + 15);
    const bool avi = probe.find("format_name=avi") != std::string::npos;
    const bool mpeg4 = probe.find("codec_name=mpeg4") != std::string::npos;
    const bool size = probe.find("width=640") != std::string::npos && probe.find("height=480") != std::string::npos;
    return Check(avi && mpeg4 && size && std::abs(frames - kFramesPerFile) <= 1,
                 "ffprobe reads the export as\n" + probe);
  }

  bool ExitsWhilePlaying() {
    Activate();
    Xdo({"key", "space"});
    int before = 0;
    Ui([&] { before = CKestraer::Instance()->GetPlayTime(-1); });
    if (!WaitFor("the play time to run on before File > Exit", 5000, [&] {
          bool playing = false;
          Ui([&] {
            playing = CKestraer::Instance()->m_hPlay && CKestraer::Instance()->m_bPaused == 0 &&
                      CKestraer::Instance()->GetPlayTime(-1) > before + 300;
          });
          return playing;
        }))
      return false;
    Screenshot("exit");
    return ExitsThroughTheMenu();
  }

  // The one recording of the folder: GPS, no video.
  bool GpsRecordingListed() {
    if (!WindowIsSteady()) return false;
    return WaitFor("the recordings list's search of the folder (1 row)", 30000, [&] {
      bool done = false;
      Ui([&] {
        CDlgPaneFilelist* list = Recordings();
        done = list && !list->IsBusy() && list->List()->rowCount() == 1;
      });
      return done;
    });
  }

  // Played, the recording brings up the map page, where the vehicle moves and its track grows one
  // point a second as the play clock reaches each, not the whole track at once.
  bool TheMapFollowsThePlayback() {
    const QPoint row = RowPoint(0);
    playClicked_ = Clock::now();
    Xdo({"mousemove", "--sync", Num(row.x()), Num(row.y()), "click", "--repeat", "2", "--delay", "120", "1"});
    if (!WaitFor("the map page with the vehicle and three points of its track", 10000, [&] {
          bool shown = false;
          Ui([&] {
            QTabWidget* tabs = Navigation()->Tabs();
            shown = tabs->currentIndex() == kNavTabMap && tabs->currentWidget()->isVisible();
          });
          return shown && countingMap->Vehicles() >= 3 && countingMap->TrackPoints() >= 3;
        }))
      return false;
    const int seconds = Elapsed(playClicked_) / 1000;
    Screenshot("map");
    return Check(countingMap->Vehicles() <= seconds + 2, std::to_string(countingMap->Vehicles()) + " moves of the vehicle " +
                                                     std::to_string(seconds) + " s into the playback");
  }

  // The channel ends with its file, not seconds in, having drawn the whole track.
  bool PlaybackEndsWithTheFile() {
    if (!WaitFor("the end of the recording's channel", (kGpsOnlySeconds + 15) * 1000, [&] {
          bool ended = false;
          Ui([&] {
            const PlayHandle play = CKestraer::Instance()->m_hPlay;
            RecFileInfo info{};
            ended = !play || Libraries().KESTRA_GetFileInfo(play, 0, &info) != 0 || info.startUs == 0;
          });
          return ended;
        }))
      return false;
    const int after = Elapsed(playClicked_);
    Screenshot("ended");
    if (!Check(after >= (kGpsOnlySeconds - 1) * 1000, "the channel ended " + std::to_string(after) +
                                                          " ms after the recording was started"))
      return false;
    return Check(countingMap->Vehicles() >= kGpsOnlySeconds - 2 && countingMap->TrackPoints() >= kGpsOnlySeconds - 2,
                 std::to_string(countingMap->Vehicles()) + " moves of the vehicle and " + std::to_string(countingMap->TrackPoints()) +
                     " track points for a recording of " + std::to_string(kGpsOnlySeconds) + " points");
  }

  // File > Exit through the keys; the program ends from here.
  bool ExitsThroughTheMenu() { return ExitThroughTheMenu(windowId_); }

  // Space to the main window; true once the playback is paused.
  bool Pause(const std::string& what) {
    Activate();
    Xdo({"key", "space"});
    return WaitFor(what, 5000, [&] {
      bool paused = false;
      Ui([&] { paused = CKestraer::Instance()->m_bPaused == 1; });
      return paused;
    });
  }
  bool Paused(const std::string& what) {
    bool paused = false;
    Ui([&] { paused = CKestraer::Instance()->m_bPaused == 1; });
    return Check(paused, what);
  }
  // --- Reading the widgets ---

  std::vector<int> PictureCounts() {
    std::vector<int> counts(kChannels);
    Ui([&] {
      for (int v = 0; v < kChannels; ++v) counts[v] = Area()->View(v)->DrawArea()->PictureCount();
    });
    return counts;
  }
  QImage Picture(int view) {
    QImage picture;
    Ui([&] { picture = Area()->View(view)->DrawArea()->Picture(); });
    return picture;
  }
  int PlayTime() {
    int time = 0;
    Ui([&] { time = CKestraer::Instance()->GetPlayTime(-1); });
    return time;
  }
  int NavTab() {
    int tab = -1;
    Ui([&] { tab = Navigation()->Tabs()->currentIndex(); });
    return tab;
  }
  bool ListShown() {
    bool shown = false;
    Ui([&] { shown = Navigation()->Tabs()->currentIndex() == kNavTabRecordings && Recordings()->isVisible(); });
    return shown;
  }

  // --- Input, pictures of the screen ---

  // The main window gets the keys.
  void Activate() { Focus(windowId_); }
  void Screenshot(const std::string& name) {
    char number[8];
    std::snprintf(number, sizeof number, "%02d", ++screenshots_);
    DriverBase::Screenshot(options_.script + "-" + number + "-" + name);
  }

  // --- Checking ---

  static std::string Join(const std::vector<std::string>& texts) {
    std::string all = "[";
    for (const std::string& text : texts) all += (all.size() > 1 ? ", " : "") + text;
    return all + "]";
  }
  // The bits a pixel of a BMP file's header; -1 when it is none.
  static int BmpBits(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[30] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 'B' || header[1] != 'M') return -1;
    return header[28] | header[29] << 8;
  }

 private:
  static constexpr const char* kFirstStart = "2024-03-01 09:00:00";
  static constexpr const char* kSecondStart = "2024-03-01 09:00:20";

  const Options& options_;
  Clock::time_point playClicked_;
  std::vector<Row> rows_;
  std::vector<int> firstRows_, secondRows_;
  WId windowId_ = 0, sheetId_ = 0;
  int screenshots_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) { return e2e::DriverMain<Driver>(argc, argv, &ParseOptions, "player driver"); }
