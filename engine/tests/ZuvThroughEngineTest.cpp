// The real reader plug-in behind the engine: recordings made by mkrec, searched and read through the
// library in the program folder and through the manager's reader binding.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BrinnMgr.h"
#include "kestra/Kestra.h"
#include "testsupport/FileTraps.h"
#include "testsupport/RunProgram.h"
#include "testsupport/GpsbabelPoints.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kZuv = "libbrinn_zuv.so";

int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) { return testsupport::RunProgram(args, out); }

using Point = testsupport::GpsPoint;

// Recordings are made once and shared by every test in the suite. Tests only read the card folder
// and put their own files beside it under root_, so they don't depend on the order they run in.
class ZuvThroughEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestra-zuv-XXXXXX";
    root_ = mkdtemp(pattern);
    const std::vector<std::string> common = {"--size", "64x64", "--fps", "25", "--audio", "none", "--layout", "day"};
    // Puts the program and the card folder before the given arguments and the shared options after
    // them. The assertion inside leaves only this lambda, so a failed run doesn't stop the next
    // one.
    auto make = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {MKREC, "--dir", root_ + "/card"});
      args.insert(args.end(), common.begin(), common.end());
      ASSERT_EQ(RunTool(args), 0);
    };
    // Two channels on the first day give one group of two files, and three seconds with GPS
    // information give the three points expected later. The second day has one channel and so one
    // file.
    make({"--start", "20150109-104929", "--channels", "2", "--duration", "3", "--info", "gps", "--speed", "10"});
    make({"--start", "20150110-080000", "--channels", "1", "--duration", "1"});
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::string root_;
};
std::string ZuvThroughEngine::root_;

// Directory iteration has no defined order, so the paths are sorted to allow exact comparison.
// Subfolders are listed as well as files.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Collects search results through the user pointer that each callback gets back. Records are
// copied into the vectors, so the tests can look at them after the search has returned.
struct Found {
  std::vector<DayRecord> days;
  std::vector<FileGroupInfo> groups;
  int events = 0;
  static void CALLBACK OnDay(DayRecord* d, void* user) { static_cast<Found*>(user)->days.push_back(*d); }
  static void CALLBACK OnGroup(FileGroupInfo* g, void* user) { static_cast<Found*>(user)->groups.push_back(*g); }
  static void CALLBACK OnEvent(EventRecord*, void* user) { ++static_cast<Found*>(user)->events; }
};

}  // namespace

TEST_F(ZuvThroughEngine, FolderChecksAndSearchesThroughTheLibrary) {
  void* lib = dlopen(KESTRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
// Resolves the export in the module held by the local lib, with its type taken from the header. It
// is undefined at the end of each test so that the next one can define it again.
#define KESTRA(name) reinterpret_cast<decltype(&name)>(dlsym(lib, #name))
  ASSERT_EQ(KESTRA(KESTRA_Initialize)(), 0);
  const std::string card = root_ + "/card";

  char name[MAX_PATH] = "";
  TerminalInfo terminal{};
  IoNameInfo io{};
  EXPECT_EQ(KESTRA(KESTRA_CheckFolder)(card.c_str(), nullptr, 0, 0, name, &terminal, &io), 0);
  EXPECT_STREQ(name, kZuv);

  Found found;
  EXPECT_EQ(KESTRA(KESTRA_SearchDay)(card.c_str(), kZuv, &found, Found::OnDay), 0);
  ASSERT_EQ(found.days.size(), 2u);
  // Folds the date into one number for a single comparison: 2015 * 10000 + 1 * 100 + 9 is
  // 20150109.
  EXPECT_EQ(found.days[0].year * 10000 + found.days[0].month * 100 + found.days[0].day, 20150109);
  EXPECT_EQ(found.days[1].year * 10000 + found.days[1].month * 100 + found.days[1].day, 20150110);
  EXPECT_EQ(std::string(found.days[0].path), card + "/2015-01-09/");

  // The path reported by the day search is fed straight into the file search, so the two must
  // agree on its form, including the trailing slash.
  EXPECT_EQ(KESTRA(KESTRA_SearchFile)(found.days[0].path, kZuv, &found, Found::OnGroup), 0);
  ASSERT_EQ(found.groups.size(), 1u);
  const FileGroupInfo group = found.groups[0];
  ASSERT_EQ(group.count, 2);
  // The group's paths must come in channel order, which here equals the sorted order of the
  // folder.
  EXPECT_EQ(std::vector<std::string>({group.paths[0], group.paths[1]}), FilesIn(found.days[0].path));
  EXPECT_EQ(group.start.wYear * 10000 + group.start.wMonth * 100 + group.start.wDay, 20150109);
  EXPECT_EQ(group.start.wHour * 10000 + group.start.wMinute * 100 + group.start.wSecond, 104929);

  // The plug-in has no alarm search: its file search answers.
  found.groups.clear();
  EXPECT_EQ(KESTRA(KESTRA_SearchAlarmFile)(found.days[1].path, 1, kZuv, &found, Found::OnGroup), 0);
  ASSERT_EQ(found.groups.size(), 1u);
  EXPECT_EQ(found.groups[0].count, 1);

  EXPECT_EQ(KESTRA(KESTRA_SearchEvent)(card.c_str(), kZuv, &found, Found::OnEvent), 0);
  EXPECT_EQ(found.events, 0);

  // Cleared because the folder check has already left the same plug-in name here, which would hide
  // a call that writes nothing.
  name[0] = '\0';
  EXPECT_EQ(KESTRA(KESTRA_CheckFileName)(group.paths[1], name), 0);
  EXPECT_STREQ(name, kZuv);
  EXPECT_EQ(KESTRA(KESTRA_CheckFileName)((card + "/notes.txt").c_str(), name), 1);

  // The plug-in's copy; its separation entry is missing.
  const std::string copy = root_ + "/copy.avi";
  EXPECT_EQ(KESTRA(KESTRA_CopyFile)(kZuv, group.paths[0], copy.c_str(), 1), 0);
  EXPECT_EQ(fs::file_size(copy), fs::file_size(group.paths[0]));
  // A missing separation entry still yields 0, so this result alone doesn't tell a caller that
  // anything was separated.
  EXPECT_EQ(KESTRA(KESTRA_SeparationFile)(kZuv, 0, 0, {}, {}, 0, 0), 0);

  EXPECT_EQ(KESTRA(KESTRA_UnInitialize)(), 0);
#undef KESTRA
  dlclose(lib);
}

// Copies through the library: the plug-in's own copy onto a full file system leaves the old destination
// byte for byte, and neither that copy nor the library's own refuses a FIFO any later than at once.
TEST_F(ZuvThroughEngine, CopiesOntoAFullDiskAndFromAFifo) {
  void* lib = dlopen(KESTRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
#define KESTRA(name) reinterpret_cast<decltype(&name)>(dlsym(lib, #name))
  ASSERT_EQ(KESTRA(KESTRA_Initialize)(), 0);
  const std::string source = FilesIn(root_ + "/card/2015-01-09")[0];
  const std::string disk = root_ + "/disk", destination = disk + "/copy.avi";
  // The folder has to exist beforehand, as the small file system is mounted on it.
  fs::create_directories(disk);
  const std::string old(3000, 'o');
  // The body reports by return code, a different number for each failed step, and the assertion is
  // made outside on that code. It counts on the recording not fitting into 16 KiB beside the 3000
  // old bytes.
  const int rc = testsupport::RunOnSmallDisk(disk, 16 * 1024, [&] {
    std::ofstream(destination, std::ios::binary) << old;
    // The flag is 0, so an existing destination is no reason to refuse and the failure must come
    // from the lack of space.
    if (KESTRA(KESTRA_CopyFile)(kZuv, source.c_str(), destination.c_str(), 0) != 1) return 1;
    std::ifstream in(destination, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (kept != old) return 2;
    // Exactly one entry may remain, the old destination; a partial or temporary copy would make it
    // two and give 3.
    return std::distance(fs::directory_iterator(disk), fs::directory_iterator()) == 1 ? 0 : 3;
  });
  // Mounting needs namespaces that some machines deny, so this outcome skips the check instead of
  // failing it.
  if (rc == testsupport::kNoNamespace) {
    std::printf("no user and mount namespace here to mount a small tmpfs in: the full-disk copy is skipped\n");
  } else {
    EXPECT_EQ(rc, 0);
  }

  const std::string fifo = root_ + "/1_20150109-104929_10025h.avi";
  // Nothing writes to this FIFO, and a plain blocking open for reading would wait for a writer
  // forever. The copy therefore has to notice the file type without such an open.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* plugin : {kZuv, ""}) {
    SCOPED_TRACE(plugin);
    // Starts at a value that is neither success nor the expected failure, so a copy that never
    // finished can't pass as a refusal.
    int copied = -1;
    EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(1), [&] {
      copied = KESTRA(KESTRA_CopyFile)(plugin, fifo.c_str(), (root_ + "/from-fifo.avi").c_str(), 0);
    }));
    EXPECT_EQ(copied, 1);
    EXPECT_FALSE(fs::exists(root_ + "/from-fifo.avi"));
  }
  fs::remove(fifo);
  EXPECT_EQ(KESTRA(KESTRA_UnInitialize)(), 0);
#undef KESTRA
  dlclose(lib);
}

// A destination that is a symbolic link: the plug-in's copy and the library's own both copy onto the file
// it leads to and leave the link a link; with fail-if-exists the existing target is kept.
TEST_F(ZuvThroughEngine, CopyOntoALinkReplacesTheLinkedFile) {
  void* lib = dlopen(KESTRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
#define KESTRA(name) reinterpret_cast<decltype(&name)>(dlsym(lib, #name))
  ASSERT_EQ(KESTRA(KESTRA_Initialize)(), 0);
  const std::string source = FilesIn(root_ + "/card/2015-01-09")[0];
  const std::string folder = root_ + "/linked", target = folder + "/kept/target.avi", link = folder + "/link.avi";
  for (const char* plugin : {kZuv, ""}) {
    SCOPED_TRACE(plugin);
    // Each round starts afresh, because the previous one left the target holding the full
    // recording instead of the 3 old bytes.
    fs::remove_all(folder);
    fs::create_directories(folder + "/kept");
    std::ofstream(target, std::ios::binary) << "old";
    // A relative link is resolved from the folder that holds it, not from the working directory,
    // so a copy that follows it by hand must do the same.
    fs::create_symlink("kept/target.avi", link);
    // With the flag at 1 the link's existing target counts as an existing destination: the copy
    // fails and the 3 bytes of "old" remain.
    EXPECT_EQ(KESTRA(KESTRA_CopyFile)(plugin, source.c_str(), link.c_str(), 1), 1);
    EXPECT_EQ(fs::file_size(target), 3u);
    EXPECT_EQ(KESTRA(KESTRA_CopyFile)(plugin, source.c_str(), link.c_str(), 0), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(target), fs::file_size(source));
    // Nothing else is left behind: no temporary copy beside the link or the target.
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{folder + "/kept", link}));
    EXPECT_EQ(FilesIn(folder + "/kept"), std::vector<std::string>{target});
  }
  fs::remove_all(folder);
  EXPECT_EQ(KESTRA(KESTRA_UnInitialize)(), 0);
#undef KESTRA
  dlclose(lib);
}

TEST_F(ZuvThroughEngine, InformationFramesThroughTheReaderBinding) {
  CBrinnMgr mgr;
  mgr.LoadPlugins(fs::path(KESTRA_LIBRARY).parent_path().string(), root_ + "/none.ini");
  ASSERT_NE(mgr.Find(kZuv), nullptr);
  const std::string path = FilesIn(root_ + "/card/2015-01-09")[0];
  // GPSBabel reads the same recording on its own, which gives reference points that don't depend
  // on the plug-in under test.
  const std::vector<Point> points = testsupport::GpsbabelPoints(GPSBABEL, path, root_ + "/track.nmea");
  ASSERT_EQ(points.size(), 3u);

  int result = 1;
  auto file = mgr.Open(nullptr, path.c_str(), 0, nullptr, 0, 0, &result);
  ASSERT_NE(file, nullptr) << result;
  RecFileInfo info{};
  ASSERT_EQ(file->GetFileInfo(&info), 0);
  std::vector<Point> read;
  std::int64_t last = 0;
  for (;;) {
    FrameRecord frame{}, request{};
    request.type = FRAME_READ_INFO_ONLY;
    // Any nonzero result ends the loop, a read error as much as the end of the file. The
    // comparison of sizes after the loop is what catches a reading that stopped early.
    if (file->ReadFrame(&frame, &request) != 0) break;
    ASSERT_EQ(frame.type, BRINN_FRAME_INFO);
    ASSERT_GE(frame.length, 4u + sizeof(_tagBRINNGPSInfo_S));
    const std::int64_t start = info.startUs;
    EXPECT_GE(frame.time, start);
    // Times must rise strictly, so a frame delivered twice fails here.
    EXPECT_GT(frame.time, last);
    last = frame.time;
    InfoFrame parts{};
    // Copies no more than the smaller of the two sizes: a short frame isn't read past its end, a
    // long one doesn't overrun parts, and whatever isn't filled stays zero.
    std::memcpy(&parts, frame.data, std::min<std::size_t>(frame.length, sizeof parts));
    ASSERT_TRUE(parts.flags & INFO_FRAME_HAS_GPS);
    _tagBRINNGPSInfo_S gps;
    // The GPS record is the first part after the flags. Copying it out avoids reading it through a
    // pointer that may not be aligned for it.
    std::memcpy(&gps, parts.parts, sizeof gps);
    EXPECT_EQ(gps.valid, 1);
    read.push_back({gps.latitude, gps.longitude});
  }
  ASSERT_EQ(read.size(), points.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    // The tolerance is in degrees; a millionth of a degree of latitude is about 11 centimetres.
    EXPECT_NEAR(read[i].lat, points[i].lat, 1e-6) << i;
    EXPECT_NEAR(read[i].lon, points[i].lon, 1e-6) << i;
  }
  EXPECT_EQ(file->Close(), 0);
}
