/*
 * Draws lines of UTF-8 text over a finished picture, blending glyphs that FreeType renders from a
 * font file found through Fontconfig. Draw opens the font on first need, scales position and size
 * from frame to destination, and sets the face to the resulting size. It then decodes each line
 * into code points and takes their glyphs from a cache that is valid for one size only. The
 * renderer's face, size and cache change during Draw.
 */
#include "OsdText.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace glimmet {

namespace {

// Next code point of UTF-8 text; malformed bytes give U+FFFD one at a time.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int extra = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text costs one byte, and decoding resumes at the next.
  if (i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Gives the file of the closest match, which may belong to another family, or an empty string when
// nothing is found.
std::string MatchFontFile(const char* family) {
  std::string file;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return file;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  if (pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcChar8* path = nullptr;
    // The path belongs to the match, so it is copied before the pattern is destroyed.
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
      file = reinterpret_cast<const char*>(path);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return file;
}

}  // namespace

const std::string& OsdFontFile() {
  // Looked up once per process; an empty result is kept as well.
  static const std::string file = MatchFontFile("Tahoma");
  return file;
}

struct OsdRenderer::Face {
  struct Glyph {
    std::vector<std::uint8_t> coverage;
    int width = 0;
    int rows = 0;
    int left = 0;
    int top = 0;
    int advance = 0;
  };
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  int height = 0;
  int width = 0;
  // Rendered glyphs of the current size: the same few lines are drawn on every frame.
  std::unordered_map<char32_t, Glyph> glyphs;

  // The returned pointer holds until the cache is cleared, which a later call may do, so use it
  // before rendering the next code point. A failed load gives null and is not cached.
  const Glyph* Render(char32_t cp) {
    auto it = glyphs.find(cp);
    if (it != glyphs.end()) return &it->second;
    // Bounds the memory that text with many different characters can take.
    if (glyphs.size() > 4096) glyphs.clear();
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) return nullptr;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    Glyph g;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    // Advances come in 1/64 pixel; the shift keeps whole pixels.
    g.advance = static_cast<int>(slot->advance.x >> 6);
    // The slot is overwritten by the next load, so the coverage is copied, without the bitmap's
    // row padding.
    g.coverage.resize(std::size_t(g.width) * g.rows);
    for (int r = 0; r < g.rows; ++r)
      std::copy_n(bm.buffer + std::ptrdiff_t(r) * bm.pitch, g.width, g.coverage.data() + std::size_t(r) * g.width);
    return &glyphs.emplace(cp, std::move(g)).first->second;
  }
  ~Face() {
    // The face goes first, because closing the library also frees the faces it still owns.
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

OsdRenderer::OsdRenderer() = default;
OsdRenderer::~OsdRenderer() = default;

bool OsdRenderer::Open() {
  if (face_) return true;
  // The flag is set before the first step that can fail, so each early return below leaves it set
  // and later draws don't retry. Only success resets it.
  if (failed_) return false;
  // A missing font leaves the text undrawn; the pictures still go out.
  failed_ = true;
  const std::string& file = OsdFontFile();
  if (file.empty()) return false;
  auto f = std::make_unique<Face>();
  if (FT_Init_FreeType(&f->library) != 0) return false;
  if (FT_New_Face(f->library, file.c_str(), 0, &f->face) != 0) return false;
  face_ = std::move(f);
  failed_ = false;
  return true;
}

void OsdRenderer::Draw(Canvas& canvas, const PixelRect& dest, int frameWidth, int frameHeight,
                       const std::array<OsdLine, kOsdLines>& lines) {
  if (dest.Empty() || frameWidth <= 0 || frameHeight <= 0) return;
  if (std::none_of(lines.begin(), lines.end(), [](const OsdLine& l) { return !l.text.empty(); })) return;
  if (!Open()) return;

  // Positions are the caller's, anywhere in the int range: computed in 64 bits, so text far outside the
  // picture is clipped rather than overflowing.
  const auto scaleX = [&](std::int64_t v) { return dest.left + v * dest.Width() / frameWidth; };
  const auto scaleY = [&](std::int64_t v) { return dest.top + v * dest.Height() / frameHeight; };
  int height = frameWidth >= 320 ? kOsdFontHeight : kOsdDefaultHeight;
  // A width of 0 requests no particular character width, and the horizontal size then follows the
  // vertical one.
  int width = frameHeight >= 240 ? kOsdFontWidth : 0;
  // Text shrinks and grows with the picture: a destination half as high as the frame halves the
  // height. Below one pixel nothing is drawn.
  height = static_cast<int>(std::int64_t(height) * dest.Height() / frameHeight);
  width = static_cast<int>(std::int64_t(width) * dest.Width() / frameWidth);
  if (height < 1) return;
  FT_Face face = face_->face;
  if (height != face_->height || width != face_->width) {
    // The height asked for is the cell (ascender to descender) and the width the average character
    // width, as the platform's font requests mean them; FreeType sizes by the em square.
    const FT_Long units = face->units_per_EM > 0 ? face->units_per_EM : 2048;
    const FT_Long cell = face->ascender - face->descender > 0 ? face->ascender - face->descender : units;
    // With 2048 units per em and a cell of 2560, a height of 20 gives 20 * 64 * 2048 / 2560 =
    // 1024, an em of 16 pixels in 1/64 units.
    const FT_F26Dot6 emY = std::max<FT_F26Dot6>(64, FT_F26Dot6(height) * 64 * units / cell);
    FT_F26Dot6 emX = emY;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (width > 0 && os2 && os2->xAvgCharWidth > 0)
      emX = std::max<FT_F26Dot6>(64, FT_F26Dot6(width) * 64 * units / os2->xAvgCharWidth);
    // At 72 dpi a point is a pixel. On failure the recorded size stays unchanged, so the next draw
    // tries again.
    if (FT_Set_Char_Size(face, emX, emY, 72, 72) != 0) return;
    // Cached glyphs were rendered at the old size and are keyed by code point alone.
    face_->glyphs.clear();
    face_->height = height;
    face_->width = width;
  }
  const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
  const int lineHeight = std::max(1, static_cast<int>(face->size->metrics.height >> 6));

  const GlimmetPicture pic = canvas.Picture();
  // The destination may reach beyond the canvas, so writes are limited to the overlap of both.
  const PixelRect clip{std::max(0, dest.left), std::max(0, dest.top), std::min(pic.width, dest.right),
                       std::min(pic.height, dest.bottom)};
  for (const OsdLine& line : lines) {
    if (line.text.empty()) continue;
    // Red is the lowest byte of the colour, while pixels are written blue first.
    const std::uint8_t r = line.colour & 0xFF, g = (line.colour >> 8) & 0xFF, b = (line.colour >> 16) & 0xFF;
    // From the bottom, y counts upwards: y 30 in a frame of 480 becomes 450, or 225 below the top
    // of a destination 240 high.
    const std::int64_t frameY = line.fromBottom == 1 ? std::int64_t(frameHeight) - line.y : line.y;
    // The scaled position is the top of the line; adding the ascender gives the baseline that
    // glyph tops are measured from.
    std::int64_t penY = scaleY(frameY) + ascender;
    const std::int64_t startX = scaleX(line.x);
    std::int64_t penX = startX;
    std::string_view text = line.text;
    for (std::size_t i = 0; i < text.size();) {
      const char32_t cp = NextCodePoint(text, i);
      if (cp == '\n') {
        penX = startX;
        penY += lineHeight;
        continue;
      }
      const Face::Glyph* glyph = face_->Render(cp);
      if (!glyph) continue;
      const std::int64_t left = penX + glyph->left;
      const std::int64_t top = penY - glyph->top;
      for (int row = 0; row < glyph->rows; ++row) {
        const std::int64_t py = top + row;
        if (py < clip.top || py >= clip.bottom) continue;
        const std::uint8_t* coverage = glyph->coverage.data() + std::size_t(row) * glyph->width;
        std::uint8_t* out = pic.pixels + std::ptrdiff_t(py) * pic.stride;
        for (int col = 0; col < glyph->width; ++col) {
          const std::int64_t px = left + col;
          const int a = coverage[col];
          if (a == 0 || px < clip.left || px >= clip.right) continue;
          std::uint8_t* p = out + std::ptrdiff_t(px) * 4;
          // Coverage 255 gives the text colour exactly; 128 moves a 100 towards 200 by 100 * 128 /
          // 255 = 50, to 150. The fourth byte is left as it was.
          p[0] = static_cast<std::uint8_t>(p[0] + (b - p[0]) * a / 255);
          p[1] = static_cast<std::uint8_t>(p[1] + (g - p[1]) * a / 255);
          p[2] = static_cast<std::uint8_t>(p[2] + (r - p[2]) * a / 255);
        }
      }
      penX += glyph->advance;
    }
  }
}

}  // namespace glimmet
