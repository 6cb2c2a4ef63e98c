// The vehicle speed over one day in the track-information pane. Speeds come from the recording
// browser's worker while the UI thread draws: the series guards itself and the worker's repaints go
// through the program's queue. A double click plays the recordings from the clicked time.
#pragma once

#include <cstdint>

#include "compat/SystemTime.h"
#include "player/WndCurveBase.h"

inline constexpr COLORREF kCurveBackground = RGB(32, 32, 32);

// The cursor text of the day-based curves, also written to the trace output.
QString DayCursorText(const SYSTEMTIME& day, int seconds);

class CWndSpeedCurve : public CWndCurveBase {
 public:
  explicit CWndSpeedCurve(QWidget* parent = nullptr);

  // Any thread. Speeds above 100 set the value range anew (so a lower one can narrow it again); the
  // point is appended only when later than the last one. Unit 2 is mph, anything else km/h.
  void AddSpeed(std::int32_t speed, std::int64_t timeUs, std::int32_t unit);
  // The current point (whole seconds, speed in whole units, unit 1 km/h or 2 mph); the plot repainted.
  void SetCurrentPoint(std::int64_t seconds, std::int32_t speed, std::int32_t unit);
  // The shown day becomes the group's date; the two values after it are kept with it.
  void SetDayFromGroup(const SYSTEMTIME& start, std::int32_t first, std::int32_t second);
  // The series' day (the shown day stays); the cursor text refreshed.
  void SetDay(const SYSTEMTIME& day);
  // The curve starts empty with the range 0 to 100.
  void Clear();
  void SetUnitLabel(const QString& text) { m_series.SetUnitLabel(text); }

  const CDrawCurve& Series() const { return m_series; }
  const SYSTEMTIME& ShownDay() const { return m_day; }

 protected:
  void DrawContent(QPainter* dc, const QRect& content, double start, double end) override;
  void OnRangeChanged(double start, double end) override;
  QString CursorText(int seconds, QPoint point) override;
  void DrawBackground(QPainter* dc, const QRect& client) override;
  void OnDoubleClick(int seconds, QPoint point) override;

 private:
  void SetValueMaximum(std::int64_t maximum);

  CDrawCurve m_series;
  SYSTEMTIME m_day{};
  std::int32_t m_groupValues[2] = {0, 0};
};
