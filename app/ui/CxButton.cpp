/*
 * Paints a button from cached images and picks the image, caption and text colour from one state.
 * Enter and leave events keep the hover flag, Qt keeps the pressed flag, and DrawState merges both
 * with the held-down count and the enabled flag at each paint. SetImages fills the image slots and
 * then sizes the widget to the normal image.
 */
#include "ui/CxButton.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <string>

#include "lumbra/Lumbra.h"
#include "ui/Theme.h"

QImage LumbraImageView(CLumbra* image) {
  if (!image || !image->HasPic()) return {};
  LumbraImage* pixels = image->GetImage();
  // QImage wraps this buffer without copying it, so the view must not outlive the image's pixels
  // or be used after they are reallocated.
  return QImage(pixels->pixels.data(), pixels->width, pixels->height, pixels->Stride(), QImage::Format_ARGB32);
}

void DrawLumbraImage(QPainter* painter, CLumbra* image, const QRect& target) {
  const QImage view = LumbraImageView(image);
  if (view.isNull()) return;
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, view);
  painter->restore();
}

CCxButton::CCxButton(QWidget* parent) : QAbstractButton(parent) {
  if (const CPathManager* theme = CPathManager::Instance()) {
    m_dwOverText = theme->m_dwRGBBtnOverText;
    m_dwNormalText = theme->m_dwRGBBtnNormalText;
  }
  setCursor(Qt::PointingHandCursor);
}

CCxButton::~CCxButton() = default;

void CCxButton::SetImages(const char16_t* normal, const char16_t* pressed, const char16_t* hover,
                          const char16_t* disabled) {
  if (normal && pressed) {
    m_pImages[kNormal] = LoadImgByFileW(normal, 1);
    m_pImages[kPressed] = LoadImgByFileW(pressed, 1);
    m_pImages[kHover] = LoadImgByFileW(hover ? hover : pressed, 1);
    m_pImages[kDisabled] = LoadImgByFileW(disabled ? disabled : normal, 1);
    AdjustSizeToImage(0);
    return;
  }
  // The style's paths are all non-null, so the call below takes the first branch and ends there.
  // The strings are locals and stay alive until it returns.
  const std::u16string folder = QString::fromStdString(GetThemeFolder()).toStdU16String();
  const std::u16string bk = folder + u"btn_bk.jpg";
  const std::u16string over = folder + u"btn_bk_over.jpg";
  const std::u16string off = folder + u"btn_bk_unenable.jpg";
  SetImages(bk.c_str(), over.c_str(), over.c_str(), off.c_str());
}

void CCxButton::AdjustSizeToImage(int scaled) {
  if (scaled && GetScreenDpi() == 96) return;
  CLumbra* normal = m_pImages[kNormal];
  if (!normal) return;
  int width = static_cast<int>(normal->GetWidth());
  int height = static_cast<int>(normal->GetHeight());
  if (scaled) {
    width = ScaleByDpi(width);
    height = ScaleByDpi(height);
  }
  setGeometry(x(), y(), width, height);
  update();
}

CCxButton::State CCxButton::DrawState() const {
  // The order of the tests is the priority. A held-down button shows the hover image under the
  // cursor even during a press, and the hover flag is tested before the disabled state.
  if (m_nHeldDown) return m_bHover ? kHover : kPressed;
  if (isDown()) return kPressed;
  if (m_bHover) return kHover;
  if (!isEnabled()) return kDisabled;
  return kNormal;
}

void CCxButton::paintEvent(QPaintEvent*) {
  const State state = DrawState();
  QPainter painter(this);
  DrawLumbraImage(&painter, m_pImages[state], rect());

  const bool alternate = !m_strCaptionAlt.isEmpty() && (m_nHeldDown || state == kHover || state == kPressed);
  const QString& caption = alternate ? m_strCaptionAlt : m_strCaption;
  if (caption.isEmpty()) return;
  QFont font = QWidget::font();
  const CGlobalFont* fonts = CGlobalFont::Instance();
  if (m_nBold && fonts) {
    font = fonts->GetBoldFont();
  } else if (m_nBold) {
    font.setBold(true);
  } else if (m_pFont) {
    font = *m_pFont;
  } else if (fonts) {
    font = fonts->GetNormalFont();
  }
  const COLORREF colour = state == kNormal ? m_dwNormalText : state == kDisabled ? m_dwDisabledText : m_dwOverText;
  painter.setFont(font);
  painter.setPen(ToQColor(colour));
  const QFontMetrics metrics(font);
  const int textWidth = metrics.horizontalAdvance(caption);
  const int textHeight = metrics.height();
  const int x = m_nCaptionX == -1 ? width() / 2 - textWidth / 2 : m_nCaptionX;
  const int y = m_nCaptionY == -1 ? height() / 2 - textHeight / 2 : m_nCaptionY;
  // drawText places the baseline, so the ascent turns the top of the text into it. With a height
  // of 30, a text height of 16 and an ascent of 12, y is 7 and the baseline 18.
  painter.drawText(QPoint(x, y - 1 + metrics.ascent()), caption);
}

void CCxButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  // A cursor dragged in with the left button down starts no hover; that takes a new entry without
  // the button.
  if (m_bHover || (event->buttons() & Qt::LeftButton)) return;
  m_bHover = true;
  repaint();
  OnMouseEnter();
}

void CCxButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  if (!m_bHover) return;
  // The hook runs before the flag is cleared, so IsHovered is still true inside it.
  OnMouseLeave();
  m_bHover = false;
  repaint();
}

void CCxButton::mousePressEvent(QMouseEvent* event) {
  // Under a policy such as Qt::TabFocus a click would not move the focus by itself.
  if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
  QAbstractButton::mousePressEvent(event);
}

void CCxButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // A quick second click clicks again.
  mousePressEvent(event);
}
