// The about box of Help > About and the folder picker the dialogs share.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

// White, with the program's icon, its version line and a note; OK closes it.
class CAboutDlg : public QDialog {
 public:
  // Template 100 (187 x 82 dialog units) in pixels.
  static constexpr int kWidth = 280;
  static constexpr int kHeight = 133;

  explicit CAboutDlg(QWidget* parent = nullptr);

  // [FILE] VERSION of "ver.ini" in the program folder, or the program's own version note when that
  // is empty.
  static QString VersionLine();

 private:
  QLabel* m_version;
  QLabel* m_text;
  QPushButton* m_ok;
};

class CBrowseFolder {
 public:
  virtual ~CBrowseFolder() = default;

  // The folder picker over `owner` (title text 11096), starting at `start` when that is given and
  // exists; a null start keeps the one stored before. The chosen folder ends with '/'; empty on
  // Cancel. It is kept as the chosen folder too.
  std::string SelectFolder(QWidget* owner, const char* start);

  std::string m_strFolder;       // the last choice
  std::string m_strStartFolder;  // where the picker starts
};
