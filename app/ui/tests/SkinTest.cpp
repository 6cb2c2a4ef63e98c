// The skin images the build draws into the program folder, read by an independent tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "testsupport/RunProgram.h"

namespace {

// Takes the folder names from the STYLE0 and STYLE2 sections of UIStyle.ini, then asks the
// identify tool for the format of each image. The format comes from the file's content, so a PNG
// saved under a .jpg name fails.
TEST(SkinTest, EveryImageInEveryStyleFolder) {
  const std::string theme = OSTREL_PROGRAM_DIR "/Theme/";
  const std::string list = OSTREL_APP_DATA "/UIStyle.ini";
  const std::optional<std::string> first = apptest::Crudini(list, "STYLE0", "FOLDER");
  const std::optional<std::string> second = apptest::Crudini(list, "STYLE2", "FOLDER");
  // Both values are dereferenced below, so a missing key has to stop the test here.
  ASSERT_TRUE(first && second);
  const std::pair<const char*, const char*> images[] = {
      {"btn_bk.jpg", "JPEG"},       {"btn_bk_over.jpg", "JPEG"},       {"btn_bk_unenable.jpg", "JPEG"},
      {"dlg_btn_exit.jpg", "JPEG"}, {"dlg_btn_exit_over.jpg", "JPEG"}, {"msg_tip.png", "PNG"},
      {"track_plus_normal.jpg", "JPEG"}, {"track_plus_focus.jpg", "JPEG"}, {"track_plus_over.jpg", "JPEG"},
      {"track_less_normal.jpg", "JPEG"}, {"track_less_focus.jpg", "JPEG"}, {"track_less_over.jpg", "JPEG"},
      {"date_add_normal.jpg", "JPEG"}, {"date_add_right.jpg", "JPEG"}, {"date_min_normal.jpg", "JPEG"},
      {"date_min_right.jpg", "JPEG"},
      {"video_bk.jpg", "JPEG"},
      {"zoom_in.png", "PNG"},       {"zoom_out.png", "PNG"},
  };
  // Ten digits in two kinds give 20 files for each style, from year_0.png to month_9.png.
  std::vector<std::pair<std::string, std::string>> digits;
  for (int digit = 0; digit <= 9; ++digit) {
    for (const char* kind : {"year", "month"}) digits.emplace_back(std::string(kind) + "_" + std::to_string(digit) + ".png", "PNG");
  }
  for (const std::string& folder : {*first, *second}) {
    for (const auto& [name, format] : digits) {
      const std::string path = theme + folder + "/" + name;
      std::string out;
      EXPECT_EQ(testsupport::RunProgram({"identify", "-format", "%m %wx%h", path}, &out), 0) << path;
      // The digits are also checked for size, and the output must match exactly, for example "PNG
      // 28x42".
      EXPECT_EQ(out, format + " 28x42") << path;
    }
    EXPECT_TRUE(std::filesystem::exists(theme + folder + "/color_config.ini")) << folder;
    for (const auto& [name, format] : images) {
      const std::string path = theme + folder + "/" + name;
      // A missing image ends the whole test at this point, while a missing digit is reported and
      // the loop goes on.
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      std::string out;
      EXPECT_EQ(testsupport::RunProgram({"identify", "-format", "%m", path}, &out), 0) << path;
      EXPECT_EQ(out, format) << path;
    }
  }
}

TEST(SkinTest, ControlBarImagesInEveryStyleFolder) {
  // Eight single images, to which the loop below adds three states for each of 19 buttons, so 65
  // files are checked for each style.
  std::vector<std::pair<std::string, std::string>> images = {
      {"play_sound.jpg", "JPEG"},       {"stop_sound.jpg", "JPEG"},         {"progress_sel.bmp", "BMP"},
      {"progress_thumb.bmp", "BMP"},    {"slider_sound.bmp", "BMP"},        {"slider_sound_sel.bmp", "BMP"},
      {"slider_sound_thumb.bmp", "BMP"}, {"slider_button_sel.jpg", "JPEG"},
  };
  for (const char* set : {"play", "pause", "stop", "fast_back", "fast_foward", "backward", "forward", "frame_back",
                          "frame_foward", "efficient", "full", "snap", "left_right", "up_down", "plus", "less",
                          "mosaic", "pip", "voice"}) {
    // The spelling is part of the file name: the pressed image of "play" is looked up as
    // play_foucs.jpg, that of the other sets with _focus.jpg. The same holds for "foward" in two
    // of the set names. Changing a name here without renaming the image makes the test fail.
    const std::string pressed = std::string(set) == "play" ? "_foucs.jpg" : "_focus.jpg";
    for (const std::string& suffix : {std::string("_normal.jpg"), pressed, std::string("_over.jpg")})
      images.emplace_back(set + suffix, "JPEG");
  }
  const std::string list = OSTREL_APP_DATA "/UIStyle.ini";
  for (const char* style : {"STYLE0", "STYLE2"}) {
    const std::optional<std::string> folder = apptest::Crudini(list, style, "FOLDER");
    // Stops before the dereference below and names the style whose folder is missing.
    ASSERT_TRUE(folder) << style;
    for (const auto& [name, format] : images) {
      const std::string path = std::string(OSTREL_PROGRAM_DIR "/Theme/") + *folder + "/" + name;
      std::string out;
      EXPECT_EQ(testsupport::RunProgram({"identify", "-format", "%m", path}, &out), 0) << path;
      EXPECT_EQ(out, format) << path;
    }
  }
}

// These images lie directly under Theme and are not repeated for each style, so one pass is enough
// and UIStyle.ini is not read.
TEST(SkinTest, SharedImagesUnderTheTheme) {
  const std::pair<const char*, const char*> images[] = {
      {"curve/round_point.png", "PNG"},        {"curve/time_scale_thumb.png", "PNG"},
      {"slider/slider_bk_left.jpg", "JPEG"},
      {"slider/slider_bk_mid.jpg", "JPEG"},    {"slider/slider_bk_right.jpg", "JPEG"},
      {"slider/slider_thumb_left.png", "PNG"}, {"slider/slider_thumb_mid.png", "PNG"},
      {"slider/slider_thumb_right.png", "PNG"},
  };
  for (const auto& [name, format] : images) {
    const std::string path = std::string(OSTREL_PROGRAM_DIR "/Theme/") + name;
    std::string out;
    // The exit code tells whether the tool could read the file; the output then shows whether it
    // is the expected format.
    EXPECT_EQ(testsupport::RunProgram({"identify", "-format", "%m", path}, &out), 0) << path;
    EXPECT_EQ(out, format) << path;
  }
}

}  // namespace
