// The program's own popups: dialogs without the platform's frame, drawn in the style's colours with a
// 1-pixel border, a gradient title bar carrying the caption and an image close button, and moved or
// resized by the mouse on their own surface. Moves and resizes are worked out from the mouse events'
// positions, so they are the same on every display platform. Qt paints double-buffered, so there is
// no memory context of our own.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QWidget>

#include <memory>
#include <string>
#include <type_traits>

class CCxButton;
class CLumbra;
class QPainter;

// A label that shows its text as written. Its texts come from language tables, settings and
// recordings, where a '<' or '&' is text: a label left to guess would take them for markup.
inline QLabel* PlainLabel(QWidget* parent, const QString& text = QString()) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// A dialog's control: a child of the given type at its place, named after its id ("ctl_<id>"). Labels
// are plain ones.
template <class T>
T* CreateControl(QWidget* parent, int id, const QRect& place) {
  auto* control = new T(parent);
  if constexpr (std::is_base_of_v<QLabel, T>) control->setTextFormat(Qt::PlainText);
  control->setObjectName(QStringLiteral("ctl_%1").arg(id));
  control->setGeometry(place);
  return control;
}

// A dialog whose background, labels, check boxes and group boxes take the style's control colours.
// Line edits keep their own, read-only ones too.
class CDialogBase : public QDialog {
 public:
  explicit CDialogBase(QWidget* parent = nullptr);
  ~CDialogBase() override;

  // Colours the dialog and every such control in it now; controls added later are coloured when Qt
  // polishes them.
  void ApplyControlColours();

 protected:
  bool event(QEvent* event) override;
};

// A child window whose left-button drag moves its parent, unless the parent is maximised. On a
// machine with one monitor the cursor stays where a maximised window would be while it drags, so the
// window cannot be dragged under a panel or out of reach; with more it is free.
class CWndChildBase : public QWidget {
 public:
  explicit CWndChildBase(QWidget* parent = nullptr);

  bool IsDragging() const { return m_bDragging != 0; }
  // Where the cursor is kept during the drag, in global coordinates; null when it is free.
  QRect ConfineRect() const { return m_rcConfine; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void DragTo(QPoint global);
  // The cursor's position inside the confinement.
  QPoint Confined(QPoint global) const;

  int m_bDragging = 0;
  QPoint m_ptLast;    // global position of the last press or move
  QRect m_rcConfine;  // see ConfineRect
};

// The title bar of a popup (control 300), or in bottom mode a plain bar along its bottom edge.
class CWndPopoTitle : public CWndChildBase {
 public:
  static constexpr int kCloseId = 2000;

  explicit CWndPopoTitle(QWidget* parent, int bottomMode = 0);
  ~CWndPopoTitle() override;

  CCxButton* CloseButton() const { return m_btnClose; }
  // The window's region for its size: rounded top corners in title mode, rounded bottom corners in
  // bottom mode.
  static QRegion TitleRegion(int width, int height, int bottomMode);

  int m_nBottomMode;
  std::unique_ptr<CLumbra> m_pLogo;  // drawn left of the caption when set
  std::u16string m_strLogoFile = u"logo.png";
  int m_nHeight;  // the owning popup's title height, or 0

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnClose();

  CCxButton* m_btnClose = nullptr;
};

class CDlgPopupBase : public CDialogBase {
 public:
  explicit CDlgPopupBase(QWidget* parent = nullptr);
  ~CDlgPopupBase() override;

  // Sets the window text, which the title bar shows.
  void SetTitle(const QString& text);
  CWndPopoTitle* TitleWindow() const { return m_pTitleWnd; }
  // A strip along the bottom edge that a subclass provides; the popup places it and deletes it.
  void SetBottomWindow(QWidget* window);
  QWidget* BottomWindow() const { return m_pBottomWnd; }
  // Where the press at `local` acts: a border or corner code of the platform when resizable, else
  // the caption code (the whole surface drags).
  int HitTest(QPoint local) const;

  // Hooks for subclasses, called after the popup's own step; the create hook once before the first
  // showing, its result unused.
  virtual int OnCreateHook() { return 0; }
  virtual void OnPaintHook(QPainter* /*dc*/) {}
  virtual void OnSizeHook(int /*type*/, int /*width*/, int /*height*/) {}
  // Moves the popup keeping its size.
  virtual void MoveTo(int x, int y);

  int m_nTitleHeight;
  int m_nShowTitle = 1;
  int m_nResizable = 0;
  int m_nBorderWidth = 6;
  int m_nBorderHeight = 6;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Places the title and bottom windows, calls OnSizeHook and sets the rounded mask.
  void LayoutFrame();

 private:
  CWndPopoTitle* m_pTitleWnd;
  QPointer<QWidget> m_pBottomWnd;
  bool m_bCreated = false;
  int m_nGrab = 0;      // hit-test code of the press being followed, 0 when none
  QPoint m_ptGrab;      // global position of the press
  QRect m_rcGrab;       // the window's geometry at the press
};
