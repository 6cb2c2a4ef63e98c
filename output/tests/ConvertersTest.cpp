/*
 * Checks the YV12 converters and the BMP writer against three kinds of reference: hand-worked
 * constants, per-pixel formulas written out here, and external programs. The external checks
 * depend on environment variables naming the tools and drop out when those are unset. Tests that
 * need files create the process's temporary directory and remove it at their end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Converters.h"
#include "YuvFixture.h"
#include "glimmet/Glimmet.h"
#include "testsupport/FileTraps.h"
#include "testsupport/RunProgram.h"

namespace glimmet {
namespace {

using test::Yv12Frame;
namespace fs = std::filesystem;

// What a program wrote to standard output; its exit code in `status`.
std::string RunProgram(const std::vector<std::string>& args, int& status) {
  std::string out;
  status = testsupport::RunProgram(args, &out);
  return out;
}

// The process id keeps test processes running side by side apart; within one process the tests
// share this path, so each must finish with it before the next starts.
fs::path TempDir() {
  fs::path dir = fs::temp_directory_path() / ("glimmet-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

// The converters' formulas written out per pixel, independent of their tables.
void Bt601Pixel13(int y, int u, int v, std::uint8_t* bgr) {
  // Coefficients are scaled by 8192, so 9535 stands for about 1.164. White at y 235 gives 9535 *
  // 219 = 2088165, which shifts down to 254 and not 255, because the shift truncates.
  const int yt = 9535 * (y - 16);
  auto clip = [](int s) { return std::uint8_t(std::clamp(s >> 13, 0, 255)); };
  bgr[0] = clip(yt + 16531 * (u - 128));
  bgr[1] = clip(yt - 3203 * (u - 128) - 6660 * (v - 128));
  bgr[2] = clip(yt + 13074 * (v - 128));
}
void Bt601Pixel16(int y, int u, int v, std::uint8_t* bgr) {
  // The same matrix scaled by 65536. The extra precision can change a truncated result by one, so
  // each converter has to be compared with the formula of its own scale.
  const int yt = 76309 * (y - 16);
  auto clip = [](int s) { return std::uint8_t(std::clamp(s >> 16, 0, 255)); };
  bgr[0] = clip(yt + 132201 * (u - 128));
  bgr[1] = clip(yt - 25675 * (u - 128) - 53279 * (v - 128));
  bgr[2] = clip(yt + 104597 * (v - 128));
}

TEST(Yv12ToRgb24, EndPointsAndClamping) {
  struct Row {
    int y, u, v;
    std::uint8_t b, g, r;
  };
  // The last three rows drive channels past both ends. For 128,128,0 red is (9535 * 112 - 13074 *
  // 128) >> 13, which is negative and clamps to 0, while green reaches 234.
  const Row rows[] = {
      {16, 128, 128, 0, 0, 0},        {235, 128, 128, 254, 254, 254}, {0, 128, 128, 0, 0, 0},
      {255, 255, 255, 255, 125, 255}, {128, 255, 128, 255, 80, 130},  {128, 128, 0, 130, 234, 0},
  };
  for (const Row& r : rows) {
    Yv12Frame f(4, 2, std::uint8_t(r.y), std::uint8_t(r.u), std::uint8_t(r.v));
    // The 0x55 fill is 85, a value no row expects, so a byte the converter skips fails the
    // comparison.
    std::vector<std::uint8_t> dst(4 * 2 * 3, 0x55);
    ASSERT_EQ(GLIMMET_yv12_to_rgb24_c(dst.data(), 4, f.y.data(), f.u.data(), f.v.data(), 4, 2, 4, 2), 0);
    for (std::size_t i = 0; i < dst.size(); i += 3) {
      EXPECT_EQ(dst[i], r.b) << r.y << "," << r.u << "," << r.v;
      EXPECT_EQ(dst[i + 1], r.g) << r.y << "," << r.u << "," << r.v;
      EXPECT_EQ(dst[i + 2], r.r) << r.y << "," << r.u << "," << r.v;
    }
  }
}

// Odd sizes convert every pixel without writing past an exactly sized destination; a negative height
// flips; a destination narrower than the frame gets only its own columns.
TEST(Yv12ToRgb24, OddSizesFlipAndNarrowDestination) {
  Yv12Frame f(17, 5);
  f.Randomise(17);
  std::vector<std::uint8_t> dst(17 * 5 * 3), flipped(17 * 5 * 3), narrow(9 * 5 * 3);
  ASSERT_EQ(Yv12ToRgb24(dst.data(), 17, f.View(), 17, 5), 0);
  ASSERT_EQ(Yv12ToRgb24(flipped.data(), 17, f.View(), 17, -5), 0);
  ASSERT_EQ(Yv12ToRgb24(narrow.data(), 9, f.View(), 17, 5), 0);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 17; ++x) {
      std::uint8_t want[3];
      // Each chroma sample covers a 2x2 block, so column 16 and row 4 of the odd-sized frame use
      // chroma column 8 and row 2, which have no second luma partner.
      Bt601Pixel13(f.Y(x, y), f.U(x / 2, y / 2), f.V(x / 2, y / 2), want);
      // The negative height puts source row y at row 4 - y, so row 0 is expected last.
      const std::size_t at = std::size_t(y * 17 + x) * 3, flippedAt = std::size_t((4 - y) * 17 + x) * 3;
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(dst[at + c], want[c]) << x << "," << y;
        ASSERT_EQ(flipped[flippedAt + c], want[c]) << x << "," << y;
        if (x < 9) {
          // Rows of the narrow picture are 9 pixels apart, which shows that the destination width
          // also sets its row pitch.
          ASSERT_EQ(narrow[std::size_t(y * 9 + x) * 3 + c], want[c]);
        }
      }
    }
  }
}

TEST(Yv12ToRgb24, RefusesBadArguments) {
  Yv12Frame f(4, 4);
  std::vector<std::uint8_t> dst(4 * 4 * 3);
  // One bad argument per call: null destination, null U plane, zero destination width, zero
  // height, negative width. Only a negative height has a meaning, the flip, so a negative width is
  // refused.
  EXPECT_EQ(GLIMMET_yv12_to_rgb24_c(nullptr, 4, f.y.data(), f.u.data(), f.v.data(), 4, 2, 4, 4), 1);
  EXPECT_EQ(GLIMMET_yv12_to_rgb24_c(dst.data(), 4, f.y.data(), nullptr, f.v.data(), 4, 2, 4, 4), 1);
  EXPECT_EQ(GLIMMET_yv12_to_rgb24_c(dst.data(), 0, f.y.data(), f.u.data(), f.v.data(), 4, 2, 4, 4), 1);
  EXPECT_EQ(GLIMMET_yv12_to_rgb24_c(dst.data(), 4, f.y.data(), f.u.data(), f.v.data(), 4, 2, 4, 0), 1);
  EXPECT_EQ(GLIMMET_yv12_to_rgb24_c(dst.data(), 4, f.y.data(), f.u.data(), f.v.data(), 4, 2, -4, 4), 1);
}

TEST(Yv12ToRgb24, MatchesFfmpegWithinOne) {
  const char* ffmpeg = std::getenv("OSTREL_FFMPEG");
  if (!ffmpeg || !*ffmpeg || std::string(ffmpeg).ends_with("NOTFOUND")) GTEST_SKIP() << "ffmpeg not found";
  constexpr int kW = 96, kH = 64;
  Yv12Frame f(kW, kH);
  f.Randomise(96);
  // Maps 0..255 onto 16..235, matching the in_range=tv given to ffmpeg below.
  for (auto& y : f.y) y = std::uint8_t(16 + y * 219 / 255);  // studio-range luma, random chroma
  const fs::path dir = TempDir();
  const fs::path in = dir / "in.yuv";
  {
    // The planes go out in Y, U, V order as yuv420p expects, and the enclosing block closes the
    // stream so that the data is flushed before ffmpeg reads it.
    std::ofstream o(in, std::ios::binary);
    for (auto* plane : {&f.y, &f.u, &f.v})
      o.write(reinterpret_cast<const char*>(plane->data()), plane->size());
  }
  int status = 0;
  // Neighbour scaling makes ffmpeg repeat chroma samples instead of interpolating them, as the
  // converter does; otherwise random chroma would differ by far more than one.
  const std::string out = RunProgram(
      {ffmpeg, "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
       std::to_string(kW) + "x" + std::to_string(kH), "-i", in.string(), "-vf",
       "scale=in_color_matrix=bt601:in_range=tv:flags=neighbor+accurate_rnd+full_chroma_inp+full_chroma_int",
       "-pix_fmt", "bgr24", "-f", "rawvideo", "-"},
      status);
  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  fs::remove_all(dir);
  ASSERT_EQ(status, 0);
  // Guards the loop below, which indexes both buffers by the same position.
  ASSERT_EQ(out.size(), std::size_t(kW * kH * 3));
  std::vector<std::uint8_t> ours(out.size());
  ASSERT_EQ(Yv12ToRgb24(ours.data(), kW, f.View(), kW, kH), 0);
  int worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i)
    worst = std::max(worst, std::abs(int(ours[i]) - int(std::uint8_t(out[i]))));
  EXPECT_LE(worst, 1);
}

TEST(Bmp, OddWidthRowsArePaddedAndReadBack) {
  Yv12Frame f(17, 5);
  f.Randomise(5);
  const std::vector<std::uint8_t> bytes = EncodeBmp(f.View(), 17, 5);
  // A row holds 17 * 3 = 51 bytes and is padded to 52, a multiple of four; five rows after the 54
  // header bytes make 314.
  ASSERT_EQ(bytes.size(), std::size_t(54 + 52 * 5));
  auto le32 = [&](int at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24;
  };
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(le32(2), 54 + 52 * 5);
  EXPECT_EQ(le32(10), 54);
  EXPECT_EQ(le32(18), 17);
  // A positive height marks the rows as stored bottom first.
  EXPECT_EQ(le32(22), 5);
  EXPECT_EQ(le32(34), 52 * 5);

  // Expected pixels, top row first, as R,G,B.
  std::string want;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 17; ++x) {
      std::uint8_t bgr[3];
      // The BMP path is held to the 16-bit formula, unlike the RGB24 tests above.
      Bt601Pixel16(f.Y(x, y), f.U(x / 2, y / 2), f.V(x / 2, y / 2), bgr);
      want += char(bgr[2]);
      want += char(bgr[1]);
      want += char(bgr[0]);
    }

  const fs::path dir = TempDir();
  const fs::path file = dir / "snap.bmp";
  ASSERT_EQ(SaveBmp(file.string(), f.View(), 17, 5), kBmpOk);
  EXPECT_EQ(fs::file_size(file), bytes.size());
  const char* identify = std::getenv("OSTREL_IDENTIFY");
  if (identify && *identify && !std::string(identify).ends_with("NOTFOUND")) {
    int status = 0;
    // With -regard-warnings a file that ImageMagick merely warns about also fails through the exit
    // status.
    EXPECT_EQ(RunProgram({identify, "-regard-warnings", "-format", "%wx%h", file.string()}, status), "17x5");
    EXPECT_EQ(status, 0);
    const fs::path convert = fs::path(identify).parent_path() / "convert";
    // The rgb: output has no header or row padding and starts at the top row, so it can be
    // compared with want byte for byte.
    const std::string pixels =
        RunProgram({convert.string(), "bmp:" + file.string(), "-depth", "8", "rgb:-"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pixels, want);
  }
  fs::remove_all(dir);
}

TEST(Bmp, WriterFailures) {
  Yv12Frame f(4, 4);
  EXPECT_EQ(SaveBmp("", f.View(), 4, 4), kBmpEmptyPath);
  EXPECT_EQ(SaveBmp("/nonexistent-dir/x.bmp", f.View(), 4, 4), kBmpFailed);
  const fs::path dir = TempDir();
  // A zero width must fail without leaving an empty file behind.
  EXPECT_EQ(SaveBmp((dir / "empty.bmp").string(), f.View(), 0, 4), kBmpFailed);
  EXPECT_FALSE(fs::exists(dir / "empty.bmp"));
  // A FIFO in the name's place is refused at once, not waited on until someone reads it.
  const std::string fifo = (dir / "shot.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int saved = -1;
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(5), [&] { saved = SaveBmp(fifo, f.View(), 4, 4); }));
  EXPECT_EQ(saved, kBmpFailed);
  fs::remove_all(dir);
}

TEST(Rgb565, PacksTruncatedFullRangeValues) {
  struct Row {
    int y, u, v;
    std::uint16_t want;
  };
  // Luma is used without the offset of 16, so 255 gives full white. For 100,128,200 the channels
  // are 200, 49 and 100; dropping the low bits leaves 25, 12 and 12, which pack to 0xC98C.
  const Row rows[] = {
      {128, 128, 128, 0x8410},  // 128 in every channel
      {0, 128, 128, 0x0000},   {255, 128, 128, 0xFFFF},
      {100, 128, 200, 0xC98C},  // R 100+100, G 100-51, B 100
      {100, 20, 128, 0x6440},   // R 100, G 100+37, B 100-191 clamps to 0
  };
  for (const Row& r : rows) {
    Yv12Frame f(2, 2, std::uint8_t(r.y), std::uint8_t(r.u), std::uint8_t(r.v));
    std::uint16_t out[4] = {};
    Yv12ToRgb565(f.View(), 2, 2, out, 2);
    // The last pixel of the second row is reached only if the row pitch is applied and the single
    // chroma sample serves the whole 2x2 block.
    EXPECT_EQ(out[3], r.want) << r.y << "," << r.u << "," << r.v;
  }
}

}  // namespace
}  // namespace glimmet
