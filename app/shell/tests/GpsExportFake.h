// The engine's GPS extraction and the track-file table, recorded: every call as a line, the track
// files' closes and points by handle, and answers the test sets. A separation either waits for the
// test to call its callbacks, or (threaded) runs a thread of its own that feeds frames and then ends,
// with the engine's rules: a stop joins it, a start after a stop goes on where it was, and a start
// after the end ends again at once.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AppTestKit.h"
#include "compat/CodePage.h"
#include "kestra/Kestra.h"

namespace apptest {

struct FakeSeparation {
  GPSDataMsgCallBack end = nullptr;
  void* endUser = nullptr;
  GPSDataFrameCallBack frame = nullptr;
  void* frameUser = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  bool running = false;
  std::atomic<bool> closed{false};
  int framesLeft = 0;  // threaded: the frames still to read
};

struct GpsFake {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Answers of KESTRA_OpenGPSDataSeparation in turn (the last repeats), unless rightPassword is set: then
  // 0 for that password in the list and 2 otherwise.
  std::vector<int> openResults{0};
  std::string rightPassword;
  std::vector<std::string> passwords;  // the list's entry at each open, "-" for none
  int openSaveResult = 0;
  long nextTrack = 100;
  bool threaded = false;
  int frames = 3;               // threaded: frames each separation reads
  std::map<long, int> closes;   // CloseSave per handle
  std::map<long, int> points;   // InputGPSData per handle
  std::vector<_tagBRINNGPSInfo_S> received;
  std::vector<std::int64_t> times;
  std::atomic<int> faults{0};   // a callback after the close, a point after its file's close, a start after the close
  std::vector<std::unique_ptr<FakeSeparation>> separations;
  std::function<void()> onStart;  // called by KESTRA_StartSeparation, before it starts

  static GpsFake*& Current() {
    static GpsFake* current = nullptr;
    return current;
  }
  static GpsFake& Get() { return *Current(); }
  void Log(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(line));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  FakeSeparation& Last() { return *separations.back(); }
  static FakeSeparation* Of(SeparationHandle s) { return reinterpret_cast<FakeSeparation*>(s); }

  // An information frame: flags, two spare bytes, the GPS record, and `extra` bytes after it.
  static std::vector<std::uint8_t> InfoFrame(std::uint16_t flags, double lat, double lon, int extra = 0) {
    std::vector<std::uint8_t> frame(4 + sizeof(_tagBRINNGPSInfo_S) + extra);
    std::memcpy(frame.data(), &flags, 2);
    _tagBRINNGPSInfo_S gps{};
    gps.valid = 1;
    gps.latitude = lat;
    gps.longitude = lon;
    std::memcpy(frame.data() + 4, &gps, sizeof(gps));
    return frame;
  }

  static void Run(FakeSeparation* s) {
    GpsFake& fake = Get();
    std::minstd_rand random(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(s)) ^ s->framesLeft);
    while (s->framesLeft > 0) {
      if (s->stop) return;
      if (s->closed) ++fake.faults;
      const auto frame = InfoFrame(1, 50.0 + s->framesLeft, 8.0, 0);
      s->frame(BRINN_FRAME_INFO, frame.data(), static_cast<int>(frame.size()), 1000000LL * s->framesLeft,
               s->frameUser);
      --s->framesLeft;
      if (random() % 3 == 0) std::this_thread::yield();
    }
    if (s->stop) return;
    if (s->closed) ++fake.faults;
    s->end(1, 0, s->endUser);
  }
  static void Join(FakeSeparation* s) {
    s->stop = true;
    if (s->thread.joinable()) s->thread.join();
    s->stop = false;
  }
};

// Installs the fake for a scope; the real calls come back after it.
class ScopedGpsFake {
 public:
  ScopedGpsFake() {
    GpsFake::Current() = &fake;
    LibraryCalls& c = Libraries();
    c.FENNICK_OpenSave = [](int type, const char16_t* path, long* handle) {
      GpsFake& f = GpsFake::Get();
      f.Log("OpenSave " + std::to_string(type) + " " + compat::Utf16ToUtf8(path));
      if (f.openSaveResult != 0) return f.openSaveResult;
      *handle = f.nextTrack++;
      return 0;
    };
    c.FENNICK_InputGPSData = [](long handle, _tagBRINNGPSInfo_S* point, std::int64_t time) {
      GpsFake& f = GpsFake::Get();
      std::lock_guard<std::mutex> lock(f.mutex);
      if (f.closes[handle] > 0) ++f.faults;
      ++f.points[handle];
      f.received.push_back(*point);
      f.times.push_back(time);
      return 0;
    };
    c.FENNICK_CloseSave = [](long handle) {
      GpsFake& f = GpsFake::Get();
      f.Log("CloseSave " + std::to_string(handle));
      std::lock_guard<std::mutex> lock(f.mutex);
      ++f.closes[handle];
      return 0;
    };
    c.KESTRA_OpenGPSDataSeparation = [](const char* plugin, const char* path, int channel, PasswordEntry* list,
                                        SeparationHandle* handle) {
      GpsFake& f = GpsFake::Get();
      const std::string password = list ? std::string(list->password, strnlen(list->password, 8)) : "-";
      f.passwords.push_back(password);
      f.Log("Open " + std::string(plugin) + " " + path + " " + std::to_string(channel));
      const std::size_t n = f.passwords.size() - 1;
      int rc = f.openResults[std::min(n, f.openResults.size() - 1)];
      if (!f.rightPassword.empty()) rc = password == f.rightPassword ? 0 : 2;
      if (rc != 0) return rc;
      f.separations.push_back(std::make_unique<FakeSeparation>());
      f.Last().framesLeft = f.frames;
      *handle = reinterpret_cast<SeparationHandle>(f.separations.back().get());
      return 0;
    };
    c.KESTRA_SetGPSDataMsgCallBack = [](SeparationHandle s, void* user, GPSDataMsgCallBack callback) {
      GpsFake::Of(s)->end = callback;
      GpsFake::Of(s)->endUser = user;
      return 0;
    };
    c.KESTRA_SetGPSDataFrameCallBack = [](SeparationHandle s, void* user, GPSDataFrameCallBack callback) {
      GpsFake::Of(s)->frame = callback;
      GpsFake::Of(s)->frameUser = user;
      return 0;
    };
    c.KESTRA_StartSeparation = [](SeparationHandle s) {
      GpsFake& f = GpsFake::Get();
      if (f.onStart) f.onStart();
      f.Log("Start");
      FakeSeparation* sep = GpsFake::Of(s);
      if (sep->closed) ++f.faults;
      if (sep->running) return 1;
      sep->running = true;
      if (f.threaded) sep->thread = std::thread(&GpsFake::Run, sep);
      return 0;
    };
    c.KESTRA_StopSeparation = [](SeparationHandle s) {
      GpsFake::Get().Log("Stop");
      GpsFake::Join(GpsFake::Of(s));
      GpsFake::Of(s)->running = false;
      return 0;
    };
    c.KESTRA_CloseSeparation = [](SeparationHandle s) {
      GpsFake::Get().Log("Close");
      GpsFake::Join(GpsFake::Of(s));
      GpsFake::Of(s)->running = false;
      GpsFake::Of(s)->closed = true;
      return 0;
    };
  }
  ~ScopedGpsFake() {
    for (auto& s : fake.separations) GpsFake::Join(s.get());
    GpsFake::Current() = nullptr;
  }

  GpsFake fake;

 private:
  ScopedLibraries saved_;
};

}  // namespace apptest
