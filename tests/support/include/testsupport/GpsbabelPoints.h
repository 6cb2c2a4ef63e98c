// What gpsbabel makes of the RMC sentences stored in a recording: an independent reading of the
// track that the engine's own must agree with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/RunProgram.h"

namespace testsupport {

struct GpsPoint {
  double lat, lon;
};

// The positions in order; `scratch` is a file the sentences are gathered in for gpsbabel.
inline std::vector<GpsPoint> GpsbabelPoints(const std::string& gpsbabel, const std::string& recording,
                                            const std::string& scratch) {
  std::ifstream in(recording, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string sentences;
  for (std::size_t at = file.find("$GPRMC"); at != std::string::npos; at = file.find("$GPRMC", at + 1)) {
    sentences += file.substr(at, file.find('\n', at) - at) + "\n";
  }
  std::ofstream(scratch) << sentences;
  std::string gpx;
  EXPECT_EQ(RunProgram({gpsbabel, "-t", "-i", "nmea", "-f", scratch, "-o", "gpx", "-F", "-"}, &gpx), 0);
  std::vector<GpsPoint> points;
  auto attribute = [&](std::size_t from, const std::string& name) {
    const std::size_t at = gpx.find(name + "=\"", from) + name.size() + 2;
    return std::stod(gpx.substr(at, gpx.find('"', at) - at));
  };
  for (std::size_t at = gpx.find("<trkpt "); at != std::string::npos; at = gpx.find("<trkpt ", at + 1)) {
    points.push_back({attribute(at, "lat"), attribute(at, "lon")});
  }
  return points;
}

// The latitude and longitude of each row of gpsbabel's unicsv output, in order.
inline std::vector<GpsPoint> UnicsvPoints(const std::string& csv) {
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header;
  for (std::istringstream h(line); std::getline(h, line, ',');) header.push_back(line);
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t lat = column("Latitude"), lon = column("Longitude");
  EXPECT_LT(lat, header.size());
  EXPECT_LT(lon, header.size());
  std::vector<GpsPoint> points;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    for (std::istringstream r(line); std::getline(r, line, ',');) cells.push_back(line);
    if (cells.size() > std::max(lat, lon)) points.push_back({std::stod(cells[lat]), std::stod(cells[lon])});
  }
  return points;
}

}  // namespace testsupport
