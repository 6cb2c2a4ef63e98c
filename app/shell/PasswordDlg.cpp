#include "shell/PasswordDlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>

#include "shell/MsgTip.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

// Refuses any input of more than 8 bytes in the system code page (UTF-8), so more cannot be typed.
class ByteLimit : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    return input.toUtf8().size() > CDlgPassword::kMaxLength ? Invalid : Acceptable;
  }
};

}  // namespace

// Template 150 (178 x 98 dialog units) in pixels, with room for the message on two lines: one line
// of its width does not hold it in every language.
CDlgPassword::CDlgPassword(QWidget* parent) : QDialog(parent) {
  // The choice as stored now: another copy of the program may have changed it.
  CSetting::Instance()->TakeInOutsideChanges();
  m_nRemember = CSetting::Instance()->IsSavePassword();
  setObjectName(QStringLiteral("dlg_150"));
  setFixedSize(267, 177);
  if (parent) setWindowModality(Qt::WindowModal);
  auto* frame = new QGroupBox(this);
  frame->setGeometry(10, 6, 247, 122);
  auto* message = CreateControl<QLabel>(this, 1102, {20, 14, 227, 40});
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* label = CreateControl<QLabel>(this, 1103, {20, 66, 70, 22});
  m_edit = CreateControl<QLineEdit>(this, 1098, {95, 66, 150, 22});
  m_edit->setEchoMode(QLineEdit::Password);
  m_edit->setMaxLength(kMaxLength);
  m_edit->setValidator(new ByteLimit(m_edit));
  m_remember = CreateControl<QCheckBox>(this, 1099, {20, 98, 227, 22});
  m_remember->setChecked(m_nRemember != 0);
  auto* ok = CreateControl<QPushButton>(this, 1, {48, 139, 78, 26});
  auto* cancel = CreateControl<QPushButton>(this, 2, {141, 139, 78, 26});
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CDlgPassword::accept);
  connect(cancel, &QPushButton::clicked, this, &CDlgPassword::reject);

  setWindowTitle(Text(kTextPasswordTitle));
  message->setText(Text(kTextPasswordMessage));
  label->setText(Text(kTextPasswordLabel));
  m_remember->setText(Text(kTextPasswordRemember));
  ok->setText(Text(kTextButtonOk));
  cancel->setText(Text(kTextButtonCancel));
  m_edit->setFocus();
}

void CDlgPassword::accept() {
  m_strPassword = m_edit->text();
  m_nRemember = m_remember->isChecked() ? 1 : 0;
  if (m_strPassword.isEmpty()) {
    ShowMessageTipById(kTextPasswordEmpty, kTipNotice, this);
    return;
  }
  CSetting* setting = CSetting::Instance();
  setting->SetSavePassword(m_nRemember);
  setting->KeepEnteredPassword(m_strPassword.toUtf8().toStdString());
  QDialog::accept();
}
