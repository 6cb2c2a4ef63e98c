// Writing track files through the exports.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <clocale>
#include <thread>

#include "TrackFixtures.h"
#include "TrackFormat.h"
#include "testsupport/FileTraps.h"

using namespace fennick_test;

namespace {

long OpenSave(int flags, const std::u16string& path) {
  long h = -1;
  EXPECT_EQ(FENNICK_OpenSave(flags, path.c_str(), &h), 0);
  return h;
}

int Input(long h, _tagBRINNGPSInfo_S p, std::int64_t time = 1709618828) { return FENNICK_InputGPSData(h, &p, time); }

// A whole KML file around these coordinates.
std::string KmlDocument(std::string_view coordinates) {
  return std::string(fennick::KmlHeader()).append(coordinates).append(fennick::KmlFooter());
}

// Writes the same points as a KML and as an NMEA file and returns both files' bytes.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> WriteBoth(const ScratchDir& dir) {
  std::vector<std::uint8_t> files[2];
  int i = 0;
  for (int flags : {FENNICK_MODE_KML, FENNICK_MODE_NMEA}) {
    const std::string name = "both" + std::to_string(flags);
    const long h = OpenSave(flags, dir.File16(name));
    Input(h, Point(-22.5, 113.25, 1, 1852, BRINN_SPEED_KMH, 45));
    Input(h, Point(52.520008, 13.404954, 1, 777, BRINN_SPEED_MPH, 3));
    Input(h, Point(52.520008, 13.404954, 0));
    EXPECT_EQ(FENNICK_CloseSave(h), 0);
    files[i++] = ReadFile(dir.File(name));
  }
  return {files[0], files[1]};
}

}  // namespace

TEST(FennickSave, KmlDocument) {
  ScratchDir dir;
  const long h = OpenSave(FENNICK_MODE_KML, dir.File16("t.kml"));
  EXPECT_EQ(Input(h, Point(-22.5, 113.5)), 0);
  EXPECT_EQ(Input(h, Point(40.0, -3.75, 0)), 0);  // no fix: skipped
  EXPECT_EQ(Input(h, Point(-22.25, 113.75)), 0);
  ASSERT_EQ(FENNICK_CloseSave(h), 0);
  EXPECT_EQ(ReadTrackText(dir.File("t.kml")), KmlDocument("113.500000,-22.500000,0 113.750000,-22.250000,0 "));
}

TEST(FennickSave, NmeaText) {
  ScratchDir dir;
  const long h = OpenSave(FENNICK_MODE_NMEA, dir.File16("t.txt"));
  EXPECT_EQ(Input(h, Point(-22.5, 113.5, 1, 1852, BRINN_SPEED_KMH, 90)), 0);
  EXPECT_EQ(Input(h, Point(0, -0.25, 0, 1852, BRINN_SPEED_MPH, 359), 946684799), 0);
  ASSERT_EQ(FENNICK_CloseSave(h), 0);
  EXPECT_EQ(ReadTrackText(dir.File("t.txt")),
            "$GPRMC,060708,A,2230.000000000,S,11330.000000000,E,10.0,90,050324,,*1C\r\n"
            "$GPRMC,235959,V,0.000000000,N,15.000000000,W,16.1,359,311299,,*3B\r\n");
}

TEST(FennickSave, ModeFlags) {
  ScratchDir dir;
  const long both = OpenSave(FENNICK_MODE_KML | FENNICK_MODE_NMEA, dir.File16("both"));
  Input(both, Point(1, 2));
  FENNICK_CloseSave(both);
  EXPECT_EQ(ReadTrackText(dir.File("both")), KmlDocument("2.000000,1.000000,0 "));

  const long neither = OpenSave(0, dir.File16("neither"));
  EXPECT_EQ(Input(neither, Point(1, 2)), 0);  // dropped
  EXPECT_EQ(FENNICK_CloseSave(neither), 0);
  EXPECT_EQ(ReadFile(dir.File("neither")), (std::vector<std::uint8_t>{0xFF, 0xFE}));

  // Opening truncates an old file.
  WriteFile(dir.File("old"), std::vector<std::uint8_t>(100, 'x'));
  FENNICK_CloseSave(OpenSave(FENNICK_MODE_NMEA, dir.File16("old")));
  EXPECT_EQ(ReadFile(dir.File("old")).size(), 2u);
}

TEST(FennickSave, BadHandlesAndArguments) {
  ScratchDir dir;
  long h = 77;
  EXPECT_EQ(FENNICK_OpenSave(FENNICK_MODE_NMEA, dir.File16("x").c_str(), nullptr), 1);
  EXPECT_EQ(FENNICK_OpenSave(FENNICK_MODE_NMEA, u"", &h), 1);
  EXPECT_EQ(FENNICK_OpenSave(FENNICK_MODE_NMEA, nullptr, &h), 1);
  EXPECT_EQ(FENNICK_OpenSave(FENNICK_MODE_NMEA, dir.File16("no/such/folder.txt").c_str(), &h), 1);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(Input(0, Point(1, 1)), 1);
  EXPECT_EQ(Input(123456789, Point(1, 1)), 1);
  EXPECT_EQ(FENNICK_CloseSave(0), 1);
  EXPECT_EQ(FENNICK_StartRead(0), 1);
  EXPECT_EQ(FENNICK_PauseRead(0), 1);
  EXPECT_EQ(FENNICK_SetGPSDataCB(0, nullptr, nullptr), 1);
  EXPECT_EQ(FENNICK_ReadEnd(0, nullptr, nullptr), 1);
  EXPECT_EQ(FENNICK_Initialize(), 0);
  EXPECT_EQ(FENNICK_UnInitialize(), 0);

  const long first = OpenSave(FENNICK_MODE_NMEA, dir.File16("a"));
  EXPECT_EQ(FENNICK_InputGPSData(first, nullptr, 0), 1);
  EXPECT_EQ(Input(first, Point(NAN, 1)), 1);
  EXPECT_EQ(FENNICK_CloseSave(first), 0);
  EXPECT_EQ(FENNICK_CloseSave(first), 1);
  EXPECT_EQ(FENNICK_CloseRead(first), 1);
  EXPECT_EQ(Input(first, Point(1, 1)), 1);
  // A later handle never takes an old id, so the stale one still finds nothing.
  const long second = OpenSave(FENNICK_MODE_NMEA, dir.File16("b"));
  EXPECT_NE(second, first);
  EXPECT_EQ(FENNICK_CloseSave(first), 1);
  EXPECT_EQ(Input(second, Point(1, 1)), 0);
  EXPECT_EQ(FENNICK_CloseSave(second), 0);
}

TEST(FennickSave, FullDiskIsAFailure) {
  for (int flags : {FENNICK_MODE_NMEA, FENNICK_MODE_KML}) {
    long h = 5;
    EXPECT_EQ(FENNICK_OpenSave(flags, u"/dev/full", &h), 1);
    EXPECT_EQ(h, 0);
  }
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));

  // A file that may grow no further: points and the KML footer report the failed write.
  ScratchDir dir;
  const long nmea = OpenSave(FENNICK_MODE_NMEA, dir.File16("n"));
  const long kml = OpenSave(FENNICK_MODE_KML, dir.File16("k"));
  ASSERT_EQ(Input(kml, Point(1, 2)), 0);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 2;  // both files are already larger than this
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int input = Input(nmea, Point(1, 2));
  const int closeKml = FENNICK_CloseSave(kml);
  long fresh = 5;  // a KML header that cannot be written: no handle and no file left behind
  const int openFresh = FENNICK_OpenSave(FENNICK_MODE_KML, dir.File16("fresh.kml").c_str(), &fresh);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(input, 1);
  EXPECT_EQ(closeKml, 1);
  EXPECT_EQ(openFresh, 1);
  EXPECT_EQ(fresh, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("fresh.kml")));
  EXPECT_EQ(FENNICK_CloseSave(kml), 1);  // the handle is gone all the same
  EXPECT_EQ(FENNICK_CloseSave(nmea), 1);  // a track that lost a point is no whole track
}

TEST(FennickSave, NothingIsWrittenBehindAPointCutByAFullDisk) {
  ScratchDir dir;
  const long nmea = OpenSave(FENNICK_MODE_NMEA, dir.File16("cut.txt"));
  ASSERT_EQ(Input(nmea, Point(1, 2)), 0);
  const auto whole = ReadFile(dir.File("cut.txt"));
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = whole.size() + 10;  // room for a part of the next sentence only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int cut = Input(nmea, Point(3, 4));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(cut, 1);
  // The disk has room again: a later point would follow half a sentence.
  EXPECT_EQ(Input(nmea, Point(5, 6)), 1);
  EXPECT_EQ(ReadFile(dir.File("cut.txt")).size(), whole.size() + 10);
  EXPECT_EQ(FENNICK_CloseSave(nmea), 1);
}

TEST(FennickSave, ATargetThatIsNoRegularFileIsRefusedAsItIs) {
  ScratchDir dir;
  const std::string fifo = dir.File("pipe.kml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("folder.kml"));
  for (const char* name : {"pipe.kml", "folder.kml"}) {
    long h = 5;
    int answer = -1;
    // Nobody reads the FIFO: a blocking open would wait for a reader for good.
    EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(5), [&] {
      answer = FENNICK_OpenSave(FENNICK_MODE_KML, dir.File16(name).c_str(), &h);
    })) << name;
    EXPECT_EQ(answer, 1) << name;
    EXPECT_EQ(h, 0) << name;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder.kml")));
}

TEST(FennickSave, AFileAnotherExportStillWritesIsNotTakenOver) {
  ScratchDir dir;
  const long first = OpenSave(FENNICK_MODE_NMEA, dir.File16("one.txt"));
  ASSERT_EQ(Input(first, Point(1, 2)), 0);
  const auto written = ReadFile(dir.File("one.txt"));
  long second = 5;
  EXPECT_EQ(FENNICK_OpenSave(FENNICK_MODE_NMEA, dir.File16("one.txt").c_str(), &second), 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(ReadFile(dir.File("one.txt")), written);  // not truncated by the refused open
  EXPECT_EQ(FENNICK_CloseSave(first), 0);
  // Once the first export has closed its file, it can be written again.
  const long again = OpenSave(FENNICK_MODE_NMEA, dir.File16("one.txt"));
  EXPECT_EQ(FENNICK_CloseSave(again), 0);
}

// The library closes a save left open when the process ends, and a KML file still gets its footer. It
// runs in a fresh start of this binary, where the saves come before any other use of the KML texts, as
// in the program.
TEST(FennickSave, AKmlLeftOpenAtTheProcessEndIsClosedWhole) {
  constexpr const char* kLeftOpen = "FENNICK_TEST_LEFT_OPEN";
  if (const char* given = std::getenv(kLeftOpen)) {
    const std::string path = given;
    Input(OpenSave(FENNICK_MODE_KML, {path.begin(), path.end()}), Point(1, 2));
    // A save closed before the end: the footer has been written once.
    FENNICK_CloseSave(OpenSave(FENNICK_MODE_KML, std::u16string(path.begin(), path.end()) + u".closed"));
    std::exit(0);
  }
  ScratchDir dir;
  ASSERT_EQ(::setenv(kLeftOpen, dir.File("left.kml").c_str(), 1), 0);
  std::string out, err;
  const int exitCode = testsupport::RunProgram(
      {"/proc/self/exe", "--gtest_filter=FennickSave.AKmlLeftOpenAtTheProcessEndIsClosedWhole"}, &out, &err);
  ::unsetenv(kLeftOpen);
  EXPECT_EQ(exitCode, 0) << err;
  EXPECT_EQ(ReadTrackText(dir.File("left.kml")), KmlDocument("2.000000,1.000000,0 "));
}

TEST(FennickSave, SameBytesUnderADecimalCommaLocale) {
  ScratchDir dir;
  const auto plain = WriteBoth(dir);
  const std::string old = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale (locales-all) is needed";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  EXPECT_STREQ(probe, "2,5");
  const auto comma = WriteBoth(dir);
  std::setlocale(LC_ALL, old.c_str());
  EXPECT_EQ(plain.first, comma.first);
  EXPECT_EQ(plain.second, comma.second);
}

TEST(FennickSave, OneHandleFromManyThreads) {
  ScratchDir dir;
  const long h = OpenSave(FENNICK_MODE_NMEA, dir.File16("mt"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([h, t] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(Input(h, Point(t, i, 1, i * 10)), 0);
    });
  for (auto& w : writers) w.join();

  std::atomic<int> closed{0}, refused{0};
  std::vector<std::thread> closers;
  for (int t = 0; t < 6; ++t)
    closers.emplace_back([&] { (FENNICK_CloseSave(h) == 0 ? closed : refused)++; });
  for (auto& c : closers) c.join();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(refused, 5);

  const std::string text = ReadTrackText(dir.File("mt"));
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines) {
    _tagBRINNGPSInfo_S p{};
    EXPECT_TRUE(fennick::ParseNmeaSentence(text.substr(start, end - start), p));
  }
  EXPECT_EQ(lines, 200u);
}
