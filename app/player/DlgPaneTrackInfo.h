// The track-information pane under the video: tabs at the bottom for the time, speed and acceleration
// pages, and the event-curve page, which never gets a tab. It relays what the main window hands it
// (the open file's information, the play time, the chosen day, events, sensor resets) to the pages,
// and keeps the events the event search found, ordered by their time.
#pragma once

#include <QWidget>

#include <vector>

#include "player/DlgTrackPages.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"

class QTabWidget;

inline constexpr int kCtlTrackTabs = 1001;
inline constexpr int kTabTime = 0;
inline constexpr int kTabSpeed = 1;
inline constexpr int kTabAcceleration = 2;

// What the offline information pass adds to: the speed and acceleration curves, whose adding calls
// any thread may make.
struct InfoCurves {
  CWndSpeedCurve* speed = nullptr;
  CWndSensor* sensor = nullptr;
};

class CDlgPaneTrackInfo : public QWidget, public TrackInfoPane {
 public:
  // Creates the four pages (event curve, speed, acceleration, time) and the tabs, the time page shown.
  CDlgPaneTrackInfo(QWidget* parent, PaneHost& host);
  ~CDlgPaneTrackInfo() override;

  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }
  void ClearSensorSamples() override;
  void AddEvent(const EventRecord& event) override;
  void SetSpeedPoint(std::int64_t seconds, int speed, int unit) override;
  void SetSpeedUnitLabel(const QString& label) override;
  void RepaintSpeedPlot() override;
  void SetCurrentSample(std::int64_t timeUs, int x, int y, int z) override;
  void SetCurrentTime(const SYSTEMTIME& time) override;

  InfoCurves Curves() { return {&m_speed->Curve(), &m_acceleration->Curve()}; }
  QTabWidget* Tabs() const { return m_tabs; }
  CDlgTrackOil& EventPage() { return *m_oil; }
  CDlgTrackSpeed& SpeedPage() { return *m_speed; }
  CDlgTrackTime& TimePage() { return *m_time; }
  CDlgAcceleration& AccelerationPage() { return *m_acceleration; }
  const std::vector<EventRecord>& Events() const { return m_events; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::intptr_t WindowProc(Message& message);
  std::intptr_t OnFileInfoReady(const Message& message);

  CDlgTrackOil* m_oil;
  CDlgTrackSpeed* m_speed;
  CDlgTrackTime* m_time;
  CDlgAcceleration* m_acceleration;
  QTabWidget* m_tabs;
  std::vector<EventRecord> m_events;
  // Last, so it goes first.
  MessageReceiver receiver_;
};
