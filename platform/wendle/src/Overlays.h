// What the host puts over the map: vehicles (an arrow turned by its heading, a plain-text label, a ring
// while selected, a popup bubble on a click) and tracks (a line through the points pushed). Points are
// kept projected, so a repaint only scales and shifts them.
#pragma once

#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextDocument>
#include <QWidget>

#include <cstddef>
#include <memory>
#include <vector>

#include "TileMath.h"

namespace wendle {

inline constexpr QRgb kTrackColour = 0xFF1E5AE6;
inline constexpr QRgb kArrowColour = 0xFFD8262E;
inline constexpr QRgb kRingColour = 0xFFFFA000;
inline constexpr int kTrackWidth = 3;
// A click this close to a vehicle's point is a click on the vehicle.
inline constexpr double kVehicleHitRadius = 20;

// Widget pixels of world points at the view's zoom: (x + shift) * world - origin.
struct ViewTransform {
  double world = 0;
  QPointF origin;
  QPointF Map(WorldPoint p, double shift = 0) const {
    return {(p.x + shift) * world - origin.x(), p.y * world - origin.y()};
  }
};

struct Vehicle {
  QString name;
  QString speed;
  QString popupHtml;
  bool placed = false;  // no point until the first update
  WorldPoint point;
  int sector = 0;
  bool selected = false;
};

// The arrow points away from the vehicle's point, so a track that ends there stays visible under it.
void PaintVehicle(QPainter& painter, const Vehicle& vehicle, QPointF at);

class Track {
 public:
  // x is kept continuous from one point to the next (never jumping by a whole world at the antimeridian),
  // so a track that crosses it is one line.
  void Push(WorldPoint p);
  // From now on the track is drawn to its last point.
  void MarkDrawn() { drawn_ = points_.size(); }
  std::size_t size() const { return points_.size(); }
  std::size_t drawn() const { return drawn_; }

  // Draws the drawn points as a polyline clipped to `view`, in each copy of the world that reaches it.
  void Paint(QPainter& painter, const ViewTransform& transform, const QRectF& view) const;

 private:
  std::vector<WorldPoint> points_;
  std::size_t drawn_ = 0;
  double minX_ = 0, maxX_ = 0;
};

// The popup of a vehicle: the host's HTML laid out by Qt's rich text, with no resource loaded from
// anywhere (images, style sheets) and no link followed; it only paints.
class PopupBubble : public QWidget {
 public:
  explicit PopupBubble(QWidget* parent);
  void SetHtml(const QString& html);
  // Bottom centre just above the vehicle's point, kept inside the parent.
  void PlaceAbove(QPointF point);
  QString PlainText() const;
  const QTextDocument& document() const { return *document_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::unique_ptr<QTextDocument> document_;
};

}  // namespace wendle
