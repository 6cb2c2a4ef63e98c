// The main window: the video area, the navigation pane and the track-information pane laid out in
// the client area, the export dialog beside them, the main menu and the close rules. Its close ends
// the program.
#pragma once

#include <QMainWindow>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <memory>

#include "shell/MessageQueue.h"
#include "shell/Panes.h"

class QEventLoop;
class QMenu;
struct RecordFileInfo;

// Where the panes go in a client rectangle (left, top, right, bottom exclusive, as QRect's x, y,
// width and height give them) when the navigation pane keeps the given width, and the size the
// window may shrink to from there.
struct PaneLayout {
  QRect video;
  QRect navigation;
  QRect trackInfo;
  int restoreWidth;
  int restoreHeight;
};
PaneLayout LayoutPanes(const QRect& client, int navigationWidth);
// The size of the first restore from the maximised start.
QSize FirstRestoreSize(int restoreWidth, int restoreHeight);

// What the floating picture-in-picture view does when the main window's activation changes.
enum class PipAction { None, Show, Hide };
PipAction PictureInPictureAction(bool hasView, bool activating, bool otherIsView, bool viewVisible);

class CPlayerDlg : public QMainWindow, public PaneHost {
 public:
  // Height of the track-information pane under the top row.
  static constexpr int kTrackInfoHeight = 280;

  // Creates the panes in their order: video area, track information, export dialog, navigation.
  explicit CPlayerDlg(const PaneFactory& panes, QWidget* parent = nullptr);
  ~CPlayerDlg() override;

  // Menu and texts, shown maximised, layout flag 1, timer 1 (1500 ms) creating the settings.
  void OnInitDialog();
  // OnInitDialog, then runs until the window has closed.
  int DoModal();
  // The desktop session's end (SIGTERM, SIGINT, SIGHUP), which unlike File > Exit nobody answers: no question is
  // asked and nothing refuses; the modal loops running over the program's windows end, and the window
  // closes once they have all returned, its panes taking their running jobs along as their Stop does.
  void EndSession();
  // Ends every modal loop the UI thread runs: popup menus close and modal dialogs are rejected. Each
  // loop returns once control gets back to it.
  static void EndModalLoops();
  // The title (text 10208) and the menu's texts by position; drops what this installation lacks.
  void RetextMenu();
  // A menu or window command by its id.
  void OnCommand(int id);
  // A key-down aimed at this window or a window of its panes: the shortcut table first, then Escape
  // on to the control bar. True when the key is taken.
  bool PreTranslateKeyDown(std::uint32_t key, std::uint32_t modifiers, std::intptr_t lparam);

  VideoArea* GetVideoArea() const { return video_.get(); }
  NavigationPane* GetNavigation() const { return navigation_.get(); }
  TrackInfoPane* GetTrackInfo() const override { return trackInfo_.get(); }
  ExportDialog* GetExportDialog() const { return export_.get(); }
  // Null until the first Tools > Network mapping.
  Pane* GetDeviceSearch() const { return deviceSearch_.get(); }
  // The last layout's client and track-information rectangles and restore size.
  QRect ClientRect() const { return clientRect_; }
  QRect TrackInfoRect() const { return trackInfoRect_; }
  QSize RestoreSize() const { return {m_nRestoreWidth, m_nRestoreHeight}; }
  // The least window size at which the track-information pane, the control bar above it and the
  // navigation pane beside it are whole.
  QSize LeastSize() const;

  MsgWindow Handle() const override { return receiver_.Handle(); }
  int LayoutFlag() const override { return m_nLayoutFlag; }
  const _tagBRINNGPSInfo_S& LastGpsRecord() const override { return m_lastGps; }
  const TerminalStatus& GetTerminalStatus() const override { return m_terminalStatus; }
  TerminalInfo& GetTerminalInfo() override { return m_terminalInfo; }
  void ShowMapTab() override;
  RecordingList* CurrentList() override;
  void SetFullScreen(bool on) override;
  bool IsFullScreen() const { return fullScreen_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  // Offers the key presses of this window, its panes and their own windows to PreTranslateKeyDown.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class ClientArea;

  // True while a modal loop runs inside this window's own (DoModal's) loop.
  bool NestedLoopRunning() const;
  // Closes the window as soon as no modal loop runs inside its own any more; until then it looks again
  // shortly, ending the loops again while the session ends (a loop may begin as another returns).
  void CloseWhenUnwound();
  void LoadMenu();
  void AddItem(QMenu* menu, int command);
  void RemoveItem(QMenu* menu, int command);
  void LayoutPanes();
  void Restore();
  void DestroyPanes();
  void OpenHelpFile(const char* name);
  // A picture of the program's Image folder, alone in the snapshot viewer.
  void ShowHelpPicture(const char* name);
  // The messages of this window; the result goes back to a sender.
  std::intptr_t WindowProc(Message& message);
  std::intptr_t OnInfoGps(const Message& message);
  std::intptr_t OnInfoSensor(const Message& message);
  std::intptr_t OnOpenFileGroup(Message& message);
  // Closes the shown group: the map's track, the list's highlights, the group, the play state.
  void CloseFileGroup();
  // File > Open's choice of a recording: true with its information once it was read.
  bool ChooseRecording(RecordFileInfo* file);
  static std::unique_ptr<FileGroupInfo> GroupOfFile(const RecordFileInfo& file);
  void OnFileOpen();
  // The GPS export of a recording the user chooses, as KML (2) or NMEA text (4).
  void ChooseRecordingFile(int type);
  void OnExport();
  // Tools > System setup, window-modal over this window.
  void OnSystemSetup();
  // Tools > Network mapping: the device search, made hidden and centred on this window the first
  // time, shown every time.
  void OnNetworkMapping();
  bool IsKeyWindow(const QWidget* widget) const;

  const PaneFactory& panes_;
  ClientArea* client_;
  std::unique_ptr<VideoArea> video_;
  std::unique_ptr<TrackInfoPane> trackInfo_;
  std::unique_ptr<ExportDialog> export_;
  std::unique_ptr<NavigationPane> navigation_;
  std::unique_ptr<Pane> deviceSearch_;

  _tagBRINNGPSInfo_S m_lastGps{};
  TerminalStatus m_terminalStatus{};
  TerminalInfo m_terminalInfo{};
  QRect clientRect_;
  QRect trackInfoRect_;
  int m_nLayoutFlag = 1;
  int m_nRestoreHeight;
  int m_nRestoreWidth;
  int m_nFirstRestore = 1;
  std::uint32_t m_nUnitTick;  // when the speed curve's unit label was last refreshed
  QSize maximisedSize_;     // the window's size at the last maximised layout that filled the screen
  QSize firstRestoreSize_;  // two thirds of what that layout allowed
  bool restorePending_ = false;
  // Full screen, and the window's geometry and state to return to.
  bool fullScreen_ = false;
  QRect savedGeometry_;
  Qt::WindowStates savedState_;

  QEventLoop* loop_ = nullptr;
  int loopLevel_ = 0;  // the UI thread's loop level inside loop_
  bool closed_ = false;
  bool ending_ = false;
  bool closePending_ = false;
  // Last, so it goes first: no message reaches a window half torn down.
  MessageReceiver receiver_;
};
