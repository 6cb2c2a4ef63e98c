/*
 * Checks that the texts in a window can be read whole, by measuring them rather than by looking at
 * pixels. Faults turns the controls in sight into Spots through one helper per kind of control,
 * then tests each spot against its own room, against what its parents show and against its
 * siblings; a spot that fails one of the first two tests skips the later ones. PaintedFaults does
 * the like for widgets that paint their own texts, by running their paint function on a device
 * that records text items instead of drawing. Both measure through Qt's style and font metrics, so
 * results depend on the style and fonts in use.
 */
#include "TextFit.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextDocument>

#include <algorithm>
#include <climits>
#include <map>

namespace textfit {

namespace {

// Where one text shows: its control, the text, the room the control gives it and where it is drawn (both
// in the control's coordinates), and the width and height it needs there.
struct Spot {
  const QWidget* control = nullptr;
  QString text;
  QRect room;
  // ShowsWhole and the neighbour checks use this rectangle, while the test against the room uses
  // only `need`.
  QRect drawn;
  // May be larger than `drawn`: push buttons and tabs add the style's padding here but not to the
  // drawn rectangle.
  QSize need;
};

// Names the control by its chain of parents from the window down, the window included, such as
// "window/group/ctl_5". A widget without an object name stands under its class name. Walking
// upwards means each name is put in front, and the slash is left out for the first one.
std::string Path(const QWidget* control, const QWidget* window) {
  std::string path;
  for (const QWidget* w = control; w; w = w->parentWidget()) {
    QString name = w->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
    path = name.toStdString() + (path.empty() ? "" : "/") + path;
    if (w == window) break;
  }
  return path;
}

// A text placed in `room` by the alignment, at the width and height it needs (wider than the room: from its
// left edge, so the cut shows).
QRect Place(const QRect& room, const QSize& need, Qt::Alignment align) {
  // QRect::right() is left + width - 1, hence the + 1 when aligning right. With a room from x 10,
  // 100 wide, and a text 30 wide, right alignment gives 109 + 1 - 30 = 80 and centring gives 10 +
  // 35 = 45.
  int x = room.left();
  if (need.width() < room.width()) {
    if (align & Qt::AlignRight)
      x = room.right() + 1 - need.width();
    else if (align & Qt::AlignHCenter)
      x = room.left() + (room.width() - need.width()) / 2;
  }
  int y = room.top();
  if (need.height() < room.height()) {
    // An alignment without a vertical flag is centred, so callers that pass only a horizontal one
    // get the middle of the room.
    if (align & Qt::AlignBottom)
      y = room.bottom() + 1 - need.height();
    else if (align & Qt::AlignVCenter || !(align & Qt::AlignTop))
      y = room.top() + (room.height() - need.height()) / 2;
  }
  return QRect(QPoint(x, y), need);
}

// With the default flag an '&' that marks a shortcut takes no width. Controls that draw their text
// literally pass 0, so that an '&' counts as a character.
QSize TextSize(const QWidget* control, const QString& text, int flags = Qt::TextShowMnemonic) {
  return control->fontMetrics().size(flags, text);
}

void AddLabel(const QLabel* label, std::vector<Spot>& spots) {
  if (label->text().isEmpty()) return;
  const QRect contents = label->contentsRect();
  const int margin = label->margin();
  QRect room = contents.adjusted(margin, margin, -margin, -margin);
  const Qt::Alignment align = label->alignment();
  // heightForWidth() answers for the whole label, so the frame and margins are taken off again
  // before comparing with the room. A label 40 high with a room of 36 that wants 52 needs 52 - 4 =
  // 48 and fails. The width needed is set to the room's width, so a wrapped label can fail the
  // room test only by its height.
  if (label->wordWrap()) {
    // Wrapped: the lines it takes at its width must fit its height.
    spots.push_back({label, label->text(), room, room, QSize(room.width(), label->heightForWidth(label->width()) -
                                                                          (label->height() - room.height()))});
    return;
  }
  int indent = label->indent();
  // A negative indent means that QLabel picks its own: half the width of an 'x' if the label has a
  // frame, otherwise none. It is taken off the side the text is aligned to, and a centred text has
  // none.
  if (indent < 0) indent = label->frameWidth() > 0 ? label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 : 0;
  if (align & Qt::AlignRight)
    room.setRight(room.right() - indent);
  else if (!(align & Qt::AlignHCenter))
    room.setLeft(room.left() + indent);
  // Rich text cannot be measured as a string, since its tags would count as characters. Its need
  // comes from the size hint, less the frame, margins and indent that the room already leaves out.
  const bool plain = label->textFormat() == Qt::PlainText ||
                     (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
  // QLabel treats '&' as a shortcut mark only when it has a buddy; without one the character is
  // drawn.
  const QSize need = plain ? TextSize(label, label->text(), label->buddy() ? Qt::TextShowMnemonic : 0)
                           : label->sizeHint() - (label->size() - room.size());
  spots.push_back({label, label->text(), room, Place(room, need, align), need});
}

// Fills the style option by hand because QPushButton::initStyleOption is protected. The default,
// auto-default and flat features are carried over since a style may derive the contents rectangle
// from them.
void AddPushButton(const QPushButton* button, std::vector<Spot>& spots) {
  if (button->text().isEmpty()) return;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  if (button->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
  if (button->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
  if (button->isFlat()) option.features |= QStyleOptionButton::Flat;
  const QStyle* style = button->style();
  const QRect contents = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  // The text with the button's own padding, as its size hint measures it (the margin is the sum of both sides).
  const int padding = style->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
  QSize need = TextSize(button, button->text());
  if (!button->icon().isNull()) need.rwidth() += button->iconSize().width() + 4;
  // The drawn rectangle is taken before the padding is added, so the neighbour checks see only
  // icon and text. The room test is stricter: a text 60 wide with a padding of 8 needs 68 and
  // fails in contents 66 wide.
  const QRect drawn = Place(contents, need, Qt::AlignCenter);
  need.rwidth() += padding;
  spots.push_back({button, button->text(), contents, drawn, need});
}

// Serves check boxes and radio buttons, which differ only in the style element asked for. Room and
// need both start at the left edge of the contents, so the width test amounts to size hint against
// button width: with contents from 20, a width of 100 and a hint of 110, it compares 90 with 80
// and fails.
void AddCheckable(const QAbstractButton* button, std::vector<Spot>& spots) {
  if (button->text().isEmpty()) return;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const bool radio = qobject_cast<const QRadioButton*>(button) != nullptr;
  const QRect contents = button->style()->subElementRect(
      radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &option, button);
  const QSize text = TextSize(button, button->text());
  // The indicator, its spacing and the text: the whole of the size hint.
  const QSize hint = button->sizeHint();
  const QRect room(contents.left(), 0, button->width() - contents.left(), button->height());
  spots.push_back({button, button->text(), room, Place(contents, text, Qt::AlignLeft | Qt::AlignVCenter),
                   QSize(hint.width() - contents.left(), text.height())});
}

// Each item's text, not only the current one: the box shows whichever the user picks.
void AddComboBox(const QComboBox* box, std::vector<Spot>& spots) {
  QStyleOptionComboBox option;
  option.initFrom(box);
  option.editable = box->isEditable();
  option.frame = box->hasFrame();
  option.subControls = QStyle::SC_All;
  const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
  // The label is drawn one pixel in from each side of the field.
  const QRect room = field.adjusted(1, 0, -1, 0);
  // Each item becomes a Spot of its own at the same place, which is why Faults must not compare
  // spots of one control with each other.
  for (int i = 0; i < box->count(); ++i) {
    const QString text = box->itemText(i);
    if (text.isEmpty()) continue;
    QSize need = TextSize(box, text, 0);
    if (!box->itemIcon(i).isNull()) need.rwidth() += box->iconSize().width() + 4;
    spots.push_back({box, text, room, Place(room, need, Qt::AlignLeft | Qt::AlignVCenter), need});
  }
}

void AddLineEdit(const QLineEdit* edit, std::vector<Spot>& spots) {
  // In the other echo modes the edit does not show text() as it stands, so measuring it would say
  // nothing about what is seen.
  if (edit->text().isEmpty() || edit->echoMode() != QLineEdit::Normal) return;
  QStyleOptionFrame option;
  option.initFrom(edit);
  // The contents rectangle is derived from this option, so its rectangle, frame width and state
  // follow the edit itself. Text margins are not part of the style's answer and are removed
  // afterwards.
  option.rect = edit->rect();
  option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  if (edit->isReadOnly()) option.state |= QStyle::State_ReadOnly;
  QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
  room = room.marginsRemoved(edit->textMargins());
  // The edit's own horizontal margin on each side.
  room.adjust(2, 0, -2, 0);
  const QSize need = TextSize(edit, edit->text(), 0);
  spots.push_back({edit, edit->text(), room, Place(room, need, edit->alignment()), need});
}

void AddGroupBox(const QGroupBox* group, std::vector<Spot>& spots) {
  if (group->title().isEmpty()) return;
  QStyleOptionGroupBox option;
  option.initFrom(group);
  option.text = group->title();
  option.lineWidth = 1;
  option.midLineWidth = 0;
  option.textAlignment = group->alignment();
  option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  if (group->isCheckable()) option.subControls |= QStyle::SC_GroupBoxCheckBox;
  if (group->isFlat()) option.features |= QStyleOptionFrame::Flat;
  const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
  const QSize need = TextSize(group, group->title());
  // The title's room is the box's width; the style places it within.
  const QRect room(0, label.top(), group->width(), label.height());
  // The room test alone lets a title pass that starts too far right, but its drawn rectangle
  // starts at the style's label position, so ShowsWhole catches it. In a box 100 wide with the
  // label at 8, a title of 95 fits the room yet ends at x 102, past the last column 99.
  spots.push_back({group, group->title(), room, Place(label, need, Qt::AlignLeft | Qt::AlignVCenter), need});
}

void AddTabs(const QTabBar* bar, std::vector<Spot>& spots) {
  QStyleOptionTab option;
  option.initFrom(bar);
  const int padding = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, bar);
  for (int i = 0; i < bar->count(); ++i) {
    if (!bar->isTabVisible(i) || bar->tabText(i).isEmpty()) continue;
    const QRect tab = bar->tabRect(i);
    QSize need = TextSize(bar, bar->tabText(i));
    if (!bar->tabIcon(i).isNull()) need.rwidth() += bar->iconSize().width() + 4;
    // As with push buttons, the drawn rectangle leaves the padding out and the need includes it.
    // Tabs also share one control, so they are not checked against each other.
    const QRect drawn = Place(tab, need, Qt::AlignCenter);
    need.rwidth() += padding;
    spots.push_back({bar, bar->tabText(i), tab, drawn, need});
  }
}

// The texts of one control in sight.
void AddSpots(const QWidget* control, const QSet<QString>& freeTexts, std::vector<Spot>& spots) {
  // Controls of other kinds add no spot. Their outline may still be checked at the end of Faults,
  // if their object name starts with "ctl_".
  if (const auto* label = qobject_cast<const QLabel*>(control)) {
    AddLabel(label, spots);
  } else if (const auto* button = qobject_cast<const QPushButton*>(control)) {
    AddPushButton(button, spots);
  } else if (qobject_cast<const QCheckBox*>(control) || qobject_cast<const QRadioButton*>(control)) {
    AddCheckable(static_cast<const QAbstractButton*>(control), spots);
  } else if (const auto* box = qobject_cast<const QComboBox*>(control)) {
    AddComboBox(box, spots);
  } else if (const auto* edit = qobject_cast<const QLineEdit*>(control)) {
    // The edit inside a spin box or a date and time picker shows a value of the program's, so it
    // is measured even though it can be edited. It is looked up in `freeTexts` by the picker's
    // name, as the inner edit is not the control that carries the window's naming. Other edits
    // count only when read-only, since a user may type a text of any length.
    const bool picker = qobject_cast<const QAbstractSpinBox*>(edit->parentWidget()) != nullptr;
    const QWidget* named = picker ? edit->parentWidget() : edit;
    if ((picker || edit->isReadOnly()) && !freeTexts.contains(named->objectName())) AddLineEdit(edit, spots);
  } else if (const auto* group = qobject_cast<const QGroupBox*>(control)) {
    AddGroupBox(group, spots);
  } else if (const auto* bar = qobject_cast<const QTabBar*>(control)) {
    AddTabs(bar, spots);
  }
}

// Whether `drawn` (in `control`'s coordinates) shows whole within `window`: inside the control and each
// of its parents, but for a scroll area's view, which may cut it while it is no larger than the view (the
// user scrolls it into sight); the view itself must then show whole.
bool ShowsWhole(const QWidget* control, QRect drawn, const QWidget* window) {
  // On each pass `drawn` is in the coordinates of `w`; after the test it is moved by the position
  // of `w` into those of its parent. The window itself is left to the final test.
  for (const QWidget* w = control; w && w != window; w = w->parentWidget()) {
    if (!w->rect().contains(drawn)) return false;
    drawn.translate(w->pos());
    const QWidget* parent = w->parentWidget();
    const auto* area = parent ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
    if (area && area->viewport() == parent) {
      // A text of 80x16 far down in a view of 200x100 can be scrolled into sight, so from here on
      // the view's rectangle stands in for it. One 240 wide never shows whole at once and fails.
      if (drawn.width() > parent->width() || drawn.height() > parent->height()) return false;
      drawn = parent->rect();
    }
  }
  return window->rect().contains(drawn);
}

// isVisibleTo() asks whether the widget would show if the window did, so the window need not be on
// screen. `window` must be a top-level widget: window() returns the nearest top-level one, so for
// anything else nothing would be in sight. Controls of a dialog nested below the window are left
// out the same way.
bool InSight(const QWidget* w, const QWidget* window) {
  return w->window() == window && w->isVisibleTo(window) && !w->size().isEmpty();
}

}  // namespace

// Collects the spots first and judges them afterwards, because the neighbour checks need the texts
// of all siblings.
std::vector<Fault> Faults(const QWidget* window, const QSet<QString>& freeTexts) {
  std::vector<Spot> spots;
  for (const QWidget* control : window->findChildren<QWidget*>())
    if (InSight(control, window)) AddSpots(control, freeTexts, spots);

  std::vector<Fault> faults;
  auto fault = [&](const Spot& spot, const std::string& why) {
    faults.push_back({Path(spot.control, window), spot.text.toStdString(), why});
  };
  auto size = [](const QSize& s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); };
  // Holds pointers into `spots`, which must not grow or be reordered from here on.
  std::map<const QWidget*, std::vector<const Spot*>> byParent;
  for (const Spot& spot : spots) {
    if (spot.need.width() > spot.room.width() || spot.need.height() > spot.room.height()) {
      fault(spot, "needs " + size(spot.need) + " and has " + size(spot.room.size()));
      continue;
    }
    if (!ShowsWhole(spot.control, spot.drawn, window)) {
      fault(spot, "runs off what its parents show");
      continue;
    }
    // Only texts that passed both tests above get here, so a cut text is reported once and does
    // not cause further faults as a neighbour.
    byParent[spot.control->parentWidget()].push_back(&spot);
  }

  // Within one parent: no sibling lies over a text, and two texts on one line stay a blank apart.
  for (const auto& [parent, list] : byParent) {
    for (const Spot* spot : list) {
      // Siblings' geometry is in the parent's coordinates, so the text is moved there before
      // comparing.
      const QRect drawn(spot->control->mapTo(parent, spot->drawn.topLeft()), spot->drawn.size());
      for (const QObject* object : parent->children()) {
        const auto* other = qobject_cast<const QWidget*>(object);
        // Group boxes are passed over because controls placed inside their frame may be their
        // siblings rather than their children.
        if (!other || other == spot->control || !InSight(other, window) || qobject_cast<const QGroupBox*>(other))
          continue;
        // The sibling's whole geometry counts, not only its text, so an empty part of a control
        // over a text is a fault too.
        if (other->geometry().intersects(drawn))
          fault(*spot, "lies under " + Path(other, window));
      }
      const int blank = std::max(3, spot->control->fontMetrics().horizontalAdvance(QLatin1Char(' ')));
      for (const Spot* next : list) {
        if (next->control == spot->control) continue;
        const QRect nextDrawn(next->control->mapTo(parent, next->drawn.topLeft()), next->drawn.size());
        const bool sameLine = drawn.top() <= nextDrawn.bottom() && nextDrawn.top() <= drawn.bottom();
        // A text ending at x 49 and one starting at 52 have a gap of 2, less than the minimum of
        // 3. Each pair is met from both sides, but the gap is negative from the right-hand one, so
        // the fault is reported once. Overlapping texts give a negative gap as well; the sibling
        // check above reports those, except where the sibling is a group box.
        const int gap = nextDrawn.left() - drawn.right() - 1;
        if (sameLine && gap >= 0 && gap < blank)
          fault(*spot, "runs into \"" + next->text.toStdString() + "\" of " + Path(next->control, window));
      }
    }
  }
  // A control the window has no room for is left out whole, not cut. A group box only frames others,
  // which are measured each on its own, and its title.
  for (const QWidget* control : window->findChildren<QWidget*>()) {
    // Works on the control's outline, not on its text, so it also covers controls that yield no
    // spot, and the fault carries an empty text.
    if (InSight(control, window) && control->objectName().startsWith(QLatin1String("ctl_")) &&
        !qobject_cast<const QGroupBox*>(control) && !ShowsWhole(control, control->rect(), window))
      faults.push_back({Path(control, window), "", "is cut by what its parents show"});
  }
  return faults;
}

namespace {

// A text item painted on a CatchingSurface: its text, the rectangle of its line (its advance by the
// font's ascent and descent) in the surface's coordinates, a blank of its font, and whether the
// painter's clip cut it.
struct Caught {
  QString text;
  QRect rect;
  int blank;
  bool cut;
};

// An engine that paints nothing and keeps every text item that is not wholly clipped away.
class CatchingEngine : public QPaintEngine {
 public:
  // Claiming all features keeps QPainter from emulating transforms itself. Text items then arrive
  // in the painter's logical coordinates, and drawTextItem has to map them.
  CatchingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  Type type() const override { return QPaintEngine::User; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
  // `p` is the start of the baseline, so the line's top is the ascent above it: at (10, 20) with
  // ascent 12, descent 4 and width 50 the rectangle is 50x16 from (10, 8). toAlignedRect() rounds
  // outwards, so a fraction of a pixel counts as a whole one.
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    if (item.text().trimmed().isEmpty()) return;
    const QTransform transform = painter()->combinedTransform();
    const QRect line =
        transform.mapRect(QRectF(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent()))
            .toAlignedRect();
    bool cut = false;
    if (painter()->hasClipping()) {
      // clipRegion() is in logical coordinates too and needs the same transform before it can be
      // compared with the line.
      const QRegion clip = transform.map(painter()->clipRegion());
      if (!clip.intersects(line)) return;
      // Any part of the line outside the clip counts as a cut, even if no ink of the text lies
      // there.
      cut = QRegion(line).subtracted(clip) != QRegion();
    }
    const int blank = std::max(3, QFontMetrics(item.font()).horizontalAdvance(QLatin1Char(' ')));
    caught.push_back({item.text(), line, blank, cut});
  }

  std::vector<Caught> caught;
};

// A paint device with the size and resolution of the widget it stands for, so that fonts given in
// points come out at the same pixel size. Both resolutions are divisors in metric() and must not
// be zero.
class CatchingSurface : public QPaintDevice {
 public:
  CatchingSurface(QSize size, int dpiX, int dpiY) : size_(size), dpiX_(dpiX), dpiY_(dpiY) {}
  ~CatchingSurface() override = default;
  QPaintEngine* paintEngine() const override { return &engine_; }
  const std::vector<Caught>& Texts() const { return engine_.caught; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      // Pixels to millimetres at 25.4 mm an inch, in whole numbers: 960 pixels at 96 dpi give 960
      // * 254 / 960 = 254.
      case PdmWidthMM: return size_.width() * 254 / (10 * dpiX_);
      case PdmHeightMM: return size_.height() * 254 / (10 * dpiY_);
      case PdmNumColors: return INT_MAX;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmPhysicalDpiX: return dpiX_;
      case PdmDpiY:
      case PdmPhysicalDpiY: return dpiY_;
      // One device pixel for each logical one, so the recorded rectangles can be compared with
      // widget coordinates directly.
      case PdmDevicePixelRatio: return 1;
      default: return QPaintDevice::metric(metric);
    }
  }

 private:
  QSize size_;
  int dpiX_, dpiY_;
  // Mutable because paintEngine() is const and yet must hand out an engine that QPainter can
  // change.
  mutable CatchingEngine engine_;
};

}  // namespace

// Gives each widget a fresh surface, so texts are compared only within one widget, never between
// two.
std::vector<Fault> PaintedFaults(const QWidget* window, const std::vector<SelfPainted>& widgets) {
  std::vector<Fault> faults;
  for (const SelfPainted& painted : widgets) {
    const QWidget* owner = painted.widget;
    if (!InSight(owner, window)) continue;
    CatchingSurface surface(owner->size(), owner->logicalDpiX(), owner->logicalDpiY());
    {
      // The inner scope ends the painter before the recorded texts are read and before the surface
      // goes away.
      QPainter painter(&surface);
      painted.paint(&painter);
    }
    auto fault = [&](const Caught& text, const std::string& why) {
      faults.push_back({Path(owner, window), text.text.toStdString(), why});
    };
    std::vector<const Caught*> whole;
    for (const Caught& text : surface.Texts()) {
      if (text.cut)
        fault(text, "is cut by its clip");
      else if (!ShowsWhole(owner, text.rect, window))
        fault(text, "runs off what its widget shows");
      else
        whole.push_back(&text);
    }
    // Each pair is visited once, and only among texts that show whole; cut ones have been reported
    // already.
    for (std::size_t i = 0; i < whole.size(); ++i) {
      for (std::size_t j = i + 1; j < whole.size(); ++j) {
        const Caught& a = *whole[i];
        const Caught& b = *whole[j];
        const bool sameLine = a.rect.top() <= b.rect.bottom() && b.rect.top() <= a.rect.bottom();
        // Whichever text stands on the left, the larger difference is the distance between them:
        // for 10 to 49 and 52 to 80 it is max(3, -70) - 1 = 2. Here the wider blank of the two
        // fonts is the minimum, as one widget may paint in several fonts.
        const int gap = std::max(b.rect.left() - a.rect.right(), a.rect.left() - b.rect.right()) - 1;
        if (a.rect.intersects(b.rect))
          fault(a, "lies over \"" + b.text.toStdString() + "\"");
        else if (sameLine && gap < std::max(a.blank, b.blank))
          fault(a, "runs into \"" + b.text.toStdString() + "\"");
      }
    }
  }
  return faults;
}

// Object names in the form that AddSpots looks up, such as "ctl_1001", so the set can be passed to
// Faults as `freeTexts` to leave these edits unmeasured.
QSet<QString> PathEdits() {
  QSet<QString> names;
  for (int id : {1001, 1002, 1009, 1047, 1073}) names.insert(QStringLiteral("ctl_%1").arg(id));
  return names;
}

// One line for each fault, such as: window/ctl_5 "Name": needs 80x16 and has 60x16. Without faults
// the result is empty.
std::string Describe(const std::vector<Fault>& faults) {
  std::string text;
  for (const Fault& f : faults) text += f.control + " \"" + f.text + "\": " + f.why + "\n";
  return text;
}

}  // namespace textfit
