// The desktop program.
#include <QApplication>

#include <memory>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/ModuleLifetime.h"
#include "base/Trace.h"
#include "compat/Module.h"
#include "shell/MessageQueue.h"
#include "player/PlayerPanes.h"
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
  // The program's message queue, which every window and worker posts to, outlives everything that
  // posts to it and goes before the Qt application.
  auto queue = std::make_shared<MessageQueue>();
  SetProgramQueue(queue);
  int code = 0;
  {
    StartupObjects objects(PlayerPanes());
    objects.App().InitInstance(args);
    code = objects.App().ExitInstance();
  }
  SetProgramQueue(nullptr);
  queue->Close();
  return code;
}
