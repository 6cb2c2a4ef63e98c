// The desktop program.
#include <QApplication>

#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/ModuleLifetime.h"
#include "base/Trace.h"
#include "compat/Module.h"
#include "player/PlayerPanes.h"
#include "shell/PlayerApp.h"
#include "shell/StartupObjects.h"

OSTREL_MODULE(kProgramProfile, nullptr);

int main(int argc, char* argv[]) {
  // A file-size limit must fail a log or settings write, not end the program.
  compat::IgnoreFileSizeSignal();
  // The first two start-up objects, before everything else: the log writer (which works out the
  // program's folder and name) and the timing table.
  GetLogWriter();
  GetTimeStat();
  QApplication qt(argc, argv);
  // The session or a terminal ends the program (SIGTERM, SIGINT, a hang-up) through its own exit path.
  EndSessionOnSignals();
  // Qt has taken its own options out of argv by now. The program's queue is closed within, before the
  // Qt application goes.
  return RunProgram(PlayerPanes(), std::vector<std::string>(argv, argv + argc));
}
