// The export dialog: the user ticks the files of a group to export, picks the time range within them,
// the channel whose sound goes along and whether to re-encode (the file is then named ".mp4") or copy
// the recorded stream into an AVI file, and may type a remark, written beside the output as a text
// file. The export runs in the engine through CAVConvertor; its callback only posts its progress here.
#pragma once

#include <QDateTime>
#include <QDialog>

#include <array>
#include <cstdint>
#include <string>

#include "shell/MessageQueue.h"
#include "shell/Panes.h"
#include "shell/Playback.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

inline constexpr int kCtlExportList = 1023;
inline constexpr int kCtlExportStart = 1032;
inline constexpr int kCtlExportEnd = 1033;
inline constexpr int kCtlExportSpan = 1030;
inline constexpr int kCtlExportSound = 1034;
inline constexpr int kCtlExportReencode = 1035;
inline constexpr int kCtlExportRemark = 1071;
inline constexpr int kCtlExportFolder = 1001;
inline constexpr int kCtlExportOpenFolder = 1006;
inline constexpr int kCtlExportFile = 1009;
inline constexpr int kCtlExportShowFile = 1010;
inline constexpr int kCtlExportStartStop = 1011;
inline constexpr int kCtlExportProgress = 1014;

class CDlgConvert : public QDialog, public ExportDialog {
 public:
  // Created hidden; its callers show it.
  explicit CDlgConvert(QWidget* parent = nullptr);
  // A running export is stopped and closed.
  ~CDlgConvert() override;

  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }
  // Fills the dialog with the group, every file ticked; nothing while an export runs. Flag 1 with a
  // play handle open asks the engine for each file's information, else it is made from the group.
  void LoadFileGroup(const FileGroupInfo& group, int flag) override;

  // Button 1011: Start while idle, Stop while exporting.
  void OnStartStop();
  void Stop();
  bool IsConverting() const { return m_convertor.m_hConvert != nullptr; }
  // The export's callback, on its thread: posts WM_CONVERT_PROGRESS (code, value) to the window given
  // as the user value.
  static void CALLBACK OnConvertProgress(int code, int value, void* user);

  // The controls, for the tests.
  QTreeWidget* List() const { return m_list; }
  QComboBox* SoundBox() const { return m_sound; }
  QCheckBox* ReencodeBox() const { return m_reencode; }
  QDateTimeEdit* StartPicker() const { return m_startPicker; }
  QDateTimeEdit* EndPicker() const { return m_endPicker; }
  QPlainTextEdit* RemarkEdit() const { return m_remarkEdit; }
  QProgressBar* Progress() const { return m_progress; }
  QPushButton* StartStopButton() const { return m_startStop; }
  const std::string& OutputPath() const { return m_strOutputPath; }
  const std::string& RemarkPath() const { return m_strRemarkPath; }
  std::int32_t RangeStart() const { return m_nRangeStart; }
  std::int32_t RangeLength() const { return m_nRangeLength; }
  const RecFileInfo& FileInfo(int slot) const { return m_fileInfo[static_cast<std::size_t>(slot)]; }

 protected:
  // Only the close box closes the dialog: Enter and Escape are taken before any control sees them.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void reject() override;

 private:
  std::intptr_t WindowProc(Message& message);
  void Start();
  void OnProgress(int code, int value);
  void OnConvertStarted();
  void OnItemChanged();
  void UpdateTimeRange();
  void UpdateMp4Choice();
  // The sound entry of the channel, in channel order; `blank` puts the blank of a loaded group between
  // the text and the number.
  void AddSoundEntry(int channel, bool blank);
  void ReadControls();
  bool IsTicked(int row) const;
  // Ends with the progress at 100 and the finished notice.
  void Finish();

  QDateTimeEdit* m_endPicker;
  QDateTimeEdit* m_startPicker;
  QCheckBox* m_reencode;
  QComboBox* m_sound;
  QTreeWidget* m_list;
  QProgressBar* m_progress;
  QLineEdit* m_span;
  QLineEdit* m_folder;
  QLineEdit* m_file;
  QPlainTextEdit* m_remarkEdit;
  QPushButton* m_startStop;

  QDateTime m_start;
  QDateTime m_end;
  std::string m_strSourceName;
  FileGroupInfo m_group{};
  QDateTime m_firstStart;
  QDateTime m_lastEnd;
  std::string m_strOutputPath;
  // A group holds at most this many files.
  std::array<RecFileInfo, BRINN_GROUP_MAX_FILES> m_fileInfo{};
  CAVConvertor m_convertor;
  bool m_bLoading = false;
  std::int32_t m_nRangeStart = 0;
  std::int32_t m_nRangeLength = 0;
  QString m_strRemark;
  std::string m_strRemarkPath;
  // This export's remark is on disk: it goes when the export fails.
  bool m_bRemarkWritten = false;
  MessageReceiver receiver_;
};
