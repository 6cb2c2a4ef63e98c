// The small window of one running GPS export: the recording and the track file, a bar that keeps
// moving while the extraction runs, Pause/Continue and Close. It never closes the job's handles
// itself: its close or cancel goes to the main window as a message, and the main window ends the job.
#pragma once

#include <QDialog>
#include <QTimer>

#include <string>

#include "kestra/Kestra.h"
#include "shell/MessageQueue.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

class CDlgGpsTip : public QDialog {
 public:
  static constexpr int kTemplate = 153;
  static constexpr int kTimerMs = 1000;

  // Texts, the bar's range and timer 1; `notify` is the window its close or cancel goes to.
  CDlgGpsTip(QWidget* parent, MsgWindow notify);
  ~CDlgGpsTip() override;

  MsgWindow Handle() const { return receiver_.Handle(); }
  // Items 1047 (the recording) and 1073 (the track file).
  void SetPaths(const QString& recording, const QString& output);
  // Shows the window over the middle of its parent.
  void ShowCentred();

  // Timer 1: the bar moves on by 20, from 100 round to 20.
  void OnTimer();
  bool TimerRunning() const { return timer_.isActive(); }
  // Button 1003: pauses or continues the extraction until the job is done.
  void OnPauseContinue();
  // WM_SEPARATE_DONE: the bar full (left where it was after a failure) and still, Pause disabled, the
  // window brought up; a failed job says so.
  void OnSeparateDone();
  // Button 1 and the close box: a finished job closes at once, a running one after the user agreed.
  void accept() override { Close(); }
  void reject() override { Close(); }

  QProgressBar* Progress() const { return m_progress; }
  QPushButton* PauseButton() const { return pause_; }

  int m_bDone = 0;
  int m_bFailed = 0;  // the track file could not be written whole and is gone
  std::string m_strTrackPath;
  SeparationHandle m_hSeparation = nullptr;
  long m_hTrack = 0;
  int m_bPaused = 0;

 private:
  void Close();
  void PostToOwner(std::uint32_t number);

  MsgWindow notify_;
  QLineEdit* recording_;
  QLineEdit* output_;
  QProgressBar* m_progress;
  QPushButton* pause_;
  QTimer timer_;
  // Last, so it goes first.
  MessageReceiver receiver_;
};
