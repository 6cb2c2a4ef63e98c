// The playback wrappers against a recording engine table: what each hands to the engine, what it
// answers, and what it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "compat/Ini.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "shell/StartupObjects.h"

namespace {

using apptest::EngineFake;
using apptest::TempDir;
using Calls = std::vector<std::string>;

// Drives CKestraer, CAVConvertor and GetRecordFileInfo against a fake engine that notes calls as
// lines of text in one list. A test sets the fake's results, calls a wrapper, then compares the
// answer, the wrapper's fields and the list, which TakeCalls hands over and empties. Folders,
// configuration and settings belong to the fixture, so each test starts from its own temporary
// directory. Where a test gives a wrapper a handle by hand, it mostly sets it back to null before
// the wrapper goes, because a wrapper that ends with a handle stops and closes the engine.
SYSTEMTIME Time(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME t{};
  t.wYear = WORD(y), t.wMonth = WORD(mo), t.wDay = WORD(d), t.wHour = WORD(h), t.wMinute = WORD(mi);
  t.wSecond = WORD(s);
  return t;
}

std::string Text(const SYSTEMTIME& t) {
  // Six WORD values of at most five digits and five separators make 35 characters, so 48 bytes
  // hold any SYSTEMTIME a wrapper may return, even a wrong one.
  char text[48];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest()
      : folders_(dir.Path() + "app/", true), config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()) {
    // Both parameter functions get stubs answering 0 before the settings are loaded, so that a
    // call made during Load already meets them.
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t) { return 0; };
    Libraries().KESTRA_SetVideoParam = [](int) { return 0; };
    CSetting::Instance()->Load({"Ostrel"});
    ProgramSeams().passwordPrompt = &prompt;
  }
  // The body runs before the members are destroyed, so the settings go while folders and
  // environment still point into the temporary directory.
  ~PlaybackTest() override { CSetting::DeleteInstance(); }
  EngineFake& Engine() { return engine_.engine; }
  // Leaves an empty list behind, so a comparison covers just the calls since the last take. Tests
  // also call it without using the result, to drop what the set-up recorded.
  Calls TakeCalls() { return std::exchange(Engine().calls, {}); }
  // Sets the handle directly instead of opening a file, which keeps OpenFile out of the recorded
  // calls. It returns the same wrapper, so a field can be set in the same statement.
  static CKestraer& Opened(CKestraer& wrapper) {
    wrapper.m_hPlay = EngineFake::Play();
    return wrapper;
  }

  // Must stay the first member: folders_ and config_ build their paths from it when they are
  // constructed, and it is removed after them.
  TempDir dir;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
  apptest::ScopedSeams seams_;
  apptest::ScopedEngine engine_;
  apptest::ScriptedPrompt prompt;
};

TEST_F(PlaybackTest, FactoryAndWrapperStartAsTheyShould) {
  CBrinnFactory factory;
  EXPECT_STREQ(factory.GetName(), "libbrinn_zuv.so");
  CKestraer wrapper;
  EXPECT_EQ(wrapper.m_hPlay, nullptr);
  // -1 stands for no sound channel yet; 0 would be a real channel, as the current channel below
  // shows.
  EXPECT_EQ(wrapper.m_nSoundChannel, -1);
  EXPECT_EQ(wrapper.m_nCurChannel, 0);
  EXPECT_EQ(wrapper.m_nRate, 0);
  EXPECT_EQ(wrapper.m_bPlaying + wrapper.m_bPaused + wrapper.m_bSoundOn, 0);
}

// The argument -1 means the channel chosen in the settings or, if that is -1 too, the current one:
// with 5 chosen and 3 current, the engine gets PlaySound 5. A request for the channel already
// sounding makes no engine call and still answers 1; with sound off the same channel is started
// again.
TEST_F(PlaybackTest, SoundChannelFollowsTheRule) {
  struct Case {
    const char* name;
    bool handle;
    int chosen;        // CSetting::SoundChannel
    int soundOn, soundChannel;
    int argument;
    // 0 is the engine's success and turns into the answer 1. On a refusal the answer is 0, yet the
    // volume is still sent and the wrapper keeps the new channel.
    int playSoundResult;
    int result;
    Calls calls;
    int soundChannelAfter;
  } cases[] = {
      {"no handle", false, -1, 0, -1, 2, 0, 0, {}, -1},
      {"default: the current channel", true, -1, 0, -1, -1, 0, 1, {"PlaySound 3", "SetVolume 40"}, 3},
      {"default: the chosen channel", true, 5, 0, -1, -1, 0, 1, {"PlaySound 5", "SetVolume 40"}, 5},
      {"same channel while sound is on", true, -1, 1, 2, 2, 0, 1, {}, 2},
      {"same channel, sound off", true, -1, 0, 2, 2, 0, 1, {"PlaySound 2", "SetVolume 40"}, 2},
      {"another channel while sound is on", true, -1, 1, 2, 4, 0, 1, {"PlaySound 4", "SetVolume 40"}, 4},
      {"the engine refuses", true, -1, 0, -1, 1, 1, 0, {"PlaySound 1", "SetVolume 40"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKestraer wrapper;
    if (c.handle) Opened(wrapper);
    wrapper.m_nCurChannel = 3;
    wrapper.m_nVolume = 40;
    wrapper.m_bSoundOn = c.soundOn;
    wrapper.m_nSoundChannel = c.soundChannel;
    CSetting::Instance()->SoundChannel = c.chosen;
    Engine().playSoundResult = c.playSoundResult;
    TakeCalls();
    EXPECT_EQ(wrapper.SetSoundChannel(c.argument), c.result);
    EXPECT_EQ(TakeCalls(), c.calls);
    EXPECT_EQ(wrapper.m_nSoundChannel, c.soundChannelAfter);
    // Each row with a handle ends with sound on, including the one the engine refuses.
    if (c.handle) {
      EXPECT_EQ(wrapper.m_bSoundOn, 1);
    }
    wrapper.m_hPlay = nullptr;
  }
}

TEST_F(PlaybackTest, PlayTimeIsNeverNegative) {
  CKestraer wrapper;
  Engine().playTimeMs = 1234;
  EXPECT_EQ(wrapper.GetPlayTime(-1), 0);  // no handle
  EXPECT_TRUE(Engine().calls.empty());
  // With a handle, -1 asks for the current channel, here 2, while any other number tried goes to
  // the engine unchanged.
  Opened(wrapper).m_nCurChannel = 2;
  EXPECT_EQ(wrapper.GetPlayTime(-1), 1234);
  EXPECT_EQ(wrapper.GetPlayTime(5), 1234);
  EXPECT_EQ(TakeCalls(), (Calls{"GetPlayTime 2", "GetPlayTime 5"}));
  // As an unsigned number this is 4294967256. The wrapper has to take it as signed to see that it
  // lies below zero and answer 0.
  Engine().playTimeMs = static_cast<std::uint32_t>(-40);  // before the channel's start
  EXPECT_EQ(wrapper.GetPlayTime(-1), 0);
  wrapper.m_hPlay = nullptr;
}

// The position is the file's start time plus the distance of the engine clock from startUs. In the
// first row 65.5 seconds after 10:49:29 gives 10:50:34, the half second being dropped. In the 1970
// row neither start nor startUs counts: 86400 + 61 seconds after the epoch is 2 January, 00:01:01.
TEST_F(PlaybackTest, PositionTimeCarriesThroughTheCalendar) {
  apptest::ScopedEnv tz("TZ", "Europe/Berlin");  // the result must not depend on the local zone
  constexpr std::int64_t kStartUs = 1'000'000'000'000;
  struct Case {
    const char* name;
    SYSTEMTIME start;
    std::int64_t clockUs;
    const char* expected;
  } cases[] = {
      {"2015, inside a minute", Time(2015, 1, 9, 10, 49, 29), kStartUs + 65'500'000, "2015-01-09 10:50:34"},
      {"across a month end", Time(2015, 1, 31, 23, 59, 50), kStartUs + 20'000'000, "2015-02-01 00:00:10"},
      {"across a year end", Time(2015, 12, 31, 23, 59, 59), kStartUs + 1'000'000, "2016-01-01 00:00:00"},
      {"across 28 February of a leap year", Time(2016, 2, 28, 23, 0, 0), kStartUs + 3'600'000'000, "2016-02-29 00:00:00"},
      // No file information after 1970: the engine clock read as UTC.
      {"1970", Time(1970, 1, 1, 0, 0, 5), 86'400'000'000 + 61'000'000, "1970-01-02 00:01:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each row, since a wrapper keeps the last usable file information and the
    // 1970 row would otherwise continue from the leap year row.
    CKestraer wrapper;
    Opened(wrapper).m_nCurChannel = 1;
    Engine().fileInfo = {};
    Engine().fileInfo.start = c.start;
    Engine().fileInfo.startUs = kStartUs;
    Engine().fullTimeUs = static_cast<std::uint64_t>(c.clockUs);
    TakeCalls();
    EXPECT_EQ(Text(wrapper.GetPositionTime()), c.expected);
    // The clock value also comes from the fake but leaves no entry, so only the file information
    // request is listed.
    EXPECT_EQ(TakeCalls(), Calls{"GetFileInfo 1"});
    wrapper.m_hPlay = nullptr;
  }

  // Information of 1970 or earlier does not replace what was kept.
  CKestraer wrapper;
  Opened(wrapper);
  // startUs still holds kStartUs from the last row of the loop, so a clock one second later means
  // one second into the file.
  Engine().fileInfo.start = Time(2015, 1, 9, 10, 0, 0);
  Engine().fullTimeUs = kStartUs + 1'000'000;
  EXPECT_EQ(Text(wrapper.GetPositionTime()), "2015-01-09 10:00:01");
  Engine().fileInfo.start = Time(1970, 1, 1, 0, 0, 0);
  Engine().fullTimeUs = kStartUs + 2'000'000;
  // The kept start of 10:00:00 plus two seconds. Had the 1970 information replaced it, the clock
  // read as UTC would give 1970-01-12 13:46:42.
  EXPECT_EQ(Text(wrapper.GetPositionTime()), "2015-01-09 10:00:02");
  wrapper.m_hPlay = nullptr;
}

// The engine's capture exports answer 0 whatever the outcome: a capture has succeeded when its BMP is
// on disk.
TEST_F(PlaybackTest, CaptureAnswersFromTheBmpAlone) {
  // Engine results are 0 for success, the wrapper's answer is 1 for success. The second row shows
  // that a failed JPEG does not spoil the answer, the third that a good JPEG does not rescue it.
  struct Case {
    int jpeg, bmp, result;
  } cases[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}};
  const std::string shot = dir.Path() + "shot", x = dir.Path() + "x";
  for (const Case& c : cases) {
    // Each row starts without pictures from the row before; removing a file that does not exist is
    // no error here.
    for (const std::string& base : {shot, x})
      for (const char* extension : {".jpg", ".bmp"}) std::filesystem::remove(base + extension);
    CKestraer wrapper;
    Opened(wrapper).m_nCurChannel = 4;
    Engine().jpegResult = c.jpeg;
    Engine().bmpResult = c.bmp;
    TakeCalls();
    EXPECT_EQ(wrapper.Capture(-1, shot), c.result) << c.jpeg << c.bmp;
    // Both formats are requested in every row, JPEG first, so a failed JPEG does not keep the BMP
    // from being tried. The wrapper adds the extensions itself.
    EXPECT_EQ(TakeCalls(), (Calls{"CaptureJPEG 4 " + shot + ".jpg", "CaptureBMP 4 " + shot + ".bmp"}));
    EXPECT_EQ(wrapper.Capture(7, x), c.result);
    EXPECT_EQ(TakeCalls(), (Calls{"CaptureJPEG 7 " + x + ".jpg", "CaptureBMP 7 " + x + ".bmp"}));
    wrapper.m_hPlay = nullptr;
    EXPECT_EQ(wrapper.Capture(-1, shot), 0);
    EXPECT_TRUE(TakeCalls().empty());
  }
  // A BMP left from before is not this capture's.
  Engine().bmpResult = 1;
  // The file exists before the call and the engine then fails, so a mere look for the file after
  // the capture would wrongly answer 1.
  apptest::WriteFile(shot + ".bmp", "old");
  CKestraer wrapper;
  Opened(wrapper);
  EXPECT_EQ(wrapper.Capture(-1, shot), 0);
  Engine().bmpResult = 0;
  wrapper.m_hPlay = nullptr;
}

// The return value tells whether the engine took the mode, not whether it was saved: without a
// handle the answer is 0, although field and ini file both hold the new value.
TEST_F(PlaybackTest, EfficientModeIsSavedAlsoWithoutAHandle) {
  const std::string ini = CSetting::Instance()->m_strIniPath;
  CKestraer wrapper;
  wrapper.m_nCurChannel = 2;
  EXPECT_EQ(wrapper.SetEfficient(1), 0);
  EXPECT_EQ(wrapper.m_nEfficient, 1);
  // Read from the ini file right after the call, which shows that the mode is written at once and
  // not kept back until the settings go.
  EXPECT_EQ(apptest::Crudini(ini, "VIDEO", "EFFICIENT"), "1");
  EXPECT_TRUE(TakeCalls().empty());

  Opened(wrapper);
  EXPECT_EQ(wrapper.SetEfficient(0), 1);
  EXPECT_EQ(apptest::Crudini(ini, "VIDEO", "EFFICIENT"), "0");
  EXPECT_EQ(TakeCalls(), Calls{"SetPlayMode 2 0"});
  Engine().playModeResult = 1;
  EXPECT_EQ(wrapper.SetEfficient(1), 0);
  wrapper.m_hPlay = nullptr;
}

TEST_F(PlaybackTest, ANewCurrentChannelTakesSoundOnlyWhileNoneWasChosen) {
  CKestraer wrapper;
  Opened(wrapper).m_nEfficient = 1;
  wrapper.m_nVolume = 70;
  CSetting::Instance()->SoundChannel = -1;
  EXPECT_EQ(wrapper.SetCurrentChannel(0), 0);  // already current: nothing
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(wrapper.SetCurrentChannel(3), 3);
  // Sound moves first, with the wrapper's volume, then the new channel gets the stored efficient
  // mode.
  EXPECT_EQ(TakeCalls(), (Calls{"PlaySound 3", "SetVolume 70", "SetPlayMode 3 1"}));
  EXPECT_EQ(wrapper.m_nCurChannel, 3);

  // With a channel chosen, the switch to 5 leaves sound on 3 and sends only the play mode.
  CSetting::Instance()->SoundChannel = 3;
  EXPECT_EQ(wrapper.SetCurrentChannel(5), 5);
  EXPECT_EQ(TakeCalls(), Calls{"SetPlayMode 5 1"});
  EXPECT_EQ(wrapper.m_nSoundChannel, 3);
  wrapper.m_hPlay = nullptr;
}

TEST_F(PlaybackTest, MosaicsAndSingleStepsGoToTheCurrentChannel) {
  CKestraer wrapper;
  EXPECT_EQ(wrapper.SetMosaics(1, 2, 3, 4), 0);
  EXPECT_EQ(wrapper.UpdateMosaics(1), 0);
  // PlayOneFrame answers the other way round from the mosaic methods: 0 is success and 1 means it
  // could not step, here for want of a handle.
  EXPECT_EQ(wrapper.PlayOneFrame(1), 1);
  EXPECT_TRUE(TakeCalls().empty());
  Opened(wrapper).m_nCurChannel = 6;
  EXPECT_EQ(wrapper.SetMosaics(100, 200, 300, 400), 1);
  EXPECT_EQ(wrapper.UpdateMosaics(0), 1);
  EXPECT_EQ(wrapper.PlayOneFrame(2), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"SetMosaics 6 100 200 300 400", "UpdateMosaics 6 0", "PlayOneFrame 6 2"}));
  Engine().mosaicsResult = 1;
  EXPECT_EQ(wrapper.SetMosaics(0, 0, 1, 1), 0);
  wrapper.m_hPlay = nullptr;
}

TEST_F(PlaybackTest, TheWrapperStopsBeforeItClosesAtItsEnd) {
  {
    CKestraer idle;
  }
  EXPECT_TRUE(TakeCalls().empty());
  {
    // The program-wide wrapper, as the start-up objects hold it, with a recording still open at exit.
    StartupItem<6, CKestraer> item({});
    ASSERT_EQ(CKestraer::Instance(), &item.object);
    // Unlike in other tests the handle is left in place, so the destructor has something to stop
    // and close.
    Opened(item.object).m_bPlaying = 1;
    item.object.m_bSoundOn = 1;
  }
  EXPECT_EQ(CKestraer::Instance(), nullptr);
  // Stop has to come before CloseFile. Sound being on adds no call of its own.
  EXPECT_EQ(TakeCalls(), (Calls{"Stop", "CloseFile"}));
}

TEST_F(PlaybackTest, ExportOpenAsksUntilThePasswordFits) {
  int widths[16], heights[16];
  KestraPathSlot paths[16] = {"/rec/a.avi"};
  std::int32_t channels[16] = {0};

  // Cancelled: 2 and no handle.
  {
    CAVConvertor convertor;
    // One result is used for each attempt to open; 2 is the answer that brings up the password
    // prompt.
    Engine().convertResults = {2};
    prompt.answers = {""};
    EXPECT_EQ(convertor.Open("libbrinn_zuv.so", paths, channels, 1, 0, 0, widths, heights), 2);
    EXPECT_EQ(convertor.m_hConvert, nullptr);
    EXPECT_EQ(prompt.asked, 1);
  }
  EXPECT_TRUE(TakeCalls().empty());

  // Wrong, then right: each attempt passes the password just typed, with the count 1.
  Engine().convertResults = {2, 2, 0};
  // The attempt count and the passwords seen remain from the cancelled open, so both are cleared
  // to go with the new list of results.
  Engine().convertCalls = 0;
  Engine().convertPasswords.clear();
  prompt.answers = {"wrong", "right"};
  {
    CAVConvertor convertor;
    EXPECT_EQ(convertor.Open("libbrinn_zuv.so", paths, channels, 1, 0, 0, widths, heights), 0);
    EXPECT_EQ(convertor.m_hConvert, EngineFake::Convert());
    // The first attempt is made without a password, noted as a dash; only its result 2 leads to
    // the prompt.
    EXPECT_EQ(Engine().convertPasswords, (Calls{"-", "wrong/1", "right/1"}));
    // SAVE is 1: the password stays.
    EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 1);
  }
  // The destructor stops the conversion before closing it, whereas Close by itself sends
  // CloseConvert alone.
  EXPECT_EQ(TakeCalls(), (Calls{"StopConvert", "CloseConvert"}));
}

TEST_F(PlaybackTest, WithSaveOffAnExportPasswordIsForgottenAfterTheOpen) {
  int widths[16], heights[16];
  KestraPathSlot paths[16] = {"/rec/a.avi"};
  std::int32_t channels[16] = {0};
  CSetting* setting = CSetting::Instance();
  setting->SetSavePassword(0);
  // After the prompted password the open either succeeds with 0 or fails with 1. A result other
  // than 2 ends the asking, and the password must be gone both ways.
  for (int finalResult : {0, 1}) {
    SCOPED_TRACE(finalResult);
    Engine().convertResults = {2, finalResult};
    Engine().convertCalls = 0;
    prompt.answers = {"pw"};
    CAVConvertor convertor;
    EXPECT_EQ(convertor.Open("libbrinn_zuv.so", paths, channels, 1, 0, 0, widths, heights), finalResult);
    EXPECT_EQ(setting->m_nPasswordKept, 0);
    EXPECT_EQ(setting->m_passwordEntry.password[0], '\0');
    // Forgetting does not remove the password file: it is there with 16 bytes. The kept flag and
    // the entry in memory are checked above.
    EXPECT_EQ(apptest::ReadFile(setting->m_strPasswordPath).size(), 16u);
    convertor.Close();
  }
}

TEST_F(PlaybackTest, ExportStartHandsOnTheWholePath) {
  CAVConvertor convertor;
  EXPECT_EQ(convertor.Start("/out/x.avi", 0, 1000, 300000), 0);
  convertor.m_hConvert = EngineFake::Convert();
  // 309 characters, more than the 254 bytes a path slot takes, so a path cut to slot size on its
  // way to the engine would show in the comparison.
  const std::string longPath = "/out/" + std::string(300, 'n') + ".avi";
  EXPECT_EQ(convertor.Start(longPath, 0, 1000, 300000), 1);
  EXPECT_EQ(Engine().startPath, longPath);
  convertor.Close();
  EXPECT_EQ(convertor.m_hConvert, nullptr);
  EXPECT_EQ(TakeCalls(), (Calls{"StartConvert 0 1000 300000", "CloseConvert"}));
}

// The information is read through a short open of its own: one path, channel 0, a null window and
// no password, then Stop and CloseFile before the answer. The caller's record is filled only on
// success.
TEST_F(PlaybackTest, RecordFileInfoOpensAloneAndAlwaysCloses) {
  Engine().fileInfo = {};
  Engine().fileInfo.lengthMs = 3000;
  Engine().fileInfo.recordKind = 1;
  RecordFileInfo out;
  EXPECT_EQ(GetRecordFileInfo("/rec/2015-01-09/ch1.avi", &out), 1);
  EXPECT_EQ(out.path, "/rec/2015-01-09/ch1.avi");
  EXPECT_EQ(out.info.lengthMs, 3000);
  EXPECT_EQ(out.info.recordKind, 1);
  EXPECT_EQ(Engine().openedPlugin, "libbrinn_zuv.so");
  EXPECT_EQ(Engine().openedPaths.count, 1);
  EXPECT_STREQ(Engine().openedPaths.paths[0], "/rec/2015-01-09/ch1.avi");
  EXPECT_EQ(Engine().openedPaths.channels[0], 0);
  EXPECT_EQ(Engine().openedWindows, std::vector<void*>{nullptr});
  EXPECT_FALSE(Engine().openedPasswordList);
  EXPECT_EQ(Engine().openedPasswordCount, 0);
  EXPECT_EQ(Engine().openedCheckFlag, 0);
  EXPECT_EQ(TakeCalls(), (Calls{"OpenFile", "GetFileInfo 0", "Stop", "CloseFile"}));

  // A failed open leaves the record as it was.
  Engine().openResult = 1;
  out = {"kept", {}};
  EXPECT_EQ(GetRecordFileInfo("/rec/missing.avi", &out), 0);
  EXPECT_EQ(out.path, "kept");
  // Nothing was opened, so neither Stop nor CloseFile follows.
  EXPECT_EQ(TakeCalls(), Calls{"OpenFile"});

  // 254 bytes fit a path slot; 255 would cover its mark and are refused without an open.
  Engine().openResult = 0;
  const std::string longest = "/" + std::string(253, 'p');
  EXPECT_EQ(GetRecordFileInfo(longest, &out), 1);
  EXPECT_STREQ(Engine().openedPaths.paths[0], longest.c_str());
  // Drops the calls of the successful open, so that the empty list below proves the longer path
  // never reached OpenFile.
  TakeCalls();
  EXPECT_EQ(GetRecordFileInfo(longest + "p", &out), 0);
  EXPECT_TRUE(TakeCalls().empty());
}

}  // namespace
