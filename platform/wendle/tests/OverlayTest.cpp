// Vehicles and tracks through the exports of a private copy of the library, in an offline view whose
// pixels the test works out with its own Mercator formula.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <cmath>
#include <numbers>

#include "MapView.h"
#include "WendleApi.h"
#include "WendleTestSupport.h"

namespace wendle::test {
namespace {

constexpr double kLon = 113.9342806;
constexpr double kLat = 22.5533389;
constexpr int kZoom = 15;
// At zoom 15 a step of 0.002 degrees of longitude is about 47 pixels, so every offset below that
// is a few thousandths of a degree stays inside this view.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// An offline view of 640x480 centred on (kLon, kLat).
class View {
 public:
  explicit View(const Api& api) : api_(api) {
    parent.resize(kWidth, kHeight);
    const std::u16string lon = U16(FormatCoordinate(kLon)), lat = U16(FormatCoordinate(kLat));
    // Checked with EXPECT because gtest's fatal assertions need a function returning void, which a
    // constructor is not; a failure here is reported and the test goes on.
    EXPECT_EQ(api.InitMap(0, &parent, 0, lon.c_str(), lat.c_str(), 0, u"default", 1, u"0", &map), 0);
    const Pixel centre = Mercator(kLon, kLat, kZoom);
    // The origin is the world pixel at the view's top left corner, rounded down to a whole one.
    // The centre lies 320 to 321 pixels right of it, so At(kLon, kLat) gives exactly (320, 240).
    originX = std::floor(centre.x - kWidth / 2.0);
    originY = std::floor(centre.y - kHeight / 2.0);
  }
  // Runs before the parent member is destroyed, so the map is freed while its parent widget still
  // exists. A test that ends the map itself must set `map` to null first, or it would be freed a
  // second time here.
  ~View() {
    if (map) api_.FreeMap(map);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Rendering the parent includes its child widgets and needs no visible window. RGB32 keeps alpha
  // opaque, so pixels compare directly with qRgb colours and two grabs compare as whole images.
  QImage Grab() { return parent.grab().toImage().convertToFormat(QImage::Format_RGB32); }
  // The pixel of a point, and the one `distance` pixels from it towards a compass bearing.
  QPoint At(double lon, double lat, double bearing = 0, double distance = 0) const {
    const Pixel p = Mercator(lon, lat, kZoom);
    // Bearings run clockwise from north while y grows downwards, hence sine for x and minus cosine
    // for y: bearing 90 at distance 10 from the centre lands on (330, 240).
    const double rad = bearing * std::numbers::pi / 180.0;
    return {int(std::floor(p.x - originX + distance * std::sin(rad))),
            int(std::floor(p.y - originY - distance * std::cos(rad)))};
  }
  // Found by object name among the parent's descendants; null once the widget is gone. Qt's parent
  // owns it, so the pointer must not be kept past a FreeMap.
  MapView* Widget() { return parent.findChild<MapView*>("wendle_map"); }

  QWidget parent;
  HMAPVIEW map = nullptr;
  double originX = 0, originY = 0;

 private:
  // Held by reference and used in the destructor, so the library must outlive the view: each test
  // declares its PrivateLibrary first.
  const Api& api_;
};

// Points east-north-east of the centre, 0.0005 degrees apart (about 50 pixels at zoom 15).
double RouteLon(int i) { return kLon - 0.003 + 0.0005 * i; }
// For i from 0 to 12 the route runs from 0.003 degrees west of the centre to 0.003 east, and from
// 0.002 south to 0.0004 north, so all of it is in view.
double RouteLat(int i) { return kLat - 0.002 + 0.0002 * i; }

int Push(const Api& api, int track, double lon, double lat) {
  const std::u16string x = U16(FormatCoordinate(lon)), y = U16(FormatCoordinate(lat));
  return api.TKPushPoint(track, x.c_str(), y.c_str());
}

// Coordinates come as text, not as doubles, so that a test can also hand over malformed ones such
// as "nan" or an empty string.
int Update(const Api& api, HMAPVIEW map, int vehicle, const std::u16string& lon, const std::u16string& lat,
           int sector, const char16_t* popup = u"") {
  return api.UpdateVehicle(map, vehicle, lon.c_str(), lat.c_str(), sector, 0, u"12.5 km/h", u"", popup);
}

// sendEvent delivers directly, without the event queue, so the widget has handled both events when
// this returns. As Qt does itself, the press lists the left button as held and the release lists
// none.
void Click(QWidget* w, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

TEST(Vehicles, ArrowTurnsBySectorAndTheRingShowsTheSelection) {
  PrivateLibrary lib("");
  View view(lib.api);
  ASSERT_EQ(lib.api.InsertVehicle(view.map, 0), 0);
  const std::u16string lon = U16(FormatCoordinate(kLon)), lat = U16(FormatCoordinate(kLat));
  // Eight sectors of 45 degrees, clockwise from north: sector 2 points east, so the arrow must
  // cover the pixel 10 to the right of the centre. The pixels behind and a quarter turn clockwise
  // must stay clear, or a plain disc would pass too.
  for (int sector = 0; sector < 8; ++sector) {
    SCOPED_TRACE(sector);
    ASSERT_EQ(Update(lib.api, view.map, 0, lon, lat, sector), 0);
    const QImage image = view.Grab();
    KeepPicture(image, "vehicle-sector-" + std::to_string(sector));
    EXPECT_EQ(image.pixel(view.At(kLon, kLat, 45.0 * sector, 10)), kArrowColour);
    EXPECT_NE(image.pixel(view.At(kLon, kLat, 45.0 * sector + 180, 10)), kArrowColour);
    EXPECT_NE(image.pixel(view.At(kLon, kLat, 45.0 * sector + 90, 10)), kArrowColour);
  }
  // The ring 22 pixels out, only while selected.
  const QPoint ring = view.At(kLon, kLat, 270, 22);
  EXPECT_EQ(CountPixels(view.Grab(), kRingColour), 0);
  ASSERT_EQ(lib.api.SelectVehicle(view.map, 0), 0);
  const QImage selected = view.Grab();
  KeepPicture(selected, "vehicle-selected");
  EXPECT_EQ(selected.pixel(ring), kRingColour);
  // A second vehicle selected takes the ring.
  ASSERT_EQ(lib.api.InsertVehicle(view.map, 1), 0);
  // Vehicle 0 still has its point and would show the ring if it were still selected. Vehicle 1 has
  // nowhere to draw one, so a count of zero proves that the selection moved.
  ASSERT_EQ(lib.api.SelectVehicle(view.map, 1), 0);
  EXPECT_EQ(CountPixels(view.Grab(), kRingColour), 0) << "vehicle 1 has no point yet";
}

TEST(Vehicles, NumbersCoordinatesAndSectorsAreChecked) {
  PrivateLibrary lib("");
  View view(lib.api);
  const Api& api = lib.api;
  const std::u16string lon = U16(FormatCoordinate(kLon)), lat = U16(FormatCoordinate(kLat));
  // These calls must come before the insertion: they show that a number has to be inserted before
  // it can be named, updated or selected. Success is 0 and a refusal 1.
  EXPECT_EQ(api.SetVehicleName(view.map, 0, u"Truck"), 1) << "not inserted";
  EXPECT_EQ(Update(api, view.map, 0, lon, lat, 0), 1);
  EXPECT_EQ(api.SelectVehicle(view.map, 0), 1);
  EXPECT_EQ(api.InsertVehicle(view.map, -1), 1);
  ASSERT_EQ(api.InsertVehicle(view.map, 0), 0);
  EXPECT_EQ(api.InsertVehicle(view.map, 0), 1) << "already there";
  EXPECT_EQ(api.SetVehicleName(view.map, 0, u"Truck"), 0);
  EXPECT_EQ(api.SetVehicleName(view.map, 0, nullptr), 0);

  const QImage before = view.Grab();
  // Each row spoils one argument and leaves the other two valid, so a refusal can only come from
  // that one. Sector 8 is one past the last, and 181 is outside the longitude range.
  const struct {
    std::u16string lon, lat;
    int sector;
  } refused[] = {{u"nan", lat, 0}, {lon, u"nan", 0}, {u"181", lat, 0}, {lon, u"", 0}, {lon, lat, 8}, {lon, lat, -1}};
  for (const auto& row : refused) EXPECT_EQ(Update(api, view.map, 0, row.lon, row.lat, row.sector), 1);
  EXPECT_EQ(api.UpdateVehicle(view.map, 0, nullptr, lat.c_str(), 0, 0, u"", u"", u""), 1);
  EXPECT_EQ(view.Grab(), before) << "nothing drawn";
  // Makes the comparison above mean something: the picture from before the refused updates holds
  // no arrow, so an equal one holds none either.
  EXPECT_EQ(CountPixels(before, kArrowColour), 0);
  // Null texts are empty texts.
  EXPECT_EQ(api.UpdateVehicle(view.map, 0, lon.c_str(), lat.c_str(), 0, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_GT(CountPixels(view.Grab(), kArrowColour), 20);

  // Other views and freed views know none of them.
  View other(api);
  // Vehicle 0 exists only in the first view; the same number in this one must be unknown.
  EXPECT_EQ(api.SelectVehicle(other.map, 0), 1);
  HMAPVIEW freed = view.map;
  ASSERT_EQ(api.FreeMap(freed), 0);
  view.map = nullptr;
  EXPECT_EQ(api.InsertVehicle(freed, 3), 1);
  EXPECT_EQ(api.SetVehicleName(freed, 0, u"x"), 1);
  EXPECT_EQ(Update(api, freed, 0, lon, lat, 0), 1);
  EXPECT_EQ(api.SelectVehicle(freed, 0), 1);
}

TEST(Vehicles, AClickOnTheVehicleShowsItsPopupAndNothingIsFetched) {
  TempDir dir("popup");
  // A picture the popup names: it must not appear.
  QImage green(64, 64, QImage::Format_RGB32);
  green.fill(qRgb(0, 255, 0));
  const std::string picture = (dir.path() / "green.png").string();
  // If the save failed, the later search for green pixels would pass without proving anything, so
  // it stops the test.
  ASSERT_TRUE(green.save(QString::fromStdString(picture)));

  PrivateLibrary lib("");
  View view(lib.api);
  ASSERT_EQ(lib.api.InsertVehicle(view.map, 0), 0);
  const std::u16string lon = U16(FormatCoordinate(kLon)), lat = U16(FormatCoordinate(kLat));
  // Names the picture both as a file URL and as a plain path, so that neither form may be loaded.
  const std::u16string popup = U16("<span class ='b'>Speed:</span>12.5 km/h<br/><img src=\"file://" + picture +
                                   "\"/><img src=\"" + picture + "\"/><a href=\"http://127.0.0.1:1/\">link</a>");
  ASSERT_EQ(Update(lib.api, view.map, 0, lon, lat, 2, popup.c_str()), 0);
  MapView* widget = view.Widget();
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->Bubble()->isHidden());

  // About 3 pixels left of and 7 below the vehicle's point: a click need not hit the point itself.
  Click(widget, view.At(kLon, kLat, 200, 8));
  ASSERT_FALSE(widget->Bubble()->isHidden());
  EXPECT_TRUE(widget->Bubble()->PlainText().startsWith("Speed:12.5 km/h")) << widget->Bubble()->PlainText().toStdString();
  const QImage shown = view.Grab();
  KeepPicture(shown, "vehicle-popup");
  EXPECT_EQ(CountPixels(shown, qRgb(0, 255, 0)), 0) << "the picture was loaded";
  // The bubble sits above the vehicle.
  EXPECT_LT(widget->Bubble()->geometry().bottom(), view.At(kLon, kLat).y());

  // A new popup text shows at once; a click elsewhere hides it.
  ASSERT_EQ(Update(lib.api, view.map, 0, lon, lat, 2, u"second &amp; last"), 0);
  // The bubble is still open from the click, so the update alone must change its text; the entity
  // is decoded to a plain ampersand.
  EXPECT_EQ(widget->Bubble()->PlainText().toStdString(), "second & last");
  Click(widget, view.At(kLon, kLat, 90, 60));
  EXPECT_TRUE(widget->Bubble()->isHidden());
}

TEST(Tracks, IdsNeverRepeatAndBelongToTheirView) {
  PrivateLibrary lib("");
  const Api& api = lib.api;
  // Two views, because the push, draw and delete calls take a track id and no view: an id must be
  // unique across all views of the library.
  View a(api), b(api);
  int first = -1, second = -1, third = -1;
  ASSERT_EQ(api.TKInsertTrack(a.map, &first), 0);
  ASSERT_EQ(api.TKInsertTrack(b.map, &second), 0);
  EXPECT_NE(first, -1);
  EXPECT_NE(first, second);
  // Deleted before the next insertion, so that an implementation handing out freed ids again would
  // be caught.
  ASSERT_EQ(api.TKDeleteTrack(first), 0);
  ASSERT_EQ(api.TKInsertTrack(a.map, &third), 0);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(api.TKInsertTrack(a.map, nullptr), 1);
  EXPECT_EQ(api.TKInsertTrack(nullptr, &first), 1);

  // A deleted id and one never handed out.
  for (int id : {first, -1, third + 1000}) {
    EXPECT_EQ(Push(api, id, kLon, kLat), 1) << id;
    EXPECT_EQ(api.TKDrawPoint(id), 1) << id;
    EXPECT_EQ(api.TKDeleteTrack(id), 1) << id;
  }
  // Freeing a view frees its tracks; the other view's stay.
  ASSERT_EQ(api.FreeMap(a.map), 0);
  a.map = nullptr;
  EXPECT_EQ(Push(api, third, kLon, kLat), 1);
  EXPECT_EQ(api.TKDrawPoint(third), 1);
  EXPECT_EQ(Push(api, second, kLon, kLat), 0);
  EXPECT_EQ(api.TKDrawPoint(second), 0);
  // So does a view whose parent went.
  auto doomed = std::make_unique<View>(api);
  int orphan = -1;
  ASSERT_EQ(api.TKInsertTrack(doomed->map, &orphan), 0);
  HMAPVIEW gone = doomed->map;
  // Deleting the widget below ends the map, so the destructor must not free it; the handle is kept
  // aside to check that FreeMap refuses it.
  doomed->map = nullptr;
  delete doomed->Widget();  // as when its parent goes
  EXPECT_EQ(api.TKDrawPoint(orphan), 1);
  EXPECT_EQ(api.FreeMap(gone), 1);
}

TEST(Tracks, TheLineRunsThroughThePointsOnceDrawnAndGoesWithTheTrack) {
  PrivateLibrary lib("");
  const Api& api = lib.api;
  View view(api);
  int track = -1;
  ASSERT_EQ(api.TKInsertTrack(view.map, &track), 0);
  constexpr int kPoints = 13;
  for (int i = 0; i < kPoints; ++i) ASSERT_EQ(Push(api, track, RouteLon(i), RouteLat(i)), 0);
  EXPECT_EQ(CountPixels(view.Grab(), kTrackColour), 0) << "pushed, not yet drawn";

  // A point that is no number is refused and adds nothing.
  EXPECT_EQ(api.TKPushPoint(track, u"nan", u"22.5"), 1);
  EXPECT_EQ(api.TKPushPoint(track, u"113.9", u"inf"), 1);
  EXPECT_EQ(api.TKPushPoint(track, nullptr, u"22.5"), 1);
  ASSERT_EQ(api.TKDrawPoint(track), 0);
  const QImage image = view.Grab();
  KeepPicture(image, "track");
  for (int i : {0, kPoints / 2, kPoints - 1}) {
    EXPECT_EQ(image.pixel(view.At(RouteLon(i), RouteLat(i))), kTrackColour) << i;
  }
  // Halfway between two points too, and nowhere far from the line.
  EXPECT_EQ(image.pixel(view.At((RouteLon(3) + RouteLon(4)) / 2, (RouteLat(3) + RouteLat(4)) / 2)), kTrackColour);
  EXPECT_NE(image.pixel(view.At(RouteLon(6), RouteLat(6), 0, 30)), kTrackColour);
  const int linePixels = CountPixels(image, kTrackColour);
  const Pixel from = Mercator(RouteLon(0), RouteLat(0), kZoom), to = Mercator(RouteLon(12), RouteLat(12), kZoom);
  // The route spans about 140 by 60 pixels, so its length is about 152. The bounds then allow
  // roughly 228 to 610 coloured pixels: more than a one pixel line, less than a broad band.
  const double length = std::hypot(to.x - from.x, to.y - from.y);
  EXPECT_GT(linePixels, length * 1.5);
  EXPECT_LT(linePixels, length * 4);

  ASSERT_EQ(api.TKDeleteTrack(track), 0);
  const QImage after = view.Grab();
  KeepPicture(after, "track-deleted");
  EXPECT_EQ(CountPixels(after, kTrackColour), 0);
}

TEST(Tracks, LongSegmentsAndTheAntimeridianStayOneLine) {
  PrivateLibrary lib("");
  const Api& api = lib.api;
  {
    // Both ends a million pixels outside the view: the segment between them still crosses it.
    View view(api);
    int track = -1;
    ASSERT_EQ(api.TKInsertTrack(view.map, &track), 0);
    ASSERT_EQ(Push(api, track, kLon - 20, kLat), 0);
    ASSERT_EQ(Push(api, track, kLon + 20, kLat), 0);
    ASSERT_EQ(api.TKDrawPoint(track), 0);
    const QImage image = view.Grab();
    // Both ends share one latitude, which Mercator maps to one row, so the line must cross the
    // view from its first column to its last on the centre's row.
    for (int x : {0, kWidth / 2, kWidth - 1}) EXPECT_EQ(image.pixel(x, view.At(kLon, kLat).y()), kTrackColour) << x;
  }
  {
    // From 179.999 E to 179.999 W is a short step east over the antimeridian (47 pixels), not a line
    // round the world.
    View view(api);
    const std::u16string lon = u"180", lat = u"0";
    ASSERT_EQ(api.SetCenter(view.map, lon.c_str(), lat.c_str(), 0, 0), 0);
    int track = -1;
    ASSERT_EQ(api.TKInsertTrack(view.map, &track), 0);
    ASSERT_EQ(Push(api, track, 179.999, 0), 0);
    ASSERT_EQ(Push(api, track, -179.999, 0), 0);
    ASSERT_EQ(api.TKDrawPoint(track), 0);
    const QImage image = view.Grab();
    KeepPicture(image, "track-antimeridian");
    // At() cannot serve here, since its origin was fixed for the first centre and SetCenter has
    // moved the view. The same rounding is redone for the new centre, which puts the equator on
    // row 240.
    const int y = int(std::floor(Mercator(0, 0, kZoom).y - std::floor(Mercator(180, 0, kZoom).y - kHeight / 2.0)));
    EXPECT_EQ(image.pixel(kWidth / 2, y), kTrackColour);
    // Each end lies 0.001 degrees from the centre, about 23 pixels, so 20 pixels to either side is
    // still on the line and 40 is past its end.
    EXPECT_EQ(image.pixel(kWidth / 2 - 20, y), kTrackColour);
    EXPECT_EQ(image.pixel(kWidth / 2 + 20, y), kTrackColour);
    EXPECT_NE(image.pixel(kWidth / 2 - 40, y), kTrackColour) << "the line ends at its points";
    EXPECT_NE(image.pixel(kWidth / 2 + 40, y), kTrackColour);
  }
}

TEST(Tracks, DrawPointRepaintsOnceForManyCalls) {
  PrivateLibrary lib("");
  const Api& api = lib.api;
  View view(api);
  view.parent.show();
  // Paint events reach only a visible window, so unlike the tests that just grab, this one has to
  // show the view.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view.parent));
  int track = -1;
  ASSERT_EQ(api.TKInsertTrack(view.map, &track), 0);
  QTest::qWait(50);  // the first exposure's paints are over

  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      // Adds 1 for a paint event and 0 for others. Returning false passes the event on, so the
      // widget still paints as usual.
      paints += e->type() == QEvent::Paint;
      return false;
    }
  } counter;
  view.Widget()->installEventFilter(&counter);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Push(api, track, RouteLon(i % 13), RouteLat(i % 13)), 0);
    ASSERT_EQ(api.TKDrawPoint(track), 0);
  }
  // No event loop runs during the 50 rounds, so a paint counted by now could only come from a call
  // that repaints directly.
  EXPECT_EQ(counter.paints, 0) << "nothing paints inside the calls";
  ASSERT_TRUE(WaitFor([&] { return counter.paints > 0; }, 2000));
  // Delivers whatever is still queued, so that a second repaint would be counted before the check
  // for exactly one.
  QCoreApplication::processEvents();
  EXPECT_EQ(counter.paints, 1);
}

}  // namespace
}  // namespace wendle::test
