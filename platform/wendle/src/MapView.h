// One map view: a widget that fills the host's parent window and shows a Web-Mercator map of one map
// type, from tiles where the type has a URL and drawn offline (background and graticule) everywhere
// else. Dragged with the left button, zoomed by the wheel about the point under the mouse. A small menu
// button offers the types of the host's list; a pick only tells the host (which restarts).
#pragma once

#include <QPointF>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Overlays.h"
#include "TileMath.h"
#include "TileSource.h"
#include "TileStore.h"
#include "wendle/Wendle.h"

class QToolButton;

namespace wendle {

// Colours of the offline drawing.
inline constexpr QRgb kOfflineBackground = 0xFFEEEBE4;
inline constexpr QRgb kGraticuleLine = 0xFF8C9AB4;
inline constexpr QRgb kGraticuleLabel = 0xFF4E5868;

constexpr int kStartZoom = 15;
constexpr int kMinZoom = 1;

class MapView : public QWidget {
 public:
  struct MenuEntry {
    int type;
    std::string name;
  };

  // Centred on the point at the start zoom. An empty cacheRoot keeps no disk cache.
  MapView(QWidget* parent, const TileSource& source, double longitude, double latitude,
          std::vector<MenuEntry> menu, std::string key, const std::string& cacheRoot,
          TileStore::Limits limits = {});
  ~MapView() override;

  // Fills the parent again.
  void Fit();
  void SetCenter(double longitude, double latitude);
  WorldPoint Center() const { return center_; }
  int Zoom() const { return zoom_; }
  bool LoadComplete() const { return !store_ || !store_->Pending(); }
  void SetMarkerCallback(void* user, MapMarkerCB callback);

  // Vehicles by number; false for a number the view has (or a negative one).
  bool InsertVehicle(int number);
  // Null for a number the view does not have.
  Vehicle* FindVehicle(int number);
  // Repaints after a change of a vehicle; the open bubble follows its vehicle.
  void VehicleChanged(int number);
  // The vehicle's ring; the others lose theirs.
  void SelectVehicle(int number);
  // The bubble of a vehicle's popup (hidden when none is open).
  PopupBubble* Bubble() const { return bubble_; }

  // Tracks by id (the library hands the ids out).
  Track& AddTrack(int id) { return tracks_[id]; }
  Track* FindTrack(int id);
  void RemoveTrack(int id);
  // The track shows to its last point at the next repaint (one for any number of calls before it).
  void DrawTrack(Track& track);

  // Widget pixels and world points, as the view draws them.
  QPointF ToWidget(WorldPoint p) const;
  WorldPoint ToWorld(QPointF widget) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  // World pixel (at the current zoom) of the widget's top-left pixel; whole numbers, so tiles sit on
  // pixel boundaries.
  QPointF Origin() const;
  // The tile squares in view as (unwrapped column, row), nearest to the centre first.
  std::vector<std::pair<std::int64_t, int>> Squares() const;
  void Changed();
  void PaintOffline(QPainter& painter) const;
  void PaintAttribution(QPainter& painter) const;
  void Picked(const MenuEntry& entry);
  ViewTransform Transform() const;
  // The vehicle's point in widget pixels, in the copy of the world nearest to the centre.
  QPointF VehicleAt(const Vehicle& vehicle) const { return ToWidget(vehicle.point); }
  // The vehicle under a click, -1 for none; the last one drawn wins.
  int VehicleUnder(QPointF at) const;
  void ShowPopup(int number);
  void PlaceBubble();

  TileSource source_;
  std::unique_ptr<TileStore> store_;  // null for a type drawn offline
  WorldPoint center_;
  int zoom_;
  bool dragging_ = false;
  QPointF dragFrom_;
  int wheelRest_ = 0;
  QToolButton* menuButton_;
  std::vector<MenuEntry> menu_;
  void* markerUser_ = nullptr;
  MapMarkerCB markerCallback_ = nullptr;
  std::map<int, Vehicle> vehicles_;
  std::map<int, Track> tracks_;
  PopupBubble* bubble_;
  int popupVehicle_ = -1;  // whose popup the bubble shows
};

}  // namespace wendle
