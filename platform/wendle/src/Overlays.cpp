#include "Overlays.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainterPath>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace wendle {
namespace {

constexpr double kRingRadius = 22;
constexpr int kLabelTop = 26;          // below the point, clear of the arrow and the ring
constexpr double kBubbleGap = 26;      // between the point and the bubble's bottom
constexpr int kBubblePadding = 6;
constexpr double kBubbleMaxWidth = 300;
// Pixels of slack around the view in which segments are still drawn: the pen's half width and its caps.
constexpr double kClipMargin = 4;
// Points closer than this to the last one drawn add nothing visible to a 3-pixel line.
constexpr double kMinStep = 0.5;
// A world narrower than the view repeats; copies beyond this many are not drawn.
constexpr int kMaxWorldCopies = 64;

// Cuts the segment a-b to the rectangle (Liang-Barsky); false when nothing of it lies inside. An end
// inside stays exactly as it was, so consecutive segments still meet.
bool ClipSegment(QPointF& a, QPointF& b, const QRectF& r) {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  double t0 = 0, t1 = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x() - r.left(), r.right() - a.x(), a.y() - r.top(), r.bottom() - a.y()};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  const QPointF from = a;
  if (t1 < 1) b = QPointF(from.x() + t1 * dx, from.y() + t1 * dy);
  if (t0 > 0) a = QPointF(from.x() + t0 * dx, from.y() + t0 * dy);
  return true;
}

// The rich text of a popup: resources are never fetched, neither from files nor from the network. An
// image gets an empty picture: without one, Qt's image handler would read the named file itself.
class SealedDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int type, const QUrl&) override {
    if (type != QTextDocument::ImageResource) return {};
    QImage nothing(1, 1, QImage::Format_ARGB32);
    nothing.fill(Qt::transparent);
    return nothing;
  }
};

}  // namespace

void PaintVehicle(QPainter& painter, const Vehicle& vehicle, QPointF at) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (vehicle.selected) {
    painter.setPen(QPen(QColor(kRingColour), 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(at, kRingRadius, kRingRadius);
  }

  // A dart from 3 to 18 pixels ahead of the point, drawn for north and turned clockwise.
  painter.save();
  painter.translate(at);
  painter.rotate(45.0 * vehicle.sector);
  QPainterPath dart;
  dart.moveTo(0, -18);
  dart.lineTo(8, -3);
  dart.lineTo(0, -7);
  dart.lineTo(-8, -3);
  dart.closeSubpath();
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(kArrowColour));
  painter.drawPath(dart);
  painter.restore();

  // Name and speed as plain text, whatever they hold.
  QStringList lines;
  if (!vehicle.name.isEmpty()) lines << vehicle.name;
  if (!vehicle.speed.isEmpty()) lines << vehicle.speed;
  if (!lines.isEmpty()) {
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    int width = 0;
    for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
    const QRectF box(at.x() - width / 2.0 - 4, at.y() + kLabelTop, width + 8,
                     metrics.height() * lines.size() + 4);
    painter.setPen(QColor(0x60, 0x60, 0x60));
    painter.setBrush(QColor(255, 255, 255, 220));
    painter.drawRoundedRect(box, 3, 3);
    painter.setPen(QColor(0x20, 0x20, 0x20));
    for (int i = 0; i < lines.size(); ++i) {
      painter.drawText(QRectF(box.left(), box.top() + 2 + i * metrics.height(), box.width(), metrics.height()),
                       Qt::AlignCenter | Qt::TextSingleLine, lines[i]);
    }
  }
  painter.restore();
}

void Track::Push(WorldPoint p) {
  if (!points_.empty()) {
    double dx = p.x - points_.back().x;
    p.x = points_.back().x + (dx - std::round(dx));
  }
  minX_ = points_.empty() ? p.x : std::min(minX_, p.x);
  maxX_ = points_.empty() ? p.x : std::max(maxX_, p.x);
  points_.push_back(p);
}

void Track::Paint(QPainter& painter, const ViewTransform& t, const QRectF& view) const {
  if (drawn_ == 0 || t.world <= 0) return;
  const QRectF clip = view.adjusted(-kClipMargin, -kClipMargin, kClipMargin, kClipMargin);
  // The copies of the world (shifted by whole worlds) in which the track's x range meets the view.
  const double first = std::ceil((t.origin.x() + clip.left()) / t.world - maxX_);
  const double last = std::floor((t.origin.x() + clip.right()) / t.world - minX_);
  if (last < first) return;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(kTrackColour), kTrackWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);

  std::vector<QPointF> run;
  run.reserve(std::min<std::size_t>(drawn_, 4096));
  for (double shift = first; shift <= last && shift < first + kMaxWorldCopies; shift += 1) {
    if (drawn_ == 1) {
      const QPointF p = t.Map(points_[0], shift);
      if (clip.contains(p)) painter.drawPoint(p);
      continue;
    }
    QPointF end;  // where the last segment of the run ended, drawn or skipped as too close
    auto flush = [&] {
      if (run.empty()) return;
      if (run.back() != end) run.push_back(end);
      painter.drawPolyline(run.data(), int(run.size()));
      run.clear();
    };
    QPointF a = t.Map(points_[0], shift);
    for (std::size_t i = 1; i < drawn_; ++i) {
      const QPointF b = t.Map(points_[i], shift);
      QPointF ca = a, cb = b;
      a = b;
      if (!ClipSegment(ca, cb, clip)) {
        flush();
        continue;
      }
      if (run.empty() || ca != end) {
        flush();
        run.push_back(ca);
      }
      end = cb;
      const QPointF step = cb - run.back();
      if (std::fabs(step.x()) >= kMinStep || std::fabs(step.y()) >= kMinStep) run.push_back(cb);
    }
    flush();
  }
  painter.restore();
}

PopupBubble::PopupBubble(QWidget* parent) : QWidget(parent), document_(std::make_unique<SealedDocument>()) {
  setObjectName("wendle_popup");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  document_->setDocumentMargin(kBubblePadding);
  document_->setDefaultStyleSheet(".b { font-weight: bold; }");
  QFont font = this->font();
  font.setPixelSize(12);
  document_->setDefaultFont(font);
  hide();
}

void PopupBubble::SetHtml(const QString& html) {
  document_->setHtml(html);
  document_->setTextWidth(-1);
  document_->setTextWidth(std::min(document_->idealWidth() + 1, kBubbleMaxWidth));
  resize(int(std::ceil(document_->size().width())), int(std::ceil(document_->size().height())));
  update();
}

void PopupBubble::PlaceAbove(QPointF point) {
  const QWidget* area = parentWidget();
  int x = int(std::lround(point.x() - width() / 2.0));
  int y = int(std::lround(point.y() - kBubbleGap - height()));
  if (area) {
    x = std::clamp(x, 0, std::max(0, area->width() - width()));
    y = std::clamp(y, 0, std::max(0, area->height() - height()));
  }
  move(x, y);
}

QString PopupBubble::PlainText() const { return document_->toPlainText(); }

void PopupBubble::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(0x70, 0x70, 0x70));
  painter.setBrush(QColor(0xFF, 0xFF, 0xF8));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  document_->drawContents(&painter);
}

}  // namespace wendle
