// The map window over the real map library: a private copy of libwendle.so with its own tile services
// (none: drawn offline; file: tiles of the test), fed route points through WM_GPS_POINT, grabbed and
// read at the pixels the test's own Mercator formula gives.
#include <gtest/gtest.h>

#include <QApplication>

#include <cmath>
#include <numbers>

#include "AppTestKit.h"
#include "Overlays.h"
#include "WendleApi.h"
#include "WendleTestSupport.h"
#include "player/DlgMap.h"
#include "shell/Messages.h"
#include "shell/Setting.h"
#include "ui/Language.h"

namespace {

using wendle::test::Api;
using wendle::test::CountPixels;
using wendle::test::Mercator;
using wendle::test::Pixel;
using wendle::test::PrivateLibrary;

// The program's map layer over the private copy.
class CopyLayer : public MapLayer {
 public:
  explicit CopyLayer(const Api& api) : api_(api) {}
  int MAP_Initialize() override { return api_.Initialize(); }
  // This call stops here with 0 and does not reach the library copy; the rest are forwarded
  // unchanged.
  int MAP_InitLangague(const std::string&) override { return 0; }
  int MAP_UnInitialize() override { return api_.UnInitialize(); }
  int MAP_InitMap(int type, QWidget* parent, int r1, const char16_t* lon, const char16_t* lat, int r2,
                  const char16_t* style, int r3, const char16_t* list, HMAPVIEW* map) override {
    return api_.InitMap(type, parent, r1, lon, lat, r2, style, r3, list, map);
  }
  int MAP_FreeMap(HMAPVIEW map) override { return api_.FreeMap(map); }
  int MAP_MoveWnd(HMAPVIEW map) override { return api_.MoveWnd(map); }
  int MAP_IsLoadComplete(HMAPVIEW map) override { return api_.IsLoadComplete(map); }
  int MAP_SetCenter(HMAPVIEW map, const char16_t* lon, const char16_t* lat, int r1, int r2) override {
    return api_.SetCenter(map, lon, lat, r1, r2);
  }
  int MAP_SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB cb) override { return api_.SetMapMarkerCB(map, user, cb); }
  int MAP_InsertVehicle(HMAPVIEW map, int v) override { return api_.InsertVehicle(map, v); }
  int MAP_SetVehicleName(HMAPVIEW map, int v, const char16_t* name) override { return api_.SetVehicleName(map, v, name); }
  int MAP_UpdateVehicle(HMAPVIEW map, int v, const char16_t* lon, const char16_t* lat, int sector, int r1,
                        const char16_t* speed, const char16_t* r2, const char16_t* popup) override {
    return api_.UpdateVehicle(map, v, lon, lat, sector, r1, speed, r2, popup);
  }
  int MAP_SelectVehicle(HMAPVIEW map, int v) override { return api_.SelectVehicle(map, v); }
  int MAP_TKInsertTrack(HMAPVIEW map, int* id) override { return api_.TKInsertTrack(map, id); }
  int MAP_TKPushPoint(int id, const char16_t* lon, const char16_t* lat) override { return api_.TKPushPoint(id, lon, lat); }
  int MAP_TKDrawPoint(int id) override { return api_.TKDrawPoint(id); }
  int MAP_TKDeleteTrack(int id) override { return api_.TKDeleteTrack(id); }
  int MAP_ConvertGps(int from, double lon, double lat, int to, double* x, double* y) override {
    return api_.ConvertGps(from, lon, lat, to, x, y);
  }
  int MAP_FixGps(double lon, double lat, double* x, double* y) override { return api_.FixGps(lon, lat, x, y); }

 private:
  const Api& api_;
};

class NoHost : public MapHost {
 public:
  // The fields follow SYSTEMTIME's order, with the weekday third: this is Tuesday, 9 June 2015,
  // 08:07:06.
  SYSTEMTIME PlaybackTime() const override { return {2015, 6, 2, 9, 8, 7, 6, 0}; }
  const TerminalStatus& LastTerminalStatus() const override { return status_; }
  const TerminalInfo& OpenTerminalInfo() const override { return info_; }
  const FileGroupInfo& OpenFileGroup() const override { return group_; }
  void StartGpsExport(const FileGroupInfo&, int) override {}
  void RestartProgram() override {}

 private:
  TerminalStatus status_{};
  TerminalInfo info_{};
  FileGroupInfo group_{};
};

constexpr int kZoom = 15;
constexpr double kLon = 113.9342806, kLat = 22.5533389;
constexpr int kPoints = 9;
// A route heading south-east; every point stays within 250 pixels of the last one.
double RouteLon(int i) { return kLon + 0.0006 * i; }
// At zoom 15 the world is 256 * 2^15 = 8388608 pixels wide, about 23302 per degree. A step of
// 0.0006 degrees east is about 14 pixels and 0.0003 degrees south about 7.6, so the eight steps
// span roughly 112 by 61 pixels and the whole route stays inside the picture.
double RouteLat(int i) { return kLat - 0.0003 * i; }
// Sectors are 45 degrees wide: 120 / 45 is about 2.7, which rounds to 3, the arrow bearing of 135
// used below.
constexpr int kCourse = 120;  // sector 3: south-east

class MapDrawTest : public ::testing::Test {
 protected:
  // The member initialisers redirect the folders before the body loads the language, and dir comes
  // first among the members because the others use its path.
  MapDrawTest()
      : folders_(dir.Path() + "app/", true),
        config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()),
        data_("XDG_DATA_HOME", (dir.Path() + "data").c_str()) {
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t) { return 0; };
    Libraries().KESTRA_SetVideoParam = [](int) { return 0; };
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
  }
  ~MapDrawTest() override {
    // The singletons go before the members restore the environment and the library table, since
    // the destructor body runs ahead of them.
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }

  // Runs the route through a map window of the type and checks the picture.
  void DriveRoute(const std::string& ini, int type, const std::string& name) {
    // The order of these locals matters: the dialog is declared after the library copy, the layer
    // and the host, so it is destroyed first, while they still exist.
    PrivateLibrary lib(ini);
    CopyLayer layer(lib.api);
    ProgramSeams().map = &layer;
    // The file has to be in place before Load reads it, and TYPE has to match the [TYPE_1] section
    // of the library's own ini text that the case passes in.
    apptest::WriteFile(dir.Path() + "config/ostrel/Ostrel.ini",
                       "[MAP]\nTYPE=" + std::to_string(type) + "\nTRACKGPS=1\n");
    CSetting::Instance()->Load({"Ostrel"});
    apptest::ScopedQueue queue;
    NoHost host;
    CDlgMap dialog(nullptr, host);
    dialog.resize(800, 600);
    dialog.show();
    ASSERT_TRUE(apptest::RunUntil([&] { return !dialog.LoadTimerActive(); }));
    for (int i = 0; i < kPoints; ++i) {
      _tagBRINNGPSInfo_S gps{};
      gps.valid = 1;
      gps.speedUnit = BRINN_SPEED_KMH;
      gps.course = kCourse;
      gps.speed = 4500;
      gps.longitude = RouteLon(i);
      gps.latitude = RouteLat(i);
      ASSERT_EQ(PostMessage(dialog.Handle(), Message{WM_GPS_POINT, 0, 0, gps}), 1);
    }
    apptest::DrainQueue();
    ASSERT_NE(dialog.TrackId(), -1);
    auto* mapHost = dialog.findChild<QWidget*>("ctl_1045");
    ASSERT_NE(mapHost, nullptr);
    // Tiles of the last centre may still be on their way.
    ASSERT_TRUE(apptest::RunUntil([&] { return lib.api.IsLoadComplete(dialog.Map().m_hMap) == 0; }));

    // The view is centred on the last point.
    const Pixel centre = Mercator(RouteLon(kPoints - 1), RouteLat(kPoints - 1), kZoom);
    // World pixel of the picture's top left corner for a map area of 800 by 575, the dialog's
    // height less 25. With floor the last point lands at x = 400.
    const double originX = std::floor(centre.x - 800 / 2.0), originY = std::floor(centre.y - 575 / 2.0);
    // Bearings run clockwise from north and y grows downwards, hence sine for x and minus cosine
    // for y. Bearing 135 at distance 10 gives about 7 pixels right and 7 down.
    auto at = [&](double lon, double lat, double bearing = 0, double distance = 0) {
      const Pixel p = Mercator(lon, lat, kZoom);
      const double rad = bearing * std::numbers::pi / 180.0;
      return QPoint(int(std::floor(p.x - originX + distance * std::sin(rad))),
                    int(std::floor(p.y - originY - distance * std::cos(rad))));
    };
    // RGB32 carries no real alpha, so single pixels and whole pictures compare by colour.
    const QImage image = mapHost->grab().toImage().convertToFormat(QImage::Format_RGB32);
    wendle::test::KeepPicture(image, "map-window-" + name);
    for (int i : {0, kPoints / 2, kPoints - 1}) {
      EXPECT_EQ(image.pixel(at(RouteLon(i), RouteLat(i))), wendle::kTrackColour) << i;
    }
    const double sectorBearing = 45.0 * 3;
    EXPECT_EQ(image.pixel(at(RouteLon(kPoints - 1), RouteLat(kPoints - 1), sectorBearing, 10)), wendle::kArrowColour);
    // Ten pixels behind the point must not show the arrow colour, which tells a turned arrow from
    // a round marker.
    EXPECT_NE(image.pixel(at(RouteLon(kPoints - 1), RouteLat(kPoints - 1), sectorBearing + 180, 10)),
              wendle::kArrowColour);

    // "nan" is refused and draws nothing.
    EXPECT_EQ(lib.api.TKPushPoint(dialog.TrackId(), u"nan", u"22.5"), 1);
    EXPECT_EQ(lib.api.UpdateVehicle(dialog.Map().m_hMap, 0, u"nan", u"22.5", 0, 0, u"", u"", u""), 1);
    // Drawing still succeeds after the refused point, and the picture must match the earlier one
    // in full: neither a new line nor a moved arrow.
    EXPECT_EQ(lib.api.TKDrawPoint(dialog.TrackId()), 0);
    EXPECT_EQ(mapHost->grab().toImage().convertToFormat(QImage::Format_RGB32), image);

    // The close of a recording deletes the track: no track pixel stays.
    EXPECT_EQ(layer.MAP_TKDeleteTrack(dialog.TrackId()), 0);
    // The track was deleted through the layer without the dialog taking part, so the dialog must
    // forget the id before it can use it again.
    dialog.SetTrackId(-1);
    const QImage after = mapHost->grab().toImage().convertToFormat(QImage::Format_RGB32);
    wendle::test::KeepPicture(after, "map-window-" + name + "-no-track");
    EXPECT_EQ(CountPixels(after, wendle::kTrackColour), 0);
  }

  apptest::TempDir dir;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedSeams seams_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_, data_;
};

TEST_F(MapDrawTest, RouteOverTheOfflineMap) { DriveRoute("[TYPE_1]\nNAME=Offline\n", 1, "offline"); }

TEST_F(MapDrawTest, RouteOverFileTiles) {
  // Lives until DriveRoute has returned, so that the tiles exist whenever the map asks for them.
  wendle::test::TempDir tiles("map-window-tiles");
  const Pixel centre = Mercator(RouteLon(kPoints - 1), RouteLat(kPoints - 1), kZoom);
  // Tiles are 256 pixels wide, so three on either side reach at least 768 pixels from the centre.
  // The view needs 400, and a view centred on the first point, 112 pixels further west and 61
  // north, still fits.
  const int tx = int(centre.x / 256), ty = int(centre.y / 256);
  wendle::test::WriteTiles(tiles.path(), kZoom, tx - 3, tx + 3, ty - 3, ty + 3);
  DriveRoute("[TYPE_1]\nURL=file://" + tiles.path().string() + "/{z}/{x}/{y}.png\n", 1, "file-tiles");
}

}  // namespace
