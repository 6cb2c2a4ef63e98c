/*
 * Runs generated H.264 and H.265 streams through the decoders and compares the pictures with
 * ffmpeg's output. Packets go in one by one; pictures, size messages and draw calls come out in
 * the sink and the fake drawing, where the tests count them. Further tests cover key frame gating,
 * size changes, failed draws, draw pacing, damaged input and pixel formats other than 8-bit 4:2:0.
 * Tests that depend on time install a manual clock before the first picture is decoded.
 */
#include <gtest/gtest.h>

#include "TestKit.h"
#include "compat/Sync.h"
#include "decode/VideoDecoder.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kestra::test {
namespace {

// A decoder wired to a recording sink and a fake drawing. Members are destroyed in reverse order,
// so the decoder goes first while everything it points to still exists, and draw goes before the
// fake it was opened on. Keep that order when adding members.
struct Decoded {
  PictureSink sink;
  FakeDraw fake;
  std::unique_ptr<FakeCDraw> draw = std::make_unique<FakeCDraw>(&fake);
  std::unique_ptr<CVDEC> decoder;

  explicit Decoded(int codec) : decoder(CreateVideoDecoder(codec)) {
    decoder->SetOwner(&sink);
    decoder->SetDraw(draw.get());
    decoder->SetPictureCB(&PictureSink::Callback, &sink);
    decoder->Open(0);
  }
  // Decode's first argument is 0 for a key frame and 1 for any other. The result is the number the
  // tests add up as pictures delivered.
  int Feed(const AccessUnit& au, std::int64_t time) {
    return decoder->Decode(au.key ? 0 : 1, au.data.data(), static_cast<int>(au.data.size()), time, 1);
  }
};

struct StreamCase {
  const char* name;
  const char* encoder;
  int videoCodec;  // the channel's codec number: 3 the H.265 kit, 4 libavcodec's H.265, else H.264
  int width, height;
};

class DecodeMatchesFfmpeg : public ::testing::TestWithParam<StreamCase> {};

// Every picture equals ffmpeg's single-threaded decoding over the real picture area; sizes that are
// not multiples of 4 are rounded up once, with one size message.
TEST_P(DecodeMatchesFfmpeg, FrameMd5s) {
  const StreamCase& c = GetParam();
  TempDir dir;
  const std::string stream = dir.Path("s.es");
  ASSERT_TRUE(MakeStream(stream, c.encoder, c.width, c.height, 30, 12));
  const auto units = SplitStream(stream);
  const auto expected = FfmpegFrameMd5s(stream, dir);
  // The comparison pairs packets, pictures and hashes by index, so it needs exactly one of each
  // per encoded frame.
  ASSERT_EQ(units.size(), 30u);
  ASSERT_EQ(expected.size(), 30u);

  Decoded d(c.videoCodec);
  // Must come before the first Feed, since the sink hashes each picture as it arrives.
  d.sink.SetRealSize(c.width, c.height);
  int pictures = 0;
  for (size_t i = 0; i < units.size(); ++i) pictures += d.Feed(units[i], static_cast<std::int64_t>(i) * 40000);
  EXPECT_EQ(pictures, 30);
  EXPECT_EQ(d.sink.md5s, expected);
  // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 1918 becomes 1920, 1078
  // becomes 1080, 242 becomes 244, and 352 stays.
  const std::pair<int, int> rounded{(c.width + 3) & ~3, (c.height + 3) & ~3};
  const std::vector<std::pair<int, int>> once{rounded};
  EXPECT_EQ(d.sink.sizes, once);
  EXPECT_EQ(d.fake.initSizes, once);
  EXPECT_EQ(d.decoder->Width(), rounded.first);
  // The size never changes within a stream, so the drawing set up for the first picture has to
  // last for all 30.
  EXPECT_EQ(d.fake.frees.load(), 0);
}

// 1918x1078 needs rounding both ways. 360x242 needs it only in height and has an odd number of
// chroma rows, 121.
INSTANTIATE_TEST_SUITE_P(Streams, DecodeMatchesFfmpeg,
                         ::testing::Values(StreamCase{"h264", "libx264", 0, 352, 288},
                                           StreamCase{"h265", "libx265", 4, 352, 288},
                                           StreamCase{"h265kit", "libx265", 3, 352, 288},
                                           StreamCase{"h264_1918x1078", "libx264", 0, 1918, 1078},
                                           StreamCase{"h265_odd_rows", "libx265", 4, 360, 242}),
                         [](const auto& info) { return std::string(info.param.name); });

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = dir_.Path("s.es");
    // A gop of 10 puts key frames at units 0, 10 and 20, which the tests below rely on.
    ASSERT_TRUE(MakeStream(stream_, "libx264", 176, 144, 30, 10));
    units_ = SplitStream(stream_);
    expected_ = FfmpegFrameMd5s(stream_, dir_);
    ASSERT_EQ(units_.size(), 30u);
    ASSERT_EQ(expected_.size(), 30u);
  }
  TempDir dir_;
  std::string stream_;
  std::vector<AccessUnit> units_;
  std::vector<std::string> expected_;
};

// A stream entered in the middle shows nothing until a key frame; a jump to a later key frame (a
// seek) shows that key frame first.
TEST_F(VideoDecoderTest, AwaitKeyGateAndSeek) {
  Decoded d(0);
  // Starts at unit 1, so the key frame these units build on is never fed.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(d.Feed(units_[i], i), 0) << i;
  EXPECT_TRUE(d.sink.md5s.empty());
  EXPECT_TRUE(d.sink.sizes.empty());
  ASSERT_TRUE(units_[10].key);
  for (int i = 10; i < 15; ++i) EXPECT_EQ(d.Feed(units_[i], i), 1);
  ASSERT_TRUE(units_[20].key);
  EXPECT_EQ(d.Feed(units_[20], 20), 1);
  // Units 10 to 14 and then 20 make six pictures, so index 5 holds the one after the jump.
  ASSERT_EQ(d.sink.md5s.size(), 6u);
  EXPECT_EQ(d.sink.md5s[0], expected_[10]);
  EXPECT_EQ(d.sink.md5s[5], expected_[20]);
  EXPECT_EQ(d.sink.times.back(), 20);
}

// A new size frees the drawing, sets it up again and posts the size again; the pictures after the
// change are whole.
TEST_F(VideoDecoderTest, SizeChangeReinitialisesDrawing) {
  const std::string second = dir_.Path("b.es");
  ASSERT_TRUE(MakeStream(second, "libx264", 320, 240, 10, 10));
  const auto more = SplitStream(second);
  const auto moreMd5 = FfmpegFrameMd5s(second, dir_);
  Decoded d(0);
  for (int i = 0; i < 10; ++i) d.Feed(units_[i], i);
  for (size_t i = 0; i < more.size(); ++i) d.Feed(more[i], 100 + i);
  // Both sizes are multiples of 4, so nothing is padded and the sink needs no real size to match
  // ffmpeg's hashes.
  const std::vector<std::pair<int, int>> sizes{{176, 144}, {320, 240}};
  EXPECT_EQ(d.sink.sizes, sizes);
  EXPECT_EQ(d.fake.initSizes, sizes);
  EXPECT_EQ(d.fake.frees.load(), 1);
  ASSERT_EQ(d.sink.md5s.size(), 20u);
  // The first ten hashes belong to the 176x144 stream; from index 10 on they must equal the second
  // stream's.
  EXPECT_EQ(std::vector<std::string>(d.sink.md5s.begin() + 10, d.sink.md5s.end()), moreMd5);
}

// A failed draw frees the drawing; the next picture sets it up again.
TEST_F(VideoDecoderTest, FailedDrawSetsUpAgain) {
  compat::ManualTick tick(1000);
  tick.Install();
  Decoded d(0);
  d.fake.failNextDraws = 1;
  d.Feed(units_[0], 0);
  EXPECT_EQ(d.fake.frees.load(), 1);
  EXPECT_FALSE(d.decoder->IsDrawSetUp());
  // 40 ms is past the 16 ms draw interval, so the second picture is not held back by pacing.
  tick.Advance(40);
  d.Feed(units_[1], 1);
  EXPECT_TRUE(d.decoder->IsDrawSetUp());
  EXPECT_EQ(d.fake.inits.load(), 2);
  // Setting up again posts the size again, even though it has not changed.
  EXPECT_EQ(d.sink.sizes.size(), 2u);
  // The fake counts a draw before deciding whether it fails, so the failed one is included.
  EXPECT_EQ(d.fake.draws.load(), 2);
}

// Pictures closer than 16 ms are copied but not drawn; Redraw draws the copy.
TEST_F(VideoDecoderTest, DrawIntervalAndRedraw) {
  compat::ManualTick tick(1000);
  tick.Install();
  Decoded d(0);
  // No picture has been decoded yet, so there is no copy to draw.
  EXPECT_EQ(d.decoder->Redraw(), 0);
  d.Feed(units_[0], 0);
  d.Feed(units_[1], 1);
  tick.Advance(15);
  d.Feed(units_[2], 2);
  // Unit 0 is drawn at tick 1000. Unit 1 arrives at the same tick and unit 2 at 1015, both too
  // early.
  EXPECT_EQ(d.fake.draws.load(), 1);
  // At 1016 exactly 16 ms have passed, which is enough: the limit itself counts as due.
  tick.Advance(1);
  d.Feed(units_[3], 3);
  EXPECT_EQ(d.fake.draws.load(), 2);
  // Pacing holds back only the drawing; the callback still receives all four pictures.
  EXPECT_EQ(d.sink.md5s.size(), 4u);
  EXPECT_EQ(d.decoder->Redraw(), 1);
  EXPECT_EQ(d.fake.redraws.load(), 1);
}

// Damaged input is refused without a crash and leaves the last picture.
TEST_F(VideoDecoderTest, DamagedFramesAreRefused) {
  Decoded d(0);
  ASSERT_EQ(d.Feed(units_[0], 0), 1);
  std::vector<std::uint8_t> junk(5000);
  // A fixed formula gives the same junk on every run, so a failure can be repeated.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  d.decoder->Decode(1, junk.data(), static_cast<int>(junk.size()), 1, 1);
  const auto& cut = units_[1].data;
  d.decoder->Decode(1, cut.data(), static_cast<int>(cut.size() / 3), 2, 1);
  EXPECT_EQ(d.decoder->Decode(1, nullptr, 10, 3, 1), 0);
  EXPECT_EQ(d.decoder->Decode(1, cut.data(), 0, 3, 1), 0);
  // A unit cut to a third may still yield a picture, so more than one is accepted. What must hold
  // is that the first is intact and that null or empty input returns 0.
  EXPECT_GE(d.sink.md5s.size(), 1u);
  EXPECT_EQ(d.sink.md5s[0], expected_[0]);
}

// Pictures that are not 8-bit 4:2:0 are converted, never read as 4:2:0 (AddressSanitizer watches).
struct FormatCase {
  const char* name;
  const char* encoder;
  int videoCodec;
  const char* pixFmt;
};
class OtherFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(OtherFormats, DecodeCloseToFfmpeg) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const std::string stream = dir.Path("s.es");
  ASSERT_TRUE(MakeStream(stream, c.encoder, 174, 142, 5, 5, c.pixFmt));
  const std::string ref = dir.Path("ref.yuv");
  ASSERT_TRUE(RunTool({Ffmpeg(), "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", stream, "-frames:v", "1",
                   "-pix_fmt", "yuv420p", "-f", "rawvideo", ref}));
  const auto expected = ReadFile(ref);
  const auto units = SplitStream(stream);
  ASSERT_FALSE(units.empty());

  // The callback is a plain function, so the object it fills comes through ctx. Only the first
  // picture is kept, matching the single reference frame, and 174 bytes are copied from each row
  // so the padding to 176 stays out.
  struct Luma {
    std::vector<std::uint8_t> y;
    static void Cb(const std::uint8_t* y, int pitch, const std::uint8_t*, const std::uint8_t*, int, int, int h,
                   std::int64_t, int, void* ctx) {
      auto* self = static_cast<Luma*>(ctx);
      if (self->y.empty())
        for (int r = 0; r < 142; ++r) self->y.insert(self->y.end(), y + r * pitch, y + r * pitch + 174);
    }
  } luma;
  auto decoder = CreateVideoDecoder(c.videoCodec);
  decoder->Open(0);
  decoder->SetPictureCB(&Luma::Cb, &luma);
  int pictures = 0;
  for (const auto& au : units)
    pictures += decoder->Decode(au.key ? 0 : 1, au.data.data(), static_cast<int>(au.data.size()), 0, 1);
  EXPECT_EQ(pictures, 5);
  EXPECT_EQ(decoder->Width(), 176);
  EXPECT_EQ(decoder->Height(), 144);
  ASSERT_EQ(luma.y.size(), 174u * 142);
  // The reference also holds chroma after its 174 * 142 = 24708 luma bytes, so it is longer; only
  // the luma is compared.
  ASSERT_GE(expected.size(), luma.y.size());
  // Conversions may round differently, so closeness is asked for instead of equal hashes. 40 dB
  // allows a mean square error of about 6.5.
  EXPECT_GT(Psnr(luma.y.data(), expected.data(), luma.y.size()), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, OtherFormats,
                         ::testing::Values(FormatCase{"gray", "libx264", 0, "gray"},
                                           FormatCase{"h264_10bit", "libx264", 0, "yuv420p10le"},
                                           FormatCase{"h264_422", "libx264", 0, "yuv422p"},
                                           FormatCase{"h265_10bit_kit", "libx265", 3, "yuv420p10le"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestra::test
