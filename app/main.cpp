// The desktop program.
#include <QApplication>

#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/ModuleLifetime.h"
#include "base/Trace.h"
#include "compat/Module.h"
#include "shell/Panes.h"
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
  // Qt has taken its own options out of argv by now.
  const std::vector<std::string> args(argv, argv + argc);
  int code = 0;
  {
    StartupObjects objects(PlaceholderPanes());
    objects.App().InitInstance(args);
    code = objects.App().ExitInstance();
  }
  return code;
}
