// The four pages of the track-information pane, each hosting one display: the multi-series curve
// (CDlgTrackOil), the speed curve (CDlgTrackSpeed), the calendar with the channel timeline
// (CDlgTrackTime) and the acceleration curve (CDlgAcceleration). The time page also keeps the recorded
// days and the found recordings the recording browser hands it, and turns the chosen day into the
// timeline's content. All of them live on the UI thread; the browser's worker posts to them.
#pragma once

#include <QWidget>

#include <vector>

#include "player/DlgDateTime.h"
#include "player/WndChannelRecord.h"
#include "player/WndCurveTemplate.h"
#include "player/WndSensor.h"
#include "player/WndSpeedCurve.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"

inline constexpr int kTemplateTrackTime = 143;
inline constexpr int kTemplateTrackSpeed = 144;
inline constexpr int kTemplateTrackOil = 145;
inline constexpr int kTemplateAcceleration = 147;
inline constexpr int kCtlSpeedCurve = 201;
inline constexpr int kCtlSensorCurve = 203;
inline constexpr int kCtlTemplateCurve = 204;
inline constexpr int kCtlChannelTimeline = 402;
inline constexpr int kTrackOilMode = 4003;
inline constexpr COLORREF kTrackPageBackground = RGB(88, 88, 88);

// A page whose hosted window fills it; Esc is taken so that it does not close the page.
class CDlgTrackPage : public QWidget {
 public:
  CDlgTrackPage(QWidget* parent, int resource, bool paintBackground);

 protected:
  // The hosted window, made a child and named by its control id.
  void Host(QWidget* window, int control);
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* m_pHosted = nullptr;
  bool m_bBackground;
};

class CDlgTrackOil : public CDlgTrackPage {
 public:
  explicit CDlgTrackOil(QWidget* parent = nullptr);
  CWndCurveTemplate& Curve() { return *m_pCurve; }

 private:
  CWndCurveTemplate* m_pCurve;
};

class CDlgTrackSpeed : public CDlgTrackPage {
 public:
  explicit CDlgTrackSpeed(QWidget* parent = nullptr);
  CWndSpeedCurve& Curve() { return *m_pCurve; }

 private:
  CWndSpeedCurve* m_pCurve;
};

class CDlgAcceleration : public CDlgTrackPage {
 public:
  explicit CDlgAcceleration(QWidget* parent = nullptr);
  CWndSensor& Curve() { return *m_pCurve; }

 private:
  CWndSensor* m_pCurve;
};

class CDlgTrackTime : public QWidget {
 public:
  explicit CDlgTrackTime(QWidget* parent = nullptr);
  ~CDlgTrackTime() override;

  MsgWindow Handle() const { return receiver_.Handle(); }
  // Where WM_SET_TRACK_DAY and WM_SELECT_DAY go, and the timeline's plays: the main window.
  void SetMainWindow(MsgWindow window);

  // The recorded days, here and in the calendar.
  void SetDays(std::vector<DayRecord> days);
  // Kept with the found recordings; its start date becomes a recorded day when it is not one yet.
  void AddRecordDay(const FoundFileRecord& record);
  // The calendar shows the record's start date selected; the day is shown.
  void ShowRecordDay(const FoundFileRecord& record) { ShowDay(record.group.start); }
  // The calendar shows the date selected; the day is shown.
  void ShowDay(const SYSTEMTIME& date);
  // The found recordings of the calendar's selected day go to the timeline; the main window is told
  // the day (WM_SET_TRACK_DAY) and then asked to select it (WM_SELECT_DAY).
  void ShowSelectedDay();

  CDlgDateTime& Calendar() { return *m_pCalendar; }
  CWndChannelRecord& Timeline() { return *m_pTimeline; }
  const std::vector<DayRecord>& Days() const { return m_days; }
  const std::vector<FoundFileRecord>& Found() const { return m_found; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::intptr_t OnMessage(Message& message);
  void Layout();

  CDlgDateTime* m_pCalendar;
  CWndChannelRecord* m_pTimeline;
  std::vector<DayRecord> m_days;
  std::vector<FoundFileRecord> m_found;
  MsgWindow m_hMain = nullptr;
  MessageReceiver receiver_;
};
