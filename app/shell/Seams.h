// The program's ways out of itself, each behind a small interface that tests replace: its folders,
// the calls into the libraries, the platform message box, the restart, the desktop's document opener
// and the map layer. Later parts of the program add theirs here. Everything is reached on the UI
// thread.
#pragma once

#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fennick/Fennick.h"
#include "kestra/Kestra.h"
#include "wendle/Wendle.h"
#include "zorvnet/ZorvNet.h"

class QPrinter;
class QString;
class QWidget;
struct NamedMutex;

// --- Folders ---

struct ProgramFolders {
  std::string app;          // the program folder (beside the executable), ending with '/'
  bool appWritable = true;  // false: files the program keeps beside itself go to the user data folder
};
// The running program's folders, worked out once: the executable's folder, probed for writing.
const ProgramFolders& GetProgramFolders();
// Points the program at other folders (tests); null goes back to the real ones. Returns the folders
// set before.
const ProgramFolders* SetProgramFolders(const ProgramFolders* folders);
// Where the program keeps `name` (a file or a folder ending with '/') that it writes beside itself:
// the program folder when it is writable, else the user data folder ($XDG_DATA_HOME/ostrel/).
std::string WritablePath(const std::string& name);

// --- Library calls ---

// A table entry of an engine export's type, without its noexcept, so tests can put plain functions in.
template <class F>
struct NoexceptStripped;
template <class R, class... A>
struct NoexceptStripped<R (*)(A...) noexcept> {
  using type = R (*)(A...);
};
template <class F>
using CallOf = typename NoexceptStripped<F>::type;

// Every call the shell makes into a library. The program's table holds the real functions; tests put
// recording or scripted ones in and restore the table afterwards.
struct LibraryCalls {
  int (*SInitGuidPlus)();
  NamedMutex* (*CreateNamedMutex)(const char* name);
  int (*KESTRA_Initialize)();
  int (*KESTRA_SetDDrawParam)(std::int32_t value);
  int (*KESTRA_SetVideoParam)(int showWatermark);
  // The playback wrappers' engine calls.
  CallOf<decltype(&::KESTRA_OpenFile)> KESTRA_OpenFile;
  CallOf<decltype(&::KESTRA_CloseFile)> KESTRA_CloseFile;
  CallOf<decltype(&::KESTRA_Stop)> KESTRA_Stop;
  CallOf<decltype(&::KESTRA_GetPlayTime)> KESTRA_GetPlayTime;
  CallOf<decltype(&::KESTRA_GetPlayFullTime)> KESTRA_GetPlayFullTime;
  CallOf<decltype(&::KESTRA_GetFileInfo)> KESTRA_GetFileInfo;
  CallOf<decltype(&::KESTRA_PlaySound)> KESTRA_PlaySound;
  CallOf<decltype(&::KESTRA_SetVolume)> KESTRA_SetVolume;
  CallOf<decltype(&::KESTRA_CaptureJPEG)> KESTRA_CaptureJPEG;
  CallOf<decltype(&::KESTRA_CaptureBMP)> KESTRA_CaptureBMP;
  CallOf<decltype(&::KESTRA_SetPlayMode)> KESTRA_SetPlayMode;
  CallOf<decltype(&::KESTRA_SetMosaics)> KESTRA_SetMosaics;
  CallOf<decltype(&::KESTRA_UpdateMosaics)> KESTRA_UpdateMosaics;
  CallOf<decltype(&::KESTRA_PlayOneFrame)> KESTRA_PlayOneFrame;
  CallOf<decltype(&::KESTRA_OpenConvert)> KESTRA_OpenConvert;
  CallOf<decltype(&::KESTRA_SetConvertCallBack)> KESTRA_SetConvertCallBack;
  CallOf<decltype(&::KESTRA_StartConvert)> KESTRA_StartConvert;
  CallOf<decltype(&::KESTRA_StopConvert)> KESTRA_StopConvert;
  CallOf<decltype(&::KESTRA_CloseConvert)> KESTRA_CloseConvert;
  // The GPS export: the engine's extraction and the track file it writes.
  CallOf<decltype(&::KESTRA_OpenGPSDataSeparation)> KESTRA_OpenGPSDataSeparation;
  CallOf<decltype(&::KESTRA_SetGPSDataMsgCallBack)> KESTRA_SetGPSDataMsgCallBack;
  CallOf<decltype(&::KESTRA_SetGPSDataFrameCallBack)> KESTRA_SetGPSDataFrameCallBack;
  CallOf<decltype(&::KESTRA_StartSeparation)> KESTRA_StartSeparation;
  CallOf<decltype(&::KESTRA_StopSeparation)> KESTRA_StopSeparation;
  CallOf<decltype(&::KESTRA_CloseSeparation)> KESTRA_CloseSeparation;
  decltype(&::FENNICK_OpenSave) FENNICK_OpenSave;
  decltype(&::FENNICK_InputGPSData) FENNICK_InputGPSData;
  decltype(&::FENNICK_CloseSave) FENNICK_CloseSave;
  // The video area's engine calls.
  CallOf<decltype(&::KESTRA_Play)> KESTRA_Play;
  CallOf<decltype(&::KESTRA_SetEndCallBack)> KESTRA_SetEndCallBack;
  CallOf<decltype(&::KESTRA_SetBFrameCallBack)> KESTRA_SetBFrameCallBack;
  CallOf<decltype(&::KESTRA_GetTerminalInfo)> KESTRA_GetTerminalInfo;
  CallOf<decltype(&::KESTRA_SetPlayRate)> KESTRA_SetPlayRate;
  CallOf<decltype(&::KESTRA_SetFrameMode)> KESTRA_SetFrameMode;
  CallOf<decltype(&::KESTRA_AdjustedWnd)> KESTRA_AdjustedWnd;
  // The offline information pass, on the recording browser's worker.
  CallOf<decltype(&::KESTRA_ReadInfoFrame)> KESTRA_ReadInfoFrame;
  // The video area's mouse: the mosaic under a right click, and panning a zoomed picture.
  CallOf<decltype(&::KESTRA_SetRClickPt)> KESTRA_SetRClickPt;
  CallOf<decltype(&::KESTRA_SetOffsetStart)> KESTRA_SetOffsetStart;
  CallOf<decltype(&::KESTRA_SetOffsetEnd)> KESTRA_SetOffsetEnd;
  // The recording browser's searches, called on its worker.
  CallOf<decltype(&::KESTRA_CheckFolder)> KESTRA_CheckFolder;
  CallOf<decltype(&::KESTRA_SearchDay)> KESTRA_SearchDay;
  CallOf<decltype(&::KESTRA_SearchFile)> KESTRA_SearchFile;
  CallOf<decltype(&::KESTRA_SearchEvent)> KESTRA_SearchEvent;
  // The control bar's engine calls.
  CallOf<decltype(&::KESTRA_SetPlayTime)> KESTRA_SetPlayTime;
  CallOf<decltype(&::KESTRA_Pause)> KESTRA_Pause;
  CallOf<decltype(&::KESTRA_IsPause)> KESTRA_IsPause;
  CallOf<decltype(&::KESTRA_StopSound)> KESTRA_StopSound;
  CallOf<decltype(&::KESTRA_SetMirrorMode)> KESTRA_SetMirrorMode;
  CallOf<decltype(&::KESTRA_SetZoom)> KESTRA_SetZoom;
  CallOf<decltype(&::KESTRA_SplitScreen)> KESTRA_SplitScreen;
  CallOf<decltype(&::KESTRA_SetSplitScreenSound)> KESTRA_SetSplitScreenSound;
  // The device search's LAN search.
  CallOf<decltype(&::ZORVNET_SetSearchCallBack)> ZORVNET_SetSearchCallBack;
  CallOf<decltype(&::ZORVNET_StartSearchDevice)> ZORVNET_StartSearchDevice;
  CallOf<decltype(&::ZORVNET_StopSearchDevice)> ZORVNET_StopSearchDevice;
};
LibraryCalls& Libraries();
// The real functions.
LibraryCalls RealLibraries();

// --- Seams ---

class MessageBoxSeam {
 public:
  virtual ~MessageBoxSeam() = default;
  // The platform's plain message box with an OK button, modal over `parent`.
  virtual void MessageBox(QWidget* parent, const QString& text) = 0;
  // The program's own message box of a MessageTipType, modal over `parent`: its answer (IDOK ...).
  virtual int MessageTip(QWidget* parent, const QString& text, int type) = 0;
  // The platform's message box with a warning icon and Yes and No, modal over `parent`: IDYES or IDNO.
  // A box that cannot ask declines.
  virtual int WarningYesNo(QWidget* parent, const QString& text);
};

class PasswordPromptSeam {
 public:
  virtual ~PasswordPromptSeam() = default;
  // Asks for a recording's password, modal over `parent`: 1 (OK) once the settings keep what was
  // typed, else 2.
  virtual int AskPassword(QWidget* parent) = 0;
};

class FileChooserSeam {
 public:
  virtual ~FileChooserSeam() = default;
  // An existing file the user picked with one of the filters ("Name (pattern)"); empty when cancelled.
  virtual std::string OpenFile(QWidget* parent, const QStringList& filters) = 0;
  // A file to write, proposed as `name` in the current folder with the filters ("Name (pattern)",
  // separated by ";;"), the first one chosen. Its name ends in a filter's extension: a typed one that names a
  // filter's type stands (in any letter case, "jpeg" for "jpg"), any other name takes the chosen filter's
  // after it (`suffix` for the first). The user confirms overwriting that file. Empty when cancelled.
  virtual std::string SaveFile(QWidget* parent, const std::string& name, const QString& filter,
                               const QString& suffix) = 0;
};

class PrintDialogSeam {
 public:
  virtual ~PrintDialogSeam() = default;
  // Runs the print dialog with its default options, modal over `parent`: the printer it set up, at 600
  // dots per inch, or null when the user cancelled.
  virtual std::unique_ptr<QPrinter> RunPrintDialog(QWidget* parent) = 0;
};

class FolderChooserSeam {
 public:
  virtual ~FolderChooserSeam() = default;
  // A folder the user picked under the title, starting at `start` (none when empty), modal over
  // `parent`; empty when cancelled.
  virtual std::string ChooseFolder(QWidget* parent, const QString& title, const std::string& start) = 0;
};

class RestartSeam {
 public:
  virtual ~RestartSeam() = default;
  // Starts the program again, without arguments; the result is not checked.
  virtual void Restart() = 0;
};

class DesktopSeam {
 public:
  virtual ~DesktopSeam() = default;
  // Opens a document with the desktop's application for it (never through a shell).
  virtual void OpenDocument(const std::string& path) = 0;
  // Asks the file manager to show the file selected in its folder; where none answers, the folder is
  // opened instead.
  virtual void ShowItem(const std::string& path);
};

// Every call into the map library (libwendle), with its arguments as the library takes them; the
// program's layer calls the library, tests record.
class MapLayer {
 public:
  virtual ~MapLayer() = default;
  virtual int MAP_Initialize() = 0;
  virtual int MAP_InitLangague(const std::string& languageFileName) = 0;
  virtual int MAP_UnInitialize() = 0;
  virtual int MAP_InitMap(int mapType, QWidget* parent, int reserved1, const char16_t* longitude,
                          const char16_t* latitude, int reserved2, const char16_t* style, int reserved3,
                          const char16_t* mapTypeList, HMAPVIEW* map) = 0;
  virtual int MAP_FreeMap(HMAPVIEW map) = 0;
  virtual int MAP_MoveWnd(HMAPVIEW map) = 0;
  virtual int MAP_IsLoadComplete(HMAPVIEW map) = 0;
  virtual int MAP_SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude, int reserved1,
                            int reserved2) = 0;
  virtual int MAP_SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback) = 0;
  virtual int MAP_InsertVehicle(HMAPVIEW map, int vehicle) = 0;
  virtual int MAP_SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name) = 0;
  virtual int MAP_UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude, const char16_t* latitude,
                                int sector, int reserved1, const char16_t* speed, const char16_t* reserved2,
                                const char16_t* popupHtml) = 0;
  virtual int MAP_SelectVehicle(HMAPVIEW map, int vehicle) = 0;
  virtual int MAP_TKInsertTrack(HMAPVIEW map, int* trackId) = 0;
  virtual int MAP_TKPushPoint(int trackId, const char16_t* longitude, const char16_t* latitude) = 0;
  virtual int MAP_TKDrawPoint(int trackId) = 0;
  virtual int MAP_TKDeleteTrack(int trackId) = 0;
  virtual int MAP_ConvertGps(int fromSystem, double longitude, double latitude, int toSystem,
                             double* outLongitude, double* outLatitude) = 0;
  virtual int MAP_FixGps(double longitude, double latitude, double* outLongitude, double* outLatitude) = 0;
};

struct Seams {
  MessageBoxSeam* messageBox;
  RestartSeam* restart;
  DesktopSeam* desktop;
  MapLayer* map;
  PasswordPromptSeam* passwordPrompt;
  FileChooserSeam* fileChooser;
  PrintDialogSeam* printDialog;
  FolderChooserSeam* folderChooser;
};
Seams& ProgramSeams();
// The desktop's own implementations.
Seams DesktopSeams();

// --- The session's end ---

// Set once the desktop session has asked the program to end (SIGTERM, SIGINT, SIGHUP); only tests clear
// it. From then on the desktop's dialogs answer at once as the user's cancel would (no, nothing chosen, no
// password) instead of asking: nobody is left to answer.
void SetProgramEnding(bool ending);
bool ProgramEnding();

// A job that writes a file (an export) enters, under a key of its own, what completes its file without the
// windows; it leaves once its file is complete. When the process exits with jobs entered, the X server gone
// (Qt then ends the process with exit) rather than the main window closed, each one's file is completed at
// that exit instead of being left without its end. Only the calls entered run then, not the windows' code.
void FinishFileAtExit(const void* key, std::function<void()> finish);
void ForgetFileAtExit(const void* key);
