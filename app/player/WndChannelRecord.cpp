/*
 * Draws one day's recordings as coloured spans on the base class's time axis, a summary row above
 * the channel rows, and turns a double click into a play request. BuildSpans fills the rows from
 * found recordings, OnRangeChanged hands them each new time window, and DrawContent paints those
 * in view. The day kept in m_day feeds both the cursor text and the play time, so it has to be
 * right before either is used.
 */
#include "player/WndChannelRecord.h"

#include <QPainter>

#include <algorithm>

#include "compat/Format.h"
#include "shell/Messages.h"
#include "shell/Setting.h"
#include "ui/DrawHelpers.h"

namespace {

constexpr COLORREF kRowOdd = RGB(88, 88, 88);
constexpr COLORREF kRowEven = RGB(77, 77, 77);
constexpr int kLabelledRows = 8;

CWndChannelRecord* g_current = nullptr;

}  // namespace

CWndChannelRecord::CWndChannelRecord(QWidget* parent) : CWndCurveBase(parent) {
  SYSTEMTIME today{};
  compat::GetLocalTime(&today);
  m_day = DateOf(today);
  for (int channel = 0; channel < kLabelledRows; ++channel) {
    m_rows[channel].SetLabel(QString::fromStdString(compat::Format("%d", channel + 1)));
  }
  // This comes after the base constructor has laid the window out with its default margin of 100;
  // SetLeftMargin runs the layout again.
  if (CSetting::Instance()->ReadInt("LANGUAGE", "LANG", 1) == 2) SetLeftMargin(80);
  // The rows take the axis' window from the start, as they do at every later change of it.
  OnRangeChanged(m_scale.m_dStart, m_scale.m_dEnd);
  g_current = this;
}

CWndChannelRecord::~CWndChannelRecord() {
  // A timeline created later has already taken the pointer, and destroying the older one must not
  // clear it.
  if (g_current == this) g_current = nullptr;
}

CWndChannelRecord* CWndChannelRecord::Current() { return g_current; }

void CWndChannelRecord::SetDay(const SYSTEMTIME& day) {
  SendMessage(m_hMain, Message{WM_SET_TRACK_DAY, 0, 0, DateOf(day)});
  m_day = DateOf(day);
  // Must follow the assignment, since CursorText writes the date from m_day.
  UpdateCursorText();
}

void CWndChannelRecord::Clear() {
  for (CDrawColorCell& row : m_rows) row.Clear();
  m_summary.Clear();
  update();
}

// Adds to what the rows already hold, so a fresh result needs Clear first. An empty list leaves
// the day as it was.
void CWndChannelRecord::BuildSpans(std::span<const FoundFileRecord> records) {
  if (records.empty()) return;
  m_day = DateOf(records.front().group.start);
  for (const FoundFileRecord& record : records) {
    const FileGroupInfo& group = record.group;
    // The count comes with the record; limiting it to the array's size keeps the copy below inside
    // group.channels.
    const int count = std::clamp(group.count, 0, static_cast<std::int32_t>(std::size(group.channels)));
    m_channels.assign(group.channels, group.channels + count);
    const int start = group.start.wHour * 3600 + group.start.wMinute * 60 + group.start.wSecond;
    // Whole seconds: a start at 08:00:00 is 28800, and a length of 90500 ms ends it at 28890. A
    // recording that runs past midnight gets an end above 86400.
    const int end = start + group.lengthMs / 1000;
    const COLORREF colour = group.recordType != 0 ? kSpanAlarm : kSpanNormal;
    m_summary.AddCell(start, end, colour);
    for (const int channel : m_channels) {
      // A channel number without a row is skipped, but its recording still shows in the summary.
      if (channel >= 0 && channel < kTimelineChannels) m_rows[channel].AddCell(start, end, colour);
    }
  }
  UpdateCursorText();
}

void CWndChannelRecord::PlayAtTime(int second) {
  if (m_summary.IsEmpty()) return;
  const std::int64_t midnight = compat::LocalToUnix(m_day, false);
  // A negative value means the day gave no usable time, so nothing is posted.
  if (midnight < 0) return;
  PostMessage(m_hMain, Message{WM_PLAY_AT_TIME, static_cast<std::uintptr_t>(midnight + second), 0, {}});
}

void CWndChannelRecord::SetVisibleRows(int rows) {
  m_nVisibleRows = std::clamp(rows, 0, kTimelineChannels);
  update();
}

std::intptr_t CWndChannelRecord::OnMessage(Message& message) {
  if (message.number != kMsgTimelineRows) return CWndCurveBase::OnMessage(message);
  SetVisibleRows(static_cast<int>(message.wparam));
  return 0;
}

void CWndChannelRecord::DrawContent(QPainter* dc, const QRect& content, double start, double end) {
  // The summary takes one more slot: a height of 100 with 4 visible rows gives 20 pixels each.
  const int rowHeight = content.height() / (m_nVisibleRows + 1);
  if (rowHeight <= 0) return;
  const QRect summary(content.left(), content.top(), content.width(), rowHeight);
  FillSolidRectCached(dc, summary, kRowOdd);
  m_summary.Draw(dc, start, end, 1, summary);
  const int last = std::min(m_nChannelsShown, kTimelineChannels) - 1;
  for (int row = m_nFirstRow, shown = 0; row <= last && shown < m_nVisibleRows; ++row, ++shown) {
    const QRect area(content.left(), content.top() + (shown + 1) * rowHeight, content.width(), rowHeight);
    // The shade follows the channel, not the place on screen, so a row keeps it when m_nFirstRow
    // changes.
    FillSolidRectCached(dc, area, row % 2 ? kRowOdd : kRowEven);
    m_rows[row].Draw(dc, start, end, 0, area);
  }
}

void CWndChannelRecord::OnRangeChanged(double start, double end) {
  // Written this way, the test also turns away a NaN bound.
  if (!(start < end)) return;
  for (CDrawColorCell& row : m_rows) row.SetRange(start, end);
  m_summary.SetRange(start, end);
  update(ContentRect());
}

QString CWndChannelRecord::CursorText(int seconds, QPoint) { return DayTimeText(m_day, seconds); }

void CWndChannelRecord::DrawBackground(QPainter* dc, const QRect& client) {
  FillSolidRectCached(dc, client, RGB(32, 32, 32));
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setPen(QPen(ToQColor(RGB(88, 88, 88)), 1));
  dc->setBrush(Qt::NoBrush);
  dc->drawRoundedRect(client.adjusted(0, 0, -1, -1), 3.5, 3.5);
  dc->restore();
}

void CWndChannelRecord::OnDoubleClick(int seconds, QPoint) { PlayAtTime(seconds); }

// The side picker's position picks the first shown row (the picker is not shown in this program).
void CWndChannelRecord::OnPickerNotify(int position) {
  const int limit = std::max(0, m_nChannelsShown - m_nVisibleRows);
  const int first = std::clamp(position, 0, limit);
  // Reached when no rows are visible: with 8 channels the limit is then 8, one past the last row.
  if (first >= m_nChannelsShown) return;
  m_nFirstRow = first;
  update();
}
