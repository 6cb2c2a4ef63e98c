/*
 * Gives a curve page one hosted window stretched over its whole area, and runs the time page,
 * where a calendar sits above a channel timeline. There a day arrives through the calendar's
 * selection callback, through ShowDay or through a message, and these paths meet in
 * ShowSelectedDay. That method reads the day back from the calendar, picks the matching recordings
 * out of m_found, loads them into the timeline and reports the day to m_hMain. So m_found has to
 * be filled, and the main window set, before a day is shown.
 */
#include "player/DlgTrackPages.h"

#include <QKeyEvent>
#include <QPainter>

#include <algorithm>

#include "shell/Messages.h"
#include "ui/DrawHelpers.h"

namespace {

// Value initialisation zeroes whatever else the record holds, so just the date is set.
DayRecord DayOf(int year, int month, int day) {
  DayRecord record{};
  record.year = year;
  record.month = month;
  record.day = day;
  return record;
}

DayRecord DayOf(const SYSTEMTIME& t) { return DayOf(t.wYear, t.wMonth, t.wDay); }

// Compares the date fields alone; two records of one day match even if their other fields differ.
bool SameDate(const DayRecord& a, const DayRecord& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Esc would close the dialog that holds the page.
bool SwallowEscape(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return false;
  // An accepted key event is not passed on to the parent widget, which is how Esc is kept from the
  // dialog.
  event->accept();
  return true;
}

}  // namespace

// --- The curve pages ---

CDlgTrackPage::CDlgTrackPage(QWidget* parent, int resource, bool paintBackground)
    : QWidget(parent), m_bBackground(paintBackground) {
  setObjectName(QString("dlg_%1").arg(resource));
}

// The window starts with an empty rectangle and gets its real size from the next resizeEvent.
void CDlgTrackPage::Host(QWidget* window, int control) {
  m_pHosted = window;
  window->setObjectName(QString("ctl_%1").arg(control));
  window->setGeometry(QRect());
  window->show();
}

void CDlgTrackPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A resize that comes before Host finds no window yet.
  if (m_pHosted) m_pHosted->setGeometry(rect());
}

void CDlgTrackPage::paintEvent(QPaintEvent*) {
  // Pages constructed with paintBackground false, such as CDlgAcceleration, leave the whole area
  // to the hosted window.
  if (!m_bBackground) return;
  QPainter painter(this);
  FillSolidRectCached(&painter, rect(), kTrackPageBackground);
}

void CDlgTrackPage::keyPressEvent(QKeyEvent* event) {
  if (!SwallowEscape(event)) QWidget::keyPressEvent(event);
}

CDlgTrackOil::CDlgTrackOil(QWidget* parent)
    : CDlgTrackPage(parent, kTemplateTrackOil, true), m_pCurve(new CWndCurveTemplate(this)) {
  Host(m_pCurve, kCtlTemplateCurve);
  m_pCurve->SetMode(kTrackOilMode);
}

CDlgTrackSpeed::CDlgTrackSpeed(QWidget* parent)
    : CDlgTrackPage(parent, kTemplateTrackSpeed, true), m_pCurve(new CWndSpeedCurve(this)) {
  Host(m_pCurve, kCtlSpeedCurve);
}

CDlgAcceleration::CDlgAcceleration(QWidget* parent)
    : CDlgTrackPage(parent, kTemplateAcceleration, false), m_pCurve(new CWndSensor(this)) {
  Host(m_pCurve, kCtlSensorCurve);
}

// --- The time page ---

CDlgTrackTime::CDlgTrackTime(QWidget* parent)
    : QWidget(parent),
      m_pCalendar(new CDlgDateTime(this)),
      m_pTimeline(new CWndChannelRecord(this)),
      receiver_([this](Message& message) { return OnMessage(message); }) {
  setObjectName(QString("dlg_%1").arg(kTemplateTrackTime));
  m_pTimeline->setObjectName(QString("ctl_%1").arg(kCtlChannelTimeline));
  // A selection made in the calendar takes the same path as one that arrives by message.
  m_pCalendar->SetOnSelect([this] { ShowSelectedDay(); });
  Layout();
}

// receiver_ is the last member declared and so the first destroyed: its handler, which captures
// this, goes before the lists it writes to.
CDlgTrackTime::~CDlgTrackTime() = default;

void CDlgTrackTime::SetMainWindow(MsgWindow window) {
  m_hMain = window;
  m_pTimeline->SetMainWindow(window);
}

// The calendar gets the top quarter and the timeline the rest less 20 pixels at the bottom. At
// height 400 that is 100 for the calendar and 280 for the timeline; at height 20 the remainder
// would be -5, so it is held at 0.
void CDlgTrackTime::Layout() {
  const int l = 0, t = 0, r = width(), b = height();
  m_pCalendar->setGeometry(l, t, r - l, b / 4 - t);
  m_pTimeline->setGeometry(l, b / 4, r - l, std::max(0, b - b / 4 - 20));
}

void CDlgTrackTime::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

void CDlgTrackTime::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  FillSolidRectCached(&painter, rect(), kTrackPageBackground);
}

void CDlgTrackTime::keyPressEvent(QKeyEvent* event) {
  if (!SwallowEscape(event)) QWidget::keyPressEvent(event);
}

void CDlgTrackTime::SetDays(std::vector<DayRecord> days) {
  // The calendar must be given the days before the move below empties the parameter.
  m_pCalendar->SetDays(days);
  m_days = std::move(days);
}

void CDlgTrackTime::AddRecordDay(const FoundFileRecord& record) {
  m_found.push_back(record);
  const DayRecord day = DayOf(record.group.start);
  // The recording was stored above, so a second one of a known day is still kept; just the day
  // entry is not doubled.
  if (std::any_of(m_days.begin(), m_days.end(), [&](const DayRecord& d) { return SameDate(d, day); })) return;
  m_pCalendar->AddDay(day);
  m_days.push_back(day);
}

// The day shown is the one the calendar reports as selected after AddDay, not the argument itself.
void CDlgTrackTime::ShowDay(const SYSTEMTIME& date) {
  m_pCalendar->AddDay(DayOf(date));
  ShowSelectedDay();
}

void CDlgTrackTime::ShowSelectedDay() {
  const SelectedDate date = m_pCalendar->GetSelectedDate();
  const DayRecord day = DayOf(date.year, date.month, date.day);
  std::vector<FoundFileRecord> taken;
  for (const FoundFileRecord& record : m_found) {
    // Recordings are matched by the date on which their group starts, so one that runs past
    // midnight belongs to its first day.
    if (SameDate(DayOf(record.group.start), day)) taken.push_back(record);
  }
  // The timeline tells the main window the day as it takes it.
  const SYSTEMTIME start{std::uint16_t(date.year), std::uint16_t(date.month), 0, std::uint16_t(date.day), 0, 0, 0, 0};
  m_pTimeline->SetDay(start);
  m_pTimeline->Clear();
  m_pTimeline->BuildSpans(taken);
  m_pTimeline->update();
  // Month in the low 16 bits, day in the next 16: 15 March gives 3 | 15 << 16 = 983043. The
  // WM_DAY_SELECTED case below unpacks the same layout.
  const std::intptr_t monthDay = (date.month & 0xFFFF) | ((date.day & 0xFFFF) << 16);
  SendMessage(m_hMain, Message{WM_SELECT_DAY, static_cast<std::uintptr_t>(date.year), monthDay, {}});
}

std::intptr_t CDlgTrackTime::OnMessage(Message& message) {
  switch (message.number) {
    case WM_GROUP_OPENED:
      if (const DayRecord* day = message.payload.Get<DayRecord>()) m_days.push_back(*day);
      return 0;
    case WM_INFO_PASS_STATE:
      // With a list as payload the message replaces the found recordings and draws nothing;
      // without one it shows the selected day from the list stored before.
      if (auto* found = message.payload.Get<std::vector<FoundFileRecord>>()) {
        m_found = std::move(*found);
      } else {
        ShowSelectedDay();
      }
      return 0;
    case WM_RESET_TIMEBAR:
      m_days.clear();
      m_found.clear();
      m_pCalendar->ClearDays();
      // With m_found empty this leaves the timeline without recordings, and the main window is
      // still told the day.
      ShowSelectedDay();
      return 1;
    case WM_DAY_SELECTED: {
      const int month = static_cast<int>(message.lparam & 0xFFFF);
      const int day = static_cast<int>((message.lparam >> 16) & 0xFFFF);
      m_pCalendar->AddDay(DayOf(static_cast<int>(message.wparam), month, day));
      m_pCalendar->update();
      ShowSelectedDay();
      return 0;
    }
    default:
      return 0;
  }
}
