#include "shell/MsgTip.h"

#include <QApplication>

#include "shell/Seams.h"
#include "ui/Language.h"

int ShowMessageTip(const QString& text, int type, QWidget* parent) {
  return ProgramSeams().messageBox->MessageTip(parent ? parent : QApplication::activeWindow(), text, type);
}

int ShowMessageTipById(int textId, int type, QWidget* parent) {
  return ShowMessageTip(CLanguage::GetInstance()->GetString(textId), type, parent);
}
