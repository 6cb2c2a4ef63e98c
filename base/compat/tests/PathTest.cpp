/*
 * Checks the path helpers against fixed expectations. Wildcard matching runs through a table, and
 * joining and splitting work on plain strings, so neither needs a file. Only the last test touches
 * the disk: it builds a temporary folder, looks names up in it and removes it at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "compat/Path.h"

TEST(Path, WildcardTable) {
  // The long run of 'a's has no final 'b', so however the stars share out the letters, the answer
  // must be false.
  struct Row {
    const char *pattern, *name;
    bool match;
  } rows[] = {
      {"*.*", "README", true},   {"*.*", "a.b", true},     {"*.avi", "X.AVI", true},
      {"*.avi", "x.avi.tmp", false}, {"a?c", "abc", true}, {"a?c", "ac", false},
      {"a?c", "abbc", false},    {"*", "", true},          {"ch*.*", "CH01", true},
      {"*.a*", "b", false},      {"**x", "abx", true},     {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // '?' takes one UTF-8 character, whatever its length; '*' never stops inside one.
      {"?.avi", "\xC3\xA9.avi", true},  {"??.avi", "\xC3\xA9.avi", false},  {"?", "\xE4\xB8\xAD", true},
      {"?", "\xF0\x9F\x8E\xA5", true}, {"a?b", "a\xFF" "b", true},            {"*?.avi", "\xC3\xA9.avi", true},
      {"*\xA9.avi", "\xC3\xA9.avi", false},
      // A trailing '.' matches names without an extension only.
      {"*.", "CH01", true},     {"*.", "a.avi", false},   {"ch*.", "ch01", true},   {"ch*.", "x01", false},
      {"*.", "", true},
      {"st*r", "st*r", true},   {"st*r", "stXr", true},   {"*", "star*dir", true},
  };
  for (const Row& r : rows) EXPECT_EQ(compat::WildcardMatch(r.pattern, r.name), r.match) << r.pattern << " " << r.name;
}

TEST(Path, NamesAndSeparators) {
  EXPECT_EQ(compat::NormalizeSeparators("a\\b/c"), "a/b/c");
  EXPECT_EQ(compat::JoinPath("a/", "/b"), "a/b");
  // A backslash already counts as a separator: none is added, and it is not turned into '/'.
  EXPECT_EQ(compat::JoinPath("a\\", "b"), "a\\b");
  // The separator stays on the folder part, so "/x/y\" followed by the base name "z.ini" gives the
  // whole path again.
  EXPECT_EQ(compat::DirName("/x/y\\z.ini"), "/x/y\\");
  EXPECT_EQ(compat::BaseName("/x/y\\z.ini"), "z.ini");
  EXPECT_EQ(compat::StripExtension("Ostrel"), "Ostrel");
  EXPECT_EQ(compat::StripExtension("libkestra.so"), "libkestra");
  // The dot belongs to the folder "a.b", not to the name "c", so nothing is cut.
  EXPECT_EQ(compat::StripExtension("a.b/c"), "a.b/c");
}

TEST(Path, FindChildFallsBackToCaseInsensitiveMatch) {
  // A writable array, because mkdtemp puts the final name into it.
  char tmpl[] = "/tmp/path-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  mkdir((dir + "/Video").c_str(), 0755);
  std::ofstream(dir + "/log.ini") << "x";
  EXPECT_EQ(compat::FindChild(dir, "video"), dir + "/Video");
  EXPECT_EQ(compat::FindChild(dir, "LOG.INI"), dir + "/log.ini");
  EXPECT_EQ(compat::FindChild(dir, "alarm"), dir + "/alarm");
  EXPECT_TRUE(compat::DirectoryExists(dir + "/Video"));
  EXPECT_TRUE(compat::FileExists(dir + "/log.ini"));
  EXPECT_FALSE(compat::FileExists(dir + "/Video"));
  std::system(("rm -rf " + dir).c_str());
}
