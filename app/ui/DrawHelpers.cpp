/*
 * Collects the painting, window-shape, layout and text-measuring routines that the skinned widgets
 * share. Fills take their brushes from one process-wide cache, which is created without a lock and
 * then guarded by its own mutex. The layout and hit-test arithmetic works on plain rectangles, and
 * thin overloads feed it from live widgets and apply the result. Most painting and widget routines
 * return quietly on a null argument.
 */
#include "ui/DrawHelpers.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>

namespace {

std::atomic<BrushCache*> g_brushCache{nullptr};

// Pixels left out of the outer rows of a 6 x 6 rounded corner, from the edge inwards.
constexpr int kCornerInsets[] = {2, 1};

}  // namespace

// --- Colours ---

QColor ToQColor(COLORREF colour) { return QColor(colour & 0xFF, colour >> 8 & 0xFF, colour >> 16 & 0xFF); }

// The alpha channel is dropped, as a COLORREF has no place for it.
COLORREF FromQColor(const QColor& colour) { return RGB(colour.red(), colour.green(), colour.blue()); }

// --- Brushes ---

BrushCache* BrushCache::GetInstance() {
  BrushCache* cache = g_brushCache.load();
  if (cache) return cache;
  auto* made = new (std::nothrow) BrushCache();
  if (!made) return nullptr;
  // If another thread stored its cache after the load above, the exchange fails and writes that
  // thread's pointer into `cache`, which is returned below. All callers thus share one instance.
  if (g_brushCache.compare_exchange_strong(cache, made)) return made;
  delete made;  // another thread was first
  return cache;
}

// Swapping in null first makes a second call harmless. References from GetBrush dangle afterwards,
// so no painting may still be using them.
void BrushCache::Release() { delete g_brushCache.exchange(nullptr); }

const QBrush& BrushCache::GetBrush(COLORREF colour) {
  // Without the mask, values that differ only in the top byte would get separate entries for the
  // same colour.
  colour &= 0xFFFFFF;
  CAutoLock guard(&lock_);
  auto found = brushes_.find(colour);
  if (found == brushes_.end()) found = brushes_.emplace(colour, QBrush(ToQColor(colour))).first;
  // The reference is used after the lock is gone. That works because std::map never moves its
  // nodes on insertion and entries are not erased one by one.
  return found->second;
}

const QBrush& GetCachedBrush(COLORREF colour) {
  // A default QBrush has no pattern, so fills paint nothing when the cache cannot be allocated.
  static const QBrush kNone;
  BrushCache* cache = BrushCache::GetInstance();
  return cache ? cache->GetBrush(colour) : kNone;
}

// --- Painting ---

void FillSolidRectCached(QPainter* dc, const QRect& rect, COLORREF colour) {
  if (dc && !rect.isEmpty()) dc->fillRect(rect, GetCachedBrush(colour));
}

void FillClientRect(QPainter* dc, const QWidget* window, COLORREF colour) {
  if (window) FillSolidRectCached(dc, window->rect(), colour);
}

void DrawLine(QPainter* dc, QPoint from, QPoint to, COLORREF colour, Qt::PenStyle style) {
  if (!dc || from == to) return;
  // The platform's lines leave their end pixel out; Qt draws both ends, so the line stops one pixel
  // short along its longer axis.
  const QPoint delta = to - from;
  // At least 1, because equal points have returned already, so the divisions below are defined.
  // From (0, 0) to (10, 4) there are 10 steps and the last pixel is (9, 4), from 3.6 rounded.
  const int steps = std::max(std::abs(delta.x()), std::abs(delta.y()));
  const QPoint last = from + QPoint(qRound(delta.x() * (steps - 1) / double(steps)),
                                    qRound(delta.y() * (steps - 1) / double(steps)));
  dc->save();
  QPen pen(ToQColor(colour), 1, style, Qt::SquareCap);
  // A cosmetic pen stays one pixel wide even when the painter is scaled.
  pen.setCosmetic(true);
  dc->setPen(pen);
  dc->setRenderHint(QPainter::Antialiasing, false);
  // A line of one step has only its start pixel left.
  if (last == from)
    dc->drawPoint(from);
  else
    dc->drawLine(from, last);
  dc->restore();
}

void GradientFillRect(QPainter* dc, const QRect& rect, COLORREF top, COLORREF bottom) {
  if (!dc || rect.isEmpty()) return;
  const int rows = rect.height();
  auto channel = [&](int shift, int row) {
    // The channels are signed so that a falling gradient gives a negative difference.
    const int from = static_cast<int>(top >> shift & 0xFF);
    const int to = static_cast<int>(bottom >> shift & 0xFF);
    // Dividing by the row count starts exactly at the top colour and ends one step short of the
    // bottom one: from 0 to 255 over 10 rows, the last row gets 229.
    return from + (to - from) * row / rows;
  };
  for (int row = 0; row < rows; ++row) {
    const QColor colour(channel(0, row), channel(8, row), channel(16, row));
    dc->fillRect(QRect(rect.left(), rect.top() + row, rect.width(), 1), colour);
  }
}

// --- Window shapes and positions ---

QRegion RoundRegion(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  QRegion region;
  for (int y = 0; y < height; ++y) {
    int inset = 0;
    // The distance to the nearer horizontal edge makes top and bottom mirror each other. In a 10 x
    // 10 window rows 0 and 9 keep 6 pixels, rows 1 and 8 keep 8, and the rest are full.
    const int fromEdge = std::min(y, height - 1 - y);
    if (fromEdge < static_cast<int>(std::size(kCornerInsets))) inset = kCornerInsets[fromEdge];
    // In a very narrow window the inset can use up the whole row, which is then left out.
    if (width - 2 * inset > 0) region += QRect(inset, y, width - 2 * inset, 1);
  }
  return region;
}

void SetRoundRegion(QWidget* window) {
  if (!window) return;
  // The mask is fixed at the current size, so this must be called again after a resize.
  window->setMask(RoundRegion(window->width(), window->height()));
  window->update();
}

void ApplyRoundRegion(QWidget* window) { SetRoundRegion(window); }

int BorderHitTest(const RECT& window, QPoint point, int borderX, int borderY) {
  const int x = point.x(), y = point.y();
  if (x < window.left || x >= window.right || y < window.top || y >= window.bottom) return HTERROR;
  const bool left = borderX > 0 && x - window.left < borderX;
  // The right edge is exclusive: with right = 100 and a border of 3, x from 97 to 99 hits. When a
  // window is so narrow that both borders cover the point, left wins, as top does over bottom.
  const bool right = !left && borderX > 0 && window.right - x <= borderX;
  const bool top = borderY > 0 && y - window.top < borderY;
  const bool bottom = !top && borderY > 0 && window.bottom - y <= borderY;
  if (top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
  if (bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
  return left ? HTLEFT : right ? HTRIGHT : HTCLIENT;
}

int BorderHitTest(const QWidget* window, QPoint globalPoint, int borderX, int borderY) {
  if (!window) return HTERROR;
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  const RECT screen{origin.x(), origin.y(), origin.x() + window->width(), origin.y() + window->height()};
  return BorderHitTest(screen, globalPoint, borderX, borderY);
}

std::vector<QPoint> LayoutButtonRow(const RECT& container, const std::vector<QSize>& buttons, int margin) {
  const std::size_t count = buttons.size();
  const int gap = count == 3 ? 15 : count == 2 ? 30 : 5;
  int row = 0;
  for (const QSize& button : buttons) row += button.width() + gap;
  // `row` counts a gap after the last button too, so one gap is added back. Two buttons of 80 in a
  // width of 300 give row = 220 and offset = 55, placing them at 55 and 165 with 55 left on the
  // right.
  const int offset = (container.right - container.left + gap - row) / 2;
  std::vector<QPoint> places;
  // A row that exactly fills the width counts as not fitting too.
  if (offset <= 0) return places;
  int x = container.left + offset;
  for (const QSize& button : buttons) {
    places.emplace_back(x, container.bottom - margin - button.height());
    x += button.width() + gap;
  }
  return places;
}

void LayoutButtonRow(QWidget* const* buttons, int count, QWidget* container, int margin) {
  if (!buttons || !container || count <= 0) return;
  std::vector<QSize> sizes;
  for (int i = 0; i < count; ++i) {
    // All sizes are collected before the first move, so a null entry leaves every button where it
    // was.
    if (!buttons[i]) return;
    sizes.push_back(buttons[i]->size());
  }
  const RECT client{0, 0, container->width(), container->height()};
  const std::vector<QPoint> places = LayoutButtonRow(client, sizes, margin);
  // Looping over the places rather than the buttons moves nothing when the row did not fit.
  for (std::size_t i = 0; i < places.size(); ++i) buttons[i]->move(places[i]);
}

void LayoutButtonRowV(QWidget* container, std::initializer_list<QWidget*> buttons) {
  LayoutButtonRow(buttons.begin(), static_cast<int>(buttons.size()), container, 12);
}

// --- Widths that follow texts ---

int WholeTextWidth(const QWidget* control, const QStringList& texts) {
  if (!control) return 0;
  const QFontMetrics metrics = control->fontMetrics();
  const QStyle* style = control->style();
  // Buttons underline their mnemonic; labels and box items show an '&' as it is.
  auto widest = [&](int flags) {
    int width = 0;
    for (const QString& text : texts) width = std::max(width, metrics.size(flags, text).width());
    return width;
  };
  if (const auto* box = qobject_cast<const QComboBox*>(control)) {
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = box->isEditable();
    option.frame = box->hasFrame();
    int text = widest(0);
    for (int i = 0; i < box->count(); ++i) {
      if (!box->itemIcon(i).isNull()) {
        // One icon is enough to widen the box, since all items share the same icon size.
        text += box->iconSize().width() + 4;
        break;
      }
    }
    // The label is drawn a pixel in from each side of the edit field.
    return style->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(text + 2, metrics.height()), box).width();
  }
  if (const auto* button = qobject_cast<const QPushButton*>(control)) {
    // The style's own padding and frame, without the least width some styles give every button.
    QStyleOptionButton option;
    option.initFrom(button);
    int width = widest(Qt::TextShowMnemonic) + style->pixelMetric(QStyle::PM_ButtonMargin, &option, button) +
                2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
    if (button->autoDefault() || button->isDefault())
      width += 2 * style->pixelMetric(QStyle::PM_ButtonDefaultIndicator, &option, button);
    if (!button->icon().isNull()) width += button->iconSize().width() + 4;
    return width;
  }
  if (qobject_cast<const QCheckBox*>(control) || qobject_cast<const QRadioButton*>(control)) {
    const bool radio = qobject_cast<const QRadioButton*>(control) != nullptr;
    QStyleOptionButton option;
    option.initFrom(control);
    return style
        ->sizeFromContents(radio ? QStyle::CT_RadioButton : QStyle::CT_CheckBox, &option,
                           QSize(widest(Qt::TextShowMnemonic), metrics.height()), control)
        .width();
  }
  if (const auto* label = qobject_cast<const QLabel*>(control)) {
    const QMargins margins = label->contentsMargins();
    int indent = label->indent();
    // A negative indent means automatic in Qt: half the width of an 'x' for a framed label,
    // otherwise none.
    if (indent < 0) indent = label->frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) / 2 : 0;
    // QLabel treats '&' as a mnemonic only when it has a buddy.
    return widest(label->buddy() ? Qt::TextShowMnemonic : 0) + margins.left() + margins.right() +
           2 * label->margin() + indent;
  }
  // Other controls get the bare text width, without margins.
  return widest(0);
}

int WholeTextWidth(const QWidget* control) {
  QStringList texts;
  if (const auto* box = qobject_cast<const QComboBox*>(control)) {
    for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i));
  } else if (const auto* label = qobject_cast<const QLabel*>(control)) {
    texts.push_back(label->text());
  } else if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
    texts.push_back(button->text());
  }
  // A null control fails every cast above and comes back as 0 from here.
  return WholeTextWidth(control, texts);
}

void MoveWindowKeepSize(int x, int y, QWidget* window) {
  if (!window) return;
  window->move(x, y);
  window->update();
}

int ListCtrlGetSelectedItem(const QAbstractItemView* list) {
  if (!list || !list->selectionModel()) return -1;
  int first = -1;
  for (const QModelIndex& index : list->selectionModel()->selectedIndexes())
    if (first < 0 || index.row() < first) first = index.row();
  return first;
}

int GetMonitorCount() { return static_cast<int>(QGuiApplication::screens().size()); }
