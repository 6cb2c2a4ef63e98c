#include <gtest/gtest.h>

#include <clocale>

#include "compat/Format.h"

TEST(Format, IgnoresTheProcessLocale) {
  // locales-all provides the decimal-comma locale; without it this test cannot show anything.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "install locales-all";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 52.5);
  EXPECT_STREQ(buf, "52,5");  // the locale really is in force
  EXPECT_EQ(compat::Format("%.1f|%d", 52.5, 7), "52.5|7");
  EXPECT_DOUBLE_EQ(compat::CStrToD("2.25"), 2.25);
  std::setlocale(LC_ALL, "C");
}

TEST(Format, LongOutputAndCaseHelpers) {
  const std::string s = compat::Format("%0300d", 1);
  EXPECT_EQ(s.size(), 300u);
  EXPECT_EQ(s.back(), '1');
  EXPECT_EQ(compat::AsciiCompareNoCase("Video", "VIDEO"), 0);
  EXPECT_LT(compat::AsciiCompareNoCase("a", "B"), 0);
  EXPECT_TRUE(compat::AsciiEqualNoCase("LOG.ini", "log.INI"));
  EXPECT_EQ(compat::AsciiUpper('\xE9'), '\xE9');  // never touches bytes above ASCII
}
