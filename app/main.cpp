// The desktop program.
#include <QApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/ModuleLifetime.h"
#include "base/Trace.h"
#include "compat/Module.h"
#include "player/PlayerPanes.h"
#include "shell/StartupObjects.h"

OSTREL_MODULE(kProgramProfile, nullptr);

namespace {

// The end asked by the session or a terminal (SIGTERM, SIGINT) reaches the UI thread through a socket
// pair and closes the windows as File > Exit does, so the program ends through its own exit path.
int g_endSignal[2] = {-1, -1};

extern "C" void OnEndSignal(int) {
  const int saved = errno;
  const char byte = 0;
  const ssize_t sent = ::send(g_endSignal[1], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  errno = saved;
}

// The notifier stays with the application; without a socket pair the signals keep their default.
void CloseOnEndSignals(QApplication& qt) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_endSignal) != 0) return;
  auto* notifier = new QSocketNotifier(g_endSignal[0], QSocketNotifier::Read, &qt);
  QObject::connect(notifier, &QSocketNotifier::activated, &qt, [] {
    char byte;
    while (::recv(g_endSignal[0], &byte, 1, MSG_DONTWAIT) > 0) {
    }
    QApplication::closeAllWindows();
  });
  struct sigaction action{};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  // A file-size limit must fail a log or settings write, not end the program.
  compat::IgnoreFileSizeSignal();
  // The first two start-up objects, before everything else: the log writer (which works out the
  // program's folder and name) and the timing table.
  GetLogWriter();
  GetTimeStat();
  QApplication qt(argc, argv);
  CloseOnEndSignals(qt);
  // Qt has taken its own options out of argv by now. The program's queue is closed within, before the
  // Qt application goes.
  return RunProgram(PlayerPanes(), std::vector<std::string>(argv, argv + argc));
}
