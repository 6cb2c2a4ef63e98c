// The system setup dialog of Tools > System setup and its map-key dialog. The setup edits the
// language, the map type and its key, the GPS track on the map and its time window, the speed unit and
// the output folder; its OK writes them all, and a new language or map type restarts the program once
// the user agrees.
#pragma once

#include <QString>

#include <string>

#include "shell/AboutDlg.h"
#include "shell/MessageQueue.h"
#include "ui/SkinnedWindows.h"

class CLangMgr;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;
class TrackInfoPane;

// The key of the web map service: [CONFIG] GOOGLE_KEY.
class CDlgGoogleKey : public CDlgPopupBase {
 public:
  // Template 162 (309 x 90 dialog units) in pixels.
  static constexpr int kWidth = 463;
  static constexpr int kHeight = 146;

  explicit CDlgGoogleKey(QWidget* parent = nullptr);

  QPlainTextEdit* KeyEdit() const { return m_edit; }
  QPushButton* OkButton() const { return m_btnOk; }
  QPushButton* CancelButton() const { return m_btnCancel; }

  // Keeps the edit's text as the settings' map key and writes it; an empty text removes the key.
  void accept() override;

 private:
  QPlainTextEdit* m_edit;
  QPushButton* m_btnOk;
  QPushButton* m_btnCancel;
};

class CDlgSystemSetup : public CDlgPopupBase {
 public:
  // Template 142 (357 x 258 dialog units) in pixels.
  static constexpr int kWidth = 535;
  static constexpr int kHeight = 419;

  // mainWindow receives the WM_CLOSE of a restart; trackInfo (may be null) shows the speed unit.
  CDlgSystemSetup(CLangMgr& langMgr, MsgWindow mainWindow, TrackInfoPane* trackInfo, QWidget* parent = nullptr);

  void FillMapTypes();
  void SelectMapType(int type);
  void FillGpsTypes();
  // 0 disables the GPS folder's edit and button, 1 enables them, other types change nothing.
  void EnableGpsPath(int type);
  void UpdateTrackControls();
  void RetextControls();
  // The track time window from the pickers: refused with a notice when its start is after its end,
  // else written as the low 32 bits of each end's local time.
  void SaveTrackTimeWindow();
  // Button 1054: the map-key dialog; a changed key restarts the program without the setup's own OK.
  void OnMapKey();
  // The OK steps.
  void accept() override;

  QComboBox* m_cmbLanguage;
  QComboBox* m_cmbMapType;
  int m_nShowTrack = 0;
  int m_nUseTimeWindow = 0;
  QDateEdit* m_dateStart;
  QTimeEdit* m_timeStart;
  QDateEdit* m_dateEnd;
  QTimeEdit* m_timeEnd;
  QString m_strGpsPath;
  QComboBox* m_cmbGpsType;
  QComboBox* m_cmbSpeedUnit;
  int m_nInitLanguage = 0;
  int m_nInitMapType = 3;
  std::string m_strOutputPath;

 private:
  // True, after telling the user, when the chosen folder's name holds a line break.
  bool RefusedFolder(const std::string& chosen);
  void OnBrowseGpsFolder();
  void OnBrowseOutputFolder();
  void OnOpenOutputFolder();
  // Sets the program's restart flag and closes the main window.
  void RestartProgram();

  CLangMgr& langMgr_;
  MsgWindow mainWindow_;
  TrackInfoPane* trackInfo_;
  CBrowseFolder browse_;
  // The GPS folder's own bytes, which the edit shows: a name that is not UTF-8 does not survive the
  // edit's text, so OK stores these while the text is still the one shown.
  std::string gpsPathShown_;
  QCheckBox* m_chkShowTrack;
  QCheckBox* m_chkTimeWindow;
  QLineEdit* m_editGpsPath;
  QLineEdit* m_editOutput;
  QPushButton* m_btnKey;
  QPushButton* m_btnGpsFolder;
};
