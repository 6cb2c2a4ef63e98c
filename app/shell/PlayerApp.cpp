#include "shell/PlayerApp.h"

#include <QApplication>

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
    mainWindow.DoModal();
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
