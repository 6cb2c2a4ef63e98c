// The data files of the program folder as the build lays them out.
#include <gtest/gtest.h>

#include "AppTestKit.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

// Checks the program folder's data files as laid out by the build: the language tables are read
// through CLanguage, as the program's texts are, and the list and version files through the
// Crudini helper, apart from the program's own reader.
TEST(DataFilesTest, EveryTextIdHasATextInEveryLanguage) {
  for (const char* file : {"en.ini", "de.ini"}) {
    // A new table for each file, so an English text can't hide a gap in the German one.
    CLanguage table;
    ASSERT_EQ(table.SetLanguageFile(std::string(OSTREL_APP_DATA "/Language/") + file), 1) << file;
    for (int id : kAllTextIds) EXPECT_FALSE(table.GetString(id).trimmed().isEmpty()) << file << " " << id;
  }
}

TEST(DataFilesTest, ListAndVersionFiles) {
  const std::string data = OSTREL_APP_DATA;
  EXPECT_EQ(apptest::Crudini(data + "/Lang.ini", "LANGUAGE", "CUR_LANG"), "0");
  EXPECT_EQ(apptest::Crudini(data + "/Lang.ini", "LANGUAGE", "COUNT"), "2");
  EXPECT_EQ(apptest::Crudini(data + "/Lang.ini", "FILE_NAME", "FILE0"), "en.ini");
  EXPECT_EQ(apptest::Crudini(data + "/Lang.ini", "FILE_NAME", "FILE1"), "de.ini");
  EXPECT_EQ(apptest::Crudini(data + "/ver.ini", "PLAYER", "VERSION"), "0");
  // No value means the key is absent, not empty.
  EXPECT_EQ(apptest::Crudini(data + "/ver.ini", "FILE", "VERSION"), std::nullopt);
  // UTF-8 without a byte-order mark.
  for (const char* file : {"/Lang.ini", "/ver.ini", "/Language/en.ini", "/Language/de.ini"})
    EXPECT_NE(apptest::ReadFile(data + file).substr(0, 3), "\xEF\xBB\xBF") << file;
}

}  // namespace
