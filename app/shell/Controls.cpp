/*
 * Implements hand-painted progress, picture and slider widgets and a table whose rows can have
 * their own background. Free functions convert between positions, ratios, pixels and thumb
 * rectangles, and the widgets use them for painting and for the mouse, so the two agree. User
 * input changes the position, asks for a repaint and posts a message to the window set to be
 * notified, with the control's id read back from its object name. The progress bar posts on
 * release, the picker sliders on press, drag and wheel.
 */
#include "shell/Controls.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QWheelEvent>

#include <algorithm>

#include "lumbra/Lumbra.h"
#include "shell/Messages.h"
#include "ui/CxButton.h"
#include "ui/Theme.h"

// --- Pure arithmetic ---

double RangeRatio(int position, int minimum, int maximum) {
  // An empty range would divide by zero; it counts as ratio 0. Otherwise position 25 in 0 to 100
  // gives 0.25.
  if (maximum == minimum) return 0;
  return static_cast<double>(position - minimum) / (static_cast<double>(maximum) - minimum);
}

namespace {

int ClampToRange(double value, int minimum, int maximum) {
  // The bounds may come in either order, while std::clamp needs the lower one first. Clamping
  // happens on the double, before the cast, because converting a value too large for int is
  // undefined.
  const double low = std::min(minimum, maximum);
  const double high = std::max(minimum, maximum);
  return static_cast<int>(std::clamp(value, low, high));
}

// minimum + offset / extent x (maximum - minimum), truncated and clamped.
int PositionAt(int offset, int extent, int minimum, int maximum) {
  // Subtracted as doubles, since the distance between two ints can exceed an int. The extent must
  // not be 0, which both callers rule out first. Offset 150 of 300 in a range of 0 to 1000 gives
  // 500; a negative offset ends up at the minimum.
  const double span = static_cast<double>(maximum) - minimum;
  const double value = minimum + static_cast<double>(offset) / extent * span;
  return ClampToRange(static_cast<double>(static_cast<long long>(value)), minimum, maximum);
}

void SetControlId(QWidget* widget, int controlId) {
  // Id 0 means the widget gets no name, and ControlIdOf then reports 0 for it.
  if (controlId != 0) widget->setObjectName(QString("ctl_%1").arg(controlId));
}

// A BMP file through the image library; null when it does not load.
QImage LoadBitmap(const char16_t* path) {
  if (!path) return {};
  CLumbra image;
  image.LoadFileW(path);
  // The copy owns its pixels, so it outlives the local image, which is destroyed on return.
  return LumbraImageView(&image).copy();
}

void Post(MsgWindow window, int number, int wparam, int lparam) {
  PostMessage(window, {static_cast<std::uint32_t>(number), static_cast<std::uintptr_t>(wparam), lparam, {}});
}

QRect ToQRect(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

}  // namespace

int ProgressPosFromX(int x, int left, int width, int minimum, int maximum) {
  if (width <= 0) return 0;
  // Only the right side is limited here; an x left of the bar gives a negative offset, which
  // PositionAt clamps. With left 0 and width 200, x 50 in a range of 0 to 100 gives 25.
  x = std::min(x, left + width);
  return PositionAt(x - left, width, minimum, maximum);
}

int ProgressThumbX(int clientWidth, double ratio, int thumbWidth) {
  // Centres the thumb on the position and then pushes it back inside: at ratio 1 in 200 pixels a
  // thumb of 20 would start at 190 and is moved to 180. The right limit is applied last, so a
  // thumb wider than the client starts left of 0.
  int x = static_cast<int>(clientWidth * ratio) - thumbWidth / 2;
  x = std::max(x, 0);
  return std::min(x, clientWidth - thumbWidth);
}

double ClampThumbRatio(double ratio) {
  if (ratio > 0.99) return 0.99;
  // Only ratios of practically zero, or below, are raised to 0.01. One such as 0.005 passes
  // unchanged, and PickerThumbSize then keeps the thumb large enough to grab.
  if (ratio <= 0.00001) return 0.01;
  return ratio;
}

QSize PickerThumbSize(int vertical, int clientWidth, int clientHeight, double thumbRatio) {
  if (vertical) return QSize(clientWidth, std::max(50, static_cast<int>(clientHeight * thumbRatio - 2)));
  // A width of 598 with a ratio of 1/24 gives 24.9 - 2, cut to 22. Smaller results are held at 20,
  // and at 50 for the height of a vertical thumb.
  return QSize(std::max(20, static_cast<int>(clientWidth * thumbRatio - 2)), clientHeight);
}

RECT PickerThumbRect(int vertical, const RECT& client, double positionRatio, QSize thumb) {
  RECT r{};
  if (vertical) {
    r.left = client.left;
    r.right = client.right;
    // A vertical thumb has its top edge at the position, where a horizontal one has its centre. In
    // a height of 200 at ratio 0.9, a thumb of 50 would span 180 to 230 and is moved up to 150 to
    // 200.
    r.top = client.top + static_cast<int>((client.bottom - client.top) * positionRatio);
    r.bottom = r.top + thumb.height();
    if (r.bottom > client.bottom) {
      r.top -= r.bottom - client.bottom;
      r.bottom = client.bottom;
    }
    return r;
  }
  const int centre = client.left + static_cast<int>((client.right - client.left) * positionRatio);
  r.left = centre - thumb.width() / 2;
  r.right = centre + thumb.width() / 2;
  // Moves the thumb without changing its width: at ratio 0 a thumb of 20 spans -10 to 10 and
  // becomes 0 to 20. The check on the right does the same the other way round.
  if (r.left < 0) {
    r.right -= r.left;
    r.left = 0;
  }
  if (r.right > client.right) {
    r.left -= r.right - client.right;
    r.right = client.right;
  }
  const int height = client.bottom - client.top;
  r.top = thumb.height() < height ? client.top + (height - thumb.height()) / 2 : client.top;
  r.bottom = r.top + thumb.height();
  return r;
}

int PickerPosFromPoint(int vertical, const RECT& client, QPoint point, QSize thumb, int minimum, int maximum) {
  const int start = vertical ? client.top : client.left;
  const int end = vertical ? client.bottom : client.right;
  const int at = vertical ? point.y() : point.x();
  const int half = (vertical ? thumb.height() : thumb.width()) / 2;
  if (end - start <= 0) return 0;
  // The maximum is reached as soon as half a thumb beyond the mouse touches the end, since the
  // thumb cannot go further. With 200 pixels, a thumb of 20 and a range of 0 to 100, 190 gives 100
  // while 189 still gives 94.
  if (at > end || at + half >= end) return maximum;
  return PositionAt(at - start, end - start, minimum, maximum);
}

std::optional<int> PickerWheelTarget(int position, int minimum, int maximum, bool awayFromUser) {
  // A step is 2 percent of the maximum plus 1, so it is never 0 for a maximum of 0 or more. With a
  // maximum of 100 it is 3, taking 50 to 47 or 53.
  const double step = maximum * 0.02 + 1;
  const int target = static_cast<int>(awayFromUser ? position - step : position + step);
  // A step that would leave the range is dropped, not shortened: from 99 of 100 a step up gives no
  // target and the position stays at 99.
  if (target < minimum || target > maximum) return std::nullopt;
  return target;
}

int ControlIdOf(const QWidget* widget) {
  const QString name = widget->objectName();
  if (!name.startsWith("ctl_")) return 0;
  // 4 is the length of the prefix. If the rest is not a number, toInt gives 0, the same as for a
  // widget without an id.
  return name.mid(4).toInt();
}

// --- CStaticProgress ---

CStaticProgress::CStaticProgress(QWidget* parent, int controlId) : QWidget(parent) {
  SetControlId(this, controlId);
  // Without tracking, Qt sends moves only while a button is down, and the drag cursor would not
  // appear on hovering.
  setMouseTracking(true);
}

void CStaticProgress::SetBitmaps(const char16_t* background, const char16_t* filled) {
  m_bmpBk = LoadBitmap(background);
  m_bmpFill = LoadBitmap(filled);
  update();
}

void CStaticProgress::paintEvent(QPaintEvent*) {
  // Worked out anew at each paint, so a changed position or range needs no more than an update()
  // to show.
  m_fRatio = RangeRatio(m_nPos, m_nMin, m_nMax);
  const int w = width();
  const int h = height();
  QPainter painter(this);
  if (!m_bmpBk.isNull()) painter.drawImage(rect(), m_bmpBk);
  if (!m_bmpFill.isNull()) {
    // The source is cut by the same ratio as the target, so the filled picture is uncovered and
    // not squeezed. At ratio 0.25 a bitmap 100 wide on a bar of 200 has its first 25 columns drawn
    // over 50 pixels.
    painter.drawImage(QRect(0, 0, static_cast<int>(w * m_fRatio), h), m_bmpFill,
                      QRect(0, 0, static_cast<int>(m_bmpFill.width() * m_fRatio), m_bmpFill.height()));
  }
  if (!m_bmpThumb.isNull()) {
    const int x = ProgressThumbX(w, m_fRatio, m_bmpThumb.width());
    const int y = m_bmpThumb.height() < h ? (h - m_bmpThumb.height()) / 2 : 0;
    // A thumb taller than the bar is cut at the bottom, not scaled; a lower one is centred by the
    // line above.
    const int thumbHeight = std::min(h, m_bmpThumb.height());
    painter.drawImage(QRect(x, y, m_bmpThumb.width(), thumbHeight), m_bmpThumb,
                      QRect(0, 0, m_bmpThumb.width(), thumbHeight));
  }
}

void CStaticProgress::FollowX(int x) {
  const int position = ProgressPosFromX(x, 0, width(), m_nMin, m_nMax);
  if (position == m_nPos) return;
  m_nPos = position;
  update();
}

void CStaticProgress::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  FollowX(static_cast<int>(event->position().x()));
  m_nDragging = 1;
  if (m_cursorDrag) setCursor(*m_cursorDrag);
}

void CStaticProgress::mouseMoveEvent(QMouseEvent* event) {
  if (m_cursorDrag) setCursor(*m_cursorDrag);
  if (m_nDragging) FollowX(static_cast<int>(event->position().x()));
}

void CStaticProgress::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  m_nDragging = 0;
  m_nReleased = 1;
  // The owner hears of the position only here, not during the drag, and also when the position did
  // not change.
  if (m_hNotify) Post(m_hNotify, WM_SLIDER_POS, ControlIdOf(this), m_nPos);
  setCursor(Qt::ArrowCursor);
}

void CStaticProgress::leaveEvent(QEvent* event) {
  // Leaving ends the drag without a message and keeps the position reached so far.
  m_nDragging = 0;
  QWidget::leaveEvent(event);
}

// --- CWndImg ---

CWndImg::CWndImg(QWidget* parent, int controlId) : QWidget(parent), m_font(QApplication::font()) {
  SetControlId(this, controlId);
  m_font.setPixelSize(12);
}

void CWndImg::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (!m_strFile.empty()) {
    // The file is loaded at each paint, so a new path or new contents appear with the next
    // repaint. If it does not load, the black ground stays and the caption is still drawn.
    const QImage picture = LoadBitmap(QString::fromStdString(m_strFile).toStdU16String().c_str());
    if (!picture.isNull()) painter.drawImage(rect(), picture);
  }
  if (!m_strCaption.isEmpty()) {
    painter.setFont(m_font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, m_strCaption);
  }
}

void CWndImg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && m_hClick) {
    Post(m_hClick, m_nClickMsg, m_nItem, 0);
  }
  // The base class ignores the press, so it travels on to the parent widget.
  QWidget::mousePressEvent(event);
}

void CWndImg::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt delivers a normal press before the double click, so a window set for both gets the click
  // message first.
  if (event->button() == Qt::LeftButton && m_hDblClk) {
    Post(m_hDblClk, m_nDblClkMsg, m_nItem, 0);
  }
}

// --- CWndPickerSlider ---

CWndPickerSlider::CWndPickerSlider(QWidget* parent, int controlId) : QWidget(parent) {
  SetControlId(this, controlId);
  setMouseTracking(true);
}

void CWndPickerSlider::SetPos(int value) {
  // Compares the value before clamping, so one beyond the range repaints even when the thumb is
  // already at the end. No message is posted, so an owner may call this while handling one without
  // starting a loop.
  if (value == m_nPos) return;
  m_nPos = ClampToRange(value, m_nMin, m_nMax);
  update();
}

void CWndPickerSlider::SetThumbRatio(double ratio) {
  // Limited before the comparison, so that two ratios with the same limited value cause no
  // repaint.
  ratio = ClampThumbRatio(ratio);
  if (ratio == m_dThumbRatio) return;
  m_dThumbRatio = ratio;
  update();
}

QSize CWndPickerSlider::GetThumbSize() const { return PickerThumbSize(m_nVertical, width(), height(), m_dThumbRatio); }

RECT CWndPickerSlider::Client() const { return RECT{0, 0, width(), height()}; }

void CWndPickerSlider::DrawBackground(QPainter* dc, int left, int top, int right, int bottom, int) {
  if (m_nMax >= m_nMin) dc->fillRect(ToQRect(left, top, right, bottom), ToQColor(0xF2F2F2));
}

void CWndPickerSlider::DrawThumb(QPainter* dc, const RECT& thumb, int vertical) {
  const int corner = vertical ? 6 : 8;
  dc->save();
  dc->setPen(QPen(ToQColor(0xDACAB0), 1));
  // The outline of a one-pixel pen reaches one pixel past a QRect's right and bottom, which is why
  // the rectangle below is made one smaller each way. The radii are half of corner, 3 or 4.
  dc->setBrush(ToQColor(0xE9DAC3));
  dc->drawRoundedRect(ToQRect(thumb.left, thumb.top, thumb.right - 1, thumb.bottom - 1), corner / 2.0,
                      corner / 2.0);
  dc->restore();
}

void CWndPickerSlider::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  // Refreshed before drawing, because the thumb's rectangle is computed from it.
  m_dPosRatio = RangeRatio(m_nPos, m_nMin, m_nMax);
  QPainter painter(this);
  const RECT client = Client();
  DrawBackground(&painter, client.left, client.top, client.right, client.bottom, m_nVertical);
  DrawThumb(&painter, PickerThumbRect(m_nVertical, client, m_dPosRatio, GetThumbSize()), m_nVertical);
}

bool CWndPickerSlider::FollowPoint(QPoint point) {
  const int position = PickerPosFromPoint(m_nVertical, Client(), point, GetThumbSize(), m_nMin, m_nMax);
  if (position == m_nPos) return false;
  m_nPos = ClampToRange(position, m_nMin, m_nMax);
  update();
  return true;
}

void CWndPickerSlider::Notify(int message) {
  // A message number of 0 switches that notification off, so an owner can take clicks without
  // drags or the reverse.
  if (m_hNotify && message) {
    Post(m_hNotify, message, ControlIdOf(this), m_nPos);
  }
}

void CWndPickerSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  if (m_cursorDrag) setCursor(*m_cursorDrag);
  m_nDragging = 1;
  FollowPoint(event->position().toPoint());
  // Posted whether or not FollowPoint moved the thumb, so a press on the current position also
  // reaches the owner.
  Notify(m_nClickMsg);
}

void CWndPickerSlider::mouseMoveEvent(QMouseEvent* event) {
  if (m_cursorDrag) setCursor(*m_cursorDrag);
  if (!m_nDragging) return;
  FollowPoint(event->position().toPoint());
  Notify(m_nDragMsg);
}

void CWndPickerSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  m_nDragging = 0;
  if (m_cursorDrag) setCursor(Qt::ArrowCursor);
}

void CWndPickerSlider::wheelEvent(QWheelEvent* event) {
  const int delta = event->angleDelta().y();
  if (delta == 0) return;
  // A positive delta means the wheel was turned away from the user, which lowers the position.
  const std::optional<int> target = PickerWheelTarget(m_nPos, m_nMin, m_nMax, delta > 0);
  if (!target) return;
  SetPos(*target);
  // A wheel step uses the click message, so the receiver cannot tell it from a press. A refused
  // step returned above and posts nothing.
  Notify(m_nClickMsg);
}

// --- CWndSliderEx ---

CWndSliderEx::CWndSliderEx(QWidget* parent, int controlId)
    : CWndPickerSlider(parent, controlId),
      m_pTrackStart(CLumbra::SCreateImage()),
      m_pTrackMiddle(CLumbra::SCreateImage()),
      m_pTrackEnd(CLumbra::SCreateImage()),
      m_pThumbStart(CLumbra::SCreateImage()),
      m_pThumbMiddle(CLumbra::SCreateImage()),
      m_pThumbEnd(CLumbra::SCreateImage()) {}

CWndSliderEx::~CWndSliderEx() {
  // The slider owns the six images its constructor creates, so whatever replaces one of these
  // pointers must be deletable too.
  for (CLumbra* image : {m_pTrackStart, m_pTrackMiddle, m_pTrackEnd, m_pThumbStart, m_pThumbMiddle, m_pThumbEnd}) {
    delete image;
  }
}

namespace {

// The three parts are drawn together or not at all; one missing picture leaves out the whole track
// or thumb.
bool AllHold(CLumbra* a, CLumbra* b, CLumbra* c) { return a && b && c && a->HasPic() && b->HasPic() && c->HasPic(); }

}  // namespace

void CWndSliderEx::DrawBackground(QPainter* dc, int left, int top, int right, int bottom, int vertical) {
  if (!AllHold(m_pTrackStart, m_pTrackMiddle, m_pTrackEnd)) return;
  if (vertical) {
    DrawLumbraImage(dc, m_pTrackStart, ToQRect(left, top, right, top + 5));
    DrawLumbraImage(dc, m_pTrackMiddle, ToQRect(left, top + 5, right, bottom - 5));
    DrawLumbraImage(dc, m_pTrackEnd, ToQRect(left, bottom - 5, right, bottom));
    return;
  }
  // The end pieces keep 5 pixels each and the middle is stretched between them: for a width of 598
  // it runs from 5 to 593.
  DrawLumbraImage(dc, m_pTrackStart, ToQRect(left, top, left + 5, bottom));
  DrawLumbraImage(dc, m_pTrackMiddle, ToQRect(left + 5, top, right - 5, bottom));
  DrawLumbraImage(dc, m_pTrackEnd, ToQRect(right - 5, top, right, bottom));
}

void CWndSliderEx::DrawThumb(QPainter* dc, const RECT& thumb, int vertical) {
  // A vertical slider gets no thumb here. For a horizontal one the ends take 5 and 6 pixels, so
  // the minimum thumb of 20 leaves 9 for the middle.
  if (vertical || !AllHold(m_pThumbStart, m_pThumbMiddle, m_pThumbEnd)) return;
  DrawLumbraImage(dc, m_pThumbStart, ToQRect(thumb.left, thumb.top, thumb.left + 5, thumb.bottom));
  DrawLumbraImage(dc, m_pThumbMiddle, ToQRect(thumb.left + 5, thumb.top, thumb.right - 6, thumb.bottom));
  DrawLumbraImage(dc, m_pThumbEnd, ToQRect(thumb.right - 6, thumb.top, thumb.right, thumb.bottom));
}

// --- CLXListCtrl ---

namespace {

// The list's per-row background, where the platform's list asked its owner at each item's paint.
class RowColourDelegate : public QStyledItemDelegate {
 public:
  // The list is also the delegate's parent, so Qt deletes the delegate with it and list_ stays
  // valid.
  RowColourDelegate(CLXListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base class fills the background from the model, so it has to run first or it would
    // overwrite the row's colour.
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.row() < 0) return;
    if (const std::optional<COLORREF> colour = list_->ItemColor(static_cast<unsigned>(index.row()))) {
      option->backgroundBrush = ToQColor(*colour);
    }
  }

 private:
  CLXListCtrl* list_;
};

}  // namespace

CLXListCtrl::CLXListCtrl(QWidget* parent, int controlId) : QTableWidget(parent) {
  SetControlId(this, controlId);
  setItemDelegate(new RowColourDelegate(this));
}

void CLXListCtrl::SetItemColor(unsigned row, COLORREF colour) {
  // Stored by row number, not by item: after sorting or inserting, the colour stays with the
  // position. A row that does not exist yet may be coloured in advance.
  m_mapColor[row] = colour;
  const int columns = columnCount();
  if (columns > 0 && row < static_cast<unsigned>(rowCount())) {
    const int r = static_cast<int>(row);
    // The first and last cells' rectangles together cover the row, so just that strip is
    // repainted. It goes to the viewport, because that is where a Qt item view draws its cells.
    viewport()->update(visualRect(model()->index(r, 0)).united(visualRect(model()->index(r, columns - 1))));
  }
  setFocus(Qt::OtherFocusReason);
  update();
}

std::optional<COLORREF> CLXListCtrl::ItemColor(unsigned row) const {
  const auto found = m_mapColor.find(row);
  // No entry means the delegate leaves the background as the base class set it.
  if (found == m_mapColor.end()) return std::nullopt;
  return found->second;
}
