// Web-Mercator arithmetic of the map view: points as fractions of the world square, tiles of 256
// pixels, and the spacing of the offline graticule. Everything in 64-bit floating point.
#pragma once

#include <compare>
#include <cstdint>

namespace wendle {

constexpr int kTileSize = 256;
// Where the Mercator square ends: beyond it the projection runs off to infinity.
constexpr double kMaxLatitude = 85.05112878;
// Deeper zooms than any tile service offers; tile numbers then still fit the cache key.
constexpr int kMaxZoomLimit = 24;

// A point of the world square: x from 0 (180° W) to 1 (180° E), y from 0 (north edge) to 1 (south edge).
struct WorldPoint {
  double x = 0;
  double y = 0;
};

// The latitude is clamped to the square; the longitude is taken as it is (-180 gives 0, 180 gives 1).
WorldPoint Project(double longitude, double latitude);
// The inverse; x is not wrapped, so a point east of the antimeridian gives a longitude above 180.
void Unproject(WorldPoint p, double* longitude, double* latitude);

// Width and height of the world in pixels at a zoom.
double WorldSize(int zoom);

struct TileId {
  int z = 0;
  int x = 0;
  int y = 0;
  auto operator<=>(const TileId&) const = default;
};

// Tile columns wrap at the antimeridian: column n is column 0 again.
int WrapTileX(std::int64_t x, int zoom);
// The tile that holds the point: x wrapped, y kept within the square.
TileId TileAt(WorldPoint p, int zoom);
// A key that orders and hashes tiles (zoom up to kMaxZoomLimit).
std::uint64_t TileKey(const TileId& t);

// Graticule step in degrees, 1, 2 or 5 times a power of ten, that puts lines at least 100 and at most
// 250 pixels apart at the given scale.
double GraticuleStep(double pixelsPerDegree);
// Decimals that show every line of a step apart.
int StepDecimals(double step);

}  // namespace wendle
