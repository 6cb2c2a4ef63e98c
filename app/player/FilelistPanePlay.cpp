/*
 * Connects the playback logic in play_ to the pane and its windows. PlayRow hands the selected row
 * to play_, which gets this object as its way back to the window side. The methods then turn its
 * requests into messages to the owner or host, or into direct calls on the list and the time page.
 */
#include "player/FilelistPanePlay.h"

#include "player/DlgTrackPages.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "shell/Playback.h"

CFilelistPanePlay::CFilelistPanePlay(CDlgPaneFilelist& pane, CDlgTrackTime* timePage)
    : pane_(pane), time_(timePage), play_(pane.Core().Rows(), *this, pane.Exported()) {}

void CFilelistPanePlay::PlayRow(CDlgPaneFilelist&) { play_.PlayRow(pane_.SelectedRow()); }

void CFilelistPanePlay::OpenGroup(std::unique_ptr<FileGroupInfo> group, int merge) {
  // The owner's close (no group) stops the playback and clears the current list before the send returns.
  Message message{WM_OPEN_FILE_GROUP, group ? 1u : 0u, merge, {}};
  // The message takes over the group; its wparam was worked out before the move and still tells an
  // open (1) from a close (0).
  if (group) message.payload = MessagePayloadType<WM_OPEN_FILE_GROUP>(std::move(group));
  SendMessage(pane_.Owner(), std::move(message));
}

// Posted, not sent, so the caller goes on before the host handles the chosen time.
void CFilelistPanePlay::PostTimeChosen(std::uint32_t offset, int channel) {
  PostMessage(pane_.Host().Handle(), {WM_TIME_CHOSEN, offset, channel, {}});
}

void CFilelistPanePlay::ShowGroupDay(const SYSTEMTIME& start) {
  // The pane can exist without a time page; there is then no day to show.
  if (!time_) return;
  time_->ShowDay(start);
  time_->Timeline().SetDay(start);
}

void CFilelistPanePlay::ShowRecordDay(const FoundFileRecord& record) { ShowGroupDay(record.group.start); }

void CFilelistPanePlay::ShowMapTab() { pane_.ShowMapTab(); }

void CFilelistPanePlay::PostClearHighlight() { PostMessage(pane_.Handle(), {WM_CLEAR_HIGHLIGHT, 0, 0, {}}); }

void CFilelistPanePlay::SetRowColour(int row, COLORREF colour) {
  pane_.List()->SetItemColor(static_cast<unsigned>(row), colour);
}

void CFilelistPanePlay::SelectRow(int row) { pane_.List()->selectRow(row); }

bool CFilelistPanePlay::IsGroupOpen() {
  const CKestraer* playback = CKestraer::Instance();
  // A playback object alone is not enough: it also has to hold a play handle.
  return playback && playback->m_hPlay;
}

void CFilelistPanePlay::MakeCurrent() { pane_.MakeCurrent(); }
