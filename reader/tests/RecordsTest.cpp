/*
 * Checks that the channel of an audio request comes from the low 32 bits of its time field alone,
 * and that sampled slots of the entry-name table keep their places, so a reordered table fails
 * here.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "reader/BrinnApi.h"

TEST(Records, AudioChannelOfARequestIsTheLowHalfOfItsTime) {
  FrameRecord request{};
  request.time = static_cast<std::int64_t>(0xFFFFFFFF00000001ull);  // high half must not leak in
  request.type = FRAME_READ_AUDIO_CHANNEL;
  EXPECT_EQ(RequestAudioChannel(request), 1);
  EXPECT_EQ(static_cast<std::uint32_t>(FRAME_READ_INFO_ONLY), 0xFF000011u);
}

TEST(Records, EntryNamesFollowTheBindingOrder) {
  EXPECT_STREQ(kBrinnEntryNames[0], "BRINN_Initialize");
  EXPECT_STREQ(kBrinnEntryNames[8], "BRINN_FEOpenFile");
  EXPECT_STREQ(kBrinnEntryNames[14], "BRINN_FEGetVideoDecode");
  EXPECT_STREQ(kBrinnEntryNames[22], "BRINN_FESeparationFile");
}
