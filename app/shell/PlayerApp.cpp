#include "shell/PlayerApp.h"

#include <QApplication>
#include <QSocketNotifier>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/AppPath.h"
#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "shell/HotKeys.h"
#include "shell/Panes.h"
#include "shell/PlayerDlg.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "ui/LangMgr.h"
#include "ui/Language.h"

namespace {

CPlayerApp* g_app = nullptr;

// The signal reaches the UI thread through a socket pair. Both ends stay open for the whole process: a
// late signal must never write into a descriptor number that something else has taken since.
int g_endSignal[2] = {-1, -1};

extern "C" void OnEndSignal(int) {
  const int saved = errno;
  const char byte = 0;
  const ssize_t sent = ::send(g_endSignal[1], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  errno = saved;
}

}  // namespace

CPlayerApp::CPlayerApp(CLangMgr& langMgr, const PaneFactory& panes) : langMgr_(langMgr), panes_(panes) {
  g_app = this;
}

CPlayerApp::~CPlayerApp() {
  CSetting::DeleteInstance();
  ReleaseNamedMutex(instanceMutex_);
  if (g_app == this) g_app = nullptr;
}

CPlayerApp* CPlayerApp::Get() { return g_app; }

bool CPlayerApp::InitInstance(const std::vector<std::string>& args) {
  // The main window's close ends its own run; nothing else may end the program's loop.
  QApplication::setQuitOnLastWindowClosed(false);
  // Every window of the program, its dialogs too, shows the program's own icon.
  QApplication::setWindowIcon(ProgramIcon());
  Libraries().SInitGuidPlus();
  CLanguage::GetInstance()->SetLanguageFile(langMgr_.ReadLanguage());
  instanceMutex_ = Libraries().CreateNamedMutex(kMutexName);
  ProgramSeams().map->MAP_Initialize();
  GetLogWriter()->SetModuleName(GetExeName());
  CSetting::Instance()->Load(args);
  ProgramSeams().map->MAP_InitLangague(langMgr_.LanguageFileName());
  {
    CPlayerDlg mainWindow(panes_);
    mainWindow_ = &mainWindow;
    mainWindow.DoModal();
    mainWindow_ = nullptr;
    ProgramSeams().map->MAP_UnInitialize();
    CLanguage::ReleaseInstance();
    if (HotKeyTable* hotKeys = HotKeyTable::Program()) hotKeys->UnregisterAll();
  }
  return false;
}

int CPlayerApp::ExitInstance() {
  if (m_bRestart) RestartSelf();
  return 0;
}

void CPlayerApp::RestartSelf() { ProgramSeams().restart->Restart(); }

void CPlayerApp::EndSession() {
  SetProgramEnding(true);
  if (mainWindow_)
    mainWindow_->EndSession();
  else
    CPlayerDlg::EndModalLoops();
}

void EndSessionOnSignals() {
  if (g_endSignal[0] != -1 || !qApp) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_endSignal) != 0) return;
  auto* notifier = new QSocketNotifier(g_endSignal[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char byte;
    while (::recv(g_endSignal[0], &byte, 1, MSG_DONTWAIT) > 0) {
    }
    if (CPlayerApp* app = CPlayerApp::Get()) app->EndSession();
  });
  struct sigaction action{};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // A logout or a closed terminal hangs up; a program started under nohup keeps ignoring it.
  struct sigaction hangup{};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &action, nullptr);
  // A launcher may have left them blocked, and a blocked signal would wait for good; one that came
  // meanwhile arrives now. (Threads started before keep them blocked: the signal comes to this one.)
  sigset_t ending;
  sigemptyset(&ending);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, number);
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}
