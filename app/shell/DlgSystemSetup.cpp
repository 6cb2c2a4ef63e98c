#include "shell/DlgSystemSetup.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>

#include <cstdint>

#include "compat/SystemTime.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Panes.h"
#include "shell/PlayerApp.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/LangMgr.h"
#include "ui/Language.h"

namespace {

template <class T>
T* Find(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QStringLiteral("ctl_%1").arg(id));
}

// The item data of the map-type entries, in their order.
constexpr int kMapTypeTerrain = 3;
constexpr int kMapTypeStreet = 0;
constexpr int kMapTypeBing = 13;

SYSTEMTIME Fields(const QDate& date, const QTime& time) {
  SYSTEMTIME t{};
  t.wYear = static_cast<std::uint16_t>(date.year());
  t.wMonth = static_cast<std::uint16_t>(date.month());
  t.wDay = static_cast<std::uint16_t>(date.day());
  t.wHour = static_cast<std::uint16_t>(time.hour());
  t.wMinute = static_cast<std::uint16_t>(time.minute());
  t.wSecond = static_cast<std::uint16_t>(time.second());
  return t;
}

// The stored form: the decimal text of the time value's low 32 bits as a signed number, as the
// settings have always held it; the map view reads it back as unsigned seconds.
int LowBits(std::int64_t time) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(time)); }

}  // namespace

// --- CDlgGoogleKey ---

CDlgGoogleKey::CDlgGoogleKey(QWidget* parent) : CDlgPopupBase(parent) {
  setObjectName(QStringLiteral("dlg_162"));
  setFixedSize(kWidth, kHeight);
  if (parent) setWindowModality(Qt::WindowModal);
  m_edit = CreateControl<QPlainTextEdit>(this, 1047, {12, 42, kWidth - 24, 52});
  m_btnOk = CreateControl<QPushButton>(this, 1, {143, 106, 78, 26});
  m_btnCancel = CreateControl<QPushButton>(this, 2, {242, 106, 78, 26});
  m_btnOk->setDefault(true);
  connect(m_btnOk, &QPushButton::clicked, this, &CDlgGoogleKey::accept);
  connect(m_btnCancel, &QPushButton::clicked, this, &CDlgGoogleKey::reject);

  SetTitle(Text(kTextMapKeyTitle));
  m_btnOk->setText(Text(kTextButtonOk));
  m_btnCancel->setText(Text(kTextButtonCancel));
  CSetting::Instance()->TakeInOutsideChanges();
  m_edit->setPlainText(QString::fromStdString(CSetting::Instance()->GetGoogleKey()));
  m_edit->setFocus();
}

void CDlgGoogleKey::accept() {
  CSetting* setting = CSetting::Instance();
  // A key is one line: line breaks typed into the edit would split the settings file's line.
  QString key = m_edit->toPlainText();
  key.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  // A stored key that is not UTF-8 does not survive the edit's text: kept as it is while unedited.
  if (key != QString::fromStdString(setting->m_strGoogleKey)) setting->m_strGoogleKey = key.toStdString();
  setting->WriteText("CONFIG", "GOOGLE_KEY", key.isEmpty() ? nullptr : setting->m_strGoogleKey.c_str());
  CDlgPopupBase::accept();
}

// --- CDlgSystemSetup ---

CDlgSystemSetup::CDlgSystemSetup(CLangMgr& langMgr, MsgWindow mainWindow, TrackInfoPane* trackInfo,
                                 QWidget* parent)
    : CDlgPopupBase(parent), langMgr_(langMgr), mainWindow_(mainWindow), trackInfo_(trackInfo) {
  setObjectName(QStringLiteral("dlg_142"));
  setFixedSize(kWidth, kHeight);
  if (parent) setWindowModality(Qt::WindowModal);

  // The system group: language and speed unit.
  CreateControl<QGroupBox>(this, 1067, {10, 40, 515, 92});
  CreateControl<QLabel>(this, 1046, {25, 64, 130, 24});
  m_cmbLanguage = CreateControl<QComboBox>(this, 1013, {160, 64, 220, 24});
  CreateControl<QLabel>(this, 1048, {25, 96, 130, 24});
  m_cmbSpeedUnit = CreateControl<QComboBox>(this, 1016, {160, 96, 220, 24});

  // The map group: type and key, the track and its time window.
  CreateControl<QGroupBox>(this, 1068, {10, 140, 515, 168});
  CreateControl<QLabel>(this, 1047, {25, 164, 130, 24});
  m_cmbMapType = CreateControl<QComboBox>(this, 1014, {160, 164, 220, 24});
  m_btnKey = CreateControl<QPushButton>(this, 1054, {390, 164, 78, 24});
  m_btnKey->setText(QStringLiteral("Key"));
  m_chkShowTrack = CreateControl<QCheckBox>(this, 1069, {25, 194, 480, 22});
  m_chkTimeWindow = CreateControl<QCheckBox>(this, 1070, {25, 220, 480, 22});
  CreateControl<QLabel>(this, 1051, {45, 248, 110, 24});
  m_dateStart = CreateControl<QDateEdit>(this, 1056, {160, 248, 120, 24});
  m_timeStart = CreateControl<QTimeEdit>(this, 1057, {290, 248, 100, 24});
  CreateControl<QLabel>(this, 1052, {45, 276, 110, 24});
  m_dateEnd = CreateControl<QDateEdit>(this, 1058, {160, 276, 120, 24});
  m_timeEnd = CreateControl<QTimeEdit>(this, 1059, {290, 276, 100, 24});

  // The output folder.
  CreateControl<QGroupBox>(this, 1082, {10, 316, 515, 56});
  m_editOutput = CreateControl<QLineEdit>(this, 1002, {25, 338, 300, 24});
  m_editOutput->setReadOnly(true);
  auto* change = CreateControl<QPushButton>(this, 1020, {335, 338, 84, 24});
  auto* open = CreateControl<QPushButton>(this, 1006, {427, 338, 84, 24});

  auto* ok = CreateControl<QPushButton>(this, 1, {170, 382, 78, 26});
  auto* cancel = CreateControl<QPushButton>(this, 2, {287, 382, 78, 26});
  ok->setDefault(true);

  // The GPS group is part of the dialog but never shown.
  auto* gps = CreateControl<QGroupBox>(this, 1072, {10, 140, 515, 92});
  CreateControl<QLabel>(this, 1071, {25, 164, 130, 24});
  m_cmbGpsType = CreateControl<QComboBox>(this, 1015, {160, 164, 220, 24});
  m_editGpsPath = CreateControl<QLineEdit>(this, 1001, {25, 196, 300, 24});
  m_btnGpsFolder = CreateControl<QPushButton>(this, 1019, {335, 196, 84, 24});
  for (QWidget* hidden : std::initializer_list<QWidget*>{gps, Find<QLabel>(this, 1071), m_cmbGpsType, m_editGpsPath,
                                                         m_btnGpsFolder})
    hidden->hide();

  connect(ok, &QPushButton::clicked, this, &CDlgSystemSetup::accept);
  connect(cancel, &QPushButton::clicked, this, &CDlgSystemSetup::reject);
  connect(m_chkShowTrack, &QCheckBox::clicked, this, [this] {
    m_nShowTrack = m_chkShowTrack->isChecked();
    m_nUseTimeWindow = m_chkTimeWindow->isChecked();
    UpdateTrackControls();
  });
  connect(m_chkTimeWindow, &QCheckBox::clicked, this, [this] {
    m_nUseTimeWindow = m_chkTimeWindow->isChecked();
    for (QWidget* picker : std::initializer_list<QWidget*>{m_dateStart, m_timeStart, m_dateEnd, m_timeEnd})
      picker->setEnabled(m_nUseTimeWindow != 0);
  });
  connect(m_btnGpsFolder, &QPushButton::clicked, this, &CDlgSystemSetup::OnBrowseGpsFolder);
  connect(m_cmbGpsType, &QComboBox::currentIndexChanged, this, [this](int index) { EnableGpsPath(index); });
  connect(change, &QPushButton::clicked, this, &CDlgSystemSetup::OnBrowseOutputFolder);
  connect(open, &QPushButton::clicked, this, &CDlgSystemSetup::OnOpenOutputFolder);
  connect(m_btnKey, &QPushButton::clicked, this, &CDlgSystemSetup::OnMapKey);

  // The initialisation, from the values stored now: another copy of the program may have changed them.
  CSetting* setting = CSetting::Instance();
  setting->TakeInOutsideChanges();
  langMgr_.FillLanguageCombo(m_cmbLanguage);
  m_nInitLanguage = m_cmbLanguage->currentIndex();
  FillMapTypes();
  m_nShowTrack = setting->ReadInt("MAP", "TRACKGPS", 0);
  m_nUseTimeWindow = setting->ReadInt("MAP", "TIMESHOW", 0);
  m_chkShowTrack->setChecked(m_nShowTrack != 0);
  m_chkTimeWindow->setChecked(m_nUseTimeWindow != 0);
  UpdateTrackControls();
  m_btnKey->setVisible(setting->m_nMapType == 0);
  FillGpsTypes();
  gpsPathShown_ = setting->GetGpsPath();
  m_strGpsPath = QString::fromStdString(gpsPathShown_);
  m_editGpsPath->setText(m_strGpsPath);
  m_strOutputPath = setting->GetOutputPath();
  m_editOutput->setText(QString::fromStdString(m_strOutputPath));
  // The pickers start at the current second.
  const QDateTime now = QDateTime::currentDateTime();
  const QTime second(now.time().hour(), now.time().minute(), now.time().second());
  for (QDateEdit* date : {m_dateStart, m_dateEnd}) date->setDate(now.date());
  for (QTimeEdit* time : {m_timeStart, m_timeEnd}) {
    time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    time->setTime(second);
  }
  RetextControls();
  m_cmbLanguage->setFocus();
}

void CDlgSystemSetup::FillMapTypes() {
  m_cmbMapType->clear();
  m_cmbMapType->addItem(Text(kTextMapTypeTerrain), kMapTypeTerrain);
  m_cmbMapType->addItem(Text(kTextMapTypeStreet), kMapTypeStreet);
  m_cmbMapType->addItem(QStringLiteral("Bing"), kMapTypeBing);
  // The stored type is shown; a restart is asked for a type other than the one this run's map was made
  // with.
  m_nInitMapType = CSetting::Instance()->m_nMapType;
  SelectMapType(CSetting::Instance()->ReadInt("MAP", "TYPE", 0));

  m_cmbSpeedUnit->clear();
  m_cmbSpeedUnit->addItem(Text(kTextSpeedKmh), 1);
  m_cmbSpeedUnit->addItem(Text(kTextSpeedMph), 2);
  m_cmbSpeedUnit->setCurrentIndex(CSetting::Instance()->GetSpeedUnit() == 2 ? 1 : 0);
}

void CDlgSystemSetup::SelectMapType(int type) { m_cmbMapType->setCurrentIndex(m_cmbMapType->findData(type)); }

void CDlgSystemSetup::FillGpsTypes() {
  m_cmbGpsType->clear();
  m_cmbGpsType->addItem(Text(kTextGpsTypeOff), 0);
  m_cmbGpsType->addItem(Text(kTextGpsTypeBackup), 1);
  const int type = CSetting::Instance()->m_nGpsType;
  m_cmbGpsType->setCurrentIndex(type == 0 || type == 1 ? type : -1);
  EnableGpsPath(type);
}

void CDlgSystemSetup::EnableGpsPath(int type) {
  if (type != 0 && type != 1) return;
  m_editGpsPath->setEnabled(type == 1);
  m_btnGpsFolder->setEnabled(type == 1);
}

void CDlgSystemSetup::UpdateTrackControls() {
  m_chkTimeWindow->setEnabled(m_nShowTrack != 0);
  const bool pickers = m_nShowTrack != 0 && m_nUseTimeWindow != 0;
  for (QWidget* picker : std::initializer_list<QWidget*>{m_dateStart, m_timeStart, m_dateEnd, m_timeEnd})
    picker->setEnabled(pickers);
}

void CDlgSystemSetup::RetextControls() {
  // The menu item's text, without its mnemonic mark.
  SetTitle(Text(kTextMenuSystemSetup).remove(QLatin1Char('&')));
  const std::pair<int, int> texts[] = {
      {1046, kTextSetupLanguage},   {1, kTextButtonOk},           {2, kTextButtonCancel},
      {1067, kTextSetupSystemGroup}, {1068, kTextSetupMapGroup},  {1047, kTextSetupMapType},
      {1069, kTextSetupShowTrack},  {1070, kTextSetupTrackWindow}, {1051, kTextStartTime},
      {1052, kTextEndTime},         {1072, kTextSetupGpsGroup},   {1071, kTextSetupGpsType},
      {1019, kTextChangeFolder},    {1020, kTextChangeFolder},    {1006, kTextOpenFolder},
      {1082, kTextOutputFolder},    {1048, kTextSetupSpeedUnit},
  };
  for (const auto& [id, text] : texts) {
    const QString name = QStringLiteral("ctl_%1").arg(id);
    if (auto* label = findChild<QLabel*>(name))
      label->setText(Text(text));
    else if (auto* button = findChild<QAbstractButton*>(name))
      button->setText(Text(text));
    else if (auto* group = findChild<QGroupBox*>(name))
      group->setTitle(Text(text));
  }
}

void CDlgSystemSetup::SaveTrackTimeWindow() {
  const std::int64_t start = compat::LocalToUnix(Fields(m_dateStart->date(), m_timeStart->time()), false);
  const std::int64_t end = compat::LocalToUnix(Fields(m_dateEnd->date(), m_timeEnd->time()), false);
  // The map view shows the track for start <= time <= end: only a start after the end is no window.
  if (start > end) {
    ShowMessageTipById(kTextTrackTimeOrder, kTipNotice, this);
    return;
  }
  CSetting* setting = CSetting::Instance();
  setting->SaveTrackTimeBegin(LowBits(start));
  setting->SaveTrackTimeEnd(LowBits(end));
}

void CDlgSystemSetup::accept() {
  CSetting* setting = CSetting::Instance();
  // Each write below is decided against the file as it stands when the write has its turn: another copy
  // of the program may store keys meanwhile, and the keys the dialog does not show keep what it stored.
  // 1. The controls back into the members.
  m_nShowTrack = m_chkShowTrack->isChecked();
  m_nUseTimeWindow = m_chkTimeWindow->isChecked();
  m_strGpsPath = m_editGpsPath->text();
  if (RefusedFolder(m_strGpsPath.toStdString())) return;
  // 2. to 8.
  const int mapType = m_cmbMapType->currentData().toInt();
  setting->SaveTimeShow(m_nUseTimeWindow);
  setting->SetMapOptions(mapType, m_nShowTrack, std::nullopt);
  setting->m_strGpsPath =
      m_strGpsPath == QString::fromStdString(gpsPathShown_) ? gpsPathShown_ : m_strGpsPath.toStdString();
  setting->WriteText("GPSDATA", "GPSPATH", setting->m_strGpsPath.c_str());
  setting->SetGpsType(m_cmbGpsType->currentIndex());
  setting->m_strOutputPath = m_strOutputPath;
  setting->WriteText("CONFIG", "PATH", m_strOutputPath.c_str());
  SaveTrackTimeWindow();
  // 9. A new language or map type takes a restart, which the user may decline.
  const int language = m_cmbLanguage->currentIndex();
  if (language != m_nInitLanguage || mapType != m_nInitMapType) {
    if (ShowMessageTip(Text(kTextRestartQuestion), kTipConfirm, this) != IDOK) return;
    langMgr_.SetCurLang(language);
    RestartProgram();
  }
  // 10. The speed unit, compared with the stored one (not with what this run read before).
  const int unit = m_cmbSpeedUnit->currentIndex() > 0 ? 2 : 1;
  if (setting->ChangeSpeedUnit(unit) && trackInfo_) trackInfo_->SetSpeedUnitLabel(SpeedUnitLabel(unit));
  CDlgPopupBase::accept();
}

void CDlgSystemSetup::OnMapKey() {
  CSetting::Instance()->TakeInOutsideChanges();
  const std::string before = CSetting::Instance()->GetGoogleKey();
  CDlgGoogleKey dialog(this);
  if (dialog.exec() != QDialog::Accepted || CSetting::Instance()->GetGoogleKey() == before) return;
  ShowMessageTipById(kTextRestartQuestion, kTipNotice, this);
  RestartProgram();
  // Ends without the setup's own OK steps: its other edits stay unstored.
  CDlgPopupBase::accept();
}

void CDlgSystemSetup::RestartProgram() {
  if (CPlayerApp* app = CPlayerApp::Get()) app->m_bRestart = 1;
  PostMessage(mainWindow_, {WM_CLOSE, 0, 0, {}});
}

// A folder the settings cannot store would hold only for this run: refused where it is chosen.
bool CDlgSystemSetup::RefusedFolder(const std::string& chosen) {
  if (chosen.find_first_of("\r\n") == std::string::npos) return false;
  ShowMessageTipById(kTextFolderLineBreak, kTipNotice, this);
  return true;
}

void CDlgSystemSetup::OnBrowseGpsFolder() {
  const std::string chosen = browse_.SelectFolder(this, CSetting::Instance()->GetGpsPath().c_str());
  if (chosen.empty() || RefusedFolder(chosen)) return;
  gpsPathShown_ = chosen;
  m_editGpsPath->setText(QString::fromStdString(chosen));
}

void CDlgSystemSetup::OnBrowseOutputFolder() {
  const std::string chosen = browse_.SelectFolder(this, CSetting::Instance()->GetOutputPath().c_str());
  if (chosen.empty() || RefusedFolder(chosen)) return;
  m_strOutputPath = chosen;
  m_editOutput->setText(QString::fromStdString(chosen));
}

void CDlgSystemSetup::OnOpenOutputFolder() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ProgramSeams().desktop->OpenDocument(CSetting::Instance()->GetOutputPath());
  QApplication::restoreOverrideCursor();
}
