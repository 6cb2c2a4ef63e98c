/*
 * Checks the frame pipeline sample by sample against results worked out in the tests. Most tests
 * fill a source frame, set up a FrameContext and go through Draw, which runs a FrameProcessor into
 * a second frame and returns the crop that was shown; expected samples are then picked from the
 * source by plain arithmetic. Tables cover colour, zoom rectangles and point mapping, while random
 * frames cover copying, mosaics, mirrors and quarter turns. The last mapping test joins both
 * halves: it finds a drawn marker in the output and maps its position back to the frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "FrameProcess.h"
#include "YuvFixture.h"

namespace glimmet {
namespace {

using test::Yv12Frame;

// Runs the pipeline into a frame-sized target and returns the shown rectangle.
PixelRect Draw(FrameProcessor& p, FrameContext ctx, const Yv12Frame& src, Yv12Frame& out) {
  // The context is a copy, so the size and planes filled in here don't reach the caller's
  // settings, and one context can serve several draws.
  ctx.width = src.width;
  ctx.height = src.height;
  ctx.source = src.View();
  return p.Process(ctx, out.Target());
}

TEST(FramePipeline, NeutralSettingsCopyEverySample) {
  // The odd size checks that the last luma column and row, and the chroma samples that belong to
  // them, are copied too.
  for (auto [w, h] : {std::pair{704, 576}, {17, 5}, {2, 2}}) {
    Yv12Frame src(w, h), out(w, h);
    src.Randomise(w * h);
    FrameProcessor p;
    const PixelRect shown = Draw(p, {}, src, out);
    EXPECT_EQ(shown.Width(), w);
    EXPECT_EQ(shown.Height(), h);
    EXPECT_EQ(out.y, src.y);
    EXPECT_EQ(out.u, src.u);
    EXPECT_EQ(out.v, src.v);
  }
}

TEST(FramePipeline, BrightnessAndContrastTable) {
  struct Row {
    int brightness, contrast, in, out;
  };
  // Brightness is added, while contrast scales the distance from 128 by (255 + contrast) / 255. At
  // contrast 255 the gain is 2: 100 gives 128 - 28 * 2 = 72, and 200 gives 272, which is clamped
  // to 255. At -255 the gain is 0 and every input lands on 128.
  const Row rows[] = {
      {10, 0, 128, 138}, {10, 0, 250, 255},   {-255, 0, 200, 0},  {0, 255, 200, 255},
      {0, 255, 100, 72}, {0, -255, 200, 128}, {0, -255, 10, 128}, {-20, 0, 10, 0},
  };
  for (const Row& r : rows) {
    Yv12Frame src(4, 2, std::uint8_t(r.in)), out(4, 2);
    FrameContext ctx;
    ctx.brightness = r.brightness;
    ctx.contrast = r.contrast;
    FrameProcessor p;
    Draw(p, ctx, src, out);
    EXPECT_EQ(out.Y(3, 1), r.out) << r.brightness << "/" << r.contrast << " on " << r.in;
    // Both settings act on luma only, so chroma must stay at its neutral value.
    EXPECT_EQ(out.U(0, 0), 128);
  }
}

TEST(FramePipeline, SaturationAndHueTable) {
  struct Row {
    int saturation, hue, u, v, wantU, wantV, tolerance;
  };
  // U and V are treated as a vector around 128: saturation scales it and hue turns it by degrees.
  // At saturation 255, U 150 becomes 128 + 22 * 2 = 172, while 250 and 5 would reach 372 and -118
  // and are clamped. Rows that turn the hue may be off by one through rounding.
  const Row rows[] = {
      {-255, 0, 30, 220, 128, 128, 0},                                   // gain 0 is grey
      {-255, 200, 255, 0, 128, 128, 0},                                  // at any hue
      {0, 45, 128, 128, 128, 128, 1},                                    // grey stays grey when the hue turns
      {0, 180, 128, 128, 128, 128, 1},  {0, 90, 200, 128, 128, 200, 1},  // a quarter turn moves U into V
      {255, 0, 150, 128, 172, 128, 0},                                   // double gain
      {255, 0, 250, 5, 255, 0, 0},                                       // clamped, not wrapped
      {0, 360, 77, 190, 77, 190, 1},
  };
  for (const Row& r : rows) {
    Yv12Frame src(6, 4, 100, std::uint8_t(r.u), std::uint8_t(r.v)), out(6, 4);
    FrameContext ctx;
    ctx.saturation = r.saturation;
    ctx.hue = r.hue;
    FrameProcessor p;
    Draw(p, ctx, src, out);
    EXPECT_NEAR(out.U(2, 1), r.wantU, r.tolerance) << "saturation " << r.saturation << " hue " << r.hue;
    EXPECT_NEAR(out.V(2, 1), r.wantV, r.tolerance) << "saturation " << r.saturation << " hue " << r.hue;
    EXPECT_EQ(out.Y(5, 3), 100);
  }
}

TEST(FramePipeline, ZoomRectangle) {
  struct Row {
    int w, h, factor, left, top;
    bool pan;
    PixelRect want;
  };
  // Small factors are multiples and those above 100 are per cent, so 2 and 200 give the same crop;
  // 1, 9, 100 and 800 show the whole frame. The origin is in per mille: 250 of 704 is column 176.
  // At 150 per cent the height is 576 * 100 / 150 = 384. Each expected edge is even, so it falls
  // on a whole chroma sample; the drag moves the origin from 250 to 150 per mille, which is 105.6
  // and becomes 104.
  const Row rows[] = {
      {704, 576, 2, 250, 250, false, {176, 144, 528, 432}},
      {704, 576, 200, 250, 250, false, {176, 144, 528, 432}},
      {704, 576, 150, 0, 0, false, {0, 0, 470, 384}},
      {704, 576, 2, 250, 250, true, {104, 144, 458, 432}},   // dragged 100 per mille to the right
      {704, 576, 2, 900, 900, false, {352, 288, 704, 576}},  // origin beyond the limit
      // Rounding would end two columns past the frame; the rectangle moves back inside.
      {1920, 1080, 7, 858, 858, false, {1644, 926, 1920, 1080}},
      {1920, 1080, 103, 30, 0, false, {54, 0, 1920, 1048}},
      {704, 576, 1, 300, 300, false, {0, 0, 704, 576}},
      {704, 576, 9, 300, 300, false, {0, 0, 704, 576}},
      {704, 576, 100, 300, 300, false, {0, 0, 704, 576}},
      {704, 576, 800, 300, 300, false, {0, 0, 704, 576}},
      {17, 5, 3, 667, 667, false, {10, 2, 16, 4}},
  };
  for (const Row& r : rows) {
    FrameContext ctx;
    ctx.width = r.w;
    ctx.height = r.h;
    ctx.zoomFactor = r.factor;
    ctx.zoomLeft = r.left;
    ctx.zoomTop = r.top;
    ctx.panActive = r.pan;
    // The drag points are set for every row but count only where pan is true.
    ctx.panStart = {500, 500};
    ctx.panCurrent = {600, 500};
    const PixelRect got = ZoomRect(ctx);
    EXPECT_EQ(std::tie(got.left, got.top, got.right, got.bottom),
              std::tie(r.want.left, r.want.top, r.want.right, r.want.bottom))
        << r.w << "x" << r.h << " factor " << r.factor << " at " << r.left << "," << r.top;
  }
}

// The crop at the right and bottom edges reads only inside exactly sized planes.
TEST(FramePipeline, ZoomAtTheFrameEdgeCopiesTheCrop) {
  Yv12Frame src(1920, 1080), out(1920, 1080);
  src.Randomise(7);
  for (int flags : {0, kRotate90 | kMirrorLeftRight}) {
    FrameContext ctx;
    ctx.zoomFactor = 7;
    ctx.zoomLeft = 858;
    ctx.zoomTop = 858;
    ctx.flags = flags;
    FrameProcessor p;
    const PixelRect shown = Draw(p, ctx, src, out);
    ASSERT_EQ(shown.right, 1920);
    ASSERT_EQ(shown.bottom, 1080);
    // The turned and mirrored pass is there for its reads at the crop's edges; its samples don't
    // line up with the straight comparison below.
    if (flags) continue;
    for (int y = 0; y < shown.Height(); y += 7)
      for (int x = 0; x < shown.Width(); x += 5) ASSERT_EQ(out.Y(x, y), src.Y(shown.left + x, shown.top + y));
    EXPECT_EQ(out.U(0, 0), src.U(shown.left / 2, shown.top / 2));
    // The crop is 276 x 154, so its chroma is 138 x 77 and this is the very last chroma sample.
    EXPECT_EQ(out.V(137, 76), src.V(shown.left / 2 + 137, shown.top / 2 + 76));
  }
}

TEST(FramePipeline, MosaicTakesTheTopLeftSampleOfEachBlock) {
  Yv12Frame src(704, 576), out(704, 576);
  src.Randomise(3);
  // 100 per mille of 704 is 70 luma columns, or 35 chroma columns, over the full height.
  const PerMilleRect committed[] = {{0, 0, 100, 1000}};
  FrameContext ctx;
  ctx.mosaics = committed;
  ctx.brightness = 40;  // blocks show the source, the rest the adjusted copy
  FrameProcessor p;
  Draw(p, ctx, src, out);
  for (int y = 0; y < 576; y += 3) {
    // Blocks are 16 x 16 and start at multiples of 16, so x = 20 shows column 16. The right edge
    // at 70 cuts the last block short, and column 70 is already ordinary picture.
    for (int x = 0; x < 70; ++x) ASSERT_EQ(out.Y(x, y), src.Y(x & ~15, y & ~15)) << x << "," << y;
    EXPECT_EQ(out.Y(70, y), std::min(255, src.Y(70, y) + 40));
  }
  // Chroma blocks are 16 samples of the chroma plane itself, not 8, so they cover twice the width
  // and height of a luma block. Brightness leaves chroma alone, so the sample outside equals the
  // source.
  for (int y = 0; y < 288; y += 5) {
    for (int x = 0; x < 35; ++x) ASSERT_EQ(out.U(x, y), src.U(x & ~15, y & ~15));
    EXPECT_EQ(out.V(35, y), src.V(35, y));
  }
}

TEST(FramePipeline, MosaicsFollowTheZoomAndThePendingRectangle) {
  Yv12Frame src(640, 480), out(640, 480);
  src.Randomise(11);
  FrameContext ctx;
  ctx.zoomFactor = 2;
  ctx.zoomLeft = 250;
  ctx.zoomTop = 250;                     // crop 160..480 x 120..360
  ctx.pendingMosaic = {0, 0, 300, 300};  // pixels 0..192 x 0..144, partly outside the crop
  ctx.pendingValid = true;
  ctx.brightness = 40;  // the zoomed picture keeps its colour settings
  FrameProcessor p;
  const PixelRect shown = Draw(p, ctx, src, out);
  ASSERT_EQ(shown.left, 160);
  ASSERT_EQ(shown.top, 120);
  // Only 32 x 24 pixels of the mosaic lie inside the crop. The block grid belongs to the frame and
  // not to the crop: output row 0 is frame row 120, whose block starts at row 112, so the sample
  // shown comes from above the crop.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(out.Y(x, y), src.Y((160 + x) & ~15, (120 + y) & ~15));
  EXPECT_EQ(out.Y(40, 30), std::min(255, src.Y(200, 150) + 40));

  // Once the pending rectangle is no longer valid, the same processor must show the picture there
  // again, with nothing kept from the draw before.
  ctx.pendingValid = false;
  Draw(p, ctx, src, out);
  EXPECT_EQ(out.Y(3, 3), std::min(255, src.Y(163, 123) + 40));
}

// Output sample (x, y) of a shown picture of w x h in terms of the crop it came from.
TEST(FramePipeline, RotationAndMirrorOfRandomFrames) {
  for (auto [w, h] : {std::pair{64, 48}, {17, 5}}) {
    Yv12Frame src(w, h), out(w, h);
    src.Randomise(w + h);
    FrameProcessor p;
    FrameContext ctx;
    ctx.flags = kRotate180 | kMirrorLeftRight;  // together a flip of the rows
    Draw(p, ctx, src, out);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(out.Y(x, y), src.Y(x, h - 1 - y));
    for (int y = 0; y < src.ChromaHeight(); ++y)
      for (int x = 0; x < src.ChromaWidth(); ++x)
        ASSERT_EQ(out.V(x, y), src.V(x, src.ChromaHeight() - 1 - y));

    ctx.flags = kMirrorLeftRight | kFlipTopBottom;  // only the first mirror applies
    Draw(p, ctx, src, out);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(out.Y(x, y), src.Y(w - 1 - x, y));

    // The turned picture is stretched back to w x h, so both axes are rescaled. In the 17 x 5
    // frame, output (16, 0) gives 16 * 5 / 17 = 4 and so reads row 5 - 1 - 4 = 0 of column 0.
    ctx.flags = kRotate90 | kRotate180;  // the quarter turn wins
    Draw(p, ctx, src, out);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(out.Y(x, y), src.Y(int(std::int64_t(y) * w / h), h - 1 - int(std::int64_t(x) * h / w)));
  }
}

// Where sample (x, y) of a shown w x h plane comes from in the unturned picture: the mirror applies to the
// turned picture, and a quarter turn resamples (output column x reads row x*h/w, output row y column y*w/h).
std::pair<int, int> SourceOf(int x, int y, int w, int h, int rotation, int mirror) {
  // The mirror was applied last, so it is undone first; the switch below then works on coordinates
  // of the turned picture.
  if (mirror == kMirrorLeftRight) x = w - 1 - x;
  if (mirror == kFlipTopBottom) y = h - 1 - y;
  const int row = std::min(h - 1, int(std::int64_t(x) * h / w));
  const int column = std::min(w - 1, int(std::int64_t(y) * w / h));
  switch (rotation) {
    case kRotate90: return {column, h - 1 - row};
    case kRotate180: return {w - 1 - x, h - 1 - y};
    case kRotate270: return {w - 1 - column, row};
  }
  return {x, y};
}

// Every rotation and mirror on shapes that take the blocked paths, their edges and the per-sample ones
// (wide, tall, odd, smaller than a block), plain and with colour, mosaics and zoom: each shown sample is
// the one the definition picks from the unturned picture.
TEST(FramePipeline, EveryTurnAndMirrorPicksTheDefinedSample) {
  const PerMilleRect mosaics[] = {{100, 100, 400, 350}};
  struct Shape {
    int w, h, zoom, left, top;
  };
  // With zoom 2 the 640 x 480 crop is 160..480 x 120..360. The committed mosaic covers 64..256 x
  // 48..168 and the pending one 384..576 x 240..480, so both cross the crop's edge.
  const Shape shapes[] = {{1280, 720, 1, 0, 0}, {250, 130, 1, 0, 0}, {100, 37, 1, 0, 0}, {48, 80, 1, 0, 0},
                          {33, 32, 1, 0, 0},    {17, 5, 1, 0, 0},     {640, 480, 2, 250, 250},
                          {704, 576, 7, 858, 858}};
  for (const Shape& shape : shapes) {
    Yv12Frame src(shape.w, shape.h);
    src.Randomise(shape.w * 7 + shape.h);
    for (bool adjusted : {false, true}) {
      FrameContext ctx;
      ctx.zoomFactor = shape.zoom;
      ctx.zoomLeft = shape.left;
      ctx.zoomTop = shape.top;
      ctx.brightness = adjusted ? 30 : 0;
      ctx.hue = adjusted ? 20 : 0;
      if (adjusted) ctx.mosaics = mosaics;
      ctx.pendingMosaic = {600, 500, 900, 1000};
      ctx.pendingValid = adjusted;
      FrameProcessor p;
      Yv12Frame plain(shape.w, shape.h);
      // Drawn with no turn but with the same colours, mosaics and zoom. It is the reference for
      // the turned draws, so those are compared after all other steps have had their effect.
      const PixelRect shown = Draw(p, ctx, src, plain);
      const int w = shown.Width(), h = shown.Height();
      for (int rotation : {0, int(kRotate90), int(kRotate180), int(kRotate270)}) {
        for (int mirror : {0, int(kMirrorLeftRight), int(kFlipTopBottom)}) {
          if (rotation == 0 && mirror == 0) continue;
          // A fresh target for each turn, so samples left by the turn before can't pass for
          // correct ones.
          Yv12Frame out(shape.w, shape.h);
          ctx.flags = rotation | mirror;
          Draw(p, ctx, src, out);
          // Streamed only when an assertion fails, so the text isn't built for every sample.
          const auto where = [&] { return ::testing::Message() << shape.w << "x" << shape.h << " zoom "
                                                                << shape.zoom << " flags " << ctx.flags; };
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              const auto [sx, sy] = SourceOf(x, y, w, h, rotation, mirror);
              ASSERT_EQ(out.Y(x, y), plain.Y(sx, sy)) << where() << " at " << x << "," << y;
            }
          // Chroma planes are turned by their own size, so the source position is worked out anew
          // from cw and ch instead of being halved from the luma position, which could round
          // differently.
          const int cw = ChromaSize(w), ch = ChromaSize(h);
          for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
              const auto [sx, sy] = SourceOf(x, y, cw, ch, rotation, mirror);
              ASSERT_EQ(out.U(x, y), plain.U(sx, sy)) << where() << " chroma at " << x << "," << y;
              ASSERT_EQ(out.V(x, y), plain.V(sx, sy)) << where() << " chroma at " << x << "," << y;
            }
        }
      }
    }
  }
}

TEST(FramePipeline, ZoomTwoWithMirrorShowsTheMirroredTopLeftQuadrant) {
  Yv12Frame src(64, 48), out(64, 48);
  src.Randomise(5);
  FrameContext ctx;
  ctx.zoomFactor = 2;
  ctx.flags = kMirrorLeftRight;
  FrameProcessor p;
  const PixelRect shown = Draw(p, ctx, src, out);
  ASSERT_EQ(std::tie(shown.left, shown.top, shown.right, shown.bottom), std::make_tuple(0, 0, 32, 24));
  // The mirror works inside the crop: output column 0 shows column 31, the crop's last, and not
  // column 63 of the frame.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(out.Y(x, y), src.Y(31 - x, y));
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(out.U(x, y), src.U(15 - x, y));
}

TEST(PerMilleMapping, UndoesMirrorRotationAndZoom) {
  struct Row {
    int flags, factor, left, top;
    PerMillePoint shown, want;
  };
  // The steps are undone in the order mirror, turn, zoom. With a quarter turn and a mirror, (100,
  // 200) becomes (900, 200) and then (200, 100). At 150 per cent from origin 100, x is 100 + 300 /
  // 1.5 = 300. The last row is first limited to (0, 1000), mirrored to (1000, 1000) and halved to
  // (500, 500).
  const Row rows[] = {
      {0, 1, 0, 0, {100, 200}, {100, 200}},
      {kMirrorLeftRight, 1, 0, 0, {100, 200}, {900, 200}},
      {kFlipTopBottom, 1, 0, 0, {100, 200}, {100, 800}},
      {kRotate90, 1, 0, 0, {100, 200}, {200, 900}},
      {kRotate180, 1, 0, 0, {100, 200}, {900, 800}},
      {kRotate270, 1, 0, 0, {100, 200}, {800, 100}},
      {kRotate90 | kMirrorLeftRight, 1, 0, 0, {100, 200}, {200, 100}},
      {0, 2, 250, 250, {500, 500}, {500, 500}},
      {0, 150, 100, 0, {300, 600}, {300, 400}},
      {0, 9, 250, 250, {500, 500}, {500, 500}},
      {kMirrorLeftRight, 2, 0, 0, {-50, 1200}, {500, 500}},  // outside the picture: its edge
  };
  for (const Row& r : rows) {
    const PerMillePoint got = MapToFrame(r.shown, r.flags, r.left, r.top, r.factor);
    EXPECT_EQ(got.x, r.want.x) << "flags " << r.flags << " factor " << r.factor;
    EXPECT_EQ(got.y, r.want.y) << "flags " << r.flags << " factor " << r.factor;
  }
  // The corners are mapped one by one and not put in order again, so a mirrored rectangle comes
  // back with left greater than right.
  const PerMilleRect mirrored = MapToFrame(PerMilleRect{100, 100, 300, 300}, kMirrorLeftRight, 0, 0, 1);
  EXPECT_EQ(mirrored.left, 900);
  EXPECT_EQ(mirrored.right, 700);
}

// A marker drawn at frame per mille (x, y) shows where the mapping of the displayed point leads back
// to (x, y), for every rotation and mirror, with and without zoom.
TEST(PerMilleMapping, MarkerLandsWhereThePointMapsBack) {
  constexpr int kW = 1280, kH = 720;
  const PerMillePoint marker{300, 400};
  Yv12Frame src(kW, kH, 40);
  // The marker is an 8 x 8 square around (384, 288). It lies inside the crop at each zoom used
  // below; a marker outside would leave nothing to find.
  const int cx = marker.x * kW / 1000, cy = marker.y * kH / 1000;
  for (int y = cy - 4; y < cy + 4; ++y)
    for (int x = cx - 4; x < cx + 4; ++x) src.Y(x, y) = 250;

  for (int zoom : {1, 2, 250}) {
    for (int rotation : {0, int(kRotate90), int(kRotate180), int(kRotate270)}) {
      for (int mirror : {0, int(kMirrorLeftRight), int(kFlipTopBottom)}) {
        Yv12Frame out(kW, kH, 0);
        FrameContext ctx;
        ctx.flags = rotation | mirror;
        ctx.zoomFactor = zoom;
        ctx.zoomLeft = 150;
        ctx.zoomTop = 200;
        FrameProcessor p;
        const PixelRect shown = Draw(p, ctx, src, out);
        // The mean of the bright pixels' centres gives the marker's middle; the half added to each
        // coordinate makes columns 380..387 average to exactly 384. The threshold of 200 lies
        // between the background 40 and the marker 250.
        double sx = 0, sy = 0;
        int n = 0;
        for (int y = 0; y < shown.Height(); ++y)
          for (int x = 0; x < shown.Width(); ++x)
            if (out.Y(x, y) > 200) sx += x + 0.5, sy += y + 0.5, ++n;
        ASSERT_GT(n, 0) << "flags " << ctx.flags << " zoom " << zoom;
        const PerMillePoint seen{int(std::lround(sx / n * 1000 / shown.Width())),
                                 int(std::lround(sy / n * 1000 / shown.Height()))};
        const PerMillePoint back = MapToFrame(seen, ctx.flags, ctx.zoomLeft, ctx.zoomTop, zoom);
        // The tolerance takes up the rounding to whole per mille, the crop's even edges and the
        // resampling of quarter turns.
        EXPECT_NEAR(back.x, marker.x, 2) << "flags " << ctx.flags << " zoom " << zoom;
        EXPECT_NEAR(back.y, marker.y, 2) << "flags " << ctx.flags << " zoom " << zoom;
      }
    }
  }
}

TEST(FramePipeline, RefusesMissingPlanes) {
  Yv12Frame src(8, 8), out(8, 8);
  FrameContext ctx;
  ctx.width = 8;
  ctx.height = 8;
  FrameProcessor p;
  // Process is called directly because Draw would fill in the very fields left out here: first the
  // planes are missing, then the width is zero.
  EXPECT_TRUE(p.Process(ctx, out.Target()).Empty());
  ctx.source = src.View();
  ctx.width = 0;
  EXPECT_TRUE(p.Process(ctx, out.Target()).Empty());
}

}  // namespace
}  // namespace glimmet
