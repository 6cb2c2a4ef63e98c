/*
 * Checks CStringEx through its public calls: null and out-of-range input, formatting, changing,
 * cutting, comparing and loading files. Where many inputs share one check, tables of rows feed a
 * loop. ScopedLocale puts two tests under a German locale to show that results do not follow it;
 * they fail if that locale is not installed. The file tests use a fixture that makes a folder for
 * the running test, which Write fills and TearDown removes.
 */
#include "base/StringEx.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::string_literals;

// Its type selects the const char* overloads, and being at namespace scope it can be used in the
// captureless lambdas of the table below.
const char* const kNull = nullptr;

// Switches the process locale for one test and always puts the old one back.
class ScopedLocale {
 public:
  // setlocale with null only asks for the current name. The next call may overwrite that result,
  // so old_ has to copy it before the switch. An unknown locale changes nothing and leaves ok()
  // false.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // Also runs when a failed ASSERT leaves the test early, so later tests do not inherit the
  // locale.
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(StringEx, NullPointersGiveEmptyTextOrNothing) {
  CStringEx s(kNull);
  EXPECT_TRUE(s.IsEmpty());
  s = "abc";
  s = kNull;
  EXPECT_EQ(s, "");
  EXPECT_TRUE(CStringEx::FromText(nullptr).IsEmpty());
  s = "ab";
  s += kNull;
  s.Insert(1, kNull);
  // Neither a null nor an empty item may bring its separator along, or the text would end as
  // "ab;".
  s.AppendItem(nullptr, ";");
  s.AppendItem("", ";");
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(s.Find(kNull), -1);
  EXPECT_EQ(s.FindOneOf(nullptr), -1);
  EXPECT_EQ(s + kNull, "ab");
  EXPECT_EQ(kNull + s, "ab");
}

TEST(StringEx, BadPositionsThrowOutOfRange) {
  CStringEx s("abc");
  EXPECT_EQ(s[2], 'c');
  // The text has length 3, so 3 is the first bad index here, while Insert below refuses only from
  // 4 on.
  for (int bad : {-1, 3, 100}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(s.GetAt(bad), std::out_of_range);
    EXPECT_THROW(s.SetAt(bad, 'x'), std::out_of_range);
  }
  EXPECT_THROW(s.Insert(4, 'x'), std::out_of_range);
  EXPECT_THROW(s.Insert(-1, "x"), std::out_of_range);
  try {
    s.GetAt(3);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid string position");
  }
  EXPECT_EQ(s.Insert(3, 'd'), 4);  // appending at the end is allowed
  EXPECT_EQ(s, "abcd");
}

TEST(StringEx, BufferExtendsWithZerosAndReleaseDropsThem) {
  CStringEx s("abc");
  char* buf = s.GetBufferSetLength(8);
  // The s suffix keeps the five zeros; a plain literal would be compared only up to the first one.
  EXPECT_EQ(s.GetStdString(), "abc\0\0\0\0\0"s);
  buf[3] = 'd';
  s.ReleaseBuffer();
  EXPECT_EQ(s, "abcd");
  s.GetBufferSetLength(2);  // never shortens
  EXPECT_EQ(s, "abcd");
  // The text already has length 4, so only its first byte changes; the last non-zero byte is still
  // at 3 and nothing is cut.
  s.GetBufferSetLength(4)[0] = '\0';
  s.ReleaseBuffer();  // only trailing zeros go
  EXPECT_EQ(s.GetLength(), 4);
}

TEST(StringEx, Searching) {
  const CStringEx s("abcabc");
  EXPECT_EQ(s.Find('b'), 1);
  EXPECT_EQ(s.Find('b', 2), 4);
  EXPECT_EQ(s.Find('b', -5), 1);
  EXPECT_EQ(s.Find('b', 99), -1);
  EXPECT_EQ(s.Find("ca"), 2);
  EXPECT_EQ(s.Find("bc", 2), 4);
  EXPECT_EQ(s.Find("x"), -1);
  EXPECT_EQ(s.ReverseFind('a'), 3);
  EXPECT_EQ(s.ReverseFind('z'), -1);
  EXPECT_EQ(s.FindOneOf("xyc"), 2);
  EXPECT_EQ(s.FindOneOf("xyz"), -1);
}

TEST(StringEx, FormatKeepsTextOnErrorAndMayReadItself) {
  CStringEx s("keep");
  const char* noFormat = nullptr;
  EXPECT_EQ(s.Format(noFormat, 1), -1);
  EXPECT_EQ(s, "keep");
  // Both arguments point into s itself, so Format must finish reading before it replaces the text:
  // 4 + 1 + 4 bytes make 9.
  EXPECT_EQ(s.Format("%s-%s", s.GetString(), s.GetString()), 9);
  EXPECT_EQ(s, "keep-keep");
  EXPECT_EQ(s.Format("%05d|%x|%c", 42, 255, 'z'), 10);
  EXPECT_EQ(s, "00042|ff|z");
}

// "%lf" writes six decimals, so 100 first becomes "100.000000" and is then cut to "100.0". The
// value 4000000000 lies above the range of a 32-bit int and needs the unsigned maker.
TEST(StringEx, NumbersToText) {
  struct Row {
    CStringEx got;
    const char* want;
  } rows[] = {
      {CStringEx::FromInt(-12), "-12"},
      {CStringEx::FromInt(7, "%03d"), "007"},
      {CStringEx::FromUInt(4000000000u), "4000000000"},
      {CStringEx::FromUInt(255, "0x%X"), "0xFF"},
      {CStringEx::FromDouble(2.5), "2.5"},
      {CStringEx::FromDouble(3.0), "3.0"},
      {CStringEx::FromDouble(100), "100.0"},
      {CStringEx::FromDouble(0.125), "0.125"},
      {CStringEx::FromDouble(-0.5), "-0.5"},
      {CStringEx::FromDouble(1.25, "%.3f"), "1.25"},
      // Texts without a plain trailing fraction are not cut: no "1" for 100.
      {CStringEx::FromDouble(100, "%.0f"), "100"},
      {CStringEx::FromDouble(100, "%g"), "100"},
      {CStringEx::FromDouble(1e20, "%.1e"), "1.0e+20"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(StringEx, NumbersIgnoreADecimalCommaLocale) {
  ScopedLocale de("de_DE.UTF-8");
  ASSERT_TRUE(de.ok()) << "locale de_DE.UTF-8 is missing (package locales-all)";
  // snprintf follows the process locale, so this shows that the switch took effect; otherwise the
  // checks below would prove nothing.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  ASSERT_STREQ(probe, "2,5");  // the locale really writes a comma
  EXPECT_EQ(CStringEx::FromDouble(2.5), "2.5");
  CStringEx s;
  s.Format("%.2f", 52.5);
  EXPECT_EQ(s, "52.50");
}

TEST(StringEx, CaseMappingIsAsciiOnly) {
  // Under a Latin-1 locale the C library would turn 0xE4 into 0xC4 and break UTF-8 text.
  ScopedLocale latin1("de_DE");
  ASSERT_TRUE(latin1.ok()) << "locale de_DE is missing (package locales-all)";
  // The literal is split because the 'e' after \x9f would be read as one more hex digit. The byte
  // 0xE4 before "x" is not valid UTF-8 and must come through unchanged too.
  CStringEx s("Stra\xc3\x9f" "e \xe4x");
  s.MakeUpper();
  EXPECT_EQ(s, "STRA\xc3\x9f" "E \xe4X");
  s.MakeLower();
  EXPECT_EQ(s, "stra\xc3\x9f" "e \xe4x");
}

// Text trims take off whole copies only, so "abaX" keeps "aX"; blank trims take only spaces, so
// the tab in "\ta " stays.
TEST(StringEx, ChangingTable) {
  struct Row {
    const char* name;
    const char* in;
    void (*op)(CStringEx&);
    const char* want;
  } rows[] = {
      {"replace grows and ends", "aXa", [](CStringEx& s) { s.Replace("a", "aa"); }, "aaXaa"},
      {"replace shrinks", "aaaa", [](CStringEx& s) { s.Replace("aa", "b"); }, "bb"},
      {"replace by empty", "a-b-c", [](CStringEx& s) { s.Replace("-", ""); }, "abc"},
      {"replace empty old", "abc", [](CStringEx& s) { s.Replace("", "x"); }, "abc"},
      {"replace null new", "abc", [](CStringEx& s) { s.Replace("a", kNull); }, "abc"},
      {"replace char", "a.b.c", [](CStringEx& s) { s.Replace('.', '/'); }, "a/b/c"},
      {"trim right text", "xabab", [](CStringEx& s) { s.TrimRight("ab"); }, "x"},
      {"trim left text", "ababx", [](CStringEx& s) { s.TrimLeft("ab"); }, "x"},
      {"trim whole text", "abab", [](CStringEx& s) { s.TrimLeft("ab"); }, ""},
      {"trim partial copy", "abaX", [](CStringEx& s) { s.TrimLeft("ab"); }, "aX"},
      {"trim empty text", "ab", [](CStringEx& s) { s.TrimRight(""); }, "ab"},
      {"trim blanks", "  a b  ", [](CStringEx& s) { s.TrimLeft(); s.TrimRight(); }, "a b"},
      {"trim blanks only", "\ta ", [](CStringEx& s) { s.TrimLeft(); s.TrimRight(); }, "\ta"},
      {"trim char", "xxaxx", [](CStringEx& s) { s.TrimLeft('x'); }, "axx"},
      {"trim char all", "xx", [](CStringEx& s) { s.TrimRight('x'); }, ""},
      {"delete cut at end", "abcdef", [](CStringEx& s) { s.Delete(4, 10); }, "abcd"},
      {"delete past end", "abc", [](CStringEx& s) { s.Delete(3, 1); }, "abc"},
      {"insert text", "ad", [](CStringEx& s) { s.Insert(1, "bc"); }, "abcd"},
      {"reverse", "abc", [](CStringEx& s) { s.MakeReverse(); }, "cba"},
      {"separator on empty", "", [](CStringEx& s) { s.AppendSeparator(";"); }, ""},
      {"items", "", [](CStringEx& s) { s.AppendItem("a", ";"); s.AppendItem("b", ";"); }, "a;b"},
      {"append", "a", [](CStringEx& s) { s += 'b'; s += CStringEx("c"); s += "d"; }, "abcd"},
  };
  for (const Row& r : rows) {
    CStringEx s(r.in);
    r.op(s);
    EXPECT_EQ(s, r.want) << r.name;
  }
  CStringEx s("banana");
  // The result is the number of bytes taken out, not the new length that Delete returns.
  EXPECT_EQ(s.Remove('a'), 3);
  EXPECT_EQ(s, "bnn");
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
}

TEST(StringEx, CuttingTable) {
  const CStringEx s("abcdef");
  EXPECT_EQ(s.Left(2), "ab");
  EXPECT_EQ(s.Left(0), "");
  EXPECT_EQ(s.Left(-1), "");
  EXPECT_EQ(s.Left(99), "abcdef");
  EXPECT_EQ(CStringEx("abc").Right(10), "abc");
  EXPECT_EQ(s.Right(2), "ef");
  EXPECT_EQ(s.Right(-2), "");
  EXPECT_EQ(s.Mid(4), "ef");
  EXPECT_EQ(s.Mid(-3), "abcdef");
  // A start equal to the length gives an empty text and does not throw.
  EXPECT_EQ(s.Mid(6), "");
  EXPECT_EQ(s.Mid(-2, 2), "ab");
  EXPECT_EQ(s.Mid(2, 99), "cdef");
  EXPECT_EQ(s.Mid(1, 0), "");
  EXPECT_EQ(s, "abcdef");
}

TEST(StringEx, Comparing) {
  EXPECT_EQ(CStringEx("").Compare(kNull), 0);
  // Against null the result is the first byte itself, 97 for 'a', and not 1.
  EXPECT_EQ(CStringEx("abc").Compare(kNull), 97);
  // A text starting with a UTF-8 byte is still above the empty text.
  EXPECT_GT(CStringEx("\xc3\xa4").Compare(kNull), 0);
  EXPECT_LT(CStringEx("abc").Compare("abd"), 0);
  EXPECT_LT(CStringEx("ab").Compare(std::string("abc")), 0);
  EXPECT_GT(CStringEx("\xc3").Compare("z"), 0);  // bytes compare unsigned
  // These go in as std::string, so the bytes after the zero count too; as plain literals both
  // would end at "a".
  EXPECT_EQ(CStringEx("a\0b"s).Compare("a\0b"s), 0);
  EXPECT_NE(CStringEx("a\0b"s).Compare("a\0c"s), 0);

  const CStringEx abc("abc");
  EXPECT_EQ(abc.CompareNoCase("ABC"), 0);
  // A different length gives -1 before any byte is looked at, for a longer and a shorter text
  // alike.
  EXPECT_EQ(abc.CompareNoCase("abcd"), -1);
  EXPECT_EQ(abc.CompareNoCase("ab"), -1);
  EXPECT_LT(abc.CompareNoCase("ABD"), 0);
  EXPECT_GT(abc.CompareNoCase(CStringEx("ABB")), 0);
  EXPECT_EQ(abc.CompareNoCase(kNull), 97);
}

TEST(StringEx, OperatorsWorkOnEitherSide) {
  const CStringEx b("b");
  const std::string a = "a", c = "c";
  // The header defines == and <=> with the object on the left; C++20 derives != and the forms with
  // the object on the right.
  EXPECT_TRUE(b == "b" && "b" == b && b == std::string("b") && std::string("b") == b);
  EXPECT_TRUE(b != "a" && "a" != b && b != CStringEx("a"));
  EXPECT_TRUE(a < b && b < c && "a" < b && b < "c" && CStringEx("a") < b);
  EXPECT_TRUE(c > b && b >= "b" && "b" <= b && b > kNull);
  EXPECT_TRUE(CStringEx() == kNull);

  // The operators give a strict order, so the class can key a map.
  std::map<CStringEx, int> m{{"b", 2}, {"a", 1}, {"B", 3}};
  // Bytes decide, so 'B' (66) sorts before 'a' (97), and "b" and "B" stay two keys.
  EXPECT_EQ(m.begin()->first, "B");
  EXPECT_EQ(m.size(), 3u);

  EXPECT_EQ(b + b, "bb");
  EXPECT_EQ(b + c, "bc");
  EXPECT_EQ(a + b, "ab");
  EXPECT_EQ(b + "x", "bx");
  EXPECT_EQ("x" + b, "xb");
  EXPECT_EQ(b + '!', "b!");
  EXPECT_EQ('!' + b, "!b");
}

class StringExFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs at the same time out of each other's folder.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("stringex-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is handed back; binary mode leaves the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(StringExFile, LoadsRangesAndZeroBytes) {
  // Ten bytes with a zero at position 4. The literal is split because \0 followed by 5 and 6 would
  // be read as the octal escape \056.
  const std::string data = "0123\0" "56789"s;
  const std::string path = Write("data.bin", data);
  struct Row {
    std::int64_t offset, count;
    std::string want;
  } rows[] = {
      {0, 0, data},     {0, -1, data},       {2, 3, "23\0"s}, {5, 0, "56789"},
      {8, 100, "89"},   {10, 0, ""},         {11, 1, ""},     {-1, 0, ""},
  };
  for (const Row& r : rows) {
    // Starting from old text shows that a load replaces it, even when nothing is read.
    CStringEx s("old");
    EXPECT_EQ(s.LoadFile(path.c_str(), r.offset, r.count), static_cast<int>(r.want.size()))
        << r.offset << "/" << r.count;
    EXPECT_EQ(s.GetStdString(), r.want) << r.offset << "/" << r.count;
  }
  CStringEx s;
  EXPECT_EQ(s.LoadFile(path.c_str(), 4), 4);
  EXPECT_EQ(s, "0123");
  // LoadFile closes the handle, so the test must not.
  EXPECT_EQ(s.LoadFile(std::fopen(path.c_str(), "rb"), 2, 2), 2);
  EXPECT_EQ(s, "23");
}

TEST_F(StringExFile, LoadsThroughUtf16PathsAndRefusesMissingFiles) {
  Write("\xc3\xa4rger \xe4\xb8\xad.txt", "text");
  // Joining with an empty name adds the closing separator, so the file name can simply follow.
  const std::u16string wide = (dir_ / "").u16string() + u"\u00e4rger \u4e2d.txt";
  CStringEx s("old");
  EXPECT_EQ(s.LoadFile(wide.c_str(), 0), 4);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(s.LoadFile((dir_ / "missing").c_str(), 0), 0);
  EXPECT_TRUE(s.IsEmpty());
  s = "old";
  // A bare nullptr would fit the FILE*, char and char16_t overloads alike, so the cast picks one.
  EXPECT_EQ(s.LoadFile(static_cast<const char16_t*>(nullptr), 0), 0);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.LoadFile(static_cast<FILE*>(nullptr), 0), 0);
}

}  // namespace
