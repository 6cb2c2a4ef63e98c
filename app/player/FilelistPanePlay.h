// The playing operations of one list's window: the rows it shows turn into groups for the owner pane,
// the chosen time goes to the main window, a built group's day to the track-time page and the
// timeline, and the slots' colours to the list's rows.
#pragma once

#include "player/DlgPaneFilelist.h"
#include "player/FilelistPlay.h"

class CDlgTrackTime;

class CFilelistPanePlay : public FilelistPlaying, private FilelistPlayOut {
 public:
  // Over the pane's rows, which must outlive this; no time page: days are not shown.
  CFilelistPanePlay(CDlgPaneFilelist& pane, CDlgTrackTime* timePage);

  // The pane handed in is the one this was made for.
  void PlayRow(CDlgPaneFilelist&) override;
  void OnPlay(CDlgPaneFilelist&, int row) override { play_.OnPlay(row); }
  void OnPlayAtTime(CDlgPaneFilelist&, std::int64_t time) override { play_.OnPlayAtTime(time); }
  void OnChannelEnded(CDlgPaneFilelist&, int channel) override { play_.OnChannelEnded(channel); }
  void OnNextGroup(CDlgPaneFilelist&) override { play_.OnNextGroup(); }
  void OnPrevGroup(CDlgPaneFilelist&) override { play_.OnPrevGroup(); }
  void RepaintHighlights(CDlgPaneFilelist&) override { play_.RepaintHighlights(); }
  void ClearHighlights(CDlgPaneFilelist&) override { play_.ClearHighlights(); }
  void ContinueAtTime(CDlgPaneFilelist&, std::int64_t time, int forward) override {
    play_.ContinueAtTime(time, forward);
  }
  bool HasMoreToPlay(CDlgPaneFilelist&, int forward) override { return play_.HasMoreToPlay(forward); }

 private:
  void OpenGroup(std::unique_ptr<FileGroupInfo> group, int merge) override;
  void PostTimeChosen(std::uint32_t offset, int channel) override;
  void ShowGroupDay(const SYSTEMTIME& start) override;
  void ShowRecordDay(const FoundFileRecord& record) override;
  void ShowMapTab() override;
  void PostClearHighlight() override;
  void SetRowColour(int row, COLORREF colour) override;
  void SelectRow(int row) override;
  bool IsGroupOpen() override;
  void MakeCurrent() override;

  CDlgPaneFilelist& pane_;
  CDlgTrackTime* const time_;
  CFilelistPlay play_;
};
