#include <gtest/gtest.h>

#include "compat/CodePage.h"

using compat::CodePage;

TEST(CodePage, ChineseCodePagesAndReplacements) {
  bool lossless = true;
  EXPECT_EQ(compat::FromUtf16(u"中文", CodePage::Gbk, &lossless), "\xD6\xD0\xCE\xC4");
  EXPECT_TRUE(lossless);
  EXPECT_EQ(compat::FromUtf16(u"中文", CodePage::Big5), "\xA4\xA4\xA4\xE5");
  EXPECT_EQ(compat::FromUtf16(u"€", CodePage::Gbk), "\x80");
  EXPECT_EQ(compat::FromUtf16(u"a\U0001F600b", CodePage::Gbk, &lossless), "a?b");
  EXPECT_FALSE(lossless);
  EXPECT_EQ(compat::FromUtf16(u"\U0001F600", CodePage::Big5), "?");
  EXPECT_EQ(compat::ToUtf16("\xD6\xD0\xCE\xC4", CodePage::Gbk), u"中文");
  EXPECT_EQ(compat::ToUtf16("\xA4\xA4\xA4\xE5", CodePage::Big5), u"中文");
  // A lead byte without a valid trail gives one replacement and decoding goes on.
  EXPECT_EQ(compat::ToUtf16("\x81" "\x7F" "A", CodePage::Gbk), u"\uFFFD\x7F" u"A");
  EXPECT_EQ(compat::ToUtf16("A\x81", CodePage::Gbk), u"A\uFFFD");  // cut before the trail byte
}

TEST(CodePage, Utf8Rules) {
  EXPECT_EQ(compat::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(compat::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(compat::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(compat::Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(compat::Utf16ToUtf8(u"\U0001F600中"), "\xF0\x9F\x98\x80\xE4\xB8\xAD");
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(compat::Utf16ToUtf8(lone), "x\xEF\xBF\xBD");
  EXPECT_TRUE(compat::IsValidUtf8("中文"));
  EXPECT_FALSE(compat::IsValidUtf8("\xD6\xD0"));
  EXPECT_EQ(compat::DeviceTextToUtf8("\xD6\xD0\xCE\xC4"), "中文");
  EXPECT_EQ(compat::DeviceTextToUtf8("中文"), "中文");
}
