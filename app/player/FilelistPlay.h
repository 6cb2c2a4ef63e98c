// Playing from a recording list, without its window: turns a chosen row or moment into file groups
// for the video area and moves each channel on to its next file as the play time runs. It works over
// the list's rows and keeps, per channel 0 to 8, the playing row and the previous and next candidates
// with their times. Everything leaves through FilelistPlayOut, so tests drive it over a table of rows.
//
// Times are local seconds since 1970 unless named "wall": the wall-clock date and time of a group
// counted as if it were UTC (what the control bar's timer hands over). UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "player/FilelistCore.h"

inline constexpr COLORREF kRowYellow = 0x00FFFF;

// Where the playing operations reach; the list's window gives the real ones.
class FilelistPlayOut {
 public:
  virtual ~FilelistPlayOut() = default;
  // WM_OPEN_FILE_GROUP to the owner: null with merge 0 closes the shown group.
  virtual void OpenGroup(std::unique_ptr<FileGroupInfo> group, int merge) = 0;
  // WM_TIME_CHOSEN (posted) to the main window.
  virtual void PostTimeChosen(std::uint32_t offset, int channel) = 0;
  // A built group: the calendar and the day view show its day, the timeline moves to its start.
  virtual void ShowGroupDay(const SYSTEMTIME& start) = 0;
  // One file opened while a group plays (recordings list): the track-time page shows its day.
  virtual void ShowRecordDay(const FoundFileRecord& record) = 0;
  virtual void ShowMapTab() = 0;
  // WM_CLEAR_HIGHLIGHT posted to the list.
  virtual void PostClearHighlight() = 0;
  virtual void SetRowColour(int row, COLORREF colour) = 0;
  // Selects the row and refreshes the controls from it.
  virtual void SelectRow(int row) = 0;
  // The playback wrapper holds a play handle.
  virtual bool IsGroupOpen() = 0;
  // The list becomes the one the control bar and the navigation pane talk to.
  virtual void MakeCurrent() = 0;
};

class CFilelistPlay {
 public:
  // exported 1: the exported-files list, whose single files do not move the track-time page.
  CFilelistPlay(const std::vector<FilelistRow>& rows, FilelistPlayOut& out, int exported = 0);

  // The row's whole group replaces the shown one; -1 (or a row out of range) closes it.
  void PlayRow(int row);
  // The row and every other channel's file covering its start, in step.
  void OnPlay(int row);
  // Returns the number of files taken; anchor -1 for none.
  int SelectAtTime(int anchor, std::int64_t t, bool post, bool build, bool others);
  void OpenOneFile(int row);
  // Nested calls (from anywhere in the process) return at once.
  void ContinueAtTime(std::int64_t wall, int forward);
  // A channel plays a row, or has one to go on with in that direction.
  bool HasMoreToPlay(int forward) const;
  void OnNextGroup();
  void OnPrevGroup();
  void OnPlayAtTime(std::int64_t t);
  void HighlightGroup(int row);
  void RepaintHighlights();
  void ClearHighlights();
  void OnChannelEnded(int channel);

  int Playing(int channel) const { return playing_[channel]; }
  int Previous(int channel) const { return previous_[channel]; }
  int Next(int channel) const { return next_[channel]; }
  std::int64_t PreviousTime(int channel) const { return previousTime_[channel]; }
  std::int64_t NextTime(int channel) const { return nextTime_[channel]; }

  // A group's start read as local time; its wall clock counted as UTC; and back.
  static std::int64_t LocalStart(const SYSTEMTIME& start);
  static std::int64_t WallStart(const SYSTEMTIME& start);
  static std::int64_t WallToLocal(std::int64_t wall);
  static std::int64_t LocalToWall(std::int64_t t);

 private:
  struct Span {
    std::int64_t start, end;
    int channel;
  };
  bool ValidRow(int row) const { return row >= 0 && row < static_cast<int>(rows_.size()); }
  Span SpanOf(int row) const;
  // The row's channel when it fits the nine slots; -1 (logged) when not.
  int SlotOf(int row) const;
  void Paint(int row, COLORREF colour);
  void PlayFromRow(int row);
  // Appends the row's file to a built group, its whole slot with the marks behind the terminator.
  void Append(FileGroupInfo& group, int row) const;

  const std::vector<FilelistRow>& rows_;
  FilelistPlayOut& out_;
  const int exported_;
  std::array<int, kFilelistSlots> playing_, previous_, next_;
  std::array<std::int64_t, kFilelistSlots> previousTime_{}, nextTime_{};
};
