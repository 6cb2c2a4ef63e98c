// The map view through a recording map layer (every library call written down) and a recording host,
// with a settings file, a program folder and the English texts of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>

#include <clocale>
#include <cstring>
#include <limits>
#include <utility>

#include "AppTestKit.h"
#include "compat/Ini.h"
#include "player/DlgMap.h"
#include "player/GMap.h"
#include "shell/Messages.h"
#include "shell/Setting.h"
#include "ui/Language.h"

namespace {

using apptest::Crudini;
using apptest::TempDir;
using apptest::WriteFile;

// Stands in for the program around the dialog. The getters read the public fields at the time of
// the call, so a test can change the playback time or the names between two points.
class RecordingHost : public MapHost {
 public:
  SYSTEMTIME PlaybackTime() const override { return time; }
  const TerminalStatus& LastTerminalStatus() const override { return status; }
  const TerminalInfo& OpenTerminalInfo() const override { return info; }
  const FileGroupInfo& OpenFileGroup() const override { return group; }
  void StartGpsExport(const FileGroupInfo& g, int type) override {
    exports.push_back({g.count, type});
  }
  void RestartProgram() override { ++restarts; }

  // The third value is the weekday and the fourth the day of the month: Tuesday, 9 June 2015,
  // 08:07:06.
  SYSTEMTIME time{2015, 6, 2, 9, 8, 7, 6, 0};
  TerminalStatus status{};
  TerminalInfo info{};
  FileGroupInfo group{};
  std::vector<std::pair<int, int>> exports;  // (file count of the group, type)
  int restarts = 0;
};

// A valid record unless the caller clears the flag afterwards. Speed is in hundredths, so the
// default 12345 is 123.45 in the given unit.
_tagBRINNGPSInfo_S Gps(double lon, double lat, int course = 90, int speed = 12345, int unit = BRINN_SPEED_KMH) {
  _tagBRINNGPSInfo_S gps{};
  gps.valid = 1;
  gps.speedUnit = unit;
  gps.course = std::int16_t(course);
  // The field is signed 16 bits. Going through the unsigned type keeps the bit pattern of a speed
  // above 32767, which a reader gets back with the opposite cast.
  gps.speed = std::int16_t(std::uint16_t(speed));
  gps.longitude = lon;
  gps.latitude = lat;
  return gps;
}

// Gives each test its own folders, settings and recording map. A dialog made in a test body is
// destroyed before these members, so the map and the host outlive it.
class MapViewTest : public ::testing::Test {
 protected:
  MapViewTest()
      : folders_(dir.Path() + "app/", true),
        config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()),
        data_("XDG_DATA_HOME", (dir.Path() + "data").c_str()) {
    std::filesystem::create_directories(dir.Path() + "app");
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t) { return 0; };
    Libraries().KESTRA_SetVideoParam = [](int) { return 0; };
    ProgramSeams().map = &map;
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
  }
  // The body runs before the members are destroyed, so both singletons go while the folders, the
  // environment and the seams they worked with are still in place. The next test then starts with
  // fresh ones.
  ~MapViewTest() override {
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }
  std::string Ini() const { return dir.Path() + "config/ostrel/Ostrel.ini"; }
  // The settings file as given, then loaded.
  void Load(const std::string& ini = {}) {
    // An empty text writes nothing: a first Load() runs without a settings file, and a later one
    // would read again whatever file is already there.
    if (!ini.empty()) WriteFile(Ini(), ini);
    CSetting::Instance()->Load({"Ostrel"});
  }
  void MapTypes(const std::string& text) { WriteFile(dir.Path() + "app/MapType.ini", text); }

  // Declared first because the folder and environment members below are built from its path. It is
  // therefore also destroyed last.
  TempDir dir;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedSeams seams_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_, data_;
  apptest::RecordingMapLayer map;
  RecordingHost host;
};

TEST_F(MapViewTest, SectorsFollowTheCourseClockwise) {
  // The values fit ((course + 22) / 45) AND 7. Course 22 gives 44 / 45 = 0 and 23 gives 45 / 45 =
  // 1; course 338 gives 360 / 45 = 8, which the mask turns back into 0, north.
  const struct {
    int course, sector;
  } table[] = {{0, 0}, {359, 0}, {22, 0}, {23, 1}, {90, 2}, {180, 4}, {337, 7}, {338, 0}};
  for (const auto& row : table) EXPECT_EQ(CGMap::Sector(row.course), row.sector) << row.course;
  Load();
  EXPECT_EQ(CGMap::DirectionText(23).toStdString(), "Northeast");
  // Course 23 is Northeast in the line before; a zero second argument wins over the course.
  EXPECT_EQ(CGMap::DirectionOrNone(23, 0).toStdString(), "No direction");
}

TEST_F(MapViewTest, SpeedTextsInEitherUnitWhateverTheLocale) {
  // Copied into a string because the next setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  // German writes a decimal comma, so formatting that followed the C locale would give "123,4". A
  // failed setlocale changes nothing, so leaving the test here needs no restore.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale (locales-all) is needed";
  // Setting 1 shows km/h and 2 shows mp/h; a record in the other unit is converted. The 12345
  // hundredths become 1234 tenths first: 123.4 mp/h x 1.609 = 198.6 km/h, and 123.4 km/h / 1.609 =
  // 76.7 mp/h.
  const struct {
    int speedUnitSetting, recordUnit, hundredths;
    const char* text;
  } table[] = {
      {1, BRINN_SPEED_KMH, 12345, "123.4 km/h"}, {2, BRINN_SPEED_KMH, 12345, "76.7 mp/h"},
      {2, BRINN_SPEED_MPH, 12345, "123.4 mp/h"}, {1, BRINN_SPEED_MPH, 12345, "198.6 km/h"},
  };
  for (const auto& row : table) {
    // The display unit comes from the loaded settings, not from an argument, so they are written
    // and loaded again for each row.
    Load("[VIDEO]\nSPEED_UNIT=" + std::to_string(row.speedUnitSetting) + "\n");
    const _tagBRINNGPSInfo_S gps = Gps(1, 1, 0, row.hundredths, row.recordUnit);
    EXPECT_EQ(CGMap::SpeedText(std::uint16_t(gps.speed) / 10, row.recordUnit).toStdString(), row.text);
    // This call takes hundredths where SpeedText takes tenths, yet both must give the same number.
    // Course 90 is sector 2, East.
    EXPECT_EQ(CGMap::SpeedWithDirection(row.hundredths, row.recordUnit, 1, 90).toStdString(),
              std::string(row.text) + "(East)");
  }
  std::setlocale(LC_ALL, old.c_str());
}

TEST_F(MapViewTest, StatusTextsOfEachBit) {
  Load();
  const struct {
    int byte, value;
    const char* text;
  } table[] = {{0, 2, ""},           {0, 1, "Ignition on"},        {0, 0, "Ignition off"},
               {1, 1, "Brake"},      {2, 1, "Left turn signal"},   {2, 2, "Right turn signal"},
               {2, 4, ""},           {5, 1, ""}};
  for (const auto& row : table) {
    TerminalStatus status{};
    // 2 in byte 0 adds no ignition text, so a row for another byte sees its own text alone. The
    // next line overwrites it for the rows that test byte 0 itself.
    status.bytes[0] = 2;
    status.bytes[row.byte] = std::uint8_t(row.value);
    QString list;
    CGMap::StatusTexts(status, list);
    EXPECT_EQ(list.toStdString(), row.text) << row.byte << "=" << row.value;
  }
  // Byte 0 stays 0, which reads as "Ignition off". The 3 in byte 2 is bits 1 and 2 together, so
  // both turn signals are listed.
  TerminalStatus all{};
  all.bytes[1] = 1;
  all.bytes[2] = 3;
  // The texts are appended to what the list already holds, with a comma between them; the loop
  // above shows that an empty list gets no leading comma.
  QString list = "Earlier";
  CGMap::StatusTexts(all, list);
  EXPECT_EQ(list.toStdString(), "Earlier,Ignition off,Brake,Left turn signal,Right turn signal");
}

TEST_F(MapViewTest, MapTypeListAndTheViewItOpens) {
  Load();
  // No file gives type 0 alone, a count of 0 gives the full list 0,1,3, and otherwise the sections
  // are taken in file order, so 3 can come before 1.
  const struct {
    const char* file;  // null: no file
    const char* list;
  } table[] = {
      {nullptr, "0"},
      {"[CONFIG]\nCOUNT=0\n", "0,1,3"},
      {"[CONFIG]\nCOUNT=2\n[MAP_0]\nVALUE=3\n[MAP_1]\nVALUE=1\n", "3,1"},
      {"[CONFIG]\nCOUNT=2000000000\n[MAP_0]\nVALUE=1\n", nullptr},
  };
  for (const auto& row : table) {
    // The file of the row before would otherwise still be there for a row that needs none.
    // Removing a missing file is no error.
    std::filesystem::remove(dir.Path() + "app/MapType.ini");
    if (row.file) MapTypes(row.file);
    const std::string list = CGMap::MapTypeList().toStdString();
    if (row.list) {
      EXPECT_EQ(list, row.list);
    } else {
      // MAP_0 gives 1 and the absent MAP_1 reads as 0. Just the start is compared; getting here at
      // all shows that a count of 2000000000 does not keep the loop running.
      EXPECT_EQ(list.substr(0, 4), "1,0,") << "a damaged count ends";
    }
  }
  // This file stays for the two views below, whose MAP_InitMap calls carry the same list 0,1,3.
  MapTypes(apptest::ReadFile(OSTREL_APP_DATA "/MapType.ini"));
  EXPECT_EQ(CGMap::MapTypeList().toStdString(), "0,1,3") << "the shipped file";

  // Type 0 carries the key, even an empty one.
  CGMap view;
  QWidget parent;
  EXPECT_TRUE(view.InitMap(0, &parent, "113.9", "22.5"));
  EXPECT_TRUE(view.InitMap(1, &parent, "113.9", "22.5"));
  const std::vector<std::string> expected = {"MAP_InitMap(0,113.9,22.5,0,1,3&keys=)", "MAP_SetCenter(113.9,22.5)",
                                             "MAP_InitMap(1,113.9,22.5,0,1,3)", "MAP_SetCenter(113.9,22.5)"};
  EXPECT_EQ(map.calls, expected);
}

TEST_F(MapViewTest, CoordinatesConvertedForTypeThreeAndCorrectedWithFixGps) {
  // The recording layer shifts by +1 and +2 degrees for a conversion and by -1 and -2 for a
  // correction, so the texts show which one was applied. Type 1 gets neither, even with FIXGPS=1.
  // The results are rounded to seven decimals: 113.93428058 becomes 113.9342806.
  const struct {
    const char* ini;
    const char* lon;
    const char* lat;
    const char* call;
  } table[] = {
      {"[MAP]\nTYPE=1\nFIXGPS=1\n", "113.9342806", "-22.5533389", ""},
      {"[MAP]\nTYPE=3\n", "114.9342806", "-20.5533389", "MAP_ConvertGps(0,2)"},
      {"[MAP]\nTYPE=0\nFIXGPS=1\n", "112.9342806", "-24.5533389", "MAP_FixGps()"},
      {"[MAP]\nTYPE=0\nFIXGPS=0\n", "113.9342806", "-22.5533389", ""},
  };
  for (const auto& row : table) {
    Load(row.ini);
    map.calls.clear();
    CGMap view;
    QString lon, lat;
    ASSERT_TRUE(view.CoordinateTexts(Gps(113.93428058, -22.55333888), &lon, &lat)) << row.ini;
    EXPECT_EQ(lon.toStdString(), row.lon) << row.ini;
    EXPECT_EQ(lat.toStdString(), row.lat) << row.ini;
    // An empty call text in the row means that the map layer must not have been called.
    EXPECT_EQ(map.calls, row.call[0] ? std::vector<std::string>{row.call} : std::vector<std::string>{}) << row.ini;
    _tagBRINNGPSInfo_S none = Gps(1, 2);
    none.valid = 0;
    EXPECT_FALSE(view.CoordinateTexts(none, &lon, &lat));
  }
}

TEST_F(MapViewTest, PopupHtmlEscapesEveryText) {
  Load();
  TerminalStatus status{};
  status.bytes[0] = 1;
  // Byte 5 has no status text, so the popup's status line must hold the ignition text alone.
  status.bytes[5] = 1;
  CGMap view;
  const std::string html =
      view.PopupHtml(status, "<b>x&", Gps(113.93428058, 22.55333888, 200, 12345), SYSTEMTIME{2015, 6, 2, 9, 8, 7, 6, 0})
          .toStdString();
  EXPECT_EQ(html,
            "<span class ='b'>Time:</span>2015-06-09 08:07:06<br/>"
            "<span class ='b'>Speed:</span>123.4 km/h(South)<br/>"
            "<span class ='b'>Driver:</span>&lt;b&gt;x&amp;<br/>"
            "<span class ='b'>Position:</span>113.9342806, 22.5533389<br/>"
            "<span class ='b'>Status:</span>Ignition on<br/>"
            "<span class ='b'>&nbsp;");
}

TEST_F(MapViewTest, NamesAreReadWithinTheirFields) {
  // Both fields full, no zero anywhere: the reads stop at the fields' ends (ASan watches the copy).
  auto info = std::make_unique<TerminalInfo>();
  // Filled with letters instead of zeros, so a read that runs past a name's field would bring
  // extra A's into the result.
  std::memset(info.get(), 'A', sizeof *info);
  // The text has exactly 20 characters and the driver's exactly 30; memcpy leaves out the
  // literals' closing zeros, so nothing but the field size can end the read.
  std::memcpy(info->vehicleName, "TRUCK-0123456789ABCD", 20);
  std::memcpy(info->driverName, "DRIVER-ABCDEFGHIJKLMNOPQRSTUVW", 30);
  VehicleNames names = ReadVehicleNames(*info);
  EXPECT_EQ(names.vehicle.toStdString(), "TRUCK-0123456789ABCD");
  EXPECT_EQ(names.driver.toStdString(), "DRIVER-ABCDEFGHIJKLMNOPQRSTUVW");
  // A GBK name (two characters meaning "driver") is shown converted; the vehicle stops at its zero.
  std::memset(info.get(), 0, sizeof *info);
  std::memcpy(info->vehicleName, "Bus 7\0ZZ", 8);
  // Four GBK bytes, two for each character, become six bytes in the UTF-8 text expected below.
  std::memcpy(info->driverName, "\xCB\xBE\xBB\xFA", 4);
  names = ReadVehicleNames(*info);
  EXPECT_EQ(names.vehicle.toStdString(), "Bus 7");
  EXPECT_EQ(names.driver.toStdString(), "\xE5\x8F\xB8\xE6\x9C\xBA");
}

TEST_F(MapViewTest, AFailedViewLeavesNoCallbackNoTimerAndNoCalls) {
  Load();
  // Nonzero means failure. It is set before the dialog is built because the constructor already
  // opens the map.
  map.initMapResult = 1;
  CDlgMap dialog(nullptr, host);
  EXPECT_EQ(map.callback, nullptr);
  EXPECT_FALSE(dialog.LoadTimerActive());
  // Drops the calls of the failed opening, so that anything recorded from here on comes from the
  // point or the resize.
  map.calls.clear();
  dialog.OnGpsPoint(Gps(113.9, 22.5));
  dialog.resize(800, 600);
  EXPECT_EQ(map.calls, std::vector<std::string>{});
  // The point is kept all the same.
  EXPECT_EQ(Crudini(Ini(), "MAP", "LONGITUDE"), "113.9000000");
}

TEST_F(MapViewTest, FirstPointInsertsTheVehicleAndTheTimerEndsOnceLoaded) {
  // Type 1 neither converts nor corrects coordinates, so no such calls appear in the exact list
  // compared below.
  Load("[MAP]\nTYPE=1\n");
  // Nonzero means still loading: the timer keeps asking until the layer answers 0.
  map.loadCompleteResult = 1;
  // The first insertion fails and the second succeeds.
  map.insertVehicleResults = {1, 0};
  // With an empty name the vehicle is labelled with the text "Vehicle", as the expected calls
  // show.
  host.info.vehicleName[0] = 0;
  std::memcpy(host.info.driverName, "Li", 3);
  CDlgMap dialog(nullptr, host);
  ASSERT_NE(map.callback, nullptr);
  EXPECT_TRUE(dialog.LoadTimerActive());
  // Waiting for two questions shows that the timer goes on after an answer of "not yet".
  ASSERT_TRUE(apptest::RunUntil([&] { return map.Calls("MAP_IsLoadComplete").size() >= 2; }));
  EXPECT_TRUE(dialog.LoadTimerActive());
  map.loadCompleteResult = 0;
  ASSERT_TRUE(apptest::RunUntil([&] { return !dialog.LoadTimerActive(); }));

  // The invalid record, and a valid one whose position is no place on Earth (a damaged recording),
  // call nothing and write nothing.
  map.calls.clear();
  _tagBRINNGPSInfo_S invalid = Gps(113.9, 22.5);
  invalid.valid = 0;
  dialog.OnGpsPoint(invalid);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // NaN needs its own row because every ordered comparison with it is false: a check that asks
  // only whether a value lies beyond a limit would let it pass. 180.5 is just outside the
  // longitude range.
  for (const auto& [lon, lat] : {std::pair{nan, 22.5}, {113.9, -inf}, {180.5, 22.5}, {113.9, 1e300}}) {
    dialog.OnGpsPoint(Gps(lon, lat));
  }
  EXPECT_TRUE(map.calls.empty());
  EXPECT_EQ(Crudini(Ini(), "MAP", "LONGITUDE"), std::nullopt);

  // The insertion fails once: tried again at the next point; the update is made both times.
  dialog.OnGpsPoint(Gps(113.9, 22.5, 45, 5000));
  dialog.OnGpsPoint(Gps(114.0, 22.6, 90, 6000));
  // After the failed insertion the vehicle is neither named nor selected, but the update and the
  // centring are still made. The second point inserts again, then names, updates and selects.
  // Courses 45 and 90 give sectors 1 and 2; 5000 hundredths give 50.0 km/h.
  const std::vector<std::string> expected = {
      "MAP_InsertVehicle(0)",
      "MAP_UpdateVehicle(0,113.9000000,22.5000000,1,50.0 km/h)",
      "MAP_SetCenter(113.9000000,22.5000000)",
      "MAP_SetCenter(113.9000000,22.5000000)",
      "MAP_InsertVehicle(0)",
      "MAP_SetVehicleName(0,Vehicle)",
      "MAP_UpdateVehicle(0,114.0000000,22.6000000,2,60.0 km/h)",
      "MAP_SelectVehicle(0)",
      "MAP_SetCenter(114.0000000,22.6000000)",
      "MAP_SetCenter(114.0000000,22.6000000)",
  };
  EXPECT_EQ(map.calls, expected);
  EXPECT_NE(map.lastPopup.find("Li<br/>"), std::string::npos) << map.lastPopup;
  // Each point is kept for the next start.
  EXPECT_EQ(Crudini(Ini(), "MAP", "LONGITUDE"), "114.0000000");
  EXPECT_EQ(Crudini(Ini(), "MAP", "LATITUDE"), "22.6000000");

  // The record arrives by value through the program's queue.
  apptest::ScopedQueue queue;
  CDlgMap queued(nullptr, host);
  map.calls.clear();
  ASSERT_EQ(PostMessage(queued.Handle(), Message{WM_GPS_POINT, 0, 0, Gps(10, 20)}), 1);
  // The posted record is handled here, not in PostMessage, after the temporary it was made from
  // has gone.
  apptest::DrainQueue();
  EXPECT_EQ(map.Calls("MAP_UpdateVehicle").size(), 1u);
}

TEST_F(MapViewTest, TrackFollowsTrackGpsAndTheTimeWindow) {
  // The test runs with TZ=UTC: 2015-06-09 08:07:06 is 1433837226.
  constexpr std::int64_t kPlayback = 1433837226;
  // Both ends of the window count: a begin or an end equal to the playback time still tracks,
  // while a begin one second later does not. With TIMESHOW=0 the times are ignored. 4000000000
  // would turn negative in a signed 32-bit number and close the window.
  const struct {
    std::string map;
    bool track;
  } table[] = {
      {"TRACKGPS=0\n", false},
      {"TRACKGPS=1\nTIMESHOW=0\n", true},
      {"TRACKGPS=1\nTIMESHOW=1\n", false},  // both times 0: only 1970-01-01 00:00:00
      {"TRACKGPS=1\nTIMESHOW=1\nTRACKTIMEBEG=" + std::to_string(kPlayback) + "\nTRACKTIMEEND=" +
           std::to_string(kPlayback + 10) + "\n", true},
      {"TRACKGPS=1\nTIMESHOW=1\nTRACKTIMEBEG=" + std::to_string(kPlayback - 10) + "\nTRACKTIMEEND=" +
           std::to_string(kPlayback) + "\n", true},
      {"TRACKGPS=1\nTIMESHOW=1\nTRACKTIMEBEG=" + std::to_string(kPlayback + 1) + "\nTRACKTIMEEND=4000000000\n",
       false},
      {"TRACKGPS=1\nTIMESHOW=1\nTRACKTIMEBEG=0\nTRACKTIMEEND=4000000000\n", true},  // beyond 2038, unsigned
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.map);
    Load("[MAP]\nTYPE=1\n" + row.map);
    CDlgMap dialog(nullptr, host);
    map.calls.clear();
    dialog.OnGpsPoint(Gps(113.9, 22.5));
    // IsTrackTime answers for the time window; the TRACKGPS option is a separate condition, so the
    // two are combined here.
    EXPECT_EQ(dialog.IsTrackTime() && CSetting::Instance()->m_nTrackGps != 0, row.track);
    EXPECT_EQ(map.Calls("MAP_TKInsertTrack").size(), row.track ? 1u : 0u);
    EXPECT_EQ(map.Calls("MAP_TKPushPoint").size(), row.track ? 1u : 0u);
    EXPECT_EQ(dialog.TrackId() != -1, row.track);
  }

  // Once the rule fails the track goes.
  Load("[MAP]\nTYPE=1\nTRACKGPS=1\nTIMESHOW=1\nTRACKTIMEBEG=0\nTRACKTIMEEND=" + std::to_string(kPlayback) + "\n");
  CDlgMap dialog(nullptr, host);
  dialog.OnGpsPoint(Gps(113.9, 22.5));
  // Kept now because the dialog's own id is back to -1 once the track is deleted, and the deletion
  // must name this one.
  const int track = dialog.TrackId();
  ASSERT_NE(track, -1);
  // The window ends at the playback time itself, so one second more is outside it. The next point
  // then deletes the track instead of extending it.
  host.time.wSecond += 1;
  map.calls.clear();
  dialog.OnGpsPoint(Gps(113.9, 22.5));
  EXPECT_EQ(map.Calls("MAP_TKDeleteTrack"), std::vector<std::string>{"MAP_TKDeleteTrack(" + std::to_string(track) + ")"});
  EXPECT_EQ(map.Calls("MAP_TKPushPoint").size(), 0u);
  EXPECT_EQ(dialog.TrackId(), -1);
}

TEST_F(MapViewTest, PickingAnotherMapTypeStoresItAndRestarts) {
  Load("[MAP]\nTYPE=1\nTRACKGPS=1\nFIXGPS=1\n");
  CDlgMap dialog(nullptr, host);
  ASSERT_NE(map.callback, nullptr);
  // Plays the map page's part: the dialog registered this callback with its own user pointer. Type
  // 1 is the one shown, so there is nothing to restart for.
  map.callback(map.user, u"1", u"Satellite", u"1", u"2");
  EXPECT_EQ(host.restarts, 0);
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), "1") << "nothing written";
  // The same keys in the same order: the pick added no key to the section.
  EXPECT_EQ(Crudini(Ini(), "MAP"), "TYPE\nTRACKGPS\nFIXGPS");

  map.callback(map.user, u"3", u"Terrain", u"1", u"2");
  EXPECT_EQ(host.restarts, 1);
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), "3");
  // The pick of another type changes TYPE and leaves its neighbours in the section as they were.
  EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKGPS"), "1");
  EXPECT_EQ(Crudini(Ini(), "MAP", "FIXGPS"), "1");
  EXPECT_EQ(CSetting::Instance()->MapChanged, 1);
}

// Another copy of the program stores another map type and track option: picking the type this run's map
// shows stores it again without a restart, and the option the pick does not touch stays as stored.
TEST_F(MapViewTest, PickingTheShownTypeStoresItOverAnotherProgramsChoice) {
  Load("[MAP]\nTYPE=1\nTRACKGPS=1\nFIXGPS=1\n");
  CDlgMap dialog(nullptr, host);
  ASSERT_NE(map.callback, nullptr);
  // The file changes after the settings were loaded, so the memory of this program still holds
  // type 1 and track option 1.
  for (const char* pair : {"TYPE=3", "TRACKGPS=0"}) {
    const std::string text(pair);
    const std::size_t equals = text.find('=');
    ASSERT_EQ(testsupport::RunProgram({"crudini", "--set", Ini(), "MAP", text.substr(0, equals), text.substr(equals + 1)}),
              0);
  }
  // The pick is compared with the type the map shows, 1, not with the 3 now in the file: no
  // restart, but 1 must still be written.
  map.callback(map.user, u"1", u"Satellite", u"1", u"2");
  EXPECT_EQ(host.restarts, 0);
  EXPECT_EQ(Crudini(Ini(), "MAP", "TYPE"), "1");
  // Storing the whole section from memory would have put the 1 back here.
  EXPECT_EQ(Crudini(Ini(), "MAP", "TRACKGPS"), "0");
  EXPECT_EQ(Crudini(Ini(), "MAP", "FIXGPS"), "1");
}

TEST_F(MapViewTest, LayoutCopyGpsMenuEscapeAndDestroy) {
  Load("[MAP]\nTYPE=1\n");
  host.group.count = 3;
  // Held by pointer so that the test can destroy it before its end and look at the calls this
  // makes.
  auto dialog = std::make_unique<CDlgMap>(nullptr, host);
  dialog->resize(800, 600);
  dialog->show();
  QApplication::processEvents();
  auto* mapHost = dialog->findChild<QWidget*>("ctl_1045");
  auto* button = dialog->findChild<QPushButton*>("ctl_1054");
  ASSERT_TRUE(mapHost && button);
  // The map takes the full width and leaves a strip of 600 - 575 = 25 pixels at the bottom. The
  // button fills the height of that strip and ends 30 pixels from the right edge: 600 + 170 = 770.
  EXPECT_EQ(mapHost->geometry(), QRect(0, 0, 800, 575));
  EXPECT_EQ(button->geometry(), QRect(600, 575, 170, 25));
  EXPECT_FALSE(map.Calls("MAP_MoveWnd").empty());

  // The click must return with the menu still open; a menu run in its own modal loop would hold
  // the test here.
  button->click();
  QMenu* menu = dialog->CopyGpsMenu();
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), "KML");
  EXPECT_EQ(actions[0]->data().toInt(), 32805);
  EXPECT_EQ(actions[1]->text().toStdString(), "TXT");
  EXPECT_EQ(actions[1]->data().toInt(), 32804);
  actions[0]->trigger();
  actions[1]->trigger();
  menu->hide();
  // Both exports get the open file group, known by its count of 3; KML is passed on as type 2 and
  // TXT as type 4.
  EXPECT_EQ(host.exports, (std::vector<std::pair<int, int>>{{3, 2}, {3, 4}}));

  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dialog.get(), &escape);
  // Qt offers a key event that is not accepted to the parent widget. Escape must stop at the
  // dialog and also leave it open.
  EXPECT_TRUE(escape.isAccepted());
  EXPECT_TRUE(dialog->isVisible());

  // Cleared so that the list below holds the calls of the destruction alone: the map is freed once
  // and nothing is called after it.
  map.calls.clear();
  dialog.reset();
  EXPECT_EQ(map.calls, std::vector<std::string>{"MAP_FreeMap()"});
}

}  // namespace
