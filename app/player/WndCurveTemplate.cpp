/*
 * Shows either one of several value curves or a scatter of event marks over the day, chosen by a
 * mode number. SetEvents stores the events and fills the curves with random demonstration values;
 * until then the curves are empty. On each paint DrawContent gives the curves the visible window
 * and draws what the mode asks for. The order of the series is shared by kScales, FillDemoSeries
 * and SeriesOfMode, which have to change together.
 */
#include "player/WndCurveTemplate.h"

#include <QImage>
#include <QPainter>

#include "player/WndSpeedCurve.h"
#include "shell/Seams.h"
#include "ui/DrawHelpers.h"

namespace {

constexpr int kDemoPoints = 100;
// 100 points of 864 seconds span the 86400 of a day, the last one standing at 85536.
constexpr int kDemoStep = 864;  // seconds between demonstration points
constexpr int kEventImage = 22;
constexpr COLORREF kEventGrid = RGB(174, 174, 174);

// The value range of one curve, its number of rows, and the first label with the step to the next.
struct SeriesScale {
  int minimum, maximum, rows, labelBase, labelStep;
};
// The second entry, for example, has 10 rows labelled -10, -4 and so on up to 44; each step of 6
// is a tenth of the range from -10 to 50.
constexpr SeriesScale kScales[kTemplateSeries] = {
    {0, 9, 8, 1, 1},          {-10, 50, 10, -10, 6}, {0, 400, 5, 0, 80},     {0, 10, 5, 0, 2},
    {0, 10000, 10, 0, 1000}, {0, 80, 8, 0, 10},     {0, 5000, 5, 0, 1000}, {0, 10000, 5, 0, 2000},
};

}  // namespace

CWndCurveTemplate::CWndCurveTemplate(QWidget* parent) : CWndCurveBase(parent) {
  compat::GetLocalTime(&m_date);
  // Taken before DateOf cuts m_date down to the day.
  m_nSecond = m_date.wHour * 3600 + m_date.wMinute * 60 + m_date.wSecond;
  m_date = DateOf(m_date);
  for (int i = 0; i < kTemplateSeries; ++i) {
    const SeriesScale& s = kScales[i];
    std::vector<int> labels;
    for (int row = 0; row < s.rows; ++row) labels.push_back(s.labelBase + row * s.labelStep);
    m_series[i].SetRows(s.rows);
    m_series[i].SetValueScale(s.minimum, s.maximum, labels);
    // Starting values: the first paint with a valid window gives all series the same range.
    m_series[i].SetXRange(0, i == 0 ? 100 : kSecondsPerDay);
  }
}

// Splits the moment into day and second: 14:30:05 becomes 50400 + 1800 + 5 = 52205. Call it before
// SetEvents when the list is empty, because invented events take their date from m_date.
void CWndCurveTemplate::SetStart(const SYSTEMTIME& start) {
  m_nSecond = start.wHour * 3600 + start.wMinute * 60 + start.wSecond;
  m_date = DateOf(start);
}

void CWndCurveTemplate::SetEvents(const std::vector<EventRecord>& events) {
  // Must come before FillDemoSeries, which invents events when it finds this list empty.
  m_events = events;
  FillDemoSeries();
  update();
}

void CWndCurveTemplate::SetMode(int mode) {
  m_nMode = mode;
  update();
}

void CWndCurveTemplate::FillDemoSeries() {
  for (CDrawCurve& series : m_series) series.Clear();
  // These two run on from point to point instead of being drawn afresh. With steps of at most 39
  // and 19 over 100 points, falling stays at 600 or more and rising at 3900 or less, within their
  // scales.
  int falling = 4500, rising = 2000;
  for (int k = 0; k < kDemoPoints; ++k) {
    const std::int64_t at = std::int64_t{k} * kDemoStep;
    falling -= Random() % 40;
    rising += Random() % 20;
    const int values[kTemplateSeries] = {Random() % 9,  Random() % 15 + 16, Random() % 40 + 200, Random() % 10,
                                         Random() % 8000, Random() % 40,    falling,             rising};
    for (int i = 0; i < kTemplateSeries; ++i) m_series[i].InsertSorted(at, values[i]);
  }
  // Events that were passed in are kept; the random ones stand in for an empty list.
  if (!m_events.empty()) return;
  for (int i = 0; i < kDemoPoints; ++i) {
    EventRecord event{};
    event.time = m_date;
    event.time.wHour = static_cast<std::uint16_t>(Random() % 24);
    event.time.wMinute = static_cast<std::uint16_t>(Random() % 60);
    event.time.wSecond = static_cast<std::uint16_t>(Random() % 60);
    m_events.push_back(event);
  }
}

// Gives the index into m_series for a mode. Modes 2004 to 4005 have gaps between them, and an
// unlisted one gives -1, for which DrawContent draws no curve.
int CWndCurveTemplate::SeriesOfMode(int mode) {
  switch (mode) {
    case 2004: return 0;
    case 2005:
    case 3001: return 1;
    case 3002: return 2;
    case 4001: return 3;
    case 4002: return 4;
    case 4003: return 5;
    case 4004: return 6;
    case 4005: return 7;
    default: return -1;
  }
}

void CWndCurveTemplate::DrawContent(QPainter* dc, const QRect& content, double start, double end) {
  if (start < end) {
    // All series get the window, not just the visible one, so a change of mode needs no further
    // preparation.
    for (CDrawCurve& series : m_series) series.SetXRange(start, end);
  }
  if (m_nMode == 2000 || m_nMode == 2001) return DrawEvents(dc, content, start, end);
  const int index = SeriesOfMode(m_nMode);
  if (index >= 0) m_series[index].Draw(dc, content, start, end);
}

void CWndCurveTemplate::DrawEvents(QPainter* dc, const QRect& content, double start, double end) {
  // An empty window would make the division by end - start below fail.
  if (content.isEmpty() || !(start < end)) return;
  const int l = content.left(), t = content.top(), r = RightOf(content), b = BottomOf(content);
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setBackgroundMode(Qt::TransparentMode);
  dc->setFont(MessageFont(12, true));
  for (int i = 0; i <= 8; ++i) {
    const int y = b - i * (b - t) / 9;
    dc->setPen(QPen(ToQColor(kEventGrid), 1));
    dc->drawLine(l, y, r, y);
    dc->drawText(EdgeRect(l - 40, y - 10, l - 2, y + 10), Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip,
                 QString::number(i));
  }
  const QImage point(QString::fromStdString(GetProgramFolders().app + "Theme/curve/round_point.png"));
  // Without the image the grid and its numbers are still drawn.
  if (!m_events.empty() && !point.isNull()) {
    for (std::size_t i = 0; i < m_events.size(); ++i) {
      const SYSTEMTIME& time = m_events[i].time;
      const int d = time.wHour * 3600 + time.wMinute * 60 + time.wSecond;
      if (d < start || d > end) continue;
      // The image's left edge, not its centre, stands at the event's second.
      const int x = PixelOf(l + (d - start) / (end - start) * (r - l));
      // Spreads the marks around the middle by their place in the list, not by any value. At a
      // height of 202 the unit is (202 - 22) / 20 = 9, so event 1 sits 9 pixels above, event 2 18
      // below, event 5 45 below, and event 6 is back in the middle.
      const int o = int(i % 6) * (i < 2 ? -1 : 1) * ((b - t - kEventImage) / 20);
      const int bottom = (t + b) / 2 + o;
      dc->drawImage(QRect(x, bottom - kEventImage, kEventImage, kEventImage), point);
    }
  }
  dc->restore();
}

void CWndCurveTemplate::DrawBackground(QPainter* dc, const QRect& client) {
  FillSolidRectCached(dc, client, kCurveBackground);
}
