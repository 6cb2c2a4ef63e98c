/*
 * Lays out, paints and drives a window showing part of a day along a time axis. m_scale holds the
 * visible window and the cursor's second, while m_nCursorX is the pixel derived from them and is
 * worked out again whenever the layout or window changes. Slider messages come through the queue
 * to OnMessage and on to OnSlider; buttons and wheel go to Zoom. Both paths end in OnRangeChanged,
 * where a derived window passes the new range to its data, and in a repaint.
 */
#include "player/WndCurveBase.h"

#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <string>

#include "lumbra/Lumbra.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "shell/Seams.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/Theme.h"

namespace {

constexpr int kSliderStrip = 12;   // the slider's strip under the plot
constexpr int kPickerStrip = 0;    // the side picker is not shown
constexpr int kSliderInset = 1;    // no arrows beside the slider
constexpr int kButtonWidth = 28;
constexpr int kButtonHeight = 21;
// The cursor's thumb is drawn 14 pixels wide, centred on the cursor's column.
constexpr int kThumbHalf = 7;

QString U16(const std::string& path) { return QString::fromStdString(path); }

void SetImages(CCxButton* button, const std::string& folder, const char* name) {
  // The name is completed per state, so "track_plus" gives "track_plus_normal.jpg",
  // "track_plus_focus.jpg" and "track_plus_over.jpg". The strings are named locals because the
  // pointers passed on must stay valid during the call.
  const std::u16string base = U16(folder + name).toStdU16String();
  const std::u16string normal = base + u"_normal.jpg", focus = base + u"_focus.jpg", over = base + u"_over.jpg";
  button->SetImages(normal.c_str(), focus.c_str(), over.c_str());
}

// The slider's images are made with it and are null when the image library could not make them.
void Load(CLumbra* image, const std::string& path) {
  if (image) image->LoadFileA(path.c_str());
}

}  // namespace

// The slider and buttons are child widgets, which Qt deletes with this window. receiver_ is the
// last member, so it is destroyed first, before the members OnMessage works on. Virtual calls made
// in this constructor would not reach a derived class, which therefore has to fetch its first
// range itself.
CWndCurveBase::CWndCurveBase(QWidget* parent)
    : QWidget(parent),
      m_pSlider(new CWndSliderEx(this, kCtlCurveSlider)),
      m_pZoomIn(new CCxButton(this)),
      m_pZoomOut(new CCxButton(this)),
      m_pThumb(std::make_unique<CLumbra>()),
      receiver_([this](Message& message) { return OnMessage(message); }) {
  m_pZoomIn->setObjectName(QString("ctl_%1").arg(kCtlCurveZoomIn));
  m_pZoomOut->setObjectName(QString("ctl_%1").arg(kCtlCurveZoomOut));
  const std::string style = GetThemeFolder();
  SetImages(m_pZoomIn, style, "track_plus");
  SetImages(m_pZoomOut, style, "track_less");
  connect(m_pZoomIn, &QAbstractButton::clicked, this, [this] { ZoomIn(); });
  connect(m_pZoomOut, &QAbstractButton::clicked, this, [this] { ZoomOut(); });

  const std::string theme = GetProgramFolders().app + "Theme/";
  Load(m_pThumb.get(), theme + "curve/time_scale_thumb.png");
  const std::string slider = theme + "slider/";
  Load(m_pSlider->m_pTrackStart, slider + "slider_bk_left.jpg");
  Load(m_pSlider->m_pTrackMiddle, slider + "slider_bk_mid.jpg");
  Load(m_pSlider->m_pTrackEnd, slider + "slider_bk_right.jpg");
  Load(m_pSlider->m_pThumbStart, slider + "slider_thumb_left.png");
  Load(m_pSlider->m_pThumbMiddle, slider + "slider_thumb_mid.png");
  Load(m_pSlider->m_pThumbEnd, slider + "slider_thumb_right.png");
  m_pSlider->m_nMin = 0;
  // The slider counts in seconds of the day, and its position stands for the end of the visible
  // window, not its start.
  m_pSlider->m_nMax = kSecondsPerDay;
  m_pSlider->m_dThumbRatio = 1.0;
  // Directs the slider's click and drag messages to this window's own OnMessage.
  m_pSlider->m_hNotify = Handle();
  m_pSlider->m_nClickMsg = WM_PICKER_CLICK;
  m_pSlider->m_nDragMsg = WM_PICKER_DRAG;

  // Each zoom restarts the timer, so the tip goes half a second after the last one rather than the
  // first.
  m_tipTimer.setSingleShot(true);
  m_tipTimer.setTimerType(Qt::PreciseTimer);
  m_tipTimer.setInterval(kZoomTipMs);
  connect(&m_tipTimer, &QTimer::timeout, this, [this] {
    m_bZoomTip = false;
    update();
  });
  // Without tracking, Qt sends move events only while a button is held, which is all that dragging
  // needs.
  setMouseTracking(false);
  Layout();
}

// Defined here, where CLumbra is a complete type, because the unique_ptr has to delete it.
CWndCurveBase::~CWndCurveBase() { m_tipTimer.stop(); }

void CWndCurveBase::SetLeftMargin(int pixels) {
  m_nLeftMargin = pixels;
  Layout();
}

// Derives every rectangle from the window's size and the left margin, so it has to run after a
// change of either. At a width of 800 with the margin of 100, the plot runs from 100 to 760 and
// leaves 40 pixels for the zoom buttons.
void CWndCurveBase::Layout() {
  const int left = 0, top = 0, right = width(), bottom = height();
  const QFontMetrics metrics(font());
  // The sample mixes Latin and Chinese characters so that the strip is tall enough for both; 14
  // pixels is the least.
  const int h = std::max(14, metrics.size(Qt::TextSingleLine, QString::fromUtf16(u"ABC\u4E2D\u6587")).height());
  m_rcPlot = EdgeRect(left + m_nLeftMargin, top + 4, right - kPickerStrip - 40, bottom - kSliderStrip - 10);
  const int plotBottom = BottomOf(m_rcPlot);
  const int plotRight = RightOf(m_rcPlot);
  m_rcCursorText = EdgeRect(m_rcPlot.left(), top + 4, plotRight, top + 4 + h);
  // The content lies between the cursor text and the axis and shares the plot's columns, so one
  // pixel column means the same second in all of them.
  m_rcContent = EdgeRect(m_rcPlot.left(), top + 4 + h, plotRight, plotBottom - 24);
  m_rcAxis = EdgeRect(m_rcPlot.left(), plotBottom - 24, plotRight, plotBottom + 20);
  const int middle = (m_rcPlot.left() + plotRight) / 2;
  m_rcZoomTip = EdgeRect(middle - 30, top + 14 + h, middle + 30, plotBottom - 34);

  m_pSlider->setGeometry(left + kSliderInset, bottom - kSliderStrip, std::max(0, right - left - 2 * kSliderInset),
                         kSliderStrip - 2);
  // Centres the buttons in the space right of the plot: (40 - 28) / 2 puts them 6 pixels from its
  // edge. The 52 is both heights of 21 plus the gap of 10, and the 31 is one height plus that gap.
  const int buttonX = plotRight + (right - plotRight - kButtonWidth) / 2;
  const int buttonY = m_rcPlot.top() + (m_rcPlot.height() - 52) / 2;
  m_pZoomIn->setGeometry(buttonX, buttonY, kButtonWidth, kButtonHeight);
  m_pZoomOut->setGeometry(buttonX, buttonY + 31, kButtonWidth, kButtonHeight);

  // The axis is painted where it is laid out; conversions hold from here on, before the first paint.
  if (!m_rcAxis.isEmpty()) m_scale.m_rcAxis = RECT{m_rcAxis.left(), m_rcAxis.top(), m_rcAxis.right(), plotBottom + 20};
  // The cursor keeps its second and gets a new pixel, since the axis may have moved or been
  // stretched.
  MoveCursorToTime();
}

// Linear over the axis: with the axis from 100 to 740 and the whole day visible, 43200 gives 100 +
// 0.5 * 640 = 420. A time outside the window gives a pixel outside the axis, so callers must check
// before drawing.
int CWndCurveBase::PixelFromTime(double seconds) const {
  const RECT& axis = m_scale.m_rcAxis;
  const double length = m_scale.m_dEnd - m_scale.m_dStart;
  if (m_scale.m_dStart > m_scale.m_dEnd) return 0;
  // An empty window would divide by zero; the axis' left end is returned instead.
  if (!(length > 0)) return axis.left;
  return PixelOf(axis.left + (seconds - m_scale.m_dStart) / length * (axis.right - axis.left));
}

// The inverse of PixelFromTime: on that same axis a pixel is 135 seconds, so 420 gives 43200. The
// result is not limited to the day.
double CWndCurveBase::TimeFromPixel(int x) const {
  const RECT& axis = m_scale.m_rcAxis;
  if (axis.right - axis.left <= 0) return 0;
  return m_scale.m_dStart + (m_scale.m_dEnd - m_scale.m_dStart) / (axis.right - axis.left) * (x - axis.left);
}

void CWndCurveBase::MoveCursorToTime() { m_nCursorX = PixelFromTime(m_scale.m_nCursorTime); }

// The second is taken as given, without a limit. The text over the cursor stays as it was until
// UpdateCursorText is called.
void CWndCurveBase::SetCursorTime(int seconds) {
  m_scale.m_nCursorTime = seconds;
  MoveCursorToTime();
  update();
}

void CWndCurveBase::UpdateCursorText() {
  m_strCursorText = CursorText(m_scale.m_nCursorTime, QPoint(m_nCursorX, 0));
  update();
}

void CWndCurveBase::ZoomIn() { Zoom(m_scale.m_nLevel - 1); }
void CWndCurveBase::ZoomOut() { Zoom(m_scale.m_nLevel + 1); }

// A level outside the table changes nothing in m_scale, so m_nLevel remains a valid index for the
// lookup below.
void CWndCurveBase::Zoom(int level) {
  if (level >= 0 && level < kTimeScaleLevels) {
    m_scale.m_nLevel = level;
    m_scale.SetZoom(level);
  }
  // Has to follow SetZoom, because the cursor's pixel depends on the new window.
  MoveCursorToTime();
  m_bZoomTip = true;
  m_tipTimer.start();
  // The thumb covers the visible share of the day; a span of 21600 seconds would make it a quarter
  // of the track.
  m_pSlider->SetThumbRatio(double(kTimeScaleLevelTable[m_scale.m_nLevel].span) / kSecondsPerDay);
  m_pSlider->SetPos(std::clamp(PixelOf(m_scale.m_dEnd), m_pSlider->m_nMin, m_pSlider->m_nMax));
  OnRangeChanged(m_scale.m_dStart, m_scale.m_dEnd);
  update();
}

void CWndCurveBase::OnSlider(int control, int position) {
  if (control != kCtlCurveSlider) return;
  // The last hundredth of the track, from 85536 on, counts as the day's end, so midnight can be
  // reached without hitting the final position exactly.
  const double end = position >= 0.99 * kSecondsPerDay ? kSecondsPerDay : position;
  // Scroll takes a difference: moving the end from 43200 to 50400 passes 7200.
  m_scale.Scroll(end - m_scale.m_dEnd);
  MoveCursorToTime();
  OnRangeChanged(m_scale.m_dStart, m_scale.m_dEnd);
  update();
}

// Qt allows widget updates on the UI thread only, so the request travels as a message and
// OnMessage makes the update call.
void CWndCurveBase::PostRepaint() { PostMessage(Handle(), Message{kMsgCurveRepaint, 0, 0, {}}); }

// An override should pass on the messages it does not take, or the slider and PostRepaint stop
// working.
std::intptr_t CWndCurveBase::OnMessage(Message& message) {
  const int control = static_cast<int>(message.wparam);
  const int position = static_cast<int>(message.lparam);
  switch (message.number) {
    case kMsgCurveRepaint:
      update();
      break;
    case WM_PICKER_CLICK:
      if (control == kCtlCurveSlider) {
        OnSlider(control, position);
      } else {
        // A click from any control other than the slider counts as the side picker's.
        OnPickerNotify(position);
      }
      break;
    case WM_PICKER_DRAG:
      OnSlider(control, position);
      break;
    default:
      break;
  }
  return 0;
}

// --- Virtual operations ---

void CWndCurveBase::DrawContent(QPainter* dc, const QRect& content, double, double) {
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setPen(QPen(Qt::black, 1));
  dc->setBrush(Qt::NoBrush);
  dc->drawRoundedRect(content.adjusted(0, 0, -1, -1), 3.5, 3.5);
  dc->restore();
}

void CWndCurveBase::OnRangeChanged(double, double) {}

QString CWndCurveBase::CursorText(int, QPoint) { return m_scale.CursorText(); }

void CWndCurveBase::DrawBackground(QPainter* dc, const QRect& client) {
  const int upper = client.height() * 40 / 100;
  dc->fillRect(QRect(client.left(), client.top(), client.width(), upper), Qt::white);
  // The lower part takes the remaining height, so rounding leaves no gap: a height of 101 splits
  // into 40 and 61.
  GradientFillRect(dc, QRect(client.left(), client.top() + upper, client.width(), client.height() - upper),
                   RGB(255, 255, 255), RGB(232, 232, 232));
}

void CWndCurveBase::OnDoubleClick(int, QPoint) {}

void CWndCurveBase::OnPickerNotify(int) {}

// --- Painting ---

void CWndCurveBase::Render(QPainter* dc) {
  const QRect client = rect();
  dc->save();
  // Later steps paint over earlier ones: background, side lines, axis, content, thumb, cursor text
  // and, on top, the zoom tip.
  DrawBackground(dc, client);

  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setPen(QPen(ToQColor(RGB(127, 127, 127)), 1));
  const int contentBottom = BottomOf(m_rcContent) - 1;
  dc->drawLine(m_rcContent.left(), m_rcContent.top(), m_rcContent.left(), contentBottom);
  dc->drawLine(m_rcContent.right(), m_rcContent.top(), m_rcContent.right(), contentBottom);

  m_scale.Paint(dc, m_rcAxis);
  DrawContent(dc, m_rcContent, m_scale.m_dStart, m_scale.m_dEnd);

  // The thumb hangs from under the cursor-text strip: from the plot's top, its head lay under the text
  // centred over it. It stays within the plot's columns: near the left end its head would reach over the
  // values written beside the plot.
  if (m_nCursorX >= m_rcPlot.left() && m_nCursorX < RightOf(m_rcPlot)) {
    dc->save();
    dc->setClipRect(EdgeRect(m_rcPlot.left(), 0, RightOf(m_rcPlot), height()));
    DrawLumbraImage(dc, m_pThumb.get(),
                    EdgeRect(m_nCursorX - kThumbHalf, m_rcContent.top(), m_nCursorX + kThumbHalf, BottomOf(m_rcPlot)));
    dc->restore();
  }

  if (!m_strCursorText.isEmpty()) {
    // The 160-pixel box is centred on the cursor and then pushed back inside the window. In a
    // width of 800, a cursor at 50 moves it from -30 to 0, and one at 770 from 690 to 640. The
    // text is thus shown even when the cursor's second has been scrolled out of view.
    int boxLeft = m_nCursorX - 80;
    boxLeft -= std::min(0, boxLeft - client.left());
    boxLeft -= std::max(0, boxLeft + 160 - RightOf(client));
    dc->setFont(MessageFont(12, false));
    dc->setPen(ToQColor(RGB(255, 255, 0)));
    dc->drawText(QRect(boxLeft, m_rcCursorText.top(), 160, m_rcCursorText.height()),
                 Qt::AlignHCenter | Qt::AlignBottom, m_strCursorText);
  }

  if (m_bZoomTip) {
    dc->setRenderHint(QPainter::Antialiasing, false);
    dc->setPen(QPen(ToQColor(RGB(202, 202, 202)), 1));
    dc->setBrush(ToQColor(RGB(250, 250, 250)));
    dc->drawRoundedRect(m_rcZoomTip.adjusted(0, 0, -1, -1), 4, 4);
    dc->setFont(MessageFont(12, false));
    dc->setPen(Qt::black);
    dc->drawText(m_rcZoomTip, Qt::AlignCenter, m_scale.LevelName());
  }
  dc->restore();
}

void CWndCurveBase::paintEvent(QPaintEvent*) {
  // An image without width or height is null and cannot be painted on.
  if (width() <= 0 || height() <= 0) return;
  // The pixels start out uninitialised, so DrawBackground and its overrides must cover the whole
  // client area.
  QImage buffer(size(), QImage::Format_RGB32);
  {
    // The inner block ends this painter before the finished image is copied to the window.
    QPainter memory(&buffer);
    Render(&memory);
  }
  QPainter painter(this);
  painter.drawImage(0, 0, buffer);
}

void CWndCurveBase::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout();
}

// --- Mouse ---

void CWndCurveBase::PlaceCursor(QPoint point) {
  if (m_rcPlot.contains(point)) {
    m_nCursorX = point.x();
    // The fraction of a second is dropped, while m_nCursorX keeps the exact pixel so that the
    // cursor stays under the mouse.
    m_scale.m_nCursorTime = std::clamp(static_cast<int>(TimeFromPixel(point.x())), 0, kSecondsPerDay);
  }
  UpdateCursorText();
}

void CWndCurveBase::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  // Set even for a press outside the plot; the cursor then follows once the mouse is dragged into
  // it.
  m_bDragging = true;
  PlaceCursor(event->position().toPoint());
}

void CWndCurveBase::mouseMoveEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  // Outside the plot the move is ignored, and the cursor waits at its last place inside.
  if (m_bDragging && m_rcPlot.contains(point)) PlaceCursor(point);
}

void CWndCurveBase::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  m_bDragging = false;
}

// The double click stands for the second press as well: the cursor goes where it happened.
void CWndCurveBase::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
  const QPoint point = event->position().toPoint();
  m_bDragging = true;
  PlaceCursor(point);
  // PlaceCursor must come first: the content lies within the plot, so m_nCursorTime is by now the
  // clicked second.
  if (m_rcContent.contains(point)) OnDoubleClick(m_scale.m_nCursorTime, point);
}

void CWndCurveBase::wheelEvent(QWheelEvent* event) {
  // Each wheel event moves one level, however large its delta.
  if (event->angleDelta().y() > 0) {
    ZoomIn();
  } else {
    ZoomOut();
  }
}
