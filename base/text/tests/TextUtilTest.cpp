/*
 * Checks the text helpers through their public functions, largely with tables of inputs and
 * expected results walked by a loop. Outputs are often filled with a marker such as "kept", "old"
 * or 'z' beforehand, which shows whether a call appends, replaces or leaves memory alone. The
 * tests share no data, so they can run in any order. Blocks received from the helpers are released
 * with delete[] in the test that asked for them.
 */
#include "base/TextUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using WStrings = std::vector<std::u16string>;

// The last row shows that a multi-byte character stays whole: none of its three bytes equals the
// separator.
TEST(Split, StringKeepsEveryPiece) {
  const std::pair<const char*, Strings> cases[] = {
      {"a;;b;", {"a", "", "b", ""}},
      {"abc", {"abc"}},
      {"", {""}},
      {";", {"", ""}},
      {"\xE4\xB8\xAD;x", {"\xE4\xB8\xAD", "x"}},
  };
  for (const auto& [text, want] : cases) {
    // The entry already in the list must still be in front afterwards, which proves that the
    // function appends.
    Strings got{"kept"};
    SplitString(text, ';', &got);
    Strings expected{"kept"};
    expected.insert(expected.end(), want.begin(), want.end());
    EXPECT_EQ(got, expected) << text;
  }
  Strings none;
  SplitString(nullptr, ';', &none);
  EXPECT_TRUE(none.empty());
}

// Only the piece after the last separator may vanish: ";" has two empty pieces and keeps the
// first, while "" has a single one and ends with an empty list.
TEST(Split, StringWDropsEmptyLastPiece) {
  const std::pair<const char16_t*, WStrings> cases[] = {
      {u"a;;b;", {u"a", u"", u"b"}},
      {u"a;;b", {u"a", u"", u"b"}},
      {u";", {u""}},
      {u"", {}},
  };
  for (const auto& [text, want] : cases) {
    WStrings got;
    SplitStringW(text, u';', &got);
    EXPECT_EQ(got, want);
  }
  // Pieces already in the list are not touched, even an empty one at its end.
  WStrings got{u""};
  SplitStringW(u"x;", u';', &got);
  EXPECT_EQ(got, (WStrings{u"", u"x"}));
}

// The rows cover skipped empty pieces, text that counts as 0, blanks and signs, a number ended by
// a letter, and saturation at both ends of int.
TEST(Split, ToInts) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"1,,2,x", {1, 2, 0}},
      {" 12, -3,+4,5x,", {12, -3, 4, 5}},
      {"", {}},
      {"99999999999,-99999999999", {INT_MAX, INT_MIN}},
      {"\xE4\xB8\xAD,7", {0, 7}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<int> got;
    SplitToIntsA(text, ',', &got);
    EXPECT_EQ(got, want) << text;
    got.clear();
    const std::string_view ascii(text);
    // Copying bytes one by one into UTF-16 is right for ASCII only, so the W form is skipped for
    // the row with a multi-byte character. Its bytes are negative where char is signed, which is
    // what the test looks for.
    if (std::all_of(ascii.begin(), ascii.end(), [](char c) { return c > 0; })) {
      const std::u16string wide(ascii.begin(), ascii.end());
      SplitToIntsW(wide.c_str(), u',', &got);
      EXPECT_EQ(got, want) << text;
    }
  }
  // The key 9 keeps its value 5 because the set forms only add keys. The repeated 3 appears once,
  // the empty piece adds nothing and "x" adds the key 0.
  std::map<int, int> set{{9, 5}};
  SplitToIntSetA("3;1;3;;x", ';', &set);
  EXPECT_EQ(set, (std::map<int, int>{{0, 0}, {1, 0}, {3, 0}, {9, 5}}));
  set.clear();
  SplitToIntSetW(u"2|2|-1", u'|', &set);
  EXPECT_EQ(set, (std::map<int, int>{{-1, 0}, {2, 0}}));
}

TEST(Split, ToFixedArray) {
  char cells[3][64];
  // The filler makes an untouched cell recognisable.
  std::memset(cells, 'z', sizeof cells);
  SplitToFixedArrayA("a,b", ',', cells, 3);
  EXPECT_STREQ(cells[0], "a");
  EXPECT_STREQ(cells[1], "b");
  EXPECT_EQ(cells[2][0], 'z');  // the last piece ends the work

  // With a count of 2 the pieces from "3" on are dropped; the second cell holds "2", not the
  // remaining text.
  SplitToFixedArrayA("1,2,3,4,5", ',', cells, 2);
  EXPECT_STREQ(cells[0], "1");
  EXPECT_STREQ(cells[1], "2");

  // A long piece is cut to 63 bytes, at a whole character.
  const std::string longAscii(100, 'x');
  // 20 single bytes and 20 characters of 3 bytes make 80. Of the 63 that fit, 43 remain after the
  // first 20, enough for 14 whole characters or 42 bytes, so the cell holds 62.
  std::string longUtf8(20, 'y');
  for (int i = 0; i < 20; ++i) longUtf8 += "\xE4\xB8\xAD";
  SplitToFixedArrayA((longAscii + "," + longUtf8).c_str(), ',', cells, 3);
  EXPECT_EQ(std::string(cells[0]), std::string(63, 'x'));
  EXPECT_EQ(std::strlen(cells[1]), 62u);
  // The last three bytes, 59 to 61, must form one complete character.
  EXPECT_EQ(std::string(cells[1]).substr(59), "\xE4\xB8\xAD");

  char16_t wide[2][128];
  // 126 units and a surrogate pair make 128, one more than the 127 that fit. Cutting at 127 would
  // keep half of the pair, so 126 are expected.
  std::u16string longWide(126, u'w');
  longWide += u"\U0001F600";
  SplitToFixedArrayW((longWide + u";b").c_str(), u';', wide, 2);
  EXPECT_EQ(std::u16string(wide[0]), std::u16string(126, u'w'));  // no half surrogate pair
  EXPECT_EQ(std::u16string(wide[1]), u"b");
}

TEST(Split, FixedWidths) {
  char a[4], b[3], c[8];
  std::string rest = "old";
  // Sizes 4, 3 and 2 take 3, 2 and 1 characters, six in all, so "GHIJ" is left and the old content
  // of rest is gone.
  EXPECT_EQ(SplitFixedWidths3(&rest, "ABCDEFGHIJ", a, 4, b, 3, c, 2), &rest);
  EXPECT_STREQ(a, "ABC");
  EXPECT_STREQ(b, "DE");
  EXPECT_STREQ(c, "F");
  EXPECT_EQ(rest, "GHIJ");

  // "AB" is used up by the first field, so the marker in b must survive.
  std::memset(b, 'z', sizeof b);
  SplitFixedWidths2(&rest, "AB", a, 4, b, 3);  // stops early at the end of the text
  EXPECT_STREQ(a, "AB");
  EXPECT_EQ(b[0], 'z');
  EXPECT_EQ(rest, "");

  char d[2], e[5];
  // A size of 1 consumes nothing, and the null field is passed over, so after "1234" the rest is
  // still "5678".
  const FixedWidthField fields[] = {{d, 1}, {e, 5}, {nullptr, 3}};
  SplitFixedWidths(&rest, "12345678", fields);
  EXPECT_STREQ(d, "");
  EXPECT_STREQ(e, "1234");
  EXPECT_EQ(rest, "5678");
  EXPECT_EQ(SplitFixedWidths(nullptr, "x", {{a, 4}}), nullptr);
}

TEST(Replace, Char) {
  char text[] = "a-b-c";
  ReplaceCharA(text, '-', '+');
  EXPECT_STREQ(text, "a+b+c");
  // Writing the terminator value must not stop the replacement at the first hit. The result holds
  // zeros inside, so it is compared with an explicit length of 5.
  ReplaceChar(text, '+', '\0');
  EXPECT_EQ(std::string(text, 5), std::string("a\0b\0c", 5));
  char16_t wide[] = u"x.y";
  ReplaceCharW(wide, u'.', u'/');
  EXPECT_EQ(std::u16string(wide), u"x/y");
  // Passes if the call returns without touching the null text.
  ReplaceCharA(nullptr, 'a', 'b');
}

TEST(Replace, All) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  };
  // In the first row the match at 0 leaves "aa" and the search goes on at 1, where only one "a"
  // remains; starting again from 0 would give "a". The rows with an empty or null argument expect
  // the text unchanged.
  const Case cases[] = {
      {"aaa", "aa", "a", "aa"},
      {"aaa", "", "x", "aaa"},
      {"abab", "ab", "abab", "abababab"},  // a replacement is never scanned again
      {"a.b.c", ".", "", "abc"},
      {"same", "m", "m", "same"},
      {"x", nullptr, "y", "x"},
      {"x", "x", nullptr, "x"},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    ReplaceAllA(&s, c.from, c.to);
    EXPECT_EQ(s, c.want) << c.text;
    // The copying form must agree with the in-place form on every row.
    EXPECT_EQ(ReplaceAllCopyA(c.text, c.from, c.to), c.want) << c.text;
  }
  std::u16string w = u"\u4E2D-\u4E2D";
  // One UTF-16 unit becomes two, so the second match has moved by the time it is found.
  ReplaceAllW(&w, u"\u4E2D", u"ab");
  EXPECT_EQ(w, u"ab-ab");
  EXPECT_EQ(ReplaceAllCopyW(u"a/b", u"/", u"\\"), u"a\\b");
  // A null text counts as empty in the copying form.
  EXPECT_EQ(ReplaceAllCopyA(nullptr, "a", "b"), "");
}

TEST(Replace, AsciiCase) {
  // The two bytes after the digits are one non-ASCII letter; they must come through both
  // directions unchanged.
  char text[] = "aZ09\xC3\xA9-q";
  StrToUpperA(text);
  EXPECT_STREQ(text, "AZ09\xC3\xA9-Q");
  StrToLower(text);
  EXPECT_STREQ(text, "az09\xC3\xA9-q");
  StrToUpper(text);
  StrToLowerA(text);
  EXPECT_STREQ(text, "az09\xC3\xA9-q");
  // The dotless i and the accented letter have upper-case forms in Unicode, but only a-z and A-Z
  // may change.
  char16_t wide[] = u"i\u0131\u00E9Z";
  StrToUpperW(wide);
  EXPECT_EQ(std::u16string(wide), u"I\u0131\u00E9Z");
  StrToLowerW(wide);
  EXPECT_EQ(std::u16string(wide), u"i\u0131\u00E9z");
}

TEST(Numbers, DigitsAndText) {
  const std::pair<const char*, bool> digits[] = {
      {"0123456789", true}, {"", true}, {"12a", false}, {"-1", false}, {" 1", false}};
  for (const auto& [text, want] : digits) EXPECT_EQ(IsDigitString(text), want) << text;
  EXPECT_FALSE(IsDigitString(nullptr));

  // The last column is the 32-bit pattern: 4294967296 - 42 is FFFFFFD6, and INT_MIN is the top bit
  // alone. INT_MIN also has the longest decimal text.
  const std::tuple<int, const char*, const char*> ints[] = {
      {0, "0", "0"}, {-42, "-42", "FFFFFFD6"}, {255, "255", "FF"}, {INT_MIN, "-2147483648", "80000000"}};
  for (const auto& [value, dec, hex] : ints) {
    EXPECT_EQ(IntToStringA(value), dec);
    EXPECT_EQ(IntToHexStringA(value), hex);
    EXPECT_EQ(IntToStringW(value), std::u16string(dec, dec + std::strlen(dec)));
    EXPECT_EQ(IntToHexStringW(value), std::u16string(hex, hex + std::strlen(hex)));
  }
}

TEST(Numbers, HexToBytes) {
  // The last two characters are no hexadecimal digits and must count as 0.
  const std::pair<char, int> values[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'G', 0}, {' ', 0}};
  for (auto [c, v] : values) EXPECT_EQ(HexDigitValue(c), v) << c;
  EXPECT_EQ(HexPairToByte("A5"), 0xA5);
  EXPECT_EQ(HexPairToByte("1G"), 0x10);  // a malformed pair gives a partial value
  EXPECT_EQ(HexPairToByte(""), 0);

  struct Case {
    const char* hex;
    int length;
    // A std::string rather than a pointer, so that an expected zero byte can be part of the value.
    std::string want;
  };
  const Case cases[] = {
      {"0aFF10", 0, std::string("\x0A\xFF\x10", 3)},
      {"0aFF10", 4, std::string("\x0A\xFF", 2)},
      {"0aF", 0, "\x0A"},
      {"0a", 100, "\x0A"},  // never past the terminator
      {"00", 0, std::string(1, '\0')},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    EXPECT_EQ(HexToBytesA(&out, c.hex, c.length), &out);
    EXPECT_EQ(out, c.want) << c.hex << " " << c.length;
  }

  char* block = nullptr;
  int count = -1;
  // Seven characters hold three pairs; the last "f" has no partner and is ignored.
  HexStringToBytes("414243f", &block, &count);
  // Stops the test here on a null block, before the text comparison would read through it.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(block, "ABC");
  delete[] block;
  HexStringToBytes("", &block, &count);
  // A count of 0 still comes with a block, whose single byte is the terminator.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(block[0], '\0');
  delete[] block;
}

TEST(Numbers, BytesToHex) {
  const BYTE bytes[] = {0x0A, 0xFF, 0x00};
  char* text = nullptr;
  BytesToHexString(bytes, 3, &text);
  EXPECT_STREQ(text, "0AFF00");
  delete[] text;
  // The length of 5 is ignored when there is no data, but the empty text is still allocated and
  // has to be released.
  BytesToHexString(nullptr, 5, &text);
  EXPECT_STREQ(text, "");
  delete[] text;

  std::string out = "old";
  // "old" must disappear, and the separator is also expected after the last byte.
  EXPECT_EQ(*BytesToHexStringA(&out, bytes, 2, "id=", ","), "id=0A,FF,");
  EXPECT_EQ(*BytesToHexStringA(&out, bytes, 3, nullptr, nullptr), "0AFF00");
  EXPECT_EQ(*BytesToHexStringA(&out, nullptr, 3, "p", ","), "p");
  std::u16string wide;
  EXPECT_EQ(*BytesToHexStringW(&wide, bytes, 2, u"\u4E2D", u" "), u"\u4E2D0A FF ");

  // The whole text may not reach 0x100000 characters: then only the prefix is given.
  const std::vector<BYTE> big(0x80000, 0xAB);
  // 0x7FFFF bytes give 0xFFFFE characters, which stays below the limit.
  BytesToHexStringA(&out, big.data(), int(big.size()) - 1, nullptr, nullptr);
  EXPECT_EQ(out.size(), 0xFFFFEu);
  // One byte more gives exactly 0x100000, which already counts as too long.
  BytesToHexStringA(&out, big.data(), int(big.size()), nullptr, nullptr);
  EXPECT_EQ(out, "");
  // The prefix is part of the sum: 0xFFFFE + 2 reaches the limit, so only "xy" is returned.
  BytesToHexStringA(&out, big.data(), int(big.size()) - 1, "xy", nullptr);
  EXPECT_EQ(out, "xy");
}

TEST(Numbers, FormatHex) {
  std::vector<BYTE> data(40);
  // The cast wraps the values after 0xFF back to 0x00, so that 40 entries fit a BYTE.
  for (int i = 0; i < 40; ++i) data[i] = BYTE(0xF0 + i);
  struct Case {
    int size;
    int length;
    std::size_t chars;
  };
  // Size 30 holds (30 - 3) / 3 = 9 bytes, 27 characters; size 6 holds one byte, and size 5 holds
  // none although 3 characters and a terminator would fit.
  const Case cases[] = {
      {100, 5, 15}, {30, 40, 27}, {6, 40, 3}, {5, 40, 0}, {3, 40, 0}, {1, 40, 0}, {100, 0, 0}, {100, -1, 0},
  };
  for (const Case& c : cases) {
    // The buffer is one byte longer than the size passed on, and this extra byte must stay 'z',
    // which would expose a write past the end.
    std::vector<char> buffer(c.size + 1, 'z');
    FormatHex(buffer.data(), c.size, data.data(), c.length);
    EXPECT_EQ(std::strlen(buffer.data()), c.chars) << c.size << " " << c.length;
    EXPECT_EQ(buffer[c.size], 'z') << c.size;
  }
  char buffer[100];
  FormatHex(buffer, sizeof buffer, data.data(), 5);
  EXPECT_STREQ(buffer, "F0 F1 F2 F3 F4 ");
  buffer[0] = 'z';
  // A size of 0 leaves no room even for a terminator, so the marker must remain.
  FormatHex(buffer, 0, data.data(), 5);
  EXPECT_EQ(buffer[0], 'z');
  FormatHex(buffer, sizeof buffer, nullptr, 5);
  EXPECT_STREQ(buffer, "");
}

TEST(Concat, Pieces) {
  std::string out = ">";
  // The lengths -1, 2 and 0 take all of "abc", "de" and nothing, behind the ">" already present.
  EXPECT_EQ(ConcatPieces3(&out, "abc", -1, "def", 2, "gh", 0), &out);
  EXPECT_EQ(out, ">abcde");
  ConcatPieces2(&out, "xy", 10, nullptr, -1);  // stops at the terminator
  EXPECT_EQ(out, ">abcdexy");
  // -5 is neither -1 nor positive, so "333" adds nothing, and "22" is cut to one character.
  const TextPiece pieces[] = {{"1", -1}, {"22", 1}, {"333", -5}, {"4", 1}};
  out.clear();
  ConcatPieces(&out, pieces);
  EXPECT_EQ(out, "124");
  EXPECT_EQ(ConcatPieces(nullptr, {{"a", -1}}), nullptr);
}

TEST(Buffer, AppendGrowsByRule) {
  char* block = new char[10];
  std::memcpy(block, "01234567", 8);
  int capacity = 10;
  int used = 8;
  EXPECT_TRUE(AppendToBuffer("abcde", 5, &block, &capacity, &used, 16));
  // (10 + 5 + 16) / 4 x 4 = 28.
  EXPECT_EQ(capacity, 28);
  EXPECT_EQ(used, 13);
  EXPECT_EQ(std::string(block, 13), "01234567abcde");

  EXPECT_TRUE(AppendToBuffer("fg", 2, &block, &capacity, &used, 16));  // fits: no growth
  EXPECT_EQ(capacity, 28);
  EXPECT_EQ(used, 15);

  // A growth that would not hold the data keeps the old block (and never overruns a smaller one).
  char* before = block;
  // Marks the block as full by hand, so that the next append has to grow it. An extra of 0 gives
  // 29 / 4 x 4 = 28, too small for 29 bytes; an extra of 3 gives 32.
  used = 28;
  EXPECT_FALSE(AppendToBuffer("x", 1, &block, &capacity, &used, 0));
  EXPECT_EQ(block, before);
  EXPECT_EQ(capacity, 28);
  EXPECT_EQ(used, 28);
  EXPECT_TRUE(AppendToBuffer("x", 1, &block, &capacity, &used, 3));
  EXPECT_EQ(capacity, 32);
  // The new byte lands directly behind the 28 used ones.
  EXPECT_EQ(block[28], 'x');
  delete[] block;

  char* empty = nullptr;
  // A null block is accepted only together with a capacity of 0; the first append then allocates
  // (3 + 5) / 4 x 4 = 8 bytes.
  capacity = used = 0;
  EXPECT_TRUE(AppendToBuffer("abc", 3, &empty, &capacity, &used, 5));
  EXPECT_EQ(capacity, 8);
  EXPECT_FALSE(AppendToBuffer(nullptr, 1, &empty, &capacity, &used, 5));
  EXPECT_FALSE(AppendToBuffer("a", -1, &empty, &capacity, &used, 5));
  // Ten more bytes do not fit into 8, and the huge extra pushes the new size above INT_MAX. The
  // call must fail and leave the three used bytes as they were.
  EXPECT_FALSE(AppendToBuffer("abcdefghij", 10, &empty, &capacity, &used, INT_MAX));
  EXPECT_EQ(used, 3);
  delete[] empty;
}

TEST(Buffer, Reset) {
  // Allocated as char because ResetBuffer releases it as char.
  void* block = new char[4];
  EXPECT_EQ(ResetBuffer(&block, 16), 16);
  ASSERT_NE(block, nullptr);
  // All 16 bytes are compared by length, since a comparison as text would stop at the first zero.
  EXPECT_EQ(std::string(static_cast<char*>(block), 16), std::string(16, '\0'));
  // A size of 0 frees the block and nulls the pointer, so nothing is left to release. The next
  // call starts from that null pointer.
  EXPECT_EQ(ResetBuffer(&block, 0), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(ResetBuffer(&block, -3), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(ResetBuffer(nullptr, 3), 0);
}

}  // namespace
