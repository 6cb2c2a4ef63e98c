// Tile maths against the standard formula as python3 computes it, the graticule spacing, and the texts
// the library reads: INI sections, map-type lists, coordinates and URL templates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "TileMath.h"
#include "compat/CodePage.h"
#include "TileSource.h"
#include "WendleTestSupport.h"
#include "testsupport/RunProgram.h"

namespace wendle {
namespace {

// The projection is checked twice over one table of places: a Python child process computes the
// expected pixels and tiles, and Unproject must bring each place back. The first check depends on
// order, since the printed rows carry a zoom but no place, so the C++ loops have to walk zooms and
// places just as the script does. The remaining tests are mostly tables of input and expected
// result; the INI test writes a file into a temporary folder, loads it and then asks for sources
// by type number.
struct Place {
  double lon, lat;
};
// Several places sit on or beside tile edges. At zoom 1, (0, 0) falls on pixel 256 and so in
// column 1, while longitude -0.0000001 falls just short of 256 and stays in column 0.
const Place kPlaces[] = {{0, 0},       {-180, 85.0511},          {180, -85.0511},    {-180, -85.0511},
                         {180, 85.0511}, {113.9342806, 22.5533389}, {-73.9856644, 40.7484405},
                         {179.9999999, -33.8688}, {-0.0000001, 51.4779}};

TEST(TileMath, MatchesTheStandardFormulaOfPython) {
  std::ostringstream script;
  // Seventeen significant digits carry a double through text unchanged. The stream's default of
  // six would send 113.934 for 113.9342806, about 105 pixels off at zoom 19.
  script.precision(17);
  script << "import math\nplaces = [";
  for (const Place& p : kPlaces) script << "(" << p.lon << "," << p.lat << "),";
  script << "]\n"
            "for z in (0, 1, 15, 19):\n"
            "  n = 2 ** z\n"
            "  for lon, lat in places:\n"
            "    r = math.radians(lat)\n"
            "    x = (lon + 180.0) / 360.0 * n * 256\n"
            "    y = (1.0 - math.log(math.tan(r) + 1.0 / math.cos(r)) / math.pi) / 2.0 * n * 256\n"
            "    tx = (math.floor(x) // 256) % n\n"  // columns wrap at the antimeridian
            "    ty = min(max(math.floor(y) // 256, 0), n - 1)\n"
            "    print(z, repr(x), repr(y), tx, ty, math.floor(x) % 256, math.floor(y) % 256)\n";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({test::Tool("OSTREL_PYTHON", "python3"), "-c", script.str()}, &out), 0);
  std::istringstream rows(out);
  int count = 0;
  for (int z : {0, 1, 15, 19}) {
    for (const Place& place : kPlaces) {
      SCOPED_TRACE(testing::Message() << "zoom " << z << " at " << place.lon << ", " << place.lat);
      int pz = -1, tx = -1, ty = -1, ix = -1, iy = -1;
      double px = 0, py = 0;
      ASSERT_TRUE(rows >> pz >> px >> py >> tx >> ty >> ix >> iy);
      // A lost or extra row shifts the zoom column sooner or later, so the test stops here instead
      // of comparing unrelated numbers.
      ASSERT_EQ(pz, z);
      const WorldPoint p = Project(place.lon, place.lat);
      const double world = WorldSize(z);
      EXPECT_NEAR(p.x * world, px, 1e-6);
      EXPECT_NEAR(p.y * world, py, 1e-6);
      const TileId tile = TileAt(p, z);
      EXPECT_EQ(tile.z, z);
      // Longitude 180 projects to the right edge of the world: at zoom 1 that is pixel 512, column
      // 2, which wraps to column 0.
      EXPECT_EQ(tile.x, tx);
      EXPECT_EQ(tile.y, ty);
      EXPECT_EQ(std::int64_t(std::floor(p.x * world)) % 256, ix);
      EXPECT_EQ(std::int64_t(std::floor(p.y * world)) % 256, iy);
      ++count;
    }
  }
  EXPECT_EQ(count, 4 * int(std::size(kPlaces)));
}

TEST(TileMath, LatitudeIsClampedToTheSquareAndUnprojectInverts) {
  EXPECT_DOUBLE_EQ(Project(10, 90).y, 0.0);
  EXPECT_DOUBLE_EQ(Project(10, -90).y, 1.0);
  // The south edge has y = 1.0, which at zoom 3 would be row 8 of rows 0 to 7; rows are clamped,
  // not wrapped, so the answer is 7.
  EXPECT_EQ(TileAt(Project(10, -90), 3).y, 7);
  for (const Place& place : kPlaces) {
    double lon = 0, lat = 0;
    Unproject(Project(place.lon, place.lat), &lon, &lat);
    // The table holds both -180 and 180, so the round trip must keep them apart although they
    // share a tile column.
    EXPECT_NEAR(lon, place.lon, 1e-9);
    EXPECT_NEAR(lat, place.lat, 1e-9);
  }
  // Zoom 2 has four columns. A plain -1 % 4 is -1 in C++, so the wrap has to bring negative
  // columns back into range itself.
  EXPECT_EQ(WrapTileX(-1, 2), 3);
  EXPECT_EQ(WrapTileX(4, 2), 0);
}

// Steps are 1, 2 or 5 times a power of ten, and the smallest one at least 100 pixels wide is
// taken. At 100 pixels per degree step 1 fits exactly; at 99.9 it falls short and 2 gives 199.8.
// The widest jump, from 2 to 5, is a factor of 2.5, hence the upper bound of 250.
TEST(TileMath, GraticuleLinesStayBetween100And250PixelsApart) {
  const struct {
    double perDegree, step;
  } table[] = {{8388608.0 / 360, 0.005}, {512.0 / 360, 100}, {100, 1}, {99.9, 2}, {40, 5}, {20, 5}, {19.9, 10}};
  for (const auto& row : table) EXPECT_DOUBLE_EQ(GraticuleStep(row.perDegree), row.step) << row.perDegree;
  for (int z = 1; z <= kMaxZoomLimit; ++z) {
    for (double lat : {0.0, 30.0, 60.0, 85.0}) {
      // Mercator stretches a degree of latitude by 1 / cos(lat), so at 60 degrees the lines lie
      // twice as far apart as at the equator for the same step.
      const double perDegree = WorldSize(z) / 360.0 / std::cos(lat * std::numbers::pi / 180.0);
      const double apart = GraticuleStep(perDegree) * perDegree;
      EXPECT_GE(apart, 100.0 - 1e-6) << z << " " << lat;
      EXPECT_LE(apart, 250.0 + 1e-6) << z << " " << lat;
    }
  }
  EXPECT_EQ(StepDecimals(100), 0);
  EXPECT_EQ(StepDecimals(1), 0);
  EXPECT_EQ(StepDecimals(0.5), 1);
  EXPECT_EQ(StepDecimals(0.01), 2);
  EXPECT_EQ(StepDecimals(0.005), 3);
}

// The text is cut at the first "&keys=", so a second one belongs to the key. Entries that are not
// numbers are skipped, spaces around a number are ignored and a repeated type is kept once.
TEST(TileSource, MapTypeLists) {
  const struct {
    const char* text;
    std::vector<int> types;
    const char* key;
  } table[] = {
      {"0,1,3&keys=abc", {0, 1, 3}, "abc"},
      {"0&keys=", {0}, ""},
      {"3", {3}, ""},
      {"x,2, 5 ,2", {2, 5}, ""},
      {"0,1&keys=a&keys=b", {0, 1}, "a&keys=b"},
  };
  for (const auto& row : table) {
    const auto list = MapTypeList::Parse(row.text);
    ASSERT_TRUE(list) << row.text;
    EXPECT_EQ(list->types, row.types) << row.text;
    EXPECT_EQ(list->key, row.key) << row.text;
  }
  // Without a single usable type there is no list at all, even when a key is given.
  for (const char* none : {"", "&keys=abc", ",, ,", "a,b"}) EXPECT_FALSE(MapTypeList::Parse(none)) << none;
}

// The whole text must be one finite number within the limit, the limit itself included:
// -180.0000000 passes and 180.0000001 does not. Leading spaces, trailing letters and a decimal
// comma are refused, and a null pointer counts as no value.
TEST(TileSource, CoordinateTexts) {
  const struct {
    const char16_t* text;
    double limit;
    std::optional<double> value;
  } table[] = {
      {u"113.9342806", 180, 113.9342806}, {u"-180.0000000", 180, -180.0}, {u"22.5533389", 90, 22.5533389},
      {u"1e1", 90, 10.0},                 {u"180.0000001", 180, {}},       {u"90.5", 90, {}},
      {u"nan", 180, {}},                  {u"inf", 180, {}},               {u"", 180, {}},
      {u"12abc", 180, {}},                {u" 12", 180, {}},               {u"12,5", 180, {}},
      {nullptr, 180, {}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(ParseCoordinate(row.text, row.limit), row.value)
        << (row.text ? compat::Utf16ToUtf8(row.text) : "null");
  }
  // Seven decimals, rounded rather than cut: 113.93428055... ends in 806, not 805.
  EXPECT_EQ(FormatCoordinate(113.93428055555556), "113.9342806");
  EXPECT_EQ(FormatCoordinate(-0.5), "-0.5000000");
}

TEST(TileSource, IniSectionsAndUrlTemplates) {
  test::TempDir dir("ini");
  const auto ini = dir.path() / "libwendle.ini";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // Load reads it.
  std::ofstream(ini) << "[TYPE_0]\nNAME=Street\nURL=https://t.example.org/{z}/{x}/{y}.png?k={key}\nMAXZOOM=99\n"
                        "ATTRIBUTION=(c) example\n"
                        "[type_1]\nNAME=Plain\n"
                        "[TYPE_2]\nURL=ftp://t.example.org/{z}/{x}/{y}.png\n"
                        "[TYPE_5]\nURL=file:///srv/tiles/{z}/{x}/{y}.png\nMAXZOOM=0\n";
  TileSources sources;
  sources.Load(ini.string());

  const TileSource street = sources.For(0);
  EXPECT_EQ(street.DisplayName(), "Street");
  EXPECT_EQ(street.maxZoom, kMaxZoomLimit);
  EXPECT_EQ(street.attribution, "(c) example");
  // The key is percent-encoded as UTF-8, including & and /, so it stays a single query value and
  // cannot split the URL.
  EXPECT_EQ(street.TileUrl({15, 26754, 14271}, "a b&c/\xC3\xA9").toString(QUrl::FullyEncoded).toStdString(),
            "https://t.example.org/15/26754/14271.png?k=a%20b%26c%2F%C3%A9");
  EXPECT_FALSE(sources.For(1).Online());
  // A section without MAXZOOM gets 19; values out of range are pulled in, 99 down to kMaxZoomLimit
  // and 0 up to 1.
  EXPECT_EQ(sources.For(1).maxZoom, 19);
  EXPECT_FALSE(sources.For(2).Online()) << "only file:, http: and https: are loaded";
  const TileSource none = sources.For(13);
  EXPECT_FALSE(none.Online());
  // A type with no section still yields a source: offline, and named by its number.
  EXPECT_EQ(none.DisplayName(), "13");
  const TileSource files = sources.For(5);
  EXPECT_TRUE(files.IsFile());
  EXPECT_EQ(files.maxZoom, 1);
  EXPECT_EQ(files.TileUrl({3, 1, 2}, "").toLocalFile().toStdString(), "/srv/tiles/3/1/2.png");

  // The cache folder follows the template: a changed service never shows the old one's tiles.
  EXPECT_EQ(street.UrlHash().size(), 16u);
  EXPECT_EQ(street.UrlHash().find_first_not_of("0123456789abcdef"), std::string::npos);
  TileSource moved = street;
  moved.url = "https://t.example.org/v2/{z}/{x}/{y}.png?k={key}";
  EXPECT_NE(moved.UrlHash(), street.UrlHash());
  // Asking again gives the same hash, so tiles cached earlier are found again.
  EXPECT_EQ(sources.For(0).UrlHash(), street.UrlHash());
}

}  // namespace
}  // namespace wendle
