// Playing from a recording list over tables of rows: the owner, the main window, the track-time page
// and the timeline are one recording fake. The in-step cases run under UTC and under a zone whose
// clocks jump forward inside the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "player/FilelistPlay.h"

namespace {

struct Clock {
  int year, month, day, hour, minute, second;
};

SYSTEMTIME Sys(const Clock& c) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(c.year);
  st.wMonth = static_cast<std::uint16_t>(c.month);
  st.wDay = static_cast<std::uint16_t>(c.day);
  st.wHour = static_cast<std::uint16_t>(c.hour);
  st.wMinute = static_cast<std::uint16_t>(c.minute);
  st.wSecond = static_cast<std::uint16_t>(c.second);
  return st;
}

// The cases give Local values to SelectAtTime and OnPlayAtTime, and Wall values to ContinueAtTime.
// Under UTC a mix-up of the two scales can go unnoticed, which is why some cases also run under a
// second zone.
std::int64_t Local(const Clock& c) { return CFilelistPlay::LocalStart(Sys(c)); }
std::int64_t Wall(const Clock& c) { return CFilelistPlay::WallStart(Sys(c)); }

// Switches the whole process to a time zone until the end of the scope. A case must create it
// before its first Local value, since a value converted earlier would belong to the previous zone.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ and one set to some text are different states, so had_ decides between removing
    // the variable and writing it back; tzset then makes the C library take up the restored zone.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// One group per call; each file one row, in call order (the list's order).
struct Table {
  std::vector<FilelistRow> rows;

  // Returns the first row of the group.
  int Group(const Clock& start, int lengthMs, std::vector<int> channels, bool gps = false) {
    auto record = std::make_shared<FoundFileRecord>();
    std::memset(record.get(), 0, sizeof(FoundFileRecord));
    FileGroupInfo& g = record->group;
    g.start = Sys(start);
    g.lengthMs = lengthMs;
    g.recordType = 1;
    g.count = static_cast<int>(channels.size());
    const int first = static_cast<int>(rows.size());
    for (int i = 0; i < g.count; ++i) {
      // The file number equals the row number, so an expected path such as /rec/2.zuv names row 2.
      // With two rows present, a group of two channels gets /rec/2.zuv and /rec/3.zuv.
      std::snprintf(g.paths[i], MAX_PATH, "/rec/%d.zuv", first + i);
      // The marks sit in the path buffer behind the text's closing zero, so string functions do
      // not see them and a copy of the text alone loses them.
      g.paths[i][BRINN_PATH_SPLIT_SCREEN_BYTE] = 2;
      g.channels[i] = channels[i];
      rows.push_back(FilelistRow{record, i, {}, kRowWhite});
    }
    g.paths[0][BRINN_PATH_HAS_GPS_BYTE] = gps ? 1 : 0;
    return first;
  }
};

// A null group and a group with no files are different calls: the first sets empty, the second
// leaves it false with group.count 0.
struct Opened {
  bool empty;  // null group
  int merge;
  FileGroupInfo group;
};

struct FakeOut : FilelistPlayOut {
  void OpenGroup(std::unique_ptr<FileGroupInfo> group, int merge) override {
    // The hook runs before the call is recorded, while the list under test is still inside its own
    // method, which lets a case re-enter it from here.
    if (onOpen) onOpen();
    Opened o{!group, merge, {}};
    if (group) {
      o.group = *group;
      if (group->count > 0) open = true;
    } else {
      open = false;
      // This calls back into the object that is closing the group, so its state is cleared in the
      // middle of its own call. play stays null for fakes that a case builds on its own.
      if (play) play->ClearHighlights();  // the main window closes the shown group
    }
    opened.push_back(o);
  }
  void PostTimeChosen(std::uint32_t offset, int channel) override { chosen.push_back({offset, channel}); }
  void ShowGroupDay(const SYSTEMTIME& start) override { days.push_back(start); }
  void ShowRecordDay(const FoundFileRecord& record) override { recordDays.push_back(record.group.start); }
  void ShowMapTab() override { ++mapTabs; }
  void PostClearHighlight() override { ++clearPosts; }
  void SetRowColour(int row, COLORREF colour) override { colours[row] = colour; }
  void SelectRow(int row) override { selected = row; }
  bool IsGroupOpen() override { return open; }
  void MakeCurrent() override { ++current; }

  // Paths of the files the last opened group (or merged file) carried.
  std::vector<std::string> Paths(size_t index) const {
    std::vector<std::string> out;
    for (int i = 0; i < opened.at(index).group.count; ++i) out.emplace_back(opened[index].group.paths[i]);
    return out;
  }
  // Forgets the recorded calls but keeps open, colours and selected, because the group shown so
  // far remains open for the next step.
  void Reset() {
    opened.clear(), chosen.clear(), days.clear(), recordDays.clear();
    mapTabs = clearPosts = current = 0;
  }

  CFilelistPlay* play = nullptr;
  std::function<void()> onOpen;
  bool open = false;
  std::vector<Opened> opened;
  std::vector<std::pair<std::uint32_t, int>> chosen;
  std::vector<SYSTEMTIME> days, recordDays;
  std::map<int, COLORREF> colours;
  int mapTabs = 0, clearPosts = 0, current = 0, selected = -2;
};

// play is declared last because its constructor takes table.rows and out; it is also destroyed
// first. out.play holds the address of the member, so a Fixture must not be copied or moved.
struct Fixture {
  explicit Fixture(int exported = 0) : play(table.rows, out, exported) { out.play = &play; }
  Table table;
  FakeOut out;
  CFilelistPlay play;
};

TEST(FilelistPlay, NextAndPreviousWrapAroundTheList) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.table.Group({2026, 5, 4, 10, i, 0}, 20000, {0});
  struct Case {
    int playing;  // -1: nothing plays
    bool next;
    const char* expected;
  } cases[] = {{3, true, "/rec/0.zuv"}, {0, false, "/rec/3.zuv"}, {-1, true, "/rec/0.zuv"},
               {-1, false, "/rec/3.zuv"}, {1, true, "/rec/2.zuv"}, {2, false, "/rec/1.zuv"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.next ? "next from " : "previous from ") + std::to_string(c.playing));
    // Brings the list back to nothing playing, which the two cases with -1 rely on; the later
    // Reset drops the calls of this setup from the counts below.
    f.play.ClearHighlights();
    if (c.playing >= 0) f.play.OnPlay(c.playing);
    f.out.Reset();
    c.next ? f.play.OnNextGroup() : f.play.OnPrevGroup();
    ASSERT_EQ(f.out.opened.size(), 2u);
    EXPECT_TRUE(f.out.opened[0].empty);  // the shown group closed first
    EXPECT_EQ(f.out.opened[1].merge, 1);
    EXPECT_EQ(f.out.Paths(1), std::vector<std::string>{c.expected});
    EXPECT_EQ(f.out.chosen, (std::vector<std::pair<std::uint32_t, int>>{{0, 0}}));
  }
  Table none;
  FakeOut out;
  CFilelistPlay empty(none.rows, out);
  empty.OnNextGroup();
  empty.OnPrevGroup();
  EXPECT_TRUE(out.opened.empty());
}

// Channel 0 plays through the moment; channel 1 has a file before it and one after it. Under the
// second zone the clocks jump from 02:00 to 03:00 inside channel 0's file.
TEST(FilelistPlay, ChannelsBetweenFilesStartWhenThePlayTimePassesTheNextStart) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ScopedZone tz(zone);
    const bool jump = std::string(zone) != "UTC";
    const Clock aStart{2026, 3, 29, 1, 59, 30};
    // Both variants start 40 seconds of real time after aStart: 01:59:30 to 02:00:10 under UTC,
    // and 01:59:30 to 03:00:10 where the hour from 02:00 is skipped.
    const Clock bNext = jump ? Clock{2026, 3, 29, 3, 0, 10} : Clock{2026, 3, 29, 2, 0, 10};
    const Clock bNextPassed = jump ? Clock{2026, 3, 29, 3, 0, 11} : Clock{2026, 3, 29, 2, 0, 11};

    Fixture f;
    // Channel 1 is covered from 01:59:00 to 01:59:20 and again from bNext. At t, 01:59:40, it lies
    // in the gap, while channel 0's file is 10 seconds in, which gives the chosen offset 10.
    const int bEarlier = f.table.Group({2026, 3, 29, 1, 59, 0}, 20000, {1});
    const int a = f.table.Group(aStart, 60000, {0});
    const int bLater = f.table.Group(bNext, 20000, {1});
    const std::int64_t t = Local({2026, 3, 29, 1, 59, 40});

    EXPECT_EQ(f.play.SelectAtTime(-1, t, true, true, true), 1);
    EXPECT_EQ(f.play.Playing(0), a);
    EXPECT_EQ(f.play.Playing(1), -1);
    EXPECT_EQ(f.play.Previous(1), bEarlier);
    EXPECT_EQ(f.play.Next(1), bLater);
    EXPECT_EQ(f.play.NextTime(1), Local(bNext));
    ASSERT_EQ(f.out.opened.size(), 1u);
    EXPECT_EQ(f.out.Paths(0), std::vector<std::string>{"/rec/1.zuv"});
    EXPECT_EQ(f.out.chosen, (std::vector<std::pair<std::uint32_t, int>>{{10, 0}}));
    f.out.open = true;

    // The control bar's ticks carry the wall clock counted as UTC.
    f.play.ContinueAtTime(Wall(bNext), 1);
    EXPECT_EQ(f.play.Playing(1), -1) << "at the next start itself nothing moves";
    f.play.ContinueAtTime(Wall(bNextPassed), 1);
    EXPECT_EQ(f.play.Playing(1), bLater);
    EXPECT_EQ(f.out.colours[bLater], kRowYellow);
    EXPECT_EQ(f.out.colours[bEarlier], kRowWhite);
    // The continuation adds one merging call that carries the new file alone; channel 0's file is
    // neither closed nor sent again.
    ASSERT_EQ(f.out.opened.size(), 2u);
    EXPECT_EQ(f.out.opened[1].merge, 1);
    EXPECT_EQ(f.out.Paths(1), std::vector<std::string>{"/rec/2.zuv"});
    EXPECT_EQ(f.out.recordDays.size(), 1u);

    // Backward: the previous row plays once the time is before its end.
    f.play.ClearHighlights();
    f.play.SelectAtTime(-1, t, true, true, true);
    // Direction 0 runs backward. The earlier file starts at 01:59:00 and lasts 20 seconds, so its
    // last second is 01:59:19; the time must be below that, and 01:59:18 is the first tick that
    // starts it.
    f.play.ContinueAtTime(Wall({2026, 3, 29, 1, 59, 19}), 0);
    EXPECT_EQ(f.play.Playing(1), -1) << "the previous file's last second itself";
    f.play.ContinueAtTime(Wall({2026, 3, 29, 1, 59, 18}), 0);
    EXPECT_EQ(f.play.Playing(1), bEarlier);
    EXPECT_EQ(f.out.colours[bLater], kRowWhite);
    EXPECT_EQ(f.out.Paths(f.out.opened.size() - 1), std::vector<std::string>{"/rec/0.zuv"});
  }
}

// The last second e is start + ceil(lengthMs / 1000) - 1, and a file is taken when start <= t < e.
// For 10000 ms from 10:00:00 e is 10:00:09, so second 9 is already past; 10001 ms rounds up to 11
// seconds, e becomes 10:00:10 and second 9 is inside.
TEST(FilelistPlay, AFileCoversItsStartToTheSecondBeforeItsRoundedEnd) {
  struct Case {
    int lengthMs;
    int atSecond;  // t = 10:00:<atSecond>
    bool taken;
    bool previous;
  } cases[] = {
      {10000, 9, false, true},  // e = t: a previous candidate
      {10001, 9, true, false},  // ceil makes e one later
      {10000, 8, true, false},  {10000, 0, true, false},
      {10000, 10, false, true},
  };
  ScopedZone tz("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lengthMs) + " ms at " + std::to_string(c.atSecond));
    Fixture f;
    f.table.Group({2026, 5, 4, 10, 0, 0}, c.lengthMs, {2});
    EXPECT_EQ(f.play.SelectAtTime(-1, Local({2026, 5, 4, 10, 0, c.atSecond}), true, true, true), c.taken ? 1 : 0);
    EXPECT_EQ(f.play.Playing(2), c.taken ? 0 : -1);
    EXPECT_EQ(f.play.Previous(2), c.previous ? 0 : -1);
    // Comparing the two flags with != demands exactly one of them: either a file was taken or no
    // call was made.
    EXPECT_TRUE(f.out.opened.empty() != c.taken) << "an empty build sends nothing";
  }
}

TEST(FilelistPlay, BuiltGroupsShowTheirDayAndTheMapOnlyWithGps) {
  ScopedZone tz("UTC");
  for (bool gps : {false, true}) {
    SCOPED_TRACE(gps ? "gps" : "no gps");
    Fixture f;
    // Rows 0 and 1 start at 10:00:00, row 2 five seconds later. Playing row 0 uses its group's
    // start, so channel 2 has nothing to play yet and keeps row 2 as its next.
    f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {0, 1});
    const int other = f.table.Group({2026, 5, 4, 10, 0, 5}, 20000, {2}, gps);
    f.play.OnPlay(0);
    EXPECT_EQ(f.out.current, 1);
    ASSERT_EQ(f.out.days.size(), 1u);
    EXPECT_EQ(f.out.days[0].wDay, 4);
    EXPECT_EQ(f.out.days[0].wHour, 10);
    EXPECT_EQ(f.out.mapTabs, 0) << "channel 2 starts later, so its group is not taken";
    EXPECT_EQ(f.play.Next(2), other);

    f.out.Reset();
    f.play.OnPlayAtTime(Local({2026, 5, 4, 10, 0, 6}));
    EXPECT_EQ(f.out.mapTabs, gps ? 1 : 0);
    // At 10:00:06 the files of both groups are merged into one call, after the null group at index
    // 0. Row 2 started at 10:00:05, so channel 2 gets offset 1.
    EXPECT_EQ(f.out.Paths(1), (std::vector<std::string>{"/rec/0.zuv", "/rec/1.zuv", "/rec/2.zuv"}));
    EXPECT_EQ(f.out.chosen.back(), (std::pair<std::uint32_t, int>{1, 2}));
    EXPECT_EQ(f.out.clearPosts, 1);
  }
}

TEST(FilelistPlay, WholeGroupsCarryPathTextsOnlyWhileInStepCopiesCarryTheMarks) {
  ScopedZone tz("UTC");
  Fixture f;
  f.table.Group({2026, 5, 4, 9, 0, 0}, 20000, {0});
  const int group = f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {0, 1}, true);
  f.play.PlayRow(group + 1);
  ASSERT_EQ(f.out.opened.size(), 1u);
  const FileGroupInfo& whole = f.out.opened[0].group;
  EXPECT_EQ(f.out.opened[0].merge, 0);
  EXPECT_EQ(whole.count, 2);
  EXPECT_EQ(std::string(whole.paths[1]), "/rec/2.zuv");
  for (int i = 0; i < 2; ++i) {
    const char* path = whole.paths[i];
    // Starting at the closing zero, the loop covers the rest of the buffer, so a mark left behind
    // the text would fail here.
    for (size_t b = std::strlen(path); b < MAX_PATH; ++b) ASSERT_EQ(path[b], 0) << "slot " << i << " byte " << b;
  }
  EXPECT_EQ(whole.lengthMs, 20000);
  EXPECT_EQ(whole.recordType, 1);
  EXPECT_EQ(f.out.selected, group);
  EXPECT_EQ(f.out.colours, (std::map<int, COLORREF>{{0, kRowWhite}, {1, kRowYellow}, {2, kRowYellow}}));

  f.out.Reset();
  f.play.SelectAtTime(-1, Local({2026, 5, 4, 10, 0, 0}), false, true, true);
  const FileGroupInfo& step = f.out.opened.at(0).group;
  EXPECT_EQ(step.paths[0][BRINN_PATH_SPLIT_SCREEN_BYTE], 2);
  EXPECT_EQ(step.paths[0][BRINN_PATH_HAS_GPS_BYTE], 1);

  f.out.Reset();
  f.play.PlayRow(-1);
  ASSERT_EQ(f.out.opened.size(), 1u);
  EXPECT_TRUE(f.out.opened[0].empty);
}

TEST(FilelistPlay, NothingAtTheTimeEmptiesTheViewsAndPostsTheWallClock) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ScopedZone tz(zone);
    Fixture f;
    f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {0});
    f.play.OnPlayAtTime(Local({2026, 5, 4, 12, 0, 0}));
    ASSERT_EQ(f.out.opened.size(), 2u);
    EXPECT_TRUE(f.out.opened[0].empty);
    EXPECT_FALSE(f.out.opened[1].empty);
    EXPECT_EQ(f.out.opened[1].merge, 1);
    EXPECT_EQ(f.out.opened[1].group.count, 0);
    // With no file there is no offset to send, so the value is the chosen wall time counted as
    // UTC, on channel 0. In May Berlin is two hours ahead, so a value on the Local scale would be
    // 7200 lower and fail there.
    EXPECT_EQ(f.out.chosen, (std::vector<std::pair<std::uint32_t, int>>{
                                {static_cast<std::uint32_t>(Wall({2026, 5, 4, 12, 0, 0})), 0}}));
    EXPECT_EQ(f.out.current, 1);
  }
}

TEST(FilelistPlay, ChannelsOutsideTheNineSlotsAreNeverTaken) {
  ScopedZone tz("UTC");
  Fixture f;
  const int high = f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {12});
  const int negative = f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {-1});
  f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {8});
  // Row high supplies the time although its own channel has no slot; of the three files starting
  // then, the one on channel 8, the last slot, is opened.
  f.play.OnPlay(high);
  ASSERT_EQ(f.out.opened.size(), 2u);
  EXPECT_EQ(f.out.Paths(1), std::vector<std::string>{"/rec/2.zuv"});
  for (int c = 0; c < kFilelistSlots; ++c) {
    EXPECT_NE(f.play.Playing(c), high);
    EXPECT_NE(f.play.Playing(c), negative);
  }
  f.play.OnChannelEnded(12);  // ignored, not a crash
  f.play.OnChannelEnded(-1);
}

TEST(FilelistPlay, EndedChannelsAndClearingWhitenTheirRows) {
  ScopedZone tz("UTC");
  Fixture f;
  const int a = f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {0});
  const int b = f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {1});
  const int bNext = f.table.Group({2026, 5, 4, 10, 0, 30}, 20000, {1});
  f.play.OnPlay(a);
  f.play.RepaintHighlights();
  EXPECT_EQ(f.out.colours, (std::map<int, COLORREF>{{a, kRowYellow}, {b, kRowYellow}, {bNext, kRowWhite}}));

  f.play.OnChannelEnded(1);
  EXPECT_EQ(f.out.colours[b], kRowWhite);
  EXPECT_EQ(f.play.Playing(1), -1);
  EXPECT_EQ(f.play.Playing(0), a);
  // Once every channel has ended, only a file ahead in the playing direction keeps the playback going.
  f.play.OnChannelEnded(0);
  // Channel 1 still has bNext ahead at 10:00:30, and no file lies before 10:00:00, so forward goes
  // on and backward ends.
  EXPECT_TRUE(f.play.HasMoreToPlay(1));
  EXPECT_FALSE(f.play.HasMoreToPlay(0));

  f.play.ClearHighlights();
  EXPECT_FALSE(f.play.HasMoreToPlay(1));
  EXPECT_EQ(f.out.colours[a], kRowWhite);
  for (int c = 0; c < kFilelistSlots; ++c) {
    EXPECT_EQ(f.play.Playing(c) + f.play.Previous(c) + f.play.Next(c), -3);
    EXPECT_EQ(f.play.NextTime(c) + f.play.PreviousTime(c), 0);
  }
}

TEST(FilelistPlay, NestedContinuationsReturnAtOnceAndTheGuardIsReleased) {
  ScopedZone tz("UTC");
  Fixture f;
  f.table.Group({2026, 5, 4, 10, 0, 0}, 20000, {0});
  const int later = f.table.Group({2026, 5, 4, 10, 0, 30}, 20000, {1});
  const int other = f.table.Group({2026, 5, 4, 10, 0, 40}, 20000, {2});
  FakeOut secondOut;
  CFilelistPlay second(f.table.rows, secondOut);
  // Both lists have rows later and other ahead on channels 1 and 2, so a tick at 10:00:50 would
  // move either list if it were let through.
  second.SelectAtTime(-1, Local({2026, 5, 4, 10, 0, 0}), false, true, true);

  f.play.SelectAtTime(-1, Local({2026, 5, 4, 10, 0, 0}), false, true, true);
  f.out.open = true;
  int nested = 0;
  f.out.onOpen = [&] {
    ++nested;
    // A list's continuation while another runs (the same process): nothing happens.
    second.ContinueAtTime(Wall({2026, 5, 4, 10, 0, 50}), 1);
    f.play.ContinueAtTime(Wall({2026, 5, 4, 10, 0, 50}), 1);
  };
  f.play.ContinueAtTime(Wall({2026, 5, 4, 10, 0, 31}), 1);
  // One call to the hook means the tick at 10:00:31 opened just row later; a nested continuation
  // of f.play that got through would have opened more and raised the count.
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(f.play.Playing(1), later);
  EXPECT_EQ(f.play.Playing(2), -1);
  EXPECT_EQ(second.Playing(1), -1);

  f.out.onOpen = nullptr;
  // The same tick that was ignored from inside the hook now takes effect: at 10:00:50 row other,
  // which runs from 10:00:40 for 20 seconds, is playing.
  second.ContinueAtTime(Wall({2026, 5, 4, 10, 0, 50}), 1);
  EXPECT_EQ(second.Playing(2), other) << "the guard was released";
}

}  // namespace
