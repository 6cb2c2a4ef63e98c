/*
 * Works out and paints a day's time axis, a value curve and rows of coloured spans, using a
 * painter and rectangle supplied by the caller. The axis keeps a visible window in seconds of the
 * day, which SetZoom and Scroll move and Marks turns into pixel positions for Paint. The curve and
 * the cell row map their own range to the rectangle and take the visible window as arguments to
 * Draw. Both guard their data with a lock that is held for the whole drawing, so another thread
 * may add data but waits while a drawing runs. Both also keep their entries in time order, because
 * the drawing loops stop at the first entry past the window.
 */
#include "player/DrawCurve.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "compat/Format.h"
#include "shell/Setting.h"
#include "ui/Theme.h"

namespace {

constexpr COLORREF kAxisColour = RGB(123, 123, 123);
constexpr COLORREF kLabelColour = RGB(255, 255, 0);
constexpr COLORREF kSeriesColour = RGB(28, 124, 50);
constexpr COLORREF kGridColour = RGB(174, 174, 174);
constexpr COLORREF kCurrentColour = RGB(100, 140, 250);
constexpr int kMajorLength = 10;
constexpr int kMinorLength = 10;
constexpr int kSmallLength = 5;
constexpr int kSmallPerMinor = 6;
// Kilometres in a mile.
constexpr double kMph = 1.609;
constexpr int kUnitGap = 6;  // between the unit and the values

QString Printf(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

int PixelOf(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::clamp(value, -1.0e6, 1.0e6));
}

// The hour is not wrapped, so second 86400 reads 24:00:00 of the same day.
QString DayTimeText(const SYSTEMTIME& day, int seconds) {
  return Printf(compat::Format("%04d-%02d-%02d %02d:%02d:%02d", day.wYear, day.wMonth, day.wDay, seconds / 3600,
                               seconds % 3600 / 60, seconds % 60));
}

QFont MessageFont(int pixels, bool bold) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// --- CDrawTimeScale ---

const TimeScaleLevel kTimeScaleLevelTable[kTimeScaleLevels] = {
    {300, 5, 6, "5M"},      {600, 10, 6, "10M"},    {1800, 10, 6, "30M"}, {3600, 10, 6, "1H"},
    {10800, 9, 10, "3H"},   {21600, 6, 6, "6H"},    {43200, 12, 6, "12H"}, {86400, 12, 2, "24H"},
};

namespace {

// Clamps the index, so a level outside the table gives its nearest end entry.
const TimeScaleLevel& LevelOf(int level) { return kTimeScaleLevelTable[std::clamp(level, 0, kTimeScaleLevels - 1)]; }

// Levels up to "3H" label hours and minutes.
bool HoursOnly(int level) { return std::clamp(level, 0, kTimeScaleLevels - 1) > 4; }

}  // namespace

// Uses the level passed in and does not store it; the owner has to set m_nLevel to the same level,
// as Marks reads its tick spacing from there. At level 3 (3600 seconds) a cursor at 50000 inside
// the window gives 48200 to 51800.
void CDrawTimeScale::SetZoom(int level) {
  const double half = LevelOf(level).span / 2;
  const double cursor = m_nCursorTime;
  double start, end;
  if (m_dStart <= cursor && cursor <= m_dEnd) {
    // A cursor less than half a span into the day gets a window from 0: at 1000 with level 3 it is
    // 0 to 3600.
    start = cursor >= half ? cursor - half : 0;
    end = cursor >= half ? cursor + half : 2 * half;
  } else {
    const double middle = (m_dStart + m_dEnd) / 2;
    start = middle - half;
    end = middle + half;
  }
  // Past midnight the window is pushed back at full width: a cursor at 85000 with level 3 would
  // give 83200 to 86800 and becomes 82800 to 86400.
  if (end > kSecondsPerDay) {
    start = kSecondsPerDay - 2 * half;
    end = kSecondsPerDay;
  }
  // Reached when the window's middle lies near the start of the day: widening 0 to 1800 to level 3
  // gives -900 to 2700, which is moved to 0 to 3600.
  if (start < 0) {
    start = 0;
    end = 2 * half;
  }
  m_dStart = start;
  m_dEnd = end;
}

// Both edges move together and the width is kept at either end of the day. Scrolling 1200 to 4800
// by -1800 gives 0 to 3600, not a shorter window.
void CDrawTimeScale::Scroll(double seconds) {
  const double width = m_dEnd - m_dStart;
  double start = m_dStart + seconds;
  double end;
  // The tolerance makes a start that rounding left a hair above zero exactly 0.
  if (start < 0.000001) {
    start = 0;
    end = width;
  } else {
    end = m_dEnd + seconds;
    if (end > kSecondsPerDay) {
      start = kSecondsPerDay - width;
      end = kSecondsPerDay;
    }
  }
  // A scroll against the end of the day, or one lost in rounding, leaves the window untouched.
  if (std::fabs(start - m_dStart) > 0.000001 || std::fabs(end - m_dEnd) > 0.000001) {
    m_dStart = start;
    m_dEnd = end;
  }
}

QString CDrawTimeScale::LevelName() const { return QString::fromLatin1(LevelOf(m_nLevel).name); }

QString CDrawTimeScale::CursorText() const {
  const int t = m_nCursorTime;
  return Printf(compat::Format("%02d:%02d:%02d", t / 3600, t % 3600 / 60, t % 60));
}

QString CDrawTimeScale::TickText(double seconds) const {
  // The clamp keeps the rounding and the int casts below within range. The end of the day reads
  // "24:00", or "24" on the hour levels.
  const long long t = std::llround(std::clamp(seconds, -1.0e9, 1.0e9));
  if (HoursOnly(m_nLevel)) return Printf(compat::Format("%02d", static_cast<int>(t / 3600)));
  return Printf(compat::Format("%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t % 3600 / 60)));
}

// Computes positions without painting, so the layout depends on the rectangle, the font, the
// window and m_nLevel alone. An empty rectangle or a window without positive length gives no
// marks.
AxisMarks CDrawTimeScale::Marks(const QRect& rect, const QFont& font) const {
  AxisMarks marks;
  const double length = m_dEnd - m_dStart;
  const int left = rect.left();
  const int right = rect.right();  // the axis rectangle's right, one before the platform's
  const int width = right - left;
  if (rect.isEmpty() || width <= 0 || !(length > 0)) return marks;

  const TimeScaleLevel& level = LevelOf(m_nLevel);
  // Seconds between major ticks. The table's spans divide evenly: 3600 / 10 = 360 for "1H", 86400
  // / 12 = 7200 for "24H".
  const int step = level.span / level.majorTicks;
  // The spacing comes from the level's span while x() uses the actual window, so the two agree as
  // long as the window is as wide as the level's span.
  const double majorPixels = double(width) / level.majorTicks;
  const double minorPixels = majorPixels / level.minorDivisions;
  const double smallPixels = minorPixels / kSmallPerMinor;
  auto x = [&](double t) { return PixelOf(left + width * (t - m_dStart) / length); };

  const QFontMetrics metrics(font);
  const int digit = metrics.horizontalAdvance(QLatin1Char('0'));
  // Moves a label left by about half its text, one digit for "HH" and two for "HH:MM", so that it
  // sits roughly centred on its tick.
  const int shift = HoursOnly(m_nLevel) ? digit : 2 * digit;
  auto label = [&](int at, double t) {
    const int boxLeft = at + 1 - shift;
    return AxisLabel{boxLeft, boxLeft + PixelOf(majorPixels), TickText(t)};
  };

  const long long whole = static_cast<long long>(m_dStart);
  // Rounds up to the next multiple of the step: from 1000 with step 360, 1359 / 360 * 360 = 1080.
  // For a negative start the division already truncates upward, hence the separate line below.
  long long first = (whole + step - 1) / step * step;
  if (whole < 0) first = whole / step * step;
  for (long long t = first; t <= m_dEnd; t += step) {
    const int at = x(double(t));
    // A tick on the right edge itself is left to the end label.
    if (at >= right) break;
    marks.majorX.push_back(at);
    marks.labels.push_back(label(at, double(t)));
  }

  // Each major interval is cut into minor divisions, each of those into sixths; the interval after the
  // last major tick is marked up to the right edge as well.
  for (const int major : marks.majorX) {
    // Offsets are taken from the major tick each time, so truncation does not add up along the
    // axis. With 6 minor divisions k runs from 1 to 35: the multiples of 6 give 5 minor marks, the
    // others 30 small ones.
    for (int k = 1; k < level.minorDivisions * kSmallPerMinor; ++k) {
      const int at = PixelOf(major + k * smallPixels);
      if (at > right) break;
      (k % kSmallPerMinor == 0 ? marks.minorX : marks.smallX).push_back(at);
    }
  }
  // Left of the first major tick the marks stand at minor spacing but are drawn with the small
  // length. The loop ends because each step moves further left.
  if (!marks.majorX.empty()) {
    for (int k = 1;; ++k) {
      const int at = PixelOf(marks.majorX.front() - k * minorPixels);
      if (at < left) break;
      marks.smallX.push_back(at);
    }
  }

  // Without labels the whole width counts as free, so the start gets both its line and its label.
  // Otherwise the label needs more than 3 free pixels before the first one.
  const int firstStart = marks.labels.empty() ? right : marks.labels.front().left;
  marks.startLine = firstStart > left;
  if (firstStart > left + 3) marks.startLabel = AxisLabel{left - 40, left, TickText(m_dStart)};
  // Measures the last label's text, not its box, which is a whole major interval wide.
  const int lastEnd = marks.labels.empty()
                          ? left
                          : marks.labels.back().left + metrics.horizontalAdvance(marks.labels.back().text);
  // Adding 59 seconds rounds a partly shown minute up: an end at 3601 reads "01:01", while 86400
  // still reads "24:00".
  if (right - lastEnd > 9) marks.endLabel = AxisLabel{right - 10, right + 50, TickText(m_dEnd + 59)};
  return marks;
}

void CDrawTimeScale::Paint(QPainter* dc, const QRect& rect) {
  if (!dc || rect.isEmpty()) return;
  // QRect::right() is the last pixel and BottomOf is one past it, so the stored rectangle is one
  // narrower than the one given.
  m_rcAxis = RECT{rect.left(), rect.top(), rect.right(), BottomOf(rect)};
  const QFont font = MessageFont(14, false);
  const AxisMarks marks = Marks(rect, font);
  const int top = rect.top();
  const int right = rect.right();
  const int labelBottom = BottomOf(rect) - 8;

  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setPen(QPen(ToQColor(kAxisColour), 1));
  dc->drawLine(rect.left(), top, right - 1, top);
  // Both ends of the line are drawn, so length - 1 gives exactly `length` pixels.
  auto tick = [&](int at, int length) { dc->drawLine(at, top, at, top + length - 1); };
  for (const int at : marks.majorX) tick(at, kMajorLength);
  for (const int at : marks.minorX) tick(at, kMinorLength);
  for (const int at : marks.smallX) tick(at, kSmallLength);
  if (marks.startLine) tick(rect.left(), kMajorLength);
  if (marks.endLabel) tick(right, kMajorLength);

  dc->setFont(font);
  dc->setPen(ToQColor(kLabelColour));
  dc->setBackgroundMode(Qt::TransparentMode);
  auto text = [&](const AxisLabel& label, int align) {
    // The text may run outside its box, so a box narrower than its label does not cut it off.
    dc->drawText(EdgeRect(label.left, top, label.right, labelBottom), align | Qt::AlignBottom | Qt::TextDontClip,
                 label.text);
  };
  for (const AxisLabel& label : marks.labels) text(label, Qt::AlignLeft);
  if (marks.startLabel) text(*marks.startLabel, Qt::AlignRight);
  if (marks.endLabel) text(*marks.endLabel, Qt::AlignLeft);
  dc->restore();
}

// --- CDrawCurve ---

std::int32_t ValueInUnit(const CurvePoint& point, int displayUnit) {
  if (point.unit == displayUnit) return point.value;
  const double shown = point.unit == 2 ? point.value * kMph : point.value / kMph;
  // A large value times 1.609 can leave the 32-bit range, so it is clamped before the truncating
  // cast. 60 mph shows as 96 km/h (96.54), and 100 km/h as 62 mph (62.15).
  return static_cast<std::int32_t>(std::clamp(shown, -2147483648.0, 2147483647.0));
}

void CDrawCurve::AddPoint(std::int64_t time, std::int32_t value, std::int32_t unit) {
  CAutoLock guard(&m_lock);
  const CurvePoint point{time, value, unit};
  // A point no later than the last one is not stored, which keeps the list in time order, but it
  // still becomes the current point and moves the marker.
  if (m_points.empty() || m_points.back().time < time) m_points.push_back(point);
  m_current = point;
}

void CDrawCurve::InsertSorted(std::int64_t time, std::int32_t value) {
  CAutoLock guard(&m_lock);
  // The first strictly later point is the place, so a point with an equal time goes after those
  // already there. The current point is left alone.
  const auto later = std::find_if(m_points.begin(), m_points.end(), [&](const CurvePoint& p) { return p.time > time; });
  m_points.insert(later, CurvePoint{time, value, 0});
}

void CDrawCurve::Clear() {
  CAutoLock guard(&m_lock);
  m_points.clear();
  m_current = CurvePoint{};
}

void CDrawCurve::SetDay(const SYSTEMTIME& day) {
  CAutoLock guard(&m_lock);
  m_day = DateOf(day);
  // Draw subtracts this midnight from the points' times to get seconds of the day.
  m_nDayMidnight = compat::UtcToUnix(m_day);
}

void CDrawCurve::SetXRange(double minimum, double maximum) {
  CAutoLock guard(&m_lock);
  m_dXMin = minimum;
  m_dXMax = maximum;
}

void CDrawCurve::SetYRange(double minimum, double maximum) {
  CAutoLock guard(&m_lock);
  m_dYMin = minimum;
  m_dYMax = maximum;
}

void CDrawCurve::SetRows(int rows) {
  CAutoLock guard(&m_lock);
  m_nRows = rows;
}

void CDrawCurve::SetRowLabel(int row, const QString& text) {
  CAutoLock guard(&m_lock);
  m_labels[row] = text;
}

void CDrawCurve::ClearRowLabels() {
  CAutoLock guard(&m_lock);
  m_labels.clear();
}

// The number of rows is not changed here; labels for rows above m_nRows are stored but not drawn.
void CDrawCurve::SetValueScale(double minimum, double maximum, const std::vector<int>& rowLabels) {
  CAutoLock guard(&m_lock);
  m_dYMin = minimum;
  m_dYMax = maximum;
  m_labels.clear();
  for (std::size_t row = 0; row < rowLabels.size(); ++row) m_labels[int(row)] = QString::number(rowLabels[row]);
}

std::pair<double, double> CDrawCurve::YRange() const {
  CAutoLock guard(&m_lock);
  return {m_dYMin, m_dYMax};
}

std::pair<double, double> CDrawCurve::XRange() const {
  CAutoLock guard(&m_lock);
  return {m_dXMin, m_dXMax};
}

std::vector<QString> CDrawCurve::RowLabels() const {
  CAutoLock guard(&m_lock);
  std::vector<QString> labels;
  // Rows without a label leave no gap, so an index in the result need not be the row number.
  for (const auto& [row, text] : m_labels) labels.push_back(text);
  return labels;
}

void CDrawCurve::SetUnitLabel(const QString& text) {
  CAutoLock guard(&m_lock);
  m_strUnit = text;
}

// Returns a copy, so the caller can walk the points without holding the lock.
std::vector<CurvePoint> CDrawCurve::Points() const {
  CAutoLock guard(&m_lock);
  return m_points;
}

CurvePoint CDrawCurve::CurrentPoint() const {
  CAutoLock guard(&m_lock);
  return m_current;
}

std::int64_t CDrawCurve::DayMidnight() const {
  CAutoLock guard(&m_lock);
  return m_nDayMidnight;
}

QRect CDrawCurve::UnitLabelRect() const {
  CAutoLock guard(&m_lock);
  return m_rcUnit;
}

void CDrawCurve::Draw(QPainter* dc, const QRect& rect, double start, double end) {
  Draw(dc, rect, start, end, CSetting::Instance()->GetSpeedUnit());
}

// Takes the lock once for the whole drawing, so ranges, labels and points belong together. A range
// whose ends are equal draws nothing, as the scales below would be zero and are divided by.
void CDrawCurve::Draw(QPainter* dc, const QRect& rect, double start, double end, int displayUnit) {
  CAutoLock guard(&m_lock);
  if (!dc || rect.isEmpty() || !(m_dXMax != m_dXMin) || !(m_dYMax != m_dYMin)) return;
  const int l = rect.left(), t = rect.top(), r = RightOf(rect), b = BottomOf(rect);

  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setBackgroundMode(Qt::TransparentMode);
  dc->setFont(MessageFont(14, true));
  // Whole pixels per row: 203 pixels in 5 rows give 40, and the 3 left over stay above the top
  // line.
  const int rowHeight = m_nRows > 0 ? (b - t) / m_nRows : 0;
  const QPen grid(ToQColor(kGridColour), 1);
  dc->setPen(grid);
  dc->drawLine(l, b, l, t);
  // Row 0 is the bottom line, and m_nRows rows need m_nRows + 1 lines.
  for (int i = 0; m_nRows > 0 && i <= m_nRows; ++i) {
    const int y = b - i * rowHeight;
    dc->setPen(grid);
    dc->drawLine(l, y, r, y);
    const auto found = m_labels.find(i);
    if (found == m_labels.end() || found->second.isEmpty()) continue;
    dc->setPen(Qt::white);
    dc->drawText(EdgeRect(l - 42, y - rowHeight, l - 2, y), Qt::AlignRight | Qt::AlignBottom | Qt::TextDontClip,
                 found->second);
  }
  if (!m_strUnit.isEmpty()) {
    // The unit stands on the top value's line, left of the widest value as the font measures it: above the
    // values it would reach into the top row's value, or with a short row into the cursor text.
    const QFontMetrics metrics(dc->font());
    int widest = 0, topRow = -1;
    for (const auto& [row, text] : m_labels) {
      // Labels that are empty or off the grid are not drawn, so they must not push the unit aside.
      if (text.isEmpty() || row < 0 || row > m_nRows) continue;
      widest = std::max(widest, metrics.horizontalAdvance(text));
      topRow = std::max(topRow, row);
    }
    // Without a usable label the unit stands on the line one row height below the top.
    const int y = topRow >= 0 ? b - topRow * rowHeight : t + rowHeight;
    // With a widest value of 24 pixels the unit ends at l - 2 - 30 = l - 32.
    const int right = l - 2 - (widest > 0 ? widest + kUnitGap : 0);
    dc->setPen(Qt::white);
    dc->drawText(EdgeRect(right - 40, y - rowHeight, right, y), Qt::AlignRight | Qt::AlignBottom | Qt::TextDontClip,
                 m_strUnit, &m_rcUnit);
  }

  // Points keep their own value and unit: the conversion is for this drawing only.
  const double lower = start == -1 ? m_dXMin : start;
  // Seconds per pixel: a day over 960 pixels gives 90, so noon (43200) lands at l + 480. The value
  // scale works alike, subtracted from the bottom because y grows downward.
  const double xScale = (m_dXMax - m_dXMin) / (r - l);
  const double yScale = (m_dYMax - m_dYMin) / (b - t);
  auto position = [&](std::int64_t d, std::int32_t value) {
    return QPoint(PixelOf(l + (double(d) - m_dXMin) / xScale), PixelOf(b - (double(value) - m_dYMin) / yScale));
  };
  // A day holds up to a point a second, many to a pixel column: within a column the line only runs up
  // and down, so its first, lowest, highest and last point draw the same line as all of them.
  std::vector<QPoint> line;
  std::size_t column = 0;  // where the current column starts in `line`
  for (const CurvePoint& point : m_points) {
    const std::int64_t d = point.time - m_nDayMidnight;
    if (double(d) < lower) continue;
    // Relies on the time order that AddPoint and InsertSorted keep.
    if (double(d) > end) break;
    const QPoint at = position(d, ValueInUnit(point, displayUnit));
    // The test for an empty line has to come first, as line[column] does not exist before the
    // first point.
    if (line.empty() || line[column].x() != at.x()) {
      column = line.size();
      line.push_back(at);
      continue;
    }
    // A column takes its first four points as they come; later ones are folded into those four
    // slots.
    if (line.size() - column < 4) {
      line.push_back(at);
    } else {
      // first, then the lower and the higher of those seen, then the newest as the last
      QPoint& low = line[column + 1];
      QPoint& high = line[column + 2];
      const QPoint last = line[column + 3];
      if (last.y() < low.y()) low = last;
      if (last.y() > high.y()) high = last;
      line[column + 3] = at;
    }
    // Orders the two middle slots once the column holds four points; the comparisons above depend
    // on it.
    if (line.size() - column == 4 && line[column + 1].y() > line[column + 2].y()) {
      std::swap(line[column + 1], line[column + 2]);
    }
  }
  // Separate square-capped segments: the raster engine draws those directly, where a joined wide
  // polyline goes through its path stroker and takes many times as long.
  std::vector<QLine> segments;
  // A single point gives no segment and shows no line.
  for (std::size_t i = 1; i < line.size(); ++i) segments.emplace_back(line[i - 1], line[i]);
  dc->setPen(QPen(ToQColor(kSeriesColour), 3, Qt::SolidLine, Qt::SquareCap));
  if (!segments.empty()) dc->drawLines(segments.data(), static_cast<int>(segments.size()));

  const std::int64_t current = m_current.time - m_nDayMidnight;
  // The marker needs at least one drawn point and a current time inside the window. The current
  // point may be one that AddPoint did not store.
  if (!line.empty() && double(current) >= lower && double(current) <= end) {
    const QPoint at = position(current, ValueInUnit(m_current, displayUnit));
    dc->setPen(Qt::NoPen);
    dc->setBrush(ToQColor(kCurrentColour));
    dc->drawRoundedRect(QRect(at.x() - 4, at.y() - 4, 8, 8), 3, 3);
  }
  dc->restore();
}

// --- CDrawColorCell ---

void CDrawColorCell::AddCell(std::int32_t start, std::int32_t end, COLORREF colour) {
  CAutoLock guard(&m_lock);
  // upper_bound needs the cells sorted by start, which inserting at its result preserves; Draw
  // depends on the same order.
  const auto later = std::upper_bound(m_cells.begin(), m_cells.end(), start,
                                      [](std::int32_t s, const ColorCell& cell) { return s < cell.start; });
  m_cells.insert(later, ColorCell{start, end, colour});
}

void CDrawColorCell::Clear() {
  CAutoLock guard(&m_lock);
  m_cells.clear();
}

std::vector<ColorCell> CDrawColorCell::Cells() const {
  CAutoLock guard(&m_lock);
  return m_cells;
}

bool CDrawColorCell::IsEmpty() const {
  CAutoLock guard(&m_lock);
  return m_cells.empty();
}

void CDrawColorCell::SetRange(double minimum, double maximum) {
  CAutoLock guard(&m_lock);
  m_dMin = minimum;
  m_dMax = maximum;
}

void CDrawColorCell::SetLabel(const QString& text) {
  CAutoLock guard(&m_lock);
  m_strLabel = text;
}

QString CDrawColorCell::Label() const {
  CAutoLock guard(&m_lock);
  return m_strLabel;
}

// The label is drawn first and on its own conditions, so a row without cells still shows its name.
void CDrawColorCell::Draw(QPainter* dc, double start, double end, int highlight, const QRect& rect) {
  if (!dc) return;
  CAutoLock guard(&m_lock);
  const int l = rect.left(), t = rect.top(), r = RightOf(rect), b = BottomOf(rect);
  if (!m_strLabel.isEmpty()) {
    dc->save();
    dc->setFont(MessageFont(14, true));
    dc->setPen(Qt::white);
    dc->setBackgroundMode(Qt::TransparentMode);
    dc->drawText(EdgeRect(l - 102, t - 3, l - 2, b + 3), Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip,
                 m_strLabel);
    dc->restore();
  }
  // These checks also keep the divisions below away from a zero or negative scale.
  if (m_cells.empty() || !(m_dMax > m_dMin) || rect.isEmpty()) return;
  const double secondsPerPixel = (m_dMax - m_dMin) / (r - l);
  const double from = start == -1 ? m_dMin : start;
  const double to = end == -1 ? m_dMax : end;
  for (const ColorCell& cell : m_cells) {
    // Cells are ordered by start, not by end, so an early cell that has ended is skipped while a
    // later one may still reach the window. A start past the window ends the loop.
    if (cell.end < from) continue;
    if (cell.start > to) break;
    double cellStart = cell.start, cellEnd = cell.end;
    if (cellStart < from) {
      cellStart = from;
      cellEnd = std::min(cellEnd, to);
    }
    // The row's edges bound both positions. With 0 to 86400 over 864 pixels, 100 seconds to a
    // pixel, a cell from 3600 to 7200 fills l + 36 up to l + 72.
    const int x1 = std::max(l, PixelOf(l + (cellStart - m_dMin) / secondsPerPixel));
    const int x2 = std::min(r, PixelOf(l + (cellEnd - m_dMin) / secondsPerPixel));
    // A cell whose edges fall on the same pixel is not drawn, such as 10 to 60 at 100 seconds to a
    // pixel.
    if (x2 > x1) dc->fillRect(EdgeRect(x1, t, x2, b), ToQColor(highlight ? kCellHighlight : cell.colour));
  }
}
