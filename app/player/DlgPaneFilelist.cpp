/*
 * Drives a pane that lists either recordings or exported files, with search and filter controls
 * above the list. Input goes from the controls to a core object that keeps the rows; the core
 * reports back by naming what changed, and the pane then copies that part of the core's state into
 * its widgets. Playing is left to a separate object, handed in or made here, which is reached by
 * double click, menu and window messages. Backup and GPS export start from the selected row's
 * record. One pane at a time is the current one, and playing from a pane makes it so.
 */
#include "player/DlgPaneFilelist.h"

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTimeEdit>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "player/DlgConvert.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneTrackInfo.h"
#include "player/FilelistPanePlay.h"
#include "shell/Controls.h"
#include "shell/GpsExport.h"
#include "shell/Messages.h"
#include "shell/TextIds.h"
#include "ui/DrawHelpers.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

// The template's rows of controls above the list.
constexpr int kListTop = 180;

// The caption is a text id, looked up when the headers are set; the width is in pixels.
struct Column {
  int caption;
  int width;
};
// Columns of the recordings list and of the exported-files list.
constexpr std::array<Column, 6> kRecordingColumns = {
    {{kTextColumnNumber, 30}, {kTextUnitId, 70}, {kTextCamera, 80}, {kTextStartTime, 120}, {kTextColumnLength, 80},
     {kTextVideoType, 80}}};
// The unit column has width 0, which hides it but keeps the column numbers the same in both lists.
constexpr std::array<Column, 6> kExportedColumns = {
    {{kTextColumnNumber, 30}, {kTextUnitId, 0}, {kTextCamera, 70}, {kTextStartTime, 130}, {kTextColumnLength, 70},
     {kTextExportOutputFolder, 150}}};

// Not owned. The pane's destructor clears it, so it doesn't outlive the pane it points to.
CDlgPaneFilelist* g_current = nullptr;

}  // namespace

CDlgPaneFilelist* CDlgPaneFilelist::Current() { return g_current; }

void CDlgPaneFilelist::MakeCurrent() { g_current = this; }

// The order matters: the widgets come first, then the core with its links, then the playing
// object, and the core is started last.
CDlgPaneFilelist::CDlgPaneFilelist(QWidget* parent, PaneHost& host, int exported, FilelistPaneLinks links)
    : QWidget(parent),
      host_(host),
      exported_(exported),
      gpsExporter_(&ExportGpsData),
      showMapTab_(std::move(links.showMapTab)),
      owner_(links.owner),
      receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateFilelist));
  m_list = new CLXListCtrl(this, kCtlFileRows);
  m_fileGroup = CreateControl<QGroupBox>(this, kCtlFileGroup, {});
  m_filterGroup = CreateControl<QGroupBox>(this, kCtlFilterGroup, {});
  for (int id : {kCtlLocationLabel, kCtlTypeLabel, kCtlSubFolderLabel, kCtlDateLabel, kCtlUnitLabel, kCtlCameraLabel,
                 kCtlBeginLabel, kCtlEndLabel}) {
    CreateControl<QLabel>(this, id, {});
  }
  m_folder = CreateControl<QLineEdit>(this, kCtlFolderEdit, {});
  m_folder->setReadOnly(true);
  m_browse = CreateControl<QPushButton>(this, kCtlBrowse, {});
  m_dayBox = CreateControl<QComboBox>(this, kCtlDayBox, {});
  m_typeBox = CreateControl<QComboBox>(this, kCtlTypeBox, {});
  m_cameraBox = CreateControl<QComboBox>(this, kCtlCameraBox, {});
  m_date = CreateControl<QDateEdit>(this, kCtlFilterDate, {});
  m_date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  m_date->setCalendarPopup(true);
  m_date->setDate(QDate::currentDate());
  // Set by hand, as the date was filled in before dateChanged is connected below.
  m_dateValid = true;
  m_begin = CreateControl<QTimeEdit>(this, kCtlBeginTime, {});
  m_end = CreateControl<QTimeEdit>(this, kCtlEndTime, {});
  m_applyFilter = CreateControl<QPushButton>(this, kCtlApplyFilter, {});
  // These controls are shown or hidden together by the host's layout flag in resizeEvent.
  m_browseAndFilter = {m_fileGroup, m_filterGroup, findChild<QLabel*>(QStringLiteral("ctl_1020")),
                       findChild<QLabel*>(QStringLiteral("ctl_1030")), m_date,
                       findChild<QLabel*>(QStringLiteral("ctl_1031")), m_end, m_begin, m_browse, m_applyFilter,
                       m_folder};
  // The group boxes lie under the controls they frame.
  m_fileGroup->lower();
  m_filterGroup->lower();

  InitList();
  InitCombos();
  InitTexts();
  for (QTimeEdit* picker : {m_begin, m_end}) picker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  m_begin->setTime(QTime(0, 0, 0));
  m_end->setTime(QTime(23, 59, 59));
  const bool recordings = exported_ == 0;
  m_fileGroup->setTitle(Text(recordings ? kTextGpsRecordingLabel : kTextExportedList));
  static_cast<QLabel*>(Control(kCtlLocationLabel))->setText(Text(recordings ? kTextRecordingFolder : kTextExportFolder));
  Control(kCtlTypeLabel)->setVisible(recordings);
  m_typeBox->setVisible(recordings);

  connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(m_applyFilter, &QPushButton::clicked, this, [this] { OnApplyFilter(); });
  // While Show writes the box m_showing is set, so a selection coming from the core isn't sent
  // back to it as the user's choice.
  connect(m_dayBox, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!m_showing) core_->OnDaySelChange(index);
  });
  // A date the user picks counts in the filter again, even if the core had reported none before.
  connect(m_date, &QDateEdit::dateChanged, this, [this] {
    if (!m_showing) m_dateValid = true;
  });
  connect(m_list, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { OnPlay(row); });
  m_list->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    // Below the last row rowAt gives -1, and the menu then holds just Refresh. exec returns after
    // the menu has closed, so the menu may be freed at the end of this handler.
    const std::unique_ptr<QMenu> menu = ContextMenu(m_list->rowAt(point.y()));
    menu->exec(m_list->viewport()->mapToGlobal(point));
  });

  FilelistLinks core;
  core.mainWindow = host.Handle();
  core.turnMs = links.turnMs;
  InfoCurves curves;
  // Without a track page the timeline links and the curves keep their defaults. With one, the
  // functions below hold a reference to its time page, which therefore has to outlive the core.
  if (CDlgPaneTrackInfo* track = links.trackInfo) {
    CDlgTrackTime& time = track->TimePage();
    core.timeline = time.Timeline().Handle();
    core.trackTime = time.Handle();
    core.setDays = [&time](std::vector<DayRecord> days) { time.SetDays(std::move(days)); };
    core.addRecordDay = [&time](const FoundFileRecord& record) { time.AddRecordDay(record); };
    curves = track->Curves();
  }
  // The curves are captured by value, since the local variable is gone once the constructor
  // returns.
  core.readInfoFrames = [curves](const FoundFileRecord& record, TerminalInfo* terminal) {
    return CDlgPanePreview::ReadGroupInfoFrames(record.group, terminal, curves);
  };
  core.changed = [this](const char* what) { Show(what); };
  core_ = std::make_unique<CFilelistCore>(exported_, std::move(core));
  // The pane owns a playing object only when none was handed in; playing_ points to whichever is
  // used and is set either way.
  if (!links.playing) {
    ownPlaying_ = std::make_unique<CFilelistPanePlay>(*this, links.trackInfo ? &links.trackInfo->TimePage() : nullptr);
  }
  playing_ = links.playing ? links.playing : ownPlaying_.get();
  // Started only now because its change reports lead to Show, which reads core_ and, when rows
  // vanish, playing_ too.
  core_->Start();
  if (recordings) MakeCurrent();
}

// The core goes first, while the widgets and members its change callback uses still exist.
CDlgPaneFilelist::~CDlgPaneFilelist() {
  if (g_current == this) g_current = nullptr;
  core_.reset();
}

// Searches direct children only, so a control with the same id inside a child dialog isn't found.
// The result is null for an id the constructor didn't create, and the callers here use it without
// a test.
QWidget* CDlgPaneFilelist::Control(int id) const {
  return findChild<QWidget*>(QStringLiteral("ctl_%1").arg(id), Qt::FindDirectChildrenOnly);
}

void CDlgPaneFilelist::InitList() {
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setShowGrid(true);
  m_list->verticalHeader()->hide();
  // Without this the header's minimum section size would keep the column of width 0 visible.
  m_list->horizontalHeader()->setMinimumSectionSize(0);
  m_list->horizontalHeader()->setSectionsClickable(false);
  const auto& columns = exported_ ? kExportedColumns : kRecordingColumns;
  m_list->setColumnCount(static_cast<int>(columns.size()));
  QStringList captions;
  for (const Column& column : columns) captions << Text(column.caption);
  m_list->setHorizontalHeaderLabels(captions);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) m_list->setColumnWidth(i, columns[i].width);
  // The list's own export dialog, over the main window when shown.
  m_convert = std::make_unique<CDlgConvert>(this);
  m_convert->hide();
}

// Each entry carries its filter value as item data, which OnApplyFilter reads back. For the type 2
// means all, for the camera -1 does. Cameras are shown from 1 but stored from 0: the entry for
// camera 3 holds 2.
void CDlgPaneFilelist::InitCombos() {
  const std::pair<int, int> types[] = {{kTextTypeAll, 2}, {kTextTypeAlarm, 1}, {kTextTypeNormal, 0}};
  for (auto [text, value] : types) m_typeBox->addItem(Text(text), value);
  m_typeBox->setCurrentIndex(0);
  m_cameraBox->addItem(Text(kTextTypeAll), -1);
  for (int camera = 1; camera <= 8; ++camera) m_cameraBox->addItem(Text(kTextCamera) + QString::number(camera), camera - 1);
  m_cameraBox->setCurrentIndex(0);
}

void CDlgPaneFilelist::InitTexts() {
  m_browse->setText(Text(kTextBrowse));
  m_filterGroup->setTitle(Text(kTextFilter));
  m_applyFilter->setText(Text(kTextApplyFilter));
  const std::pair<int, int> labels[] = {{kCtlTypeLabel, kTextVideoType}, {kCtlUnitLabel, kTextUnitId},
                                        {kCtlBeginLabel, kTextStartTime}, {kCtlEndLabel, kTextEndTime},
                                        {kCtlSubFolderLabel, kTextDate},  {kCtlDateLabel, kTextDate},
                                        {kCtlCameraLabel, kTextCamera}};
  for (auto [id, text] : labels) static_cast<QLabel*>(Control(id))->setText(Text(text));
}

// Places each control by hand, in two halves whose label columns grow with their texts, so a
// longer translation narrows the boxes instead of being cut off.
void CDlgPaneFilelist::resizeEvent(QResizeEvent*) {
  const int w = width();
  const int half = w / 2;
  auto place = [this](int id, const QRect& r) { Control(id)->setGeometry(r); };
  // A column of labels is 60 pixels wide, or as wide as its longest text; the boxes beside it start 2
  // pixels after it and keep their right edges. Browse is as wide as its longer caption (Stop while a
  // search runs) needs, and the folder's edit ends 6 pixels before it.
  auto labels = [this](std::initializer_list<int> ids) {
    int width = 60;
    for (int id : ids) width = std::max(width, WholeTextWidth(Control(id)));
    return width;
  };
  const int location = labels({kCtlLocationLabel});
  const int left = labels({kCtlSubFolderLabel, kCtlDateLabel, kCtlBeginLabel, kCtlCameraLabel});
  const int right = labels({kCtlTypeLabel, kCtlEndLabel});
  const int browse = std::max(66, WholeTextWidth(m_browse, {Text(kTextBrowse), Text(kTextStop)}));
  // With a width of 300 and both label columns at 60, half is 150, leftX is 70 and rightX is 216.
  // The day box is then 74 wide and ends at 144; the type box is 78 wide and ends at 294.
  const int leftX = 8 + left + 2, rightX = half + 4 + right + 2;
  place(kCtlFileGroup, {2, 0, w - 4, 50});
  place(kCtlLocationLabel, {8, 20, location, 20});
  place(kCtlBrowse, {w - 8 - browse, 17, browse, 24});
  // With a width of 300, a label of 60 and a button of 66, the edit starts at 70 and is 150 wide;
  // it ends at 220, 6 pixels before the button at 226.
  place(kCtlFolderEdit, {8 + location + 2, 18, w - 8 - browse - 6 - (8 + location + 2), 22});
  place(kCtlFilterGroup, {2, 52, w - 4, 124});
  place(kCtlSubFolderLabel, {8, 72, left, 20});
  place(kCtlDayBox, {leftX, 70, half - 6 - leftX, 22});
  place(kCtlUnitLabel, {half + 4, 72, half - 10, 20});
  place(kCtlDateLabel, {8, 98, left, 20});
  place(kCtlFilterDate, {leftX, 96, half - 6 - leftX, 22});
  place(kCtlTypeLabel, {half + 4, 98, right, 20});
  place(kCtlTypeBox, {rightX, 96, w - 6 - rightX, 22});
  place(kCtlBeginLabel, {8, 124, left, 20});
  place(kCtlBeginTime, {leftX, 122, half - 6 - leftX, 22});
  place(kCtlEndLabel, {half + 4, 124, right, 20});
  place(kCtlEndTime, {rightX, 122, w - 6 - rightX, 22});
  place(kCtlCameraLabel, {8, 150, left, 20});
  place(kCtlCameraBox, {leftX, 148, half - 6 - leftX, 22});
  place(kCtlApplyFilter, {rightX, 147, w - 6 - rightX, 24});
  // The list takes the rest but for one pixel at the bottom: a height of 500 gives it 319. A pane
  // shorter than the controls gives 0 rather than a negative height.
  m_list->setGeometry(0, kListTop, w, std::max(0, height() - 1 - kListTop));
  const bool shown = host_.LayoutFlag() != 0;
  for (QWidget* control : m_browseAndFilter) control->setVisible(shown);
}

// Gives 0 when a view of this height has room for the controls and a list of three rows with its
// header, scroll bar and frame; the last 1 is the pixel resizeEvent leaves free. Otherwise the
// list gets the whole view height in addition to the controls. If the list needs 140, a view of
// 320 gives 0 and one of 300 gives 480.
int CDlgPaneFilelist::HeightForView(int view) const {
  const int least = m_list->horizontalHeader()->sizeHint().height() +
                    3 * m_list->verticalHeader()->defaultSectionSize() +
                    m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_list) +
                    2 * m_list->frameWidth() + 1;
  return view >= kListTop + least ? 0 : kListTop + view;
}

// The playing messages go to the playing object together with this pane; unknown ones are answered
// with 0.
std::intptr_t CDlgPaneFilelist::WindowProc(Message& message) {
  switch (message.number) {
    case WM_PLAY_SELECTED:
      playing_->PlayRow(*this);
      return 0;
    case WM_PLAY_AT_TIME:
      playing_->OnPlayAtTime(*this, static_cast<std::int64_t>(message.wparam));
      // Starting at a time makes the pane current, just as OnPlay does; the other messages leave
      // the current pane alone.
      MakeCurrent();
      return 0;
    case WM_CHANNEL_ENDED:
      playing_->OnChannelEnded(*this, static_cast<int>(message.wparam));
      return 0;
    case WM_NEXT_GROUP:
      playing_->OnNextGroup(*this);
      return 0;
    case WM_PREV_GROUP:
      playing_->OnPrevGroup(*this);
      return 0;
    case WM_CLEAR_HIGHLIGHT:
      playing_->RepaintHighlights(*this);
      return 0;
    case WM_SELECT_DAY:
      // The core answers this one, and its result goes back to the sender. The message is moved
      // away and must not be used afterwards.
      return SendMessage(core_->Handle(), std::move(message));
    default:
      return 0;
  }
}

// Copies the named part of the core's state into the widgets; a name not listed here changes
// nothing. m_showing is set throughout, so the handlers of the day box and the date ignore the
// signals this causes.
void CDlgPaneFilelist::Show(const char* what) {
  m_showing = true;
  const std::string_view change = what;
  if (change == "days") {
    QStringList texts;
    for (const std::string& text : core_->DayTexts()) texts << QString::fromStdString(text);
    QStringList shown;
    for (int i = 0; i < m_dayBox->count(); ++i) shown << m_dayBox->itemText(i);
    // The box is refilled only if its texts differ; otherwise the entries stay and just the
    // selection is renewed.
    if (shown != texts) {
      m_dayBox->clear();
      m_dayBox->addItems(texts);
    }
    m_dayBox->setCurrentIndex(core_->DaySelection());
  } else if (change == "date") {
    const std::optional<PickedDate> date = core_->FilterDate();
    // With no date in the core, the edit goes on showing its last one, but the flag makes
    // OnApplyFilter leave it out.
    m_dateValid = date.has_value();
    if (date) m_date->setDate(QDate(date->year, date->month, date->day));
  } else if (change == "buttons") {
    m_browse->setText(Text(core_->BrowseCaption()));
    m_browse->setEnabled(core_->IsEnabled(kCtlBrowse));
    m_dayBox->setEnabled(core_->IsEnabled(kCtlDayBox));
    m_applyFilter->setEnabled(core_->IsEnabled(kCtlApplyFilter));
  } else if (change == "edit") {
    m_folder->setText(QString::fromStdString(core_->FolderText()));
  } else if (change == "rows") {
    ShowRows();
  }
  m_showing = false;
}

// Brings the list up to the core's rows without rebuilding it. A removal is noticed only by a
// lower count, so the core has to report it before it has added as many rows again.
void CDlgPaneFilelist::ShowRows() {
  const std::vector<FilelistRow>& rows = core_->Rows();
  // The core only appends rows or removes them all; the slots name rows, so they go with them.
  if (static_cast<int>(rows.size()) < m_list->rowCount()) {
    m_list->setRowCount(0);
    playing_->ClearHighlights(*this);
  }
  // Only the missing rows are added: with 5 shown and 8 in the core these are 5 to 7. After a
  // removal the count is 0 and the loop starts from the top.
  for (int r = m_list->rowCount(); r < static_cast<int>(rows.size()); ++r) {
    m_list->insertRow(r);
    for (int c = 0; c < static_cast<int>(rows[r].texts.size()); ++c) {
      auto* item = new QTableWidgetItem(rows[r].texts[c]);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      m_list->setItem(r, c, item);
    }
    m_list->SetItemColor(static_cast<unsigned>(r), rows[r].colour);
  }
}

void CDlgPaneFilelist::OnBrowse() { core_->OnBrowse(this); }

// Gathers the controls into a filter and hands it to the core. Without a valid date the year,
// month and day keep the filter's own defaults.
void CDlgPaneFilelist::OnApplyFilter() {
  FilelistFilter filter;
  if (m_dateValid) {
    const QDate date = m_date->date();
    filter.year = date.year();
    filter.month = date.month();
    filter.day = date.day();
  }
  const QTime begin = m_begin->time(), end = m_end->time();
  filter.beginHour = begin.hour();
  filter.beginMinute = begin.minute();
  filter.beginSecond = begin.second();
  filter.endHour = end.hour();
  filter.endMinute = end.minute();
  filter.endSecond = end.second();
  filter.type = m_typeBox->currentData().toInt();
  filter.camera = m_cameraBox->currentData().toInt();
  core_->OnApplyFilter(filter);
}

// Gives the topmost selected row, or -1 if none is selected; callers have to test for that.
int CDlgPaneFilelist::SelectedRow() const {
  const QModelIndexList selected = m_list->selectionModel()->selectedRows();
  int first = -1;
  for (const QModelIndex& index : selected) {
    if (first < 0 || index.row() < first) first = index.row();
  }
  return first;
}

void CDlgPaneFilelist::OnPlay(int row) {
  playing_->OnPlay(*this, row);
  MakeCurrent();
}

// The caller owns the menu. The row only decides which entries appear: PlaySelected and OnBackup
// read the list's selection when they are triggered, not this number.
std::unique_ptr<QMenu> CDlgPaneFilelist::ContextMenu(int row) {
  auto menu = std::make_unique<QMenu>(this);
  // Each entry runs a member function without arguments, so a handler has to find its row by
  // itself.
  auto add = [this](QMenu* to, int command, const QString& text, void (CDlgPaneFilelist::*handler)()) {
    QAction* item = to->addAction(text);
    item->setObjectName(QStringLiteral("cmd_%1").arg(command));
    connect(item, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  };
  if (row >= 0) {
    add(menu.get(), kCmdFilePlay, Text(kTextTipPlay), &CDlgPaneFilelist::PlaySelected);
    add(menu.get(), kCmdFileBackup, Text(kTextMenuBackup), &CDlgPaneFilelist::OnBackup);
    QMenu* gps = menu->addMenu(Text(kTextMenuCopyGps));
    gps->setObjectName(QStringLiteral("menu_%1").arg(kTextMenuCopyGps));
    add(gps, kCmdFileGpsKml, QStringLiteral("KML"), &CDlgPaneFilelist::OnCopyGpsKml);
    add(gps, kCmdFileGpsTxt, QStringLiteral("TXT"), &CDlgPaneFilelist::OnCopyGpsTxt);
  }
  add(menu.get(), kCmdFileRefresh, Text(kTextRefresh), &CDlgPaneFilelist::OnRefresh);
  return menu;
}

void CDlgPaneFilelist::PlaySelected() {
  if (const int row = SelectedRow(); row >= 0) OnPlay(row);
}

// Opens the export dialog with the selected row's group, or without loading one if no row is
// selected. The same dialog is used each time, so a minimized one is restored first.
void CDlgPaneFilelist::OnBackup() {
  CDlgConvert& dialog = *m_convert;
  if (dialog.isMinimized()) dialog.showNormal();
  const int row = SelectedRow();
  // Over the main window while it holds a row's group; the main window itself stays enabled, which
  // would otherwise disable this dialog with it.
  const Qt::WindowModality modality = row >= 0 ? Qt::WindowModal : Qt::NonModal;
  // Qt ignores a change of modality while a window is visible, hence the hide before it and the
  // show after it.
  if (dialog.windowModality() != modality) {
    dialog.hide();
    dialog.setWindowModality(modality);
  }
  dialog.show();
  dialog.raise();
  if (row < 0) return;
  const std::vector<FilelistRow>& rows = core_->Rows();
  // The row comes from the widget and is checked against the core's rows before use; a row without
  // a record loads nothing.
  if (row < static_cast<int>(rows.size()) && rows[row].record) dialog.LoadFileGroup(rows[row].record->group, 0);
}

// Exports the GPS data of the selected row's file alone, by building a group that holds just this
// file. No selection, or a row without a record, does nothing.
void CDlgPaneFilelist::CopyGps(int type) {
  const int row = SelectedRow();
  const std::vector<FilelistRow>& rows = core_->Rows();
  if (row < 0 || row >= static_cast<int>(rows.size()) || !rows[row].record) return;
  const FileGroupInfo& group = rows[row].record->group;
  const int file = rows[row].fileIndex;
  // Zeroed, so the path copied below stays terminated: at most MAX_PATH - 1 characters are
  // written, and the bytes after them remain 0.
  FileGroupInfo one{};
  // The path alone: its slot's last byte is the group's GPS mark.
  std::memcpy(one.paths[0], group.paths[file], strnlen(group.paths[file], MAX_PATH - 1));
  // The file moves to slot 0, whatever its place in its own group: for fileIndex 2, path and
  // channel 2 become path and channel 0, matching the count of 1. Length and record type are those
  // of the whole group.
  one.channels[0] = group.channels[file];
  one.lengthMs = group.lengthMs;
  one.recordType = group.recordType;
  one.count = 1;
  // The group is a local variable, so the pointer is good only until this call returns.
  gpsExporter_(&one, window(), type);
}

void CDlgPaneFilelist::ShowMapTab() {
  // The link is optional; a pane made without it does nothing here.
  if (showMapTab_) showMapTab_();
}
