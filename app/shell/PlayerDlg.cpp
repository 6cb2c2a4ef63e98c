#include "shell/PlayerDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <cstring>

#include "base/TimeUtil.h"
#include "compat/Path.h"
#include "compat/Sync.h"
#include "shell/AboutDlg.h"
#include "shell/DlgSystemSetup.h"
#include "shell/GpsExport.h"
#include "shell/HotKeys.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/PlayerApp.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

// Command ids of the main menu and of the window.
constexpr int kCmdOk = 1;
constexpr int kCmdOpen = 57601;
constexpr int kCmdExit = 32772;
constexpr int kCmdExport = 32774;
// The control bar's stop button.
constexpr int kCmdStop = 1004;
constexpr int kCmdSystemSetup = 32773;
constexpr int kCmdAbout = 32778;
constexpr int kCmdGpsExportText = 32781;
constexpr int kCmdGpsExportKml = 32783;
constexpr int kCmdCapturePicture = 32785;
constexpr int kCmdMouseShortcuts = 32808;
constexpr int kCmdKeyboardShortcuts = 32809;
constexpr int kCmdShortcutsPdf = 32810;
constexpr int kCmdGuidePdf = 32811;
constexpr int kCmdNetworkMapping = 32813;

// Where a relay goes: a pane that does not exist is no window, and a message for it reaches nothing.
MsgWindow HandleOf(Pane* pane) { return pane ? pane->Handle() : nullptr; }

// Whether a window frame fills the screen's available area, as a maximised one does. The margin leaves
// room for a dock that the window manager keeps out of maximised windows without telling the screen.
bool CoversAvailableArea(const QSize& frame, const QSize& available) {
  return frame.width() >= available.width() * 7 / 8 && frame.height() >= available.height() * 7 / 8;
}

// How soon a close that waits for modal loops to return looks again.
constexpr int kUnwindRetryMs = 10;

// A key-down's lparam: a repeat count of 1, and bit 30 for a key that was already down.
std::intptr_t KeyDownLParam(const QKeyEvent& key) { return 1 | (key.isAutoRepeat() ? (1 << 30) : 0); }

}  // namespace

PaneLayout LayoutPanes(const QRect& client, int navigationWidth) {
  const int l = client.x(), t = client.y(), r = client.x() + client.width(), b = client.y() + client.height();
  const int w = navigationWidth;
  const int rowBottom = b - CPlayerDlg::kTrackInfoHeight;
  PaneLayout layout;
  layout.video = QRect(l, t, (r - w) - l, rowBottom - t);
  layout.navigation = QRect(r - w, t, w, rowBottom - t);
  layout.trackInfo = QRect(l, rowBottom, r - l, CPlayerDlg::kTrackInfoHeight);
  layout.restoreHeight = (b - t) * 2 / 3 + 50;
  layout.restoreWidth = (r - l) * 2 / 3;
  return layout;
}

QSize FirstRestoreSize(int restoreWidth, int restoreHeight) {
  return {restoreWidth * 2 / 3, restoreHeight * 2 / 3 + 50};
}

PipAction PictureInPictureAction(bool hasView, bool activating, bool otherIsView, bool viewVisible) {
  if (!hasView || otherIsView || activating == viewVisible) return PipAction::None;
  return activating ? PipAction::Show : PipAction::Hide;
}

// The client area: the panes' parent, which lays them out whenever its size changes.
class CPlayerDlg::ClientArea : public QWidget {
 public:
  explicit ClientArea(CPlayerDlg* owner) : QWidget(owner), owner_(owner) {}

 protected:
  void resizeEvent(QResizeEvent*) override { owner_->LayoutPanes(); }

 private:
  CPlayerDlg* owner_;
};

CPlayerDlg::CPlayerDlg(const PaneFactory& panes, QWidget* parent)
    : QMainWindow(parent),
      panes_(panes),
      m_nUnitTick(compat::GetTickCount()),
      receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateMainWindow));
  setWindowIcon(ProgramIcon());
  const QSize screenSize = screen()->size();
  m_nRestoreHeight = screenSize.height();
  m_nRestoreWidth = screenSize.width();
  client_ = new ClientArea(this);
  setCentralWidget(client_);

  video_ = panes.CreateVideoArea(client_, *this);
  video_->Window()->show();
  trackInfo_ = panes.CreateTrackInfo(client_, *this);
  trackInfo_->Window()->show();
  export_ = panes.CreateExportDialog(this, *this);
  export_->Window()->hide();
  navigation_ = panes.CreateNavigation(client_, *this);
  navigation_->Window()->show();
  qApp->installEventFilter(this);
  SetGpsExportWindow(Handle());
}

CPlayerDlg::~CPlayerDlg() {
  qApp->removeEventFilter(this);
  DestroyPanes();
}

void CPlayerDlg::OnInitDialog() {
  LoadMenu();
  RetextMenu();
  showMaximized();
  m_nLayoutFlag = 1;
  QTimer::singleShot(1500, this, [] { CSetting::Instance(); });
}

int CPlayerDlg::DoModal() {
  OnInitDialog();
  // A session that ended while the program started ends it here.
  if (ProgramEnding()) EndSession();
  if (!closed_) {
    QEventLoop loop;
    loop_ = &loop;
    loopLevel_ = QThread::currentThread()->loopLevel() + 1;
    loop.exec();
    loop_ = nullptr;
  }
  return 0;
}

void CPlayerDlg::EndSession() {
  SetProgramEnding(true);
  ending_ = true;
  EndModalLoops();
  CloseWhenUnwound();
}

void CPlayerDlg::EndModalLoops() {
  // A menu that will not close is left after a few tries rather than tried for ever.
  for (int tries = 0; tries < 8; ++tries) {
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup) break;
    popup->close();
  }
  // done() ends a dialog whatever its reject() or close handling would do, and with it its exec().
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog && dialog->isVisible() && dialog->isModal()) dialog->done(QDialog::Rejected);
  }
}

bool CPlayerDlg::NestedLoopRunning() const {
  return loop_ && QThread::currentThread()->loopLevel() > loopLevel_;
}

void CPlayerDlg::CloseWhenUnwound() {
  if (closed_) return;
  if (NestedLoopRunning()) {
    if (ending_) EndModalLoops();
    if (!closePending_) {
      closePending_ = true;
      QTimer::singleShot(kUnwindRetryMs, this, [this] {
        closePending_ = false;
        CloseWhenUnwound();
      });
    }
    return;
  }
  close();
}

// Menu resource 142. Each item carries its command id; the texts come from RetextMenu.
void CPlayerDlg::LoadMenu() {
  menuBar()->clear();
  QMenu* file = menuBar()->addMenu(QString());
  AddItem(file, kCmdOpen);
  file->addSeparator();
  AddItem(file, kCmdExit);
  QMenu* tools = menuBar()->addMenu(QString());
  AddItem(tools, kCmdSystemSetup);
  AddItem(tools, kCmdNetworkMapping);
  QMenu* help = menuBar()->addMenu(QString());
  for (int command : {kCmdShortcutsPdf, kCmdGuidePdf, kCmdKeyboardShortcuts, kCmdMouseShortcuts, kCmdAbout})
    AddItem(help, command);
  for (QMenu* popup : {file, tools, help})
    connect(popup, &QMenu::triggered, this, [this](QAction* item) { OnCommand(item->data().toInt()); });
}

void CPlayerDlg::AddItem(QMenu* menu, int command) {
  QAction* item = menu->addAction(QString());
  item->setObjectName(QStringLiteral("ctl_%1").arg(command));
  item->setData(command);
}

void CPlayerDlg::RemoveItem(QMenu* menu, int command) {
  for (QAction* item : menu->actions()) {
    if (!item->isSeparator() && item->data().toInt() == command) {
      menu->removeAction(item);
      delete item;
    }
  }
}

void CPlayerDlg::RetextMenu() {
  setWindowTitle(Text(kTextMainTitle));
  const QList<QAction*> popups = menuBar()->actions();
  if (popups.size() < 3) return;
  // An item by its position takes a command id and a text.
  auto modify = [](QMenu* menu, int position, int command, int textId) {
    const QList<QAction*> items = menu->actions();
    if (position >= items.size()) return;
    items[position]->setText(Text(textId));
    items[position]->setData(command);
    items[position]->setObjectName(QStringLiteral("ctl_%1").arg(command));
  };
  QMenu* file = popups[0]->menu();
  popups[0]->setText(Text(kTextMenuFile));
  modify(file, 0, kCmdOpen, kTextMenuOpen);
  modify(file, 2, kCmdExit, kTextMenuExit);

  QMenu* tools = popups[1]->menu();
  popups[1]->setText(Text(kTextMenuTools));
  modify(tools, 0, kCmdSystemSetup, kTextMenuSystemSetup);
  if (CSetting::Instance()->m_nPlayerVersion == 1) {
    RemoveItem(tools, kCmdNetworkMapping);
  } else {
    modify(tools, 1, kCmdNetworkMapping, kTextMenuNetworkMapping);
  }

  QMenu* help = popups[2]->menu();
  popups[2]->setText(Text(kTextMenuHelp));
  for (int command : {kCmdShortcutsPdf, kCmdGuidePdf, kCmdKeyboardShortcuts, kCmdMouseShortcuts})
    RemoveItem(help, command);
  modify(help, 0, kCmdAbout, kTextMenuAbout);
}

void CPlayerDlg::OnCommand(int id) {
  switch (id) {
    case kCmdOk:
      break;  // Enter does not close the window
    case kCmdOpen:
      OnFileOpen();
      break;
    case kCmdExit:
      close();
      break;
    case kCmdExport:
      OnExport();
      break;
    case kCmdSystemSetup:
      OnSystemSetup();
      break;
    case kCmdNetworkMapping:
      OnNetworkMapping();
      break;
    case kCmdAbout: {
      CAboutDlg about(this);
      about.exec();
      break;
    }
    case kCmdGpsExportKml:
      ChooseRecordingFile(kGpsExportKml);
      break;
    case kCmdGpsExportText:
      ChooseRecordingFile(kGpsExportText);
      break;
    case kCmdShortcutsPdf:
      OpenHelpFile("QY_Shortcuts_Printable.pdf");
      break;
    case kCmdGuidePdf:
      OpenHelpFile("QY_Player_Guide.pdf");
      break;
    case kCmdCapturePicture:
      PostMessage(HandleOf(video_.get()), {WM_CAPTURE_PICTURE, 0, 0, {}});
      break;
    case kCmdKeyboardShortcuts:
      ShowHelpPicture("QY_keyboard_shortcuts.jpg");
      break;
    case kCmdMouseShortcuts:
      ShowHelpPicture("QY_Mouse_Shortcuts.jpg");
      break;
    default:
      break;
  }
}

void CPlayerDlg::OpenHelpFile(const char* name) {
  const std::string path = compat::FindChild(compat::FindChild(GetProgramFolders().app, "Help"), name);
  if (compat::FileExists(path)) ProgramSeams().desktop->OpenDocument(path);
}

void CPlayerDlg::ShowHelpPicture(const char* name) {
  const std::string path = compat::FindChild(compat::FindChild(GetProgramFolders().app, "Image"), name);
  if (video_ && compat::FileExists(path)) video_->ShowSinglePicture(path);
}

void CPlayerDlg::LayoutPanes() {
  if (!navigation_) return;
  const QRect client = client_->rect();
  if (fullScreen_) {
    // The views fill the screen; the control bar lies below its edge.
    video_->Window()->setGeometry(client.x(), client.y(), client.width(), client.height() + kControlBarHeight);
    return;
  }
  const PaneLayout layout = ::LayoutPanes(client, navigation_->Window()->width());
  video_->Window()->setGeometry(layout.video);
  navigation_->Window()->setGeometry(layout.navigation);
  trackInfo_->Window()->setGeometry(layout.trackInfo);
  clientRect_ = client;
  trackInfoRect_ = layout.trackInfo;
  m_nRestoreHeight = layout.restoreHeight;
  m_nRestoreWidth = layout.restoreWidth;
  // Two thirds of the client area, shrunk again at each layout, would let the window be made so small
  // that the fixed-height track pane and the panes above it are cut.
  const QSize least = LeastSize();
  setMinimumSize(QSize(m_nRestoreWidth, m_nRestoreHeight).expandedTo(least));
  // Only a layout at the size the screen allows counts as maximised: the first one after the window
  // is shown runs at Qt's small default size before the window system has sized the window.
  if (isMaximized() && CoversAvailableArea(frameGeometry().size(), screen()->availableGeometry().size())) {
    maximisedSize_ = size();
    firstRestoreSize_ = FirstRestoreSize(m_nRestoreWidth, m_nRestoreHeight).expandedTo(least);
  }
  Restore();
}

QSize CPlayerDlg::LeastSize() const {
  // What the window has beside its client area: the menu bar.
  const QSize around = (size() - client_->size()).expandedTo(QSize(0, 0));
  const int navigationWidth = navigation_ ? navigation_->Window()->width() : kNavigationWidth;
  return QSize(navigationWidth + kLeastControlBarWidth, kTrackInfoHeight + kControlBarHeight) + around;
}

namespace {
constexpr Qt::WindowStates kNotRestored = Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen;
}

void CPlayerDlg::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  const Qt::WindowStates before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
  // A window manager that drops the maximised state before it ever showed the window maximised
  // refused it: the window keeps the size the manager gives it.
  if ((before & Qt::WindowMaximized) && !(windowState() & kNotRestored) && maximisedSize_.isValid()) {
    restorePending_ = true;
    Restore();
  }
}

// A window that has left the maximised state is centred; the first time, it takes two thirds of the
// size the maximised layout allowed. A window manager that keeps every window at the screen's size
// (and so drops the maximised state at once) leaves the window as it is.
void CPlayerDlg::Restore() {
  if (!restorePending_ || (windowState() & kNotRestored) || size() == maximisedSize_) return;
  restorePending_ = false;
  if (m_nFirstRestore && firstRestoreSize_.isValid()) {
    m_nFirstRestore = 0;
    // Qt's minimum also bounds the program's own resize.
    setMinimumSize(minimumSize().boundedTo(firstRestoreSize_));
    resize(firstRestoreSize_);
  }
  const QRect available = screen()->availableGeometry();
  move(available.center() - QPoint(width() / 2, height() / 2));
}

bool CPlayerDlg::event(QEvent* event) {
  const bool activating = event->type() == QEvent::WindowActivate;
  if ((activating || event->type() == QEvent::WindowDeactivate) && video_) {
    QWidget* view = video_->PictureInPictureView();
    // Qt names the window that takes over only on deactivation; on activation the view is shown
    // already whenever it was the window active before.
    const bool otherIsView = !activating && view && QApplication::activeWindow() == view;
    switch (PictureInPictureAction(view != nullptr, activating, otherIsView, view && view->isVisible())) {
      case PipAction::Show:
        view->show();
        activateWindow();
        break;
      case PipAction::Hide:
        view->hide();
        break;
      case PipAction::None:
        break;
    }
  }
  return QMainWindow::event(event);
}

void CPlayerDlg::closeEvent(QCloseEvent* event) {
  // A dialog on a pane's stack (the folder chooser of a list's Browse, the password prompt of the video
  // area) would be freed twice with its pane: the close waits until every modal loop has returned.
  if (NestedLoopRunning()) {
    event->ignore();
    CloseWhenUnwound();
    return;
  }
  // The session's end does not wait for the list's search: the list stops it as it goes.
  if (!ending_ && navigation_ && navigation_->IsListBusy()) {
    ProgramSeams().messageBox->MessageBox(this, Text(kTextListBusy));
    event->ignore();
    return;
  }
  event->accept();
  DestroyPanes();
  closed_ = true;
  if (loop_) loop_->quit();
}

void CPlayerDlg::DestroyPanes() {
  // The device search first: its search stops and its own shares are unmounted before the rest goes.
  deviceSearch_.reset();
  video_.reset();
  navigation_.reset();
  trackInfo_.reset();
  export_.reset();
  // The running GPS exports end with this window, their track files complete.
  if (GpsExportJobs* jobs = GpsExportJobs::Instance()) jobs->CloseAll();
  if (GpsExportWindow() == Handle()) SetGpsExportWindow(nullptr);
}

std::intptr_t CPlayerDlg::WindowProc(Message& message) {
  switch (message.number) {
    case WM_OPEN_FILE_GROUP:
      return OnOpenFileGroup(message);
    case WM_INFO_GPS:
      return OnInfoGps(message);
    case WM_INFO_STATUS:
      if (auto* info = message.payload.Get<StatusInfoPayload>()) m_terminalStatus = info->status;
      return 0;
    case WM_INFO_SENSOR:
      return OnInfoSensor(message);
    case WM_PLAY_SELECTED:
      return PostMessage(HandleOf(navigation_.get()), {WM_PLAY_SELECTED, 0, 0, {}});
    case WM_GROUP_OPENED:
    case WM_INFO_PASS_STATE:
    case WM_FILE_INFO_READY:
      return PostMessage(HandleOf(trackInfo_.get()), std::move(message));
    case WM_RESET_TIMEBAR:
    case WM_SET_TRACK_DAY:
      return SendMessage(HandleOf(trackInfo_.get()), std::move(message));
    case WM_TIME_CHOSEN:
      return PostMessage(HandleOf(video_.get()), std::move(message));
    case WM_PREVIEW_NOTIFY:
      return SendMessage(HandleOf(video_.get()), std::move(message));
    case WM_PLAY_AT_TIME:
    case WM_CHANNEL_ENDED:
    case WM_CLEAR_HIGHLIGHT:
      return PostMessage(HandleOf(navigation_.get()), std::move(message));
    case WM_SELECT_DAY:
      if (navigation_) SendMessage(navigation_->Handle(), std::move(message));
      return 0;
    case WM_CONVERT_STARTED:
      if (trackInfo_) trackInfo_->RepaintSpeedPlot();
      return 0;
    case WM_CLEAR_SENSOR:
      if (trackInfo_) trackInfo_->ClearSensorSamples();
      return 0;
    case WM_EVENT_FOUND:
      if (auto* event = message.payload.Get<EventRecord>(); event && trackInfo_) trackInfo_->AddEvent(*event);
      return 0;
    case WM_SEPARATE_DONE:
      if (GpsExportJobs* jobs = GpsExportJobs::Instance()) jobs->OnExtractionEnded(static_cast<long>(message.lparam));
      return 0;
    case WM_SEPARATE_CLOSED:
      if (GpsExportJobs* jobs = GpsExportJobs::Instance()) return jobs->OnClosed(static_cast<long>(message.lparam));
      return 0;
    case WM_SEPARATE_CANCELLED:
      if (GpsExportJobs* jobs = GpsExportJobs::Instance()) return jobs->OnCancelled(static_cast<long>(message.lparam));
      return 1;
    case WM_KEYDOWN:
      // Posted here by a pane (the recording browser's Escape): the same way as a key press, without
      // modifiers.
      PreTranslateKeyDown(static_cast<std::uint32_t>(message.wparam), 0, message.lparam);
      return 0;
    case WM_COMMAND:
      OnCommand(static_cast<int>(message.wparam & 0xFFFF));
      return 0;
    case WM_CLOSE:
      close();
      return 0;
    default:
      return 0;
  }
}

std::intptr_t CPlayerDlg::OnInfoGps(const Message& message) {
  const auto* info = message.payload.Get<GpsInfoPayload>();
  if (!info) return 0;
  const _tagBRINNGPSInfo_S& record = info->record;
  const bool mph = record.speedUnit == BRINN_SPEED_MPH;
  if (trackInfo_) trackInfo_->SetSpeedPoint(info->timeUs / 1000000, record.speed / 100, mph ? 2 : 1);
  // The snapshot viewer reads the last record; the map gets its own copy of each one.
  m_lastGps = record;
  PostMessage(HandleOf(navigation_.get()), {WM_GPS_POINT, 0, 0, record});
  if (IsTickElapsed(&m_nUnitTick, static_cast<std::uint32_t>(CSetting::Instance()->m_nCarTimeout))) {
    m_nUnitTick = compat::GetTickCount();
    // The curve draws every point in the display unit, whatever unit the record came in.
    if (trackInfo_) trackInfo_->SetSpeedUnitLabel(SpeedUnitLabel(CSetting::Instance()->GetSpeedUnit()));
  }
  return 0;
}

std::intptr_t CPlayerDlg::OnInfoSensor(const Message& message) {
  const auto* info = message.payload.Get<SensorInfoPayload>();
  if (!info || info->sample.divisor <= 0 || !trackInfo_) return 0;
  trackInfo_->SetCurrentSample(info->timeUs, info->sample.x, info->sample.y, info->sample.z);
  return 0;
}

std::intptr_t CPlayerDlg::OnOpenFileGroup(Message& message) {
  auto* record = message.payload.Get<MessagePayloadType<WM_OPEN_FILE_GROUP>>();
  if (!record || !*record) {
    CloseFileGroup();
    return 0;
  }
  if (!video_) return 0;
  ControlBar* bar = video_->GetControlBar();
  if (message.lparam == 0) {
    video_->ReopenFileGroup(std::move(*record));
    if (bar) bar->SetRateText(QStringLiteral("1X"));
  } else {
    video_->OpenFileGroup(std::move(*record));
    const CKestraer* playback = CKestraer::Instance();
    if (bar) bar->ShowPlayRate(playback && playback->m_hPlay ? playback->m_nRate : 0);
  }
  return 0;
}

void CPlayerDlg::ShowMapTab() {
  if (navigation_) navigation_->SelectMapTab();
}

RecordingList* CPlayerDlg::CurrentList() { return navigation_ ? navigation_->CurrentList() : nullptr; }

void CPlayerDlg::SetFullScreen(bool on) {
  if (on == fullScreen_ || !video_) return;
  if (on) {
    savedGeometry_ = normalGeometry();
    savedState_ = windowState() & ~Qt::WindowFullScreen;
    fullScreen_ = true;
    menuBar()->hide();
    navigation_->Window()->hide();
    trackInfo_->Window()->hide();
    setWindowFlag(Qt::FramelessWindowHint, true);
    showFullScreen();
  } else {
    fullScreen_ = false;
    setWindowFlag(Qt::FramelessWindowHint, false);
    menuBar()->show();
    navigation_->Window()->show();
    trackInfo_->Window()->show();
    if (savedState_ & Qt::WindowMaximized) {
      showMaximized();
    } else {
      showNormal();
      setGeometry(savedGeometry_);
    }
  }
  LayoutPanes();
}

void CPlayerDlg::CloseFileGroup() {
  if (navigation_) {
    if (const int track = navigation_->MapTrackId(); track != -1) {
      ProgramSeams().map->MAP_TKDeleteTrack(track);
      navigation_->SetMapTrackId(-1);
    }
    if (RecordingList* list = navigation_->CurrentList()) list->ClearHighlights();
  }
  if (!video_) return;
  video_->CurrentGroup() = FileGroupInfo{};
  video_->Window()->update();
  if (ControlBar* bar = video_->GetControlBar()) {
    bar->SetPlayState(0);
    SendMessage(bar->Handle(), {WM_COMMAND, kCmdStop, 0, {}});
  }
}

bool CPlayerDlg::ChooseRecording(RecordFileInfo* file) {
  const std::string path = ProgramSeams().fileChooser->OpenFile(
      this, {QStringLiteral("AVI (*.avi)"), QStringLiteral("(All Files) (*)")});
  if (path.empty()) return false;
  // A path the group cannot hold whole is refused, never cut.
  if (!FitsPathSlot(path)) {
    ShowMessageTipById(kTextPathTooLong, kTipNotice, this);
    return false;
  }
  return GetRecordFileInfo(path, file) != 0;
}

std::unique_ptr<FileGroupInfo> CPlayerDlg::GroupOfFile(const RecordFileInfo& file) {
  auto group = std::make_unique<FileGroupInfo>();
  group->count = 1;
  group->channels[0] = 0;
  group->lengthMs = file.info.lengthMs;
  group->recordType = file.info.recordKind;
  std::memcpy(group->paths[0], file.path.data(), file.path.size());
  return group;
}

void CPlayerDlg::OnFileOpen() {
  RecordFileInfo file;
  if (!ChooseRecording(&file)) return;
  SendMessage(Handle(), {WM_OPEN_FILE_GROUP, 0, 0, {}});
  if (navigation_) navigation_->SetListFolder(compat::DirName(file.path));  // with its trailing separator
  PostMessage(Handle(), {WM_OPEN_FILE_GROUP, 1, 1, MessagePayloadType<WM_OPEN_FILE_GROUP>(GroupOfFile(file))});
}

void CPlayerDlg::ChooseRecordingFile(int type) {
  RecordFileInfo file;
  if (!ChooseRecording(&file)) return;
  const std::unique_ptr<FileGroupInfo> group = GroupOfFile(file);
  ExportGpsData(group.get(), this, type);
}

void CPlayerDlg::OnSystemSetup() {
  CPlayerApp* app = CPlayerApp::Get();
  if (!app) return;
  CDlgSystemSetup setup(app->LangMgr(), Handle(), trackInfo_.get(), this);
  setup.exec();
}

void CPlayerDlg::OnNetworkMapping() {
  if (!video_) return;  // closed: no pane is made any more
  // Made hidden; QDialog centres itself on this window, frame included, when it is first shown.
  if (!deviceSearch_) deviceSearch_ = panes_.CreateDeviceSearch(this, *this);
  QWidget* dialog = deviceSearch_->Window();
  if (dialog->isMinimized()) dialog->showNormal();
  dialog->show();
  dialog->raise();
}

// The export dialog is window-modal over this window until it closes, rather than this window being
// disabled: a disabled window would disable its dialog too.
void CPlayerDlg::OnExport() {
  if (!export_ || !video_) return;
  QWidget* dialog = export_->Window();
  if (dialog->isMinimized()) dialog->showNormal();
  if (dialog->windowModality() != Qt::WindowModal) {
    dialog->hide();
    dialog->setWindowModality(Qt::WindowModal);
  }
  dialog->show();
  dialog->raise();
  const FileGroupInfo copy = video_->CurrentGroup();
  export_->LoadFileGroup(copy, 1);
}

bool CPlayerDlg::PreTranslateKeyDown(std::uint32_t key, std::uint32_t modifiers, std::intptr_t lparam) {
  HotKeyTable* table = HotKeyTable::Program();
  if (table && table->Dispatch(WM_KEYDOWN, key, modifiers)) return true;
  if (key != VK_ESCAPE) return false;
  ControlBar* bar = video_ ? video_->GetControlBar() : nullptr;
  PostMessage(HandleOf(bar), {WM_KEYDOWN, VK_ESCAPE, lparam, {}});
  return true;
}

// This window and everything inside it, also the panes' own windows (the floating and full-screen
// views) that keep a pane or this window as parent; not dialogs and popups, which take their keys
// themselves.
bool CPlayerDlg::IsKeyWindow(const QWidget* widget) const {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w == this) return true;
    if (w->isWindow() && (w->windowType() == Qt::Popup || qobject_cast<const QDialog*>(w))) return false;
  }
  return false;
}

bool CPlayerDlg::eventFilter(QObject* watched, QEvent* event) {
  // Before any widget's own key handling. An unclaimed key goes on up the parents and comes by
  // again; it is unclaimed each time.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType() ||
      !IsKeyWindow(static_cast<QWidget*>(watched)))
    return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  const std::uint32_t code = VirtualKeyOf(key->key(), key->modifiers());
  if (code == 0) return false;
  return PreTranslateKeyDown(code, HotKeyModifiersOf(key->modifiers()), KeyDownLParam(*key));
}
