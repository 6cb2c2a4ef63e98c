#include "ui/SkinnedWindows.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QChildEvent>
#include <QCursor>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>

#include <algorithm>

#include "lumbra/Lumbra.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/Theme.h"

namespace {

// The style's flat switch; without a style the windows stay square.
bool IsFlatDesign() {
  const CPathManager* theme = CPathManager::Instance();
  return !theme || theme->m_nFlatDesign != 0;
}

// The controls that the platform colours as static ones: labels, check and radio boxes and group
// boxes. Edit boxes never are.
bool IsStaticControl(const QWidget* widget) {
  return qobject_cast<const QLabel*>(widget) || qobject_cast<const QCheckBox*>(widget) ||
         qobject_cast<const QRadioButton*>(widget) || qobject_cast<const QGroupBox*>(widget);
}

void SetControlColours(QWidget* widget, COLORREF text, COLORREF back) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ToQColor(text));
  palette.setColor(QPalette::Text, ToQColor(text));
  palette.setColor(QPalette::Window, ToQColor(back));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

}  // namespace

// --- CDialogBase ---

CDialogBase::CDialogBase(QWidget* parent) : QDialog(parent) {}

CDialogBase::~CDialogBase() = default;

namespace {

// The widget and everything inside it.
void ColourControls(QWidget* top, const CPathManager& theme) {
  QList<QWidget*> widgets = top->findChildren<QWidget*>();
  widgets.prepend(top);
  for (QWidget* widget : widgets) {
    if (IsStaticControl(widget))
      SetControlColours(widget, theme.m_dwRGBDlgPopupBaseCtrlText, theme.m_dwRGBDlgPopupBaseCtrlBK);
  }
}

}  // namespace

void CDialogBase::ApplyControlColours() {
  const CPathManager* theme = CPathManager::Instance();
  if (!theme) return;
  QPalette own = palette();
  own.setColor(QPalette::Window, ToQColor(theme->m_dwRGBDlgPopupBaseCtrlBK));
  setPalette(own);
  ColourControls(this, *theme);
}

bool CDialogBase::event(QEvent* event) {
  if (event->type() == QEvent::Polish) {
    ApplyControlColours();
  } else if (event->type() == QEvent::ChildPolished) {
    // A control added after the dialog was first shown.
    auto* child = static_cast<QChildEvent*>(event)->child();
    const CPathManager* theme = CPathManager::Instance();
    if (theme && child->isWidgetType()) ColourControls(static_cast<QWidget*>(child), *theme);
  }
  return QDialog::event(event);
}

// --- CWndChildBase ---

CWndChildBase::CWndChildBase(QWidget* parent) : QWidget(parent) {}

void CWndChildBase::mousePressEvent(QMouseEvent* event) {
  QWidget* parent = parentWidget();
  // The widget that takes a press keeps the mouse until the release, as the platform's capture.
  if (event->button() == Qt::LeftButton && !m_bDragging && parent && !parent->isMaximized()) {
    m_bDragging = 1;
    m_ptLast = event->globalPosition().toPoint();
    // The rectangle a maximised window covers is the screen's area without its panels.
    const QScreen* screen = parent->screen();
    m_rcConfine = GetMonitorCount() <= 1 && screen ? screen->availableGeometry() : QRect();
  }
  // The press is this window's: it does not go on to the parent, which would drag a second time.
  if (event->button() == Qt::LeftButton) return event->accept();
  QWidget::mousePressEvent(event);
}

void CWndChildBase::mouseMoveEvent(QMouseEvent* event) {
  // The platform has no confinement of its own: a cursor that went out is put back, and the window
  // follows the point it was put back to. Held while the left button is, whatever else is pressed; a
  // move without it means the release went elsewhere, and the cursor is not held any longer.
  if (m_bDragging && (event->buttons() & Qt::LeftButton)) {
    const QPoint global = event->globalPosition().toPoint();
    const QPoint inside = Confined(global);
    if (inside != global) QCursor::setPos(screen(), inside);
    // The window moves only with the left button alone: no other button and no modifier key.
    if (event->buttons() == Qt::LeftButton && event->modifiers() == Qt::NoModifier) DragTo(inside);
  }
  QWidget::mouseMoveEvent(event);
}

void CWndChildBase::mouseReleaseEvent(QMouseEvent* event) {
  if (m_bDragging && event->button() == Qt::LeftButton) {
    DragTo(Confined(event->globalPosition().toPoint()));
    m_bDragging = 0;
    m_rcConfine = QRect();
    setFocus(Qt::MouseFocusReason);
    return event->accept();
  }
  QWidget::mouseReleaseEvent(event);
}

QPoint CWndChildBase::Confined(QPoint global) const {
  if (m_rcConfine.isNull()) return global;
  return QPoint(std::clamp(global.x(), m_rcConfine.left(), m_rcConfine.right()),
                std::clamp(global.y(), m_rcConfine.top(), m_rcConfine.bottom()));
}

void CWndChildBase::DragTo(QPoint global) {
  QWidget* parent = parentWidget();
  const QPoint delta = global - m_ptLast;
  m_ptLast = global;
  if (!parent || delta.isNull()) return;
  parent->move(parent->pos() + delta);
  parent->update();
}

// --- CWndPopoTitle ---

CWndPopoTitle::CWndPopoTitle(QWidget* parent, int bottomMode)
    : CWndChildBase(parent), m_nBottomMode(bottomMode), m_nHeight(ScaleByDpiHalf(30)) {
  setObjectName(QStringLiteral("ctl_300"));
  if (m_nBottomMode) return;
  m_btnClose = new CCxButton(this);
  m_btnClose->setObjectName(QStringLiteral("ctl_%1").arg(kCloseId));
  m_btnClose->setFocusPolicy(Qt::TabFocus);
  const std::u16string folder = QString::fromStdString(GetThemeFolder()).toStdU16String();
  const std::u16string normal = folder + u"dlg_btn_exit.jpg";
  const std::u16string pressed = folder + u"dlg_btn_exit_over.jpg";
  m_btnClose->SetImages(normal.c_str(), pressed.c_str());
  m_btnClose->AdjustSizeToImage(1);
  connect(m_btnClose, &QAbstractButton::clicked, this, &CWndPopoTitle::OnClose);
}

CWndPopoTitle::~CWndPopoTitle() = default;

QRegion CWndPopoTitle::TitleRegion(int width, int height, int bottomMode) {
  // The rounded rectangle reaches 6 pixels past the far edge, so only the near corners round.
  if (bottomMode) return RoundRegion(width, height + 6).translated(0, -6);
  return RoundRegion(width, height + 5);
}

void CWndPopoTitle::resizeEvent(QResizeEvent* event) {
  if (m_btnClose) m_btnClose->move(width() - m_btnClose->width() - 5, 4);
  if (!IsFlatDesign())
    setMask(TitleRegion(width(), height(), m_nBottomMode));
  else
    clearMask();
  CWndChildBase::resizeEvent(event);
}

void CWndPopoTitle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const CPathManager* theme = CPathManager::Instance();
  if (theme) theme->DrawTitleGradient(&painter, rect(), m_nBottomMode);
  if (m_nBottomMode) return;
  if (m_pLogo) DrawLumbraImage(&painter, m_pLogo.get(), QRect(5, 4, 25, 25));
  const QString caption = parentWidget() ? parentWidget()->windowTitle() : QString();
  if (caption.isEmpty()) return;
  if (const CGlobalFont* fonts = CGlobalFont::Instance()) painter.setFont(fonts->GetNormalFont());
  painter.setPen(ToQColor(theme ? theme->GetTitleTextColor() : 0));
  const int left = m_pLogo ? 35 : 10;
  const QRect place(QPoint(left, 4), QPoint(width() - ScaleByDpiHalf(30) - 1, 25));
  painter.drawText(place, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
}

// The close button ends the popup as its close box would: as a cancel.
void CWndPopoTitle::OnClose() {
  if (QWidget* parent = parentWidget()) parent->close();
}

// --- CDlgPopupBase ---

CDlgPopupBase::CDlgPopupBase(QWidget* parent)
    : CDialogBase(parent), m_nTitleHeight(ScaleByDpiHalf(30)) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  m_pTitleWnd = new CWndPopoTitle(this);
  m_pTitleWnd->m_nHeight = m_nShowTitle ? m_nTitleHeight : 0;
  m_pTitleWnd->setGeometry(1, 1, std::max(width() - 2, 0), m_nTitleHeight);
  m_pTitleWnd->show();
}

CDlgPopupBase::~CDlgPopupBase() = default;

bool CDlgPopupBase::event(QEvent* event) {
  // Once, before the first showing, when a subclass's own construction is complete.
  if (event->type() == QEvent::Polish && !m_bCreated) {
    m_bCreated = true;
    OnCreateHook();
  }
  return CDialogBase::event(event);
}

void CDlgPopupBase::SetTitle(const QString& text) {
  setWindowTitle(text);
  if (m_pTitleWnd) m_pTitleWnd->update();
}

void CDlgPopupBase::SetBottomWindow(QWidget* window) {
  if (m_pBottomWnd && m_pBottomWnd != window) delete m_pBottomWnd;
  m_pBottomWnd = window;
  if (window) {
    window->setParent(this);
    window->show();
  }
  LayoutFrame();
}

void CDlgPopupBase::MoveTo(int x, int y) { move(x, y); }

int CDlgPopupBase::HitTest(QPoint local) const {
  if (m_nResizable) {
    const int code = BorderHitTest(RECT{0, 0, width(), height()}, local, m_nBorderWidth, m_nBorderHeight);
    return code == HTCLIENT ? HTCAPTION : code;
  }
  return rect().contains(local) ? HTCAPTION : HTERROR;
}

void CDlgPopupBase::resizeEvent(QResizeEvent* event) {
  CDialogBase::resizeEvent(event);
  LayoutFrame();
}

void CDlgPopupBase::LayoutFrame() {
  const int inset = m_nResizable ? 3 : 1;
  const int left = inset, width = std::max(this->width() - 2 * inset, 0);
  if (m_pTitleWnd) {
    m_pTitleWnd->m_nHeight = m_nShowTitle ? m_nTitleHeight : 0;
    // The title's bottom edge stays at 1 + title height whatever the inset.
    m_pTitleWnd->setGeometry(left, inset, width, std::max(m_pTitleWnd->m_nHeight + 1 - inset, 0));
  }
  if (m_pBottomWnd) m_pBottomWnd->setGeometry(left, height() - 11, width, 10);
  OnSizeHook(0, this->width(), height());
  if (!IsFlatDesign())
    setMask(RoundRegion(this->width(), height()));
  else
    clearMask();
  update();
}

void CDlgPopupBase::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (const CPathManager* theme = CPathManager::Instance()) {
    theme->DrawPopupFrame(&painter, rect());
    // The margin around an inset title bar shows the title's colours.
    if (m_nResizable && m_pTitleWnd)
      theme->DrawTitleGradient(&painter, QRect(QPoint(1, 1), QPoint(width() - 2, m_pTitleWnd->geometry().bottom())),
                               0);
  }
  OnPaintHook(&painter);
}

void CDlgPopupBase::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int code = HitTest(event->position().toPoint());
    if (code != HTERROR) {
      m_nGrab = code;
      m_ptGrab = event->globalPosition().toPoint();
      m_rcGrab = geometry();
    }
  }
  CDialogBase::mousePressEvent(event);
}

void CDlgPopupBase::mouseMoveEvent(QMouseEvent* event) {
  if (m_nGrab && (event->buttons() & Qt::LeftButton)) {
    const QPoint d = event->globalPosition().toPoint() - m_ptGrab;
    if (m_nGrab == HTCAPTION) {
      MoveTo(m_rcGrab.x() + d.x(), m_rcGrab.y() + d.y());
    } else {
      QRect r = m_rcGrab;
      const QSize least = minimumSize().expandedTo(QSize(2 * m_nBorderWidth + 1, 2 * m_nBorderHeight + 1));
      const bool left = m_nGrab == HTLEFT || m_nGrab == HTTOPLEFT || m_nGrab == HTBOTTOMLEFT;
      const bool right = m_nGrab == HTRIGHT || m_nGrab == HTTOPRIGHT || m_nGrab == HTBOTTOMRIGHT;
      const bool top = m_nGrab == HTTOP || m_nGrab == HTTOPLEFT || m_nGrab == HTTOPRIGHT;
      const bool bottom = m_nGrab == HTBOTTOM || m_nGrab == HTBOTTOMLEFT || m_nGrab == HTBOTTOMRIGHT;
      if (left) r.setLeft(std::min(r.left() + d.x(), r.right() + 1 - least.width()));
      if (right) r.setRight(std::max(r.right() + d.x(), r.left() - 1 + least.width()));
      if (top) r.setTop(std::min(r.top() + d.y(), r.bottom() + 1 - least.height()));
      if (bottom) r.setBottom(std::max(r.bottom() + d.y(), r.top() - 1 + least.height()));
      setGeometry(r);
    }
  }
  CDialogBase::mouseMoveEvent(event);
}

void CDlgPopupBase::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_nGrab = 0;
  CDialogBase::mouseReleaseEvent(event);
}
