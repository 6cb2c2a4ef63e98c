// The program's own message box: a white box with the style's picture at the left, the text beside it
// and one, two or three buttons captioned from the language table. Every question and notice of the
// program goes through ShowMessageTip, which reaches the box through the message-box seam.
#pragma once

#include <QString>

class QWidget;

// The type argument: which buttons show and what each answers.
enum MessageTipType : int {
  kTipNotice = 0,     // OK: 1 whichever way it closes
  kTipConfirm = 1,    // OK 1, Cancel 2
  kTipBlocking = 2,   // OK, but only Enter and Space close it
  kTipYesNoCancel = 3,  // 6, 7, 2
  kTipYes = 4,        // OK: 6 whichever way it closes
};

// The platform's answer codes.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Runs the box modally over `parent` (else the active window) and gives its answer.
int ShowMessageTip(const QString& text, int type, QWidget* parent = nullptr);
int ShowMessageTipById(int textId, int type, QWidget* parent = nullptr);
