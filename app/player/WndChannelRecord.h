// The channel recording timeline of one day: a summary row with every recorded span and one row per
// camera channel with the spans that include it, green for normal and red for alarm recordings, on the
// zoomable time axis of CWndCurveBase. A double click plays from the clicked time. While it exists,
// the timeline is the program-wide one (Current), which the other curves ask on the UI thread.
#pragma once

#include <span>
#include <vector>

#include "compat/SystemTime.h"
#include "player/WndCurveBase.h"
#include "shell/Panes.h"

inline constexpr int kTimelineChannels = 16;
inline constexpr COLORREF kSpanNormal = RGB(123, 201, 66);
inline constexpr COLORREF kSpanAlarm = RGB(251, 20, 10);
// Taken by the timeline's handle: wparam the number of visible rows (the recording browser's worker
// posts it).
inline constexpr std::uint32_t kMsgTimelineRows = 0x0400 + 2;

class CWndChannelRecord : public CWndCurveBase {
 public:
  // The day is today's local date; with [LANGUAGE] LANG 2 the left margin is 80 pixels.
  explicit CWndChannelRecord(QWidget* parent = nullptr);
  ~CWndChannelRecord() override;

  // The timeline while one exists, else null. UI thread only.
  static CWndChannelRecord* Current();

  // Where WM_SET_TRACK_DAY and WM_PLAY_AT_TIME go: the main window.
  void SetMainWindow(MsgWindow window) { m_hMain = window; }
  // Sends WM_SET_TRACK_DAY with the date, keeps the day and refreshes the cursor text.
  void SetDay(const SYSTEMTIME& day);
  const SYSTEMTIME& Day() const { return m_day; }
  // Empties every row and the summary row; repaints.
  void Clear();
  // The spans of the found recordings (read during the call only); the day becomes the first one's.
  void BuildSpans(std::span<const FoundFileRecord> records);
  // When the summary row holds a span: posts WM_PLAY_AT_TIME with the day's local midnight plus the
  // second.
  void PlayAtTime(int second);
  // 4 or 8 in practice; limited to the channel rows. Repaints.
  void SetVisibleRows(int rows);
  int VisibleRows() const { return m_nVisibleRows; }
  int FirstRow() const { return m_nFirstRow; }
  bool HasSpans() const { return !m_summary.IsEmpty(); }
  const CDrawColorCell& Row(int channel) const { return m_rows[channel]; }
  const CDrawColorCell& Summary() const { return m_summary; }

 protected:
  void DrawContent(QPainter* dc, const QRect& content, double start, double end) override;
  void OnRangeChanged(double start, double end) override;
  QString CursorText(int seconds, QPoint point) override;
  void DrawBackground(QPainter* dc, const QRect& client) override;
  void OnDoubleClick(int seconds, QPoint point) override;
  void OnPickerNotify(int position) override;
  std::intptr_t OnMessage(Message& message) override;

 private:
  CDrawColorCell m_rows[kTimelineChannels];
  CDrawColorCell m_summary;
  std::vector<int> m_channels;  // of the recording being added
  int m_nChannelsShown = 8;
  int m_nFirstRow = 0;
  int m_nVisibleRows = 4;
  SYSTEMTIME m_day{};
  MsgWindow m_hMain = nullptr;
};
