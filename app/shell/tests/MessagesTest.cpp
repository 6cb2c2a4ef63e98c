// The window messages' names and numbers as the message table gives them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "shell/Messages.h"

namespace {

// Compares the program's list of window messages, entry by entry and in order, with a second copy
// written out here, so a changed number, a renamed entry or a moved row fails the test. The few
// system messages after the loop have no row in the table and are checked as plain constants.
TEST(MessagesTest, EveryNameAndNumber) {
  const std::pair<const char*, std::uint32_t> table[] = {
      {"WM_PICKER_CLICK", 3036},       {"WM_PICKER_DRAG", 3037},       {"WM_CONVERT_PROGRESS", 5120},
      {"WM_INFO_GPS", 5126},           {"WM_INFO_STATUS", 5127},       {"WM_INFO_SENSOR", 5128},
      {"WM_VIEW_CLICK", 5154},         {"WM_OPEN_FILE_GROUP", 5163},   {"WM_PLAY_SELECTED", 5165},
      {"WM_CAPTURE_PICTURE", 5175},    {"WM_SEPARATE_DONE", 5176},     {"WM_SEPARATE_CLOSED", 5177},
      {"WM_SEPARATE_CANCELLED", 5178}, {"WM_PLAY_STATE", 5179},        {"WM_MOSAIC_MODE", 5180},
      {"WM_RESET_ZOOM", 5181},         {"WM_SHORTCUT_KEY", 5182},      {"WM_SLIDER_POS", 9025},
      {"WM_THUMB_CLICK", 9216},        {"WM_PLAYBACK_ENDED", 12289},   {"WM_GROUP_OPENED", 13313},
      {"WM_INFO_PASS_STATE", 13314},   {"WM_PLAY_AT_TIME", 13317},     {"WM_TIME_CHOSEN", 13318},
      {"WM_RESET_TIMEBAR", 13319},     {"WM_CHANNEL_ENDED", 13320},    {"WM_FILE_INFO_READY", 13321},
      {"WM_CONVERT_STARTED", 13328},   {"WM_CLEAR_SENSOR", 13329},     {"WM_EVENT_FOUND", 13330},
      {"WM_GPS_POINT", 13331},         {"WM_RELAYOUT_VIEWS", 13332},   {"WM_NEXT_GROUP", 13333},
      {"WM_PREV_GROUP", 13334},        {"WM_MOSAIC_DRAW_MODE", 13335}, {"WM_ZOOM_MODE", 13336},
      {"WM_CLEAR_HIGHLIGHT", 13338},   {"WM_PREVIEW_NOTIFY", 13339},   {"WM_SET_TRACK_DAY", 13340},
      {"WM_ZOOM_POINT", 13341},        {"WM_DAY_SELECTED", 13342},     {"WM_SELECT_DAY", 13343},
  };
  // This has to stop the test on a mismatch, because the loop indexes both arrays by the length of
  // this table. A new message needs a row here at the same position.
  ASSERT_EQ(std::size(kAllWindowMessages), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // The table holds const char*, so one side is made a std::string to compare characters rather
    // than addresses.
    EXPECT_EQ(std::string(kAllWindowMessages[i].name), table[i].first);
    EXPECT_EQ(kAllWindowMessages[i].number, table[i].second) << table[i].first;
  }
  // 1024 is where program-defined messages begin on Windows; the lowest number in the table, 3036,
  // lies above it.
  EXPECT_EQ(WM_USER, 1024u);
  EXPECT_EQ(WM_CLOSE, 0x0010u);
  EXPECT_EQ(WM_KEYDOWN, 0x0100u);
  EXPECT_EQ(WM_COMMAND, 0x0111u);
}

}  // namespace
