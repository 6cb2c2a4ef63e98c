// The draw handles end to end: generated YV12 frames drawn through the exports into memory targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <string>

#include "Converters.h"
#include "GlimmetApi.h"

namespace glimmet {
namespace {

using test::Api;
using test::CloseAttempt;
using test::Handle;
using test::PrivateLibrary;
using test::Target;
using test::Yv12Frame;

struct Colour {
  std::uint8_t y, u, v;
};
// Top-left, top-right, bottom-left, bottom-right.
constexpr Colour kQuadrant[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};

// Limited-range YUV to the blue, green, red order of Target::At. The first quadrant colour {81,
// 90, 240} gives y = 75.66, u = -38, v = 112, so blue is -1.02 and green -0.54, both clamped to 0,
// and red is 254.41, rounded to 254.
std::array<int, 3> Bgr(Colour c) {
  const double y = 1.164 * (c.y - 16), u = c.u - 128, v = c.v - 128;
  auto clamp = [](double x) { return std::clamp(int(x + 0.5), 0, 255); };
  return {clamp(y + 2.018 * u), clamp(y - 0.391 * u - 0.813 * v), clamp(y + 1.596 * v)};
}

bool Near(std::array<int, 3> a, std::array<int, 3> b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

Yv12Frame Quadrants(int w, int h) {
  Yv12Frame f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.Y(x, y) = kQuadrant[(y >= h / 2) * 2 + (x >= w / 2)].y;
  for (int y = 0; y < f.ChromaHeight(); ++y)
    for (int x = 0; x < f.ChromaWidth(); ++x) {
      // Chroma planes are half the size, so their middle is at a quarter of the frame: for 320 x
      // 240 luma changes at column 160 and chroma at column 80, which is the same edge.
      const Colour& c = kQuadrant[(y >= h / 4) * 2 + (x >= w / 4)];
      f.U(x, y) = c.u;
      f.V(x, y) = c.v;
    }
  return f;
}

// 4 x 4 grey cells, each a little brighter than the one before.
int CellLuma(int cx, int cy) { return 30 + 12 * (cy * 4 + cx); }
// The grey level a luma value gets on the target. Neighbouring cells lie 12 apart in luma, about
// 14 here, so a tolerance of 3 still tells them apart: cell (1, 1) has luma 90 and shows as 86.
int Shown(int y) { return std::clamp(int(1.164 * (y - 16) + 0.5), 0, 255); }
Yv12Frame Cells(int w, int h) {
  Yv12Frame f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.Y(x, y) = std::uint8_t(CellLuma(x * 4 / w, y * 4 / h));
  return f;
}

// The bounding box of pixels brighter than half; empty when there are none.
PixelRect BrightBox(const Target& t) {
  // Starts inside out, with left and top at the far edges and right and bottom at 0, so the first
  // bright pixel sets all four sides. Right and bottom lie one past the last bright pixel.
  PixelRect box{t.width, t.height, 0, 0};
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x)
      if (t.Luma(x, y) > 128) box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
                                     std::max(box.bottom, y + 1)};
  return box;
}

// Every drawing test runs on both displayers, each in a fresh copy of the library.
class DrawPath : public ::testing::TestWithParam<bool> {
 protected:
  // The mode has to be set before a test opens its handle, because a handle keeps the displayer it
  // was opened with. True selects the fallback.
  void SetUp() override {
    api.SetDdrawMode(GetParam() ? 1 : 0);
  }
  // A handle on the path under test, showing frames of w x h in `target`.
  void Start(Handle& h, const Target& target, int w, int h2) {
    ASSERT_EQ(api.IsDrawD3D(h.get()), GetParam() ? 0 : 1);
    ASSERT_EQ(api.DWSetHwnd(h.get(), target.get()), 0);
    ASSERT_EQ(api.DWInitDraw(h.get(), w, h2, 0), 0);
  }
  PrivateLibrary lib;
  // Bound to a member of lib, so lib must stay declared first.
  const Api& api = lib.api;
};

// The picture fills the target under every flag, even when turned by 90 degrees, so each target
// quadrant shows exactly one source quadrant.
TEST_P(DrawPath, QuadrantsUnderEveryMirrorAndRotation) {
  struct Row {
    int flags;
    int shown[4];  // which source quadrant each quadrant of the target shows
  };
  // 0x01 mirrors left to right, 0x10 top to bottom, 0x02 turns by 180 degrees, 0x04 clockwise and
  // 0x08 counter-clockwise. In combinations 0x01 wins over 0x10 and 0x04 over 0x02. 0x05 turns
  // first and mirrors the result: clockwise gives {2, 0, 3, 1}, and swapping left and right makes
  // it {0, 2, 1, 3}.
  const Row rows[] = {
      {0, {0, 1, 2, 3}},          {0x01, {1, 0, 3, 2}}, {0x10, {2, 3, 0, 1}}, {0x02, {3, 2, 1, 0}},
      {0x04, {2, 0, 3, 1}},       {0x08, {1, 3, 0, 2}}, {0x11, {1, 0, 3, 2}}, {0x06, {2, 0, 3, 1}},
      {0x05, {0, 2, 1, 3}},
  };
  const Yv12Frame frame = Quadrants(320, 240);
  for (int scale : {1, 2}) {
    Target target(320 * scale, 240 * scale);
    Handle h(api);
    Start(h, target, 320, 240);
    for (const Row& r : rows) {
      api.DWSetMirrorMode(h.get(), r.flags);
      ASSERT_EQ(h.Draw(frame), 0);
      ASSERT_TRUE(target.Grab());
      ASSERT_EQ(target.width, 320 * scale);
      for (int q = 0; q < 4; ++q) {
        // Block interiors: 8 pixels in from every edge of the quadrant.
        const int x0 = (q % 2) * 160 * scale, y0 = (q / 2) * 120 * scale;
        for (int y = y0 + 8 * scale; y < y0 + 112 * scale; y += 13)
          for (int x = x0 + 8 * scale; x < x0 + 152 * scale; x += 17)
            ASSERT_TRUE(Near(target.At(x, y), Bgr(kQuadrant[r.shown[q]]), 3))
                << "flags " << r.flags << " scale " << scale << " quadrant " << q << " at " << x << "," << y;
      }
    }
  }
}

TEST_P(DrawPath, ZoomShowsTheZoomRectangleAndPanMovesIt) {
  const Yv12Frame frame = Cells(256, 192);
  Target target(256, 192);
  Handle h(api);
  Start(h, target, 256, 192);
  auto expectCell = [&](int x, int y, int cx, int cy, const char* what) {
    EXPECT_NEAR(target.Luma(x, y), Shown(CellLuma(cx, cy)), 3) << what << " at " << x << "," << y;
  };

  EXPECT_EQ(api.DWSetZoom(h.get(), 500, 500, 200), 0);  // the middle four cells
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  // At x2 the frame's columns 64 to 191 and rows 48 to 143 are shown. Target pixel (64, 48) is
  // frame pixel (96, 72), in the middle of cell (1, 1), whose corner is (64, 48).
  expectCell(64, 48, 1, 1, "x2");
  expectCell(192, 48, 2, 1, "x2");
  expectCell(64, 144, 1, 2, "x2");
  expectCell(192, 144, 2, 2, "x2");

  EXPECT_EQ(api.DWSetZoom(h.get(), 0, 0, 150), 0);  // 170 x 128 pixels from the corner
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  expectCell(20, 20, 0, 0, "x1.5");
  // Target pixel (120, 100) divided by 1.5 is about (80, 67), in cell (1, 1); (230, 170) below
  // gives (153, 113), in cell (2, 2).
  expectCell(120, 100, 1, 1, "x1.5");
  expectCell(230, 170, 2, 2, "x1.5");

  // Zoom 2 in the middle, then drag 100 per mille to the right: the picture starts at column 50.
  api.DWSetZoom(h.get(), 0, 0, 1);
  api.DWSetZoom(h.get(), 500, 500, 2);
  EXPECT_EQ(api.DWSetOffsetStart(h.get(), 1, 500, 500), 0);
  EXPECT_EQ(api.DWSetOffsetEnd(h.get(), 600, 500), 0);
  ASSERT_EQ(h.Draw(frame), 0);  // while dragging
  ASSERT_TRUE(target.Grab());
  // Target column 10 is frame column 55, in cell column 0, and column 40 is 70, in cell column 1.
  // Without the drag the picture would start at column 64 and both would land in cell column 1.
  expectCell(10, 120, 0, 2, "dragging");
  expectCell(40, 120, 1, 2, "dragging");
  EXPECT_EQ(api.DWSetOffsetStart(h.get(), 0, 600, 500), 0);
  ASSERT_EQ(h.Draw(frame), 0);  // released: the origin stays where the drag left it
  ASSERT_TRUE(target.Grab());
  expectCell(10, 120, 0, 2, "released");
  expectCell(40, 120, 1, 2, "released");

  api.DWSetZoom(h.get(), 0, 0, 1);
  // With the whole picture shown there is nothing to pan, so the start of a drag is refused.
  EXPECT_EQ(api.DWSetOffsetStart(h.get(), 1, 500, 500), 1);
}

TEST_P(DrawPath, MosaicBlocksAreUniformWhereTheRectangleSays) {
  Yv12Frame frame(320, 240);
  // Neighbours differ by 3 across and 5 down, and by even more where the ramp wraps, so no block
  // is uniform without the mosaic.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) frame.Y(x, y) = std::uint8_t(20 + (x * 3 + y * 5) % 200);
  for (int flags : {0, 0x01}) {
    Target target(320, 240);
    Handle h(api);
    Start(h, target, 320, 240);
    api.DWSetMirrorMode(h.get(), flags);
    // The rectangle is in per mille of the picture as shown, so the mirrored run expects it at the
    // same place: 100 per mille of 320 columns is 32, 300 per mille of 240 rows is 72.
    ASSERT_EQ(api.DWSetMosaics(h.get(), 100, 100, 300, 300), 0) << flags;
    ASSERT_EQ(api.DWUpdateMosaics(h.get(), 1), 0);
    ASSERT_EQ(h.Draw(frame), 0);
    ASSERT_TRUE(target.Grab());
    // Shown columns 32..95 and rows 24..71; blocks are 16 x 16 from the frame's origin, which the
    // mirror keeps on 16-pixel boundaries because the width is a multiple of 16.
    for (int y = 24; y < 72; ++y)
      for (int x = 32; x < 96; ++x) {
        // The rectangle starts inside a block: for row 24, y & ~15 is 16, which is above it, so
        // the first row of blocks is compared with row 24. The left edge 32 is a multiple of 16
        // and needs no such limit.
        const int blockTop = std::max(24, y & ~15);
        ASSERT_EQ(target.At(x, y), target.At(x & ~15, blockTop)) << "flags " << flags << " at " << x << "," << y;
      }
    // Outside the mosaic the gradient is untouched.
    EXPECT_NE(target.At(100, 40), target.At(101, 40));
    EXPECT_NE(target.At(40, 80), target.At(40, 81));
    EXPECT_NE(target.At(28, 40), target.At(29, 40));
  }
}

TEST_P(DrawPath, LetterboxBarsForFourThreeInSixteenNine) {
  const Yv12Frame frame(320, 240, 200);
  Target target(640, 360);
  Handle h(api);
  Start(h, target, 320, 240);
  // With 0x20 the picture keeps its shape: 4:3 at a height of 360 is 480 wide, which leaves bars
  // of (640 - 480) / 2 = 80 columns. The samples lie just inside and outside columns 80 and 560.
  // Luma 200 shows as 214, hence the limit of 200.
  api.DWSetMirrorMode(h.get(), 0x20);
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  for (int y = 0; y < 360; y += 7) {
    EXPECT_LT(target.Luma(0, y), 3);
    EXPECT_LT(target.Luma(78, y), 3);
    EXPECT_GT(target.Luma(82, y), 200);
    EXPECT_GT(target.Luma(557, y), 200);
    EXPECT_LT(target.Luma(562, y), 3);
    EXPECT_LT(target.Luma(639, y), 3);
  }
  api.DWSetMirrorMode(h.get(), 0);
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  EXPECT_GT(target.Luma(0, 0), 200);
}

TEST_P(DrawPath, TextScalesWithThePictureButIsNotMirrored) {
  const Yv12Frame frame(320, 240);  // black
  Target target(640, 480);
  Handle h(api);
  Start(h, target, 320, 240);

  // The position is in frame pixels, and the target is twice as large, so the text starts at (40,
  // 20). The limits below leave some room for the empty margin of the glyphs.
  ASSERT_EQ(api.DWSetOSDText(h.get(), 0, "HH", 20, 10, 0, 0x00FFFFFF), 0);
  for (int flags : {0, 0x01, 0x04, 0x12}) {
    api.DWSetMirrorMode(h.get(), flags);
    // Every mirrored or turned pass also zooms by 2, yet expects the text in the same place:
    // neither the zoom nor the flags may move it. A mirrored text would sit near the right edge.
    api.DWSetZoom(h.get(), 500, 500, flags ? 2 : 1);
    ASSERT_EQ(h.Draw(frame), 0);
    ASSERT_TRUE(target.Grab());
    const PixelRect box = BrightBox(target);
    EXPECT_GE(box.left, 40) << flags;
    EXPECT_LE(box.left, 48) << flags;
    EXPECT_GE(box.top, 20) << flags;
    EXPECT_LE(box.top, 36) << flags;
    EXPECT_GT(box.Height(), 12) << "twice the frame's font height";
  }
  api.DWSetMirrorMode(h.get(), 0);
  api.DWSetZoom(h.get(), 0, 0, 1);

  // From the bottom edge, and in its colour (red is the low byte).
  api.DWSetOSDText(h.get(), 0, "", 0, 0, 0, 0);
  // With the 1 after the position, y counts up from the bottom edge: 240 - 40 = 200 frame rows,
  // which is row 400 of the target.
  api.DWSetOSDText(h.get(), 3, "HH", 20, 40, 1, 0x000000FF);
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  // Only left and top are kept as minima and read below; the other two just follow the latest red
  // pixel.
  PixelRect box{640, 480, 0, 0};
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      if (target.At(x, y)[2] > 128) box = {std::min(box.left, x), std::min(box.top, y), x, y};
  EXPECT_GE(box.top, 400);
  EXPECT_LE(box.top, 416);
  EXPECT_LT(target.At(box.left + 2, box.top + 10)[0], 100);

  // Cleared: nothing bright is left.
  api.DWSetOSDText(h.get(), 3, nullptr, 0, 0, 0, 0);
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  EXPECT_TRUE(BrightBox(target).Empty());

  // A line feed starts the second word one text height lower, at the same x.
  api.DWSetOSDText(h.get(), 1, "HH\nHH", 20, 10, 0, 0x00FFFFFF);
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  std::vector<int> rows;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      if (target.Luma(x, y) > 128) {
        if (rows.empty() || rows.back() != y) rows.push_back(y);
        break;
      }
  ASSERT_FALSE(rows.empty());
  // Ends as the first row after the last gap, which is the top of the second text line. Rows 24 to
  // 50 and 56 to 82, for instance, give 56; without a gap it stays -1 and the check fails.
  int second = -1;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i] > rows[i - 1] + 1) second = rows[i];
  ASSERT_GT(second, 0) << "two separate lines";
  EXPECT_GE(second - rows.front(), 24);
  EXPECT_LE(second - rows.front(), 44);
}

TEST_P(DrawPath, TextAtTheEndsOfTheIntRangeIsClippedAway) {
  const Yv12Frame frame(320, 240);  // black
  Target target(640, 480);
  Handle h(api);
  Start(h, target, 320, 240);
  constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  // The extremes would overflow plain int arithmetic: 240 minus the lowest int does not fit, nor
  // does the highest int plus the height of a first text line. Such text has to end up outside the
  // picture and the draw still has to succeed.
  const struct {
    int x, y, fromBottom;
  } rows[] = {{0, kMin, 1}, {0, kMax, 1}, {0, kMin, 0}, {0, kMax, 0}, {kMin, 10, 0}, {kMax, 10, 0}, {kMax, kMin, 1}};
  for (const auto& r : rows) {
    ASSERT_EQ(api.DWSetOSDText(h.get(), 2, "HH\nHH", r.x, r.y, r.fromBottom, 0x00FFFFFF), 0);
    ASSERT_EQ(h.Draw(frame), 0) << r.x << "," << r.y << " from the bottom " << r.fromBottom;
    ASSERT_TRUE(target.Grab());
    EXPECT_TRUE(BrightBox(target).Empty()) << r.x << "," << r.y << " from the bottom " << r.fromBottom;
  }
}

// With nothing to draw into, a draw still answers 0 and composes no picture. The cases run on one
// handle, from no window at all to a target without an area.
TEST_P(DrawPath, WindowlessAndHiddenDrawsComposeNothing) {
  const Yv12Frame frame(320, 240);
  Handle h(api);
  ASSERT_EQ(api.DWInitDraw(h.get(), 320, 240, 0), 0);
  EXPECT_EQ(h.Draw(frame), 0);  // no window yet
  EXPECT_EQ(api.DWSetHwnd(h.get(), nullptr), 0);
  EXPECT_EQ(h.Draw(frame), 0);
  GlimmetRenderTarget bogus{};
  api.DWSetHwnd(h.get(), &bogus);
  EXPECT_EQ(h.Draw(frame), 0);
  Target hidden(0, 0);
  api.DWSetHwnd(h.get(), hidden.get());
  EXPECT_EQ(h.Draw(frame), 0);
  EXPECT_EQ(hidden.Pictures(), 0);
  EXPECT_EQ(api.IsSupport(), GetParam() ? 1 : 1);  // nothing of this counts as a failed draw
  // Once shown, the target gets the pictures and, as a tap, the planes as given.
  hidden.Resize(64, 48);
  Yv12Frame noise(320, 240);
  noise.Randomise(5);
  EXPECT_EQ(h.Draw(noise), 0);
  int frames = 0;
  EXPECT_EQ(hidden.Pictures(&frames), 1);
  EXPECT_EQ(frames, 2);  // the hidden draw saw its frame too
  // Y comes first and V last: 320 x 240 = 76800 bytes, then twice 160 x 120 = 19200, together
  // 115200.
  const std::vector<std::uint8_t> planes = hidden.LastFrame().bytes;
  ASSERT_EQ(planes.size(), 320u * 240 * 3 / 2);
  EXPECT_EQ(std::vector<std::uint8_t>(planes.begin(), planes.begin() + 320 * 240), noise.y);
  EXPECT_EQ(std::vector<std::uint8_t>(planes.end() - 160 * 120, planes.end()), noise.v);
}

TEST_P(DrawPath, ColourParametersApply) {
  const Yv12Frame frame(64, 48, 128);
  Target target(64, 48);
  Handle h(api);
  Start(h, target, 64, 48);
  // Out-of-range values are clamped, not refused: 300 becomes 255 and 400 becomes 360, and the
  // answer is 0.
  EXPECT_EQ(api.SetColorParams(h.get(), 300, 0, -255, 400, 0), 0);
  // The start values differ from the expected ones, so a value that is not written shows.
  int b = 0, c = 1, s = 0, hue = 0;
  EXPECT_EQ(api.GetColorParams(h.get(), &b, &c, &s, &hue), 0);
  EXPECT_EQ((std::array<int, 4>{b, c, s, hue}), (std::array<int, 4>{255, 0, -255, 360}));
  EXPECT_EQ(api.GetColorParams(h.get(), nullptr, nullptr, nullptr, nullptr), 0);
  api.SetColorParams(h.get(), 40, 0, 0, 0, 0);
  ASSERT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  // Brightness 40 is added to the luma before conversion: 128 + 40 = 168, which shows as 177.
  EXPECT_NEAR(target.Luma(30, 30), Shown(168), 3);
  // The last argument 1 asks for a reset, so the 40s beside it do not count.
  api.SetColorParams(h.get(), 40, 40, 40, 40, 1);
  api.GetColorParams(h.get(), &b, nullptr, nullptr, &hue);
  EXPECT_EQ(b + hue, 0);
}

INSTANTIATE_TEST_SUITE_P(Displayers, DrawPath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DirectDrawGdi" : "Direct3D"; });

// Every handle export, called with a handle that is not open.
TEST(DrawHandles, RefuseNullForeignAndClosedHandles) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  RECT rect{0, 0, 10, 10};
  int value = 0;
  void* device = nullptr;
  // Real memory for the plane pointers, because a null plane alone is enough for a draw to answer
  // 1.
  const std::uint8_t plane[64] = {};
  struct Call {
    const char* name;
    std::function<int(DrawHandle*)> call;
  };
  const Call calls[] = {
      {"CloseDraw", [&](DrawHandle* h) { return api.DWCloseDraw(h); }},
      {"SetHwnd", [&](DrawHandle* h) { return api.DWSetHwnd(h, nullptr); }},
      {"SetHwndEx", [&](DrawHandle* h) { return api.DWSetHwndEx(h, nullptr, &rect, 1); }},
      {"SetIndex", [&](DrawHandle* h) { return api.DWSetIndex(h, 1); }},
      {"InitDraw", [&](DrawHandle* h) { return api.DWInitDraw(h, 8, 8, 0); }},
      {"FreeDraw", [&](DrawHandle* h) { return api.DWFreeDraw(h); }},
      {"AdjustedWnd", [&](DrawHandle* h) { return api.DWAdjustedWnd(h); }},
      {"DrawYUV420", [&](DrawHandle* h) { return api.DWDrawYUV420(h, plane, 8, plane, plane, 4, 0, 0, 0); }},
      {"SetOSDText", [&](DrawHandle* h) { return api.DWSetOSDText(h, 0, "x", 0, 0, 0, 0); }},
      {"SetPlayRect", [&](DrawHandle* h) { return api.DWSetPlayRect(h, &rect); }},
      {"SetZoom", [&](DrawHandle* h) { return api.DWSetZoom(h, 500, 500, 2); }},
      {"SetMirrorMode", [&](DrawHandle* h) { return api.DWSetMirrorMode(h, 1); }},
      {"SetColorParams", [&](DrawHandle* h) { return api.SetColorParams(h, 1, 1, 1, 1, 0); }},
      {"GetColorParams", [&](DrawHandle* h) { return api.GetColorParams(h, &value, &value, &value, &value); }},
      {"SetMosaics", [&](DrawHandle* h) { return api.DWSetMosaics(h, 1, 1, 9, 9); }},
      {"SetRClickPt", [&](DrawHandle* h) { return api.DWSetRClickPt(h, 1, 1); }},
      {"UpdateMosaics", [&](DrawHandle* h) { return api.DWUpdateMosaics(h, 1); }},
      {"SetOffsetStart", [&](DrawHandle* h) { return api.DWSetOffsetStart(h, 1, 1, 1); }},
      {"SetOffsetEnd", [&](DrawHandle* h) { return api.DWSetOffsetEnd(h, 1, 1); }},
      {"SplitScreen", [&](DrawHandle* h) { return api.SplitScreen(h, 1); }},
      {"SetDisplayCB", [&](DrawHandle* h) { return api.DWSetDisplayCB(h, nullptr, nullptr); }},
      {"SetDecCB", [&](DrawHandle* h) { return api.DWSetDecCB(h, &value, nullptr); }},
      {"InitDxva2Device", [&](DrawHandle* h) { return api.InitDxva2Device(h, &device); }},
      {"Dxva2RetrieveData", [&](DrawHandle* h) { return api.Dxva2RetrieveData(h, 0, nullptr); }},
  };
  // Looks like a handle (the right magic first), but the library never made it.
  alignas(8) std::int32_t foreign[4] = {0x12344321, 0, 0, 0};
  DrawHandle* closed = nullptr;
  ASSERT_EQ(api.DWOpenDraw(&closed), 0);
  ASSERT_EQ(api.DWCloseDraw(closed), 0);
  for (DrawHandle* h : {static_cast<DrawHandle*>(nullptr), reinterpret_cast<DrawHandle*>(foreign), closed}) {
    for (const Call& c : calls) EXPECT_EQ(c.call(h), 1) << c.name;
    // Kept out of the list because a refusal answers 0 here, the same as for a fallback handle.
    EXPECT_EQ(api.IsDrawD3D(h), 0);
  }
  EXPECT_EQ(api.DWOpenDraw(nullptr), 1);
  EXPECT_EQ(api.UnInitialize(), 1);

  // An open handle: the two outside-surface calls have nothing to give; on the other displayer they are
  // operations it does not have, which do nothing.
  Handle open(api);
  EXPECT_EQ(api.InitDxva2Device(open.get(), &device), 0x2004);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(api.Dxva2RetrieveData(open.get(), 0, nullptr), 0x2004);
  api.SetDdrawMode(1);
  Handle fallback(api);
  ASSERT_EQ(api.IsDrawD3D(fallback.get()), 0);
  // A known address, so that the checks can see that the call leaves it alone although it answers
  // 0.
  device = &value;
  EXPECT_EQ(api.InitDxva2Device(fallback.get(), &device), 0);
  EXPECT_EQ(device, &value);
  EXPECT_EQ(api.Dxva2RetrieveData(fallback.get(), 0, nullptr), 0);
}

// The order matters: the refused sizes come first and must leave IsSupport at 1, then a draw
// without a successful set-up lowers it to 0, and the same handle must still work afterwards.
TEST(DrawHandles, Direct3DResultCodes) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  const Yv12Frame frame(64, 48);
  Target target(64, 48);
  Handle h(api);
  ASSERT_EQ(api.IsDrawD3D(h.get()), 1);
  api.DWSetHwnd(h.get(), target.get());
  EXPECT_EQ(api.DWInitDraw(h.get(), 16, 16, 0), 1);
  EXPECT_EQ(api.DWInitDraw(h.get(), 0, 48, 0), 1);
  EXPECT_EQ(api.DWInitDraw(h.get(), -64, 48, 0), 1);
  EXPECT_EQ(api.DWInitDraw(h.get(), 100000, 48, 0), 0x2004);
  EXPECT_EQ(api.IsSupport(), 1);
  EXPECT_EQ(h.Draw(frame), 0x2001);  // never initialised
  EXPECT_EQ(api.IsSupport(), 0);
  EXPECT_EQ(api.DWInitDraw(h.get(), 64, 48, 0), 0);
  EXPECT_EQ(api.DWInitDraw(h.get(), 64, 48, 0), 0);
  EXPECT_EQ(h.Draw(frame), 0);
  EXPECT_EQ(api.DWDrawYUV420(h.get(), nullptr, 64, frame.u.data(), frame.v.data(), 32, 0, 0, 0), 1);
  // A stride of 63 is shorter than the 64 pixels of a row and is refused like a null plane.
  EXPECT_EQ(api.DWDrawYUV420(h.get(), frame.y.data(), 63, frame.u.data(), frame.v.data(), 32, 0, 0, 0), 1);
  EXPECT_EQ(api.DWFreeDraw(h.get()), 0);  // no effect here
  EXPECT_EQ(h.Draw(frame), 0);
}

// The displayer is chosen when a handle is opened. After the failure the first handle stays on
// Direct3D and recovers, and only the one opened later gets the fallback.
TEST(DrawHandles, AFailedPresentMarksLaterHandlesOnly) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  const Yv12Frame frame(64, 48);
  Target target(64, 48);
  Handle first(api);
  api.DWSetHwnd(first.get(), target.get());
  api.DWInitDraw(first.get(), 64, 48, 0);
  target.SetPresentResult(5);
  EXPECT_EQ(first.Draw(frame), 0x2FFF);
  EXPECT_EQ(api.IsSupport(), 0);
  EXPECT_EQ(api.IsDrawD3D(first.get()), 1);
  Handle later(api);
  EXPECT_EQ(api.IsDrawD3D(later.get()), 0);
  target.SetPresentResult(0);
  EXPECT_EQ(first.Draw(frame), 0);

  api.DWSetHwnd(later.get(), target.get());
  api.DWInitDraw(later.get(), 64, 48, 0);
  target.SetPresentResult(1);
  EXPECT_EQ(later.Draw(frame), -3);
}

TEST(DrawHandles, AnOversizedTargetFailsOnlyThatDraw) {
  for (const auto& [w, h] : {std::pair{16385, 8}, std::pair{8, 16385}}) {
    PrivateLibrary lib;
    const Api& api = lib.api;
    const Yv12Frame frame(64, 48);
    Target target(w, h);
    Handle first(api);
    api.DWSetHwnd(first.get(), target.get());
    api.DWInitDraw(first.get(), 64, 48, 0);
    EXPECT_EQ(first.Draw(frame), 0x2FFF) << w << "x" << h;
    // The draw's code is the same as for a failed present, but here Direct3D stays available to
    // later handles.
    EXPECT_EQ(api.IsSupport(), 1);
    Handle later(api);
    EXPECT_EQ(api.IsDrawD3D(later.get()), 1);
    target.Resize(64, 48);
    EXPECT_EQ(first.Draw(frame), 0);
  }
}

TEST(DrawHandles, FallbackResultCodes) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  api.SetDdrawMode(1);
  const Yv12Frame frame(64, 48, 200);
  Target target(64, 48);
  Handle h(api);
  ASSERT_EQ(api.IsDrawD3D(h.get()), 0);
  api.DWSetHwnd(h.get(), target.get());
  EXPECT_EQ(h.Draw(frame), -1);
  EXPECT_EQ(api.DWInitDraw(h.get(), 64, 48, 1), 0);  // forced GDI
  EXPECT_EQ(h.Draw(frame), 0);
  EXPECT_EQ(target.Pictures(), 1);
  // Here the call really drops the set-up, unlike on a Direct3D handle: draws answer -1 until the
  // next DWInitDraw.
  EXPECT_EQ(api.DWFreeDraw(h.get()), 0);
  EXPECT_EQ(h.Draw(frame), -1);
  EXPECT_EQ(h.Draw(frame), -1);
  EXPECT_EQ(api.DWInitDraw(h.get(), 64, 48, 0), 0);
  EXPECT_EQ(h.Draw(frame), 0);
  // A size no surface can be made for falls back like any failed set-up: the answer is 0, and frames
  // wait for a size they can be drawn at.
  for (const auto& [w, h2] : {std::pair{0, 0}, std::pair{0, 48}, std::pair{-64, 48}, std::pair{64, -1},
                              std::pair{16385, 48}, std::pair{64, 16385}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h2));
    EXPECT_EQ(api.DWInitDraw(h.get(), w, h2, 0), 0);
    EXPECT_EQ(h.Draw(frame), -1);
  }
  EXPECT_EQ(api.DWInitDraw(h.get(), 64, 48, 0), 0);
  EXPECT_EQ(h.Draw(frame), 0);

  // Drawing disabled, then into the right half of the target only.
  EXPECT_EQ(api.DWSetHwndEx(h.get(), target.get(), nullptr, 0), 0);
  EXPECT_EQ(h.Draw(frame), -1);
  const RECT right{32, 0, 64, 48};
  EXPECT_EQ(api.DWSetHwndEx(h.get(), target.get(), &right, 1), 0);
  EXPECT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  // The last successful draw filled the whole target, so the part outside the rectangle must be
  // painted black and not just left.
  EXPECT_LT(target.Luma(10, 20), 3);
  EXPECT_GT(target.Luma(50, 20), 200);
  EXPECT_EQ(api.DWAdjustedWnd(h.get()), 0);  // back to the whole target
  EXPECT_EQ(h.Draw(frame), 0);
  ASSERT_TRUE(target.Grab());
  EXPECT_GT(target.Luma(10, 20), 200);
}

TEST(DrawHandles, CropTable) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  api.SetDdrawMode(1);
  const Yv12Frame frame = Quadrants(320, 240);
  Target target(320, 240);
  Handle h(api);
  api.DWSetHwnd(h.get(), target.get());
  api.DWInitDraw(h.get(), 320, 240, 0);
  struct Row {
    bool null;
    RECT rect;
    int flags;
    int shown;  // the quadrant that fills the target, -1: the whole frame
  };
  // A crop counts only if it is in order, not negative, and ends before the frame's size: 319 and
  // 239 are taken, 320 or 240 give the whole frame. It is in source pixels, so mirroring or
  // turning still shows quadrant 0.
  const Row rows[] = {
      {false, {0, 0, 160, 120}, 0, 0},      {false, {160, 120, 319, 239}, 0, 3},
      {false, {0, 0, 160, 120}, 0x01, 0},   {false, {0, 0, 160, 120}, 0x04, 0},
      {false, {0, 0, 320, 120}, 0, -1},     {false, {0, 0, 160, 240}, 0, -1},
      {false, {160, 0, 0, 120}, 0, -1},     {false, {0, 120, 160, 0}, 0, -1},
      {false, {-2, 0, 160, 120}, 0, -1},    {true, {}, 0, -1},
  };
  for (const Row& r : rows) {
    // Removes the crop of the row before, so a refused rectangle is judged against the whole
    // frame.
    api.DWSetPlayRect(h.get(), nullptr);
    api.DWSetMirrorMode(h.get(), r.flags);
    EXPECT_EQ(api.DWSetPlayRect(h.get(), r.null ? nullptr : &r.rect), 0);
    ASSERT_EQ(h.Draw(frame), 0);
    ASSERT_TRUE(target.Grab());
    const auto where = [&] { return ::testing::Message() << r.rect.left << "," << r.rect.top << "," << r.rect.right << "," << r.rect.bottom << " flags " << r.flags; };
    if (r.shown >= 0) {
      for (int y : {20, 120, 220})
        for (int x : {20, 160, 300}) ASSERT_TRUE(Near(target.At(x, y), Bgr(kQuadrant[r.shown]), 3)) << where();
    } else {
      for (int q = 0; q < 4; ++q)
        EXPECT_TRUE(Near(target.At(80 + 160 * (q % 2), 60 + 120 * (q / 2)), Bgr(kQuadrant[q]), 3)) << where();
    }
  }
}

struct DecodeCall {
  int calls = 0;
  std::vector<std::uint8_t> bits;
  int bytes = 0, width = 0, height = 0, timeMs = 0, mode = 0;
};
// Copies the bytes, so the test can compare them after the draw has returned.
void CALLBACK OnDecode(void* bits, int bytes, int width, int height, int timeMs, int mode, void* user) {
  auto* d = static_cast<DecodeCall*>(user);
  ++d->calls;
  const auto* p = static_cast<const std::uint8_t*>(bits);
  d->bits.assign(p, p + bytes);
  d->bytes = bytes;
  d->width = width;
  d->height = height;
  d->timeMs = timeMs;
  d->mode = mode;
}

TEST(DrawHandles, DecodeCallbackSeesEachSurfaceMode) {
  Yv12Frame frame(64, 48, 200, 90, 240);
  frame.Y(1, 0) = 77;
  struct Row {
    const char* ini;
    int forceGdi;
    int reported;  // 0: not called
  };
  // Mode 3 is reported both without a setting and with SurfaceMode=1, although the data differ: 64
  // x 48 = 3072 bytes of luma in the first case, 64 x 2 x 48 = 6144 packed bytes in the second.
  // The checks therefore go by the ini text.
  const Row rows[] = {
      {"", 0, 3}, {"[DirectDraw]\nSurfaceMode=1\n", 0, 3}, {"[DirectDraw]\nSurfaceMode=2\n", 0, 2}, {"", 1, 0}};
  for (const Row& r : rows) {
    PrivateLibrary lib(r.ini);
    const Api& api = lib.api;
    // The row's ini text is to be in force when the handle is opened, so this comes first.
    api.Initialize();
    api.SetDdrawMode(1);
    Target target(32, 24);
    Handle h(api);
    api.DWSetHwnd(h.get(), target.get());
    api.DWInitDraw(h.get(), 64, 48, r.forceGdi);
    DecodeCall seen;
    api.DWSetDecCB(h.get(), nullptr, &OnDecode);  // no user value: never called
    ASSERT_EQ(h.Draw(frame), 0);
    EXPECT_EQ(seen.calls, 0);
    api.DWSetDecCB(h.get(), &seen, &OnDecode);
    // The callback gets the time divided by 1000 with the rest dropped: 7000000123 becomes
    // 7000000, which fits an int where the first value does not.
    ASSERT_EQ(h.Draw(frame, 7'000'000'123), 0);
    if (!r.reported) {
      EXPECT_EQ(seen.calls, 0) << r.ini;
      continue;
    }
    ASSERT_EQ(seen.calls, 1) << r.ini;
    EXPECT_EQ(seen.mode, r.reported) << r.ini;
    EXPECT_EQ(std::tie(seen.width, seen.height, seen.timeMs), std::make_tuple(64, 48, 7'000'000));
    if (std::strstr(r.ini, "=1")) {
      EXPECT_EQ(seen.bytes, 64 * 2 * 48);
      // Packed as U, Y, V, Y: one chroma pair for two pixels with luma 200 and 77.
      EXPECT_EQ(std::vector<int>(seen.bits.begin(), seen.bits.begin() + 4), (std::vector<int>{90, 200, 240, 77}));
    } else if (std::strstr(r.ini, "=2")) {
      std::vector<std::uint16_t> want(64 * 48);
      Yv12ToRgb565(frame.View(), 64, 48, want.data(), 64);
      ASSERT_EQ(seen.bytes, 64 * 2 * 48);
      EXPECT_EQ(std::memcmp(seen.bits.data(), want.data(), seen.bytes), 0);
    } else {
      EXPECT_EQ(seen.bytes, 64 * 48);
      EXPECT_EQ(std::vector<std::uint8_t>(seen.bits.begin(), seen.bits.end()), frame.y);
    }
  }
}

// The ninth value packs the size of the drawing surface into one int: 320 x 240 becomes 3200240.
struct DisplayCall {
  int calls = 0;
  int args[9] = {};
};
void CALLBACK OnDisplay(int index, HDC dc, int frameWidth, int frameHeight, int timeLow, int timeHigh,
                        int windowWidth, int windowHeight, int flags, void* user) {
  auto* d = static_cast<DisplayCall*>(user);
  ++d->calls;
  const int args[9] = {index, frameWidth, frameHeight, timeLow, timeHigh, windowWidth, windowHeight, flags,
                       dc->width * 10000 + dc->height};
  std::copy(args, args + 9, d->args);
  // A red square at (10, 10) in frame pixels.
  for (int y = 10; y < 30; ++y)
    for (int x = 10; x < 30; ++x) {
      std::uint8_t* p = dc->pixels + std::ptrdiff_t(y) * dc->stride + x * 4;
      p[0] = 0, p[1] = 0, p[2] = 255;
    }
}

TEST(DrawHandles, DisplayCallbackOncePerFrameAndItsDrawingIsShown) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  api.SetDdrawMode(1);
  const Yv12Frame frame(320, 240);
  Target target(640, 480);
  Handle h(api);
  api.DWSetHwnd(h.get(), target.get());
  api.DWInitDraw(h.get(), 320, 240, 0);
  api.DWSetIndex(h.get(), 7);
  api.DWSetMirrorMode(h.get(), 0x01);
  DisplayCall seen;
  EXPECT_EQ(api.DWSetDisplayCB(h.get(), &seen, &OnDisplay), 0);
  // The 64-bit time is split in two for the callback: the low half is 1000 and the high half 2.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h.Draw(frame, (std::int64_t(2) << 32) | 1000), 0);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(std::vector<int>(seen.args, seen.args + 9),
            (std::vector<int>{7, 320, 240, 1000, 2, 640, 480, 0x01, 320 * 10000 + 240}));
  ASSERT_TRUE(target.Grab());
  // The square covers 10 to 29 in frame pixels and so 20 to 59 on the target. The frame is
  // mirrored, but the square is not: mirrored, it would lie at columns 580 to 619.
  EXPECT_TRUE(Near(target.At(40, 40), {0, 0, 255}, 8));
  EXPECT_LT(target.Luma(100, 100), 3);
  // A Direct3D handle takes the setting and never calls it.
  PrivateLibrary d3d;
  Handle other(d3d.api);
  EXPECT_EQ(d3d.api.DWSetDisplayCB(other.get(), &seen, &OnDisplay), 0);
}

// The callbacks run inside the draw that is still using the handle, so a close from there answers
// 1 and the draw finishes normally.
TEST(DrawHandles, CloseFromItsOwnCallbacksIsRefused) {
  PrivateLibrary lib;
  const Api& api = lib.api;
  api.SetDdrawMode(1);
  const Yv12Frame frame(64, 48);
  Target target(64, 48);
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "display callback" : "decode callback");
    DrawHandle* h = nullptr;
    ASSERT_EQ(api.DWOpenDraw(&h), 0);
    api.DWSetHwnd(h, target.get());
    api.DWInitDraw(h, 64, 48, 0);
    CloseAttempt attempt{&api, h};
    if (display)
      api.DWSetDisplayCB(h, &attempt, &CloseAttempt::FromDisplay);
    else
      api.DWSetDecCB(h, &attempt, &CloseAttempt::FromDecode);
    ASSERT_EQ(api.DWDrawYUV420(h, frame.y.data(), 64, frame.u.data(), frame.v.data(), 32, 0, 0, 0), 0);
    EXPECT_EQ(attempt.calls, 1);
    EXPECT_EQ(attempt.result, 1);
    // The handle is still open and closes normally outside the callback.
    EXPECT_EQ(api.DWSetOSDText(h, 0, "x", 0, 0, 0, 0), 0);
    EXPECT_EQ(api.DWCloseDraw(h), 0);
  }
}

TEST(Initialize, SettingsFileTable) {
  struct Row {
    const char* ini;
    int support;
  };
  // Without a setting Direct3D counts as present. The upper half of the version must reach 9;
  // halves 4 and 5 are accepted like 9, halves 4 and 4 refused like 8. SoftwareOnly=1 or
  // OSVersion=501 rules Direct3D out even with version 9.
  const Row rows[] = {
      {"", 1},
      {"[DirectX]\nInstalledVersion=0000000900000000\n[Direct3D]\nSoftwareOnly=1\n", 0},
      {"[DirectX]\nInstalledVersion=0000000900000000\n[Direct3D]\nSoftwareOnly=0\n", 1},
      {"[DirectX]\nInstalledVersion=0000000900000000\n", 1},
      {"[DirectX]\nInstalledVersion=0000000800000000\n", 0},
      {"[DirectX]\nInstalledVersion=0000000400000005\n", 1},  // folds to 9
      {"[DirectX]\nInstalledVersion=0000000400000004\n", 0},
      {"[DirectX]\nInstalledVersion=00000009\n", 1},  // unreadable: Direct3D stays usable
      {"[DirectX]\nInstalledVersion=zz00000900000000\n", 1},
      {"[System]\nOSVersion=501\n[DirectX]\nInstalledVersion=0000000900000000\n", 0},
      {"[System]\nOSVersion=601\n", 1},
  };
  for (const Row& r : rows) {
    PrivateLibrary lib(r.ini);
    const Api& api = lib.api;
    EXPECT_EQ(api.Initialize(), 0);
    EXPECT_EQ(api.IsSupport(), r.support) << r.ini;
    Handle h(api);
    EXPECT_EQ(api.IsDrawD3D(h.get()), r.support) << r.ini;
  }
  PrivateLibrary lib;
  lib.api.SetDdrawMode(1);
  // Choosing the fallback by hand affects the displayer of new handles, not the answer about
  // support.
  EXPECT_EQ(lib.api.IsSupport(), 1);
  Handle h(lib.api);
  EXPECT_EQ(lib.api.IsDrawD3D(h.get()), 0);
}

}  // namespace
}  // namespace glimmet
