/*
 * Turns GPS points into track text and reads sentences back into points. A KML document is the
 * header, then any number of points, then the footer, because the header stops inside the open
 * coordinates element. Speed and course sit in signed 16-bit fields but are treated as unsigned,
 * speed in hundredths of its unit. The functions keep no changing state; refusals are reported by
 * nullopt or false, and Utf16le makes the bytes for the file.
 */
#include "TrackFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "compat/Format.h"

namespace fennick {
namespace {

constexpr double kKnotsPerKmh = 0.539956803455723;
constexpr double kKnotsPerMph = 0.868976241900648;
// One knot is 1.852 km/h, times 100 for the hundredths a point stores.
constexpr double kKmhHundredthsPerKnot = 185.2;

// ddmm.mmmm of a coordinate's magnitude.
double DegreesMinutes(double degrees) {
  // The sign is dropped here; the hemisphere letter carries it. For -33.5 this gives 33 * 100 +
  // 0.5 * 60 = 3330.
  const double a = std::fabs(degrees);
  const double d = std::trunc(a);
  return d * 100 + (a - d) * 60;
}

unsigned Checksum(std::string_view body) {
  unsigned sum = 0;
  // Without the cast a negative char would be sign-extended and set bits above the low eight,
  // which two hex digits cannot match.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return sum;
}

bool ParseNumber(std::string_view text, double& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be consumed, so "12x" fails. from_chars also accepts "inf" and "nan",
  // hence the finite check.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

std::int16_t Unsigned16(double value) {
  // Values are cut to 0..65535 and kept bit for bit in the signed field: 40000 is stored as
  // -25536, and NmeaSentence casts it back. The input must not be NaN, which clamp would let
  // through.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(std::clamp(std::trunc(value), 0.0, 65535.0)));
}

}  // namespace

std::string_view KmlHeader() {
  // The declaration names UTF-16: the file's bytes are UTF-16LE with a byte-order mark.
  static constexpr std::string_view header =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\" "
      "xmlns:kml=\"http://www.opengis.net/kml/2.2\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\r\n"
      "<Document>\r\n"
      "\t<name>GPS</name>\r\n"
      "\t<open>1</open>\r\n"
      "\t<Style id=\"s_ylw-pushpin\">\r\n"
      "\t\t<IconStyle>\r\n"
      "\t\t\t<scale>1.1</scale>\r\n"
      "\t\t\t<Icon>\r\n"
      "\t\t\t\t<href>http://maps.google.com/mapfiles/kml/pushpin/ylw-pushpin.png</href>\r\n"
      "\t\t\t</Icon>\r\n"
      "\t\t\t<hotSpot x=\"20\" y=\"2\" xunits=\"pixels\" yunits=\"pixels\"/>\r\n"
      "\t\t</IconStyle>\r\n"
      "\t\t<LineStyle>\r\n"
      "\t\t\t<color>ff00ff00</color>\r\n"
      "\t\t\t<width>2</width>\r\n"
      "\t\t</LineStyle>\r\n"
      "\t</Style>\r\n"
      "\t<Style id=\"s_ylw-pushpin_hl\">\r\n"
      "\t\t<IconStyle>\r\n"
      "\t\t\t<scale>1.3</scale>\r\n"
      "\t\t\t<Icon>\r\n"
      "\t\t\t\t<href>http://maps.google.com/mapfiles/kml/pushpin/ylw-pushpin.png</href>\r\n"
      "\t\t\t</Icon>\r\n"
      "\t\t\t<hotSpot x=\"20\" y=\"2\" xunits=\"pixels\" yunits=\"pixels\"/>\r\n"
      "\t\t</IconStyle>\r\n"
      "\t\t<LineStyle>\r\n"
      "\t\t\t<color>ff00ff00</color>\r\n"
      "\t\t\t<width>2</width>\t\t</LineStyle>\r\n"
      "\t</Style>\r\n"
      "\t<StyleMap id=\"m_ylw-pushpin\">\r\n"
      "\t\t<Pair>\r\n"
      "\t\t\t<key>normal</key>\r\n"
      "\t\t\t<styleUrl>#s_ylw-pushpin</styleUrl>\r\n"
      "\t\t</Pair>\r\n"
      "\t\t<Pair>\r\n"
      "\t\t\t<key>highlight</key>\r\n"
      "\t\t\t<styleUrl>#s_ylw-pushpin_hl</styleUrl>\r\n"
      "\t\t</Pair>\r\n"
      "\t</StyleMap>\r\n"
      "\t<Placemark>\r\n"
      "\t\t<name>GPS</name>\r\n"
      "\t\t<styleUrl>#m_ylw-pushpin</styleUrl>\r\n"
      "\t\t<LineString>\r\n"
      "\t\t\t<tessellate>1</tessellate>\r\n"
      "\t\t\t<coordinates>\r\n"
      "\t\t\t\t";
  return header;
}

std::string_view KmlFooter() {
  // Starts with a line break because the points run on in one line, then closes what KmlHeader
  // left open, innermost first.
  static constexpr std::string_view footer =
      "\r\n\t\t\t</coordinates>\r\n\t\t</LineString>\r\n\t</Placemark>\r\n</Document>\r\n</kml>\r\n";
  return footer;
}

std::optional<std::string> KmlPoint(const _tagBRINNGPSInfo_S& point) {
  // An empty string means nothing to write and still counts as success, whereas nullopt makes the
  // caller report a failure.
  if (!point.valid) return std::string();
  if (!std::isfinite(point.longitude) || !std::isfinite(point.latitude)) return std::nullopt;
  // KML wants longitude first; the trailing space separates this tuple from the next.
  return compat::Format("%lf,%lf,0 ", point.longitude, point.latitude);
}

std::optional<std::string> NmeaSentence(const _tagBRINNGPSInfo_S& point, std::int64_t time) {
  if (!std::isfinite(point.longitude) || !std::isfinite(point.latitude)) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit into tm, and then no sentence is made.
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  const double speed = static_cast<std::uint16_t>(point.speed) / 100.0;
  // Any unit other than mph is taken as km/h. A stored 5000 is 50.00 km/h, about 27.0 knots.
  const double knots = speed * (point.speedUnit == BRINN_SPEED_MPH ? kKnotsPerMph : kKnotsPerKmh);
  std::string s = "$GPRMC";
  s += compat::Format(",%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  s += point.valid ? ",A" : ",V";
  s += compat::Format(",%.9f,%c", DegreesMinutes(point.latitude), point.latitude >= 0 ? 'N' : 'S');
  s += compat::Format(",%.9f,%c", DegreesMinutes(point.longitude), point.longitude >= 0 ? 'E' : 'W');
  s += compat::Format(",%.1f,%d", knots, int(static_cast<std::uint16_t>(point.course)));
  s += compat::Format(",%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, (tm.tm_year + 1900) % 100);
  s += ",,*";
  // The checksum covers what lies between '$' and '*'. At this point `s` ends with the star, so
  // dropping one character at each end leaves exactly that.
  s += compat::Format("%02X\r\n", Checksum(std::string_view(s).substr(1, s.size() - 2)));
  return s;
}

bool ParseNmeaSentence(std::string_view line, _tagBRINNGPSInfo_S& point) {
  // Text before the first '$' is skipped. `point` stays untouched until every check has passed.
  const std::size_t dollar = line.find('$');
  if (dollar == std::string_view::npos) return false;
  line.remove_prefix(dollar + 1);
  const std::size_t star = line.find('*');
  if (star == std::string_view::npos) return false;
  const std::string_view body = line.substr(0, star);
  std::string_view hex = line.substr(star + 1);
  // Trailing blanks and line ends must go, since the number check below requires the hex digits to
  // reach the end of the text.
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t' || hex.back() == '\r' || hex.back() == '\n'))
    hex.remove_suffix(1);
  unsigned expected = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), expected, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size() || expected != Checksum(body)) return false;

  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t comma = body.find(',', start);
    // Empty fields are kept so that the positions stay fixed: "a,,b" gives three. The views point
    // into `line` and copy nothing.
    fields.push_back(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  double lat = 0, lon = 0, knots = 0, course = 0;
  // Time only has to be present and the date may be empty, as neither is stored in the point.
  // Position, speed and course must be numbers even in a sentence marked V, so one with blank
  // fields is refused.
  if (fields.size() < 10 || fields[0] != "GPRMC" || fields[1].empty() || fields[2].size() != 1 ||
      !ParseNumber(fields[3], lat) || (fields[4] != "N" && fields[4] != "S") || !ParseNumber(fields[5], lon) ||
      (fields[6] != "E" && fields[6] != "W") || !ParseNumber(fields[7], knots) || !ParseNumber(fields[8], course))
    return false;

  // Reverses DegreesMinutes: 3330 gives 33 whole degrees plus 30 / 60, so 33.5.
  const auto degrees = [](double ddmm) {
    const double d = std::trunc(ddmm / 100);
    return d + (ddmm - d * 100) / 60;
  };
  point = _tagBRINNGPSInfo_S{};
  point.valid = fields[2] == "A" ? 1 : 0;
  point.speedUnit = BRINN_SPEED_KMH;
  // 27.0 knots become 5000.4 and are truncated to 5000. As sentences carry one decimal of a knot,
  // a speed written and read back may differ by about 0.1 km/h, and one given in mph returns as
  // km/h.
  point.speed = Unsigned16(knots * kKmhHundredthsPerKnot);
  point.course = Unsigned16(course);
  point.latitude = degrees(lat) * (fields[4] == "S" ? -1 : 1);
  point.longitude = degrees(lon) * (fields[6] == "W" ? -1 : 1);
  return true;
}

std::vector<std::uint8_t> Utf16le(std::string_view ascii) {
  std::vector<std::uint8_t> out;
  out.reserve(ascii.size() * 2);
  for (char c : ascii) {
    // Low byte first, so 'A' becomes 41 00 in hex. The fixed zero is right only for ASCII; each
    // byte of a multi-byte UTF-8 character would turn into a character of its own.
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

}  // namespace fennick
