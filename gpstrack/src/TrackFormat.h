// The text of track files: the KML document around a line string, the NMEA $GPRMC sentence of a
// point, and the sentence read back. Numbers never depend on the process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/BrinnApi.h"

namespace fennick {

// Literals, never destroyed: a save still open when the process ends is closed by the library's exit
// handler, after function-local statics made later than its table would already be gone.
std::string_view KmlHeader();
std::string_view KmlFooter();
// "longitude,latitude,0 "; nothing for a point without a fix; nullopt for a fix that is no number.
std::optional<std::string> KmlPoint(const _tagBRINNGPSInfo_S& point);
// One sentence with its CR LF; nullopt for a position that is no number or a time out of range.
std::optional<std::string> NmeaSentence(const _tagBRINNGPSInfo_S& point, std::int64_t time);
// A $GPRMC sentence with a correct checksum as a point (unit km/h), signed by its hemispheres.
bool ParseNmeaSentence(std::string_view line, _tagBRINNGPSInfo_S& point);

// ASCII text as UTF-16LE bytes.
std::vector<std::uint8_t> Utf16le(std::string_view ascii);
constexpr std::uint8_t kBom[] = {0xFF, 0xFE};

}  // namespace fennick
