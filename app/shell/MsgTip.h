// The program's own message box: a white box with the style's picture at the left, the text beside it
// and one, two or three buttons captioned from the language table. Every question and notice of the
// program goes through ShowMessageTip, which reaches the box through the message-box seam.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class CLumbra;
class QPainter;
class QPushButton;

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

class CDlgMsgTip : public QDialog {
 public:
  // Dialog units of the template become pixels at 1.5 across and 1.625 down (Tahoma 8 at 96 DPI).
  static constexpr int kWidth = 399;
  static constexpr int kHeight = 208;
  static constexpr int kButtonWidth = 78;
  static constexpr int kButtonHeight = 26;
  static constexpr int kButtonTop = 133;

  explicit CDlgMsgTip(int type, QWidget* parent = nullptr);
  ~CDlgMsgTip() override;

  // The text; the title only when it is not empty ("Tip" otherwise).
  void SetTexts(const QString& text, const QString& title);
  // White ground, the picture at (50, 70), the text word-wrapped from (100, 75).
  virtual void DrawContent(QPainter* dc);

  QString Text() const { return m_strText; }
  QPushButton* Button(int id) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Escape and the close box: button 2's answer.
  void reject() override;

 private:
  void OnButton1();
  void OnButton2();
  // Shows, captions and places the buttons of the type.
  void LayoutButtons();
  // Enter and Space end every type with 1, whichever control has the focus.
  bool IsOkKey(const QEvent* event) const;

  int m_nType;
  std::unique_ptr<CLumbra> m_pPicture;
  QString m_strTitle = QStringLiteral("Tip");
  QString m_strText;
  QPushButton* m_btn1;
  QPushButton* m_btn2;
  QPushButton* m_btn7;
};
