/*
 * Puts a short text in a fixed-size dialog and turns a click or key into an answer code, while the
 * free functions only pass text and type to the message-box seam. The type given at construction
 * steers everything: it picks the buttons when the box is shown and the answers when it closes.
 * Clicks on the first two buttons, Escape and the close box go through one answer table, where 0
 * leaves the box open. Enter and Space bypass that table, caught both at the buttons and at the
 * dialog itself.
 */
#include "shell/MsgTip.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>

#include "lumbra/Lumbra.h"
#include "shell/Seams.h"
#include "shell/TextIds.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

// The three channels are equal, so the byte order of a COLORREF makes no difference here.
constexpr COLORREF kTextColour = 0x3C3C3C;

QString LangText(int id) { return CLanguage::GetInstance()->GetString(id); }

// The answer of button 1 and of button 2 (also Escape and the close box) by type; 0: stays open.
struct Answers {
  int button1;
  int button2;
};
// kTipBlocking has no case of its own and falls to the default, as does any unknown type.
Answers AnswersOf(int type) {
  switch (type) {
    case kTipNotice:
      return {IDOK, IDOK};
    case kTipConfirm:
      return {IDOK, IDCANCEL};
    case kTipYesNoCancel:
      return {IDYES, IDCANCEL};
    case kTipYes:
      return {IDYES, IDYES};
    default:
      return {0, 0};
  }
}

// The image's own pixels (straight alpha) drawn at their size.
void DrawPicture(QPainter* dc, CLumbra* picture, int x, int y) {
  const QImage view = LumbraImageView(picture);
  if (!view.isNull()) dc->drawImage(x, y, view);
}

}  // namespace

int ShowMessageTip(const QString& text, int type, QWidget* parent) {
  return ProgramSeams().messageBox->MessageTip(parent ? parent : QApplication::activeWindow(), text, type);
}

int ShowMessageTipById(int textId, int type, QWidget* parent) { return ShowMessageTip(LangText(textId), type, parent); }

CDlgMsgTip::CDlgMsgTip(int type, QWidget* parent) : QDialog(parent), m_nType(type) {
  setObjectName(QStringLiteral("dlg_148"));
  setFixedSize(kWidth, kHeight);
  if (parent) setWindowModality(Qt::WindowModal);
  auto button = [this](int id, int x) {
    auto* b = new QPushButton(this);
    b->setObjectName(QStringLiteral("ctl_%1").arg(id));
    b->setGeometry(x, kButtonTop, kButtonWidth, kButtonHeight);
    b->setAutoDefault(false);
    // The filter sees a key before the button does; without it Space on a focused Cancel would
    // click it and answer 2 instead of 1.
    b->installEventFilter(this);
    b->hide();
    return b;
  };
  m_btn1 = button(IDOK, 103);
  m_btn2 = button(IDCANCEL, 189);
  m_btn7 = button(IDNO, 274);
  connect(m_btn1, &QPushButton::clicked, this, [this] { OnButton1(); });
  connect(m_btn2, &QPushButton::clicked, this, [this] { OnButton2(); });
  // Needs no answer table: only kTipYesNoCancel ever shows this button.
  connect(m_btn7, &QPushButton::clicked, this, [this] { done(IDNO); });
  m_btn1->setText(LangText(kTextButtonOk));
  m_btn2->setText(LangText(kTextButtonCancel));

  m_pPicture.reset(CLumbra::SCreateImage());
  if (m_pPicture) m_pPicture->LoadFileA((GetThemeFolder() + "msg_tip.png").c_str());
  setWindowTitle(m_strTitle);
}

// Defaulted here rather than in the header, where CLumbra is only declared and unique_ptr could
// not delete it.
CDlgMsgTip::~CDlgMsgTip() = default;

void CDlgMsgTip::SetTexts(const QString& text, const QString& title) {
  m_strText = text;
  // An empty title keeps the one already set, so an earlier caller's title survives.
  if (!title.isEmpty()) m_strTitle = title;
  setWindowTitle(m_strTitle);
  update();
}

QPushButton* CDlgMsgTip::Button(int id) const {
  return id == IDOK ? m_btn1 : id == IDCANCEL ? m_btn2 : id == IDNO ? m_btn7 : nullptr;
}

void CDlgMsgTip::showEvent(QShowEvent* event) {
  LayoutButtons();
  QDialog::showEvent(event);
}

// Buttons a type does not use are never touched here and stay hidden from the constructor on.
void CDlgMsgTip::LayoutButtons() {
  m_btn1->show();
  if (m_nType == kTipConfirm) {
    m_btn1->setText(LangText(kTextButtonOk));
    m_btn2->setText(LangText(kTextButtonCancel));
    LayoutButtonRowV(this, {m_btn1, m_btn2});
    m_btn2->show();
  } else if (m_nType == kTipYesNoCancel) {
    m_btn1->setText(LangText(kTextButtonOk));
    m_btn2->setText(LangText(kTextButtonCancel));
    m_btn7->setText(LangText(kTextButtonNo));
    LayoutButtonRowV(this, {m_btn1, m_btn7, m_btn2});
    m_btn2->show();
    m_btn7->show();
  } else {
    m_btn1->setText(LangText(kTextButtonOk));
    // With the box at 399 x 208 and the button at 78 x 26 this gives x = 199 - 39 = 160 and y =
    // 208 - 26 - 12 = 170.
    MoveWindowKeepSize(width() / 2 - m_btn1->width() / 2, height() - m_btn1->height() - 12, m_btn1);
  }
}

void CDlgMsgTip::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  DrawContent(&dc);
}

void CDlgMsgTip::DrawContent(QPainter* dc) {
  FillClientRect(dc, this, 0xFFFFFF);
  DrawPicture(dc, m_pPicture.get(), 50, 70);
  if (m_strText.isEmpty()) return;
  const CGlobalFont* fonts = CGlobalFont::Instance();
  const QFont old = dc->font();
  if (fonts) dc->setFont(fonts->GetNormalFont());
  dc->setPen(ToQColor(kTextColour));
  // Word-wrapped from the top: a long message must not run out of the box at both ends.
  const QRect box(100, 75, width() - 20 - 100, height() - 60 - 75);
  // The box is 279 x 73 at full size and ends at y 148, clear of a single button's top at 170.
  dc->drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs, m_strText);
  // The painter belongs to the caller, so its font is put back.
  dc->setFont(old);
}

void CDlgMsgTip::OnButton1() {
  if (const int answer = AnswersOf(m_nType).button1) done(answer);
}

void CDlgMsgTip::OnButton2() {
  if (const int answer = AnswersOf(m_nType).button2) done(answer);
}

// Overriding this catches Escape and the close box together, since QDialog sends both here; with
// answer 0 done() is not called and the dialog stays up.
void CDlgMsgTip::reject() { OnButton2(); }

bool CDlgMsgTip::IsOkKey(const QEvent* event) const {
  if (event->type() != QEvent::KeyPress) return false;
  const int key = static_cast<const QKeyEvent*>(event)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

bool CDlgMsgTip::eventFilter(QObject* watched, QEvent* event) {
  if (IsOkKey(event)) {
    done(IDOK);
    // Swallows the key, so the button does not also act on it.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CDlgMsgTip::keyPressEvent(QKeyEvent* event) {
  if (IsOkKey(event)) {
    done(IDOK);
    return;
  }
  QDialog::keyPressEvent(event);
}
