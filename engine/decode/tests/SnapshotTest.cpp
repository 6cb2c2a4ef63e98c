/*
 * Checks the decoder's picture snapshots against ffmpeg's own conversion of the same H.264 stream.
 * The fixture decodes one key frame and keeps ffmpeg's BGR bytes for it, so a test can capture to
 * BMP or JPEG, read the file back and compare pixels. The refusal tests expect 0 when there is no
 * picture yet, when the path is null or unwritable, or when a FIFO stands at the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "TestKit.h"
#include "decode/VideoDecoder.h"
#include "testsupport/FileTraps.h"

namespace kestra::test {
namespace {

// The top byte is widened to unsigned before its shift, because 24 places could push an int into
// its sign bit. Bytes 36 A4 04 00 read as 0x0004A436, or 304182.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = dir_.Path("s.es");
    ASSERT_TRUE(MakeStream(stream_, "libx264", 352, 288, 1, 1));
    const auto units = SplitStream(stream_);
    ASSERT_EQ(units.size(), 1u);
    decoder_.Open(0);
    ASSERT_EQ(decoder_.Decode(0, units[0].data.data(), static_cast<int>(units[0].data.size()), 0, 1), 1);
    const std::string ref = dir_.Path("ref.bgr");
    // Raw bgr24 has neither header nor row padding, hence exactly 352 * 288 * 3 = 304128 bytes.
    ASSERT_TRUE(RunTool({Ffmpeg(), "-hide_banner", "-loglevel", "error", "-i", stream_, "-pix_fmt", "bgr24", "-f",
                     "rawvideo", ref}));
    bgr_ = ReadFile(ref);
    ASSERT_EQ(bgr_.size(), 352u * 288 * 3);
  }
  TempDir dir_;
  std::string stream_;
  CVDECH264 decoder_;
  std::vector<std::uint8_t> bgr_;  // ffmpeg's conversion, top row first
};

TEST_F(SnapshotTest, BmpLayoutAndPixels) {
  const std::string path = dir_.Path("shot.bmp");
  ASSERT_EQ(decoder_.CaptureBMP(path.c_str()), 1);
  const auto bmp = ReadFile(path);
  const size_t image = 352u * 288 * 3;
  // BMP rows are padded to a multiple of 4 bytes; 352 * 3 = 1056 already is one, so no padding
  // enters the size.
  ASSERT_EQ(bmp.size(), 54 + image);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(Le32(bmp, 2), 54 + image);
  EXPECT_EQ(Le32(bmp, 10), 54u);
  EXPECT_EQ(Le32(bmp, 14), 40u);
  EXPECT_EQ(Le32(bmp, 18), 352u);
  EXPECT_EQ(Le32(bmp, 22), 288u);  // positive: rows bottom-up
  EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
  EXPECT_EQ(bmp[28] | bmp[29] << 8, 24);
  EXPECT_EQ(Le32(bmp, 30), 0u);
  EXPECT_EQ(Le32(bmp, 34), image);
  int worst = 0;
  for (int r = 0; r < 288; ++r)
    for (int i = 0; i < 352 * 3; ++i) {
      // The file's last row is the picture's top one: r = 0 reads from 54 + 287 * 1056 = 303126.
      const int ours = bmp[54 + static_cast<size_t>(287 - r) * 352 * 3 + i];
      worst = std::max(worst, std::abs(ours - bgr_[static_cast<size_t>(r) * 352 * 3 + i]));
    }
  EXPECT_LE(worst, 2);
  if (const char* identify = std::getenv("OSTREL_IDENTIFY"); identify && *identify)
    EXPECT_TRUE(RunTool({identify, path}));
}

TEST_F(SnapshotTest, AFifoInTheNamesPlaceIsRefusedAtOnce) {
  const std::string fifo = dir_.Path("shot.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int bmp = -1, jpeg = -1;
  // Opening a FIFO for writing normally blocks until a reader comes, hence the time limit.
  // Starting both results at -1 tells a refusal, 0, from a call that never ran.
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(5), [&] {
    bmp = decoder_.CaptureBMP(fifo.c_str());
    jpeg = decoder_.CaptureJPEG(fifo.c_str());
  }));
  EXPECT_EQ(bmp, 0);
  EXPECT_EQ(jpeg, 0);
}

TEST_F(SnapshotTest, JpegDecodesCloseToPicture) {
  const std::string path = dir_.Path("shot.jpg");
  ASSERT_EQ(decoder_.CaptureJPEG(path.c_str()), 1);
  auto jpeg = ReadFile(path);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  // The size is settled before decompressing, since out is sized from the reference while the row
  // pitch comes from w.
  ASSERT_EQ(w, 352);
  ASSERT_EQ(h, 288);
  std::vector<std::uint8_t> out(bgr_.size());
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, w * 3, h, TJPF_BGR, 0), 0);
  tjDestroy(tj);
  EXPECT_GT(Psnr(out.data(), bgr_.data(), out.size()), 35.0);
}

TEST(SnapshotRefusal, NoPictureOrUnwritablePathWritesNothing) {
  TempDir dir;
  CVDECH264 decoder;
  const std::string bmp = dir.Path("none.bmp"), jpg = dir.Path("none.jpg");
  EXPECT_EQ(decoder.CaptureBMP(bmp.c_str()), 0);
  EXPECT_EQ(decoder.CaptureJPEG(jpg.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(bmp));
  EXPECT_FALSE(std::filesystem::exists(jpg));

  const std::string stream = dir.Path("s.es");
  ASSERT_TRUE(MakeStream(stream, "libx264", 64, 48, 1, 1));
  const auto units = SplitStream(stream);
  decoder.Open(0);
  ASSERT_EQ(decoder.Decode(0, units[0].data.data(), static_cast<int>(units[0].data.size()), 0, 1), 1);
  // A picture is held now, so the missing folder is what these two calls must be refused for.
  EXPECT_EQ(decoder.CaptureBMP(dir.Path("missing/x.bmp").c_str()), 0);
  EXPECT_EQ(decoder.CaptureJPEG(dir.Path("missing/x.jpg").c_str()), 0);
  EXPECT_EQ(decoder.CaptureBMP(nullptr), 0);
}

}  // namespace
}  // namespace kestra::test
