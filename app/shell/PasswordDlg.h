// The prompt for a recording's password, run by whoever opens a recording when the engine asks for
// one. Its OK keeps the password as the program's one kept recording password, with the user's choice
// whether it stays stored beyond the next open.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

class CDlgPassword : public QDialog {
 public:
  // The longest password: the engine compares 8 bytes.
  static constexpr int kMaxLength = 8;

  explicit CDlgPassword(QWidget* parent = nullptr);

  QLineEdit* PasswordEdit() const { return m_edit; }
  QCheckBox* RememberBox() const { return m_remember; }

  // The OK steps: an empty password is refused with a notice and the prompt stays; otherwise the
  // choice is saved and the password kept and written.
  void accept() override;

  QString m_strPassword;
  int m_nRemember;  // [PASSWORD] SAVE when the prompt was made

 private:
  QLineEdit* m_edit;
  QCheckBox* m_remember;
};
