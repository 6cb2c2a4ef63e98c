// The library as the program sees it: a private copy of libwendle.so with its own libwendle.ini, views
// inside a host widget, grabbed and read pixel by pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QToolButton>
#include <QWidget>

#include <set>

#include "MapView.h"
#include "TestServer.h"
#include "WendleApi.h"
#include "WendleTestSupport.h"
#include "testsupport/RunProgram.h"

namespace wendle::test {
namespace {

constexpr double kLon = 113.9342806;
constexpr double kLat = 22.5533389;
// Request paths and cache folders are spelled with a literal 15 further down, so those have to
// change together with this zoom.
constexpr int kZoom = 15;
constexpr int kWidth = 512;
constexpr int kHeight = 384;

// Where the test's own formula puts the view of (kLon, kLat) at zoom 15.
struct Layout {
  // In world pixels: x is about 6849165, so originX is 6848909, tileX 26754 and the point 141
  // pixels into its tile. Rounding the origin down puts the tiles on whole pixels.
  Pixel center = Mercator(kLon, kLat, kZoom);
  double originX = std::floor(center.x - kWidth / 2.0);
  double originY = std::floor(center.y - kHeight / 2.0);
  int tileX = int(std::floor(center.x / 256));
  int tileY = int(std::floor(center.y / 256));
  // The tiles a 512x384 view of the point shows.
  std::set<std::pair<int, int>> Visible() const {
    // For this point 3 columns, 26753 to 26755, by 2 rows, 14275 and 14276: the 6 tiles by which
    // later counts of requests and cache files are measured. The - 1 takes the last pixel shown,
    // not the edge behind it.
    std::set<std::pair<int, int>> tiles;
    for (int y = int(std::floor(originY / 256)); y <= int(std::floor((originY + kHeight - 1) / 256)); ++y) {
      for (int x = int(std::floor(originX / 256)); x <= int(std::floor((originX + kWidth - 1) / 256)); ++x) {
        tiles.insert({x, y});
      }
    }
    return tiles;
  }
  // Tiles for two squares around the point, more than any test view shows.
  void WriteAround(const fs::path& dir) const {
    WriteTiles(dir, kZoom, tileX - 2, tileX + 2, tileY - 2, tileY + 2);
  }
};

// The centre pixel and the one 256 pixels right of it.
const QPoint kCentre(kWidth / 2 - 1, kHeight / 2 - 1);
// The same offset in the next tile. With 512 pixels this is column 511, the last one of the view,
// so a narrower view would need another probe.
const QPoint kEast(kWidth / 2 - 1 + 256, kHeight / 2 - 1);

// The tile of the point at the centre, its east neighbour 256 pixels right.
void ExpectCentreTiles(const QImage& image) {
  const Layout layout;
  EXPECT_EQ(image.pixel(kCentre), TileColour(layout.tileX, layout.tileY));
  EXPECT_EQ(image.pixel(kEast), TileColour(layout.tileX + 1, layout.tileY));
}

// The form in which a pick reports the centre, seven decimals, so the text put in can be compared
// with the text that comes back.
const std::u16string kLonText = U16(FormatCoordinate(kLon));
const std::u16string kLatText = U16(FormatCoordinate(kLat));

// Owns the parent widget and at most one view in it. The view is freed in the destructor body,
// while the parent and the library are still there, so a PrivateLibrary has to be declared before
// its Host. A test that frees the view itself sets map to null, or it would be freed again here.
class Host {
 public:
  explicit Host(const Api& api) : api_(api) { parent.resize(kWidth, kHeight); }
  ~Host() {
    if (map) api_.FreeMap(map);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  int Open(int type, const std::u16string& list) {
    return api_.InitMap(type, &parent, 0, kLonText.c_str(), kLatText.c_str(), 0, u"default", 1, list.c_str(), &map);
  }
  bool Loaded(int ms = 5000) {
    // 0 says that nothing is on its way any more, not that each tile came: failed tiles count as
    // done too. An unknown handle gives 1, so with one this waits until the time is up.
    return WaitFor([&] { return api_.IsLoadComplete(map) == 0; }, ms);
  }
  QImage Grab() { return parent.grab().toImage().convertToFormat(QImage::Format_RGB32); }
  QWidget* View() { return parent.findChild<QWidget*>("wendle_map"); }

  QWidget parent;
  HMAPVIEW map = nullptr;

 private:
  const Api& api_;
};

std::string Ini(int type, const std::string& url, const std::string& extra = {}) {
  return "[TYPE_" + std::to_string(type) + "]\nURL=" + url + "\n" + extra;
}

// The offline drawing: background, and the meridian of the test's own step rule where it belongs.
void ExpectGraticule(const QImage& image, const std::string& what) {
  SCOPED_TRACE(what);
  const Layout layout;
  const double perDegree = std::ldexp(256.0, kZoom) / 360.0;
  // The smallest of 1, 2 and 5 times a power of ten that keeps lines 100 pixels apart or more.
  double step = 0;
  // The guard keeps the first step that fits. With about 23302 pixels to a degree, 0.002 gives 47
  // pixels and 0.005 gives 117, so the search ends at 0.005. It does not call GraticuleStep, so an
  // error there shows up as a difference.
  for (int power = -9; step == 0; ++power) {
    for (double m : {1.0, 2.0, 5.0}) {
      if (step == 0 && m * std::pow(10.0, power) * perDegree >= 100) step = m * std::pow(10.0, power);
    }
  }
  // The first meridian right of the parallels' labels at the left edge.
  const double west = (layout.originX + 100) / perDegree - 180.0;
  // From about 113.9276 the next multiple of 0.005 is 113.93, which lands in column 156.
  const double meridian = std::ceil(west / step) * step;
  const int x = int(std::floor((meridian + 180.0) * perDegree - layout.originX));
  ASSERT_GE(x, 100);
  ASSERT_LT(x + 5, kWidth);
  int rows = 0;
  for (int y = kHeight / 4; y < kHeight * 3 / 4; ++y) {
    if (image.pixel(x + 5, y) != kOfflineBackground) continue;  // a parallel or a label crosses here
    EXPECT_EQ(image.pixel(x, y), kGraticuleLine) << "meridian " << meridian << " at x " << x << ", y " << y;
    ++rows;
  }
  // Of the 192 rows looked at, more than 128 must have been compared; a picture with no background
  // would otherwise pass without a check.
  EXPECT_GT(rows, kHeight / 3);
}

TEST(Library, FileTilesFillTheView) {
  TempDir tiles("file-tiles");
  const Layout layout;
  // The point lies well inside its tile, so one pixel of rounding never reaches a neighbour.
  const double inTile = layout.center.x - layout.tileX * 256.0;
  ASSERT_GT(inTile, 10);
  ASSERT_LT(inTile, 245);
  layout.WriteAround(tiles.path());
  CacheHome cache;
  PrivateLibrary lib(Ini(2, "file://" + tiles.path().string() + "/{z}/{x}/{y}.png", "ATTRIBUTION=Tiles of the test\n"));
  Host host(lib.api);
  ASSERT_EQ(host.Open(2, u"2"), 0);
  ASSERT_TRUE(host.Loaded());
  const QImage image = host.Grab();
  KeepPicture(image, "file-tiles");
  ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
  ExpectCentreTiles(image);
  EXPECT_TRUE(cache.Files().empty()) << "file: tiles are read where they are";
  // The attribution sits in the bottom right corner, over the tiles.
  auto marked = [&](int x0, int x1) {
    int count = 0;
    // Counts the pixels of the bottom 12 rows that differ from the colour of the tile under them,
    // so it finds text without knowing its shape or font.
    for (int y = kHeight - 12; y < kHeight; ++y) {
      for (int x = x0; x < x1; ++x) {
        count += image.pixel(x, y) != TileColour(int(std::floor((layout.originX + x) / 256)),
                                                 int(std::floor((layout.originY + y) / 256)));
      }
    }
    return count;
  };
  // Over 100 of the 480 pixels at the right are covered, none at the left, which also shows that
  // the tiles there are drawn unaltered.
  EXPECT_GT(marked(kWidth - 40, kWidth), 100);
  EXPECT_EQ(marked(0, 40), 0);

  // The host resizes; the view follows on MAP_MoveWnd.
  host.parent.resize(700, 500);
  EXPECT_EQ(lib.api.MoveWnd(host.map), 0);
  EXPECT_EQ(host.View()->geometry(), QRect(0, 0, 700, 500));
}

TEST(Library, HttpTilesAreCachedOnDiskAndReadFromThere) {
  TempDir tiles("http-tiles");
  const Layout layout;
  layout.WriteAround(tiles.path());
  // The same pictures under a second path: a URL with alt in it gets equal answers, and only the
  // template tells the two services apart.
  fs::create_directory_symlink(tiles.path(), tiles.path() / "alt");
  PythonHttpServer server(tiles.path());
  ASSERT_GT(server.port(), 0) << server.Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string ini = Ini(4, base + "/{z}/{x}/{y}.png");
  CacheHome cache;
  const std::size_t visible = layout.Visible().size();

  QImage first;
  {
    PrivateLibrary lib(ini);
    Host host(lib.api);
    ASSERT_EQ(host.Open(4, u"4"), 0);
    // Asked before WaitFor runs the event loop, which is what delivers the replies.
    EXPECT_EQ(lib.api.IsLoadComplete(host.map), 1) << "the tiles are on their way";
    ASSERT_TRUE(host.Loaded());
    first = host.Grab();
    KeepPicture(first, "http-tiles");
    ExpectCentreTiles(first);
    EXPECT_EQ(server.Requests().size(), visible) << server.Log();

    const std::vector<fs::path> files = cache.Files();
    ASSERT_EQ(files.size(), visible);
    for (const fs::path& file : files) {
      // <cache>/wendle/4-<16 hex digits>/15/<x>/<y>
      const fs::path folder = file.parent_path().parent_path().parent_path();
      EXPECT_EQ(folder.parent_path(), cache.path() / "wendle") << file;
      const std::string name = folder.filename().string();
      EXPECT_TRUE(name.size() == 18 && name.rfind("4-", 0) == 0 &&
                  name.find_first_not_of("0123456789abcdef", 2) == std::string::npos)
          << file;
      EXPECT_EQ(file.parent_path().parent_path().filename(), "15") << file;
      EXPECT_TRUE(layout.Visible().count({std::stoi(file.parent_path().filename().string()),
                                          std::stoi(file.filename().string())}))
          << file;
      std::string out;
      // The cache holds the bytes as they were received, so a whole PNG is expected though the
      // name has no extension.
      EXPECT_EQ(testsupport::RunProgram({Tool("OSTREL_PNGCHECK", "pngcheck"), "-q", file.string()}, &out), 0)
          << file << ": " << out;
    }

    // A second view of the area asks for nothing.
    EXPECT_EQ(lib.api.FreeMap(host.map), 0);
    host.map = nullptr;
    ASSERT_EQ(host.Open(4, u"4"), 0);
    // Complete without waiting: Show reads cached tiles before it returns, so nothing is queued
    // and no request is made.
    EXPECT_EQ(lib.api.IsLoadComplete(host.map), 0);
    EXPECT_EQ(host.Grab(), first);
    EXPECT_EQ(server.Requests().size(), visible);
  }

  {
    // Another URL for the type is another service: its tiles are asked for.
    PrivateLibrary lib(Ini(4, base + "/alt/{z}/{x}/{y}.png"));
    Host host(lib.api);
    ASSERT_EQ(host.Open(4, u"4"), 0);
    ASSERT_TRUE(host.Loaded());
    const auto requests = server.Requests();
    // The server's list still holds the first view's requests, so 6 old and 6 new ones make 12.
    ASSERT_EQ(requests.size(), 2 * visible);
    EXPECT_NE(requests.back().find("GET /alt/15/"), std::string::npos) << requests.back();
    EXPECT_EQ(cache.Files().size(), 2 * visible);
  }

  // Without the server, a fresh library draws the same from the disk cache.
  server.Stop();
  // The INI text of the first library again, so the hash and with it the cache folder are the
  // same.
  PrivateLibrary lib(ini);
  Host host(lib.api);
  ASSERT_EQ(host.Open(4, u"4"), 0);
  EXPECT_EQ(lib.api.IsLoadComplete(host.map), 0);
  EXPECT_EQ(host.Grab(), first);
}

TEST(Library, ABadReplyLeavesItsSquareOfflineAndUncached) {
  const Layout layout;
  std::map<std::pair<int, int>, std::string> pngs;
  for (const auto& [x, y] : layout.Visible()) pngs[{x, y}] = TilePng(x, y).toStdString();
  const std::string bad = "/15/" + std::to_string(layout.tileX) + "/" + std::to_string(layout.tileY) + ".png";
  auto tilePng = [&](int x, int y) {
    const auto it = pngs.find({x, y});
    // find is used instead of [], which would add an empty entry; an empty picture becomes a 404
    // in the handler.
    return it == pngs.end() ? std::string() : it->second;
  };
  TestServer server([&](TestServer&, int fd, const std::string& path) {
    // "/short/15/1/2.png" splits into the mode "short" and the tile "/15/1/2.png"; only the tile
    // at the centre is answered according to the mode.
    const std::string mode = path.substr(1, path.find('/', 1) - 1);
    const std::string tile = path.substr(mode.size() + 1);
    if (tile != bad) {
      int x = 0, y = 0;
      std::sscanf(tile.c_str(), "/15/%d/%d.png", &x, &y);
      const std::string png = tilePng(x, y);
      TestServer::Reply(fd, png.empty() ? 404 : 200, png);
    } else if (mode == "short") {
      // The length of the whole picture is announced and half of it sent, so the transfer ends too
      // early.
      const std::string png = tilePng(layout.tileX, layout.tileY);
      TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(png.size()) +
                               "\r\nConnection: close\r\n\r\n" + png.substr(0, png.size() / 2));
    } else if (mode == "404") {
      // The body is a good tile, so nothing but the status can turn it down.
      TestServer::Reply(fd, 404, tilePng(layout.tileX, layout.tileY));
    } else if (mode == "big") {
      // The picture at the front decodes well; it is the 2 MiB behind it that exceed the limit of
      // 1 MiB.
      TestServer::Reply(fd, 200, tilePng(layout.tileX, layout.tileY) + std::string(2 << 20, '\0'));
    } else if (mode == "bigstream") {
      TestServer::Reply(fd, 200, tilePng(layout.tileX, layout.tileY) + std::string(2 << 20, '\0'), false);
    } else if (mode == "notpng") {
      TestServer::Reply(fd, 200, "<html>busy</html>");
    } else if (mode == "small") {
      // A readable PNG of the wrong size, refused when the header is read.
      QImage image(128, 128, QImage::Format_RGB32);
      image.fill(Qt::red);
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, "PNG");
      TestServer::Reply(fd, 200, png.toStdString());
    }
  });
  for (const char* mode : {"short", "404", "big", "bigstream", "notpng", "small"}) {
    SCOPED_TRACE(mode);
    // New for each mode, so the count of cached files below starts from nothing.
    CacheHome cache;
    PrivateLibrary lib(Ini(5, "http://127.0.0.1:" + std::to_string(server.port()) + "/" + mode + "/{z}/{x}/{y}.png"));
    Host host(lib.api);
    ASSERT_EQ(host.Open(5, u"5"), 0);
    ASSERT_TRUE(host.Loaded());
    const QImage image = host.Grab();
    KeepPicture(image, std::string("bad-reply-") + mode);
    EXPECT_EQ(image.pixel(kEast), TileColour(layout.tileX + 1, layout.tileY));
    EXPECT_NE(image.pixel(kCentre), TileColour(layout.tileX, layout.tileY));
    // The centre square is drawn offline: mostly background.
    const int left = int(layout.tileX * 256 - layout.originX), top = int(layout.tileY * 256 - layout.originY);
    // left is 115 and top is -59, so the visible part is columns 115 to 370 and rows 0 to 196.
    // Every fourth pixel each way is taken; just under a tenth may be lines and labels.
    int background = 0, total = 0;
    for (int y = std::max(0, top); y < std::min(kHeight, top + 256); y += 4) {
      for (int x = std::max(0, left); x < std::min(kWidth, left + 256); x += 4) {
        background += image.pixel(x, y) == kOfflineBackground;
        ++total;
      }
    }
    EXPECT_GT(background, total * 9 / 10);
    const auto files = cache.Files();
    EXPECT_EQ(files.size(), layout.Visible().size() - 1);
    // Cached names carry no ".png", so the ending to look for is "/15/x/y" alone.
    const std::string badFile = bad.substr(0, bad.size() - 4);
    for (const fs::path& file : files) EXPECT_FALSE(file.string().ends_with(badFile)) << file;
  }
}

TEST(Library, TypesWithoutTilesAreDrawnOffline) {
  TempDir empty("no-tiles");
  const std::string ini = "[TYPE_0]\nNAME=Street map\n" + Ini(6, "http://127.0.0.1:1/{z}/{x}/{y}.png") +
                          Ini(8, "file://" + empty.path().string() + "/{z}/{x}/{y}.png");
  // 0 and 13 have no URL, so nothing is queued. For 8 the tiles fail inside Show, for 6 each
  // request fails. All four have to end up as the same offline drawing with nothing cached.
  const struct {
    int type;
    const char* what;
  } table[] = {{0, "no URL"}, {13, "no section"}, {6, "closed port"}, {8, "file: folder without tiles"}};
  for (const auto& row : table) {
    CacheHome cache;
    PrivateLibrary lib(ini);
    Host host(lib.api);
    ASSERT_EQ(host.Open(row.type, U16(std::to_string(row.type))), 0) << row.what;
    ASSERT_TRUE(host.Loaded(5000)) << row.what;
    const QImage image = host.Grab();
    KeepPicture(image, std::string("offline-") + std::to_string(row.type));
    ExpectGraticule(image, row.what);
    EXPECT_TRUE(cache.Files().empty()) << row.what;
  }
}

struct Picks {
  std::vector<std::vector<std::string>> calls;
  static void CALLBACK Picked(void* user, const char16_t* type, const char16_t* name, const char16_t* lon,
                              const char16_t* lat) {
    // The texts are copied at once, so the test does not depend on how long the library keeps
    // them.
    static_cast<Picks*>(user)->calls.push_back({U8(type), U8(name), U8(lon), U8(lat)});
  }
};

TEST(Library, TheMenuOffersTheListAndReportsAPick) {
  TempDir tiles("menu-tiles");
  const Layout layout;
  layout.WriteAround(tiles.path());
  PythonHttpServer server(tiles.path());
  ASSERT_GT(server.port(), 0) << server.Log();
  CacheHome cache;
  PrivateLibrary lib("[TYPE_0]\nNAME=Street map\nURL=http://127.0.0.1:" + std::to_string(server.port()) +
                     "/{z}/{x}/{y}.png?key={key}\n[TYPE_1]\nNAME=Satellite\n");
  Host host(lib.api);
  ASSERT_EQ(host.Open(0, u"0,1,3&keys=abc"), 0);
  ASSERT_TRUE(host.Loaded());
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The blank after abc ends the URL in the request line, so a longer key would not match.
  for (const std::string& line : requests) EXPECT_NE(line.find("?key=abc "), std::string::npos) << line;

  auto* button = host.parent.findChild<QToolButton*>("wendle_map_types");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isHidden()) << "no receiver yet";
  Picks picks;
  ASSERT_EQ(lib.api.SetMapMarkerCB(host.map, &picks, &Picks::Picked), 0);
  EXPECT_FALSE(button->isHidden());
  ASSERT_NE(button->menu(), nullptr);
  const auto actions = button->menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text().toStdString(), "Street map");
  EXPECT_EQ(actions[1]->text().toStdString(), "Satellite");
  // Type 3 has no section, so its number stands in for a name.
  EXPECT_EQ(actions[2]->text().toStdString(), "3");
  EXPECT_TRUE(actions[0]->isChecked());
  actions[2]->trigger();
  ASSERT_TRUE(WaitFor([&] { return !picks.calls.empty(); }, 2000));
  ASSERT_EQ(picks.calls.size(), 1u);
  const std::vector<std::string> expected = {"3", "3", FormatCoordinate(kLon), FormatCoordinate(kLat)};
  EXPECT_EQ(picks.calls[0], expected);
  EXPECT_EQ(requests.size(), server.Requests().size()) << "a pick does not switch the view";

  EXPECT_EQ(lib.api.SetMapMarkerCB(host.map, nullptr, nullptr), 0);
  EXPECT_TRUE(button->isHidden());
}

TEST(Library, HandlesAreCheckedAndNeverFollowed) {
  const std::string ini = "[TYPE_0]\nNAME=Street map\n";
  PrivateLibrary lib(ini);
  const Api& api = lib.api;
  Host host(api);
  HMAPVIEW map = nullptr;

  // Refused views.
  QWidget* parent = &host.parent;
  const struct {
    void* parent;
    const char16_t* lon;
    const char16_t* lat;
    const char16_t* list;
    HMAPVIEW* out;
    const char* what;
  } refused[] = {
      {nullptr, kLonText.c_str(), kLatText.c_str(), u"0", &map, "null parent"},
      {parent, u"abc", kLatText.c_str(), u"0", &map, "longitude not a number"},
      {parent, u"180.5", kLatText.c_str(), u"0", &map, "longitude out of range"},
      {parent, kLonText.c_str(), u"-95", u"0", &map, "latitude out of range"},
      {parent, kLonText.c_str(), nullptr, u"0", &map, "no latitude"},
      {parent, kLonText.c_str(), kLatText.c_str(), u"", &map, "empty list"},
      {parent, kLonText.c_str(), kLatText.c_str(), u"&keys=abc", &map, "list of a key only"},
      {parent, kLonText.c_str(), kLatText.c_str(), nullptr, &map, "no list"},
      {parent, kLonText.c_str(), kLatText.c_str(), u"0", nullptr, "no output"},
  };
  for (const auto& row : refused) {
    // Starts as a non-null value, so the check after the call can tell a handle that was set to
    // null from one left alone.
    map = reinterpret_cast<HMAPVIEW>(&host);
    EXPECT_EQ(api.InitMap(0, row.parent, 0, row.lon, row.lat, 0, u"default", 1, row.list, row.out), 1) << row.what;
    // Where an output is given, a refusal has to clear it; in the row without one map was not
    // passed and keeps its value.
    EXPECT_EQ(map, row.out ? nullptr : reinterpret_cast<HMAPVIEW>(&host)) << row.what;
  }
  EXPECT_EQ(host.parent.findChild<QWidget*>("wendle_map"), nullptr);

  ASSERT_EQ(host.Open(0, u"0"), 0);
  ASSERT_NE(host.map, nullptr);
  EXPECT_EQ(api.IsLoadComplete(host.map), 0) << "a type without URL is complete at once";
  EXPECT_EQ(api.InitLangague(u"English.ini"), 0);
  EXPECT_EQ(api.InitLangague(nullptr), 0);

  // A bad centre text leaves the view where it was.
  const QImage before = host.Grab();
  EXPECT_EQ(api.SetCenter(host.map, u"113.9x", kLatText.c_str(), 0, 0), 1);
  // from_chars reads nan as a number, which is why this text is tried besides one with a stray
  // letter.
  EXPECT_EQ(api.SetCenter(host.map, kLonText.c_str(), u"nan", 0, 0), 1);
  EXPECT_EQ(host.Grab(), before);
  EXPECT_EQ(api.SetCenter(host.map, u"-73.9856644", u"40.7484405", 0, 0), 0);
  // Shows that a real move changes the picture; without it the equality above would prove little.
  EXPECT_NE(host.Grab(), before);

  // Foreign handles: an address of something else, and a live view of another copy of the library.
  PrivateLibrary other(ini);
  Host otherHost(other.api);
  ASSERT_EQ(otherHost.Open(0, u"0"), 0);
  int unrelated = 0;
  // Memory that holds no view, a live view that this copy did not make, and null. Each has to get
  // the answer 1 from the five calls, as an unknown handle does.
  for (HMAPVIEW foreign : {reinterpret_cast<HMAPVIEW>(&unrelated), otherHost.map, HMAPVIEW(nullptr)}) {
    EXPECT_EQ(api.MoveWnd(foreign), 1);
    EXPECT_EQ(api.IsLoadComplete(foreign), 1);
    EXPECT_EQ(api.SetCenter(foreign, kLonText.c_str(), kLatText.c_str(), 0, 0), 1);
    EXPECT_EQ(api.SetMapMarkerCB(foreign, nullptr, nullptr), 1);
    EXPECT_EQ(api.FreeMap(foreign), 1);
  }
  EXPECT_EQ(other.api.IsLoadComplete(otherHost.map), 0);

  // Freed twice.
  HMAPVIEW freed = host.map;
  // The value is kept in freed, as host.map is nulled to stop the destructor from freeing it
  // again.
  EXPECT_EQ(api.FreeMap(freed), 0);
  host.map = nullptr;
  EXPECT_EQ(host.parent.findChild<QWidget*>("wendle_map"), nullptr);
  EXPECT_EQ(api.FreeMap(freed), 1);
  EXPECT_EQ(api.MoveWnd(freed), 1);
  EXPECT_EQ(api.SetCenter(freed, kLonText.c_str(), kLatText.c_str(), 0, 0), 1);

  // A view whose parent the host destroyed is gone too.
  auto doomed = std::make_unique<QWidget>();
  HMAPVIEW orphan = nullptr;
  ASSERT_EQ(api.InitMap(0, doomed.get(), 0, kLonText.c_str(), kLatText.c_str(), 0, u"default", 1, u"0", &orphan), 0);
  // Qt deletes child widgets with their parent, so the view goes without a FreeMap and its handle
  // has to turn unknown. orphan stands outside Host, so nothing frees it later.
  doomed.reset();
  EXPECT_EQ(api.MoveWnd(orphan), 1);
  EXPECT_EQ(api.FreeMap(orphan), 1);

  // The conversions give the point back; null outputs give 1.
  double lon = 0, lat = 0;
  EXPECT_EQ(api.ConvertGps(0, kLon, kLat, 2, &lon, &lat), 0);
  EXPECT_EQ(lon, kLon);
  EXPECT_EQ(lat, kLat);
  EXPECT_EQ(api.FixGps(-1.5, 2.5, &lon, &lat), 0);
  EXPECT_EQ(lon, -1.5);
  EXPECT_EQ(lat, 2.5);
  EXPECT_EQ(api.ConvertGps(0, kLon, kLat, 2, nullptr, &lat), 1);
  EXPECT_EQ(api.ConvertGps(0, kLon, kLat, 2, &lon, nullptr), 1);
  EXPECT_EQ(api.FixGps(kLon, kLat, nullptr, &lat), 1);
  EXPECT_EQ(api.FixGps(kLon, kLat, &lon, nullptr), 1);
}

TEST(Library, UnInitializeFreesTheViewsLeft) {
  PrivateLibrary lib("");
  Host a(lib.api), b(lib.api);
  ASSERT_EQ(a.Open(0, u"0"), 0);
  ASSERT_EQ(b.Open(1, u"0,1"), 0);
  EXPECT_EQ(lib.api.UnInitialize(), 0);
  EXPECT_EQ(a.parent.findChild<QWidget*>("wendle_map"), nullptr);
  EXPECT_EQ(b.parent.findChild<QWidget*>("wendle_map"), nullptr);
  EXPECT_EQ(lib.api.IsLoadComplete(a.map), 1);
  EXPECT_EQ(lib.api.FreeMap(b.map), 1);
  // Both views are gone already, so the Host destructors must find null.
  a.map = b.map = nullptr;
  // Views need the library initialised again.
  EXPECT_EQ(a.Open(0, u"0"), 1);
  EXPECT_EQ(lib.api.Initialize(), 0);
  EXPECT_EQ(a.Open(0, u"0"), 0);
}

}  // namespace
}  // namespace wendle::test
