// Loading, saving and copying pictures.
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "Fixtures.h"
#include "testsupport/FileTraps.h"

using namespace lumbra_test;

namespace {

// The size is checked first because At does no bounds check. A failed ASSERT leaves this helper
// but not the test that called it.
void ExpectPixels(const LumbraImage& img, int w, int h, const PixelFn& px) {
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(At(img, x, y), px(x, y)) << "at " << x << "," << y;
}

// Each call writes to the same name, so the bytes are read back before the next save replaces
// them. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::vector<std::uint8_t> SavedBytes(CLumbra& img, int type, const ScratchDir& dir) {
  const std::string path = dir.File("saved");
  EXPECT_EQ(img.SaveToFileA(type, path.c_str()), 1);
  return ReadFile(path);
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> v, std::size_t keep) {
  v.resize(keep);
  return v;
}

}  // namespace

TEST(LumbraLoad, MissingOrDamagedDataLoadsWithoutPicture) {
  ScratchDir dir;
  CLumbra good;
  MakeImage(good, 17, 13, Opaque);
  const auto png = SavedBytes(good, LUMBRA_FORMAT_PNG, dir);
  const auto jpeg = SavedBytes(good, LUMBRA_FORMAT_JPEG, dir);
  // The header promises 900 million pixels, 3.6 GB at four bytes each, while the file holds 16.
  auto hugeBmp = MakeBmp(4, 4, 24, false, false, Opaque);
  Put(hugeBmp, 18, 30000, 4);
  Put(hugeBmp, 22, 30000, 4);
  // The depth becomes 8 bits but the pixel offset stays 54, right behind the headers, which leaves
  // no room for a palette.
  auto paletteBmp = MakeBmp(4, 4, 24, false, false, Opaque);
  Put(paletteBmp, 28, 8, 2);
  // The red mask becomes twelve bits wide and overlaps the green mask 0x0000FF00.
  auto oddMasks = MakeBmp(4, 4, 32, false, true, Translucent);
  Put(oddMasks, 54, 0x00FFF000, 4);
  auto zeroWidth = MakeBmp(4, 4, 24, false, false, Opaque);
  Put(zeroWidth, 18, 0, 4);
  // Adding the 48 bytes of rows to this offset in 32 bits wraps round to 32, which would look like
  // a position inside the file.
  auto badOffset = MakeBmp(4, 4, 24, false, false, Opaque);
  Put(badOffset, 10, 0xFFFFFFF0u, 4);

  // The cut sizes are chosen by structure: 30 bytes end inside the BMP header, 54 + 52 * 12 drops
  // the last of 13 rows, and 8 bytes are the PNG signature alone.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not a picture", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"bmp header only", Cut(MakeBmp(17, 13, 24, false, false, Opaque), 30)},
      {"bmp rows cut", Cut(MakeBmp(17, 13, 24, false, false, Opaque), 54 + 52 * 12)},
      {"bmp claims 30000x30000", hugeBmp},
      {"bmp 8-bit without a palette", paletteBmp},
      {"bmp 12-bit mask", oddMasks},
      {"bmp zero width", zeroWidth},
      {"bmp offset past end", badOffset},
      {"png cut", Cut(png, png.size() / 2)},
      {"png signature only", Cut(png, 8)},
      {"jpeg cut", Cut(jpeg, jpeg.size() / 2)},
      {"jpeg markers only", Cut(jpeg, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLumbra img;
    MakeImage(img, 2, 2, Opaque);  // a load replaces what was there
    // The load reports 1 even when nothing could be decoded; HasPic is what tells whether there is
    // a picture.
    EXPECT_EQ(Load(img, c.bytes), true);
    EXPECT_EQ(img.HasPic(), 0);
    EXPECT_EQ(img.GetWidth(), 0u);
    EXPECT_EQ(img.GetType(), LUMBRA_IMAGE_TYPE_UNKNOWN);
    EXPECT_EQ(img.SaveToPNGFileA(dir.File("never.png").c_str()), 0);
  }

  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The empty name gives the folder itself. Nobody writes to the FIFO, so a load that opened it in
  // blocking mode would hang here.
  for (const std::string& path : {dir.File("missing.png"), dir.File(""), fifo}) {
    SCOPED_TRACE(path);
    CLumbra img;
    EXPECT_EQ(img.LoadFileA(path.c_str()), 1);
    EXPECT_EQ(img.HasPic(), 0);
    EXPECT_EQ(img.LoadFileW(std::u16string(path.begin(), path.end()).c_str()), 1);
    EXPECT_EQ(img.HasPic(), 0);
  }
  CLumbra img;
  EXPECT_EQ(img.LoadFileA(nullptr), 1);
  EXPECT_EQ(img.LoadBuf(nullptr, 10, 0), 1);
  EXPECT_EQ(img.HasPic(), 0);
}

TEST(LumbraLoad, BmpInEitherRowOrderAndDepth) {
  const struct {
    int bits;
    bool topDown, masks, alpha;
  } cases[] = {
      {24, false, false, false}, {24, true, false, false}, {32, false, false, false},
      {32, true, false, false},  {32, false, true, true},  {32, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, top-down " << c.topDown << ", masks " << c.masks);
    CLumbra img;
    // MakeBmp puts 0x5A in the fourth byte of a 32-bit file without masks, while Opaque expects
    // 255, so that byte must not be taken for alpha.
    const PixelFn px = c.alpha ? PixelFn(Translucent) : PixelFn(Opaque);
    ASSERT_TRUE(Load(img, MakeBmp(17, 13, c.bits, c.topDown, c.masks, px)));
    ASSERT_EQ(img.HasPic(), 1);
    EXPECT_EQ(img.GetType(), LUMBRA_IMAGE_TYPE_BITMAP);
    EXPECT_EQ(img.GetImage()->hasAlpha, c.alpha);
    ExpectPixels(*img.GetImage(), 17, 13, px);
  }
}

TEST(LumbraSave, BmpAndPngRoundTripExactly) {
  ScratchDir dir;
  for (bool alpha : {false, true}) {
    // Translucent's alpha starts at 20, reaches 254 where x + y is 26 and then wraps to 7 and 16.
    // No pixel is fully clear or fully opaque, so a lost or altered alpha is noticed.
    const PixelFn px = alpha ? PixelFn(Translucent) : PixelFn(Opaque);
    CLumbra src;
    MakeImage(src, 17, 13, px, alpha);
    for (int type : {LUMBRA_FORMAT_BMP, LUMBRA_FORMAT_PNG}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", alpha " << alpha);
      // The name has no extension and serves both formats, so the loader has to tell them apart by
      // content.
      const std::string path = dir.File("rt");
      ASSERT_EQ(src.SaveToFileA(type, path.c_str()), 1);
      CLumbra back;
      ASSERT_EQ(back.LoadFileA(path.c_str()), 1);
      EXPECT_EQ(back.GetImage()->hasAlpha, alpha);
      ExpectPixels(*back.GetImage(), 17, 13, px);
    }
  }
  // An opaque picture is a 24-bit bottom-up BMP with rows padded to 4 bytes.
  CLumbra opaque;
  MakeImage(opaque, 17, 13, Opaque);
  const auto bmp = SavedBytes(opaque, LUMBRA_FORMAT_BMP, dir);
  // 14 + 40 bytes of headers, then 13 rows of 17 * 3 = 51 bytes padded to 52.
  ASSERT_EQ(bmp.size(), 54u + 52u * 13u);
  EXPECT_EQ(bmp[28], 24);
  // A positive height marks bottom-up rows; a top-down file would store -13, whose low two bytes
  // read 65523.
  EXPECT_EQ(bmp[22] | bmp[23] << 8, 13);
  EXPECT_EQ(bmp[54 + 52 * 12], Opaque(0, 0).b);  // the last row in the file is the top one
}

TEST(LumbraSave, JpegKeepsASmoothPicture) {
  ScratchDir dir;
  // Over 64x48 blue runs from 40 to 229, green from 200 down to 106 and red from 90 to 200, so no
  // channel wraps and there are no hard edges for JPEG to blur.
  const PixelFn smooth = [](int x, int y) {
    return Bgra{std::uint8_t(40 + 3 * x), std::uint8_t(200 - 2 * y), std::uint8_t(90 + x + y), 255};
  };
  CLumbra src;
  MakeImage(src, 64, 48, smooth);
  const std::string path = dir.File("smooth.jpg");
  ASSERT_EQ(src.SaveToJPGFileA(path.c_str()), 1);
  CLumbra back;
  ASSERT_EQ(back.LoadFileA(path.c_str()), 1);
  ASSERT_EQ(back.GetWidth(), 64u);
  ASSERT_EQ(back.GetHeight(), 48u);
  double squared = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const Bgra a = smooth(x, y), b = At(*back.GetImage(), x, y);
      squared += std::pow(a.b - b.b, 2) + std::pow(a.g - b.g, 2) + std::pow(a.r - b.r, 2);
    }
  const double mse = squared / (64 * 48 * 3);
  // A mean squared error of about 6.5 gives 65025 / 6.5 = 10000, or 40 dB, the limit below. An
  // exact match would divide by zero, so 99 stands in for it.
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GE(psnr, 40.0);
}

TEST(LumbraSave, RefusesWhatItCannotWrite) {
  ScratchDir dir;
  CLumbra empty;
  EXPECT_EQ(empty.SaveToFileA(LUMBRA_FORMAT_PNG, dir.File("a.png").c_str()), 0);
  EXPECT_EQ(empty.SaveAndChangeSizeToFileA(LUMBRA_FORMAT_PNG, dir.File("a.png").c_str(), 5, 5), 0);
  CLumbra img;
  MakeImage(img, 17, 13, Opaque);
  // Neither 4 nor 0 is a format that can be written, and the refusal must come before a file is
  // created.
  EXPECT_EQ(img.SaveToFileA(4, dir.File("gif").c_str()), 0);
  EXPECT_EQ(img.SaveToFileA(0, dir.File("none").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("gif")));
  EXPECT_EQ(img.SaveToFileA(LUMBRA_FORMAT_PNG, dir.File("no/such/folder.png").c_str()), 0);
  EXPECT_EQ(img.SaveToFileA(LUMBRA_FORMAT_PNG, nullptr), 0);
  EXPECT_EQ(img.SaveToFileW(LUMBRA_FORMAT_PNG, nullptr), 0);
  // A full disk: failure, and the device is left in place.
  EXPECT_EQ(img.SaveToBMPFileA("/dev/full"), 0);
  // On Linux a write to this device fails for lack of space. A save that removed its partial
  // output by name would delete the device node when run with enough rights.
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  // A FIFO in the name's place is refused at once, not waited on until someone reads it.
  const std::string fifo = dir.File("fifo.bmp");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Starts at a value the save is not expected to return, so the 0 checked below shows that the
  // call finished.
  int saved = -1;
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(5), [&] { saved = img.SaveToBMPFileA(fifo.c_str()); }));
  EXPECT_EQ(saved, 0);
}

TEST(LumbraSave, ChangeSize) {
  ScratchDir dir;
  CLumbra img;
  MakeImage(img, 17, 13, Opaque);
  const std::string plain = dir.File("plain.jpg"), sized = dir.File("sized.jpg");
  ASSERT_EQ(img.SaveToJPGFileA(plain.c_str()), 1);
  // Zero for both sizes keeps the picture's own, and the identical bytes show that no resampling
  // took place.
  ASSERT_EQ(img.SaveAndChangeSizeToFileW(LUMBRA_FORMAT_JPEG, std::u16string(sized.begin(), sized.end()).c_str(), 0, 0), 1);
  EXPECT_EQ(ReadFile(plain), ReadFile(sized));

  const std::string big = dir.File("big.png");
  // Exactly twice 17x13, so target corner (33,25) belongs to source corner (16,12) and must keep
  // its colour unmixed.
  ASSERT_EQ(img.SaveAndChangeSizeToFileA(LUMBRA_FORMAT_PNG, big.c_str(), 34, 26), 1);
  CLumbra back;
  back.LoadFileA(big.c_str());
  ASSERT_EQ(back.GetWidth(), 34u);
  ASSERT_EQ(back.GetHeight(), 26u);
  EXPECT_FALSE(back.GetImage()->hasAlpha);
  EXPECT_EQ(At(*back.GetImage(), 0, 0), Opaque(0, 0));
  EXPECT_EQ(At(*back.GetImage(), 33, 25), Opaque(16, 12));
  EXPECT_EQ(At(*back.GetImage(), 33, 0), Opaque(16, 0));

  // A negative width keeps the original 17 while the height changes alone. The format argument
  // decides what is written, so this BMP goes into a file named .png.
  ASSERT_EQ(img.SaveAndChangeSizeToFileA(LUMBRA_FORMAT_BMP, big.c_str(), -1, 5), 1);
  back.LoadFileA(big.c_str());
  EXPECT_EQ(back.GetWidth(), 17u);
  EXPECT_EQ(back.GetHeight(), 5u);
}

TEST(LumbraImage, CopiesAreIndependent) {
  CLumbra img;
  MakeImage(img, 3, 2, Opaque);
  CLumbra copy(img);
  ASSERT_EQ(copy.HasPic(), 1);
  ASSERT_NE(copy.GetImage(), img.GetImage());
  // Flips one blue byte in the copy; shared pixels would change the original too.
  copy.GetImage()->pixels[0] ^= 0xFF;
  EXPECT_EQ(At(*img.GetImage(), 0, 0), Opaque(0, 0));

  CLumbra assigned;
  // Starts larger and with alpha, so leftovers from the old picture would show after the
  // assignment.
  MakeImage(assigned, 5, 5, Translucent, true);
  assigned = img;
  EXPECT_EQ(assigned.GetWidth(), 3u);
  const CLumbra& self = assigned;  // through a reference, so the compiler lets the self-assignment be
  // An assignment that freed its own picture before copying would lose it here.
  assigned = self;
  EXPECT_EQ(assigned.GetWidth(), 3u);
  assigned = CLumbra();
  EXPECT_EQ(assigned.HasPic(), 0);
  EXPECT_EQ(assigned.GetImage(), nullptr);

  img.FreeImg();
  EXPECT_EQ(img.HasPic(), 0);
  EXPECT_EQ(copy.HasPic(), 1);
}

TEST(LumbraImage, EncoderLookup) {
  // The index is the encoder's position in the list, separate from the format value. -7 is the
  // test's own marker: a failed lookup must leave the caller's variable alone, and the upper-case
  // row shows that matching is case-sensitive.
  const struct {
    const char16_t* mime;
    int index, format;
  } cases[] = {
      {u"image/bmp", 0, LUMBRA_FORMAT_BMP},
      {u"image/jpeg", 1, LUMBRA_FORMAT_JPEG},
      {u"image/png", 2, LUMBRA_FORMAT_PNG},
      {u"image/gif", -1, -7},
      {u"IMAGE/PNG", -1, -7},
  };
  for (const auto& c : cases) {
    int format = -7;
    EXPECT_EQ(CLumbra::GetEncoderClsid(c.mime, &format), c.index);
    EXPECT_EQ(format, c.format);
  }
  EXPECT_EQ(CLumbra::GetEncoderClsid(nullptr, nullptr), -1);
}

TEST(LumbraImage, Utf16PathsMeetUtf8Paths) {
  ScratchDir dir;
  CLumbra img;
  MakeImage(img, 17, 13, Opaque);
  // C3 BC is the UTF-8 form of U+00FC and E5 9B BE that of U+56FE, so the wide name below must
  // reach the same file on disk.
  const std::string utf8 = dir.File("Bild-\xC3\xBC\xE5\x9B\xBE.png");
  const std::string folder = dir.File("");
  const std::u16string utf16 = std::u16string(folder.begin(), folder.end()) + u"Bild-\u00FC\u56FE.png";
  ASSERT_EQ(img.SaveToPNGFileW(utf16.c_str()), 1);
  CLumbra back;
  back.LoadFileA(utf8.c_str());
  EXPECT_EQ(back.HasPic(), 1);
}
