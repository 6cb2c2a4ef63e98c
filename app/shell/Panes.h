// What the main window asks of the panes of the player, and what the panes read from it. The player's
// panes implement these interfaces; the shell knows them only through them (arrows run player ->
// shell). Each pane is a widget named after its template ("dlg_<template id>").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "reader/BrinnApi.h"
#include "shell/MessageQueue.h"

class QString;
class QWidget;
class RecordingList;
class TrackInfoPane;

// The recording browser's record of one found group: the group and an extension of its own, whose
// first 20 bytes receive bytes 40 to 59 of the group's TerminalInfo.
struct FoundFileRecord {
  FileGroupInfo group;
  std::uint8_t extension[260];
};
static_assert(sizeof(FoundFileRecord) == 4856);
static_assert(offsetof(FoundFileRecord, extension) == sizeof(FileGroupInfo));

// Template ids of the main window and of the panes it creates.
inline constexpr int kTemplateMainWindow = 102;
inline constexpr int kTemplateVideoArea = 131;
inline constexpr int kTemplateNavigation = 133;
inline constexpr int kTemplateTrackInfo = 134;
inline constexpr int kTemplateControlBar = 135;
inline constexpr int kTemplateExport = 136;
inline constexpr int kTemplateDeviceSearch = 161;
// The control bar's height under the video views.
inline constexpr int kControlBarHeight = 80;
// The navigation pane's width, which the main window's layout keeps while the window is resized.
inline constexpr int kNavigationWidth = 400;
// The least width of the control bar that keeps its seek line (seek bar, sound button and volume) and its
// first buttons whole.
inline constexpr int kLeastControlBarWidth = 160;

// The main window as the panes see it.
class PaneHost {
 public:
  virtual ~PaneHost() = default;
  // The main window in the program's queue: where the panes post and send their notifications.
  virtual MsgWindow Handle() const = 0;
  // 1 from the main window's initialisation on; the browser's and the control bar's layouts read it.
  virtual int LayoutFlag() const = 0;
  virtual const _tagBRINNGPSInfo_S& LastGpsRecord() const = 0;
  virtual const TerminalStatus& GetTerminalStatus() const = 0;
  // Of the opened group: written by the video area.
  virtual TerminalInfo& GetTerminalInfo() = 0;
  // The navigation pane shows its map page (a group with GPS data was opened).
  virtual void ShowMapTab() = 0;
  // The panes the control bar's timer and buttons reach; null while there is none.
  virtual TrackInfoPane* GetTrackInfo() const = 0;
  virtual RecordingList* CurrentList() = 0;
  // Full screen on: no menu and frame, the other panes hidden, the video area over the whole screen
  // with its control bar below it. Off: the window, its menu and its panes as they were.
  virtual void SetFullScreen(bool on) = 0;
};

// Every pane is one widget, destroyed with its interface object.
class Pane {
 public:
  virtual ~Pane() = default;
  virtual QWidget* Window() = 0;
  // The pane in the program's queue, where the main window relays messages; null when it takes none.
  virtual MsgWindow Handle() = 0;
};

// The control bar under the video views (template 135).
class ControlBar : public Pane {
 public:
  // 1: the play button takes the pause images; 0: the play images.
  virtual void SetPlayState(int flag) = 0;
  // Item 1055 shows the rate of the code: "%dX" (2^code) from 0 up, "-%dX" below.
  virtual void ShowPlayRate(int code) = 0;
  // Sets item 1055 to a text of its own ("1X" when a group is reopened).
  virtual void SetRateText(const QString& text) = 0;

  // What the video area hands the bar when it opens a group.
  // The opened channel's file: the bar shows its start and end times.
  virtual void SetFileTimes(const RecFileInfo& info) = 0;
  // The bar's own copy of the group now shown.
  virtual void SetGroup(const FileGroupInfo& group) = 0;
  // Fills the split-screen box for the current channel.
  virtual void UpdateSplitBox() = 0;
  // The frame-mode buttons go back to normal playing (a new handle plays forward).
  virtual void ResetFrameMode() = 0;
  // Starts the bar's one-second timer (timer 1).
  virtual void StartTimer() = 0;
  // The layout box selects the item of the layout (1, 2, 4 or 9), saves it as [VIDEO] WNDNUM and posts
  // WM_GROUP_OPENED (0, 0) to the bar.
  virtual void SelectLayoutItem(int layout) = 0;
  // The switches and the volume the video area reads.
  virtual bool PictureInPictureOn() const = 0;
  virtual bool SoundOn() const = 0;
  virtual int Volume() const = 0;
  // Hands the sound-source box's choice to the engine.
  virtual void ApplySoundSource() = 0;
  // For the end of the playback: the timer stops and the seek bar goes back to its start.
  virtual void StopTimer() = 0;
  virtual void ResetSeekBar() = 0;
};

// The video area (template 131): the video views above the control bar.
class VideoArea : public Pane {
 public:
  // Both take ownership of the record: merged into free views, or replacing the group.
  virtual void OpenFileGroup(std::unique_ptr<FileGroupInfo> group) = 0;
  virtual void ReopenFileGroup(std::unique_ptr<FileGroupInfo> group) = 0;
  virtual FileGroupInfo& CurrentGroup() = 0;
  // The floating picture-in-picture view, null when none is shown (view index -1).
  virtual QWidget* PictureInPictureView() = 0;
  virtual ControlBar* GetControlBar() = 0;
  // What the stop button does to the video: the play handle is stopped and closed and the views drop
  // their pictures.
  virtual void StopPlayback() = 0;
  // Shows an image file alone in the snapshot viewer and returns when it is closed; nothing where the
  // player has no viewer.
  virtual void ShowSinglePicture(const std::string& /*path*/) {}
};

// One list of the recording browser.
class RecordingList {
 public:
  virtual ~RecordingList() = default;
  // The list in the program's queue (the control bar posts its group steps there).
  virtual MsgWindow Handle() = 0;
  virtual void ClearHighlights() = 0;
  // The play position's clock time (its fields counted as UTC); `forward` 0 while playing backward.
  virtual void ContinueAtTime(std::int64_t time, int forward) = 0;
  // True while a file of the list plays or one waits to follow in that direction.
  virtual bool HasMoreToPlay(int forward) = 0;
};

// The navigation pane (template 133): the browser's lists and the map page.
class NavigationPane : public Pane {
 public:
  // True while the recordings list searches; the main window then refuses to close.
  virtual bool IsListBusy() const = 0;
  // The list that last started playback, null when none.
  virtual RecordingList* CurrentList() = 0;
  // The recordings list's folder (File > Open sets it).
  virtual void SetListFolder(const std::string& folder) = 0;
  // The map page's track, -1 when it has none (or no map).
  virtual int MapTrackId() const = 0;
  virtual void SetMapTrackId(int id) = 0;
  // Selects the map tab (tab 1) and shows its page.
  virtual void SelectMapTab() = 0;
};

// The track-information pane (template 134): the curves under the video.
class TrackInfoPane : public Pane {
 public:
  virtual void ClearSensorSamples() = 0;
  // Keeps a copy, ordered by event time.
  virtual void AddEvent(const EventRecord& event) = 0;
  // The speed curve's current point (seconds, speed in whole units, unit 1 km/h or 2 mph); repaints
  // the plot area.
  virtual void SetSpeedPoint(std::int64_t seconds, int speed, int unit) = 0;
  // The speed curve's unit label; repaints the whole speed curve.
  virtual void SetSpeedUnitLabel(const QString& label) = 0;
  virtual void RepaintSpeedPlot() = 0;
  // CWndSensor::SetCurrentSample of the acceleration curve.
  virtual void SetCurrentSample(std::int64_t timeUs, int x, int y, int z) = 0;
  // The clock time of the play position: the curves of its day move their cursors to it.
  virtual void SetCurrentTime(const SYSTEMTIME& time) = 0;
};

// The export dialog (template 136), a window of its own over the main window.
class ExportDialog : public Pane {
 public:
  // Flag 1: the group being played (the main window); 0: a list's group.
  virtual void LoadFileGroup(const FileGroupInfo& group, int flag) = 0;
};

// Makes the panes of the main window, each with the given parent.
class PaneFactory {
 public:
  virtual ~PaneFactory() = default;
  virtual std::unique_ptr<VideoArea> CreateVideoArea(QWidget* parent, PaneHost& host) const = 0;
  virtual std::unique_ptr<TrackInfoPane> CreateTrackInfo(QWidget* parent, PaneHost& host) const = 0;
  virtual std::unique_ptr<ExportDialog> CreateExportDialog(QWidget* parent, PaneHost& host) const = 0;
  virtual std::unique_ptr<NavigationPane> CreateNavigation(QWidget* parent, PaneHost& host) const = 0;
  // The device search dialog (template 161), a modeless window of its own over the main window.
  virtual std::unique_ptr<Pane> CreateDeviceSearch(QWidget* parent, PaneHost& host) const = 0;
};

// Plain panes that stand in for the player's until it builds them.
const PaneFactory& PlaceholderPanes();
// A control bar that holds the bar's place under the video views until the player builds it.
std::unique_ptr<ControlBar> MakePlaceholderControlBar(QWidget* parent);
