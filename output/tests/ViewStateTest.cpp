/*
 * Drives a ViewState through zooming, panning, mosaic boxes, colour and on-screen text, then
 * checks the rectangle helpers LetterboxRect and CropInShown. The view is addressed on a 1000 by
 * 1000 grid whatever the picture size, and flags decide how a point on screen maps back to the
 * picture. Calls build on the state left by earlier ones, so their order within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "Canvas.h"
#include "DirectDraw.h"
#include "ViewState.h"

namespace glimmet {
namespace {

TEST(ViewState, ZoomTable) {
  // At factor 2 the window spans 1000 / 2 = 500 units, so centring it on 500 puts its left edge at
  // 250. A factor of 200 gives the same result as 2, while 150 is stored as it is.
  struct Row {
    int flags, x, y, factor;
    int wantFactor, wantLeft, wantTop;
  };
  const Row rows[] = {
      {0, 500, 500, 200, 2, 250, 250},
      {0, 500, 500, 2, 2, 250, 250},
      {0, 0, 0, 150, 150, 0, 0},
      {0, 1000, 1000, 4, 4, 750, 750},              // clamped to the limit
      {kMirrorLeftRight, 100, 500, 2, 2, 500, 250},  // the point is taken on the mirrored view
      {0, 500, 500, 9, 1, 0, 0},                    // no zoom factor: nothing changes
      {0, 500, 500, 100, 1, 0, 0},
      {0, 500, 500, 850, 1, 0, 0},
      {0, 500, 500, 0, 1, 0, 0},
  };
  for (const Row& r : rows) {
    ViewState v;
    v.flags = r.flags;
    // The result is 0 for the unsupported factors too, so only the fields show whether anything
    // changed.
    EXPECT_EQ(v.SetZoom(r.x, r.y, r.factor), 0);
    EXPECT_EQ(std::tie(v.zoomFactor, v.zoomLeft, v.zoomTop), std::tie(r.wantFactor, r.wantLeft, r.wantTop))
        << r.x << "," << r.y << " factor " << r.factor;
  }
}

TEST(ViewState, ZoomSequences) {
  ViewState v;
  v.SetZoom(500, 500, 2);
  v.SetZoom(0, 0, 1);  // off
  EXPECT_EQ(std::tie(v.zoomFactor, v.zoomLeft, v.zoomTop), std::make_tuple(1, 0, 0));
  v.SetZoom(500, 500, 8);
  const int left = v.zoomLeft;
  // The point differs from the first zoom's, so a recomputed window would have moved zoomLeft.
  v.SetZoom(0, 0, 800);  // already at 8: ignored
  EXPECT_EQ(v.zoomLeft, left);
  // Zooming into a zoomed picture maps the point through the current zoom.
  ViewState w;
  w.SetZoom(0, 0, 2);
  w.SetZoom(1000, 1000, 4);
  // At factor 2 from the corner, point 1000 is picture position 0 + 1000 / 2 = 500. The new window
  // is 250 wide, and 500 - 125 = 375.
  EXPECT_EQ(std::tie(w.zoomLeft, w.zoomTop), std::make_tuple(375, 375));
}

TEST(ViewState, PanDrag) {
  ViewState v;
  EXPECT_EQ(v.SetOffsetStart(1, 500, 500), 1);  // not zoomed
  EXPECT_FALSE(v.panActive);
  v.SetZoom(500, 500, 2);
  EXPECT_EQ(v.SetOffsetStart(1, 500, 500), 0);
  EXPECT_TRUE(v.panActive);
  v.SetOffsetEnd(600, 500);
  EXPECT_EQ(v.SetOffsetStart(0, 600, 500), 0);
  // The drag covers 100 screen units, which is 50 picture units at factor 2. The picture follows
  // the pointer, so the window moves the other way: 250 - 50 = 200.
  EXPECT_EQ(std::tie(v.zoomLeft, v.zoomTop), std::make_tuple(200, 250));
  // A second release does not move the picture again.
  v.SetOffsetStart(0, 600, 500);
  EXPECT_EQ(v.zoomLeft, 200);
  // Dragging far to the right stops at the left edge.
  v.SetOffsetStart(1, 0, 500);
  v.SetOffsetEnd(1000, 500);
  v.SetOffsetStart(0, 1000, 500);
  // The drag asks for 200 - 1000 / 2 = -300, which is held at 0.
  EXPECT_EQ(v.zoomLeft, 0);
}

TEST(ViewState, MosaicsAreNormalisedPickedAndDeleted) {
  ViewState v;
  v.flags = kMirrorLeftRight;
  EXPECT_EQ(v.SetMosaics(100, 100, 300, 300), 0);
  // Mirroring turns x into 1000 - x, so 100 and 300 become 900 and 700. The corners must then be
  // swapped to keep left below right.
  EXPECT_EQ(std::tie(v.pending.left, v.pending.top, v.pending.right, v.pending.bottom),
            std::make_tuple(700, 100, 900, 300));
  v.UpdateMosaics(1);
  ASSERT_EQ(v.mosaics.size(), 1u);
  EXPECT_FALSE(v.pendingValid);

  v.flags = kRotate90;
  EXPECT_EQ(v.SetMosaics(100, 100, 300, 300), 0);
  EXPECT_TRUE(v.pending.left < v.pending.right && v.pending.top < v.pending.bottom);
  v.flags = 0;
  EXPECT_EQ(v.SetMosaics(300, 100, 100, 300), 1);  // corners given the wrong way round
  EXPECT_EQ(v.SetMosaics(100, 100, 100, 300), 1);
  v.UpdateMosaics(1);  // an invalid pending mosaic is not committed
  EXPECT_EQ(v.mosaics.size(), 1u);

  EXPECT_EQ(v.SetRClickPt(500, 500), 1);
  // The box kept from the mirrored view covers 700 to 900 by 100 to 300, so this click hits it and
  // the one at 500, 500 misses. UpdateMosaics(0) then removes the picked box.
  EXPECT_EQ(v.SetRClickPt(800, 200), 0);
  v.UpdateMosaics(0);
  EXPECT_TRUE(v.mosaics.empty());
  v.UpdateMosaics(0);  // nothing picked any more
}

TEST(ViewState, ColourAndText) {
  ViewState v;
  v.SetColor(300, -300, 20, 400, false);
  EXPECT_EQ(std::tie(v.brightness, v.contrast, v.saturation, v.hue), std::make_tuple(255, -255, 20, 360));
  v.SetColor(1, 2, 3, -4, false);
  EXPECT_EQ(v.hue, 0);
  // With the last argument true the four values are ignored and the colours go back to 0.
  v.SetColor(5, 5, 5, 5, true);
  EXPECT_EQ(std::tie(v.brightness, v.contrast, v.saturation, v.hue), std::make_tuple(0, 0, 0, 0));

  v.SetText(6, "ignored", 0, 0, 0, 0);
  v.SetText(-1, "ignored", 0, 0, 0, 0);
  for (const OsdLine& l : v.text) EXPECT_TRUE(l.text.empty());
  // Index 5 is the last line accepted, and its text is cut to 511 bytes.
  v.SetText(5, std::string(600, 'a').c_str(), 1, 2, 1, 0xFF);
  EXPECT_EQ(v.text[5].text.size(), 511u);
  // A two-byte character across the limit is dropped whole.
  const std::string accented = std::string(510, 'a') + "\xC3\xA9" + "b";
  v.SetText(0, accented.c_str(), 0, 0, 0, 0);
  EXPECT_EQ(v.text[0].text, std::string(510, 'a'));
  v.SetText(0, nullptr, 0, 0, 0, 0);
  EXPECT_TRUE(v.text[0].text.empty());
}

TEST(Geometry, LetterboxAndCrop) {
  auto eq = [](PixelRect r, PixelRect w) {
    return std::tie(r.left, r.top, r.right, r.bottom) == std::tie(w.left, w.top, w.right, w.bottom);
  };
  // A 4:3 picture 360 high is 480 wide, leaving (640 - 480) / 2 = 80 on either side.
  EXPECT_TRUE(eq(LetterboxRect(640, 360, 320, 240, 0, true), {80, 0, 560, 360}));
  EXPECT_TRUE(eq(LetterboxRect(640, 360, 320, 240, 0, false), {0, 0, 640, 360}));
  EXPECT_TRUE(eq(LetterboxRect(300, 400, 320, 240, 0, true), {0, 87, 300, 313}));
  // The quarter turn makes the picture 3:4, so 360 high gives 270 wide, from 185 to 455.
  EXPECT_TRUE(eq(LetterboxRect(640, 360, 320, 240, kRotate90, true), {185, 0, 455, 360}));
  EXPECT_TRUE(eq(LetterboxRect(640, 480, 320, 240, 0, true), {0, 0, 640, 480}));

  const PixelRect zoom{0, 0, 320, 240};
  const PixelRect crop{0, 0, 160, 120};  // the top-left quarter
  EXPECT_TRUE(eq(CropInShown(crop, zoom, 0), {0, 0, 160, 120}));
  EXPECT_TRUE(eq(CropInShown(crop, zoom, kMirrorLeftRight), {160, 0, 320, 120}));
  EXPECT_TRUE(eq(CropInShown(crop, zoom, kFlipTopBottom), {0, 120, 160, 240}));
  EXPECT_TRUE(eq(CropInShown(crop, zoom, kRotate180), {160, 120, 320, 240}));
  // A clockwise quarter turn carries the top-left quarter to the top right. The expected box is
  // still measured in the 320 by 240 area.
  EXPECT_TRUE(eq(CropInShown(crop, zoom, kRotate90), {160, 0, 320, 120}));
  EXPECT_TRUE(eq(CropInShown(crop, zoom, kRotate270), {0, 120, 160, 240}));
  EXPECT_TRUE(CropInShown({300, 200, 310, 210}, {0, 0, 100, 100}, 0).Empty());
}

}  // namespace
}  // namespace glimmet
