// Pictures of the kinds other programs write load with the pixels ImageMagick reads from them: the
// files are made by ImageMagick (or by hand, or by libjpeg, where ImageMagick cannot write the kind)
// and every pixel we decode is compared with ImageMagick's own decoding of the same file.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <jpeglib.h>

#include "Fixtures.h"

using namespace lumbra_test;

namespace {

// What kind of file a variant turned out to be, so a row cannot pass by testing a kind it did not make.
std::string Kind(const std::vector<std::uint8_t>& f) {
  if (f.size() > 28 && f[0] == 0x89 && f[1] == 'P')  // IHDR: depth, colour type, interlace
    return "png depth " + std::to_string(f[24]) + " type " + std::to_string(f[25]) + (f[28] ? " interlaced" : "");
  if (f.size() > 34 && f[0] == 'B' && f[1] == 'M')
    return "bmp " + std::to_string(f[28]) + " bits compression " + std::to_string(f[30]) + " header " +
           std::to_string(f[14]);
  if (f.size() > 4 && f[0] == 0xFF && f[1] == 0xD8) {
    std::string kind = "jpeg";
    // Walks the markers up to the frame header: the Adobe marker's transform and the component count.
    for (std::size_t i = 2; i + 9 < f.size() && f[i] == 0xFF;) {
      const int marker = f[i + 1];
      const std::size_t length = std::size_t(f[i + 2]) << 8 | f[i + 3];
      if (marker == 0xEE && length >= 12 && std::memcmp(&f[i + 4], "Adobe", 5) == 0)
        kind += " adobe " + std::to_string(f[i + 15]);
      if (marker >= 0xC0 && marker <= 0xC2) return kind + " components " + std::to_string(f[i + 9]);
      i += 2 + length;
    }
    return kind;
  }
  return "unknown";
}

// The sources variants are made from, all 37 x 23 (odd, so rows are padded and every interlace pass
// is uneven).
enum Source { kOpaque, kTranslucent, kPalette, kTwelve, kTwo };

struct Variant {
  const char* what;
  Source source;
  std::vector<std::string> options;
  const char* file;  // with ImageMagick's format prefix
  const char* kind;
  bool alpha;
};

class MagickVariants : public testing::Test {
 protected:
  // Made once. Opaque and translucent have 16-bit precision, so a wrong reduction to 8 bits shows;
  // the palette pictures (256, 12 and 2 colours) spare each variant ImageMagick's slow colour reduction.
  static void SetUpTestSuite() {
    sources_ = new ScratchDir;
    if (convert_.empty()) return;
    const std::vector<std::string> size = {"-size", "37x23", "xc:"};
    const auto fx = [](std::vector<std::string> args, std::initializer_list<const char*> channels) {
      for (auto it = channels.begin(); it != channels.end(); it += 2) args.insert(args.end(), {"-channel", it[0], "-fx", it[1]});
      args.push_back("+channel");
      return args;
    };
    std::vector<std::string> opaque = fx(size, {"R", "i/w", "G", "j/h", "B", "((i*7+j*3)%11)/10"});
    std::vector<std::string> translucent = opaque;
    translucent.insert(translucent.begin() + 3, {"-alpha", "set"});
    translucent = fx(translucent, {"A", "0.1+0.9*((i+j)%9)/8"});
    const std::vector<std::vector<std::string>> runs = {
        Append(opaque, {"-depth", "16", "PNG48:" + Path(kOpaque)}),
        Append(translucent, {"-depth", "16", "PNG64:" + Path(kTranslucent)}),
        {Path(kOpaque), "PNG8:" + Path(kPalette)},
        Append(fx(size, {"R", "i%2", "G", "((i+j)%3)/2", "B", "(j%2)*0.8"}), {"PNG8:" + Path(kTwelve)}),
        Append(fx(size, {"R", "(i*j+i+j*j)%2", "G", "0.6"}), {"PNG8:" + Path(kTwo)}),
    };
    for (const auto& args : runs) RunTool(convert_, args);
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  static std::vector<std::string> Append(std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  }
  static std::string Path(Source source) {
    static const char* const names[] = {"opaque.png", "translucent.png", "palette.png", "twelve.png", "two.png"};
    return sources_->File(names[source]);
  }

  void SetUp() override {
    ASSERT_FALSE(convert_.empty() || compare_.empty()) << "ImageMagick's convert and compare are needed";
    for (Source s : {kOpaque, kTranslucent, kPalette, kTwelve, kTwo})
      ASSERT_TRUE(std::filesystem::exists(Path(s))) << Path(s);
  }

  // Makes the file `target` ("FORMAT:name") from a source with ImageMagick's options; its path, or "".
  std::string Make(Source source, const std::vector<std::string>& options, const std::string& target) {
    const std::size_t colon = target.find(':');
    const std::string path = dir_.File(target.substr(colon + 1));
    // Without the metadata chunks, a cut copy is cut inside the pixels.
    std::vector<std::string> args{Path(source), "-strip"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(target.substr(0, colon + 1) + path);
    const ToolResult r = RunTool(convert_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? path : std::string();
  }

  // ImageMagick's count of pixels that differ between its reading of `file` and `image`. A 16-bit file
  // is first written by ImageMagick with 8 bits (rounded, as all its 8-bit writers do).
  std::string Difference(const std::string& file, const LumbraImage& image) {
    std::string reference = file;
    if (Kind(ReadFile(file)).starts_with("png depth 16")) {
      reference = dir_.File("reference.png");
      const ToolResult r = RunTool(convert_, {file, "PNG32:" + reference});
      if (r.status != 0) return r.err;
    }
    const std::string pam = dir_.File("ours.pam");
    std::string header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " + std::to_string(image.height) +
                         "\nDEPTH " + (image.hasAlpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                         (image.hasAlpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      for (int c : {2, 1, 0}) bytes.push_back(image.pixels[i + c]);
      if (image.hasAlpha) bytes.push_back(image.pixels[i + 3]);
    }
    WriteFile(pam, bytes);
    return RunTool(compare_, {"-metric", "AE", reference, pam, "null:"}).err;
  }

  // ImageMagick's reading of `file` as 8-bit R,G,B,A.
  std::string MagickRgba(const std::string& file) {
    // A JPEG is read with 8 bits, so this needs no reduction (which -depth 8 would do by cutting).
    const ToolResult r = RunTool(convert_, {file, "rgba:-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Loads the file through the public class; also checks that a cut copy gives no picture.
  bool Load(const std::string& file, CLumbra& img) {
    EXPECT_EQ(img.LoadFileA(file.c_str()), 1);
    if (!img.HasPic()) return false;
    std::vector<std::uint8_t> cut = ReadFile(file);
    cut.resize(cut.size() * 3 / 5);
    CLumbra damaged;
    EXPECT_TRUE(lumbra_test::Load(damaged, cut));
    EXPECT_EQ(damaged.HasPic(), 0) << "a cut copy of " << file;
    return true;
  }

  // A lossless variant loads with exactly ImageMagick's pixels, and its transparency.
  void ExpectLoadsExactly(const Variant& v) {
    SCOPED_TRACE(v.what);
    const std::string file = Make(v.source, v.options, v.file);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(Kind(ReadFile(file)), v.kind);
    CLumbra img;
    ASSERT_TRUE(Load(file, img));
    EXPECT_EQ(img.GetImage()->hasAlpha, v.alpha);
    EXPECT_EQ(Difference(file, *img.GetImage()), "0");
  }

  static inline const std::string convert_ = Tool("OSTREL_CONVERT"), compare_ = Tool("OSTREL_COMPARE");
  static inline ScratchDir* sources_ = nullptr;
  ScratchDir dir_;
};

TEST_F(MagickVariants, PngOfEveryDepthTypeAndInterlace) {
  const Variant rows[] = {
      {"rgb 8-bit interlaced", kOpaque, {"-depth", "8", "-interlace", "PNG"}, "PNG24:a.png", "png depth 8 type 2 interlaced", false},
      {"rgb 16-bit interlaced", kOpaque, {"-depth", "16", "-interlace", "PNG"}, "PNG48:b.png", "png depth 16 type 2 interlaced", false},
      {"rgb 16-bit", kOpaque, {"-depth", "16"}, "PNG48:c.png", "png depth 16 type 2", false},
      {"rgba 16-bit interlaced", kTranslucent, {"-depth", "16", "-interlace", "PNG"}, "PNG64:d.png", "png depth 16 type 6 interlaced", true},
      {"rgba 8-bit", kTranslucent, {"-depth", "8"}, "PNG32:e.png", "png depth 8 type 6", true},
      {"palette", kPalette, {}, "PNG8:f.png", "png depth 8 type 3", false},
      {"palette interlaced", kTwelve, {"-interlace", "PNG"}, "PNG8:g.png", "png depth 8 type 3 interlaced", false},
      {"palette with transparency", kTranslucent, {}, "PNG8:h.png", "png depth 8 type 3", true},
      {"grey 1-bit", kOpaque, {"-colorspace", "Gray", "-depth", "1"}, "PNG:i.png", "png depth 1 type 0", false},
      {"grey 4-bit interlaced", kOpaque, {"-colorspace", "Gray", "-depth", "4", "-interlace", "PNG"}, "PNG:j.png", "png depth 4 type 0 interlaced", false},
      {"grey 16-bit interlaced", kOpaque, {"-colorspace", "Gray", "-depth", "16", "-interlace", "PNG"}, "PNG:k.png", "png depth 16 type 0 interlaced", false},
      {"grey and alpha 8-bit", kTranslucent, {"-colorspace", "Gray", "-depth", "8"}, "PNG:l.png", "png depth 8 type 4", true},
      {"grey and alpha 16-bit interlaced", kTranslucent, {"-colorspace", "Gray", "-depth", "16", "-interlace", "PNG"}, "PNG:m.png", "png depth 16 type 4 interlaced", true},
  };
  for (const Variant& v : rows) ExpectLoadsExactly(v);
}

TEST_F(MagickVariants, BmpOfEveryDepthAndCompression) {
  const Variant rows[] = {
      {"1-bit", kTwo, {}, "BMP3:a.bmp", "bmp 1 bits compression 0 header 40", false},
      {"4-bit", kTwelve, {}, "BMP3:b.bmp", "bmp 4 bits compression 0 header 40", false},
      {"8-bit", kPalette, {"-compress", "None"}, "BMP3:c.bmp", "bmp 8 bits compression 0 header 40", false},
      {"8-bit run-length", kPalette, {"-compress", "RLE"}, "BMP3:d.bmp", "bmp 8 bits compression 1 header 40", false},
      {"8-bit run-length, large header", kPalette, {}, "BMP:e.bmp", "bmp 8 bits compression 1 header 124", false},
      {"16-bit 5-6-5", kOpaque, {"-define", "bmp:subtype=RGB565"}, "BMP:f.bmp", "bmp 16 bits compression 3 header 124", false},
      {"16-bit 5-5-5", kOpaque, {"-define", "bmp:subtype=RGB555"}, "BMP:g.bmp", "bmp 16 bits compression 3 header 124", false},
      {"24-bit", kOpaque, {"-depth", "8"}, "BMP3:h.bmp", "bmp 24 bits compression 0 header 40", false},
      {"32-bit with alpha", kTranslucent, {"-depth", "8"}, "BMP:i.bmp", "bmp 32 bits compression 3 header 124", true},
  };
  for (const Variant& v : rows) ExpectLoadsExactly(v);
}

// A BMP of 7 x 5 pixels with the given depth, compression, palette and pixel bytes, built by hand.
std::vector<std::uint8_t> HandBmp(int bits, int compression, int colours, const std::vector<std::uint8_t>& pixels) {
  const std::uint32_t offset = 14 + 40 + 4 * colours;
  std::vector<std::uint8_t> v(offset, 0);
  v[0] = 'B';
  v[1] = 'M';
  Put(v, 10, offset, 4);
  Put(v, 14, 40, 4);
  Put(v, 18, 7, 4);
  Put(v, 22, 5, 4);
  Put(v, 26, 1, 2);
  Put(v, 28, std::uint32_t(bits), 2);
  Put(v, 30, std::uint32_t(compression), 4);
  Put(v, 34, std::uint32_t(pixels.size()), 4);
  Put(v, 46, std::uint32_t(colours), 4);
  for (int i = 0; i < colours; ++i) Put(v, 54 + 4 * std::size_t(i), 0x00102030u * std::uint32_t(i + 1) + 0x0F, 4);
  v.insert(v.end(), pixels.begin(), pixels.end());
  v.insert(v.end(), 4, 0);  // ImageMagick reads a little past the end of the pixels
  Put(v, 2, std::uint32_t(v.size()), 4);
  return v;
}

TEST_F(MagickVariants, HandMadeBmpKindsImageMagickDoesNotWrite) {
  std::vector<std::uint8_t> pixels16;  // 5-5-5 with the unused top bit set; rows of 14 bytes padded to 16
  for (int y = 4; y >= 0; --y) {
    for (int x = 0; x < 7; ++x) {
      const Bgra p = Opaque(x, y);
      const std::uint32_t v = std::uint32_t(p.r >> 3) << 10 | std::uint32_t(p.g >> 3) << 5 | (p.b >> 3) | 0x8000;
      pixels16.insert(pixels16.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    }
    pixels16.insert(pixels16.end(), 2, 0);
  }
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"16-bit without masks", HandBmp(16, 0, 0, pixels16)},
      // A run of two alternating indices, a literal run (five, padded to 16 bits), a move one right and
      // one up, a run of one, end of line, a whole row, end of picture; the top row is never written.
      {"4-bit run-length", HandBmp(4, 2, 6, {5, 0x12, 0, 0, 0, 5, 0x34, 0x50, 0x10, 0, 0, 2, 1, 1, 1, 0x55,
                                             0, 0, 7, 0x21, 0, 1})},
      // A run past the end of a row is cut there.
      {"8-bit run-length", HandBmp(8, 1, 6, {9, 3, 0, 0, 0, 3, 1, 2, 4, 0, 0, 2, 2, 1, 2, 5, 0, 1})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string file = dir_.File("hand.bmp");
    WriteFile(file, r.bytes);
    CLumbra img;
    ASSERT_TRUE(Load(file, img));
    EXPECT_EQ(Difference(file, *img.GetImage()), "0");
  }

  std::vector<std::uint8_t> topDown = HandBmp(8, 1, 6, {7, 3, 0, 1});
  Put(topDown, 22, std::uint32_t(-5), 4);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } damaged[] = {
      {"index beyond the palette", HandBmp(8, 0, 2, std::vector<std::uint8_t>(40, 5))},
      {"index beyond the palette in a run", HandBmp(8, 1, 2, {3, 2, 0, 1})},
      {"run-length rows top-down", topDown},
      {"run-length without its end", HandBmp(8, 1, 6, {7, 3, 0, 0, 7, 3})},
  };
  for (const auto& d : damaged) {
    CLumbra img;
    EXPECT_TRUE(lumbra_test::Load(img, d.bytes));
    EXPECT_EQ(img.HasPic(), 0) << d.what;
  }
}

// A four-colour JPEG written by libjpeg as CMYK (ImageMagick writes only YCCK), with or without the
// Adobe marker.
void WriteCmykJpeg(const std::string& path, int w, int h, bool adobeMarker) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  ASSERT_TRUE(out);
  jpeg_stdio_dest(&cinfo, out.get());
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_CMYK);
  cinfo.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(std::size_t(w) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = int(cinfo.next_scanline);
    for (int x = 0; x < w; ++x) {
      const Bgra p = Opaque(x, y);
      JSAMPLE* s = &row[std::size_t(x) * 4];
      s[0] = p.b, s[1] = p.g, s[2] = p.r, s[3] = JSAMPLE(255 - 5 * x);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
}

TEST_F(MagickVariants, JpegOfEveryColourModel) {
  const Variant rows[] = {
      {"colour", kOpaque, {"-quality", "90"}, "JPEG:a.jpg", "jpeg components 3", false},
      {"grey", kOpaque, {"-colorspace", "Gray"}, "JPEG:b.jpg", "jpeg components 1", false},
      {"ycck, adobe-marked", kOpaque, {"-colorspace", "CMYK"}, "JPEG:c.jpg", "jpeg adobe 2 components 4", false},
      {"ycck, progressive", kOpaque, {"-colorspace", "CMYK", "-interlace", "JPEG"}, "JPEG:d.jpg", "jpeg adobe 2 components 4", false},
  };
  std::vector<std::pair<std::string, std::string>> files;  // what, path
  for (const Variant& v : rows) {
    const std::string file = Make(v.source, v.options, v.file);
    ASSERT_FALSE(file.empty()) << v.what;
    ASSERT_EQ(Kind(ReadFile(file)), v.kind) << v.what;
    files.emplace_back(v.what, file);
  }
  for (bool marker : {true, false}) {
    const std::string file = dir_.File(marker ? "cmyk-adobe.jpg" : "cmyk.jpg");
    WriteCmykJpeg(file, 37, 23, marker);
    ASSERT_EQ(Kind(ReadFile(file)), marker ? "jpeg adobe 0 components 4" : "jpeg components 4");
    files.emplace_back(marker ? "cmyk, adobe-marked" : "cmyk without a marker", file);
  }
  for (const auto& [what, file] : files) {
    SCOPED_TRACE(what);
    CLumbra img;
    ASSERT_TRUE(Load(file, img));
    const std::string magick = MagickRgba(file);
    const LumbraImage& ours = *img.GetImage();
    ASSERT_EQ(magick.size(), ours.pixels.size());
    int worst = 0, differing = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); i += 4) {
      int d = 0;
      for (int c = 0; c < 4; ++c)
        d = std::max(d, std::abs(int(std::uint8_t(magick[i + std::size_t(c)])) - ours.pixels[i + std::size_t(c == 3 ? 3 : 2 - c)]));
      worst = std::max(worst, d);
      differing += d > 0;
    }
    EXPECT_LE(worst, 1) << differing << " pixels differ";
  }
}

}  // namespace
