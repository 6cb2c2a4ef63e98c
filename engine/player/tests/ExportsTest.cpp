// The play-handle exports: results for bad handles and channels, the open rules and the texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "FakeReader.h"
#include "kestra/Kestra.h"
#include "player/PlayParts.h"

namespace {

using fake::kBase;

// Calls the exported functions through a PlayHandle as a client would and checks their return
// codes, text output and handle lifetime. The exports take no player parts, so the fake reader
// cannot be passed in; SetUp installs library_'s opener as the default before a test opens its
// files by name. A test closes its handle itself, except where a failed open has already deleted
// it and set it to null.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Recording a = fake::Pictures(kBase, 20);
    // SYSTEMTIME puts the day of the week third, so this is day 3 of month 3 at 9:05:02; the 2
    // before the day is the weekday. VideoSizeAndFileInfoText depends on these values.
    a.info.start = SYSTEMTIME{2015, 3, 2, 3, 9, 5, 2, 0};
    a.info.channel = 9;
    a.info.recordKind = 1;
    library_.Add("a", a);
    fake::Recording locked = fake::Pictures(kBase, 5);
    locked.openResult = 2;
    library_.Add("locked", locked);
    kestra::SetDefaultReaderOpener(library_.Opener());
  }
  // The default opener is not owned by the fixture, so it is emptied here, before library_ is
  // destroyed.
  void TearDown() override { kestra::SetDefaultReaderOpener({}); }

  fake::Library library_;
};

TEST_F(Exports, ResultsForNullHandleBadChannelsAndEmptySlots) {
  PlayHandle h = nullptr;
  // The file goes into slot 9, the highest valid one, so that 10 in the table is the first number
  // out of range.
  ASSERT_EQ(KESTRA_OpenFileEx("", "a", "9", "0", 1, &h), 0);
  ASSERT_NE(h, nullptr);
  RECT rect{0, 0, 10, 10};
  RecFileInfo info;
  TerminalInfo terminal;
  IoNameInfo io;
  _tagBRINNGPSInfo_S gps;
  std::uint32_t ms;
  int w = -1, ht = -1;
  char text[200];
  using Call = std::function<int(PlayHandle, int)>;
  struct Row {
    const char* name;
    Call call;
    // Expected results in call order: null handle, channel -1, the opened channel 9, channel 10
    // just past the last slot, and channel 4, which is valid but has no file.
    int null, minus1, nine, ten, empty;
  };
  // An empty slot is not an error for the plain getters, which return 0, while calls that need an
  // open channel return 1. Some rows, such as GetTerminalInfo and PlaySound, return 0 for any of
  // these channel numbers once the handle is valid. The rows run in order on one handle, so state
  // set by one call is still there for the next.
  const Row rows[] = {
      {"GetPlayTime", [&](PlayHandle p, int c) { return KESTRA_GetPlayTime(p, c, &ms); }, 1, 1, 0, 1, 0},
      {"SetPlayTime", [&](PlayHandle p, int c) { return KESTRA_SetPlayTime(p, c, 0); }, 1, 1, 0, 1, 1},
      {"GetFileInfo", [&](PlayHandle p, int c) { return KESTRA_GetFileInfo(p, c, &info); }, 1, 1, 0, 1, 0},
      {"GetFileInfoEx", [&](PlayHandle p, int c) { return KESTRA_GetFileInfoEx(p, c, text); }, 1, 1, 0, 1, 0},
      {"GetTerminalInfo", [&](PlayHandle p, int c) { return KESTRA_GetTerminalInfo(p, c, &terminal); }, 1, 0, 0, 0, 0},
      {"GetIOName", [&](PlayHandle p, int c) { return KESTRA_GetIOName(p, c, &io); }, 1, 0, 0, 0, 0},
      {"GetVideoSize", [&](PlayHandle p, int c) { return KESTRA_GetVideoSize(p, c, &w, &ht); }, 1, 1, 0, 1, 0},
      {"ReadFirstGPSInfo", [&](PlayHandle p, int c) { return KESTRA_ReadFirstGPSInfo(p, c, 10, &gps); }, 1, 1, 0, 1, 1},
      {"SetSplitScreenSound", [&](PlayHandle p, int c) { return KESTRA_SetSplitScreenSound(p, c, 2); }, 1, 1, 0, 1, 1},
      {"CaptureBMP", [&](PlayHandle p, int c) { return KESTRA_CaptureBMP(p, c, "/nonexistent/x.bmp"); }, 1, 1, 0, 1, 1},
      {"CaptureJPEG", [&](PlayHandle p, int c) { return KESTRA_CaptureJPEG(p, c, "/nonexistent/x.jpg"); }, 1, 1, 0, 1, 1},
      {"ShowOSDText", [&](PlayHandle p, int c) { return KESTRA_ShowOSDText(p, c, 1, "x", 0, 0, 0, 0); }, 1, 0, 0, 1, 1},
      {"SetPlayRect", [&](PlayHandle p, int c) { return KESTRA_SetPlayRect(p, c, &rect); }, 1, 1, -1, 1, 1},
      {"SetMirrorMode", [&](PlayHandle p, int c) { return KESTRA_SetMirrorMode(p, c, 1); }, 1, 1, -1, 1, 1},
      {"SetZoom", [&](PlayHandle p, int c) { return KESTRA_SetZoom(p, c, 500, 500, 2); }, 1, 1, -1, 1, 1},
      {"SetMosaics", [&](PlayHandle p, int c) { return KESTRA_SetMosaics(p, c, 0, 0, 100, 100); }, 1, 1, -1, 1, 1},
      {"SetRClickPt", [&](PlayHandle p, int c) { return KESTRA_SetRClickPt(p, c, 1, 1); }, 1, 1, -1, 1, 1},
      {"UpdateMosaics", [&](PlayHandle p, int c) { return KESTRA_UpdateMosaics(p, c, 1); }, 1, 1, -1, 1, 1},
      {"SetOffsetStart", [&](PlayHandle p, int c) { return KESTRA_SetOffsetStart(p, c, 1, 1, 1); }, 1, 1, -1, 1, 1},
      {"SetOffsetEnd", [&](PlayHandle p, int c) { return KESTRA_SetOffsetEnd(p, c, 1, 1); }, 1, 1, -1, 1, 1},
      {"SplitScreen", [&](PlayHandle p, int c) { return KESTRA_SplitScreen(p, c, 1); }, 1, 1, -1, 1, 1},
      {"SetPlayMode", [&](PlayHandle p, int c) { return KESTRA_SetPlayMode(p, c, 1); }, 1, 0, 0, 0, 0},
      {"PlaySound", [&](PlayHandle p, int c) { return KESTRA_PlaySound(p, c); }, 1, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    // The checks below are shared by all rows; the trace tells which export a failure belongs to.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(nullptr, 0), row.null);
    EXPECT_EQ(row.call(h, -1), row.minus1);
    if (row.nine >= 0) EXPECT_EQ(row.call(h, 9), row.nine);  // -1: the drawing's own answer
    EXPECT_EQ(row.call(h, 10), row.ten);
    EXPECT_EQ(row.call(h, 4), row.empty);
  }
  // Handle-wide calls on a null handle.
  for (int r : {KESTRA_Play(nullptr), KESTRA_Stop(nullptr), KESTRA_Pause(nullptr, 1), KESTRA_CloseFile(nullptr),
                KESTRA_SetPlayRate(nullptr, 1), KESTRA_SetFrameMode(nullptr, 1), KESTRA_QuickSeekMode(nullptr, 1),
                KESTRA_PlayOneFrame(nullptr, 0, 0), KESTRA_PlayFirstFrame(nullptr), KESTRA_ReadInfoFrame(nullptr),
                KESTRA_StopSound(nullptr), KESTRA_SetVolume(nullptr, 5), KESTRA_AdjustedWnd(nullptr),
                KESTRA_SetEndCallBack(nullptr, nullptr, nullptr), KESTRA_SetDecCallBack(nullptr, nullptr, nullptr),
                KESTRA_SetBFrameCallBack(nullptr, nullptr, nullptr), KESTRA_GetPlayFullTime(nullptr, nullptr),
                KESTRA_SetMsgInitDraw(nullptr, nullptr, 0), KESTRA_SetDisplayCallBack(nullptr, nullptr, nullptr)})
    EXPECT_EQ(r, 1);
  // This is a state rather than a result code: a null handle reads as not paused, so it cannot
  // join the loop above.
  EXPECT_EQ(KESTRA_IsPause(nullptr), 0);
  // Here 1 is also what a successful step returns, so the result cannot be told from that of a
  // null handle. The pause it leaves behind shows that the step was taken.
  EXPECT_EQ(KESTRA_PlayOneFrame(h, 0, 0), 1);
  EXPECT_EQ(KESTRA_IsPause(h), 1);
  EXPECT_EQ(KESTRA_CloseFile(h), 0);
}

TEST_F(Exports, VideoSizeAndFileInfoText) {
  PlayHandle h = nullptr;
  // The second window value is 2^64 - 1, the largest unsigned 64-bit number, and the list must
  // still be accepted. The same file may be open in two channels at once.
  ASSERT_EQ(KESTRA_OpenFileEx(nullptr, "a;a", "9;3", "0;18446744073709551615", 2, &h), 0);
  int w = 0, ht = 0;
  // The size is already known after the open, before anything has been played.
  ASSERT_EQ(KESTRA_GetVideoSize(h, 9, &w, &ht), 0);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(ht, 288);
  char text[200];
  ASSERT_EQ(KESTRA_GetFileInfoEx(h, 9, text), 0);
  // The date parts are joined without padding: 2015, 3, 3, 9, 5, 2 gives 201533952. Then come the
  // length (20 pictures of 40 ms, 800 ms), channel, record kind, and start and stop in
  // microseconds, the stop being 800000 after the start.
  EXPECT_EQ(std::string(text), "201533952,800,9,1," + std::to_string(kBase) + "," + std::to_string(kBase + 800000));
  ASSERT_EQ(KESTRA_GetFileInfoEx(h, 5, text), 0);
  // An empty slot still succeeds and writes text: six unpadded zeros for the date parts, then five
  // zero fields.
  EXPECT_STREQ(text, "000000,0,0,0,0,0");
  EXPECT_EQ(KESTRA_GetFileInfoEx(h, 9, nullptr), 1);
  EXPECT_EQ(KESTRA_CloseFile(h), 0);
}

TEST_F(Exports, OpenRules) {
  PlayHandle h = nullptr;
  // Lists shorter than the count, more than 16 files, a missing list, an over-long path.
  EXPECT_EQ(KESTRA_OpenFileEx(nullptr, "a;a", "1;2", "0", 2, &h), 1);
  EXPECT_EQ(KESTRA_OpenFileEx(nullptr, nullptr, "1", "0", 1, &h), 1);
  EXPECT_EQ(KESTRA_OpenFileEx(nullptr, std::string(300, 'a').c_str(), "1", "0", 1, &h), 1);
  std::string many, channels, windows;
  // All three lists get 17 entries, so the refusal comes from the count and not from a list that
  // is too short.
  for (int i = 0; i < 17; ++i) many += "a;", channels += "1;", windows += "0;";
  EXPECT_EQ(KESTRA_OpenFileEx(nullptr, many.c_str(), channels.c_str(), windows.c_str(), 17, &h), 1);
  // None of the refused opens may have stored a handle.
  EXPECT_EQ(h, nullptr);

  // A second file that needs a password: 2, and the handle (first channel included) is gone.
  KestraPathSlot paths[16] = {};
  std::strcpy(paths[0], "a");
  std::strcpy(paths[1], "locked");
  std::int32_t numbers[16] = {0, 1};
  EXPECT_EQ(KESTRA_OpenFile(nullptr, paths, numbers, nullptr, 2, nullptr, 0, 0, &h), 2);
  EXPECT_EQ(h, nullptr);

  // Merging: free slots only; a failed merge deletes the handle that was passed in.
  ASSERT_EQ(KESTRA_OpenFile(nullptr, paths, numbers, nullptr, 1, nullptr, 0, 0, &h), 0);
  // Kept only to compare addresses: a merge must leave the caller's handle unchanged. It dangles
  // once the failed merge below deletes the player.
  PlayHandle same = h;
  std::strcpy(paths[1], "a");
  // Slot 0 is already taken, so the first entry is skipped without failing the call, and the
  // second fills slot 1. The length of 800 ms read below proves that.
  ASSERT_EQ(KESTRA_OpenFile(nullptr, paths, numbers, nullptr, 2, nullptr, 0, 0, &h), 0);
  EXPECT_EQ(h, same);
  RecFileInfo info;
  KESTRA_GetFileInfo(h, 1, &info);
  EXPECT_EQ(info.lengthMs, 800);
  std::strcpy(paths[0], "missing");
  // The slot must be a free one: an entry for a taken slot is skipped, so the missing file would
  // never be tried and the call would not fail.
  numbers[0] = 2;
  EXPECT_EQ(KESTRA_OpenFile(nullptr, paths, numbers, nullptr, 1, nullptr, 0, 0, &h), 1);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Exports, CloseFromACallbackOfItsOwnHandleIsRefused) {
  PlayHandle h = nullptr;
  ASSERT_EQ(KESTRA_OpenFileEx(nullptr, "a", "0", "0", 1, &h), 0);
  struct State {
    PlayHandle h;
    // Starts at a value that is neither success nor refusal, so a callback that never ran cannot
    // pass the check.
    int closeResult = -1;
    int points = 0;
  } state{h};
  // The lambda captures nothing so that it converts to a plain function pointer; the handle and
  // the counters reach it through the user pointer, so state must live as long as callbacks can
  // come.
  KESTRA_SetBFrameCallBack(h, &state, [](int, const std::uint8_t*, int, std::int64_t, void* user) {
    auto* s = static_cast<State*>(user);
    ++s->points;
    s->closeResult = KESTRA_CloseFile(s->h);
  });
  // The callbacks run inside this call, so each close is attempted while the player is still in
  // use further up the stack.
  EXPECT_EQ(KESTRA_ReadInfoFrame(h), 0);
  // The 20 pictures have a key frame every 5, each with one information frame: 0, 5, 10 and 15.
  // Getting all four shows that a refused close does not cut the reading short.
  EXPECT_EQ(state.points, 4);
  EXPECT_EQ(state.closeResult, 1);
  // Afterwards the same thread closes it.
  EXPECT_EQ(KESTRA_CloseFile(h), 0);
}

}  // namespace
