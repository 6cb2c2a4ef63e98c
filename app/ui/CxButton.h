// The skinned push button: one of four cached images (normal, hover, pressed, disabled) stretched over
// the button, an optional caption over it, a hand cursor and hover tracking from the widget's enter and
// leave events. A double click counts as a second click.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QImage>
#include <QString>

#include <memory>

#include "compat/Platform.h"

class CLumbra;
class QPainter;

// A view of the image's pixels, valid while the image keeps them; null without an image or a picture.
QImage LumbraImageView(CLumbra* image);
// Draws the image stretched over `target`; nothing without an image or a picture in it.
void DrawLumbraImage(QPainter* painter, CLumbra* image, const QRect& target);

class CCxButton : public QAbstractButton {
 public:
  // The indexes of m_pImages and the results of DrawState.
  enum State { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };

  explicit CCxButton(QWidget* parent = nullptr);
  ~CCxButton() override;

  // Loads the four images through the bound-image cache and sizes the button to the normal one. A
  // null hover path takes the pressed image, a null disabled path the normal one. Unless both the
  // normal and the pressed path are given, the style's three button images are used instead.
  virtual void SetImages(const char16_t* normal, const char16_t* pressed, const char16_t* hover = nullptr,
                         const char16_t* disabled = nullptr);
  virtual void OnMouseEnter() {}
  virtual void OnMouseLeave() {}

  // Resizes the button to its normal image, keeping its top-left corner; `scaled` scales the size by
  // the screen DPI and then does nothing at exactly 96 DPI.
  void AdjustSizeToImage(int scaled);
  // The image the button shows now.
  State DrawState() const;
  bool IsHovered() const { return m_bHover; }

  CLumbra* m_pImages[4] = {};  // owned by the bound-image cache
  QString m_strCaption;
  QString m_strCaptionAlt;  // in the hover and pressed states and while held down, when not empty
  int m_nHeldDown = 0;      // non-zero: the pressed image except while hovered
  int m_nCaptionX = -1;     // -1 centres
  int m_nCaptionY = -1;
  COLORREF m_dwOverText = 0;
  COLORREF m_dwNormalText = 0;
  COLORREF m_dwDisabledText = 0x7F7F7F;
  int m_nBold = 0;
  std::unique_ptr<QFont> m_pFont;       // the caption's font when set and m_nBold is 0
  std::unique_ptr<QObject> m_pObject;   // goes with the button

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  bool m_bHover = false;  // from the entry to the exit, where the platform held the mouse capture
};
