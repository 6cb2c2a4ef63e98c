/*
 * Converts between longitude and latitude, fractions of the world square and tile numbers, and
 * picks the spacing of the graticule. The functions share no state; a position goes through
 * Project first, then through TileAt for its tile or is scaled by WorldSize for its pixels.
 */
#include "TileMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wendle {

WorldPoint Project(double longitude, double latitude) {
  const double lat = std::clamp(latitude, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180.0;
  const double x = (longitude + 180.0) / 360.0;
  const double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / std::numbers::pi) / 2.0;
  return {x, std::clamp(y, 0.0, 1.0)};
}

void Unproject(WorldPoint p, double* longitude, double* latitude) {
  *longitude = p.x * 360.0 - 180.0;
  *latitude = std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * p.y))) * 180.0 / std::numbers::pi;
}

double WorldSize(int zoom) { return std::ldexp(double(kTileSize), zoom); }

int WrapTileX(std::int64_t x, int zoom) {
  const std::int64_t n = std::int64_t(1) << zoom;
  // % keeps the sign of x, hence the added n: column -1 at zoom 2 gives -1, then 3.
  return int(((x % n) + n) % n);
}

TileId TileAt(WorldPoint p, int zoom) {
  const double n = std::ldexp(1.0, zoom);
  const auto x = std::int64_t(std::floor(p.x * n));
  const auto y = std::int64_t(std::floor(p.y * n));
  return {zoom, WrapTileX(x, zoom), int(std::clamp<std::int64_t>(y, 0, std::int64_t(n) - 1))};
}

std::uint64_t TileKey(const TileId& t) {
  return (std::uint64_t(t.z) << 56) | (std::uint64_t(std::uint32_t(t.x)) << 28) | std::uint32_t(t.y);
}

double GraticuleStep(double pixelsPerDegree) {
  if (!(pixelsPerDegree > 0) || !std::isfinite(pixelsPerDegree)) return 90.0;
  // The smallest step of at least 100 pixels; the next smaller one of the 1-2-5 series is at most 2.5
  // times smaller, so this one is at most 250 pixels.
  double decade = std::pow(10.0, std::floor(std::log10(100.0 / pixelsPerDegree)));
  // At zoom 15 a degree is about 23302 pixels, so decade starts at 0.001; 1 and 2 give 23 and 47
  // pixels, 5 gives 117, and the step is 0.005.
  for (;;) {
    for (double m : {1.0, 2.0, 5.0}) {
      if (m * decade * pixelsPerDegree >= 100.0 - 1e-9) return m * decade;
    }
    decade *= 10.0;
  }
}

int StepDecimals(double step) { return std::max(0, int(-std::floor(std::log10(step) + 1e-9))); }

}  // namespace wendle
