/*
 * Takes font markup out of button texts and sets the results as tooltips, in one tooltip font
 * shared by the whole application. Create reads the texts once, so a button text changed later
 * needs another call.
 */
#include "ui/TipSmart.h"

#include <QAbstractButton>
#include <QApplication>
#include <QRegularExpression>
#include <QToolTip>

#include "ui/Theme.h"

QString TipTextInNormalFont(const QString& text) {
  static const QRegularExpression emphasis(R"(</?\s*(b|strong|i|em|big|small)\s*>)",
                                           QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression tag(R"(<[^<>]*>)");
  static const QRegularExpression fontAttribute(R"(\s+(face|size)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))",
                                                QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression fontStyle(R"(font-(family|size|weight|style)\s*:[^;"']*;?\s*)",
                                            QRegularExpression::CaseInsensitiveOption);
  QString plain = text;
  plain.remove(emphasis);
  QString out;
  qsizetype from = 0;
  // Attributes are cut only inside tags, so the words size=3 in running text survive, while a font
  // tag with a size and a colour keeps just its colour.
  for (QRegularExpressionMatchIterator it = tag.globalMatch(plain); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    out += plain.mid(from, match.capturedStart() - from);
    QString inner = match.captured();
    inner.remove(fontAttribute);
    inner.remove(fontStyle);
    out += inner;
    from = match.capturedEnd();
  }
  out += plain.mid(from);
  return out;
}

void CTipSmart::Create(QWidget* parent) {
  m_pParent = parent;
  if (!parent) return;
  const CGlobalFont* fonts = CGlobalFont::Instance();
  // QToolTip's font is application-wide; the application font stands in while no CGlobalFont
  // instance exists.
  QToolTip::setFont(fonts ? fonts->GetNormalFont() : QApplication::font());
  for (QAbstractButton* button : parent->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
    button->setToolTip(TipTextInNormalFont(button->text()));
  }
}

int CTipSmart::RelayEvent(QEvent*) { return 0; }
