// What the program's tests share: temporary folders, files, environment variables and scoped
// replacements of the program's folders, library calls and seams.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "compat/CodePage.h"
#include "shell/MessageQueue.h"
#include "shell/Seams.h"
#include "testsupport/RunProgram.h"

namespace apptest {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrel-app-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The folder with a trailing '/'.
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets an environment variable (null: unsets it) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedFolders {
 public:
  ScopedFolders(std::string app, bool writable)
      : folders_{std::move(app), writable}, previous_(SetProgramFolders(&folders_)) {}
  ~ScopedFolders() { SetProgramFolders(previous_); }

 private:
  ProgramFolders folders_;
  const ProgramFolders* previous_;
};

// Library calls and seams come back as they were at the end of the scope, and a session's end is over.
class ScopedLibraries {
 public:
  ScopedLibraries() : saved_(Libraries()) {}
  ~ScopedLibraries() { Libraries() = saved_; }

 private:
  LibraryCalls saved_;
};

class ScopedSeams {
 public:
  ScopedSeams() : saved_(ProgramSeams()) {}
  ~ScopedSeams() {
    ProgramSeams() = saved_;
    SetProgramEnding(false);
  }

 private:
  Seams saved_;
};

// Message tips answered with `answer`, each kept as "<type> <text>"; message boxes are not kept.
struct ScriptedTips : MessageBoxSeam {
  void MessageBox(QWidget*, const QString&) override {}
  int MessageTip(QWidget*, const QString& text, int type) override {
    shown.push_back(std::to_string(type) + " " + text.toStdString());
    return answer;
  }
  std::vector<std::string> shown;
  int answer = 1;  // IDOK
};

inline std::string Utf8(const char16_t* text) { return text ? compat::Utf16ToUtf8(text) : std::string("(null)"); }

// A map layer that writes each call into `calls` ("MAP_SetCenter(113.9,22.5)") and gives the results
// the test sets; the map handle it hands out is a token, never a view.
class RecordingMapLayer : public MapLayer {
 public:
  int MAP_Initialize() override { return Log("MAP_Initialize()"), 0; }
  int MAP_InitLangague(const std::string& name) override { return Log("MAP_InitLangague(" + name + ")"), 0; }
  int MAP_UnInitialize() override { return Log("MAP_UnInitialize()"), 0; }
  int MAP_InitMap(int type, QWidget*, int, const char16_t* lon, const char16_t* lat, int, const char16_t*, int,
                  const char16_t* list, HMAPVIEW* map) override {
    Log("MAP_InitMap(" + std::to_string(type) + "," + Utf8(lon) + "," + Utf8(lat) + "," + Utf8(list) + ")");
    *map = initMapResult == 0 ? kHandle : nullptr;
    return initMapResult;
  }
  int MAP_FreeMap(HMAPVIEW) override { return Log("MAP_FreeMap()"), 0; }
  int MAP_MoveWnd(HMAPVIEW) override { return Log("MAP_MoveWnd()"), 0; }
  int MAP_IsLoadComplete(HMAPVIEW) override { return Log("MAP_IsLoadComplete()"), loadCompleteResult; }
  int MAP_SetCenter(HMAPVIEW, const char16_t* lon, const char16_t* lat, int, int) override {
    return Log("MAP_SetCenter(" + Utf8(lon) + "," + Utf8(lat) + ")"), 0;
  }
  int MAP_SetMapMarkerCB(HMAPVIEW, void* u, MapMarkerCB cb) override {
    user = u;
    callback = cb;
    return Log("MAP_SetMapMarkerCB()"), 0;
  }
  int MAP_InsertVehicle(HMAPVIEW, int vehicle) override {
    Log("MAP_InsertVehicle(" + std::to_string(vehicle) + ")");
    if (insertVehicleResults.empty()) return 0;
    const int result = insertVehicleResults.front();
    insertVehicleResults.erase(insertVehicleResults.begin());
    return result;
  }
  int MAP_SetVehicleName(HMAPVIEW, int vehicle, const char16_t* name) override {
    return Log("MAP_SetVehicleName(" + std::to_string(vehicle) + "," + Utf8(name) + ")"), 0;
  }
  int MAP_UpdateVehicle(HMAPVIEW, int vehicle, const char16_t* lon, const char16_t* lat, int sector, int,
                        const char16_t* speed, const char16_t*, const char16_t* popup) override {
    lastPopup = Utf8(popup);
    return Log("MAP_UpdateVehicle(" + std::to_string(vehicle) + "," + Utf8(lon) + "," + Utf8(lat) + "," +
               std::to_string(sector) + "," + Utf8(speed) + ")"),
           0;
  }
  int MAP_SelectVehicle(HMAPVIEW, int vehicle) override {
    return Log("MAP_SelectVehicle(" + std::to_string(vehicle) + ")"), 0;
  }
  int MAP_TKInsertTrack(HMAPVIEW, int* id) override {
    *id = nextTrack++;
    return Log("MAP_TKInsertTrack()=" + std::to_string(*id)), 0;
  }
  int MAP_TKPushPoint(int id, const char16_t* lon, const char16_t* lat) override {
    return Log("MAP_TKPushPoint(" + std::to_string(id) + "," + Utf8(lon) + "," + Utf8(lat) + ")"), 0;
  }
  int MAP_TKDrawPoint(int id) override { return Log("MAP_TKDrawPoint(" + std::to_string(id) + ")"), 0; }
  int MAP_TKDeleteTrack(int id) override { return Log("MAP_TKDeleteTrack(" + std::to_string(id) + ")"), 0; }
  int MAP_ConvertGps(int from, double lon, double lat, int to, double* outLon, double* outLat) override {
    Log("MAP_ConvertGps(" + std::to_string(from) + "," + std::to_string(to) + ")");
    *outLon = lon + 1;
    *outLat = lat + 2;
    return 0;
  }
  int MAP_FixGps(double lon, double lat, double* outLon, double* outLat) override {
    Log("MAP_FixGps()");
    *outLon = lon - 1;
    *outLat = lat - 2;
    return 0;
  }

  // The calls whose text starts with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }

  static inline const HMAPVIEW kHandle = reinterpret_cast<HMAPVIEW>(std::uintptr_t(0x5A5A0));
  std::vector<std::string> calls;
  int initMapResult = 0;
  int loadCompleteResult = 0;
  std::vector<int> insertVehicleResults;  // in turn; 0 once used up
  int nextTrack = 7;
  void* user = nullptr;
  MapMarkerCB callback = nullptr;
  std::string lastPopup;

 protected:
  virtual void Log(const std::string& call) { calls.push_back(call); }
};

// A fresh program queue for a scope; the one before comes back after it.
class ScopedQueue {
 public:
  ScopedQueue() : queue(std::make_shared<MessageQueue>()), previous_(SetProgramQueue(queue)) {}
  ~ScopedQueue() {
    SetProgramQueue(previous_);
    queue->Close();
  }

  std::shared_ptr<MessageQueue> queue;

 private:
  std::shared_ptr<MessageQueue> previous_;
};

// Runs the UI thread's events until `done` holds; false when it still does not after ten seconds.
template <class Done>
bool RunUntil(Done done, int limitMs = 10000) {
  // Wakes the waiting loop now and then, for conditions that no event announces.
  QTimer tick;
  tick.start(5);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Lets the UI thread handle what is queued, and what that queues in turn.
inline void DrainQueue() {
  for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
}

// An independent reading of an INI file: a value, or without a key the section's keys, or without a
// section the sections, one a line; nullopt when crudini finds no such thing.
inline std::optional<std::string> Crudini(const std::string& file, const std::string& section,
                                          const std::string& key = {}) {
  std::string out, err;
  std::vector<std::string> args{"crudini", "--get", file};
  if (!section.empty()) args.push_back(section);
  if (!key.empty()) args.push_back(key);
  if (testsupport::RunProgram(args, &out, &err) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// True while process `pid` waits for a flock on the file `path`: /proc/locks lists each waiter with "->".
inline bool WaitsForLock(pid_t pid, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "2: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    std::istringstream fields(line);
    std::string number, arrow, kind, advice, access, holder, file;
    fields >> number >> arrow >> kind >> advice >> access >> holder >> file;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid) &&
        file.substr(file.rfind(':') + 1) == std::to_string(st.st_ino))
      return true;
  }
  return false;
}

// Every label under the widget shows its text as written: a '<' or '&' from a language table, a
// settings file or a recording is text, never markup. Labels that show a picture carry no text.
inline void ExpectPlainLabels(const QWidget& root) {
  const QList<QLabel*> labels = root.findChildren<QLabel*>();
  EXPECT_FALSE(labels.isEmpty()) << root.objectName().toStdString();
  for (const QLabel* label : labels) {
    if (!label->pixmap().isNull()) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText)
        << root.objectName().toStdString() << " " << label->objectName().toStdString() << ": "
        << label->text().toStdString();
  }
}

}  // namespace apptest
