/*
 * Keeps a centre in world units, where 0 to 1 spans the whole map, and a zoom, and derives the
 * rest from these two. Dragging, the wheel, resizing and SetCenter alter them or the size and then
 * call Changed, which asks the tile store for the squares in view, moves the bubble and schedules
 * a repaint. Painting and hit tests go through the same Origin, so tiles, graticule, tracks and
 * vehicles line up. Squares without a tile show the offline drawing, so a map is visible while
 * loading and without a network.
 */
#include "MapView.h"

#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "compat/CodePage.h"
#include "compat/Format.h"

namespace wendle {
namespace {

// Qt reports wheel turns in eighths of a degree, and a usual notch is 15 degrees, hence 120.
constexpr int kWheelStep = 120;
constexpr int kButtonSize = 28;
constexpr int kMargin = 6;
// More lines than any view can show at 100 pixels apart; a bound for the loops.
constexpr int kMaxLines = 1000;

// Three dark bars, each 2 pixels high, drawn in code so that no image resource is needed.
QIcon MenuIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  for (int y : {3, 7, 11}) p.fillRect(2, y, 12, 2, QColor(0x40, 0x40, 0x40));
  return QIcon(pixmap);
}

// "113.935°E", "22.5°S", "0°"; longitudes are brought into (-180, 180] first.
QString DegreesText(double value, int decimals, char positive, char negative, bool longitude) {
  if (longitude) {
    // 190 becomes -170. 180 first becomes -180, and the next line turns it back to 180, so the
    // antimeridian is labelled as east.
    value -= 360.0 * std::floor((value + 180.0) / 360.0);
    if (value <= -180.0) value += 360.0;
  }
  // A value that would be printed as zero becomes exactly zero and gets no letter: with 2 decimals
  // the limit is 0.005, so -0.001 gives "0.00°" and not "0.00°W".
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
  std::string text = compat::Format("%.*f", decimals, std::fabs(value));
  text += "\xC2\xB0";
  if (value > 0) text += positive;
  if (value < 0) text += negative;
  return QString::fromStdString(text);
}

// Brings x into one world width: 1.25 gives 0.25, and -0.25 gives 0.75.
double Wrap01(double x) { return x - std::floor(x); }

}  // namespace

// Builds the store, the button and the bubble before the first Fit, because Fit places the button
// and reaches the store and the bubble through Changed. The start zoom is limited to what the
// source offers: a maxZoom of 12 starts at 12. The inner max keeps the clamp range valid when
// maxZoom lies below kMinZoom.
MapView::MapView(QWidget* parent, const TileSource& source, double longitude, double latitude,
                 std::vector<MenuEntry> menu, std::string key, const std::string& cacheRoot,
                 TileStore::Limits limits)
    : QWidget(parent),
      source_(source),
      center_(Project(longitude, latitude)),
      zoom_(std::clamp(kStartZoom, kMinZoom, std::max(kMinZoom, source.maxZoom))),
      menu_(std::move(menu)) {
  center_.x = Wrap01(center_.x);
  setObjectName("wendle_map");
  // paintEvent fills the whole rectangle itself, so Qt need not clear it first, which avoids
  // flicker.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::OpenHandCursor);
  // An offline type gets no store. Other methods test store_ for null, and LoadComplete is then
  // true at once.
  if (source_.Online()) {
    store_ = std::make_unique<TileStore>(source_, std::move(key), cacheRoot, limits);
    store_->SetChanged([this] { update(); });
  }

  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName("wendle_map_types");
  menuButton_->setIcon(MenuIcon());
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setCursor(Qt::ArrowCursor);
  auto* popup = new QMenu(menuButton_);
  for (const MenuEntry& entry : menu_) {
    QAction* action = popup->addAction(QString::fromStdString(entry.name));
    action->setCheckable(true);
    action->setChecked(entry.type == source_.type);
    // The entry is captured by value, so the connection does not depend on the loop variable.
    connect(action, &QAction::triggered, this, [this, entry] { Picked(entry); });
  }
  menuButton_->setMenu(popup);
  // Hidden explicitly, so the show() below does not bring the button up with its parent;
  // SetMarkerCallback reveals it once there is a host to tell.
  menuButton_->hide();
  bubble_ = new PopupBubble(this);

  Fit();
  show();
}

MapView::~MapView() = default;

void MapView::Fit() {
  if (parentWidget()) setGeometry(parentWidget()->rect());
  menuButton_->setGeometry(width() - kButtonSize - kMargin, kMargin, kButtonSize, kButtonSize);
  // A hidden parent delays the resize event; loading must not wait for it.
  Changed();
}

void MapView::SetCenter(double longitude, double latitude) {
  center_ = Project(longitude, latitude);
  center_.x = Wrap01(center_.x);
  Changed();
}

// The lookup with [] creates the vehicle with its default fields. It is neither painted nor
// clickable until an update sets placed.
bool MapView::InsertVehicle(int number) {
  if (number < 0 || vehicles_.count(number)) return false;
  vehicles_[number];
  return true;
}

Vehicle* MapView::FindVehicle(int number) {
  const auto it = vehicles_.find(number);
  return it == vehicles_.end() ? nullptr : &it->second;
}

// The number must be one the view has: callers look it up with FindVehicle first, and -1 would
// match the closed state of popupVehicle_. If the popup text has become empty, the open bubble
// closes; otherwise it is laid out anew and then placed, since its position depends on its new
// size.
void MapView::VehicleChanged(int number) {
  if (number == popupVehicle_) {
    const Vehicle& vehicle = vehicles_.at(number);
    if (vehicle.popupHtml.isEmpty()) {
      bubble_->hide();
      popupVehicle_ = -1;
    } else {
      bubble_->SetHtml(vehicle.popupHtml);
      PlaceBubble();
    }
  }
  update();
}

void MapView::SelectVehicle(int number) {
  // One pass sets the ring and clears the others, so at most one vehicle is selected. A number the
  // view lacks would clear them all.
  for (auto& [n, vehicle] : vehicles_) vehicle.selected = n == number;
  update();
}

Track* MapView::FindTrack(int id) {
  const auto it = tracks_.find(id);
  return it == tracks_.end() ? nullptr : &it->second;
}

void MapView::RemoveTrack(int id) {
  if (tracks_.erase(id)) update();
}

void MapView::DrawTrack(Track& track) {
  track.MarkDrawn();
  update();
}

// Walks the map in ascending number, the order in which paintEvent draws, so the last hit is the
// vehicle on top. Squared distances are compared, which saves the square root.
int MapView::VehicleUnder(QPointF at) const {
  int found = -1;
  for (const auto& [n, vehicle] : vehicles_) {
    if (!vehicle.placed) continue;
    const QPointF d = VehicleAt(vehicle) - at;
    if (d.x() * d.x() + d.y() * d.y() <= kVehicleHitRadius * kVehicleHitRadius) found = n;
  }
  return found;
}

void MapView::ShowPopup(int number) {
  // Nothing under the mouse (-1) and a vehicle without popup text both close the bubble.
  const Vehicle* vehicle = number < 0 ? nullptr : FindVehicle(number);
  if (!vehicle || vehicle->popupHtml.isEmpty()) {
    popupVehicle_ = -1;
    bubble_->hide();
    return;
  }
  popupVehicle_ = number;
  bubble_->SetHtml(vehicle->popupHtml);
  PlaceBubble();
  bubble_->show();
  bubble_->raise();
}

void MapView::PlaceBubble() {
  if (popupVehicle_ < 0) return;
  bubble_->PlaceAbove(VehicleAt(vehicles_.at(popupVehicle_)));
}

ViewTransform MapView::Transform() const { return {WorldSize(zoom_), Origin()}; }

void MapView::SetMarkerCallback(void* user, MapMarkerCB callback) {
  markerUser_ = user;
  markerCallback_ = callback;
  menuButton_->setVisible(callback != nullptr);
}

QPointF MapView::Origin() const {
  const double world = WorldSize(zoom_);
  // Rounded down to a whole pixel: a centre at world pixel 1000 in a view 401 wide gives 799.5, so
  // 799. The result is negative where the view reaches past the west or north edge of the world.
  return {std::floor(center_.x * world - width() / 2.0), std::floor(center_.y * world - height() / 2.0)};
}

QPointF MapView::ToWidget(WorldPoint p) const {
  const double world = WorldSize(zoom_);
  const QPointF origin = Origin();
  // The copy of the point nearest to the centre, across the antimeridian.
  double dx = p.x - center_.x;
  // With the centre at 0.98 and the point at 0.01, dx is -0.97; rounding takes off -1 and leaves
  // 0.03, so the point is drawn just east of the centre instead of a world away.
  dx -= std::round(dx);
  return {(center_.x + dx) * world - origin.x(), p.y * world - origin.y()};
}

WorldPoint MapView::ToWorld(QPointF widget) const {
  const double world = WorldSize(zoom_);
  const QPointF origin = Origin();
  // x can fall outside 0 to 1 when the view crosses the antimeridian; wheelEvent wraps it after
  // its own arithmetic.
  return {(origin.x() + widget.x()) / world, (origin.y() + widget.y()) / world};
}

std::vector<std::pair<std::int64_t, int>> MapView::Squares() const {
  std::vector<std::pair<std::int64_t, int>> squares;
  if (width() <= 0 || height() <= 0) return squares;
  const QPointF origin = Origin();
  const std::int64_t n = std::int64_t(1) << zoom_;
  // floor, not a bare cast, which would round towards zero: an origin of -10 has to give column
  // -1. Columns run on past the world's edges because the map repeats sideways, while rows stop at
  // 0 and n - 1.
  const auto x0 = std::int64_t(std::floor(origin.x() / kTileSize));
  // The last visible pixel is at width - 1, so a square that begins exactly at the right edge is
  // not requested.
  const auto x1 = std::int64_t(std::floor((origin.x() + width() - 1) / kTileSize));
  const auto y0 = std::max<std::int64_t>(0, std::int64_t(std::floor(origin.y() / kTileSize)));
  const auto y1 = std::min<std::int64_t>(n - 1, std::int64_t(std::floor((origin.y() + height() - 1) / kTileSize)));
  for (std::int64_t y = y0; y <= y1; ++y) {
    for (std::int64_t x = x0; x <= x1; ++x) squares.emplace_back(x, int(y));
  }
  const double cx = origin.x() + width() / 2.0;
  const double cy = origin.y() + height() / 2.0;
  auto distance = [&](const std::pair<std::int64_t, int>& s) {
    const double dx = (double(s.first) + 0.5) * kTileSize - cx;
    const double dy = (s.second + 0.5) * kTileSize - cy;
    return dx * dx + dy * dy;
  };
  // Stable, so squares equally far from the centre keep their row by row order, and the same view
  // gives the same request order.
  std::stable_sort(squares.begin(), squares.end(),
                   [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
  return squares;
}

// Has to follow each change of centre, zoom or size, or the store keeps loading for the old view
// and the bubble stays behind. If the view is wider than the world, different columns wrap to the
// same tile, and the list then holds it more than once.
void MapView::Changed() {
  if (store_) {
    std::vector<TileId> tiles;
    for (const auto& [x, y] : Squares()) tiles.push_back({zoom_, WrapTileX(x, zoom_), y});
    store_->Show(tiles);
  }
  PlaceBubble();
  update();
}

// Draws from the bottom up: background, tiles, graticule, tracks, vehicles, attribution. The
// offline region starts as the whole widget and loses the square of each tile drawn, so what
// remains is exactly where the graticule belongs.
void MapView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(kOfflineBackground));
  QRegion offline(rect());
  if (store_) {
    const QPointF origin = Origin();
    for (const auto& [x, y] : Squares()) {
      const QImage* tile = store_->Find({zoom_, WrapTileX(x, zoom_), y});
      if (!tile) continue;
      const QPoint at(int(double(x) * kTileSize - origin.x()), int(double(y) * kTileSize - origin.y()));
      painter.drawImage(at, *tile);
      offline -= QRect(at, QSize(kTileSize, kTileSize));
    }
  }
  if (!offline.isEmpty()) {
    // The saved state keeps the clip, font and pen of the offline drawing away from the tracks and
    // vehicles that follow.
    painter.save();
    painter.setClipRegion(offline);
    PaintOffline(painter);
    painter.restore();
  }
  const ViewTransform transform = Transform();
  for (const auto& [id, track] : tracks_) track.Paint(painter, transform, rect());
  for (const auto& [n, vehicle] : vehicles_) {
    if (vehicle.placed) PaintVehicle(painter, vehicle, VehicleAt(vehicle));
  }
  PaintAttribution(painter);
}

void MapView::PaintOffline(QPainter& painter) const {
  const double world = WorldSize(zoom_);
  const QPointF origin = Origin();
  // The world ends at the poles, so lines are limited to its rows. At a low zoom a tall view has
  // plain background above and below.
  const int top = int(std::max(0.0, -origin.y()));
  const int bottom = int(std::min<double>(height(), world - origin.y()));
  if (bottom <= top) return;
  QFont font = painter.font();
  font.setPixelSize(11);
  painter.setFont(font);
  painter.setPen(QColor(kGraticuleLabel));
  const int ascent = QFontMetrics(font).ascent();
  const QColor line(kGraticuleLine);

  // Meridians are evenly spaced at every latitude.
  const double perDegree = world / 360.0;
  const double step = GraticuleStep(perDegree);
  const double west = origin.x() / perDegree - 180.0;
  const double east = (origin.x() + width()) / perDegree - 180.0;
  int lines = 0;
  // Counts whole multiples of the step, so rounding errors do not add up from line to line. With a
  // step of 10 and a west edge of 173, k starts at 18: the first line is 180, and the next, 190,
  // is labelled as 170 west.
  for (double k = std::ceil(west / step); k * step <= east && lines < kMaxLines; k += 1, ++lines) {
    const double longitude = k * step;
    const int x = int(std::floor((longitude + 180.0) * perDegree - origin.x()));
    painter.fillRect(x, top, 1, bottom - top, line);
    painter.drawText(x + 3, top + ascent + 2, DegreesText(longitude, StepDecimals(step), 'E', 'W', true));
  }

  // Parallels spread towards the poles; their step fits the scale at the centre.
  double unused = 0, centerLatitude = 0, north = 0, south = 0;
  Unproject(center_, &unused, &centerLatitude);
  Unproject({0, (origin.y() + top) / world}, &unused, &north);
  Unproject({0, (origin.y() + bottom) / world}, &unused, &south);
  // Mercator stretches latitude by 1 / cos: at 60 degrees a degree is twice as high as at the
  // equator, so the step is chosen for twice the pixels per degree.
  const double latStep = GraticuleStep(perDegree / std::cos(centerLatitude * std::numbers::pi / 180.0));
  lines = 0;
  // Runs from south to north, so lines are drawn from the bottom up. Project gives each its own
  // row, since equal steps of latitude are not equal steps in pixels.
  for (double k = std::ceil(south / latStep); k * latStep <= north && lines < kMaxLines; k += 1, ++lines) {
    const double latitude = k * latStep;
    const int y = int(std::floor(Project(0, latitude).y * world - origin.y()));
    painter.fillRect(0, y, width(), 1, line);
    painter.drawText(3, y - 3, DegreesText(latitude, StepDecimals(latStep), 'N', 'S', false));
  }
}

void MapView::PaintAttribution(QPainter& painter) const {
  // A view without a store shows no tiles and needs no credit. With a store the text stands even
  // before the first tile arrives.
  if (source_.attribution.empty() || !store_) return;
  QFont font = painter.font();
  font.setPixelSize(10);
  painter.setFont(font);
  const QString text = QString::fromStdString(source_.attribution);
  const QFontMetrics metrics(font);
  // The box sits in the bottom right corner, 8 pixels wider and 4 higher than the text, which
  // centring splits evenly between the sides.
  const QRect box(width() - metrics.horizontalAdvance(text) - 8, height() - metrics.height() - 4,
                  metrics.horizontalAdvance(text) + 8, metrics.height() + 4);
  painter.fillRect(box, QColor(255, 255, 255, 190));
  painter.setPen(QColor(0x33, 0x33, 0x33));
  painter.drawText(box, Qt::AlignCenter, text);
}

void MapView::resizeEvent(QResizeEvent*) {
  menuButton_->setGeometry(width() - kButtonSize - kMargin, kMargin, kButtonSize, kButtonSize);
  Changed();
}

void MapView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const int vehicle = VehicleUnder(event->position());
  // Called for a miss as well, so a click on open ground closes the bubble before the drag begins.
  // A press on a vehicle does not start a drag.
  ShowPopup(vehicle);
  if (vehicle >= 0) return;
  dragging_ = true;
  dragFrom_ = event->position();
  setCursor(Qt::ClosedHandCursor);
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return QWidget::mouseMoveEvent(event);
  const QPointF by = event->position() - dragFrom_;
  // Each event moves the map by the distance since the previous one, so the start point has to
  // follow the mouse.
  dragFrom_ = event->position();
  const double world = WorldSize(zoom_);
  // The centre moves against the mouse: in a world 1024 pixels wide, dragging 256 to the right
  // takes 0.25 off x, and 0.1 becomes 0.85 after wrapping. y is held at the edges instead, as the
  // map does not repeat there.
  center_.x = Wrap01(center_.x - by.x() / world);
  center_.y = std::clamp(center_.y - by.y() / world, 0.0, 1.0);
  Changed();
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  dragging_ = false;
  setCursor(Qt::OpenHandCursor);
}

void MapView::wheelEvent(QWheelEvent* event) {
  // Fine-grained wheels and touchpads send parts of a step; they add up.
  wheelRest_ += event->angleDelta().y();
  // Division rounds towards zero, so the rest keeps its sign: 90 and then 60 make 150, which is
  // one step with 30 left over, while -90 waits for more.
  const int steps = wheelRest_ / kWheelStep;
  wheelRest_ -= steps * kWheelStep;
  const int zoom = std::clamp(zoom_ + steps, kMinZoom, std::max(kMinZoom, source_.maxZoom));
  if (zoom == zoom_) return;
  const QPointF at = event->position();
  // Taken with the old zoom; after zoom_ changes, the same pixel would name another place.
  const WorldPoint anchor = ToWorld(at);
  zoom_ = zoom;
  const double world = WorldSize(zoom_);
  // Solves for the centre that puts the anchor back under the mouse. Near the top and bottom edges
  // the clamp on y wins, and the point may slide away.
  center_.x = Wrap01(anchor.x - (at.x() - width() / 2.0) / world);
  center_.y = std::clamp(anchor.y - (at.y() - height() / 2.0) / world, 0.0, 1.0);
  Changed();
}

void MapView::Picked(const MenuEntry& entry) {
  // Called later from the event loop, so a host that frees the view in its callback does not pull the
  // menu from under its own signal.
  QMetaObject::invokeMethod(
      this,
      [this, entry] {
        // Tested when the queued call runs, because the host may have removed its callback since
        // the pick. If the view is destroyed before that, Qt drops the call, as the view is its
        // context object.
        if (!markerCallback_) return;
        double longitude = 0, latitude = 0;
        Unproject(center_, &longitude, &latitude);
        const std::u16string type = compat::Utf8ToUtf16(std::to_string(entry.type));
        const std::u16string name = compat::Utf8ToUtf16(entry.name);
        const std::u16string lon = compat::Utf8ToUtf16(FormatCoordinate(longitude));
        const std::u16string lat = compat::Utf8ToUtf16(FormatCoordinate(latitude));
        // The four texts live until this lambda returns, so a host that needs them longer must
        // copy them. Nothing of the view may be used after this call, since the host can have
        // freed it.
        markerCallback_(markerUser_, type.c_str(), name.c_str(), lon.c_str(), lat.c_str());
      },
      Qt::QueuedConnection);
}

}  // namespace wendle
