#include "shell/Seams.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <QAbstractItemView>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include "base/AppPath.h"
#include "base/FileUtil.h"
#include "base/ProcessUtil.h"
#include "compat/CodePage.h"
#include "compat/Path.h"
#include "kestra/Kestra.h"
#include "lumbra/Lumbra.h"
#include "shell/MsgTip.h"
#include "shell/PasswordDlg.h"

namespace {

const ProgramFolders* g_folders = nullptr;
bool g_ending = false;

// The texts name files and folders, which may hold '<' or '&': shown as written, never as markup.
int RunBox(QMessageBox::Icon icon, QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, QString(), text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

class PlatformMessageBox : public MessageBoxSeam {
 public:
  void MessageBox(QWidget* parent, const QString& text) override {
    if (ProgramEnding()) return;
    RunBox(QMessageBox::Information, parent, text, QMessageBox::Ok);
  }
  int WarningYesNo(QWidget* parent, const QString& text) override {
    if (ProgramEnding()) return IDNO;
    return RunBox(QMessageBox::Warning, parent, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
               ? IDYES
               : IDNO;
  }
  int MessageTip(QWidget* parent, const QString& text, int type) override {
    if (ProgramEnding()) return IDCANCEL;
    CDlgMsgTip box(type, parent);
    box.SetTexts(text, QString());
    return box.exec();
  }
};

class PasswordDialog : public PasswordPromptSeam {
 public:
  int AskPassword(QWidget* parent) override {
    if (ProgramEnding()) return IDCANCEL;
    CDlgPassword dialog(parent);
    return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
  }
};

// The extension of a name filter's first pattern: "bmp" of "BMP File(*.bmp)"; empty when it gives none.
QString FilterExtension(const QString& filter) {
  static const QRegularExpression pattern(QStringLiteral(R"(\(\s*\*\.([^\s;)]+))"));
  const QRegularExpressionMatch match = pattern.match(filter);
  return match.hasMatch() ? match.captured(1) : QString();
}

// Whether a name's extension names the type of a filter's extension: in any letter case, and "jpeg" as "jpg".
bool NamesType(const QString& extension, const QString& typeExtension) {
  const auto type = [](const QString& e) {
    const QString lower = e.toLower();
    return lower == QLatin1String("jpeg") ? QStringLiteral("jpg") : lower;
  };
  return !typeExtension.isEmpty() && type(extension) == type(typeExtension);
}

// A save dialog whose file always ends in the extension of one of its types: a typed one that names a type
// stands ("snap.JPG", "snap.jpeg"), any other name takes the chosen type's after it ("truck 12.5 km" gives
// "truck 12.5 km.jpg", "snap." gives "snap.jpg"), rather than making a file of no type the program can write.
// The name is put where QFileDialog's own accept reads it, the name field, however the dialog was confirmed:
// selectFile leaves a field that has the keyboard focus as typed, as it has after Enter. Its overwrite question
// is then about the file written, and a No leaves the dialog open.
class SaveDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  void accept() override {
    // A typed folder opens, as QFileDialog opens one whose name has a dot itself: its default suffix would
    // make "shots" the file "shots.jpg", as it judges the name against the process's working folder.
    if (const QString folder = TypedFolder(); !folder.isEmpty()) {
      setDirectory(folder);
      return;
    }
    const QStringList files = selectedFiles();
    if (files.size() == 1 && !QFileInfo(files.front()).isDir()) {
      const QString file = WithTypeExtension(files.front());
      if (file != files.front()) TakeName(file);
    }
    QFileDialog::accept();
  }

 private:
  QString WithTypeExtension(const QString& file) const {
    const QString extension = QFileInfo(file).suffix();
    const QStringList filters = nameFilters();
    const bool known = std::any_of(filters.begin(), filters.end(), [&](const QString& filter) {
      return NamesType(extension, FilterExtension(filter));
    });
    const QString chosen = FilterExtension(selectedNameFilter());
    if (known || chosen.isEmpty()) return file;
    return file.endsWith(QLatin1Char('.')) ? file + chosen : file + QLatin1Char('.') + chosen;
  }
  QString TypedFolder() const {
    const auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name || name->text().isEmpty()) return {};
    const QFileInfo typed(QDir(directory()).filePath(name->text()));
    return typed.isDir() ? typed.absoluteFilePath() : QString();
  }
  // A file picked in the list is read before the name field: the pick goes.
  void TakeName(const QString& file) {
    auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* list = findChild<QAbstractItemView*>(QStringLiteral("listView"));
    if (!name || !list) return;
    list->selectionModel()->clearSelection();
    const QFileInfo info(file);
    name->setText(info.absolutePath() == directory().absolutePath() ? info.fileName() : file);
  }
};

class PlatformFileChooser : public FileChooserSeam {
 public:
  std::string OpenFile(QWidget* parent, const QStringList& filters) override {
    if (ProgramEnding()) return {};
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setNameFilters(filters);
    if (parent) dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first().toStdString();
  }
  std::string SaveFile(QWidget* parent, const std::string& name, const QString& filter,
                       const QString& suffix) override {
    if (ProgramEnding()) return {};
    SaveDialog dialog(parent);
    // The name rule lives in this dialog's accept, which a desktop's own dialog would never call.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(suffix);
    // A name typed without an extension takes the one of the type chosen, as the desktop's own save dialogs
    // do; set as the type changes, so the overwrite question is about the name that is written.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog](const QString& chosen) { dialog.setDefaultSuffix(FilterExtension(chosen)); });
    dialog.selectFile(QString::fromStdString(name));
    if (parent) dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first().toStdString();
  }
};

class PlatformPrintDialog : public PrintDialogSeam {
 public:
  std::unique_ptr<QPrinter> RunPrintDialog(QWidget* parent) override {
    if (ProgramEnding()) return nullptr;
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setResolution(600);
    QPrintDialog dialog(printer.get(), parent);
    // All pages, without page numbers, a selection or printing to a file.
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
    if (parent) dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    return printer;
  }
};

class PlatformFolderChooser : public FolderChooserSeam {
 public:
  std::string ChooseFolder(QWidget* parent, const QString& title, const std::string& start) override {
    if (ProgramEnding()) return {};
    QFileDialog dialog(parent, title, QString::fromStdString(start));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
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
  static constexpr int kShowItemTimeoutMs = 3000;
  // The freedesktop file-manager interface, which any file manager of the session may offer.
  void ShowItem(const std::string& path) override {
    const QString name = QStringLiteral("org.freedesktop.FileManager1");
    QDBusInterface manager(name, QStringLiteral("/org/freedesktop/FileManager1"), name);
    if (manager.isValid()) {
      manager.setTimeout(kShowItemTimeoutMs);
      const QStringList items{QUrl::fromLocalFile(QString::fromStdString(path)).toString()};
      const QDBusMessage answer = manager.call(QStringLiteral("ShowItems"), items, QString());
      if (answer.type() == QDBusMessage::ReplyMessage) return;
    }
    DesktopSeam::ShowItem(path);
  }
};

class WendleLayer : public MapLayer {
 public:
  int MAP_Initialize() override { return ::MAP_Initialize(); }
  int MAP_InitLangague(const std::string& languageFileName) override {
    return ::MAP_InitLangague(compat::Utf8ToUtf16(languageFileName).c_str());
  }
  int MAP_UnInitialize() override { return ::MAP_UnInitialize(); }
  int MAP_InitMap(int mapType, QWidget* parent, int reserved1, const char16_t* longitude, const char16_t* latitude,
                  int reserved2, const char16_t* style, int reserved3, const char16_t* mapTypeList,
                  HMAPVIEW* map) override {
    return ::MAP_InitMap(mapType, parent, reserved1, longitude, latitude, reserved2, style, reserved3, mapTypeList,
                         map);
  }
  int MAP_FreeMap(HMAPVIEW map) override { return ::MAP_FreeMap(map); }
  int MAP_MoveWnd(HMAPVIEW map) override { return ::MAP_MoveWnd(map); }
  int MAP_IsLoadComplete(HMAPVIEW map) override { return ::MAP_IsLoadComplete(map); }
  int MAP_SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude, int reserved1,
                    int reserved2) override {
    return ::MAP_SetCenter(map, longitude, latitude, reserved1, reserved2);
  }
  int MAP_SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback) override {
    return ::MAP_SetMapMarkerCB(map, user, callback);
  }
  int MAP_InsertVehicle(HMAPVIEW map, int vehicle) override { return ::MAP_InsertVehicle(map, vehicle); }
  int MAP_SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name) override {
    return ::MAP_SetVehicleName(map, vehicle, name);
  }
  int MAP_UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude, const char16_t* latitude, int sector,
                        int reserved1, const char16_t* speed, const char16_t* reserved2,
                        const char16_t* popupHtml) override {
    return ::MAP_UpdateVehicle(map, vehicle, longitude, latitude, sector, reserved1, speed, reserved2, popupHtml);
  }
  int MAP_SelectVehicle(HMAPVIEW map, int vehicle) override { return ::MAP_SelectVehicle(map, vehicle); }
  int MAP_TKInsertTrack(HMAPVIEW map, int* trackId) override { return ::MAP_TKInsertTrack(map, trackId); }
  int MAP_TKPushPoint(int trackId, const char16_t* longitude, const char16_t* latitude) override {
    return ::MAP_TKPushPoint(trackId, longitude, latitude);
  }
  int MAP_TKDrawPoint(int trackId) override { return ::MAP_TKDrawPoint(trackId); }
  int MAP_TKDeleteTrack(int trackId) override { return ::MAP_TKDeleteTrack(trackId); }
  int MAP_ConvertGps(int fromSystem, double longitude, double latitude, int toSystem, double* outLongitude,
                     double* outLatitude) override {
    return ::MAP_ConvertGps(fromSystem, longitude, latitude, toSystem, outLongitude, outLatitude);
  }
  int MAP_FixGps(double longitude, double latitude, double* outLongitude, double* outLatitude) override {
    return ::MAP_FixGps(longitude, latitude, outLongitude, outLatitude);
  }
};

}  // namespace

int MessageBoxSeam::WarningYesNo(QWidget*, const QString&) { return IDNO; }

void DesktopSeam::ShowItem(const std::string& path) { OpenDocument(compat::DirName(path)); }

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
  calls.KESTRA_SetConvertCallBack = ::KESTRA_SetConvertCallBack;
  calls.KESTRA_StartConvert = ::KESTRA_StartConvert;
  calls.KESTRA_StopConvert = ::KESTRA_StopConvert;
  calls.KESTRA_CloseConvert = ::KESTRA_CloseConvert;
  calls.KESTRA_OpenGPSDataSeparation = ::KESTRA_OpenGPSDataSeparation;
  calls.KESTRA_SetGPSDataMsgCallBack = ::KESTRA_SetGPSDataMsgCallBack;
  calls.KESTRA_SetGPSDataFrameCallBack = ::KESTRA_SetGPSDataFrameCallBack;
  calls.KESTRA_StartSeparation = ::KESTRA_StartSeparation;
  calls.KESTRA_StopSeparation = ::KESTRA_StopSeparation;
  calls.KESTRA_CloseSeparation = ::KESTRA_CloseSeparation;
  calls.FENNICK_OpenSave = ::FENNICK_OpenSave;
  calls.FENNICK_InputGPSData = ::FENNICK_InputGPSData;
  calls.FENNICK_CloseSave = ::FENNICK_CloseSave;
  calls.KESTRA_Play = ::KESTRA_Play;
  calls.KESTRA_SetEndCallBack = ::KESTRA_SetEndCallBack;
  calls.KESTRA_SetBFrameCallBack = ::KESTRA_SetBFrameCallBack;
  calls.KESTRA_GetTerminalInfo = ::KESTRA_GetTerminalInfo;
  calls.KESTRA_SetPlayRate = ::KESTRA_SetPlayRate;
  calls.KESTRA_SetFrameMode = ::KESTRA_SetFrameMode;
  calls.KESTRA_AdjustedWnd = ::KESTRA_AdjustedWnd;
  calls.KESTRA_ReadInfoFrame = ::KESTRA_ReadInfoFrame;
  calls.KESTRA_SetRClickPt = ::KESTRA_SetRClickPt;
  calls.KESTRA_SetOffsetStart = ::KESTRA_SetOffsetStart;
  calls.KESTRA_SetOffsetEnd = ::KESTRA_SetOffsetEnd;
  calls.KESTRA_CheckFolder = ::KESTRA_CheckFolder;
  calls.KESTRA_SearchDay = ::KESTRA_SearchDay;
  calls.KESTRA_SearchFile = ::KESTRA_SearchFile;
  calls.KESTRA_SearchEvent = ::KESTRA_SearchEvent;
  calls.KESTRA_SetPlayTime = ::KESTRA_SetPlayTime;
  calls.KESTRA_Pause = ::KESTRA_Pause;
  calls.KESTRA_IsPause = ::KESTRA_IsPause;
  calls.KESTRA_StopSound = ::KESTRA_StopSound;
  calls.KESTRA_SetMirrorMode = ::KESTRA_SetMirrorMode;
  calls.KESTRA_SetZoom = ::KESTRA_SetZoom;
  calls.KESTRA_SplitScreen = ::KESTRA_SplitScreen;
  calls.KESTRA_SetSplitScreenSound = ::KESTRA_SetSplitScreenSound;
  calls.ZORVNET_SetSearchCallBack = ::ZORVNET_SetSearchCallBack;
  calls.ZORVNET_StartSearchDevice = ::ZORVNET_StartSearchDevice;
  calls.ZORVNET_StopSearchDevice = ::ZORVNET_StopSearchDevice;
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
  static WendleLayer map;
  static PasswordDialog passwordPrompt;
  static PlatformFileChooser fileChooser;
  static PlatformPrintDialog printDialog;
  static PlatformFolderChooser folderChooser;
  return Seams{&messageBox, &restart, &desktop, &map, &passwordPrompt, &fileChooser, &printDialog, &folderChooser};
}

Seams& ProgramSeams() {
  static Seams seams = DesktopSeams();
  return seams;
}

void SetProgramEnding(bool ending) { g_ending = ending; }
bool ProgramEnding() { return g_ending; }

namespace {

struct FileJobs {
  std::mutex lock;
  std::map<const void*, std::function<void()>> finishes;
};

// Never destroyed: the exit that runs the completions may come while static objects are being destroyed.
FileJobs& FilesAtExit() {
  static FileJobs* jobs = new FileJobs;
  return *jobs;
}

// Each entered job's completion, once.
extern "C" void FinishFilesAtExit() {
  std::map<const void*, std::function<void()>> finishes;
  {
    FileJobs& jobs = FilesAtExit();
    std::lock_guard<std::mutex> hold(jobs.lock);
    finishes.swap(jobs.finishes);
  }
  for (auto& [key, finish] : finishes) finish();
}

}  // namespace

void FinishFileAtExit(const void* key, std::function<void()> finish) {
  // Entered at the first job, after what that job's engine calls rely on has been made: the exit runs its
  // handlers in the reverse order, so this one comes before those objects go.
  static std::once_flag entered;
  std::call_once(entered, [] { std::atexit(&FinishFilesAtExit); });
  FileJobs& jobs = FilesAtExit();
  std::lock_guard<std::mutex> hold(jobs.lock);
  jobs.finishes[key] = std::move(finish);
}

void ForgetFileAtExit(const void* key) {
  FileJobs& jobs = FilesAtExit();
  std::lock_guard<std::mutex> hold(jobs.lock);
  jobs.finishes.erase(key);
}
