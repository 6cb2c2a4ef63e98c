// The tooltips of a dialog's buttons: every button directly in the dialog shows its text of the moment
// the tips were made. The toolkit's own tip window shows them, in the program's normal UI font: markup
// in a tip that asks for another face, size, weight or slant is removed, its colours are kept.
#pragma once

#include <QString>

class QEvent;
class QWidget;

// The tip text without face, size, weight and slant markup.
QString TipTextInNormalFont(const QString& text);

class CTipSmart {
 public:
  CTipSmart() = default;
  virtual ~CTipSmart() = default;
  CTipSmart(const CTipSmart&) = delete;
  CTipSmart& operator=(const CTipSmart&) = delete;

  // Gives every direct button child of the parent its present text as tooltip.
  void Create(QWidget* parent);
  // The toolkit shows, moves and hides tips itself: nothing to relay.
  int RelayEvent(QEvent* message);

  QWidget* m_pParent = nullptr;
};
