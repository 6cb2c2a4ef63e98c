// Small drawing and layout helpers of the skinned windows. A QPainter stands where a device context
// stands. Painting rectangles are Qt's; the pure layout functions take the platform's RECT (right and
// bottom exclusive) as their arithmetic is written for it, and the widget wrappers read and move
// widgets through them. Colours are 24-bit Windows colour values (red in the low byte).
#pragma once

#include <QBrush>
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QStringList>

#include <initializer_list>
#include <map>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Platform.h"

class QAbstractItemView;
class QPainter;
class QWidget;

// --- Colours ---

constexpr COLORREF RGB(int red, int green, int blue) {
  return static_cast<COLORREF>((red & 0xFF) | (green & 0xFF) << 8 | (blue & 0xFF) << 16);
}
// The low 24 bits count; the top byte is ignored.
QColor ToQColor(COLORREF colour);
COLORREF FromQColor(const QColor& colour);

// --- Brushes ---

// Solid brushes by colour, made once and kept until the program ends, so painting never makes
// brushes per paint. Any thread may ask for brushes.
class BrushCache {
 public:
  // The cache, created on first use; null only when it cannot be allocated.
  static BrushCache* GetInstance();
  // Deletes the cache and its brushes (at exit).
  static void Release();

  // The brush of colour & 0xFFFFFF; the reference stays valid until Release.
  const QBrush& GetBrush(COLORREF colour);

 private:
  CMutexLock lock_;
  std::map<COLORREF, QBrush> brushes_;
};

const QBrush& GetCachedBrush(COLORREF colour);

// The start-up object that releases the brush cache at exit; the cache itself comes with the first
// brush.
struct BrushCacheRelease {
  BrushCacheRelease() = default;
  ~BrushCacheRelease() { BrushCache::Release(); }
  BrushCacheRelease(const BrushCacheRelease&) = delete;
  BrushCacheRelease& operator=(const BrushCacheRelease&) = delete;
};

// --- Painting ---

void FillSolidRectCached(QPainter* dc, const QRect& rect, COLORREF colour);
// The window's whole area; nothing for a null window.
void FillClientRect(QPainter* dc, const QWidget* window, COLORREF colour);
// A 1-pixel line from `from` towards `to`; the end pixel is not drawn.
void DrawLine(QPainter* dc, QPoint from, QPoint to, COLORREF colour, Qt::PenStyle style = Qt::SolidLine);
// Row by row from the top colour at the top edge towards the bottom colour at the bottom edge;
// nothing for a null painter or an empty rectangle.
void GradientFillRect(QPainter* dc, const QRect& rect, COLORREF top, COLORREF bottom);

// --- Window shapes and positions ---

// The window's area with 6 x 6 rounded corners: the platform's rounded region of (0, 0, width + 1,
// height + 1), which leaves out its own right and bottom edge, so all four corners of the window round.
QRegion RoundRegion(int width, int height);
// Sets RoundRegion of the window's size as its mask; nothing for a null window.
void SetRoundRegion(QWidget* window);
void ApplyRoundRegion(QWidget* window);

// The platform's hit-test codes.
enum HitTestCode : int {
  HTERROR = -2,
  HTCLIENT = 1,
  HTCAPTION = 2,
  HTLEFT = 10,
  HTRIGHT = 11,
  HTTOP = 12,
  HTTOPLEFT = 13,
  HTTOPRIGHT = 14,
  HTBOTTOM = 15,
  HTBOTTOMLEFT = 16,
  HTBOTTOMRIGHT = 17,
};
// Which border or corner of the rectangle the point lies in for borders borderX wide and borderY
// high (0: none in that direction); HTCLIENT inside them, HTERROR outside the rectangle.
int BorderHitTest(const RECT& window, QPoint point, int borderX, int borderY);
// The same for a widget's rectangle on the screen and a point in screen coordinates.
int BorderHitTest(const QWidget* window, QPoint globalPoint, int borderX, int borderY);

// Where a row of buttons of the given sizes goes, centred in the container's client rectangle and
// `margin` pixels above its bottom: their top-left corners in order, or none when the row does not
// fit (nothing moves then).
std::vector<QPoint> LayoutButtonRow(const RECT& container, const std::vector<QSize>& buttons, int margin);
// Moves the container's child buttons there; nothing when one is null.
void LayoutButtonRow(QWidget* const* buttons, int count, QWidget* container, int margin);
// The row 12 pixels above the container's bottom.
void LayoutButtonRowV(QWidget* container, std::initializer_list<QWidget*> buttons);

// The width at which a control shows each of `texts` whole in its own font, with the control's own
// margins: a label's, a push button's padding and frame, a check or radio box's indicator, a combo
// box's frame and arrow. Widths that the layouts give in pixels grow to it where a language needs more.
int WholeTextWidth(const QWidget* control, const QStringList& texts);
// The same for the texts the control holds: its text, or every item of a combo box.
int WholeTextWidth(const QWidget* control);

// Moves the window to (x, y) in its parent keeping its size, and repaints it.
void MoveWindowKeepSize(int x, int y, QWidget* window);
// The first selected row, or -1 when none is selected (or there is no list).
int ListCtrlGetSelectedItem(const QAbstractItemView* list);
int GetMonitorCount();
