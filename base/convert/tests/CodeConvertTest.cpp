/*
 * Pins down the conversions byte by byte: replacement characters, lengths, the different ways a
 * short buffer is handled, the script dictionaries and the URL encoding. Several expected values
 * hold only because the system code page is UTF-8 on this build, so the code-page functions give
 * the same bytes as the UTF-8 ones. Tests of untouched or emptied buffers fill them with a marker
 * letter first, so that a write, or its absence, shows. The URL fixture is read from the path in
 * URL_CASES_FILE, which the build has to define.
 */
#include "base/CodeConvert.h"
#include "base/ChineseScript.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Two characters of 3 bytes each in UTF-8, 2 bytes each in GBK and Big5 and one unit each in
// UTF-16. The buffer sizes in the tests follow from this: 7, 5 and 3 with the terminator.
const std::string kZhongwenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::u16string kZhongwen = u"\u4E2D\u6587";
// Outside the basic plane: two UTF-16 units, four UTF-8 bytes, and no counterpart in GBK or Big5.
const std::u16string kEmoji = u"\U0001F600";

// Replacement rules and code-page bytes that the recorder and device texts depend on.
TEST(CodeConvert, CodePagesAndReplacement) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The emoji row expects a single '?' for the surrogate pair, not one per unit. Literals such as
  // "a\xFF" "b" are split because a hexadecimal escape would otherwise swallow the b as a further
  // digit.
  const Case cases[] = {
      {"zhongwen gbk", Unicode2GbkStr(kZhongwen), "\xD6\xD0\xCE\xC4"},
      {"euro gbk", Unicode2GbkStr(u"\u20AC"), "\x80"},
      {"emoji gbk", Unicode2GbkStr(u"a" + kEmoji + u"b"), "a?b"},
      {"zhongwen utf8 to gbk", Utf82GbkStr(kZhongwenUtf8), "\xD6\xD0\xCE\xC4"},
      {"zhongwen ansi", Unicode2AcsiiStr(kZhongwen), kZhongwenUtf8},
      {"emoji utf8", Unicode2Utf8Str(kEmoji), "\xF0\x9F\x98\x80"},
      {"invalid utf8 through utf16", Utf82AcsiiStr("a\xFF" "b"), "a\xEF\xBF\xBD" "b"},
      {"ansi to utf8 keeps text", Acsii2Utf8Str(kZhongwenUtf8), kZhongwenUtf8},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  EXPECT_EQ(Utf82UnicodeStr("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Acsii2UnicodeStr(kZhongwenUtf8), kZhongwen);
  EXPECT_EQ(Utf82UnicodeStr("\xF0\x9F\x98\x80"), kEmoji);
}

TEST(CodeConvert, Big5BufferShape) {
  char out[16];
  // Two characters of two bytes and the terminator make 5.
  EXPECT_EQ(Unicode2Big5(kZhongwen.c_str(), out, sizeof out), 5);
  EXPECT_STREQ(out, "\xA4\xA4\xA4\xE5");
  EXPECT_EQ(Unicode2Big5((u"x" + kEmoji).c_str(), out, sizeof out), 3);
  EXPECT_STREQ(out, "x?");
}

// Lengths: -1 reads to the terminator (not kept); an explicit length converts exactly that much.
TEST(CodeConvert, StringShapesAndLengths) {
  EXPECT_EQ(Acsii2UnicodeStr("", -1), u"");
  EXPECT_EQ(Acsii2UnicodeStr("").size(), 0u);
  EXPECT_EQ(Acsii2UnicodeStr(std::string()), u"");
  EXPECT_EQ(Acsii2UnicodeStr(nullptr, -1), u"");
  EXPECT_EQ(Acsii2UnicodeStr("abcdef", 3), u"abc");
  // An explicit 0 means no text at all, unlike -1, and -2 is refused; both end as an empty string.
  EXPECT_EQ(Acsii2UnicodeStr("abc", 0), u"");
  EXPECT_EQ(Acsii2UnicodeStr("abc", -2), u"");
  EXPECT_EQ(Unicode2Utf8Str(u"abcdef", 2), "ab");
  EXPECT_EQ(Unicode2Utf8Str(nullptr), "");
  // The length counts UTF-16 units of the source, not bytes of the result: one unit gives two GBK
  // bytes.
  EXPECT_EQ(Unicode2GbkStr(kZhongwen.c_str(), 1), "\xD6\xD0");
  EXPECT_EQ(Utf82AcsiiStr(std::string("a\0b", 3)), std::string("a\0b", 3));
  // A length that cuts a UTF-8 character leaves a replacement, never a stray byte.
  EXPECT_EQ(Utf82UnicodeStr(kZhongwenUtf8.c_str(), 4), u"\u4E2D\uFFFD");
}

// Buffer shapes that report 0 and leave an empty string when the buffer is too small.
TEST(CodeConvert, WholeBufferShapes) {
  char16_t wide[8];
  char narrow[8];
  // The sizes in this first half are exact fits, so one unit less has to fail, as the second half
  // checks.
  EXPECT_EQ(Utf82Unicode("abc", wide, 4), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(Acsii2Unicode(kZhongwenUtf8.c_str(), wide, 3), 3);
  EXPECT_EQ(std::u16string(wide), kZhongwen);
  EXPECT_EQ(Unicode2Acsii(kZhongwen.c_str(), narrow, 7), 7);
  EXPECT_EQ(std::string(narrow), kZhongwenUtf8);
  EXPECT_EQ(Unicode2Utf8(u"", narrow, 1), 1);
  EXPECT_STREQ(narrow, "");

  // memset fills bytes, so each unit becomes 0x7878. A zero in the first unit afterwards can only
  // come from the failing call.
  std::memset(wide, 'x', sizeof wide);
  EXPECT_EQ(Utf82Unicode("abcd", wide, 4), 0);
  EXPECT_EQ(wide[0], u'\0');
  std::memset(wide, 'x', sizeof wide);
  EXPECT_EQ(Acsii2Unicode("abcd", wide, 4), 0);
  EXPECT_EQ(wide[0], u'\0');
  std::memset(narrow, 'x', sizeof narrow);
  EXPECT_EQ(Unicode2Acsii(kZhongwen.c_str(), narrow, 6), 0);
  EXPECT_EQ(narrow[0], '\0');
  std::memset(narrow, 'x', sizeof narrow);
  EXPECT_EQ(Unicode2Utf8(u"ab", narrow, 2), 0);
  EXPECT_EQ(narrow[0], '\0');
  // With size 0 even the terminator has no room, so the marker must survive.
  narrow[0] = 'x';
  EXPECT_EQ(Unicode2Utf8(u"ab", narrow, 0), 0);
  EXPECT_EQ(narrow[0], 'x');

  EXPECT_EQ(Utf82Unicode(nullptr, wide, 8), 0);
  EXPECT_EQ(Utf82Unicode("a", nullptr, 8), 0);
  EXPECT_EQ(Unicode2Acsii(nullptr, narrow, 8), 0);
}

// GBK and Big5 measure first: a buffer that is too small is left untouched.
TEST(CodeConvert, MeasuredBufferShapes) {
  char out[5];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(Unicode2Gbk(kZhongwen.c_str(), out, 4), 0);
  EXPECT_EQ(Unicode2Big5(kZhongwen.c_str(), out, 4), 0);
  // Read with an explicit length, since a buffer left untouched holds no terminator.
  EXPECT_EQ(std::string(out, 5), "xxxxx");
  EXPECT_EQ(Unicode2Gbk(kZhongwen.c_str(), out, 5), 5);
  EXPECT_STREQ(out, "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(Unicode2Gbk(nullptr, out, 5), 0);
  EXPECT_EQ(Unicode2Gbk(u"a", nullptr, 5), 0);
}

// Utf82Acsii / Acsii2Utf8 copy what fits at whole characters and report the full length.
TEST(CodeConvert, CuttingBufferShapes) {
  struct Case {
    const char* src;
    int size;
    int result;
    std::string out;
  };
  // Row {"a" and the emoji, 5}: one byte is kept for the terminator and 4 remain, but "a" with the
  // whole emoji takes 5, so only "a" is copied while the result still reports 5. In the size 3 row
  // not even the first character fits in the 2 bytes left, which gives an empty string.
  const Case cases[] = {
      {"abc", 8, 3, "abc"},
      {"abcdef", 4, 6, "abc"},
      {"", 4, 0, ""},
      {"\xE4\xB8\xAD\xE6\x96\x87", 7, 6, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 6, 6, "\xE4\xB8\xAD"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 3, 6, ""},
      {"a\xF0\x9F\x98\x80", 5, 5, "a"},
      {"x", 1, 1, ""},
  };
  for (const Case& c : cases) {
    char out[16];
    // The filler makes a missing terminator visible, as the string built from the buffer would
    // then run on into the z's.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(Utf82Acsii(c.src, out, c.size), c.result) << c.src << " " << c.size;
    EXPECT_EQ(std::string(out), c.out) << c.src << " " << c.size;
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(Acsii2Utf8(c.src, out, c.size), c.result) << c.src << " " << c.size;
    EXPECT_EQ(std::string(out), c.out) << c.src << " " << c.size;
  }
  // Size 0 leaves the buffer alone and returns 0 instead of the full length, unlike a mere cut.
  char out[4] = "zz";
  EXPECT_EQ(Utf82Acsii("abc", out, 0), 0);
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(Acsii2Utf8(nullptr, out, 4), 0);
}

TEST(CodeConvert, AllocatingShapes) {
  char16_t* wide = nullptr;
  ASSERT_EQ(Utf82UnicodeAlloc(kZhongwenUtf8.c_str(), &wide), 3);
  EXPECT_EQ(std::u16string(wide), kZhongwen);
  delete[] wide;
  // An empty source still allocates one unit for the terminator, hence the result 1 and the
  // delete[].
  ASSERT_EQ(Acsii2UnicodeAlloc("", &wide), 1);
  EXPECT_EQ(wide[0], u'\0');
  delete[] wide;

  char* narrow = nullptr;
  ASSERT_EQ(Unicode2AcsiiAlloc(kZhongwen.c_str(), &narrow), 7);
  EXPECT_EQ(std::string(narrow), kZhongwenUtf8);
  delete[] narrow;
  ASSERT_EQ(Unicode2Utf8Alloc(kEmoji.c_str(), &narrow), 5);
  delete[] narrow;
  // One byte for the a, three for the replacement character and the terminator make 5.
  ASSERT_EQ(Utf82AcsiiAlloc("a\xFF", &narrow), 5);
  EXPECT_STREQ(narrow, "a\xEF\xBF\xBD");
  delete[] narrow;
  ASSERT_EQ(Acsii2Utf8Alloc("abc", &narrow), 4);
  EXPECT_STREQ(narrow, "abc");
  delete[] narrow;

  // A non-null dummy that is never dereferenced; finding null afterwards proves that the failing
  // call cleared it.
  narrow = reinterpret_cast<char*>(1);
  EXPECT_EQ(Utf82AcsiiAlloc(nullptr, &narrow), 0);
  EXPECT_EQ(narrow, nullptr);
  EXPECT_EQ(Unicode2Utf8Alloc(u"a", nullptr), 0);
}

TEST(CodeConvert, Utf8PrefixLength) {
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t want;
  };
  // The four-byte character after "a" ends at byte 5, so a limit of 4 falls back to 1 and a limit
  // of 5 takes it whole. A limit beyond the end gives the text's own length.
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"a\xC3\xA9", 2, 1},
      {"a\xF0\x9F\x98\x80" "b", 4, 1},
      {"a\xF0\x9F\x98\x80" "b", 5, 5},
      {"\x80\x80\x80\x80\x80", 3, 3},  // not UTF-8: cut where asked
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8PrefixLength(c.text, c.max), c.want) << c.text;
}

TEST(CodeConvert, IsUtf8File) {
  // The process id keeps test runs going on side by side out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("codeconvert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string content;
    bool want;
  };
  const Case cases[] = {
      {"bom-text", "\xEF\xBB\xBFhello", true},
      {"bom-only", "\xEF\xBB\xBF", true},
      {"two-bytes", "\xEF\xBB", false},
      {"empty", "", false},
      {"no-bom", "hello", false},
      {"utf16-bom", "\xFF\xFEh\0", false},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before IsUtf8File opens it.
    std::ofstream(path, std::ios::binary) << c.content;
    EXPECT_EQ(IsUtf8File(path.c_str()), c.want) << c.name;
  }
  EXPECT_FALSE(IsUtf8File((dir / "missing").string().c_str()));
  // A directory must give false as well, whether opening it fails or reading it yields no bytes.
  EXPECT_FALSE(IsUtf8File(dir.string().c_str()));
  EXPECT_FALSE(IsUtf8File(nullptr));
  std::filesystem::remove_all(dir);
}

// Phrases whose scripts differ; the dictionaries convert by phrase, so the one simplified character
// of "hair" and "develop" becomes two different traditional ones.
TEST(ChineseScript, PhrasesBothWays) {
  const struct {
    const char* simplified;
    const char* traditional;
  } rows[] = {
      {"简体中文", "簡體中文"},
      {"头发", "頭髮"},
      {"发展", "發展"},
      {"后面的门", "後面的門"},
      {"录像机 DVR-3, 第2通道", "錄像機 DVR-3, 第2通道"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Utf82TraditionalStr(r.simplified), r.traditional) << r.simplified;
    EXPECT_EQ(Utf82SimplifiedStr(r.traditional), r.simplified) << r.traditional;
    // Text already in the target script stays as it is, in either shape.
    EXPECT_EQ(Utf82TraditionalStr(std::string(r.traditional)), r.traditional);
    EXPECT_EQ(Utf82SimplifiedStr(r.simplified, -1), r.simplified);
  }
  // The length counts bytes: 6 covers the two Chinese characters and leaves out "abc".
  EXPECT_EQ(Utf82TraditionalStr("头发abc", 6), "頭髮");
  // Malformed UTF-8 is replaced, never cut off, and a zero inside the text keeps what follows it.
  EXPECT_EQ(Utf82TraditionalStr("门\xFF门"), "門\xEF\xBF\xBD門");
  // Two 3-byte characters around a zero make 7 bytes. The explicit length is needed because a
  // string built from the bare literal would end at the zero.
  EXPECT_EQ(Utf82SimplifiedStr(std::string("門\0門", 7)), std::string("门\0门", 7));
  EXPECT_EQ(Utf82TraditionalStr(nullptr), "");
  EXPECT_EQ(Utf82TraditionalStr("门", -2), "");
  EXPECT_EQ(Utf82SimplifiedStr(""), "");
}

TEST(Url, HexDigits) {
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                         {'F', 15}, {'g', 255}, {'G', 255}, {'%', 255}, {'\0', 255}};
  for (auto [c, v] : digits) EXPECT_EQ(UrlHexDigitValue(c), v) << c;
  EXPECT_EQ(UrlHexPairToByte("E9"), 0xE9);
  EXPECT_EQ(UrlHexPairToByte("e9"), 0xE9);
  // 4080 & 0xFF is 240, so a bad first digit yields 0xF0 rather than an error.
  EXPECT_EQ(UrlHexPairToByte("G0"), (255 * 16) & 0xFF);  // kept to 8 bits
  EXPECT_EQ(UrlHexPairToByte(""), 0);
  EXPECT_EQ(UrlHexPairToByte(nullptr), 0);
}

// The committed fixture: each input encodes to its expected text and decodes back.
TEST(Url, EncodeMatchesFixture) {
  std::ifstream in(URL_CASES_FILE);
  ASSERT_TRUE(in) << URL_CASES_FILE;
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The first tab separates input from expected text, so an input in the fixture cannot hold a
    // tab itself.
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string input = line.substr(0, tab);
    const std::string expected = line.substr(tab + 1);
    EXPECT_EQ(UrlEncode(input), expected) << input;
    EXPECT_EQ(UrlDecode(expected), input) << expected;
    ++rows;
  }
  // Without this a fixture holding only comments and blank lines would pass with nothing checked.
  EXPECT_GT(rows, 0);
  // A newline cannot appear in a fixture that is read line by line, so control and non-ASCII bytes
  // are tested here.
  EXPECT_EQ(UrlEncode("a\nb\x01\xFF"), "a%0Ab%01%FF");
  EXPECT_EQ(UrlEncode(std::string("\0", 1)), "%00");
}

TEST(Url, Decode) {
  // In "%%41" the first '%' is followed by no digit and dropped, then %41 decodes to A. "%4" has
  // one digit too few, so its '%' goes and the 4 stays.
  const std::pair<std::string, std::string> cases[] = {
      {"x%41%4g%", "xA4g%"},
      {"%e9", "\xE9"},
      {"%C3%a9", "\xC3\xA9"},
      {"a+b", "a b"},
      {"%2B%2b", "++"},
      {"%", "%"},
      {"%4", "4"},
      {"%%41", "A"},
      {"%zz", "zz"},
      {"%00", std::string("\0", 1)},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UrlDecode(in), want) << in;
}

TEST(Url, CodePageForms) {
  EXPECT_EQ(UrlEncodeAnsi("a b/\xC3\xA9"), "a+b%2F%C3%A9");
  EXPECT_EQ(UrlEncodeAnsi(nullptr), "");
  EXPECT_EQ(UrlDecodeToAnsi("%E4%B8%AD+x"), "\xE4\xB8\xAD x");
  EXPECT_EQ(UrlDecodeToAnsi(std::string("%FF")), "\xEF\xBF\xBD");  // not UTF-8 after decoding
  // The cast names the const char* overload, whose null test is the one under test.
  EXPECT_EQ(UrlDecodeToAnsi(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(UrlEncodeW(u"\u4E2D b"), u"%E4%B8%AD+b");
  EXPECT_EQ(UrlDecodeW(u"%E4%B8%AD+b"), u"\u4E2D b");
  EXPECT_EQ(UrlEncodeW(nullptr), u"");

  // GBK for URLs is encoded only when it holds '+' or '%'.
  EXPECT_EQ(Unicode2GbkUrlStr(kZhongwen.c_str()), "\xD6\xD0\xCE\xC4");
  // One '+' is enough to have the entire text encoded, the GBK bytes of the characters before it
  // included.
  EXPECT_EQ(Unicode2GbkUrlStr((kZhongwen + u"+1").c_str()), "%D6%D0%CE%C4%2B1");
  EXPECT_EQ(Unicode2GbkUrlStr(u"50% off"), "50%25+off");
  EXPECT_EQ(Acsii2GbkUrlStr((kZhongwenUtf8 + "%").c_str()), "%D6%D0%CE%C4%25");
  // A blank alone does not trigger the encoding, so it stays a blank here but becomes '+' in "50%
  // off".
  EXPECT_EQ(Acsii2GbkUrlStr("a b"), "a b");
  EXPECT_EQ(Unicode2GbkUrlStr(nullptr), "");
}

}  // namespace
