// The window every time-of-day display of the track pages stands on: the time axis of one day, a
// scroll slider under it (ctl_2012), zoom-in and zoom-out buttons (ctl_2013, ctl_2014), a cursor the
// user places with the mouse, a short-lived tip with the zoom level, and double-buffered painting.
// Derived windows draw their data through the virtual operations. The slider reports through the
// program's queue; other threads ask for a repaint through it too (PostRepaint), never directly.
#pragma once

#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "player/DrawCurve.h"
#include "shell/MessageQueue.h"

class CCxButton;
class CLumbra;
class CWndSliderEx;

inline constexpr int kCtlCurveSlider = 2012;
inline constexpr int kCtlCurveZoomIn = 2013;
inline constexpr int kCtlCurveZoomOut = 2014;
inline constexpr int kZoomTipMs = 500;
// Taken by every curve window's handle: a repaint (posted from any thread).
inline constexpr std::uint32_t kMsgCurveRepaint = 0x0400 + 1;

class CWndCurveBase : public QWidget {
 public:
  explicit CWndCurveBase(QWidget* parent = nullptr);
  ~CWndCurveBase() override;

  // The window in the program's queue.
  MsgWindow Handle() const { return receiver_.Handle(); }

  // The axis' cursor time; the cursor moves to its pixel.
  void SetCursorTime(int seconds);
  // The cursor text from CursorText of the cursor time; repaints.
  void UpdateCursorText();
  // One zoom level down (in) or up (out). At either end of the table the window stays, but the cursor,
  // the tip, the slider and OnRangeChanged are refreshed.
  void ZoomIn();
  void ZoomOut();
  // A repaint on the UI thread, asked from any thread.
  void PostRepaint();
  // The eight painting steps over the client area.
  void Render(QPainter* dc);

  // Between pixels and seconds of the day on the axis as last laid out or painted.
  int PixelFromTime(double seconds) const;
  double TimeFromPixel(int x) const;

  const CDrawTimeScale& TimeScale() const { return m_scale; }
  int CursorX() const { return m_nCursorX; }
  const QString& CursorTextShown() const { return m_strCursorText; }
  bool ZoomTipVisible() const { return m_bZoomTip; }
  const QTimer& ZoomTipTimer() const { return m_tipTimer; }
  CWndSliderEx* Slider() const { return m_pSlider; }
  QRect PlotRect() const { return m_rcPlot; }
  QRect CursorTextRect() const { return m_rcCursorText; }
  QRect ContentRect() const { return m_rcContent; }
  QRect AxisRect() const { return m_rcAxis; }
  QRect ZoomTipRect() const { return m_rcZoomTip; }
  int LeftMargin() const { return m_nLeftMargin; }

 protected:
  // A 1-pixel black rounded frame around the content.
  virtual void DrawContent(QPainter* dc, const QRect& content, double start, double end);
  virtual void OnRangeChanged(double start, double end);
  // The axis' cursor time as "%02d:%02d:%02d".
  virtual QString CursorText(int seconds, QPoint point);
  // Upper 40 % white, the rest a gradient from white to RGB (232, 232, 232).
  virtual void DrawBackground(QPainter* dc, const QRect& client);
  virtual void OnDoubleClick(int seconds, QPoint point);
  virtual void OnPickerNotify(int position);
  // What a derived window receives through its handle; 0 for what it does not take.
  virtual std::intptr_t OnMessage(Message& message);

  // Sets the left margin and lays out again.
  void SetLeftMargin(int pixels);
  void Layout();

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

  CDrawTimeScale m_scale;

 private:
  void Zoom(int level);
  void OnSlider(int control, int position);
  // The cursor at the point when it lies in the plot; the text refreshed in any case.
  void PlaceCursor(QPoint point);
  void MoveCursorToTime();

  CWndSliderEx* m_pSlider;
  CCxButton* m_pZoomIn;
  CCxButton* m_pZoomOut;
  QRect m_rcPlot, m_rcCursorText, m_rcContent, m_rcAxis, m_rcZoomTip;
  int m_nCursorX = 0;
  bool m_bDragging = false;
  bool m_bZoomTip = false;
  std::unique_ptr<CLumbra> m_pThumb;
  QString m_strCursorText;
  int m_nLeftMargin = 100;
  QTimer m_tipTimer;
  MessageReceiver receiver_;
};
