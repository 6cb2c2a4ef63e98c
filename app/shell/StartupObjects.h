// The program's process-wide objects that follow the QApplication, built in the order of their
// numbers and destroyed in reverse. The log writer (1) and the timing table (2) come before the
// QApplication; the other numbers belong to parts of the program that bring their own objects.
#pragma once

#include <QStringList>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/GpsExport.h"
#include "shell/HotKeys.h"
#include "shell/PlayerApp.h"
#include "shell/Playback.h"
#include "ui/DrawHelpers.h"
#include "ui/LangMgr.h"
#include "ui/StaticObject.h"
#include "ui/Theme.h"

class PaneFactory;
class QObject;

// Told each object's number once it is built (true) and before it goes (false).
using StartupObserver = std::function<void(int number, bool built)>;

template <int Number, class T>
class StartupItem {
 public:
  template <class... Args>
  explicit StartupItem(StartupObserver observer, Args&&... args)
      : object(std::forward<Args>(args)...), observer_(std::move(observer)) {
    if constexpr (kProgramWide) T::SetInstance(&object);
    if (observer_) observer_(Number, true);
  }
  ~StartupItem() {
    if (observer_) observer_(Number, false);
    if constexpr (kProgramWide)
      if (T::Instance() == &object) T::SetInstance(nullptr);
  }
  StartupItem(const StartupItem&) = delete;
  StartupItem& operator=(const StartupItem&) = delete;

  T object;

 private:
  // The object is the program-wide instance of its class while it exists.
  static constexpr bool kProgramWide = std::is_base_of_v<CStaticObject<T>, T>;
  StartupObserver observer_;
};

// Section and key names of a settings file, kept as texts for the whole run.
struct KeyTexts {
  KeyTexts(std::initializer_list<const char*> names);
  QStringList texts;
};

class StartupObjects {
 public:
  explicit StartupObjects(const PaneFactory& panes, const StartupObserver& observer = {});

  HotKeyTable& HotKeys() { return hotKeys_.object; }
  CLangMgr& LangMgr() { return langMgr_.object; }
  CPlayerApp& App() { return app_.object; }

 private:
  StartupItem<3, ScreenDpiReading> screenDpi_;
  StartupItem<4, BrushCacheRelease> brushCacheRelease_;
  StartupItem<5, CBrinnFactory> brinnFactory_;
  // Outlives the application object: a recording still open when the main window has gone is
  // stopped and closed at exit.
  StartupItem<6, CKestraer> kestraer_;
  StartupItem<7, CPathManager> pathManager_;
  StartupItem<8, CGlobalFont> globalFont_;
  StartupItem<9, ProgramHotKeys> hotKeys_;
  StartupItem<10, CLangMgr> langMgr_;
  StartupItem<11, KeyTexts> langKeys_;
  StartupItem<12, CPlayerApp> app_;
  StartupItem<13, GpsExportJobs> gpsExportJobs_;
  StartupItem<14, KeyTexts> settingKeys_;
};

// The program's run once its QApplication exists, as its main has it: the program's queue (every window
// and worker posts to it, so it is set first and closed last), the start-up objects and the application
// object's run with `args`; the exit code. `guest` (a benchmark's driver) is made once the objects are
// built and goes when the run has ended, before them.
int RunProgram(const PaneFactory& panes, const std::vector<std::string>& args,
               const std::function<std::unique_ptr<QObject>()>& guest = {});
