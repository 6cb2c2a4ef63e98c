/*
 * Gathers the recording's time, speed, acceleration and event pages in one pane and keeps their
 * curves on the same day and playback time. Window messages enter through WindowProc, which either
 * forwards them to the time page or applies them to the curves here; direct calls bring in the
 * playback time, live samples and events. Events collect in a sorted list that reaches the event
 * page when file information arrives. The day of each curve must be set before a playback time can
 * move its cursor.
 */
#include "player/DlgPaneTrackInfo.h"

#include <QTabWidget>

#include <algorithm>
#include <tuple>

#include "compat/SystemTime.h"
#include "shell/Messages.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

// Milliseconds are dropped: 01:02:03.900 gives 3600 + 120 + 3 = 3723.
int SecondOfDay(const SYSTEMTIME& t) { return t.wHour * 3600 + t.wMinute * 60 + t.wSecond; }

void MoveCursor(CWndCurveBase& curve, int seconds) {
  curve.SetCursorTime(seconds);
  curve.UpdateCursorText();
}

}  // namespace

CDlgPaneTrackInfo::CDlgPaneTrackInfo(QWidget* parent, PaneHost& host)
    : QWidget(parent), receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateTrackInfo));
  m_oil = new CDlgTrackOil(this);
  m_speed = new CDlgTrackSpeed(this);
  m_acceleration = new CDlgAcceleration(this);
  m_time = new CDlgTrackTime(this);
  m_time->SetMainWindow(host.Handle());
  m_oil->hide();

  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName(QStringLiteral("ctl_%1").arg(kCtlTrackTabs));
  m_tabs->setTabPosition(QTabWidget::South);
  m_tabs->setDocumentMode(false);
  m_tabs->setAutoFillBackground(true);
  QPalette colours = m_tabs->palette();
  colours.setColor(QPalette::Window, Qt::white);
  m_tabs->setPalette(colours);
  m_tabs->addTab(m_time, Text(kTextTabTime));
  m_tabs->addTab(m_speed, Text(kTextTabSpeed));
  m_tabs->addTab(m_acceleration, Text(kTextTabAcceleration));
  m_tabs->setCurrentIndex(kTabTime);
}

CDlgPaneTrackInfo::~CDlgPaneTrackInfo() = default;

void CDlgPaneTrackInfo::resizeEvent(QResizeEvent*) {
  m_tabs->setGeometry(rect());
  // The event page has no tab: it takes the place the tabs give their pages.
  m_oil->setGeometry(m_tabs->geometry().adjusted(1, 1, -1, -20));
}

std::intptr_t CDlgPaneTrackInfo::WindowProc(Message& message) {
  switch (message.number) {
    case WM_GROUP_OPENED:
      return PostMessage(m_time->Handle(), std::move(message));
    case WM_INFO_PASS_STATE: {
      // Read before the message is moved into the post below.
      const bool passState = message.wparam != 0;
      PostMessage(m_time->Handle(), std::move(message));
      if (passState) {
        // A page behind another tab is skipped, as Qt paints it anyway once it is shown.
        if (m_speed->isVisible()) {
          m_speed->Curve().update(m_speed->Curve().PlotRect());
        } else if (m_acceleration->isVisible()) {
          m_acceleration->Curve().update(m_acceleration->Curve().PlotRect());
        }
      }
      return 0;
    }
    case WM_RESET_TIMEBAR:
      // Sent, not posted, because the caller gets the time page's result.
      return SendMessage(m_time->Handle(), std::move(message));
    case WM_FILE_INFO_READY:
      return OnFileInfoReady(message);
    case WM_SET_TRACK_DAY:
      if (const auto* day = message.payload.Get<SYSTEMTIME>()) {
        m_speed->Curve().SetDay(*day);
        m_acceleration->Curve().SetDay(*day);
      }
      return 0;
    default:
      return 0;
  }
}

std::intptr_t CDlgPaneTrackInfo::OnFileInfoReady(const Message& message) {
  const auto* info = message.payload.Get<RecFileInfo>();
  // Without file information the two curves are emptied and 1 is returned; the event page and the
  // collected events stay as they are.
  if (!info) {
    m_speed->Curve().Clear();
    m_acceleration->Curve().Clear();
    return 1;
  }
  m_speed->Curve().SetDayFromGroup(info->start, info->lengthMs, info->channel);
  m_acceleration->Curve().SetLengthMs(info->lengthMs);
  m_oil->Curve().SetStart(info->start);
  m_oil->Curve().SetEvents(m_events);
  return 0;
}

// Each page is checked by itself, so one showing another day keeps its cursor where it was.
void CDlgPaneTrackInfo::SetCurrentTime(const SYSTEMTIME& time) {
  const int seconds = SecondOfDay(time);
  CWndChannelRecord& timeline = m_time->Timeline();
  if (SameDate(timeline.Day(), time)) MoveCursor(timeline, seconds);
  CWndSpeedCurve& speed = m_speed->Curve();
  // The speed series keeps its day as a Unix time, so the date is converted before comparing.
  if (speed.Series().DayMidnight() == compat::UtcToUnix(DateOf(time))) MoveCursor(speed, seconds);
  CWndSensor& sensor = m_acceleration->Curve();
  if (SameDate(sensor.Day(), time)) MoveCursor(sensor, seconds);
}

void CDlgPaneTrackInfo::ClearSensorSamples() { m_acceleration->Curve().Clear(); }

void CDlgPaneTrackInfo::AddEvent(const EventRecord& event) {
  const auto key = [](const SYSTEMTIME& t) {
    return std::make_tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  };
  const auto earlier = [&](const EventRecord& a, const EventRecord& b) { return key(a.time) < key(b.time); };
  // The binary search relies on the list being sorted, which inserting here preserves. Equal times
  // keep their arrival order: with events at 10:00:00 and 10:00:05, another at 10:00:00 goes to
  // index 1.
  const auto later = std::upper_bound(m_events.begin(), m_events.end(), event, earlier);
  m_events.insert(later, event);
}

void CDlgPaneTrackInfo::SetSpeedPoint(std::int64_t seconds, int speed, int unit) {
  m_speed->Curve().SetCurrentPoint(seconds, speed, unit);
}

void CDlgPaneTrackInfo::SetSpeedUnitLabel(const QString& label) {
  m_speed->Curve().SetUnitLabel(label);
  m_speed->Curve().update();
}

void CDlgPaneTrackInfo::RepaintSpeedPlot() { m_speed->Curve().update(m_speed->Curve().PlotRect()); }

void CDlgPaneTrackInfo::SetCurrentSample(std::int64_t timeUs, int x, int y, int z) {
  m_acceleration->Curve().SetCurrentSample(timeUs, x, y, z);
}
