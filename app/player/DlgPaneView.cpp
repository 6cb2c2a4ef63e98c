/*
 * Takes pictures from the engine's drawing threads, keeps the last one and paints it on the UI
 * thread, and turns mouse input on a view into messages for the video area. A picture enters
 * through `Present`, which copies it under the lock and posts one repaint; the paint then works on
 * its own copy from `Picture`. The size goes the other way: it is published after each placement,
 * and `Size` hands it to the engine. All views share one counted background picture, so each
 * constructor's `TakeBackground` needs the destructor's `ReleaseBackground`.
 */
#include "player/DlgPaneView.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstring>

#include "compat/Path.h"
#include "lumbra/Lumbra.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/CxButton.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

// Asks a drawing child to repaint; posted by `present`, at most one waiting at a time.
constexpr std::uint32_t kMsgRepaint = WM_USER + 0x7E01;

const QColor kDarkGrey(32, 32, 32);

// The background picture all views share: loaded by the first view, freed with the last.
struct Background {
  int users = 0;
  std::unique_ptr<CLumbra> image;
};
Background& SharedBackground() {
  static Background background;
  return background;
}

// The count rises before anything can go wrong, so a view that finds no style folder is still
// counted and its release stays balanced. Only the step from 0 to 1 loads; later views reuse
// whatever that first attempt left, even a null image.
void TakeBackground() {
  Background& shared = SharedBackground();
  if (shared.users++ > 0) return;
  const std::string folder = GetThemeFolder();
  if (folder.empty()) return;
  shared.image = std::make_unique<CLumbra>();
  shared.image->LoadFileA(compat::JoinPath(folder, "video_bk.jpg").c_str());
}

void ReleaseBackground() {
  Background& shared = SharedBackground();
  if (--shared.users == 0) shared.image.reset();
}

struct FilmMode {
  int command;
  int textId;
  int mode;
};
// The mode numbers are the values `m_nFilmMode` holds and `AdjustDrawArea` tests, so a new row
// here also needs a branch there.
constexpr FilmMode kFilmModes[] = {
    {kCmdFilmFull, kTextFilmModeFull, 1},
    {kCmdFilm16x9, kTextFilmMode16x9, 2},
    {kCmdFilm4x3, kTextFilmMode4x3, 3},
};

// A mouse message's wparam: the buttons held and the Shift and Ctrl keys.
std::uintptr_t MouseFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers keys) {
  std::uintptr_t flags = 0;
  if (buttons & Qt::LeftButton) flags |= MK_LBUTTON;
  if (buttons & Qt::RightButton) flags |= MK_RBUTTON;
  if (buttons & Qt::MiddleButton) flags |= MK_MBUTTON;
  if (keys & Qt::ShiftModifier) flags |= MK_SHIFT;
  if (keys & Qt::ControlModifier) flags |= MK_CONTROL;
  return flags;
}

std::intptr_t ScreenParam(const QPoint& point) { return PointParam(point.x(), point.y()); }

}  // namespace

// --- CVideoDrawArea ---

CVideoDrawArea::CVideoDrawArea(QWidget* parent)
    : QWidget(parent), receiver_([this](Message& message) -> std::intptr_t {
        if (message.number != kMsgRepaint) return 0;
        // Cleared before the repaint is asked for: a picture that arrives from now on posts a new
        // message instead of relying on this one.
        repaintAsked_ = false;
        update();
        return 0;
      }) {
  setObjectName(QStringLiteral("ctl_%1").arg(kCtlDrawArea));
  target_ = {GLIMMET_RENDER_TARGET_MAGIC, GLIMMET_RENDER_TARGET_VERSION, &CVideoDrawArea::Size,
             &CVideoDrawArea::Present, nullptr, this};
}

CVideoDrawArea::~CVideoDrawArea() {
  // A draw that still found the target sees a bad magic and composes nothing.
  target_.magic = 0;
}

// Both numbers go into one atomic word, so a drawing thread never pairs a new width with an old
// height. A child of 640 by 360 at a pixel ratio of 1.5 publishes 960 in the high half and 540 in
// the low half.
void CVideoDrawArea::PublishSize() {
  const qreal ratio = devicePixelRatioF();
  const auto width = static_cast<std::uint64_t>(qRound(this->width() * ratio));
  const auto height = static_cast<std::uint64_t>(qRound(this->height() * ratio));
  size_ = width << 32 | (height & 0xFFFFFFFFu);
}

// Zero sizes alone mark the picture as gone; the buffer stays allocated for the next `Present`,
// and the count of presented pictures is not reset.
void CVideoDrawArea::DropPicture() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    width_ = height_ = 0;
  }
  update();
}

QImage CVideoDrawArea::Picture() const {
  QImage picture;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (width_ <= 0 || height_ <= 0) return {};
    // This constructor only wraps `pixels_`, so the deep copy must be made while the lock is held;
    // the next `Present` may resize the buffer and move it.
    picture = QImage(pixels_.data(), width_, height_, width_ * 4, QImage::Format_RGB32).copy();
  }
  // The fourth byte is not the engine's to fill, but Qt's scaling reads it as alpha.
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x) row[x] |= 0xFF000000u;
  }
  return picture;
}

void CVideoDrawArea::Size(void* user, std::int32_t* width, std::int32_t* height) {
  // One load serves both numbers; two loads could straddle a `PublishSize`.
  const std::uint64_t size = static_cast<CVideoDrawArea*>(user)->size_.load();
  *width = static_cast<std::int32_t>(size >> 32);
  *height = static_cast<std::int32_t>(size & 0xFFFFFFFFu);
}

std::int32_t CVideoDrawArea::Present(void* user, const GlimmetPicture* picture) {
  auto* self = static_cast<CVideoDrawArea*>(user);
  // A picture it cannot keep is dropped; the draw still counts as done, so the channel plays on.
  if (!picture || !picture->pixels || picture->width <= 0 || picture->height <= 0 ||
      picture->stride < picture->width * 4 || picture->format != GLIMMET_PIXEL_BGRX)
    return 0;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    // Rows are stored without padding, whatever the stride of the source. A picture 704 pixels
    // wide with a stride of 3072 bytes has 2816 bytes copied from each row, and the next source
    // row is still found 3072 bytes on.
    const std::size_t row = std::size_t(picture->width) * 4;
    self->pixels_.resize(row * picture->height);
    for (int y = 0; y < picture->height; ++y)
      std::memcpy(self->pixels_.data() + row * y, picture->pixels + std::size_t(picture->stride) * y, row);
    self->width_ = picture->width;
    self->height_ = picture->height;
  }
  ++self->count_;
  // Only the thread that turns the flag from false to true posts, so several pictures can share
  // one repaint. If the post fails, the flag is taken back; otherwise no later picture would ever
  // ask again.
  if (!self->repaintAsked_.exchange(true) && !PostMessage(self->receiver_.Handle(), {kMsgRepaint, 0, 0, {}}))
    self->repaintAsked_ = false;
  return 0;
}

void CVideoDrawArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Works on a copy, so a channel thread is not held up by the lock while the picture is scaled
  // and drawn. The picture is stretched to the whole child; its aspect comes from the geometry
  // `AdjustDrawArea` chose.
  const QImage shown = Picture();
  if (!shown.isNull()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), shown);
    return;
  }
  painter.fillRect(rect(), kDarkGrey);
  DrawLumbraImage(&painter, SharedBackground().image.get(), rect());
}

void CVideoDrawArea::resizeEvent(QResizeEvent*) { PublishSize(); }

// --- CDlgPaneView ---

CDlgPaneView::CDlgPaneView(QWidget* parent, MsgWindow area) : QWidget(parent), area_(area) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplatePaneView));
  setFocusPolicy(Qt::ClickFocus);
  // A drag of the video area ends at a move that finds the button released.
  setMouseTracking(true);
  TakeBackground();
  m_pDrawArea = new CVideoDrawArea(this);
  m_pDrawArea->setMouseTracking(true);
  hide();
}

CDlgPaneView::~CDlgPaneView() { ReleaseBackground(); }

void CDlgPaneView::SetFrame(int mark) {
  m_bSelected = mark;
  update();
}

// Fits the largest centred rectangle of the chosen aspect inside the one-pixel frame. For mode 2
// in a view of 802 by 602, the frame is 800 by 600; 600 / 800 exceeds 0.5625, so the height
// becomes 450 and the top 1 + 75 = 76. An unknown mode, or an empty frame in modes 2 and 3, leaves
// the placement and the published size as they were.
void CDlgPaneView::AdjustDrawArea() {
  if (!m_pDrawArea) return;
  const QRect frame = rect().adjusted(1, 1, -1, -1);
  const int mode = CSetting::Instance()->m_nFilmMode;
  if (mode == 1) {
    m_pDrawArea->setGeometry(frame);
  } else if ((mode == 2 || mode == 3) && !frame.isEmpty()) {
    const double ratio = mode == 2 ? 0.5625 : 0.75;
    int width = frame.width(), height = frame.height();
    if (double(height) / width > ratio)
      height = static_cast<int>(width * ratio);
    else
      width = static_cast<int>(height / ratio);
    m_pDrawArea->setGeometry(frame.left() + (frame.width() - width) / 2, frame.top() + (frame.height() - height) / 2,
                             width, height);
  } else {
    return;
  }
  // Published here as well as in the child's resize event, because Qt holds that event back while
  // a widget is hidden.
  m_pDrawArea->PublishSize();
  m_pDrawArea->update();
}

// The parent is remembered only on the change to floating; a further call just moves the window.
// Qt hides a widget when its parent changes, so the caller has to show it afterwards.
void CDlgPaneView::Float(const QRect& screenRect) {
  if (!m_bFloating) {
    home_ = parentWidget();
    setParent(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_bFloating = true;
  }
  setGeometry(screenRect);
}

void CDlgPaneView::Dock(QWidget* parent) {
  if (!m_bFloating) return;
  hide();
  setParent(parent, Qt::Widget);
  m_bFloating = false;
}

std::unique_ptr<QMenu> CDlgPaneView::ContextMenu(const QPoint& screenPoint) {
  auto menu = std::make_unique<QMenu>(this);
  const int current = CSetting::Instance()->m_nFilmMode;
  for (const FilmMode& film : kFilmModes) {
    QAction* item = menu->addAction(CLanguage::GetInstance()->GetString(film.textId));
    item->setObjectName(QStringLiteral("cmd_%1").arg(film.command));
    item->setCheckable(true);
    item->setChecked(film.mode == current);
    connect(item, &QAction::triggered, this, [this, command = film.command] { OnFilmCommand(command); });
  }
  CKestraer& playback = *CKestraer::Instance();
  const QRect window(mapToGlobal(QPoint(0, 0)), size());
  if (playback.m_hPlay && !window.isEmpty()) {
    // The engine is asked in thousandths of the view, frame included: a click 200 pixels into a
    // view 800 wide gives 250. The test for an empty window above keeps these divisions from
    // dividing by zero.
    const int x = (screenPoint.x() - window.left()) * 1000 / window.width();
    const int y = (screenPoint.y() - window.top()) * 1000 / window.height();
    // 0: a mosaic lies under the point, and the engine keeps it as the one to remove.
    if (Libraries().KESTRA_SetRClickPt(playback.m_hPlay, playback.m_nCurChannel, x, y) == 0) {
      QAction* item = menu->addAction(CLanguage::GetInstance()->GetString(kTextRemoveMosaic));
      item->setObjectName(QStringLiteral("cmd_%1").arg(kCmdRemoveMosaic));
      // The play handle is looked up again when the item is chosen, since playback may have ended
      // while the menu was open.
      connect(item, &QAction::triggered, this, [] {
        if (CKestraer::Instance()->m_hPlay) CKestraer::Instance()->UpdateMosaics(0);
      });
    }
  }
  return menu;
}

void CDlgPaneView::OnFilmCommand(int command) {
  for (const FilmMode& film : kFilmModes) {
    if (film.command != command) continue;
    // The mode is stored before the message is posted, because the new layout reads it from the
    // setting. A command outside the table does nothing.
    CSetting::Instance()->SetFilmMode(film.mode);
    PostMessage(area_, {WM_RELAYOUT_VIEWS, 0, 0, {}});
  }
}

void CDlgPaneView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kDarkGrey);
  painter.setPen(m_bSelected ? QColor(255, 0, 0) : QColor(0, 0, 0));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// Fills the view up to a two-pixel margin whatever the film mode, so `AdjustDrawArea` has to
// follow for the aspect to apply.
void CDlgPaneView::resizeEvent(QResizeEvent*) {
  if (!m_pDrawArea) return;
  m_pDrawArea->setGeometry(rect().adjusted(2, 2, -2, -2));
  m_pDrawArea->PublishSize();
}

void CDlgPaneView::Click(int kind) { SendMessage(area_, {WM_VIEW_CLICK, std::uintptr_t(kind), m_nIndex, {}}); }

bool CDlgPaneView::OnPicture(const QPoint& screenPoint) const {
  return QRect(m_pDrawArea->mapToGlobal(QPoint(0, 0)), m_pDrawArea->size()).contains(screenPoint);
}

void CDlgPaneView::mousePressEvent(QMouseEvent* event) {
  const QPoint point = event->globalPosition().toPoint();
  const std::uintptr_t flags = MouseFlags(event->buttons(), event->modifiers());
  if (event->button() == Qt::LeftButton) {
    // A left or right press also ends a middle-button pan; the later middle release then finds the
    // flag clear and posts nothing.
    m_bMiddleDrag = 0;
    setFocus(Qt::MouseFocusReason);
    // The floating window is dragged by its picture.
    if (m_bFloating) dragOffset_ = point - frameGeometry().topLeft();
    // Sent before the button message, so the video area knows which view was clicked before it
    // gets the press.
    Click(kViewClick);
    // The frame around the picture only selects.
    if (OnPicture(point)) SendMessage(area_, {WM_LBUTTONDOWN, flags, ScreenParam(point), {}});
  } else if (event->button() == Qt::RightButton) {
    m_bMiddleDrag = 0;
    Click(kViewClick);
    const std::unique_ptr<QMenu> menu = ContextMenu(point);
    menu->exec(point);
  } else if (event->button() == Qt::MiddleButton) {
    m_bMiddleDrag = 1;
    // The wparam tells the stage of the pan: 1 at the press, 0x10001 for each move, 0 at the
    // release.
    PostMessage(area_, {WM_ZOOM_POINT, 1, ScreenParam(point), {}});
  }
}

void CDlgPaneView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Click(kViewDoubleClick);
}

void CDlgPaneView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint point = event->globalPosition().toPoint();
  // With the window at (1000, 700) and a press at (1040, 730), the offset is (40, 30); a move to
  // (1100, 760) then puts the corner at (1060, 730).
  if (m_bFloating && (event->buttons() & Qt::LeftButton)) move(point - dragOffset_);
  // A pan goes on even when the pointer leaves the picture; ordinary moves are passed on only over
  // it.
  if (m_bMiddleDrag)
    PostMessage(area_, {WM_ZOOM_POINT, 0x10001, ScreenParam(point), {}});
  else if (OnPicture(point))
    PostMessage(area_, {WM_MOUSEMOVE, MouseFlags(event->buttons(), event->modifiers()), ScreenParam(point), {}});
}

void CDlgPaneView::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint point = event->globalPosition().toPoint();
  if (event->button() == Qt::LeftButton) {
    if (OnPicture(point))
      PostMessage(area_, {WM_LBUTTONUP, MouseFlags(event->buttons(), event->modifiers()), ScreenParam(point), {}});
  } else if (event->button() == Qt::MiddleButton && m_bMiddleDrag) {
    m_bMiddleDrag = 0;
    PostMessage(area_, {WM_ZOOM_POINT, 0, 0, {}});
  }
}

void CDlgPaneView::wheelEvent(QWheelEvent* event) {
  const QPoint point = event->globalPosition().toPoint();
  // The signed turn is kept as 16 bits in the high half of the wparam, so the receiver must read
  // it back as signed: -120 becomes 0xFF88.
  const auto delta = static_cast<std::uint16_t>(std::clamp(event->angleDelta().y(), -32768, 32767));
  const std::uintptr_t keys = MouseFlags(event->buttons(), event->modifiers());
  PostMessage(area_, {WM_MOUSEWHEEL, std::uintptr_t{delta} << 16 | keys, ScreenParam(point), {}});
  event->accept();
}

bool CDlgPaneView::event(QEvent* event) {
  // Activating the floating window activates the main window: keys and menus stay there.
  if (m_bFloating && event->type() == QEvent::WindowActivate && home_) home_->window()->activateWindow();
  return QWidget::event(event);
}
