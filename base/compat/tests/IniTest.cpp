#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "compat/Ini.h"

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/a.ini";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string Get(const char* section, const char* key, const char* def = "dflt") {
    char buf[256];
    const auto n = compat::GetPrivateProfileStringA(section, key, def, buf, sizeof buf, path_.c_str());
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
  }
  std::string dir_, path_;
};

TEST_F(IniTest, ReadRulesTable) {
  Write(
      "; leading comment\r\n"
      "[Video]\r\n"
      "  Brightness =  52 \r\n"
      "quoted=\"  spaced  \"\r\n"
      "single='x'\r\n"
      "half=\"open\r\n"
      "dup=first\r\n"
      "DUP=second\r\n"
      "num=-17abc\r\n"
      "plus=+8\r\n"
      "hex=0x1F\r\n"
      "empty=\r\n"
      "[video]\r\n"
      "other=in second section\r\n"
      "[Map]\r\n"
      "Key=v\r\n");
  struct Row {
    const char *section, *key, *want;
  } rows[] = {
      {"VIDEO", "brightness", "52"},     // names case-insensitive, trimmed
      {"Video", "quoted", "  spaced  "},  // one pair of quotes removed, inside kept
      {"Video", "single", "x"},
      {"Video", "half", "\"open"},       // unmatched quote stays
      {"Video", "dup", "first"},         // first match wins
      {"Video", "empty", ""},
      {"Video", "other", "dflt"},        // the second [video] section is never read
      {"Map", "KEY", "v"},
      {"Map", "missing", "dflt"},
      {"Nope", "Key", "dflt"},
  };
  for (const Row& r : rows) EXPECT_EQ(Get(r.section, r.key), r.want) << r.section << "/" << r.key;
  EXPECT_EQ(compat::GetPrivateProfileIntA("video", "num", 5, path_.c_str()), -17);
  EXPECT_EQ(compat::GetPrivateProfileIntA("video", "plus", 5, path_.c_str()), 8);
  EXPECT_EQ(compat::GetPrivateProfileIntA("video", "hex", 5, path_.c_str()), 0);
  EXPECT_EQ(compat::GetPrivateProfileIntA("video", "empty", 5, path_.c_str()), 0);
  EXPECT_EQ(compat::GetPrivateProfileIntA("video", "missing", 5, path_.c_str()), 5);
}

TEST_F(IniTest, MissingFileGivesDefaultAndBufferIsCut) {
  EXPECT_EQ(Get("A", "B", "fallback"), "fallback");
  EXPECT_EQ(compat::GetPrivateProfileIntA("A", "B", 42, "/nonexistent/x.ini"), 42);
  Write("[A]\nB=abcdef\n");
  char buf[4];
  EXPECT_EQ(compat::GetPrivateProfileStringA("A", "B", "", buf, sizeof buf, path_.c_str()), 3u);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(IniTest, UpdateInPlaceKeepsCommentsOrderAndLineEnds) {
  Write("# top\r\n[S]\r\na=1\r\n; note\r\nb=2\r\n\r\n[T]\r\nc=3\r\n");
  ASSERT_TRUE(compat::WritePrivateProfileStringA("s", "B", "20", path_.c_str()));
  ASSERT_TRUE(compat::WritePrivateProfileStringA("S", "new", "x", path_.c_str()));
  ASSERT_TRUE(compat::WritePrivateProfileStringA("U", "d", "4", path_.c_str()));
  EXPECT_EQ(Read(), "# top\r\n[S]\r\na=1\r\n; note\r\nB=20\r\nnew=x\r\n\r\n[T]\r\nc=3\r\n[U]\r\nd=4\r\n");
}

TEST_F(IniTest, NullValueDeletesKeyAndNullKeyDeletesSection) {
  Write("[S]\na=1\nb=2\n[T]\nc=3\n");
  ASSERT_TRUE(compat::WritePrivateProfileStringA("S", "a", nullptr, path_.c_str()));
  EXPECT_EQ(Read(), "[S]\nb=2\n[T]\nc=3\n");
  ASSERT_TRUE(compat::WritePrivateProfileStringA("S", nullptr, nullptr, path_.c_str()));
  EXPECT_EQ(Read(), "[T]\nc=3\n");
}

TEST_F(IniTest, Utf16FileIsReadAndWrittenBackAsUtf16) {
  const std::u16string text = u"[语言]\r\n名字=中文\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  Write(bytes);
  EXPECT_EQ(Get("语言", "名字"), "中文");
  char16_t wbuf[32];
  const std::u16string file(path_.begin(), path_.end());
  EXPECT_EQ(compat::GetPrivateProfileStringW(u"语言", u"名字", u"", wbuf, 32, file.c_str()), 2u);
  EXPECT_EQ(std::u16string(wbuf), u"中文");
  ASSERT_TRUE(compat::WritePrivateProfileStringW(u"语言", u"名字", u"英文", file.c_str()));
  const std::string after = Read();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(Get("语言", "名字"), "英文");
}

TEST_F(IniTest, Utf8BomIsKept) {
  Write("\xEF\xBB\xBF[A]\nk=v\n");
  EXPECT_EQ(Get("A", "k"), "v");
  ASSERT_TRUE(compat::WritePrivateProfileStringA("A", "k", "w", path_.c_str()));
  EXPECT_EQ(Read(), "\xEF\xBB\xBF[A]\nk=w\n");
}

TEST_F(IniTest, ListsSectionsAndKeys) {
  Write("[A]\nx=1\ny=2\n[B]\n");
  char buf[64];
  const auto n = compat::GetPrivateProfileStringA("A", nullptr, "", buf, sizeof buf, path_.c_str());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, n + 1), std::string("x\0y\0\0", 5));
  const auto m = compat::GetPrivateProfileStringA(nullptr, nullptr, "", buf, sizeof buf, path_.c_str());
  EXPECT_EQ(std::string(buf, m + 1), std::string("A\0B\0\0", 5));
}

}  // namespace
