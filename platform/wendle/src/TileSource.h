// Where the tiles of a map type come from (libwendle.ini beside the library, one [TYPE_<n>] section
// per type), the map-type list the host hands over, and the coordinate texts of the calls.
#pragma once

#include <QUrl>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TileMath.h"

namespace wendle {

struct TileSource {
  int type = 0;
  std::string name;
  // Template with {z}, {x}, {y} and {key}; file:, http: or https:. Empty: the type is drawn offline.
  std::string url;
  int maxZoom = 19;
  std::string attribution;

  bool Online() const { return !url.empty(); }
  bool IsFile() const;
  // NAME, or the type number when there is none.
  std::string DisplayName() const;
  // 16 hex digits that stand for the URL template in cache folder names.
  std::string UrlHash() const;
  // The template with the tile and the percent-encoded key put in.
  QUrl TileUrl(const TileId& tile, const std::string& key) const;
};

class TileSources {
 public:
  // A missing file or section leaves the types without URL.
  void Load(const std::string& iniPath);
  TileSource For(int type) const;

 private:
  std::map<int, TileSource> types_;
};

// "0,1,3&keys=<key>": the types the view offers and the service key.
struct MapTypeList {
  std::vector<int> types;
  std::string key;
  // Nothing when the text names no type.
  static std::optional<MapTypeList> Parse(std::string_view text);
};

// A coordinate text: a decimal number in [-limit, limit] and nothing else.
std::optional<double> ParseCoordinate(const char16_t* text, double limit);
// "%.07f" whatever the process locale.
std::string FormatCoordinate(double value);

}  // namespace wendle
