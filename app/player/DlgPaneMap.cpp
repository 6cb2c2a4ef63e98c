/*
 * Keeps one map dialog stretched over the page and answers what it asks from the playback object
 * and the main window. GPS points posted to the page are passed on to the dialog; its export and
 * restart requests go out to the shell.
 */
#include "player/DlgPaneMap.h"

#include <QKeyEvent>

#include "shell/GpsExport.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/PlayerApp.h"

CDlgPaneMap::CDlgPaneMap(QWidget* parent, PaneHost& host)
    : QWidget(parent), host_(host), receiver_([this](Message& message) -> std::intptr_t {
        // The receiver exists before the dialog is made, hence the test of m_map. Any other
        // message is dropped with 0.
        if (message.number == WM_GPS_POINT && m_map) return PostMessage(m_map->Handle(), std::move(message));
        return 0;
      }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateMapPane));
  m_map = std::make_unique<CDlgMap>(this, static_cast<MapHost&>(*this));
  m_map->setGeometry(rect());
  m_map->show();
}

// The map dialog goes before the host it reads from.
CDlgPaneMap::~CDlgPaneMap() { m_map.reset(); }

void CDlgPaneMap::resizeEvent(QResizeEvent*) {
  if (m_map) m_map->setGeometry(rect());
}

// Enter does not close the page; Escape is the main window's.
void CDlgPaneMap::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Without a playback object the time is all zeros.
SYSTEMTIME CDlgPaneMap::PlaybackTime() const {
  CKestraer* playback = CKestraer::Instance();
  return playback ? playback->GetPositionTime() : SYSTEMTIME{};
}

const TerminalStatus& CDlgPaneMap::LastTerminalStatus() const { return host_.GetTerminalStatus(); }

const TerminalInfo& CDlgPaneMap::OpenTerminalInfo() const { return host_.GetTerminalInfo(); }

const FileGroupInfo& CDlgPaneMap::OpenFileGroup() const {
  // Static, because the function returns a reference: the empty group must outlive the call.
  static const FileGroupInfo none{};
  const CKestraer* playback = CKestraer::Instance();
  return playback ? playback->m_group : none;
}

void CDlgPaneMap::StartGpsExport(const FileGroupInfo& group, int type) { ExportGpsData(&group, window(), type); }

void CDlgPaneMap::RestartProgram() {
  // The flag is set before the close is posted, so whatever handles WM_CLOSE already finds it.
  if (CPlayerApp* app = CPlayerApp::Get()) app->m_bRestart = 1;
  PostMessage(host_.Handle(), {WM_CLOSE, 0, 0, {}});
}
