// The text of track files, point by point.
#include <cmath>
#include <limits>

#include "TrackFixtures.h"
#include "TrackFormat.h"

using namespace fennick_test;

namespace {
// Checks the text of single track points in memory, without opening a file. Fixed points and UTC
// times go through NmeaSentence and are compared with whole sentences or single fields. The
// sentences then go back through ParseNmeaSentence, which must also take another writer's sentence
// and refuse damaged ones. The KML checks cover one point's coordinates and the fixed text around
// them.
constexpr std::int64_t k20240305_060708 = 1709618828;
// The last second of 1999 in UTC, so time and date must come out as 235959 and 311299.
constexpr std::int64_t k19991231_235959 = 946684799;
}  // namespace

TEST(NmeaSentence, WholeSentences) {
  EXPECT_EQ(fennick::NmeaSentence(Point(-22.5, 113.5, 1, 1852, BRINN_SPEED_KMH, 90), k20240305_060708),
            "$GPRMC,060708,A,2230.000000000,S,11330.000000000,E,10.0,90,050324,,*1C\r\n");
  EXPECT_EQ(fennick::NmeaSentence(Point(0, -0.25, 0, 1852, BRINN_SPEED_MPH, 359), k19991231_235959),
            "$GPRMC,235959,V,0.000000000,N,15.000000000,W,16.1,359,311299,,*3B\r\n");
}

TEST(NmeaSentence, Fields) {
  const struct {
    const char* name;
    _tagBRINNGPSInfo_S point;
    // The commas at both ends make the search match a whole field, not the tail of a longer
    // number.
    const char* part;
  } cases[] = {
      {"south", Point(-22.5, 10), ",2230.000000000,S,"},
      {"north", Point(31.2304, 10), ",3113.824000000,N,"},
      {"west", Point(10, -73.9855), ",7359.130000000,W,"},
      {"km/h", Point(1, 1, 1, 1852, BRINN_SPEED_KMH), ",10.0,"},
      {"mph", Point(1, 1, 1, 1852, BRINN_SPEED_MPH), ",16.1,"},
      {"top of the 16-bit speed", Point(1, 1, 1, -1, BRINN_SPEED_KMH), ",353.9,"},
      {"no fix", Point(1, 1, 0), ",V,"},
      {"course", Point(1, 1, 1, 0, 1, 271), ",0.0,271,"},
  };
  for (const auto& c : cases) {
    const auto s = fennick::NmeaSentence(c.point, 0);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NE(s->find(c.part), std::string::npos) << c.name << ": " << *s;
  }
  // A coordinate that is not finite has no text form, so the result is empty instead of a
  // sentence.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(fennick::NmeaSentence(Point(nan, 1), 0));
  EXPECT_FALSE(fennick::NmeaSentence(Point(1, INFINITY), 0));
}

TEST(NmeaSentence, ReadsBackWhatItWrites) {
  const _tagBRINNGPSInfo_S points[] = {
      Point(-22.5, 113.5, 1, 1852, BRINN_SPEED_KMH, 90), Point(51.477928, -0.001545, 0, 0, 1, 0),
      Point(-33.856784, -151.215297, 1, 4321, BRINN_SPEED_KMH, 359), Point(89.999999, 179.999999, 1)};
  for (const auto& p : points) {
    const auto s = fennick::NmeaSentence(p, k20240305_060708);
    ASSERT_TRUE(s);
    _tagBRINNGPSInfo_S back{};
    ASSERT_TRUE(fennick::ParseNmeaSentence(*s, back)) << *s;
    EXPECT_EQ(back.valid, p.valid);
    // The sentence carries knots, so the unit first given is lost and the parser reports km/h.
    EXPECT_EQ(back.speedUnit, BRINN_SPEED_KMH);
    EXPECT_EQ(back.course, p.course);
    // Nine decimals of a minute are far finer than 1e-9 degrees, so a larger difference is not due
    // to rounding.
    EXPECT_NEAR(back.latitude, p.latitude, 1e-9);
    EXPECT_NEAR(back.longitude, p.longitude, 1e-9);
    // Knots with one decimal: within 0.05 knot, i.e. 9.26 hundredths of km/h.
    EXPECT_NEAR(back.speed, p.speed, 10);
  }
}

TEST(NmeaSentence, ParsesOtherWritersAndRefusesDamage) {
  _tagBRINNGPSInfo_S p{};
  ASSERT_TRUE(fennick::ParseNmeaSentence("junk$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", p));
  EXPECT_EQ(p.valid, 1);
  EXPECT_NEAR(p.latitude, 48 + 7.038 / 60, 1e-12);
  EXPECT_NEAR(p.longitude, 11 + 31.0 / 60, 1e-12);
  EXPECT_EQ(p.speed, 4148);  // trunc(22.4 * 185.2)
  EXPECT_EQ(p.course, 84);

  // Several of these carry a matching checksum, so a parser that checked nothing else would accept
  // them. With hemisphere Q, for example, the characters between '$' and '*' do XOR to 0E.
  const char* refused[] = {
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6B",  // checksum
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",     // no checksum
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*",
      "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",   // no '$'
      "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",     // another sentence
      "$GPRMC,,V,,,,,,,,,,N*53",                                                // no position
      "$GPRMC,123519,A,4807.038,Q,01131.000,E,022.4,084.4,230394,,*0E",        // hemisphere
      "$GPRMC,123519,A,48,07.038,N,01131.000,E,022.4,084.4*1E",
      "",
      "$*00",
  };
  for (const char* line : refused) EXPECT_FALSE(fennick::ParseNmeaSentence(line, p)) << line;
}

TEST(KmlText, PointsHeaderAndFooter) {
  EXPECT_EQ(fennick::KmlPoint(Point(-22.5, 113.5)), "113.500000,-22.500000,0 ");
  // A point without a fix is a success with empty text, unlike the empty optional for a bad
  // coordinate. The fix is looked at first, so NaN without a fix also gives empty text.
  EXPECT_EQ(fennick::KmlPoint(Point(-22.5, 113.5, 0)), "");
  EXPECT_FALSE(fennick::KmlPoint(Point(std::numeric_limits<double>::quiet_NaN(), 1)));
  EXPECT_EQ(fennick::KmlPoint(Point(std::numeric_limits<double>::quiet_NaN(), 1, 0)), "");

  const std::string_view header = fennick::KmlHeader();
  EXPECT_EQ(header.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<kml ", 0), 0u);
  EXPECT_NE(header.find("<width>2</width>\t\t</LineStyle>\r\n"), std::string::npos);
  // The 19 characters are the 13 of the tag, CR LF and four tabs; the first point follows
  // directly.
  EXPECT_EQ(header.substr(header.size() - 19), "<coordinates>\r\n\t\t\t\t");
  EXPECT_EQ(fennick::KmlFooter().size(), 74u);
}
