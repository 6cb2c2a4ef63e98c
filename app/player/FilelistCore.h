// The recording browser's pane without its window: one per list (the recordings, the exported files).
// Its worker runs every search of the chosen folder through the engine and the information pass over
// what it listed; the UI thread keeps the controls' model (day box, date picker, folder edit, buttons
// and the rows) that the pane's window shows.
//
// The worker owns the found-group store, the day list with its sorted texts, the pending rows and the
// last searched folder. Everything it changes for the UI thread goes, in order, through the program's
// queue; it never writes a record it has posted. The UI thread writes the folder path and the selected
// day under the pane's lock, and reads the store (Apply Filter) under it only while no search runs.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/MutexLock.h"
#include "base/ThreadBase.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"
#include "shell/Seams.h"

class QWidget;

// Controls of the pane's template whose state the core keeps.
inline constexpr int kCtlFileRows = 1015;
inline constexpr int kCtlFolderEdit = 1047;
inline constexpr int kCtlBrowse = 1019;
inline constexpr int kCtlDayBox = 1013;
inline constexpr int kCtlApplyFilter = 1025;
inline constexpr int kCtlFilterDate = 1027;

inline constexpr int kFilelistSlots = 9;
inline constexpr COLORREF kRowWhite = 0xFFFFFF;

// A list row: one file of a group. The rows of a group are consecutive and share its record.
struct FilelistRow {
  std::shared_ptr<FoundFileRecord> record;
  int fileIndex = 0;  // within its group
  std::array<QString, 6> texts;
  COLORREF colour = kRowWhite;
};

// The filter controls as the UI thread reads them; every field of a picker without a valid value is -1.
struct FilelistFilter {
  int year = -1, month = -1, day = -1;
  int beginHour = 0, beginMinute = 0, beginSecond = 0;
  int endHour = 23, endMinute = 59, endSecond = 59;
  int type = 2;     // the type box's value: 2 every type
  int camera = -1;  // the camera box's value: -1 every camera
};

// A date picker's value: a date at 00:00:00, or none when the text named no real date.
struct PickedDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const PickedDate&) const = default;
};

// What the pane reaches outside itself; fixed before Start.
struct FilelistLinks {
  MsgWindow mainWindow = nullptr;
  // Takes kMsgTimelineRows (the channel timeline).
  MsgWindow timeline = nullptr;
  // The track-time page: WM_DAY_SELECTED goes to its window, the two calls run on the UI thread.
  MsgWindow trackTime = nullptr;
  std::function<void(std::vector<DayRecord>)> setDays;
  std::function<void(const FoundFileRecord&)> addRecordDay;
  // The information pass over one group, on the worker: the GPS flag; the TerminalInfo is filled.
  std::function<int(const FoundFileRecord&, TerminalInfo*)> readInfoFrames;
  // How long the worker waits for the stop between turns; tests that run many searches shorten it.
  int turnMs = 50;
  // Told on the UI thread after the controls' model changed ("days", "date", "rows", "buttons", "edit").
  std::function<void(const char* what)> changed;
};

class CFilelistCore : private CThreadBase {
 public:
  // exported 0: the recordings list; 1: the exported-files list.
  CFilelistCore(int exported, FilelistLinks links);
  // Stops and cancels the worker and waits for it before anything it uses goes.
  ~CFilelistCore() override;

  // Copies the engine's search calls and the plug-in name, takes the remembered folder (recordings:
  // the last folder; exported files: the last export folder) and starts the worker, which searches it.
  void Start();
  // The pane in the program's queue: takes WM_SELECT_DAY.
  MsgWindow Handle() const { return receiver_.Handle(); }

  // --- UI thread ---
  // Browse and File > Open: the worker searches it within 50 ms when it is not the last one.
  void SetFolderPath(const std::string& path);
  // Stop while a search runs; else the folder chooser, starting at the last searched folder.
  void OnBrowse(QWidget* owner);
  void OnDaySelChange(int index);
  // WM_SELECT_DAY: nothing while busy.
  void OnSelectDay(int year, int month, int day);
  void OnApplyFilter(const FilelistFilter& filter);
  void OnRefresh();

  bool IsBusy() const { return busy_.load(); }
  int Exported() const { return exported_; }
  const std::vector<std::string>& DayTexts() const { return ui_.dayTexts; }
  int DaySelection() const { return ui_.daySel; }
  std::optional<PickedDate> FilterDate() const { return ui_.date; }
  const std::string& FolderText() const { return ui_.folderText; }
  bool IsEnabled(int control) const;
  int BrowseCaption() const { return ui_.browseCaption; }  // a text id
  const std::vector<FilelistRow>& Rows() const { return ui_.rows; }
  int ChannelHint() const { return hint_.load(); }
  // The group's file index of a row; -1 for a row without record.
  int GetFileIndexInGroup(int row) const;
  int PlayingRow(int channel) const { return ui_.playing[channel]; }

 private:
  struct Pending {
    int row;
    FoundFileRecord copy;                    // the worker's own
    std::shared_ptr<FoundFileRecord> shown;  // the rows' record: written on the UI thread only
  };
  struct UiState {
    std::vector<std::string> dayTexts;
    int daySel = -1;
    std::optional<PickedDate> date;
    std::string folderText;
    std::string lastFolder;  // as the worker last searched it
    bool browseEnabled = true, dayBoxEnabled = true, filterEnabled = true;
    int browseCaption = 0;
    std::vector<FilelistRow> rows;
    std::array<int, kFilelistSlots> playing{}, previous{}, next{};
    std::array<std::int64_t, kFilelistSlots> previousEnd{}, nextStart{};
  };

  DWORD Run() override;

  // Worker.
  void SearchDaySelected();
  void OpenFolder(const std::string& path);
  void SearchFolder(std::string path);
  void BeginSearch();
  void EndSearch();
  void ClearList();
  void AddGroupRows(FoundFileRecord record);
  void AddDayText(const std::string& text, int* index);
  void SelectDay(int index);
  void RaiseHint(const FoundFileRecord& record);
  static void CALLBACK OnSearchDay(DayRecord* day, void* user);
  static void CALLBACK OnSearchFile(FileGroupInfo* group, void* user);
  static void CALLBACK OnSearchEvent(EventRecord* event, void* user);
  void SearchDayFolder(const std::string& folder);
  // Runs on the UI thread in order with every other message of the worker.
  void PostToUi(std::function<void()> work);
  std::intptr_t SendToMain(std::uint32_t number);

  // UI thread.
  std::intptr_t OnMessage(Message& message);
  void AppendRows(const std::shared_ptr<FoundFileRecord>& record, const std::vector<std::string>& remarks);
  void RemoveRows();
  void ShowDaySelection(int index);
  void Changed(const char* what);
  // Stores the folder as this list's last one: LAST_FOLDER, or LAST_AVI_FOLDER for the exported files.
  void StoreLastFolder(const std::string& path);

  const int exported_;
  const FilelistLinks links_;
  CMutexLock lock_;

  // Under lock_.
  std::string folderPath_;
  int selectedDay_ = -1;
  std::vector<FoundFileRecord> store_;  // sorted by start second, arrival order within one
  std::vector<DayRecord> days_;

  // Worker only.
  LibraryCalls calls_{};
  std::string pluginName_;
  std::vector<std::string> dayTexts_;
  std::vector<Pending> pending_;
  std::string lastFolder_;
  int lastSearchedDay_ = -1;
  int phase_ = 0;
  int folderDays_ = 0;
  int chosenDate_ = 0;
  int rowCount_ = 0;
  int timelineRows_ = 4;

  std::atomic<int> hint_{4};
  std::atomic<int> busy_{0};
  std::atomic<int> cancel_{0};
  std::atomic<int> stop_{0};
  std::atomic<int> refresh_{0};
  std::stop_source stopSends_;

  UiState ui_;
  MessageReceiver receiver_;
};

// The remark of an exported file: the first 64 bytes of "<path>.txt" as UTF-8 (recorder text that is
// not UTF-8 is GBK), cut to a whole character; empty when the file does not open.
std::string ReadFileRemark(const std::string& path);
