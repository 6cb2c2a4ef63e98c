// Drawing into picture descriptors and composing images.
#include "Fixtures.h"

using namespace lumbra_test;

namespace {

// Four different bytes, so a swapped channel or a stray write to the fourth byte shows up.
constexpr Bgra kBackground{0x11, 0x22, 0x33, 0x44};

// pic points into the pixels buffer of the same object, so a copied Surface would still draw into
// the original.
struct Surface {
  int width, height;
  std::vector<std::uint8_t> pixels;
  LumbraPicture pic;
  Surface(int w, int h, std::int32_t format = LUMBRA_PIXEL_BGRX, Bgra fill = kBackground)
      : width(w), height(h), pixels(std::size_t(w) * h * 4) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = fill.b;
      pixels[i + 1] = fill.g;
      pixels[i + 2] = fill.r;
      pixels[i + 3] = fill.a;
    }
    pic = {pixels.data(), w * 4, w, h, format};
  }
  Bgra At(int x, int y) const {
    const std::uint8_t* p = pixels.data() + (y * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  // Every pixel outside the rectangle still holds the background.
  void ExpectUntouchedOutside(int left, int top, int right, int bottom) const {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Right and bottom are exclusive, and an empty rectangle checks the whole surface. ASSERT
        // leaves this helper at the first mismatch, which keeps a failure from printing thousands
        // of lines.
        if (x < left || x >= right || y < top || y >= bottom) ASSERT_EQ(At(x, y), kBackground) << x << "," << y;
      }
    }
  }
};

Bgra Rgb(Bgra p) { return {p.b, p.g, p.r, kBackground.a}; }  // BGRX keeps the target's fourth byte

void ExpectNear(Bgra got, Bgra want) {
  EXPECT_NEAR(got.b, want.b, 1) << got << " vs " << want;
  EXPECT_NEAR(got.g, want.g, 1) << got << " vs " << want;
  EXPECT_NEAR(got.r, want.r, 1) << got << " vs " << want;
  EXPECT_NEAR(got.a, want.a, 1) << got << " vs " << want;
}

}  // namespace

TEST(LumbraDraw, NaturalSizeAtAPoint) {
  CLumbra img;
  MakeImage(img, 4, 3, Opaque);
  Surface s(64, 48);
  // A width and height of -1 mean the image's own size, so 4x3 at (10,5) covers columns 10 to 13
  // and rows 5 to 7.
  ASSERT_EQ(img.Draw(&s.pic, 10, 5, -1, -1), 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(s.At(10 + x, 5 + y), Rgb(Opaque(x, y)));
  s.ExpectUntouchedOutside(10, 5, 14, 8);
}

TEST(LumbraDraw, StretchedIntoARectangle) {
  CLumbra img;
  MakeImage(img, 4, 3, Opaque);
  Surface s(64, 48);
  // 8x6, twice the image in both directions. The corners must keep the exact corner colours, so
  // sampling may not reach past the image's edge.
  const RECT r{20, 10, 28, 16};
  ASSERT_EQ(img.Draw(&s.pic, r), 0);
  EXPECT_EQ(s.At(20, 10), Rgb(Opaque(0, 0)));
  EXPECT_EQ(s.At(27, 10), Rgb(Opaque(3, 0)));
  EXPECT_EQ(s.At(20, 15), Rgb(Opaque(0, 2)));
  EXPECT_EQ(s.At(27, 15), Rgb(Opaque(3, 2)));
  // Between two source pixels the colour lies between theirs.
  const Bgra mid = s.At(22, 10), a = Opaque(0, 0), b = Opaque(1, 0);
  // Blue is 0 in source column 0 and 15 in column 1. With pixel centres mapped, target column 22
  // falls at 2.5 / 2 - 0.5 = 0.75, between the two.
  EXPECT_GT(mid.b, a.b);
  EXPECT_LT(mid.b, b.b);
  s.ExpectUntouchedOutside(20, 10, 28, 16);

  Surface shrunk(64, 48);
  ASSERT_EQ(img.Draw(&shrunk.pic, 1, 1, 2, 1), 0);
  shrunk.ExpectUntouchedOutside(1, 1, 3, 2);
}

TEST(LumbraDraw, ClipsAtTheEdges) {
  CLumbra img;
  MakeImage(img, 4, 3, Opaque);
  Surface s(64, 48);
  // The first two columns and the first row fall outside, so surface pixel (0,0) shows image pixel
  // (2,1).
  ASSERT_EQ(img.Draw(&s.pic, -2, -1, -1, -1), 0);
  EXPECT_EQ(s.At(0, 0), Rgb(Opaque(2, 1)));
  EXPECT_EQ(s.At(1, 1), Rgb(Opaque(3, 2)));
  ASSERT_EQ(img.Draw(&s.pic, 62, 46, -1, -1), 0);
  EXPECT_EQ(s.At(63, 47), Rgb(Opaque(1, 1)));
  // Ten thousand million target pixels, of which 34x28 lie on the surface.
  ASSERT_EQ(img.Draw(&s.pic, 30, 20, 100000, 100000), 0);
  // This draw starts just past the far corner and the next one ends just before (0,0). Being
  // wholly outside counts as success.
  ASSERT_EQ(img.Draw(&s.pic, 64, 48, -1, -1), 0);
  ASSERT_EQ(img.Draw(&s.pic, -4, -3, -1, -1), 0);
  // Left plus width does not fit in a 64-bit long, so a plain sum for the right edge would
  // overflow.
  ASSERT_EQ(img.Draw(&s.pic, 0x7FFFFFFFFFFFFFFFL, 0, 0x7FFFFFFFFFFFFFFFL, 3), 0);
  EXPECT_EQ(s.At(63, 0), kBackground);
}

TEST(LumbraDraw, NothingToDrawOrNowhereToDraw) {
  CLumbra empty;
  Surface s(8, 8);
  EXPECT_EQ(empty.Draw(&s.pic, 0, 0, -1, -1), 1);
  CLumbra img;
  MakeImage(img, 4, 3, Opaque);
  EXPECT_EQ(img.Draw(nullptr, 0, 0, -1, -1), 1);
  // In order: no pixel memory, a stride one byte short of 8 * 4 = 32, an unknown format and a zero
  // width.
  const LumbraPicture bad[] = {
      {nullptr, 32, 8, 8, LUMBRA_PIXEL_BGRX},
      {s.pixels.data(), 31, 8, 8, LUMBRA_PIXEL_BGRX},
      {s.pixels.data(), 32, 8, 8, 0},
      {s.pixels.data(), 32, 0, 8, LUMBRA_PIXEL_BGRX},
  };
  for (LumbraPicture pic : bad) EXPECT_EQ(img.Draw(&pic, 0, 0, -1, -1), 1);
  // An empty or negative size is a successful draw of nothing, unlike the unusable descriptors
  // above; -1 alone has a special meaning.
  EXPECT_EQ(img.Draw(&s.pic, 0, 0, 0, 5), 0);
  EXPECT_EQ(img.Draw(&s.pic, 0, 0, -5, 5), 0);
  s.ExpectUntouchedOutside(0, 0, 0, 0);
}

TEST(LumbraDraw, BlendsOverEachTargetFormat) {
  // Over full blue, alpha 128 leaves 255 * 127 / 255 = 127 of blue and adds 128 of red. Over a
  // clear straight-alpha pixel the hidden blue must not show, so the red stays 255 with alpha 128;
  // premultiplied storage holds that red as 128.
  const Bgra red{0, 0, 255, 128};
  CLumbra img;
  MakeImage(img, 2, 2, [&](int, int) { return red; }, true);
  const struct {
    const char* name;
    std::int32_t format;
    Bgra under, want;
  } cases[] = {
      {"bgrx", LUMBRA_PIXEL_BGRX, {255, 0, 0, 7}, {127, 0, 128, 7}},
      {"bgra over opaque", LUMBRA_PIXEL_BGRA, {255, 0, 0, 255}, {127, 0, 128, 255}},
      {"bgra over clear", LUMBRA_PIXEL_BGRA, {255, 0, 0, 0}, {0, 0, 255, 128}},
      {"premultiplied over opaque", LUMBRA_PIXEL_BGRA_PREMULTIPLIED, {255, 0, 0, 255}, {127, 0, 128, 255}},
      {"premultiplied over clear", LUMBRA_PIXEL_BGRA_PREMULTIPLIED, {0, 0, 0, 0}, {0, 0, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(4, 4, c.format, c.under);
    ASSERT_EQ(img.Draw(&s.pic, 1, 1, -1, -1), 0);
    ExpectNear(s.At(1, 1), c.want);
    EXPECT_EQ(s.At(0, 0), c.under);
    // Scaled drawing blends the same way.
    ASSERT_EQ(img.Draw(&s.pic, 0, 3, 4, 1), 0);
    // The first draw covered rows 1 and 2, so row 3 has been blended once and the same expected
    // value holds.
    ExpectNear(s.At(3, 3), c.want);
  }
}

TEST(LumbraAppend, BlendsAHalfTransparentOverlay) {
  CLumbra base;
  MakeImage(base, 6, 4, [](int, int) { return Bgra{255, 0, 0, 255}; });
  CLumbra overlay;
  MakeImage(overlay, 3, 2, [](int, int) { return Bgra{0, 0, 255, 128}; }, true);
  // The 3x2 overlay is stretched over the whole 6x4 picture, so each pixel ends up blended.
  ASSERT_EQ(base.AppendDrawImage(&overlay), 1);
  EXPECT_FALSE(base.GetImage()->hasAlpha);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) ExpectNear(At(*base.GetImage(), x, y), {127, 0, 128, 255});

  // A transparent corner of the overlay leaves the picture under it alone.
  CLumbra stamp;
  MakeImage(stamp, 2, 2, [](int x, int y) { return x + y == 0 ? Bgra{0, 255, 0, 255} : Bgra{0, 0, 0, 0}; }, true);
  CLumbra target;
  MakeImage(target, 2, 2, Opaque);
  ASSERT_EQ(target.AppendDrawImage(stamp.GetImage()), 1);
  EXPECT_EQ(At(*target.GetImage(), 0, 0), (Bgra{0, 255, 0, 255}));
  EXPECT_EQ(At(*target.GetImage(), 1, 1), Opaque(1, 1));

  // Source and target are the same pixels here; an opaque picture over itself must come out
  // unchanged.
  ASSERT_EQ(target.AppendDrawImage(target.GetImage()), 1);
  EXPECT_EQ(At(*target.GetImage(), 1, 1), Opaque(1, 1));

  CLumbra empty;
  EXPECT_EQ(target.AppendDrawImage(&empty), 0);
  // The cast picks the CLumbra overload, as there is also one taking a LumbraImage pointer.
  EXPECT_EQ(target.AppendDrawImage(static_cast<CLumbra*>(nullptr)), 0);
  EXPECT_EQ(empty.AppendDrawImage(&target), 0);
}
