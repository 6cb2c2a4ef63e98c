// The application object: brings the process up in its order, runs the main window until it closes,
// tears the services down, and starts the program again at exit when asked to.
#pragma once

#include <string>
#include <vector>

class CLangMgr;
class CPlayerDlg;
class PaneFactory;
struct NamedMutex;

class CPlayerApp {
 public:
  static constexpr char kMutexName[] = "Quillet_C60D1D93-DC72-4C6D-9B2C-AB50A5CF9886";

  CPlayerApp(CLangMgr& langMgr, const PaneFactory& panes);
  // Deletes the settings object when one was created, and lets the single-instance mutex go.
  virtual ~CPlayerApp();
  CPlayerApp(const CPlayerApp&) = delete;
  CPlayerApp& operator=(const CPlayerApp&) = delete;

  // The running program's application object; null before and after it exists.
  static CPlayerApp* Get();

  // The start-up, the main window's run and the tear-down; returns false (no loop of its own follows).
  bool InitInstance(const std::vector<std::string>& args);
  // Restarts the program when asked; the exit code.
  int ExitInstance();
  // The desktop session's end (SIGTERM, SIGINT, SIGHUP): the main window ends as CPlayerDlg::EndSession has it;
  // one that is not running yet closes as soon as it runs.
  void EndSession();
  void RestartSelf();
  CLangMgr& LangMgr() { return langMgr_; }

  // Non-zero: start the program again at exit (set by the system setup and the map dialog).
  int m_bRestart = 0;

 private:
  CLangMgr& langMgr_;
  const PaneFactory& panes_;
  // The single-instance mutex: never checked (a second copy runs as well), held until the
  // application object goes at the end of the process.
  NamedMutex* instanceMutex_ = nullptr;
  CPlayerDlg* mainWindow_ = nullptr;  // while it runs
};

// SIGTERM, SIGINT and SIGHUP (unless ignored, as under nohup) become the session's end of the running
// application object, on the UI thread; the calling thread takes them even when they came blocked.
// Installed once for the process, after the QApplication; without a socket pair the signals keep their
// default.
void EndSessionOnSignals();
