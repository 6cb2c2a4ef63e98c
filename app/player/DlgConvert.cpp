/*
 * Runs one export from loaded group to finished file. Loading a group fills one list row per file,
 * and the rows, m_group and m_fileInfo share the same index; a tick change then recomputes the
 * time range, the sound choices and the re-encode box. Starting checks the controls, opens the
 * convertor, settles the output name and hands the range to the engine, whose reports come back
 * through the message queue, so the dialog's state changes only outside the engine's callback. A
 * convert handle that is not null is what marks an export as running. Success, failure and a
 * user's stop all pass through Stop, which gives up the handle and unlocks the controls.
 */
#include "player/DlgConvert.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/FileUtil.h"
#include "compat/Path.h"
#include "compat/SystemTime.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/DrawHelpers.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

// Milliseconds, so five minutes; used when the settings hold no value of their own.
constexpr std::int32_t kDefaultFrameGapMs = 300000;
// Where the base name carries the recording's start time, "hhmmss".
constexpr std::size_t kNameTimeAt = 11;
// In a base name such as "cam01_0131_093000", characters 11 to 16 are "093000".
constexpr std::size_t kNameTimeLength = 6;

// Hands the widget back so that a control can be created, named and stored in one expression.
template <class W>
W* Item(W* widget, int id) {
  widget->setObjectName(QStringLiteral("ctl_%1").arg(id));
  return widget;
}

// UTC throughout, so the clock time of a recording is shown as stored and the machine's time zone
// cannot shift it.
QDateTime FromSeconds(std::int64_t seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

// The whole seconds between two times, half a second rounded away from zero.
std::int32_t WholeSeconds(const QDateTime& from, const QDateTime& to) {
  // 1500 ms gives 2, -1500 ms gives -2 and 499 ms gives 0. Adding 500 to a negative value directly
  // would round it toward zero, hence the two branches.
  const qint64 ms = from.msecsTo(to);
  return static_cast<std::int32_t>(ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000));
}

std::string Hhmmss(int hour, int minute, int second) {
  char text[16];
  // The remainders keep each field at two digits, so the result has six characters. Start relies
  // on that when it overwrites six characters of a name in place.
  std::snprintf(text, sizeof(text), "%02d%02d%02d", hour % 100, minute % 100, second % 100);
  return text;
}

std::string Hhmmss(const QDateTime& t) { return Hhmmss(t.time().hour(), t.time().minute(), t.time().second()); }

// The name after the last separator ('\' from a Windows-made path counts too), without its extension.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last dot counts: "a.b.rec" becomes "a.b", and a name without a dot stays whole.
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

bool Exists(const std::string& path) { return compat::FileExists(path); }

// Another spelling of the folder or a link reaches the same recording.
bool SameFile(const std::string& a, const std::string& b) { return a == b || IsSameFile(a.c_str(), b.c_str()); }

// Read from the settings at each call, so a folder changed by another copy of the program applies
// once TakeInOutsideChanges has run.
std::string OutputFolder() { return compat::WithTrailingSep(CSetting::Instance()->GetOutputPath()); }

}  // namespace

// The receiver turns posted messages into calls of WindowProc; its handle is what Start gives the
// engine as the callback's user value.
CDlgConvert::CDlgConvert(QWidget* parent)
    : QDialog(parent), receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateExport));
  setWindowTitle(Text(kTextExportTitle));

  m_list = Item(new QTreeWidget(this), kCtlExportList);
  m_list->setColumnCount(3);
  m_list->setHeaderLabels({Text(kTextCamera), Text(kTextExportPictureSize), Text(kTextExportPath)});
  m_list->setColumnWidth(0, 60);
  m_list->setColumnWidth(1, 80);
  m_list->setColumnWidth(2, 360);
  m_list->setRootIsDecorated(false);
  m_list->setAllColumnsShowFocus(true);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setUniformRowHeights(true);
  m_list->setStyleSheet(QStringLiteral("QTreeView::item { border: 1px solid #d0d0d0; }"));

  auto picker = [this](int id) {
    auto* edit = Item(new QDateTimeEdit(this), id);
    edit->setTimeSpec(Qt::UTC);
    // Qt keeps an edit's default range in local time, and east or west of UTC it clamps every UTC
    // value set into it to a time of its own: the range is given in UTC.
    edit->setDateTimeRange(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC),
                           QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC));
    // Only the clock time is shown, but the value keeps its date. A recording that runs past
    // midnight therefore still compares correctly in Start.
    edit->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    return edit;
  };
  m_startPicker = picker(kCtlExportStart);
  m_endPicker = picker(kCtlExportEnd);
  m_span = Item(new QLineEdit(this), kCtlExportSpan);
  m_span->setReadOnly(true);
  m_sound = Item(new QComboBox(this), kCtlExportSound);
  m_reencode = Item(new QCheckBox(this), kCtlExportReencode);
  m_remarkEdit = Item(new QPlainTextEdit(this), kCtlExportRemark);
  m_folder = Item(new QLineEdit(this), kCtlExportFolder);
  m_folder->setReadOnly(true);
  m_folder->setText(QString::fromStdString(CSetting::Instance()->GetOutputPath()));
  m_file = Item(new QLineEdit(this), kCtlExportFile);
  m_file->setReadOnly(true);
  auto* openFolder = Item(new QPushButton(Text(kTextOpenFolder), this), kCtlExportOpenFolder);
  auto* showFile = Item(new QPushButton(Text(kTextOpenFolder), this), kCtlExportShowFile);
  m_startStop = Item(new QPushButton(Text(kTextExportStartButton), this), kCtlExportStartStop);
  m_progress = Item(new QProgressBar(this), kCtlExportProgress);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);

  auto label = [this](int id, int text) { return Item(PlainLabel(this, Text(text)), id); };
  auto* grid = new QGridLayout(this);
  grid->addWidget(label(1013, kTextExportFiles), 0, 0, 1, 4);
  grid->addWidget(m_list, 1, 0, 1, 4);
  grid->addWidget(label(1029, kTextExportSpan), 2, 0);
  grid->addWidget(m_span, 2, 1, 1, 3);
  grid->addWidget(label(1016, kTextExportStart), 3, 0);
  grid->addWidget(m_startPicker, 3, 1);
  grid->addWidget(label(1017, kTextExportEnd), 3, 2);
  grid->addWidget(m_endPicker, 3, 3);
  grid->addWidget(label(1031, kTextExportSound), 4, 0);
  grid->addWidget(m_sound, 4, 1);
  grid->addWidget(m_reencode, 4, 2, Qt::AlignRight);
  grid->addWidget(label(1037, kTextExportReencode), 4, 3);
  grid->addWidget(label(1036, kTextExportRemark), 5, 0);
  grid->addWidget(m_remarkEdit, 5, 1, 1, 3);
  grid->addWidget(label(1020, kTextExportOutputFolder), 6, 0);
  grid->addWidget(m_folder, 6, 1, 1, 2);
  grid->addWidget(openFolder, 6, 3);
  grid->addWidget(label(1038, kTextExportOutputFile), 7, 0);
  grid->addWidget(m_file, 7, 1, 1, 2);
  grid->addWidget(showFile, 7, 3);
  grid->addWidget(label(1018, kTextExportProgress), 8, 0);
  grid->addWidget(m_progress, 8, 1, 1, 2);
  grid->addWidget(m_startStop, 8, 3);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);

  // In a dialog, Qt makes push buttons answer Enter by default; without this a keystroke could
  // press one of them.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
  // Reaches only the children that exist by now, so it has to follow the creation of the controls.
  // A control added further down would still let Enter and Escape through.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
  installEventFilter(this);

  connect(m_startStop, &QPushButton::clicked, this, [this] { OnStartStop(); });
  connect(openFolder, &QPushButton::clicked, this, [] {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ProgramSeams().desktop->OpenDocument(CSetting::Instance()->GetOutputPath());
    QApplication::restoreOverrideCursor();
  });
  // The paths themselves, not the text shown for them: a name that is not UTF-8 does not survive the
  // round trip through the text.
  connect(showFile, &QPushButton::clicked, this, [this] {
    if (!m_file->text().isEmpty()) ProgramSeams().desktop->ShowItem(m_strOutputPath);
  });
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    const int row = item ? m_list->indexOfTopLevelItem(item) : -1;
    // A row is used only if the group has a file for it and its path is not empty.
    if (row < 0 || row >= m_group.count || item->text(2).isEmpty()) return;
    // A path that fills its slot has no terminator, so its length is bounded by the slot's size.
    ProgramSeams().desktop->ShowItem(std::string(m_group.paths[row], strnlen(m_group.paths[row], MAX_PATH)));
  });
  // Only column 0 carries the tick. Start writes picture sizes into column 1, which raises this
  // signal too; reacting to it would put the pickers back to the full range and lose the user's
  // choice.
  connect(m_list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem*, int column) {
    if (column == 0) OnItemChanged();
  });
  hide();
}

CDlgConvert::~CDlgConvert() {
  // The function registered for the program's exit holds the convert handle, so it is withdrawn
  // before that handle is stopped and closed.
  ForgetFileAtExit(this);
  if (IsConverting()) Libraries().KESTRA_StopConvert(m_convertor.m_hConvert);
  m_convertor.Close();
}

bool CDlgConvert::eventFilter(QObject* watched, QEvent* event) {
  // Both events are taken: the shortcut override comes ahead of the key press and would otherwise
  // let a shortcut claim the key. The remark box is filtered as well, so Enter adds no line there.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
      event->accept();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

std::intptr_t CDlgConvert::WindowProc(Message& message) {
  switch (message.number) {
    case WM_CONVERT_PROGRESS:
      OnProgress(static_cast<int>(message.wparam), static_cast<int>(message.lparam));
      return 0;
    case WM_CONVERT_STARTED:
      OnConvertStarted();
      return 0;
    default:
      return 0;
  }
}

void CALLBACK CDlgConvert::OnConvertProgress(int code, int value, void* user) {
  // Runs on the engine's thread, so it touches no widget. The user value is the message window's
  // handle, not the dialog, and WindowProc turns the two numbers back into code and value.
  PostMessage(static_cast<MsgWindow>(user), {WM_CONVERT_PROGRESS, static_cast<std::uintptr_t>(code), value, {}});
}

// --- Loading a group ---

void CDlgConvert::LoadFileGroup(const FileGroupInfo& group, int flag) {
  if (IsConverting()) return;
  // The output folder as stored now: another copy of the program may have changed it.
  CSetting::Instance()->TakeInOutsideChanges();
  m_folder->setText(QString::fromStdString(CSetting::Instance()->GetOutputPath()));
  // Filling a row raises itemChanged, and OnItemChanged would then work on a half-built list. The
  // flag mutes it until the rows, the times and the sound entries are complete.
  m_bLoading = true;
  m_group = group;
  m_list->clear();
  m_sound->clear();
  // A smaller group must not leave times of the previous one behind in the unused slots.
  m_fileInfo.fill(RecFileInfo{});
  CKestraer* playback = CKestraer::Instance();
  const bool fromEngine = flag == 1 && playback && playback->m_hPlay;
  // The count comes with the group and indexes fixed arrays, so it is held to their size; a
  // negative one loads nothing.
  const int count = std::clamp(group.count, 0, BRINN_GROUP_MAX_FILES);
  for (int i = 0; i < count; ++i) {
    RecFileInfo& info = m_fileInfo[static_cast<std::size_t>(i)];
    const int channel = group.channels[i];
    if (fromEngine) {
      // Channel -1 stands for the channel the playback is currently on; the row itself keeps the
      // -1.
      Libraries().KESTRA_GetFileInfo(playback->m_hPlay, channel == -1 ? playback->m_nCurChannel : channel, &info);
    } else {
      info.channel = channel;
      info.recordKind = group.recordType;
      info.start = group.start;
      // Times are kept in microseconds: seconds are multiplied by 1000000 and the length in
      // milliseconds by 1000. A length of 60000 puts the stop 60000000 after the start, and each
      // file of the group gets the same span.
      info.startUs = compat::UtcToUnix(group.start) * 1000000;
      info.stopUs = info.startUs + std::int64_t{group.lengthMs} * 1000;
    }
    auto* row = new QTreeWidgetItem(m_list);
    // Channels count from 0 and are shown from 1.
    row->setText(0, QString::asprintf(" %d", channel + 1));
    row->setText(2, QString::fromUtf8(group.paths[i], static_cast<int>(strnlen(group.paths[i], MAX_PATH))));
    row->setCheckState(0, Qt::Checked);
    AddSoundEntry(channel, true);
  }
  if (m_sound->count() > 0) m_sound->setCurrentIndex(0);
  // Done once here, since the tick handler was muted while the rows were added.
  UpdateTimeRange();
  m_progress->setValue(0);
  UpdateMp4Choice();
  m_bLoading = false;
}

void CDlgConvert::AddSoundEntry(int channel, bool blank) {
  const QString text = Text(kTextCamera) + QString::asprintf(blank ? " %d" : "%d", channel + 1);
  // Finds the first entry with a higher channel. With channels 0 and 2 present, channel 1 goes in
  // at position 1; the channel is stored as the entry's data, which the lookups use instead of the
  // text.
  int at = 0;
  while (at < m_sound->count() && m_sound->itemData(at).toInt() <= channel) ++at;
  m_sound->insertItem(at, text, channel);
  // The entries come with each group, after the dialog was first shown: the box grows with them, and
  // the dialog with it.
  m_sound->setMinimumWidth(WholeTextWidth(m_sound));
}

bool CDlgConvert::IsTicked(int row) const {
  const QTreeWidgetItem* item = m_list->topLevelItem(row);
  return item && item->checkState(0) == Qt::Checked;
}

// Goes through all rows, not just the changed one, adding a missing sound entry for a ticked row
// and removing the entry of an unticked one.
void CDlgConvert::OnItemChanged() {
  if (m_bLoading) return;
  for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
    const int channel = m_group.channels[row];
    const int entry = m_sound->findData(channel);
    if (IsTicked(row)) {
      if (entry < 0) AddSoundEntry(channel, false);
    } else if (entry >= 0) {
      m_sound->removeItem(entry);
    }
  }
  // Without a current entry Start would read the sound channel as -1, so the first entry is taken
  // whenever there is one.
  if (m_sound->currentIndex() < 0 && m_sound->count() > 0) m_sound->setCurrentIndex(0);
  // This also resets the pickers, so a range chosen earlier is given up with each tick change.
  UpdateTimeRange();
  UpdateMp4Choice();
}

void CDlgConvert::UpdateTimeRange() {
  // Row numbers of the earliest start and the latest stop, -1 until a ticked row is met. Files
  // from 10:00 to 10:05 and from 10:02 to 10:09 give 10:00 to 10:09, with the two ends coming from
  // different rows.
  int first = -1, last = -1;
  for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
    if (!IsTicked(row)) continue;
    const RecFileInfo& info = m_fileInfo[static_cast<std::size_t>(row)];
    if (first < 0 || info.startUs < m_fileInfo[static_cast<std::size_t>(first)].startUs) first = row;
    if (last < 0 || info.stopUs > m_fileInfo[static_cast<std::size_t>(last)].stopUs) last = row;
  }
  // With nothing ticked the old range stays on show; Start refuses an empty selection before it
  // looks at the range.
  if (first < 0) return;
  // The division drops fractions of a second, at the end as well as at the start, because the
  // pickers work in whole seconds.
  m_firstStart = FromSeconds(m_fileInfo[static_cast<std::size_t>(first)].startUs / 1000000);
  m_lastEnd = FromSeconds(m_fileInfo[static_cast<std::size_t>(last)].stopUs / 1000000);
  const QDate day = m_firstStart.date();
  const QTime from = m_firstStart.time(), to = m_lastEnd.time();
  m_span->setText(QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d - %02d:%02d:%02d", day.year(), day.month(),
                                    day.day(), from.hour(), from.minute(), from.second(), to.hour(), to.minute(),
                                    to.second()));
  m_startPicker->setDateTime(m_firstStart);
  m_endPicker->setDateTime(m_lastEnd);
}

void CDlgConvert::UpdateMp4Choice() {
  int ticked = 0;
  for (int row = 0; row < m_list->topLevelItemCount(); ++row) ticked += IsTicked(row) ? 1 : 0;
  // With exactly one file ticked the user may choose, starting from a plain copy. With several, or
  // none, re-encoding is ticked and locked, so a joint export of several files is always written
  // as ".mp4".
  m_reencode->setEnabled(ticked == 1);
  m_reencode->setChecked(ticked != 1);
}

void CDlgConvert::ReadControls() {
  // Called by Start and again once the export runs. The pickers are locked by then, so only the
  // remark can differ the second time.
  m_start = m_startPicker->dateTime();
  m_end = m_endPicker->dateTime();
  m_strRemark = m_remarkEdit->toPlainText();
}

// --- Start and Stop ---

void CDlgConvert::OnStartStop() {
  if (IsConverting()) {
    Stop();
  } else {
    Start();
  }
}

// The checks come first, then opening, naming and starting. A return after the convertor has
// opened must close it, or the dialog would count as exporting.
void CDlgConvert::Start() {
  // The output folder and the largest frame gap as stored now, not as when the program started.
  CSetting::Instance()->TakeInOutsideChanges();
  ReadControls();
  const int soundChannel = m_sound->currentIndex() >= 0 ? m_sound->currentData().toInt() : -1;

  KestraPathSlot paths[BRINN_GROUP_MAX_FILES];
  std::int32_t channels[BRINN_GROUP_MAX_FILES];
  std::vector<int> rows;
  int audioSource = 0;
  for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
    if (!IsTicked(row)) continue;
    const std::size_t n = rows.size();
    // An index among the ticked files, not a row number. With rows 1 and 3 ticked and the sound
    // taken from row 3, this is 1. It stays 0 if no ticked file has the chosen channel, and the
    // last one wins if several do.
    if (m_group.channels[row] == soundChannel) audioSource = static_cast<int>(n);
    // The whole slot is copied, whether or not the path in it is terminated.
    std::memcpy(paths[n], m_group.paths[row], MAX_PATH);
    channels[n] = m_group.channels[row];
    // Keeps the way back from the packed arrays to the list, needed for the picture sizes and the
    // source paths below.
    rows.push_back(row);
  }
  if (rows.empty()) {
    ShowMessageTip(Text(kTextExportNoneTicked), kTipNotice, this);
    m_list->setFocus();
    return;
  }
  // Refuses a start after the end, a start before the first recording and an end after the last.
  // Equal start and end pass; such an export finishes with its first position report.
  if (WholeSeconds(m_end, m_start) > 0 || WholeSeconds(m_firstStart, m_start) < 0 ||
      WholeSeconds(m_lastEnd, m_end) > 0) {
    ShowMessageTip(Text(kTextExportRangeWrong), kTipNotice, this);
    m_startPicker->setFocus();
    return;
  }

  const int reencode = m_reencode->isChecked() ? 1 : 0;
  // Zeroed beforehand, so a row shows a size only where opening the file supplied both numbers.
  std::vector<int> widths(rows.size(), 0), heights(rows.size(), 0);
  const int rc = m_convertor.Open(ReaderPluginName(), paths, channels, static_cast<int>(rows.size()),
                                  reencode, audioSource, widths.data(), heights.data(), this);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (widths[i] > 0 && heights[i] > 0)
      m_list->topLevelItem(rows[i])->setText(1, QString::asprintf("%d X %d", widths[i], heights[i]));
  }
  // The handle decides whether the export opened, not the return code. Code 2 ends here without a
  // notice.
  if (!IsConverting()) {
    if (rc != 2) ShowMessageTipById(kTextExportFailed, kTipNotice, this);
    return;
  }

  // Offsets from the first start of the ticked files. With a first start of 10:00:00 and a range
  // of 10:01:30 to 10:04:00 they are 90 and 240, and the length is 150; the engine gets 90000 and
  // 240000 ms.
  const std::int32_t startSeconds = WholeSeconds(m_firstStart, m_start);
  const std::int32_t endSeconds = WholeSeconds(m_firstStart, m_end);
  m_nRangeStart = startSeconds;
  m_nRangeLength = endSeconds - startSeconds;

  m_strSourceName.assign(m_group.paths[rows[0]], strnlen(m_group.paths[rows[0]], MAX_PATH));
  // A later start also renames the source path used for naming: the group's start time in it, say
  // 093000, gives way to the chosen one, 093130. Both have six characters, and a path without that
  // time stays as it is.
  if (m_nRangeStart > 0) {
    const std::string from = Hhmmss(m_group.start.wHour, m_group.start.wMinute, m_group.start.wSecond);
    if (const std::size_t at = m_strSourceName.find(from); at != std::string::npos)
      m_strSourceName.replace(at, from.size(), Hhmmss(m_start));
  }
  // Set before the engine starts, so that its first reports already have a receiver.
  Libraries().KESTRA_SetConvertCallBack(m_convertor.m_hConvert, Handle(), &CDlgConvert::OnConvertProgress);

  const std::string base = BaseName(m_strSourceName);
  std::string named = base;
  const std::string startTime = Hhmmss(m_start);
  // For a start at 09:31:30, "cam01_0131_093000" becomes "cam01_0131_093130". The size check stops
  // at the end of a shorter name, which is changed only as far as it reaches.
  for (std::size_t i = kNameTimeAt; i < kNameTimeAt + kNameTimeLength && i < named.size(); ++i)
    named[i] = startTime[i - kNameTimeAt];
  m_strOutputPath = OutputFolder() + named + (reencode ? ".mp4" : ".avi");
  // A re-encoded export never replaces a file: it counts up through "_1", "_2" and so on until a
  // name is free. A copy may replace one after a question, but the sources are compared first,
  // since agreeing to overwrite one would destroy the recording being read.
  if (reencode) {
    for (int n = 1; Exists(m_strOutputPath); ++n)
      m_strOutputPath = OutputFolder() + base + "_" + std::to_string(n) + ".mp4";
  } else if (SameFile(m_strOutputPath, m_strSourceName) ||
             std::any_of(rows.begin(), rows.end(), [&](int row) {
               return SameFile(m_strOutputPath, std::string(m_group.paths[row], strnlen(m_group.paths[row], MAX_PATH)));
             })) {
    ProgramSeams().messageBox->MessageBox(this, Text(kTextExportSameAsSource));
    // The convertor has been open since the name was worked out, so turning back has to close it.
    m_convertor.Close();
    return;
  } else if (Exists(m_strOutputPath) &&
             ProgramSeams().messageBox->WarningYesNo(this, Text(kTextExportOverwrite)) != IDYES) {
    m_convertor.Close();
    return;
  }
  // Added after the extension, as in "name.avi.txt", so an AVI and an MP4 export of the same name
  // keep separate remarks.
  m_strRemarkPath = m_strOutputPath + ".txt";
  m_bRemarkWritten = false;

  // In milliseconds; a negative setting is passed on as 0.
  const int gap = CSetting::Instance()->ReadInt("CONVERT", "TOWFRAMEDIFTIME", kDefaultFrameGapMs);
  m_startStop->setText(Text(kTextExportStopButton));
  m_file->setText(QString::fromStdString(m_strOutputPath));
  for (QWidget* control : {static_cast<QWidget*>(m_startPicker), static_cast<QWidget*>(m_endPicker),
                           static_cast<QWidget*>(m_sound), static_cast<QWidget*>(m_reencode)})
    control->setEnabled(false);
  if (!m_convertor.Start(m_strOutputPath, startSeconds * 1000, endSeconds * 1000, std::max(gap, 0))) {
    // A start the engine refuses ends the export at once.
    Stop();
    ShowMessageTipById(kTextExportFailed, kTipNotice, this);
    return;
  }
  // The engine's Stop completes the file (its index and header) without this dialog.
  FinishFileAtExit(this, [stop = Libraries().KESTRA_StopConvert, handle = m_convertor.m_hConvert] { stop(handle); });
  // Posted, not called, so it queues behind a failure the engine may already have reported.
  PostMessage(Handle(), {WM_CONVERT_STARTED, 0, 0, {}});
}

void CDlgConvert::Stop() {
  ForgetFileAtExit(this);
  // Guarded because Stop may also run while idle. The engine is stopped before the handle is
  // closed below.
  if (IsConverting()) Libraries().KESTRA_StopConvert(m_convertor.m_hConvert);
  m_startStop->setText(Text(kTextExportStartButton));
  for (QWidget* control : {static_cast<QWidget*>(m_startPicker), static_cast<QWidget*>(m_endPicker),
                           static_cast<QWidget*>(m_sound), static_cast<QWidget*>(m_reencode)})
    control->setEnabled(true);
  m_convertor.Close();
  // The loop above enables the re-encode box in any case; this locks it again unless exactly one
  // file is ticked, and sets its tick afresh.
  UpdateMp4Choice();
}

void CDlgConvert::Finish() {
  m_progress->setValue(100);
  // Stop completes the file, so it has to come before the notice that the export is done.
  Stop();
  ShowMessageTipById(kTextExportDone, kTipNotice, this);
}

void CDlgConvert::OnProgress(int code, int value) {
  // Reports still in the queue after an export has ended are dropped; otherwise a late one would
  // show a second notice.
  if (!IsConverting()) return;
  switch (code) {
    case KESTRA_CONVERT_END:
      Finish();
      return;
    case KESTRA_CONVERT_FAILED:
      Stop();
      // The engine has removed its cut file; a remark beside no export would describe nothing.
      if (m_bRemarkWritten) ::unlink(m_strRemarkPath.c_str());
      m_bRemarkWritten = false;
      ShowMessageTipById(kTextExportFailed, kTipNotice, this);
      return;
    case KESTRA_CONVERT_PERCENT:
      // Reaching 100 here does not finish the export; that takes the end report or a media
      // position at the end of the range.
      m_progress->setValue(std::clamp(value, 0, 100));
      return;
    default: {
      // Media time from the first start; a range of no length is done as soon as it starts.
      const std::int64_t length = std::int64_t{m_nRangeLength} * 1000;
      // With a start of 90 s, a length of 150 s and a position of 165000 ms, this is 75000 * 100 /
      // 150000, or 50. The product needs 64 bits: six hours in milliseconds times 100 no longer
      // fits into 32.
      const std::int64_t percent =
          length > 0 ? (std::int64_t{value} - std::int64_t{m_nRangeStart} * 1000) * 100 / length : 100;
      if (percent >= 100) {
        Finish();
        return;
      }
      // A position before the chosen start gives a negative percentage and is shown as 0.
      m_progress->setValue(static_cast<int>(std::max<std::int64_t>(percent, 0)));
      return;
    }
  }
}

void CDlgConvert::OnConvertStarted() {
  // An export that failed at once may have been reported before its start: it gets no remark.
  if (!IsConverting()) return;
  // Picks up what was typed into the remark box since Start read it.
  ReadControls();
  if (m_strRemarkPath.empty()) return;
  if (m_strRemark.isEmpty()) {
    // The remark of an earlier export this one replaces is not this one's.
    struct stat st {};
    // lstat does not follow links, so only a regular file is removed; a link or a folder in that
    // place is left alone.
    if (::lstat(m_strRemarkPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(m_strRemarkPath.c_str());
    return;
  }
  const QByteArray bytes = m_strRemark.toUtf8();
  if (WriteWholeFile(m_strRemarkPath.c_str(), bytes.constData(), static_cast<int>(bytes.size()))) {
    // Lets a later failure report remove the remark along with the export.
    m_bRemarkWritten = true;
    return;
  }
  // An export whose remark cannot be kept beside it (a full disk, something other than a file in the
  // remark's place) ends as one the engine failed, instead of finishing without it. A stop completes the
  // file the engine has begun, and a file said to have failed must not stay under the export's name.
  Stop();
  ::unlink(compat::ResolveLinks(m_strOutputPath).c_str());
  ShowMessageTipById(kTextExportFailed, kTipNotice, this);
}

// --- Closing ---

void CDlgConvert::reject() {
  if (IsConverting()) {
    // Any answer but OK leaves both the export and the dialog as they are.
    if (ShowMessageTip(Text(kTextExportStopQuestion), kTipConfirm, this) != IDOK) return;
    Stop();
  }
  // Only hidden, so the same dialog can be loaded with another group later.
  hide();
  if (QWidget* owner = parentWidget()) owner->window()->activateWindow();
}
