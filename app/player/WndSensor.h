// The three acceleration axes over one day in the track-information pane, with a mark at the sample
// playback shows. Samples come from the recording browser's worker while the UI thread draws: the
// window's lock guards the samples, the mark and the shown day, and repaints go through the queue.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/MutexLock.h"
#include "compat/SystemTime.h"
#include "player/WndCurveBase.h"

inline constexpr COLORREF kAxisX = RGB(20, 20, 230);
inline constexpr COLORREF kAxisY = RGB(235, 26, 32);
inline constexpr COLORREF kAxisZ = RGB(28, 124, 50);
inline constexpr COLORREF kSensorMark = RGB(100, 140, 250);

// Second of the day and value in 1/1024 g.
struct SensorPoint {
  std::int32_t second;
  std::int32_t value;
  bool operator==(const SensorPoint&) const = default;
};

// The mark: second of the day (-1: none) and the three values.
struct SensorMark {
  std::int32_t second = -1;
  std::array<std::int32_t, 3> value{};
};

class CWndSensor : public CWndCurveBase {
 public:
  explicit CWndSensor(QWidget* parent = nullptr);

  // Any thread. Values in 1/1024 g; a day's record is made by its first sample.
  void AddSample(std::int64_t timeUs, std::int32_t x, std::int32_t y, std::int32_t z);
  // The mark when the sample's day is the shown day, else none; repaints.
  void SetCurrentSample(std::int64_t timeUs, std::int32_t x, std::int32_t y, std::int32_t z);
  // Empties the sample store; repaints.
  void Clear();
  // Year, month and day; the cursor text refreshed.
  void SetDay(const SYSTEMTIME& day);
  SYSTEMTIME Day() const;
  // The open file's length, kept with the curve.
  void SetLengthMs(std::int32_t length) { m_nLengthMs = length; }
  std::int32_t LengthMs() const { return m_nLengthMs; }

  // The points of an axis (0 X, 1 Y, 2 Z) on the day with that midnight (seconds since 1970, UTC).
  std::vector<SensorPoint> Points(std::int64_t dayMidnight, int axis) const;
  SensorMark Mark() const;
  // The y of a value in 1/1024 g in a content rectangle.
  static int ValueY(const QRect& content, std::int32_t value);

 protected:
  void DrawContent(QPainter* dc, const QRect& content, double start, double end) override;
  QString CursorText(int seconds, QPoint point) override;
  void DrawBackground(QPainter* dc, const QRect& client) override;
  void OnDoubleClick(int seconds, QPoint point) override;

 private:
  struct DayRecord {
    std::int64_t day;
    std::array<std::vector<SensorPoint>, 3> axes;
  };

  void DrawAxis(QPainter* dc, const QRect& content, double start, double end, const std::vector<SensorPoint>& points,
                COLORREF colour) const;

  mutable CMutexLock m_lock;
  std::vector<DayRecord> m_days;
  SensorMark m_mark;
  SYSTEMTIME m_day{};
  std::int64_t m_nDayMidnight = 0;
  int m_nMinimum = -2;
  int m_nMaximum = 2;
  std::int32_t m_nLengthMs = 0;
};
