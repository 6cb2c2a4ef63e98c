#include "shell/Seams.h"

#include <unistd.h>

#include <utility>

#include <QDesktopServices>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include "base/AppPath.h"
#include "base/FileUtil.h"
#include "base/ProcessUtil.h"
#include "compat/Path.h"
#include "kestra/Kestra.h"
#include "lumbra/Lumbra.h"

namespace {

const ProgramFolders* g_folders = nullptr;

class PlatformMessageBox : public MessageBoxSeam {
 public:
  void MessageBox(QWidget* parent, const QString& text) override {
    QMessageBox::information(parent, QString(), text, QMessageBox::Ok);
  }
};

class SelfRestart : public RestartSeam {
 public:
  void Restart() override { RestartSelf(); }
};

class DesktopOpener : public DesktopSeam {
 public:
  void OpenDocument(const std::string& path) override {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  }
};

class NoMapLayer : public MapLayer {
 public:
  int MAP_Initialize() override { return 0; }
  int MAP_InitLangague(const std::string&) override { return 0; }
  int MAP_UnInitialize() override { return 0; }
};

}  // namespace

const ProgramFolders& GetProgramFolders() {
  static const ProgramFolders real = [] {
    ProgramFolders folders;
    folders.app = compat::WithTrailingSep(GetAppPath());
    folders.appWritable = ::access(folders.app.c_str(), W_OK) == 0;
    return folders;
  }();
  return g_folders ? *g_folders : real;
}

const ProgramFolders* SetProgramFolders(const ProgramFolders* folders) { return std::exchange(g_folders, folders); }

std::string WritablePath(const std::string& name) {
  const ProgramFolders& folders = GetProgramFolders();
  std::string base = folders.app;
  if (!folders.appWritable && !GetUserDataFolder(&base)) base = folders.app;
  return base + name;
}

LibraryCalls RealLibraries() {
  LibraryCalls calls{};
  calls.SInitGuidPlus = &CLumbra::SInitGuidPlus;
  calls.CreateNamedMutex = ::CreateNamedMutex;
  calls.KESTRA_Initialize = ::KESTRA_Initialize;
  calls.KESTRA_SetDDrawParam = ::KESTRA_SetDDrawParam;
  calls.KESTRA_SetVideoParam = ::KESTRA_SetVideoParam;
  return calls;
}

LibraryCalls& Libraries() {
  static LibraryCalls calls = RealLibraries();
  return calls;
}

Seams DesktopSeams() {
  static PlatformMessageBox messageBox;
  static SelfRestart restart;
  static DesktopOpener desktop;
  static NoMapLayer map;
  return Seams{&messageBox, &restart, &desktop, &map};
}

Seams& ProgramSeams() {
  static Seams seams = DesktopSeams();
  return seams;
}
