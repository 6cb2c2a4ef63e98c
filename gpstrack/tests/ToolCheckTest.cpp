// Independent readers accept the track files we write.
#include <cmath>
#include <sstream>

#include "TrackFixtures.h"
#include "testsupport/GpsbabelPoints.h"

using namespace fennick_test;

namespace {

// Writes one short track as NMEA and as KML and lets other programs read the files. WriteTrack
// makes each file through the exports and closes it before a tool runs. Gpsbabel turns both
// formats into CSV rows, which are compared with the points that have a fix, while xmllint and
// Python check the KML as XML. The last point is one step of KML's six decimals, so rounding it to
// zero or writing an exponent would show.
const std::vector<_tagBRINNGPSInfo_S> kTrack = {
    Point(-22.5, 113.5, 1, 1852, BRINN_SPEED_KMH, 90), Point(-33.856784, -151.215297, 1, 4321),
    Point(51.477928, -0.001545, 0), Point(40.712776, -74.005974, 1, 100, BRINN_SPEED_MPH, 180),
    Point(0.000001, 0.000002, 1)};

std::string WriteTrack(const ScratchDir& dir, int flags, const std::string& name) {
  long h = 0;
  EXPECT_EQ(FENNICK_OpenSave(flags, dir.File16(name).c_str(), &h), 0);
  std::int64_t time = 1709618828;
  // Each point is copied because the export takes a pointer to a non-const point. The time goes up
  // before the call, so the points lie one second apart.
  for (auto p : kTrack) EXPECT_EQ(FENNICK_InputGPSData(h, &p, time += 1), 0);
  EXPECT_EQ(FENNICK_CloseSave(h), 0);
  return dir.File(name);
}

// Latitude and longitude of each row of gpsbabel's unicsv output.
std::vector<std::pair<double, double>> UnicsvPositions(const std::string& csv) {
  std::vector<std::pair<double, double>> rows;
  for (const testsupport::GpsPoint& p : testsupport::UnicsvPoints(csv)) rows.emplace_back(p.lat, p.lon);
  return rows;
}

void ExpectValidPoints(const std::vector<std::pair<double, double>>& rows) {
  std::vector<_tagBRINNGPSInfo_S> valid;
  for (const auto& p : kTrack)
    if (p.valid) valid.push_back(p);
  // Four of the five points have a fix. A different count ends this function here, before the loop
  // could index past the shorter list.
  ASSERT_EQ(rows.size(), valid.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Allows one unit of the sixth decimal, the finest step the KML text holds.
    EXPECT_NEAR(rows[i].first, valid[i].latitude, 1e-6) << i;
    EXPECT_NEAR(rows[i].second, valid[i].longitude, 1e-6) << i;
  }
}

}  // namespace

TEST(FennickTools, GpsbabelReadsNmeaAndKml) {
  const std::string gpsbabel = Tool("OSTREL_GPSBABEL");
  ASSERT_FALSE(gpsbabel.empty()) << "gpsbabel is needed";
  ScratchDir dir;
  const std::string nmea = WriteTrack(dir, FENNICK_MODE_NMEA, "track.txt");
  // Here -t asks for tracks, and -F - sends the CSV to standard output, where RunTool collects it.
  const ToolResult n = RunTool(gpsbabel, {"-t", "-i", "nmea", "-f", nmea, "-o", "unicsv", "-F", "-"});
  EXPECT_EQ(n.status, 0);
  // A warning fails the test too, even when the exit status is 0.
  EXPECT_EQ(n.err, "");
  ExpectValidPoints(UnicsvPositions(n.out));

  const std::string kml = WriteTrack(dir, FENNICK_MODE_KML, "track.kml");
  const ToolResult k = RunTool(gpsbabel, {"-t", "-i", "kml", "-f", kml, "-o", "unicsv", "-F", "-"});
  EXPECT_EQ(k.status, 0);
  EXPECT_EQ(k.err, "");
  ExpectValidPoints(UnicsvPositions(k.out));
}

TEST(FennickTools, XmlParsersReadKml) {
  const std::string xmllint = Tool("OSTREL_XMLLINT"), python = Tool("OSTREL_PYTHON");
  ASSERT_FALSE(xmllint.empty() || python.empty()) << "xmllint and python3 are needed";
  ScratchDir dir;
  const std::string kml = WriteTrack(dir, FENNICK_MODE_KML, "track.kml");
  // With --noout the document is not printed, so output on the error stream means a complaint.
  const ToolResult x = RunTool(xmllint, {"--noout", kml});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");

  // The elements lie in the KML namespace, so the search needs the prefix map. The strip removes
  // the header's line break and tabs and the space after the last point.
  const char* script =
      "import sys, xml.etree.ElementTree as ET\n"
      "ns = {'k': 'http://www.opengis.net/kml/2.2'}\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "print(root.find('.//k:LineString/k:coordinates', ns).text.strip())\n";
  const ToolResult p = RunTool(python, {"-c", script, kml});
  EXPECT_EQ(p.status, 0) << p.err;
  // Longitude comes first, and the point without a fix leaves no gap between its neighbours.
  EXPECT_EQ(p.out,
            "113.500000,-22.500000,0 -151.215297,-33.856784,0 -74.005974,40.712776,0 0.000002,0.000001,0\n");
}
