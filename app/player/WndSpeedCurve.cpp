/*
 * Feeds speeds into a self-guarding series and draws it over the visible part of the day. AddSpeed
 * may widen or narrow the value range before it appends a point, and Clear brings the range back
 * to 100. The window's own day serves the cursor text, while the series holds a separate one, set
 * by SetDay.
 */
#include "player/WndSpeedCurve.h"

#include <QPainter>

#include "compat/Trace.h"
#include "player/WndChannelRecord.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "ui/DrawHelpers.h"

namespace {

constexpr int kSpeedRows = 5;
constexpr int kSpeedBase = 100;

}  // namespace

QString DayCursorText(const SYSTEMTIME& day, int seconds) {
  const QString text = DayTimeText(day, seconds);
  compat::OutputDebugString((text.toStdString() + "\n").c_str());
  return text;
}

CWndSpeedCurve::CWndSpeedCurve(QWidget* parent) : CWndCurveBase(parent) {
  SYSTEMTIME today{};
  compat::GetLocalTime(&today);
  m_day = DateOf(today);
  m_series.SetRows(kSpeedRows);
  SetValueMaximum(kSpeedBase);
  m_series.SetUnitLabel(SpeedUnitLabel(CSetting::Instance()->GetSpeedUnit()));
  // Gives the series the base window's range at once, before a first OnRangeChanged.
  m_series.SetXRange(m_scale.m_dStart, m_scale.m_dEnd);
}

void CWndSpeedCurve::SetValueMaximum(std::int64_t maximum) {
  std::vector<int> labels;
  // Labels start at 0 and leave out the maximum: 100 gives 0, 20, 40, 60 and 80.
  for (int row = 0; row < kSpeedRows; ++row) labels.push_back(static_cast<int>(row * maximum / kSpeedRows));
  m_series.SetValueScale(0, maximum, labels);
}

void CWndSpeedCurve::AddSpeed(std::int32_t speed, std::int64_t timeUs, std::int32_t unit) {
  // Rounds up to a multiple of 50: 101 and 150 give 150, 151 gives 200. No speed here brings back
  // 100; that is left to Clear.
  if (speed > kSpeedBase) {
    // A speed near the top of its type (a damaged record) gives a maximum past it.
    SetValueMaximum((std::int64_t{speed} - 51) / 50 * 50 + 100);
    PostRepaint();
  }
  m_series.AddPoint(timeUs / 1000000, speed, unit == 2 ? 2 : 1);
}

void CWndSpeedCurve::SetCurrentPoint(std::int64_t seconds, std::int32_t speed, std::int32_t unit) {
  m_series.AddPoint(seconds, speed, unit);
  // Called directly, not queued, so this belongs to the UI thread, unlike AddSpeed.
  update(PlotRect());
}

void CWndSpeedCurve::SetDayFromGroup(const SYSTEMTIME& start, std::int32_t first, std::int32_t second) {
  m_day = DateOf(start);
  m_groupValues[0] = first;
  m_groupValues[1] = second;
  UpdateCursorText();
}

void CWndSpeedCurve::SetDay(const SYSTEMTIME& day) {
  m_series.SetDay(day);
  UpdateCursorText();
}

void CWndSpeedCurve::Clear() {
  m_series.Clear();
  SetValueMaximum(kSpeedBase);
  update();
}

void CWndSpeedCurve::DrawContent(QPainter* dc, const QRect& content, double start, double end) {
  m_series.Draw(dc, content, start, end);
}

void CWndSpeedCurve::OnRangeChanged(double start, double end) {
  // Written as a negation so that a NaN bound is refused too, along with an empty or reversed
  // range.
  if (!(start < end)) return;
  m_series.SetXRange(start, end);
  update(PlotRect());
}

QString CWndSpeedCurve::CursorText(int seconds, QPoint) { return DayCursorText(m_day, seconds); }

void CWndSpeedCurve::DrawBackground(QPainter* dc, const QRect& client) {
  FillSolidRectCached(dc, client, kCurveBackground);
}

void CWndSpeedCurve::OnDoubleClick(int seconds, QPoint) {
  if (CWndChannelRecord* timeline = CWndChannelRecord::Current()) timeline->PlayAtTime(seconds);
}
