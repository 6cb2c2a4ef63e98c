/*
 * Encodes thirty synthetic 320x240 pictures, gathers the output into one raw stream and has
 * ffprobe report its codec, width and first frame. The return values of Create, Encode and Destroy
 * are checked along the way, including calls made out of order. Encode reports through its return
 * value, the key flag and the length together.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TestKit.h"
#include "decode/XvidEncore.h"

namespace kestra::test {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An encoded stream that an independent reader takes for MPEG-4 Part 2, opening with a key frame.
TEST(Xvid, StreamReadByFfprobe) {
  constexpr int W = 320, H = 240;
  CXvidEncore encoder;
  // A picture is a full luma plane plus two quarter-size chroma planes: 76800 + 38400 = 115200
  // bytes.
  std::vector<std::uint8_t> picture(W * H * 3 / 2), out(2 * W * H + 4096), stream;
  int key = -1, length = 0;
  EXPECT_EQ(encoder.Encode(picture.data(), W, out.data(), static_cast<int>(out.size()), &key, &length), 0);
  ASSERT_EQ(encoder.Create(W, H), 1);
  EXPECT_EQ(encoder.Create(W, H), 0);
  std::vector<int> keys;
  for (int n = 0; n < 30; ++n) {
    // The diagonal ramp shifts by 4 per picture and wraps at 256: x=319, y=239, n=0 gives 558,
    // stored as 46.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) picture[y * W + x] = static_cast<std::uint8_t>(x + y + n * 4);
    std::fill(picture.begin() + W * H, picture.end(), static_cast<std::uint8_t>(128 + n));
    ASSERT_EQ(encoder.Encode(picture.data(), W, out.data(), static_cast<int>(out.size()), &key, &length), 1);
    // A negative length would give the insert below an end before its beginning.
    ASSERT_GE(length, 0);
    // Calls that yield no bytes are skipped, so keys[0] belongs to the first data in the stream.
    if (length > 0) keys.push_back(key);
    stream.insert(stream.end(), out.begin(), out.begin() + length);
  }
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 1);

  // A buffer that could not hold a frame is refused rather than overrun.
  std::vector<std::uint8_t> small(100);
  // The call itself still answers 1; only the negative length signals the refusal.
  ASSERT_EQ(encoder.Encode(picture.data(), W, small.data(), 100, &key, &length), 1);
  EXPECT_LT(length, 0);
  EXPECT_EQ(encoder.Destroy(), 1);
  EXPECT_EQ(encoder.Encode(picture.data(), W, out.data(), static_cast<int>(out.size()), &key, &length), 0);

  TempDir dir;
  WriteFile(dir.Path("x.m4v"), stream);
  const std::string report = dir.Path("probe.txt");
  ASSERT_TRUE(RunTool({Ffprobe(), "-v", "error", "-f", "m4v", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_name,width,height:frame=key_frame,pict_type", "-of", "flat", "-o", report,
                   dir.Path("x.m4v")}));
  const std::string text = ReadText(report);
  EXPECT_NE(text.find("codec_name=\"mpeg4\""), std::string::npos) << text;
  EXPECT_NE(text.find("width=320"), std::string::npos) << text;
  EXPECT_NE(text.find("frames.frame.0.key_frame=1"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestra::test
