// The folder search entry points over trees of recordings made by mkrec.
#include <cstring>

#include "ZuvTestSupport.h"

namespace zuvtest {
namespace {

// Runs the plug-in's folder search and check calls on recordings that mkrec writes into a scratch
// folder, and compares the records handed to the callbacks with the names, times and return codes
// expected. The two collector structs travel through the search as the user pointer, copy each
// record they are given, and can write "stop" into its path to end the search. The fixture makes
// the recordings first and then searches them, so a test controls the outcome through start time,
// channel digit and folder name.
struct Found {
  std::vector<FileGroupInfo> groups;
  std::size_t stopAfter = 0;  // 0: never

  static void CALLBACK OnGroup(FileGroupInfo* group, void* user) {
    auto* self = static_cast<Found*>(user);
    // The copy is taken before "stop" is written below, so the kept record still has its real
    // path.
    self->groups.push_back(*group);
    // The size is compared after the push and is therefore at least 1, which is why a stopAfter of
    // 0 never matches. Four bytes are written without a terminator, so the tail of the old path
    // stays behind them.
    if (self->groups.size() == self->stopAfter) std::memcpy(group->paths[0], "stop", 4);
  }
};

struct Days {
  std::vector<DayRecord> days;
  std::size_t stopAfter = 0;

  static void CALLBACK OnDay(DayRecord* day, void* user) {
    auto* self = static_cast<Days*>(user);
    self->days.push_back(*day);
    // Works like the group callback: the kept copy is made first, and the mark goes into the
    // record the search still holds.
    if (self->days.size() == self->stopAfter) std::memcpy(day->path, "stop", 4);
  }
};

std::string Base(const char* path) { return fs::path(path).filename().string(); }

class ZuvSearchTest : public ScratchTest {
 protected:
  // One recording per channel digit, named by its start, in `folder` (or its day folder by layout).
  std::vector<Made> Record(const std::string& folder, const std::string& start, int firstDigit,
                           std::vector<std::string> extra = {}) {
    // One second at 30 frames keeps the files small and fixes what the tests expect: a length of
    // 1000 ms and the 30 in the name ending 1030h.
    std::vector<std::string> args = {"--dir",     Path(folder), "--start", start, "--first-channel",
                                     std::to_string(firstDigit), "--size", "64x64", "--duration", "1",
                                     "--fps",     "30",         "--audio", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Mkrec(args);
  }
  // Returns copies of the groups delivered up to the end or the stop. The return code is dropped
  // unless the caller passes rc.
  std::vector<FileGroupInfo> Search(const std::string& folder, int* rc = nullptr, std::size_t stopAfter = 0) {
    Found found;
    found.stopAfter = stopAfter;
    const int result = Zuv().BRINN_SearchFile(Path(folder).c_str(), &found, &Found::OnGroup);
    if (rc) *rc = result;
    return found.groups;
  }
};

// Flattens a group to "file@channel" so that one comparison covers order, names and channels.
// Channels count from 0, so the file with digit 3 ends in @2. Entries from count onwards are not
// read.
std::vector<std::string> Names(const FileGroupInfo& g) {
  std::vector<std::string> names;
  for (int i = 0; i < g.count; ++i) names.push_back(Base(g.paths[i]) + "@" + std::to_string(g.channels[i]));
  return names;
}

TEST_F(ZuvSearchTest, GroupsByStartWithinFiveSecondsAndKeepsAlarmsApart) {
  Record("a", "20150109-104929", 1);
  Record("a", "20150109-104931", 2);
  // Five seconds after the first file but only three after the second. It must start its own
  // group, so the distance is measured from the head of the group, not from its latest member, and
  // exactly five seconds is already too far.
  Record("a", "20150109-104934", 3);
  // Same channel and start as the first file; only the alarm mark keeps it out of that group.
  Record("a", "20150109-104929", 1, {"--alarm"});
  int rc = -1;
  const std::vector<FileGroupInfo> groups = Search("a", &rc);
  EXPECT_EQ(rc, BRINN_OK);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(Names(groups[0]),
            (std::vector<std::string>{"1_20150109-104929_1030h.avi@0", "2_20150109-104931_1030h.avi@1"}));
  EXPECT_EQ(groups[0].recordType, 0);
  EXPECT_EQ(groups[0].lengthMs, 1000);
  const SYSTEMTIME& t = groups[0].start;
  EXPECT_EQ((std::vector<int>{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}),
            (std::vector<int>{2015, 1, 9, 10, 49, 29}));
  EXPECT_EQ(Names(groups[1]), (std::vector<std::string>{"1_20150109-104929_1130h.avi@0"}));
  EXPECT_EQ(groups[1].recordType, 1);
  EXPECT_EQ(Names(groups[2]), (std::vector<std::string>{"3_20150109-104934_1030h.avi@2"}));
  EXPECT_EQ(groups[2].start.wSecond, 34);
  for (const FileGroupInfo& g : groups) {
    // Two flags share the buffer of the first path at fixed byte positions; both must be zero for
    // these recordings.
    EXPECT_EQ(g.paths[0][BRINN_PATH_SPLIT_SCREEN_BYTE], 0);
    EXPECT_EQ(g.paths[0][BRINN_PATH_HAS_GPS_BYTE], 0);
    // rfind with position 0 can match only at the start, so this is a prefix test: the path must
    // be the searched folder followed by the file name.
    EXPECT_EQ(std::string(g.paths[0]).rfind(Path("a/"), 0), 0u);
  }
}

TEST_F(ZuvSearchTest, FiveSecondRuleBothWaysAcrossMidnightAndDuplicateChannels) {
  // Each folder below must give exactly one group. Here the starts are four seconds apart, just
  // inside the limit.
  Record("joined", "20150109-104929", 1);
  Record("joined", "20150109-104933", 3);
  // The file listed first starts four seconds later than the other, so the rule must also reach
  // back in time.
  Record("backward", "20150109-104934", 1);
  Record("backward", "20150109-104930", 2);
  // Three seconds apart across a change of date; comparing the clock fields alone would separate
  // them.
  Record("midnight", "20150109-235958", 1);
  Record("midnight", "20150110-000001", 2);
  Record("duplicate", "20150109-104929", 1);
  Record("duplicate", "20150109-104930", 1);
  const struct {
    const char* folder;
    std::vector<std::string> names;
  } rows[] = {
      {"joined", {"1_20150109-104929_1030h.avi@0", "3_20150109-104933_1030h.avi@2"}},
      {"backward", {"1_20150109-104934_1030h.avi@0", "2_20150109-104930_1030h.avi@1"}},
      {"midnight", {"1_20150109-235958_1030h.avi@0", "2_20150110-000001_1030h.avi@1"}},
      // The member that joined the head comes first; the other file of the channel is dropped.
      {"duplicate", {"1_20150109-104930_1030h.avi@0"}},
  };
  for (const auto& r : rows) {
    const std::vector<FileGroupInfo> groups = Search(r.folder);
    // An assertion, because the next line reads groups[0]; a failure here ends the remaining rows
    // too.
    ASSERT_EQ(groups.size(), 1u) << r.folder;
    EXPECT_EQ(Names(groups[0]), r.names) << r.folder;
  }
}

TEST_F(ZuvSearchTest, SubFoldersStopAndMissingFolders) {
  Record("t", "20150109-104929", 1);
  // The folder name is matched without regard to case, and so is the file ending changed below.
  Record("t/VIDEO", "20150109-110000", 1);
  Record("t/video2", "20150109-120000", 1);  // not a searched name
  fs::rename(Path("t/VIDEO/1_20150109-110000_1030h.avi"), Path("t/VIDEO/1_20150109-110000_1030H.AVI"));
  int rc = -1;
  std::vector<FileGroupInfo> groups = Search("t", &rc);
  EXPECT_EQ(rc, BRINN_OK) << "a missing alarm folder is no failure";
  // One group from the folder itself and one from VIDEO; video2 adds none.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(Base(groups[1].paths[0]), "1_20150109-110000_1030H.AVI");

  Record("t/alarm", "20150109-130000", 1, {"--alarm"});
  groups = Search("t", &rc);
  EXPECT_EQ(rc, BRINN_OK);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2].recordType, 1);

  // "stop" ends the whole search.
  groups = Search("t", &rc, 1);
  // A stop is reported as BRINN_FAILED, yet the group delivered before it remains with the caller.
  EXPECT_EQ(rc, BRINN_FAILED);
  EXPECT_EQ(groups.size(), 1u);

  Found found;
  EXPECT_EQ(Zuv().BRINN_SearchFile(Path("missing").c_str(), &found, &Found::OnGroup), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_SearchFile(nullptr, &found, &Found::OnGroup), BRINN_FAILED);
  // No callback is passed here: an existing folder must still give BRINN_OK, and a missing one
  // BRINN_FAILED.
  EXPECT_EQ(Zuv().BRINN_SearchEvent(Path("t").c_str(), &found, nullptr), BRINN_OK);
  EXPECT_EQ(Zuv().BRINN_SearchEvent(Path("missing").c_str(), &found, nullptr), BRINN_FAILED);
  EXPECT_TRUE(found.groups.empty());

  // An unopenable recording is left out silently.
  std::ofstream(Path("t/4_20150109-104929_1030h.avi")) << "not a recording";
  groups = Search("t");
  EXPECT_EQ(groups.size(), 3u);
}

TEST_F(ZuvSearchTest, DaySearch) {
  // Three of these are day folders. The bare eight digits, month 13 and the year 1999 must be left
  // out, while text after the date does no harm.
  for (const char* name : {"2015-01-09", "20150109_xyz", "20150109", "2015-13-01", "1999-01-01", "2016-02-03x"}) {
    fs::create_directories(Path(std::string("d/") + name));
  }
  // Has a valid day name but is not a folder, so it must not be reported.
  std::ofstream(Path("d/2015-01-10")) << "a file";
  Days days;
  EXPECT_EQ(Zuv().BRINN_SearchDay(Path("d").c_str(), &days, &Days::OnDay), BRINN_OK);
  // The expected order follows the characters of the names: '-' sorts before '0', so 2015-01-09
  // precedes 20150109_xyz.
  ASSERT_EQ(days.days.size(), 3u);
  EXPECT_EQ(std::string(days.days[0].path), Path("d/2015-01-09/"));
  EXPECT_EQ(std::string(days.days[1].path), Path("d/20150109_xyz/"));
  EXPECT_EQ(std::string(days.days[2].path), Path("d/2016-02-03x/"));
  // Packs the date into one number: 2016 * 10000 + 2 * 100 + 3 = 20160203.
  EXPECT_EQ(days.days[2].year * 10000 + days.days[2].month * 100 + days.days[2].day, 20160203);

  Days stopped;
  stopped.stopAfter = 1;
  EXPECT_EQ(Zuv().BRINN_SearchDay(Path("d").c_str(), &stopped, &Days::OnDay), BRINN_FAILED);
  EXPECT_EQ(stopped.days.size(), 1u);
  EXPECT_EQ(Zuv().BRINN_SearchDay(Path("missing").c_str(), &days, &Days::OnDay), BRINN_FAILED);
  fs::create_directories(Path("empty"));
  // A folder without day folders is a success with no calls, unlike a missing folder.
  EXPECT_EQ(Zuv().BRINN_SearchDay(Path("empty").c_str(), &days, &Days::OnDay), BRINN_OK);
}

TEST_F(ZuvSearchTest, CheckFolder) {
  Record("plain", "20150109-104929", 1, {"--layout", "day"});
  // A suffix after the date must not hide the day folder from the check.
  fs::rename(Path("plain/2015-01-09"), Path("plain/2015-01-09-Fri"));
  Record("nested", "20150109-104929", 2, {"--layout", "video"});
  fs::rename(Path("nested/video"), Path("nested/Video"));
  Record("locked", "20150109-104929", 1, {"--layout", "video", "--password", "right"});
  Record("mixed", "20150109-104929", 1, {"--password", "right"});
  Record("mixed", "20150109-104930", 2, {"--password", "right"});
  std::ofstream(Path("mixed/3_20150109-104931_1030h.avi")) << "damaged";
  fs::create_directories(Path("empty"));

  // The braces zero both entries, so whatever the five copied letters leave of the password field
  // stays zero.
  PasswordEntry right{}, wrong{};
  std::memcpy(right.password, "right", 5);
  std::memcpy(wrong.password, "wrong", 5);
  // A null list counts as no passwords even with a count of 3, so the locked folder is refused and
  // the list is not read. With check 0 the wrong password does not matter.
  const struct {
    const char* folder;
    PasswordEntry* list;
    int count, check, rc;
  } rows[] = {
      {"plain", nullptr, 0, 1, BRINN_OK},
      {"nested", nullptr, 0, 1, BRINN_OK},
      {"locked", &wrong, 1, 1, BRINN_PASSWORD},
      {"locked", nullptr, 3, 1, BRINN_PASSWORD},
      {"locked", &right, 1, 1, BRINN_OK},
      {"locked", &wrong, 1, 0, BRINN_OK},
      {"mixed", &wrong, 1, 1, BRINN_PASSWORD},  // the damaged file does not hide the refusal
      {"empty", nullptr, 0, 1, BRINN_FAILED},
      {"missing", nullptr, 0, 1, BRINN_FAILED},
  };
  for (const auto& r : rows) {
    TerminalInfo t;
    IoNameInfo io;
    // Filled with a pattern so that the zeros expected after a success prove that the call wrote
    // these structures.
    std::memset(&t, 0xAA, sizeof t);
    std::memset(&io, 0xAA, sizeof io);
    EXPECT_EQ(Zuv().BRINN_CheckFolder(Path(r.folder).c_str(), r.list, r.count, r.check, &t, &io), r.rc) << r.folder;
    if (r.rc == BRINN_OK) {
      EXPECT_EQ(t.watermark, 0);
      EXPECT_EQ(io.bytes[0], 0);
    }
  }
  EXPECT_EQ(Zuv().BRINN_CheckFolder(nullptr, nullptr, 0, 0, nullptr, nullptr), BRINN_FAILED);
}

TEST_F(ZuvSearchTest, CheckFileName) {
  // Judges the text of the path alone, as no file is created. Both kinds of separator and either
  // case of the ending pass.
  EXPECT_EQ(Zuv().BRINN_CheckFileName("/x/3_20150109-104929_1030h.avi"), BRINN_OK);
  EXPECT_EQ(Zuv().BRINN_CheckFileName("C:\\x\\REC_20150109-104929.AVI"), BRINN_OK);
  // The time has five digits instead of six, which leaves the name one character short.
  EXPECT_EQ(Zuv().BRINN_CheckFileName("/x/REC_20150109-10492.avi"), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_CheckFileName("/x/3_20150109-104929_1030h.mp4"), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_CheckFileName(nullptr), BRINN_FAILED);
}

}  // namespace
}  // namespace zuvtest
