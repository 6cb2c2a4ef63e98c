/*
 * Keeps acceleration samples per day for three axes and draws the shown day's lines, grid and
 * mark. AddSample splits a time into a midnight and a second, finds or makes that day's record and
 * thins each axis as values go in. DrawContent looks the record up by the shown midnight and hands
 * each axis to DrawAxis. One lock covers the records, the mark and the shown day; repaints and
 * cursor text refreshes are asked for after it is released.
 */
#include "player/WndSensor.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

#include "compat/Format.h"
#include "player/WndChannelRecord.h"
#include "player/WndSpeedCurve.h"
#include "ui/DrawHelpers.h"

namespace {

constexpr COLORREF kLabelGrid = RGB(174, 174, 174);

// Seconds since 1970 split into the day's midnight and the second of the day (UTC), rounding down so
// that a time before 1970 falls in its own day.
std::pair<std::int64_t, std::int32_t> SplitTime(std::int64_t timeUs) {
  // Division truncates toward zero, so a negative remainder takes one second more off: -1 us gives
  // s = -1, second 86399 and midnight -86400.
  const std::int64_t s = timeUs / 1000000 - (timeUs % 1000000 < 0 ? 1 : 0);
  const std::int64_t second = (s % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  return {s - second, static_cast<std::int32_t>(second)};
}

// A run of near-equal values is kept as its first and last point.
void AddToAxis(std::vector<SensorPoint>& points, std::int32_t second, std::int32_t value) {
  // Seconds must rise strictly, as DrawAxis relies on that order; a repeated or earlier second is
  // dropped.
  if (!points.empty() && points.back().second >= second) return;
  const std::size_t n = points.size();
  // Comparing with both ends of the run keeps a slow drift from being swallowed. After 100 and
  // 101, another 100 only moves the last point to the new second (its value stays 101), while 102
  // is two away from 100 and gets its own point. The 64-bit difference cannot overflow.
  if (n >= 2 && std::abs(std::int64_t{value} - points[n - 1].value) < 2 &&
      std::abs(std::int64_t{value} - points[n - 2].value) < 2) {
    points.back().second = second;
    return;
  }
  points.push_back({second, value});
}

}  // namespace

CWndSensor::CWndSensor(QWidget* parent) : CWndCurveBase(parent) {
  SYSTEMTIME today{};
  compat::GetLocalTime(&today);
  SetDay(today);
}

void CWndSensor::AddSample(std::int64_t timeUs, std::int32_t x, std::int32_t y, std::int32_t z) {
  const auto [day, second] = SplitTime(timeUs);
  const std::array<std::int32_t, 3> values{x, y, z};
  {
    CAutoLock guard(&m_lock);
    // The mark follows each sample, even one that AddToAxis then drops as not later.
    m_mark = SensorMark{second, values};
    auto found = std::find_if(m_days.begin(), m_days.end(), [d = day](const DayRecord& r) { return r.day == d; });
    if (found != m_days.end()) {
      for (int axis = 0; axis < 3; ++axis) AddToAxis(found->axes[axis], second, values[axis]);
    } else {
      DayRecord record{day, {}};
      for (int axis = 0; axis < 3; ++axis) record.axes[axis].push_back({second, values[axis]});
      m_days.push_back(std::move(record));
    }
    // A sample of another day is stored all the same, but its second must not be marked on the
    // shown day.
    if (day != m_nDayMidnight) m_mark.second = -1;
  }
  // The caller may be a worker thread, where a widget's update() is not allowed, so the repaint is
  // queued.
  PostRepaint();
}

void CWndSensor::SetCurrentSample(std::int64_t timeUs, std::int32_t x, std::int32_t y, std::int32_t z) {
  const auto [day, second] = SplitTime(timeUs);
  {
    CAutoLock guard(&m_lock);
    m_mark = day == m_nDayMidnight ? SensorMark{second, {x, y, z}} : SensorMark{};
  }
  update();
}

void CWndSensor::Clear() {
  {
    CAutoLock guard(&m_lock);
    m_days.clear();
  }
  update();
}

void CWndSensor::SetDay(const SYSTEMTIME& day) {
  {
    CAutoLock guard(&m_lock);
    // The date and its midnight change under one lock, so a reader never pairs the text of one day
    // with the samples of another.
    m_day = DateOf(day);
    m_nDayMidnight = compat::UtcToUnix(m_day);
  }
  UpdateCursorText();
}

SYSTEMTIME CWndSensor::Day() const {
  CAutoLock guard(&m_lock);
  return m_day;
}

// Returns a copy, which stays valid while samples go on arriving; an unknown day or axis gives an
// empty list.
std::vector<SensorPoint> CWndSensor::Points(std::int64_t dayMidnight, int axis) const {
  CAutoLock guard(&m_lock);
  for (const DayRecord& record : m_days) {
    if (record.day == dayMidnight && axis >= 0 && axis < 3) return record.axes[axis];
  }
  return {};
}

SensorMark CWndSensor::Mark() const {
  CAutoLock guard(&m_lock);
  return m_mark;
}

int CWndSensor::ValueY(const QRect& content, std::int32_t value) {
  const int t = content.top(), b = BottomOf(content);
  // The full height spans 4096 units, 4 g, with zero in the middle: from top 0 to bottom 200, 1024
  // lands at 50 and -2048 at 200. Values are not clamped.
  return PixelOf((t + b) / 2 - double(b - t) * value / 4096);
}

// Takes no lock itself: the caller holds it while the points are read, and has checked that end is
// after start, since the length divides.
void CWndSensor::DrawAxis(QPainter* dc, const QRect& content, double start, double end,
                          const std::vector<SensorPoint>& points, COLORREF colour) const {
  const int l = content.left(), r = RightOf(content);
  const double length = end - start;
  const auto xOf = [&](std::int32_t second) { return PixelOf(l + (second - start) / length * (r - l)); };
  std::vector<QPoint> line;
  bool skipped = false;
  // Walks from the newest point back, so the loop can stop at the first point before the range.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (it->second > end) {
      skipped = true;
      continue;
    }
    const int y = ValueY(content, it->value);
    // This point gives the value at the left edge. With nothing in range, the line runs flat
    // across the plot: for 100 to 200 and points at 50 and 250, it keeps the value of 50.
    if (it->second < start) {
      if (line.empty()) line.emplace_back(r, y);
      line.emplace_back(l, y);
      break;
    }
    // Later points exist beyond the range, so the newest visible value is carried to the right
    // edge.
    if (line.empty() && skipped) line.emplace_back(r, y);
    line.emplace_back(xOf(it->second), y);
  }
  if (line.size() < 2) return;
  dc->setPen(QPen(ToQColor(colour), 2));
  dc->drawPolyline(line.data(), static_cast<int>(line.size()));
}

void CWndSensor::DrawContent(QPainter* dc, const QRect& content, double start, double end) {
  const int l = content.left(), t = content.top(), r = RightOf(content), b = BottomOf(content);
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setBackgroundMode(Qt::TransparentMode);
  dc->setFont(MessageFont(12, true));

  const QRect letters = EdgeRect(20, t + 50, l - 40, b - 50);
  const struct {
    const char* text;
    COLORREF colour;
    Qt::Alignment vertical;
  } axisLetters[] = {{"X", kAxisX, Qt::AlignTop}, {"Y", kAxisY, Qt::AlignVCenter}, {"Z", kAxisZ, Qt::AlignBottom}};
  for (const auto& letter : axisLetters) {
    dc->setPen(ToQColor(letter.colour));
    dc->drawText(letters, Qt::AlignHCenter | letter.vertical | Qt::TextDontClip, letter.text);
  }

  // Each value is centred on its line but kept between the top and the bottom line: the top one would
  // otherwise reach into the strip where the cursor text is drawn, also left of the plot.
  const int half = QFontMetrics(dc->font()).height() / 2;
  for (int i = 0; i <= 4; ++i) {
    // With the limits -2 and 2 the five labels are +2G, +1G, 0G, -1G and -2G, spaced as ValueY
    // places those values.
    const int value = m_nMaximum - i * (m_nMaximum - m_nMinimum) / 4;
    const int y = t + i * (b - t) / 4;
    const int centre = std::max(t + half, std::min(y, b - half));
    const std::string text = compat::Format(value >= 1 ? "+%dG" : "%dG", value);
    dc->setPen(Qt::white);
    dc->drawText(EdgeRect(l - 42, centre - 10, l - 2, centre + 10), Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip,
                 QString::fromStdString(text));
    if (i < 4) {
      dc->setPen(QPen(ToQColor(kLabelGrid), 1, Qt::DotLine));
      dc->drawLine(l - 2, y, r, y);
    }
  }

  if (end > start) {
    // Held through the drawing, because DrawAxis reads the record by reference and a new sample
    // could reallocate its vectors.
    CAutoLock guard(&m_lock);
    const auto found =
        std::find_if(m_days.begin(), m_days.end(), [this](const DayRecord& rec) { return rec.day == m_nDayMidnight; });
    if (found != m_days.end()) {
      const COLORREF colours[3] = {kAxisX, kAxisY, kAxisZ};
      for (int axis = 0; axis < 3; ++axis) {
        // A mark second of -1 fails this test for a range starting at 0 or later.
        if (m_mark.second >= start && m_mark.second <= end) {
          const int x = PixelOf(l + (m_mark.second - start) / (end - start) * (r - l));
          if (x < r - 10) {
            const int y = ValueY(content, m_mark.value[axis]);
            dc->setPen(Qt::NoPen);
            dc->setBrush(ToQColor(kSensorMark));
            dc->drawRoundedRect(QRect(x - 4, y - 4, 8, 8), 3, 3);
            dc->setBrush(Qt::NoBrush);
          }
        }
        // Drawn after its mark, so the axis line stays visible across it.
        DrawAxis(dc, content, start, end, found->axes[axis], colours[axis]);
      }
    }
  }
  dc->restore();
}

QString CWndSensor::CursorText(int seconds, QPoint) {
  CAutoLock guard(&m_lock);
  return DayCursorText(m_day, seconds);
}

void CWndSensor::DrawBackground(QPainter* dc, const QRect& client) {
  FillSolidRectCached(dc, client, kCurveBackground);
}

void CWndSensor::OnDoubleClick(int seconds, QPoint) {
  // Without a current timeline the double click does nothing.
  if (CWndChannelRecord* timeline = CWndChannelRecord::Current()) timeline->PlayAtTime(seconds);
}
