// A curve window with eight value series and an event view, one of them shown by the display mode.
// Its values are generated for demonstration (its page is never given a tab).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "compat/SystemTime.h"
#include "player/WndCurveBase.h"
#include "reader/BrinnApi.h"

inline constexpr int kTemplateSeries = 8;
inline constexpr int kTemplateModeEvents = 2001;

class CWndCurveTemplate : public CWndCurveBase {
 public:
  explicit CWndCurveTemplate(QWidget* parent = nullptr);

  // The open file's start: its date and its second of the day.
  void SetStart(const SYSTEMTIME& start);
  const SYSTEMTIME& Date() const { return m_date; }
  int StartSecond() const { return m_nSecond; }
  // Copies the events, fills the demonstration series and repaints.
  void SetEvents(const std::vector<EventRecord>& events);
  // Every series cleared and filled with 100 points over the day; 100 events on the window's date
  // when there are none.
  void FillDemoSeries();
  void SetMode(int mode);
  int Mode() const { return m_nMode; }
  // The series a mode shows, -1 for the event view or nothing.
  static int SeriesOfMode(int mode);

  const CDrawCurve& Series(int index) const { return m_series[index]; }
  const std::vector<EventRecord>& Events() const { return m_events; }

 protected:
  void DrawContent(QPainter* dc, const QRect& content, double start, double end) override;
  void DrawBackground(QPainter* dc, const QRect& client) override;

 private:
  void DrawEvents(QPainter* dc, const QRect& content, double start, double end);
  int Random() { return static_cast<int>(m_random() & 0x7fffffff); }

  std::array<CDrawCurve, kTemplateSeries> m_series;
  int m_nMode = kTemplateModeEvents;
  SYSTEMTIME m_date{};
  int m_nSecond = 0;
  std::vector<EventRecord> m_events;
  std::mt19937 m_random{1};
};
