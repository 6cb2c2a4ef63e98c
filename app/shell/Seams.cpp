#include "shell/Seams.h"

#include <unistd.h>

#include <utility>

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include "base/AppPath.h"
#include "base/FileUtil.h"
#include "base/ProcessUtil.h"
#include "compat/Path.h"
#include "kestra/Kestra.h"
#include "lumbra/Lumbra.h"
#include "shell/MsgTip.h"
#include "shell/PasswordDlg.h"

namespace {

const ProgramFolders* g_folders = nullptr;

class PlatformMessageBox : public MessageBoxSeam {
 public:
  void MessageBox(QWidget* parent, const QString& text) override {
    QMessageBox::information(parent, QString(), text, QMessageBox::Ok);
  }
  int MessageTip(QWidget* parent, const QString& text, int type) override {
    CDlgMsgTip box(type, parent);
    box.SetTexts(text, QString());
    return box.exec();
  }
};

class PasswordDialog : public PasswordPromptSeam {
 public:
  int AskPassword(QWidget* parent) override {
    CDlgPassword dialog(parent);
    return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
  }
};

class PlatformFileChooser : public FileChooserSeam {
 public:
  std::string OpenFile(QWidget* parent, const QStringList& filters) override {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setNameFilters(filters);
    if (parent) dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first().toStdString();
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
  int MAP_TKDeleteTrack(int) override { return 0; }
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
  calls.KESTRA_OpenFile = ::KESTRA_OpenFile;
  calls.KESTRA_CloseFile = ::KESTRA_CloseFile;
  calls.KESTRA_Stop = ::KESTRA_Stop;
  calls.KESTRA_GetPlayTime = ::KESTRA_GetPlayTime;
  calls.KESTRA_GetPlayFullTime = ::KESTRA_GetPlayFullTime;
  calls.KESTRA_GetFileInfo = ::KESTRA_GetFileInfo;
  calls.KESTRA_PlaySound = ::KESTRA_PlaySound;
  calls.KESTRA_SetVolume = ::KESTRA_SetVolume;
  calls.KESTRA_CaptureJPEG = ::KESTRA_CaptureJPEG;
  calls.KESTRA_CaptureBMP = ::KESTRA_CaptureBMP;
  calls.KESTRA_SetPlayMode = ::KESTRA_SetPlayMode;
  calls.KESTRA_SetMosaics = ::KESTRA_SetMosaics;
  calls.KESTRA_UpdateMosaics = ::KESTRA_UpdateMosaics;
  calls.KESTRA_PlayOneFrame = ::KESTRA_PlayOneFrame;
  calls.KESTRA_OpenConvert = ::KESTRA_OpenConvert;
  calls.KESTRA_StartConvert = ::KESTRA_StartConvert;
  calls.KESTRA_StopConvert = ::KESTRA_StopConvert;
  calls.KESTRA_CloseConvert = ::KESTRA_CloseConvert;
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
  static PasswordDialog passwordPrompt;
  static PlatformFileChooser fileChooser;
  return Seams{&messageBox, &restart, &desktop, &map, &passwordPrompt, &fileChooser};
}

Seams& ProgramSeams() {
  static Seams seams = DesktopSeams();
  return seams;
}
