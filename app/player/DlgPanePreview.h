// The video area: nine video windows above the control bar. It lays the views out in 1, 2, 4 or 9 cells
// (with a floating picture-in-picture view in single view), opens file groups through the program-wide
// CKestraer by merging new channels into free views or by replacing the whole group, and turns the
// engine's end and information-frame callbacks into window messages. It turns the mouse the views pass
// on into mosaic rectangles, digital zoom and panning, and takes the snapshots the snapshot sheet
// shows. View n always shows channel n.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestra/Kestra.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"

class CDlgPaneView;
struct InfoCurves;

inline constexpr int kViewCount = 9;

// Which channel leads the information frames: only the leader's GPS records reach the main window.
// One record for every play handle of the process, never reset; any channel thread.
class InfoFrameLeader {
 public:
  // Counts the frame of `channel`; true when that channel leads now.
  bool Frame(int channel);

 private:
  std::mutex lock_;
  int leader_ = -1;
  int counter_ = 20;
  int lastOther_ = -1;
};

// Posts the parts of one information frame to `mainWindow`: the GPS record (leader only, when valid),
// each sensor sample with a divisor above 0 and the status, each with the frame's time. A part is read
// only when it lies wholly inside the `length` bytes; the first part that does not ends the frame.
void PostInfoFrame(InfoFrameLeader& leader, MsgWindow mainWindow, int channel, const std::uint8_t* frame,
                   int length, std::int64_t timeUs);

class CDlgPanePreview : public QWidget, public VideoArea {
 public:
  // Makes the control bar under the views.
  using BarMaker = std::function<std::unique_ptr<ControlBar>(QWidget* parent)>;
  // Shows the snapshots (their base paths) and returns when the user has closed them.
  using SnapshotViewer = std::function<void(const std::vector<std::string>& pictures)>;

  // Creates the nine hidden views, then the control bar, then starts the engine.
  CDlgPanePreview(QWidget* parent, PaneHost& host, BarMaker makeBar);
  // Stops and closes the play handle first, so no engine thread draws into a view or calls back while
  // the views and their targets go.
  ~CDlgPanePreview() override;

  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }
  void OpenFileGroup(std::unique_ptr<FileGroupInfo> group) override;
  void ReopenFileGroup(std::unique_ptr<FileGroupInfo> group) override;
  FileGroupInfo& CurrentGroup() override { return m_group; }
  QWidget* PictureInPictureView() override;
  ControlBar* GetControlBar() override { return bar_.get(); }
  void StopPlayback() override;
  // The single picture in the snapshot viewer, window-modal over the main window.
  void ShowSinglePicture(const std::string& path) override;

  void LayoutViews();
  // n at most 1 gives layout 1, at most 2 gives 2, at most 4 gives 4, else 9; laid out at once.
  void SetLayoutFor(int n);
  // Views whose channel no longer plays drop their last picture.
  void MarkPlayingViews();
  // WM_VIEW_CLICK: kViewClick or kViewDoubleClick on view `view`.
  void OnViewClick(int kind, int view);
  // WM_CAPTURE_PICTURE: with a handle and no sheet open, a JPEG and a BMP of each shown channel,
  // then the sheet.
  void TakeSnapshots();
  // Replaces the sheet (tests); an empty one puts the snapshot viewer back.
  void SetSnapshotViewer(SnapshotViewer viewer) { viewer_ = std::move(viewer); }

  CDlgPaneView* View(int index) const { return views_[static_cast<std::size_t>(index)]; }
  int Layout() const { return m_nLayout; }
  int SavedLayout() const { return m_nSavedLayout; }
  int SelectedView() const { return m_nSelected; }
  int ZoomMode() const { return m_nZoomMode; }
  int MosaicMode() const { return m_bMosaicMode; }
  const RecFileInfo& FileInfo() const { return m_fileInfo; }

  // The engine's callbacks. The user value is the open handle's CallbackContext; neither touches the
  // video area, they only post.
  static void CALLBACK OnChannelEnd(int channel, void* user);
  static void CALLBACK OnInfoFrame(int channel, const std::uint8_t* frame, int length, std::int64_t timeUs,
                                   void* user);

  // The offline information pass over a listed group, on the recording browser's worker: the group is
  // opened on a handle of its own without windows or passwords, every channel's information frames are
  // read into the curves through their adding calls, and the handle is closed. With `terminal`, the
  // first channel's terminal record is read into it. 1 when a valid GPS record was met.
  static int ReadGroupInfoFrames(const FileGroupInfo& group, TerminalInfo* terminal, const InfoCurves& curves);
  // The pass's callback; the user value is the pass's own record of that call.
  static void CALLBACK OnOfflineInfoFrame(int channel, const std::uint8_t* frame, int length, std::int64_t timeUs,
                                          void* user);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the callbacks of one play handle know: where to post, and which handle they belong to.
  struct CallbackContext {
    MsgWindow area;
    MsgWindow mainWindow;
    std::uint32_t serial;
  };

  std::intptr_t WindowProc(Message& message);
  // Takes a file of a group into the slots: false when it has no path or its channel has no view.
  static bool ViewChannel(int channel, const char* path);
  // KESTRA_OpenFile with the filled slots and the password loop; the engine's last result. A slot
  // with a window holds a file the engine has not opened yet.
  int OpenGroup(HWND* windows);
  // After a successful open: the context the new or kept handle calls back with.
  CallbackContext* CurrentContext();
  // The opened channel's file and terminal information, handed to the main window and the bar.
  void ShowOpenedGroup();
  // The bar's sound switch and the kept efficient mode, applied to a new open (with the bar's sound
  // source when `soundSource`).
  void ApplySoundAndPlayMode(bool soundSource);
  void ChannelEnded(int channel, std::uint32_t serial);
  void DropPictures();
  // The mouse the views pass on, points on the screen.
  void OnLButtonDown(const QPoint& point);
  void OnMouseMove(std::uintptr_t flags, const QPoint& point);
  void EndDrag();
  void OnMouseWheel(int delta, const QPoint& point);
  void OnZoomPoint(std::uintptr_t wparam, std::intptr_t lparam);
  // Per mille of the selected view's window, or of its drawing child's.
  QPoint PerMilleOfView(const QPoint& point) const;
  void UpdateCursor();
  // The first filled slot's channel, -1 when none is filled.
  int FirstFilledChannel() const;
  static bool Filled(const FileGroupInfo& group, int slot) { return group.paths[slot][0] != 0; }

  PaneHost& host_;
  int m_nLayout = 4;
  int m_nSavedLayout = 4;
  int m_nSelected = 0;
  std::array<CDlgPaneView*, kViewCount> views_{};
  std::unique_ptr<ControlBar> bar_;
  FileGroupInfo m_group{};
  RecFileInfo m_fileInfo{};
  TerminalInfo m_terminalInfo{};
  int m_nPipView = -1;
  int m_nZoomMode = 0;    // 0 none, 1 zoom in, 2 zoom out
  int m_bMosaicSet = 0;   // the engine took the rectangle of the running drag
  int m_bMosaicMode = 0;  // the user draws mosaic rectangles
  int m_bDragging = 0;
  QPoint m_ptDragStart;
  QPoint m_ptCursor;
  SnapshotViewer viewer_;
  // The handle the callbacks were set for, and its context; a new handle gets a new serial.
  PlayHandle callbackHandle_ = nullptr;
  std::uint32_t serial_ = 0;
  std::unique_ptr<CallbackContext> context_;
  // Last, so it goes first.
  MessageReceiver receiver_;
};
