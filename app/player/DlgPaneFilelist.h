// One list of the recording browser as a window: the found files as rows, the folder and its Browse
// (Stop while a search runs), the day box and the filter, over the core that searches on its worker.
// Its context menu plays a row, opens the list's own export dialog, copies a row's GPS track or searches
// the folder again. The playing messages it takes go on to the playing operations.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "player/FilelistCore.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"

class CDlgConvert;
class CDlgPaneTrackInfo;
class CDlgPaneFilelist;
class CLXListCtrl;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimeEdit;

inline constexpr int kTemplateFilelist = 132;
inline constexpr int kCtlTypeBox = 1024;
inline constexpr int kCtlCameraBox = 1035;
inline constexpr int kCtlBeginTime = 1026;
inline constexpr int kCtlEndTime = 1032;
inline constexpr int kCtlFileGroup = 1028;
inline constexpr int kCtlFilterGroup = 1029;
inline constexpr int kCtlLocationLabel = 1020;
inline constexpr int kCtlTypeLabel = 1022;
inline constexpr int kCtlSubFolderLabel = 1083;
inline constexpr int kCtlDateLabel = 1054;
inline constexpr int kCtlUnitLabel = 1084;
inline constexpr int kCtlCameraLabel = 1085;
inline constexpr int kCtlBeginLabel = 1030;
inline constexpr int kCtlEndLabel = 1031;

// The context menu's commands.
inline constexpr int kCmdFilePlay = 32797;
inline constexpr int kCmdFileBackup = 32798;
inline constexpr int kCmdFileRefresh = 32800;
inline constexpr int kCmdFileGpsTxt = 32804;
inline constexpr int kCmdFileGpsKml = 32805;

// What Play and the list's playing messages reach: the operations that turn a choice into groups and
// follow the play time. The list becomes the current list after OnPlay and OnPlayAtTime, so that the
// close of the shown group they begin with still clears the list that played it.
class FilelistPlaying {
 public:
  virtual ~FilelistPlaying() = default;
  virtual void PlayRow(CDlgPaneFilelist&) {}                           // WM_PLAY_SELECTED
  virtual void OnPlay(CDlgPaneFilelist&, int /*row*/) {}               // Play, a row's double click
  virtual void OnPlayAtTime(CDlgPaneFilelist&, std::int64_t /*time*/) {}  // WM_PLAY_AT_TIME
  virtual void OnChannelEnded(CDlgPaneFilelist&, int /*channel*/) {}   // WM_CHANNEL_ENDED
  virtual void OnNextGroup(CDlgPaneFilelist&) {}                       // WM_NEXT_GROUP
  virtual void OnPrevGroup(CDlgPaneFilelist&) {}                       // WM_PREV_GROUP
  virtual void RepaintHighlights(CDlgPaneFilelist&) {}                 // WM_CLEAR_HIGHLIGHT
  virtual void ClearHighlights(CDlgPaneFilelist&) {}
  virtual void ContinueAtTime(CDlgPaneFilelist&, std::int64_t /*time*/, int /*forward*/) {}
  virtual bool HasMoreToPlay(CDlgPaneFilelist&, int /*forward*/) { return false; }
};

// What a list reaches outside itself, given by the navigation pane.
struct FilelistPaneLinks {
  MsgWindow owner = nullptr;  // takes WM_OPEN_FILE_GROUP
  // The curves and the time page the searches feed; none without a track-information pane.
  CDlgPaneTrackInfo* trackInfo = nullptr;
  // None: the list plays its rows itself.
  FilelistPlaying* playing = nullptr;
  // Selects the navigation pane's map tab and shows its page.
  std::function<void()> showMapTab;
  int turnMs = 50;
};

class CDlgPaneFilelist : public QWidget, public RecordingList {
 public:
  // exported 0: the recordings list; 1: the exported-files list. Made in the order of initialisation:
  // the hidden export dialog, the boxes, the texts; then the worker searches the remembered folder.
  CDlgPaneFilelist(QWidget* parent, PaneHost& host, int exported, FilelistPaneLinks links);
  // Stops the worker before anything it reaches goes; the list stops being the current one.
  ~CDlgPaneFilelist() override;

  // The list that last played something (the recordings list from its start); null when it went.
  static CDlgPaneFilelist* Current();
  void MakeCurrent();

  MsgWindow Handle() override { return receiver_.Handle(); }
  void ClearHighlights() override { playing_->ClearHighlights(*this); }
  void ContinueAtTime(std::int64_t time, int forward) override { playing_->ContinueAtTime(*this, time, forward); }
  bool HasMoreToPlay(int forward) override { return playing_->HasMoreToPlay(*this, forward); }

  // Browse: Stop while a search runs, else the folder chooser; the worker searches a new choice.
  void OnBrowse();
  void OnApplyFilter();
  // Play, a row's double click: the row plays in step and the list becomes the current one.
  void OnPlay(int row);
  // The context menu of a click on `row` (-1: below the last row), built but not shown.
  std::unique_ptr<QMenu> ContextMenu(int row);
  void OnBackup();
  void OnCopyGpsKml() { CopyGps(kGpsTrackKml); }
  void OnCopyGpsTxt() { CopyGps(kGpsTrackText); }
  void OnRefresh() { core_->OnRefresh(); }

  // The height the pane takes in a scroll view `view` pixels high: none of its own where the view holds
  // the browse and filter rows and room for the list's column heads, three rows and scroll bar; else
  // those rows and a list as tall as the view, which fills the view when scrolled to.
  int HeightForView(int view) const;
  // The navigation pane selects its map tab and shows the map page.
  void ShowMapTab();
  // Where WM_OPEN_FILE_GROUP goes: the navigation pane.
  MsgWindow Owner() const { return owner_; }
  PaneHost& Host() const { return host_; }
  int Exported() const { return exported_; }

  bool IsBusy() const { return core_->IsBusy(); }
  CFilelistCore& Core() { return *core_; }
  CLXListCtrl* List() const { return m_list; }
  CDlgConvert* ExportDialog() const { return m_convert.get(); }
  // The first selected row, -1 for none.
  int SelectedRow() const;

  // Where the copy of a row's GPS track goes (ExportGpsData); tests record it.
  using GpsExporter = void (*)(const FileGroupInfo*, QWidget*, int);
  void SetGpsExporter(GpsExporter exporter) { gpsExporter_ = exporter; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  static constexpr int kGpsTrackKml = 2;
  static constexpr int kGpsTrackText = 4;

  QWidget* Control(int id) const;
  // Play on the menu: the first selected row.
  void PlaySelected();
  void InitList();
  void InitCombos();
  void InitTexts();
  std::intptr_t WindowProc(Message& message);
  // The core's model changed: the controls follow it.
  void Show(const char* what);
  void ShowRows();
  void CopyGps(int type);

  PaneHost& host_;
  const int exported_;
  FilelistPlaying* playing_ = nullptr;
  // Plays the core's rows when the links give no operations; goes after the messages and the core.
  std::unique_ptr<FilelistPlaying> ownPlaying_;
  GpsExporter gpsExporter_;
  std::function<void()> showMapTab_;
  MsgWindow owner_;
  CLXListCtrl* m_list;
  QLineEdit* m_folder;
  QPushButton* m_browse;
  QComboBox* m_dayBox;
  QComboBox* m_typeBox;
  QComboBox* m_cameraBox;
  QDateEdit* m_date;
  QTimeEdit* m_begin;
  QTimeEdit* m_end;
  QPushButton* m_applyFilter;
  QGroupBox* m_fileGroup;
  QGroupBox* m_filterGroup;
  // What the layout flag shows and hides.
  std::array<QWidget*, 11> m_browseAndFilter{};
  bool m_dateValid = false;
  bool m_showing = false;  // the controls follow the core: their signals are not the user's
  std::unique_ptr<CDlgConvert> m_convert;
  MessageReceiver receiver_;
  // Last: its worker stops first.
  std::unique_ptr<CFilelistCore> core_;
};
