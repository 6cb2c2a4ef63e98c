// Independent readers accept the files we write.
#include "Fixtures.h"

using namespace lumbra_test;

// One 17x13 picture goes through the three writers, first opaque and then with alpha, and the
// saved files are handed to identify, djpeg and pngcheck. For identify and djpeg, text on the
// error stream fails the test too, even when the exit status is 0.
TEST(LumbraTools, SavedFilesAreReadByOtherTools) {
  const std::string identify = Tool("OSTREL_IDENTIFY"), djpeg = Tool("OSTREL_DJPEG"),
                    pngcheck = Tool("OSTREL_PNGCHECK");
  ASSERT_FALSE(identify.empty() || djpeg.empty() || pngcheck.empty()) << "identify, djpeg and pngcheck are needed";
  ScratchDir dir;
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "opaque");
    CLumbra img;
    MakeImage(img, 17, 13, alpha ? PixelFn(Translucent) : PixelFn(Opaque), alpha);
    const std::string jpg = dir.File("t.jpg"), bmp = dir.File("t.bmp"), png = dir.File("t.png");
    ASSERT_EQ(img.SaveToJPGFileA(jpg.c_str()), 1);
    ASSERT_EQ(img.SaveToBMPFileA(bmp.c_str()), 1);
    ASSERT_EQ(img.SaveToPNGFileA(png.c_str()), 1);

    for (const std::string& file : {jpg, bmp, png}) {
      const ToolResult r = RunTool(identify, {"-format", "%w %h %[channels]\n", file});
      EXPECT_EQ(r.status, 0) << file << ": " << r.err;
      EXPECT_EQ(r.out.rfind("17 13 ", 0), 0u) << r.out;
      // Width and height print as digits, so an "a" can only come from the channel names, as in
      // "srgba". JPEG stores no alpha, so its answer must lack the letter in both passes.
      EXPECT_EQ(r.out.find("a") != std::string::npos, alpha && file != jpg) << file << ": " << r.out;
      EXPECT_EQ(r.err, "");
    }
    const ToolResult j = RunTool(djpeg, {"-pnm", jpg});
    EXPECT_EQ(j.status, 0) << j.err;
    // P6 is the binary colour kind of PNM; a JPEG saved as grey would come out of djpeg as P5.
    EXPECT_EQ(j.out.rfind("P6\n17 13\n255\n", 0), 0u);
    EXPECT_EQ(j.err, "");
    const ToolResult p = RunTool(pngcheck, {"-v", png});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find(alpha ? "RGB+alpha" : "RGB"), std::string::npos) << p.out;
  }
}
