/*
 * Shows the progress of one GPS extraction and lets the user pause, continue or cancel it. The bar
 * measures nothing: a timer moves it while the job runs, and it stops with a pause or the end. The
 * job's end arrives as a message through the receiver, and closing posts the job's handles to the
 * notify window. The separation handle and the failure flag are not set here, so they must be in
 * place before Pause is used or the end is reported.
 */
#include "shell/DlgGpsTip.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Seams.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

constexpr int kBarStep = 20;

// Returns the widget with its own type, so it can be created, named and stored in one expression.
template <class W>
W* Item(W* widget, int id) {
  widget->setObjectName(QStringLiteral("ctl_%1").arg(id));
  return widget;
}

}  // namespace

CDlgGpsTip::CDlgGpsTip(QWidget* parent, MsgWindow notify)
    : QDialog(parent), notify_(notify), receiver_([this](Message& message) -> std::intptr_t {
        if (message.number == WM_SEPARATE_DONE) OnSeparateDone();
        return 0;
      }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplate));
  setModal(false);
  setWindowTitle(Text(kTextGpsTitle));
  auto* grid = new QGridLayout(this);
  recording_ = Item(new QLineEdit(this), 1047);
  output_ = Item(new QLineEdit(this), 1073);
  recording_->setReadOnly(true);
  output_->setReadOnly(true);
  grid->addWidget(Item(PlainLabel(this, Text(kTextGpsRecordingLabel)), 1077), 0, 0);
  grid->addWidget(recording_, 0, 1, 1, 2);
  grid->addWidget(Item(PlainLabel(this, Text(kTextGpsOutputLabel)), 1078), 1, 0);
  grid->addWidget(output_, 1, 1, 1, 2);
  m_progress = Item(new QProgressBar(this), 1014);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  grid->addWidget(m_progress, 2, 0, 1, 3);
  pause_ = Item(new QPushButton(Text(kTextPause), this), 1003);
  auto* close = Item(new QPushButton(Text(kTextMenuExit), this), 1);
  grid->addWidget(pause_, 3, 1);
  grid->addWidget(close, 3, 2);
  grid->setColumnStretch(1, 1);
  // In a dialog, push buttons are auto-default, so Enter could otherwise pause or close the
  // window.
  pause_->setAutoDefault(false);
  close->setAutoDefault(false);
  connect(pause_, &QPushButton::clicked, this, [this] { OnPauseContinue(); });
  connect(close, &QPushButton::clicked, this, [this] { accept(); });
  pause_->setEnabled(true);
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
  timer_.start(kTimerMs);
}

CDlgGpsTip::~CDlgGpsTip() = default;

void CDlgGpsTip::SetPaths(const QString& recording, const QString& output) {
  recording_->setText(recording);
  output_->setText(output);
}

void CDlgGpsTip::ShowCentred() {
  if (isMinimized()) showNormal();
  show();
  adjustSize();
  const QRect over = parentWidget() && parentWidget()->isVisible() ? parentWidget()->frameGeometry()
                                                                    : screen()->availableGeometry();
  // The size must be settled by adjustSize first, since half of it is subtracted from the centre.
  move(over.center() - QPoint(width() / 2, height() / 2));
  raise();
}

void CDlgGpsTip::OnTimer() {
  int position = m_progress->value() + kBarStep;
  // 80 gives 100, which stays; 100 gives 120 and wraps to 20, so 0 appears only at the start.
  if (position > 100) position %= 100;
  m_progress->setValue(position);
}

void CDlgGpsTip::OnPauseContinue() {
  if (m_bDone) return;
  if (!m_bPaused) {
    Libraries().KESTRA_StopSeparation(m_hSeparation);
    pause_->setText(Text(kTextContinue));
    timer_.stop();
  } else {
    Libraries().KESTRA_StartSeparation(m_hSeparation);
    pause_->setText(Text(kTextPause));
    timer_.start(kTimerMs);
  }
  m_bPaused = !m_bPaused;
}

void CDlgGpsTip::OnSeparateDone() {
  // Set before the failure tip, so a later close posts the closed message without asking.
  m_bDone = 1;
  if (!m_bFailed) m_progress->setValue(100);
  timer_.stop();
  pause_->setEnabled(false);
  ShowCentred();
  if (m_bFailed) ShowMessageTipById(kTextExportFailed, kTipNotice, this);
}

void CDlgGpsTip::Close() {
  if (m_bDone) {
    PostToOwner(WM_SEPARATE_CLOSED);
  } else {
    // Declining leaves the job, the timer and the window as they were.
    if (ShowMessageTipById(kTextGpsCancelQuestion, kTipConfirm, this) != IDOK) return;
    PostToOwner(WM_SEPARATE_CANCELLED);
  }
  timer_.stop();
  // Calls the base directly, because accept and reject both lead back here.
  QDialog::done(QDialog::Rejected);
}

void CDlgGpsTip::PostToOwner(std::uint32_t number) {
  PostMessage(notify_, {number, reinterpret_cast<std::uintptr_t>(m_hSeparation), m_hTrack, {}});
}
