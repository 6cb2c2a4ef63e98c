#include "player/DlgPaneNav.h"

#include <QPainter>
#include <QScrollArea>
#include <QTabWidget>

#include "shell/Messages.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

// 0xC7FFFF as the platform writes colours: blue 0xC7, green and red 0xFF.
const QColor kBackground(255, 255, 199);

}  // namespace

CDlgPaneNav::CDlgPaneNav(QWidget* parent, PaneHost& host, CDlgPaneTrackInfo* trackInfo, FilelistPlaying* playing,
                         int turnMs)
    : QWidget(parent), host_(host), receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateNavigation));
  // The layout keeps the pane's own width: without one it would be a bare widget's, too narrow for the lists.
  resize(kNavigationWidth, height());
  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName(QStringLiteral("ctl_%1").arg(kCtlNavTabs));
  m_tabs->setTabPosition(QTabWidget::South);

  FilelistPaneLinks links;
  links.owner = Handle();
  links.trackInfo = trackInfo;
  links.playing = playing;
  links.showMapTab = [this] { SelectMapTab(); };
  links.turnMs = turnMs;
  m_recordings = std::make_unique<CDlgPaneFilelist>(this, host, 0, links);
  m_map = std::make_unique<CDlgPaneMap>(this, host);
  m_exported = std::make_unique<CDlgPaneFilelist>(this, host, 1, links);

  // A list keeps room for its browse and filter rows and a few of its rows: in a shorter pane the user
  // scrolls it.
  auto scrolled = [this](QWidget* page) {
    auto* area = new QScrollArea(this);
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidgetResizable(true);
    area->setWidget(page);
    area->viewport()->setAutoFillBackground(false);
    return area;
  };
  m_frames = {scrolled(m_recordings.get()), m_map.get(), scrolled(m_exported.get())};

  // The tabs only choose: the pages lie over the tab control, where the tabs leave room.
  const int captions[] = {kTextGpsRecordingLabel, kTextTabMap, kTextExportedList};
  for (int i = 0; i < 3; ++i) {
    m_tabs->addTab(new QWidget, Text(captions[i]));
    m_frames[i]->raise();
  }
  m_frames[kNavTabMap]->hide();
  m_frames[kNavTabExported]->hide();
  m_tabs->setCurrentIndex(kNavTabRecordings);
  connect(m_tabs, &QTabWidget::currentChanged, this, [this] { ShowCurrentPage(); });
}

CDlgPaneNav::~CDlgPaneNav() {
  m_exported.reset();
  m_map.reset();
  m_recordings.reset();
}

void CDlgPaneNav::ShowCurrentPage() { ShowPage(m_tabs->currentIndex()); }

void CDlgPaneNav::ShowPage(int tab) {
  if (tab < 0 || tab > 2) return;
  for (int i = 0; i < 3; ++i) m_frames[i]->setVisible(i == tab);
}

void CDlgPaneNav::SelectMapTab() {
  m_tabs->setCurrentIndex(kNavTabMap);
  ShowCurrentPage();
}

void CDlgPaneNav::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
}

void CDlgPaneNav::resizeEvent(QResizeEvent*) {
  m_tabs->setGeometry(rect());
  // The tabs are drawn in the bottom 20 pixels.
  const QRect pages = m_tabs->geometry().adjusted(1, 1, -1, -20);
  for (CDlgPaneFilelist* list : {m_recordings.get(), m_exported.get()})
    list->setMinimumHeight(list->HeightForView(pages.height()));
  for (QWidget* frame : m_frames) frame->setGeometry(pages);
}

std::intptr_t CDlgPaneNav::WindowProc(Message& message) {
  switch (message.number) {
    case WM_OPEN_FILE_GROUP:
      return SendMessage(host_.Handle(), std::move(message));
    case WM_PLAY_SELECTED:
    case WM_PLAY_AT_TIME:
      return PostMessage(m_recordings->Handle(), std::move(message));
    case WM_SELECT_DAY:
      return SendMessage(m_recordings->Handle(), std::move(message));
    case WM_CHANNEL_ENDED:
    case WM_CLEAR_HIGHLIGHT:
      if (CDlgPaneFilelist* current = CDlgPaneFilelist::Current()) return PostMessage(current->Handle(), std::move(message));
      return 0;
    case WM_GPS_POINT:
      return PostMessage(m_map->Handle(), std::move(message));
    default:
      return 0;
  }
}
