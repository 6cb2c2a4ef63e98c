// The drawing pieces of the time-of-day displays: the time axis of one day with its eight zoom levels
// (CDrawTimeScale), one series of values over the day (CDrawCurve) and one row of coloured time spans
// (CDrawColorCell). None is a window: the owning window paints them with its painter into its
// rectangles. Times are seconds of the day (0 to 86400) unless said otherwise. Colours are 24-bit
// Windows colour values (red in the low byte).
#pragma once

#include <QFont>
#include <QRect>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "compat/SystemTime.h"
#include "ui/Theme.h"

class QPainter;

inline constexpr int kSecondsPerDay = 86400;

// The application font at `pixels` pixels.
QFont MessageFont(int pixels, bool bold);

// A position as the platform's integer coordinates take it, truncated; far-off values (a tiny value
// range, a far point) stay far off without leaving the integer range.
int PixelOf(double value);

// Rectangles as the platform gives them: right and bottom one past the last pixel.
inline QRect EdgeRect(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }
inline int RightOf(const QRect& r) { return r.x() + r.width(); }
inline int BottomOf(const QRect& r) { return r.y() + r.height(); }

// The date of a time: year, month and day, the rest zero.
inline SYSTEMTIME DateOf(const SYSTEMTIME& t) { return SYSTEMTIME{t.wYear, t.wMonth, 0, t.wDay, 0, 0, 0, 0}; }
// "%04d-%02d-%02d %02d:%02d:%02d" of a day's date and a second of it.
QString DayTimeText(const SYSTEMTIME& day, int seconds);

// --- Time axis ---

struct TimeScaleLevel {
  int span;        // seconds
  int majorTicks;  // per span
  int minorDivisions;
  const char* name;
};
inline constexpr int kTimeScaleLevels = 8;
extern const TimeScaleLevel kTimeScaleLevelTable[kTimeScaleLevels];

// Where the axis puts a label: the box's left edge (the text starts there) and its text.
struct AxisLabel {
  int left;
  int right;
  QString text;
};

// The marks of the axis in a rectangle, worked out before painting.
struct AxisMarks {
  std::vector<int> majorX;        // one per major tick, left to right
  std::vector<AxisLabel> labels;  // one per major tick
  std::vector<int> minorX;        // 10-pixel lines between major ticks
  std::vector<int> smallX;        // 5-pixel lines
  std::optional<AxisLabel> startLabel;  // right-aligned left of the left edge
  bool startLine = false;               // a 10-pixel line at the left edge
  std::optional<AxisLabel> endLabel;    // at the right edge, with a 10-pixel line there
};

class CDrawTimeScale {
 public:
  CDrawTimeScale() = default;
  virtual ~CDrawTimeScale() = default;

  // The visible window for the level, around the cursor when it lies in the window, else around the
  // window's middle, kept inside the day. The owner keeps the level (m_nLevel).
  void SetZoom(int level);
  // Shifts the window by `seconds`, stopping at either end of the day.
  void Scroll(double seconds);
  // Draws the axis, its ticks and labels; remembers the axis rectangle. Nothing for an empty rectangle.
  void Paint(QPainter* dc, const QRect& rect);
  // The marks Paint draws in `rect` for the window and level, labels measured in `font`.
  AxisMarks Marks(const QRect& rect, const QFont& font) const;
  QString LevelName() const;
  // "%02d:%02d:%02d" of the cursor time.
  QString CursorText() const;
  // "%02d:%02d" or "%02d" (levels from "6H" up) of a time, rounded to the nearest second.
  QString TickText(double seconds) const;

  int m_nLevel = 7;
  int m_nCursorTime = 0;
  double m_dStart = 0.0;
  double m_dEnd = kSecondsPerDay;
  // The axis rectangle of the last paint: left, top, right - 1, bottom. Empty before the first paint.
  RECT m_rcAxis{0, 0, 0, 0};
};

// --- One series ---

// Time is seconds since 1970 read as UTC, 64-bit so that recordings after 2038 draw. Unit 2 is mph,
// any other value km/h.
struct CurvePoint {
  std::int64_t time = 0;
  std::int32_t value = 0;
  std::int32_t unit = 0;
};

// A value shown in the display unit: a point in mph shown in km/h is multiplied by 1.609, any other
// point shown in another unit divided by it, truncated.
std::int32_t ValueInUnit(const CurvePoint& point, int displayUnit);

class CDrawCurve {
 public:
  CDrawCurve() = default;
  virtual ~CDrawCurve() = default;
  CDrawCurve(const CDrawCurve&) = delete;
  CDrawCurve& operator=(const CDrawCurve&) = delete;

  // Appended only when later than the last point; the current point in any case. Any thread.
  void AddPoint(std::int64_t time, std::int32_t value, std::int32_t unit);
  // Inserted {time, value, 0} before the first later point, or at the end. Any thread.
  void InsertSorted(std::int64_t time, std::int32_t value);
  // Empties the list and clears the current point. Any thread.
  void Clear();
  // Year, month and day, and their midnight read as UTC.
  void SetDay(const SYSTEMTIME& day);
  void SetXRange(double minimum, double maximum);
  void SetYRange(double minimum, double maximum);
  void SetRows(int rows);
  void SetRowLabel(int row, const QString& text);
  void ClearRowLabels();
  // The value range and the row labels ("%d" of row i) at once, so a drawing on another thread never
  // sees the one without the other.
  void SetValueScale(double minimum, double maximum, const std::vector<int>& rowLabels);
  void SetUnitLabel(const QString& text);
  const QString& UnitLabel() const { return m_strUnit; }
  // Grid, labels, the series and the current point in (l, t, r, b), for the window from `start` (-1:
  // the X minimum) to `end`, the values shown in [VIDEO] SPEED_UNIT.
  void Draw(QPainter* dc, const QRect& rect, double start, double end);
  // The same in a given display unit.
  void Draw(QPainter* dc, const QRect& rect, double start, double end, int displayUnit);

  std::vector<CurvePoint> Points() const;
  CurvePoint CurrentPoint() const;
  std::pair<double, double> YRange() const;
  std::pair<double, double> XRange() const;
  // The labels in row order.
  std::vector<QString> RowLabels() const;
  std::int64_t DayMidnight() const;
  // Where the unit's text was last drawn.
  QRect UnitLabelRect() const;

 private:
  mutable CMutexLock m_lock;
  std::vector<CurvePoint> m_points;
  std::map<int, QString> m_labels;
  CurvePoint m_current;
  double m_dXMax = 100.0;
  double m_dXMin = 0.0;
  double m_dYMax = 100.0;
  double m_dYMin = 0.0;
  int m_nRows = 5;
  QString m_strUnit;
  QRect m_rcUnit;
  SYSTEMTIME m_day{};
  std::int64_t m_nDayMidnight = 0;
};

// --- One row of time spans ---

struct ColorCell {
  std::int32_t start;
  std::int32_t end;
  COLORREF colour;
};

inline constexpr COLORREF kCellHighlight = RGB(255, 255, 199);

class CDrawColorCell {
 public:
  CDrawColorCell() = default;
  virtual ~CDrawColorCell() = default;
  CDrawColorCell(const CDrawColorCell&) = delete;
  CDrawColorCell& operator=(const CDrawColorCell&) = delete;

  // Kept in order of start (after the cells that start at the same second).
  void AddCell(std::int32_t start, std::int32_t end, COLORREF colour);
  void Clear();
  std::vector<ColorCell> Cells() const;
  bool IsEmpty() const;
  void SetRange(double minimum, double maximum);
  void SetLabel(const QString& text);
  QString Label() const;
  // The label left of the row and the cells of the window from `start` (-1: the range minimum) to
  // `end` (-1: the range maximum), in their colours or all in the highlight colour.
  void Draw(QPainter* dc, double start, double end, int highlight, const QRect& rect);

 private:
  mutable CMutexLock m_lock;
  std::vector<ColorCell> m_cells;
  QString m_strLabel;
  double m_dMin = 0.0;
  double m_dMax = 100.0;
};
