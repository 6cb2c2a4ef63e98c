/*
 * Shows a year and month in picture digits beside a strip of days, where days with recordings are
 * coloured and can be picked. The arrow buttons and a click on a recorded day change the shared
 * year, month and day, then report through SelectionChanged. Layout works out how many day columns
 * fit and stores that in the scroll bar, whose value and page step the painting and the click test
 * both read, so the two agree on where a day lies. Layout must therefore have run before either,
 * which the constructor and each resize see to.
 */
#include "player/DlgDateTime.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include <algorithm>

#include "compat/Format.h"
#include "compat/SystemTime.h"
#include "lumbra/Lumbra.h"
#include "player/DrawCurve.h"
#include "shell/SharedHelpers.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/Theme.h"

namespace {

// Laid out for the longest month; in a shorter one the last columns stay empty.
constexpr int kColumns = 31;
constexpr int kButtonWidth = 28;
constexpr int kButtonHeight = 21;
constexpr int kDigitWidth = 28;
constexpr int kDigitHeight = 42;

void SetButtonImages(CCxButton* button, const std::string& folder, const char* name) {
  const std::u16string base = QString::fromStdString(folder + name).toStdU16String();
  // "date_add" leads to date_add_normal.jpg and date_add_right.jpg; the normal picture also serves
  // as the third image.
  const std::u16string normal = base + u"_normal.jpg", right = base + u"_right.jpg";
  button->SetImages(normal.c_str(), right.c_str(), normal.c_str());
}

}  // namespace

CDlgDateTime::CDlgDateTime(QWidget* parent)
    : QWidget(parent),
      m_pYearUp(new CCxButton(this)),
      m_pYearDown(new CCxButton(this)),
      m_pMonthUp(new CCxButton(this)),
      m_pMonthDown(new CCxButton(this)),
      m_pDayScroll(new QScrollBar(Qt::Horizontal, this)),
      m_loadImage([](CLumbra* image, const std::string& path) { image->LoadFileA(path.c_str()); }) {
  setObjectName(QString("dlg_%1").arg(kTemplateDateDialog));
  const std::string style = GetThemeFolder();
  const struct {
    CCxButton* button;
    int id;
    const char* image;
    void (CDlgDateTime::*action)();
  } buttons[] = {{m_pYearUp, kCtlYearUp, "date_add", &CDlgDateTime::YearUp},
                 {m_pYearDown, kCtlYearDown, "date_min", &CDlgDateTime::YearDown},
                 {m_pMonthUp, kCtlMonthUp, "date_add", &CDlgDateTime::MonthUp},
                 {m_pMonthDown, kCtlMonthDown, "date_min", &CDlgDateTime::MonthDown}};
  for (const auto& b : buttons) {
    b.button->setObjectName(QString("ctl_%1").arg(b.id));
    SetButtonImages(b.button, style, b.image);
    // The action is copied into the handler because the table it comes from ends with the
    // constructor.
    connect(b.button, &QAbstractButton::clicked, this, [this, action = b.action] { (this->*action)(); });
  }
  m_pDayScroll->setSingleStep(1);
  m_pDayScroll->hide();
  connect(m_pDayScroll, &QScrollBar::valueChanged, this, [this] { update(); });
  for (auto& digit : m_digits) digit = std::make_unique<CLumbra>();
  // Today is the start until a day is added. It has to be set before Layout, which scrolls the
  // strip to the selected day.
  SYSTEMTIME today{};
  compat::GetLocalTime(&today);
  m_nYear = today.wYear;
  m_nMonth = today.wMonth;
  m_nDay = today.wDay;
  Layout();
}

CDlgDateTime::~CDlgDateTime() = default;

void CDlgDateTime::Layout() {
  const int height = this->height();
  // Centres the 42 pixel digits; the two 21 pixel buttons stacked beside them take up the same
  // height.
  const int y0 = (height - 42) / 2;
  m_pYearUp->setGeometry(22, y0, kButtonWidth, kButtonHeight);
  m_pYearDown->setGeometry(22, y0 + 21, kButtonWidth, kButtonHeight);
  m_pMonthUp->setGeometry(243, y0, kButtonWidth, kButtonHeight);
  m_pMonthDown->setGeometry(243, y0 + 21, kButtonWidth, kButtonHeight);
  m_rcDigits = EdgeRect(50, y0, 241, y0 + 42);
  const int strip = std::max(0, width() - kCalendarStripLeft);
  // At least one column, even in a strip of no width, because Columns divides by this number. A
  // strip of 620 pixels with a narrowest column of 31 holds 20; the bar then runs from 0 to 11 and
  // is shown.
  const int inSight = std::clamp(strip / NarrowestColumn(), 1, kColumns);
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_pDayScroll);
  m_pDayScroll->setRange(0, kColumns - inSight);
  m_pDayScroll->setPageStep(inSight);
  m_pDayScroll->setGeometry(kCalendarStripLeft, height - bar, strip, bar);
  m_pDayScroll->setVisible(inSight < kColumns);
  // Follows setVisible, since StripHeight leaves out the bar's height only while the bar is not
  // hidden.
  m_rcStrip = EdgeRect(kCalendarStripLeft, 0, std::max(kCalendarStripLeft, width()), StripHeight());
  ScrollToDay(m_nDay);
}

int CDlgDateTime::NarrowestColumn() const {
  // The same font as in Render; with another one the measured width would not match the drawn
  // text.
  const QFontMetrics metrics(MessageFont(12, false));
  int widest = 0;
  for (int day = 1; day <= kColumns; ++day) {
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(compat::Format("%02d", day))));
  }
  // The first week of 2024 holds each weekday once.
  for (int day = 1; day <= 7; ++day) widest = std::max(widest, metrics.horizontalAdvance(GetWeekdayName(2024, 1, day)));
  // The column's line at its left, the text and a blank.
  return 1 + widest + std::max(3, metrics.horizontalAdvance(QLatin1Char(' ')));
}

// Asks isHidden, not isVisible: before the page itself is shown a child is never visible, yet the
// bar's space must already be kept free.
int CDlgDateTime::StripHeight() const { return height() - (m_pDayScroll->isHidden() ? 0 : m_pDayScroll->height()); }

void CDlgDateTime::ScrollToDay(int day) {
  // Day 0 means that no day is selected, so the strip stays where it is.
  if (day < 1) return;
  const int first = m_pDayScroll->value();
  const int inSight = m_pDayScroll->pageStep();
  // With first at 5 and 20 columns, days 6 to 25 are in sight. Day 3 moves the value to 2 and
  // becomes the first column; day 28 moves it to 8 and becomes the last.
  if (day - 1 < first) m_pDayScroll->setValue(day - 1);
  if (day > first + inSight) m_pDayScroll->setValue(day - inSight);
}

void CDlgDateTime::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

int CDlgDateTime::FirstColumn() const { return m_pDayScroll->value(); }

std::vector<std::pair<int, int>> CDlgDateTime::Columns() const {
  const int inSight = m_pDayScroll->pageStep();
  const int strip = std::max(0, width() - kCalendarStripLeft);
  const int width = strip / inSight;
  // The left-over pixels go one each to the leading columns, so the strip is filled without a gap:
  // 625 pixels in 20 columns make five of 32 and fifteen of 31.
  const int remainder = strip % inSight;
  std::vector<std::pair<int, int>> columns;
  for (int i = 0, x = kCalendarStripLeft; i < inSight; ++i) {
    const int w = width + (i < remainder ? 1 : 0);
    columns.emplace_back(x, w);
    x += w;
  }
  return columns;
}

std::vector<DayCell> CDlgDateTime::DayCells() const {
  const int days = GetDaysInMonth(m_nYear, m_nMonth);
  const int stripHeight = StripHeight();
  const int half = stripHeight / 2;
  const auto columns = Columns();
  std::vector<DayCell> cells;
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const int day = FirstColumn() + i + 1;
    if (day > days) break;
    // A cell is the lower half of its column, where the number stands. The weekday above it is
    // therefore not clickable.
    cells.push_back({day, QRect(columns[i].first, half, columns[i].second, stripHeight - half)});
  }
  return cells;
}

bool CDlgDateTime::HasRecording(int day, int year, int month) const {
  // The whole date is compared, so the list can hold days of other months, and a day listed twice
  // does no harm.
  return std::any_of(m_days.begin(), m_days.end(),
                     [&](const DayRecord& r) { return r.day == day && r.year == year && r.month == month; });
}

void CDlgDateTime::AddDay(const DayRecord& day) {
  // The display jumps to the added day, but SelectionChanged is not called; only the user's own
  // choices are reported.
  m_nYear = day.year;
  m_nMonth = day.month;
  m_nDay = day.day;
  m_days.push_back(day);
  ScrollToDay(m_nDay);
  update();
}

void CDlgDateTime::SetDays(const std::vector<DayRecord>& days) {
  // Replaces the list alone; the month on show and the selected day stay.
  m_days = days;
  update();
}

void CDlgDateTime::ClearDays() {
  m_days.clear();
  // No day is selected now, while the year and month stay on show.
  m_nDay = 0;
  update();
}

void CDlgDateTime::YearUp() {
  // Wraps round from the last year to the first, and YearDown does the reverse.
  if (++m_nYear > kLastYear) m_nYear = kFirstYear;
  AfterMonthChange();
}

void CDlgDateTime::YearDown() {
  m_nYear = m_nYear <= kFirstYear ? kLastYear : m_nYear - 1;
  AfterMonthChange();
}

void CDlgDateTime::MonthUp() {
  // December is followed by January of the same year; the year changes only through its own
  // buttons.
  if (++m_nMonth > 12) m_nMonth = 1;
  AfterMonthChange();
}

void CDlgDateTime::MonthDown() {
  if (--m_nMonth < 1) m_nMonth = 12;
  AfterMonthChange();
}

void CDlgDateTime::AfterMonthChange() {
  m_nDay = 1;
  // Takes the first matching entry in list order, which need not be the earliest day. A month
  // without recordings falls back to day 1, and the change is reported all the same.
  const auto first = std::find_if(m_days.begin(), m_days.end(),
                                  [this](const DayRecord& r) { return r.year == m_nYear && r.month == m_nMonth; });
  if (first != m_days.end()) m_nDay = first->day;
  ScrollToDay(m_nDay);
  SelectionChanged();
  update();
}

void CDlgDateTime::SelectionChanged() {
  if (m_onSelect) m_onSelect();
}

void CDlgDateTime::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QPoint point = event->position().toPoint();
  for (const DayCell& cell : DayCells()) {
    if (!cell.rect.contains(point)) continue;
    // A day without a recording cannot be selected, and a click on it is not reported.
    if (!HasRecording(cell.day, m_nYear, m_nMonth)) return;
    m_nDay = cell.day;
    update(cell.rect);
    // Still the cell painted as selected last time, since only Render updates it; it needs
    // repainting to lose its highlight.
    if (!m_rcSelected.isEmpty()) update(m_rcSelected);
    SelectionChanged();
    return;
  }
}

// The wheel over the calendar scrolls the strip.
void CDlgDateTime::wheelEvent(QWheelEvent* event) {
  if (m_pDayScroll->isHidden()) return QWidget::wheelEvent(event);
  QCoreApplication::sendEvent(m_pDayScroll, event);
}

// Esc would close the page's dialog: it is taken here.
void CDlgDateTime::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return event->accept();
  QWidget::keyPressEvent(event);
}

void CDlgDateTime::UpdateDigits() {
  const QString text = QString::fromStdString(compat::Format("%04d%02d", m_nYear, m_nMonth));
  const std::string style = GetThemeFolder();
  for (int i = 0; i < 6 && i < text.size(); ++i) {
    // Only digits that changed are loaded again: going from 202405 to 202406 loads a single
    // picture, month_6.png. The text is remembered after the loop for the next comparison.
    if (i < m_strDigits.size() && m_strDigits[i] == text[i]) continue;
    const std::string name = compat::Format(i < 4 ? "year_%d.png" : "month_%d.png", text[i].digitValue());
    m_loadImage(m_digits[i].get(), style + name);
  }
  m_strDigits = text;
}

void CDlgDateTime::Render(QPainter* dc) {
  const int w = width(), h = StripHeight();
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  FillSolidRectCached(dc, rect(), RGB(32, 32, 32));

  const int right = std::max(kCalendarStripLeft, w);
  const int half = h / 2;
  dc->setPen(QPen(Qt::white, 1));
  dc->drawLine(kCalendarStripLeft, h - 1, right, h - 1);
  dc->drawLine(kCalendarStripLeft, half, right, half);
  for (const auto& [left, width] : Columns()) dc->drawLine(left, 0, left, h);

  dc->setFont(MessageFont(12, false));
  for (const DayCell& cell : DayCells()) {
    // Inset at the left, top and bottom to spare the grid lines. The right side needs none, as the
    // next column's line lies just outside the cell.
    const QRect fill = cell.rect.adjusted(1, 1, 0, -1);
    bool selected = false;
    if (HasRecording(cell.day, m_nYear, m_nMonth)) {
      // The selected look needs a recording too, so the fallback day 1 of an empty month is not
      // highlighted.
      selected = cell.day == m_nDay;
      FillSolidRectCached(dc, fill, selected ? kDaySelected : kDayRecorded);
      if (selected) m_rcSelected = cell.rect;
    }
    dc->setPen(selected ? QColor(255, 255, 0) : QColor(Qt::white));
    dc->drawText(cell.rect, Qt::AlignCenter, QString::fromStdString(compat::Format("%02d", cell.day)));
    dc->setPen(Qt::white);
    dc->drawText(QRect(cell.rect.left(), 0, cell.rect.width(), half), Qt::AlignCenter,
                 GetWeekdayName(m_nYear, m_nMonth, cell.day));
  }

  UpdateDigits();
  // Measured from the full height, not the strip's, to stay level with the arrow buttons when the
  // scroll bar shows.
  const int top = (height() - kDigitHeight) / 2;
  for (int i = 0, x = m_rcDigits.left() + 3; i < 6; ++i) {
    DrawLumbraImage(dc, m_digits[i].get(), QRect(x, top, kDigitWidth, kDigitHeight));
    // The wider gap after the fourth digit parts year and month: from the left edge of m_rcDigits
    // the pictures start at 3, 32, 61, 90, 133 and 162.
    x += kDigitWidth + (i == 3 ? 15 : 1);
  }
  dc->restore();
}

void CDlgDateTime::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Render(&painter);
}
