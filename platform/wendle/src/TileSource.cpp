/*
 * Turns INI sections, the host's type list and coordinate texts into checked values, and builds
 * the URL of a tile. Load fills the map of sources that For copies from, so it has to run first; a
 * type without a usable URL still gets a source, only an offline one. MapTypeList::Parse yields
 * the key that TileUrl can put into the template.
 */
#include "TileSource.h"

#include <QCryptographicHash>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/Trace.h"
#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Ini.h"

namespace wendle {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && compat::AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::optional<int> ParseInt(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12x" stops short of the end, and a value too big for int
  // sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void ReplaceAll(std::string* text, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that holds the placeholder
  // itself cannot loop.
  for (std::size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + with.size())) {
    text->replace(at, what.size(), with);
  }
}

}  // namespace

bool TileSource::IsFile() const { return StartsWithNoCase(url, "file:"); }

std::string TileSource::DisplayName() const { return name.empty() ? std::to_string(type) : name; }

std::string TileSource::UrlHash() const {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Sha256);
  return digest.toHex().left(16).toStdString();
}

QUrl TileSource::TileUrl(const TileId& tile, const std::string& key) const {
  std::string text = url;
  ReplaceAll(&text, "{z}", std::to_string(tile.z));
  ReplaceAll(&text, "{x}", std::to_string(tile.x));
  ReplaceAll(&text, "{y}", std::to_string(tile.y));
  // Goes last and percent-encoded, so a key with braces, & or / adds neither a placeholder nor a
  // URL part.
  ReplaceAll(&text, "{key}", QUrl::toPercentEncoding(QString::fromStdString(key)).toStdString());
  return QUrl(QString::fromStdString(text));
}

void TileSources::Load(const std::string& iniPath) {
  types_.clear();
  compat::IniFile ini;
  ini.Load(iniPath);
  for (const std::string& section : ini.Sections()) {
    if (!StartsWithNoCase(section, "TYPE_")) continue;
    const std::optional<int> type = ParseInt(std::string_view(section).substr(5));
    // TYPE_1 and type_01 are the same type here; the first section met wins.
    if (!type || types_.count(*type)) continue;
    TileSource source;
    source.type = *type;
    source.name = ini.GetString(section, "NAME", "");
    source.url = ini.GetString(section, "URL", "");
    source.maxZoom = std::clamp(ini.GetInt(section, "MAXZOOM", 19), 1, kMaxZoomLimit);
    source.attribution = ini.GetString(section, "ATTRIBUTION", "");
    // An unusable scheme costs the type only its URL; name and zoom limit remain.
    if (!source.url.empty() && !source.IsFile() && !StartsWithNoCase(source.url, "http:") &&
        !StartsWithNoCase(source.url, "https:")) {
      DebugTrace("wendle: map type %d: URL scheme not file, http or https; drawn offline", *type);
      source.url.clear();
    }
    types_[*type] = source;
  }
}

TileSource TileSources::For(int type) const {
  const auto it = types_.find(type);
  if (it != types_.end()) return it->second;
  TileSource none;
  none.type = type;
  return none;
}

std::optional<MapTypeList> MapTypeList::Parse(std::string_view text) {
  MapTypeList list;
  constexpr std::string_view kKeys = "&keys=";
  std::string_view types = text;
  if (const std::size_t at = text.find(kKeys); at != std::string_view::npos) {
    types = text.substr(0, at);
    list.key = std::string(text.substr(at + kKeys.size()));
  }
  while (!types.empty()) {
    const std::size_t comma = types.find(',');
    const std::optional<int> type = ParseInt(types.substr(0, comma));
    // Entries that are no number and repeats are skipped: "1,x,1,2" gives 1 and 2, in the host's
    // order.
    if (type && std::find(list.types.begin(), list.types.end(), *type) == list.types.end()) {
      list.types.push_back(*type);
    }
    // Without the npos case comma + 1 would wrap to 0 and the loop would read the same text for
    // ever.
    types = comma == std::string_view::npos ? std::string_view() : types.substr(comma + 1);
  }
  if (list.types.empty()) return std::nullopt;
  return list;
}

std::optional<double> ParseCoordinate(const char16_t* text, double limit) {
  if (!text) return std::nullopt;
  const std::string utf8 = compat::Utf16ToUtf8(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(utf8.data(), utf8.data() + utf8.size(), value);
  if (utf8.empty() || ec != std::errc() || end != utf8.data() + utf8.size()) return std::nullopt;
  // from_chars also reads nan and inf. A NaN compares false with the limit, so isfinite has to
  // catch it.
  if (!std::isfinite(value) || std::fabs(value) > limit) return std::nullopt;
  return value;
}

std::string FormatCoordinate(double value) { return compat::Format("%.07f", value); }

}  // namespace wendle
