// The small controls of the panes and dialogs: the bitmap seek and volume bar (CStaticProgress), a
// picture with a caption that reports clicks (CWndImg), a painted slider with a proportional thumb
// (CWndPickerSlider) and its skinned form (CWndSliderEx), and a list with a background per row
// (CLXListCtrl). Each is named ctl_<control id>; what they report goes through the message queue to
// their notify window. Mouse positions come from the events. The arithmetic is in pure functions on
// the platform's RECT (right and bottom exclusive). An empty range (maximum equal to minimum) gives a
// ratio of 0 everywhere.
#pragma once

#include <QCursor>
#include <QImage>
#include <QSize>
#include <QTableWidget>
#include <QWidget>

#include <map>
#include <optional>
#include <string>

#include "compat/Platform.h"
#include "shell/MessageQueue.h"

class CLumbra;
class QPainter;

// --- Pure arithmetic ---

// (position - minimum) / (maximum - minimum); 0 for an empty range.
double RangeRatio(int position, int minimum, int maximum);
// The progress bar's position for x in a control from `left` of width `width`: 0 when the width is 0
// or less; x limited to the right edge; truncated and clamped to the range.
int ProgressPosFromX(int x, int left, int width, int minimum, int maximum);
// The left edge of the progress bar's thumb, kept inside the control.
int ProgressThumbX(int clientWidth, double ratio, int thumbWidth);
// Ratios above 0.99 become 0.99, at or below 0.00001 they become 0.01.
double ClampThumbRatio(double ratio);
// The picker's thumb: at least 20 wide (horizontal) or 50 high (vertical).
QSize PickerThumbSize(int vertical, int clientWidth, int clientHeight, double thumbRatio);
// Where the picker's thumb lies in the client rectangle at the position ratio.
RECT PickerThumbRect(int vertical, const RECT& client, double positionRatio, QSize thumb);
// The picker's position for a point: 0 for an empty client extent; the maximum past the far edge or
// when half a thumb from the point reaches it; else truncated and clamped to the range.
int PickerPosFromPoint(int vertical, const RECT& client, QPoint point, QSize thumb, int minimum, int maximum);
// The wheel's target from the position: a step of maximum x 0.02 + 1 away from the user moves down,
// towards the user up; nullopt when the target leaves the range.
std::optional<int> PickerWheelTarget(int position, int minimum, int maximum, bool awayFromUser);

// The control id in a widget's name ctl_<id>; 0 for any other name.
int ControlIdOf(const QWidget* widget);

// --- Controls ---

class CStaticProgress : public QWidget {
 public:
  explicit CStaticProgress(QWidget* parent = nullptr, int controlId = 0);

  // Loads the background and the filled BMP through the image library; a file that does not load
  // leaves a null bitmap, which draws nothing.
  void SetBitmaps(const char16_t* background, const char16_t* filled);

  int m_nMin = 1;
  int m_nMax = 100;
  int m_nPos = 0;
  double m_fRatio = 0;  // taken at each paint
  QImage m_bmpBk;
  QImage m_bmpFill;
  QImage m_bmpThumb;  // set by the owner
  int m_nDragging = 0;
  MsgWindow m_hNotify = nullptr;
  int m_nReleased = 1;
  std::optional<QCursor> m_cursorDrag;  // shown over the control while set

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void FollowX(int x);
};

class CWndImg : public QWidget {
 public:
  explicit CWndImg(QWidget* parent = nullptr, int controlId = 0);

  std::string m_strFile;  // a BMP stretched over the control; black without one
  QString m_strCaption;   // centred, white
  QFont m_font;
  int m_nItem = 0;
  MsgWindow m_hDblClk = nullptr;
  int m_nDblClkMsg = 0;
  MsgWindow m_hClick = nullptr;
  int m_nClickMsg = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class CWndPickerSlider : public QWidget {
 public:
  explicit CWndPickerSlider(QWidget* parent = nullptr, int controlId = 0);

  // Stores the value clamped to the range and repaints when it differs from the position.
  void SetPos(int value);
  void SetThumbRatio(double ratio);
  QSize GetThumbSize() const;

  virtual void DrawBackground(QPainter* dc, int left, int top, int right, int bottom, int vertical);
  virtual void DrawThumb(QPainter* dc, const RECT& thumb, int vertical);

  int m_nVertical = 0;
  int m_nMax = 100;
  int m_nMin = 0;
  int m_nPos = 0;
  int m_nDragging = 0;
  double m_dPosRatio = 0;  // taken at each paint
  double m_dThumbRatio = 1.0;
  MsgWindow m_hNotify = nullptr;
  int m_nClickMsg = 0;
  int m_nDragMsg = 0;
  std::optional<QCursor> m_cursorDrag;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  RECT Client() const;
  // Moves to the point's position; true when it changed.
  bool FollowPoint(QPoint point);
  void Notify(int message);
};

class CWndSliderEx : public CWndPickerSlider {
 public:
  explicit CWndSliderEx(QWidget* parent = nullptr, int controlId = 0);
  ~CWndSliderEx() override;

  void DrawBackground(QPainter* dc, int left, int top, int right, int bottom, int vertical) override;
  void DrawThumb(QPainter* dc, const RECT& thumb, int vertical) override;

  // Made empty with the control; the owner loads them.
  CLumbra* m_pTrackStart = nullptr;
  CLumbra* m_pTrackMiddle = nullptr;
  CLumbra* m_pTrackEnd = nullptr;
  CLumbra* m_pThumbStart = nullptr;
  CLumbra* m_pThumbMiddle = nullptr;
  CLumbra* m_pThumbEnd = nullptr;
};

class CLXListCtrl : public QTableWidget {
 public:
  explicit CLXListCtrl(QWidget* parent = nullptr, int controlId = 0);

  // The row's background from now on (new or replaced); redraws the row and takes the focus.
  void SetItemColor(unsigned row, COLORREF colour);
  std::optional<COLORREF> ItemColor(unsigned row) const;

 private:
  std::map<unsigned, COLORREF> m_mapColor;
};
