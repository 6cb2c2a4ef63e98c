/*
 * Takes the program from its message queue to its exit code and builds the process-wide objects in
 * between. RunProgram sets the queue, constructs StartupObjects, hands the arguments to the
 * application object, then lets the objects go before it unsets and closes the queue. The language
 * manager exists before the application object, which receives it through its constructor.
 */
#include "shell/StartupObjects.h"

#include <QObject>

#include "shell/MessageQueue.h"
#include "shell/Seams.h"

namespace {

// CUR_LANG stays in the language list unless the program folder cannot be written.
std::string CurLangFile() { return GetProgramFolders().appWritable ? std::string() : WritablePath("Lang.ini"); }

}  // namespace

KeyTexts::KeyTexts(std::initializer_list<const char*> names) {
  for (const char* name : names) texts.append(QString::fromLatin1(name));
}

// The members are built in the order the header declares them, whatever the order of this list.
// app_ takes langMgr_.object, so langMgr_ must stay declared above it.
StartupObjects::StartupObjects(const PaneFactory& panes, const StartupObserver& observer)
    : screenDpi_(observer),
      brushCacheRelease_(observer),
      brinnFactory_(observer),
      kestraer_(observer),
      pathManager_(observer, GetProgramFolders().app),
      globalFont_(observer),
      hotKeys_(observer),
      langMgr_(observer, GetProgramFolders().app, CurLangFile()),
      langKeys_(observer, std::initializer_list<const char*>{"LANGUAGE", "LANG", "COUNT", "NAME"}),
      app_(observer, langMgr_.object, panes),
      gpsExportJobs_(observer),
      settingKeys_(observer,
                   std::initializer_list<const char*>{
                       "LANGUAGE", "LANG", "COUNT", "FILE", "NAME", "MAP", "TYPE", "ADDR", "LONGITUDE", "LATITUDE",
                       "FIXGPS", "CARTIMEOUT", "TRACKGPS", "TIMESHOW", "TRACKTIMEBEG", "TRACKTIMEEND", "VIDEO",
                       "RGB16", "WATERMARK", "IOALARM", "OSDLEFT", "OSDTOP", "OSDPOS", "ACC", "ACCOSDPOS",
                       "ACCOSDLEFT", "ACCOSDTOP", "DRIVER", "DRIVEROSDPOS", "DRIVEROSDLEFT", "DRIVEROSDTOP",
                       "LICENSENUM", "LICENSENUMOSDPOS", "LICENSENUMOSDLEFT", "LICENSENUMOSDTOP", "FILMMODE",
                       "WNDNUM", "CONFIG", "PATH", "LAST_FOLDER", "GOOGLE_KEY", "LAST_AVI_FOLDER", "RELATION",
                       "GPSDATA", "GPSTYPE", "GPSPATH", "EFFICIENT", "SPEED_UNIT", "SENSOR", "X", "Y", "Z", "GY",
                       "SYSTEM", "AUTOCHK", "CHEAKSTAT", "N%d", "CONVERT", "TOWFRAMEDIFTIME", "PASSWORD", "SAVE",
                       "; "}) {}

int RunProgram(const PaneFactory& panes, const std::vector<std::string>& args,
               const std::function<std::unique_ptr<QObject>()>& guest) {
  // This local share keeps the queue alive after SetProgramQueue(nullptr), so Close can still be
  // called on it.
  auto queue = std::make_shared<MessageQueue>();
  SetProgramQueue(queue);
  int code = 0;
  {
    // The block ends the objects' lives while the queue is still set, so their destructors can
    // still reach it; code stands outside to survive them.
    StartupObjects objects(panes);
    const std::unique_ptr<QObject> guestObject = guest ? guest() : nullptr;
    objects.App().InitInstance(args);
    code = objects.App().ExitInstance();
  }
  SetProgramQueue(nullptr);
  queue->Close();
  return code;
}
