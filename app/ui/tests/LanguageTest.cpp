// The language table and the language list against files written by the tests.
#include <gtest/gtest.h>

#include <QComboBox>

#include <variant>

#include <sys/stat.h>

#include "AppTestKit.h"
#include "base/LogWriter.h"
#include "ui/LangMgr.h"
#include "ui/Language.h"

namespace {

using apptest::ReadFile;
using apptest::TempDir;
using apptest::WriteFile;

// A step that sets the language file. The result is 1 when the table takes the file and 0 when it
// refuses it or already has it.
struct SetFile {
  std::string path;
  int result;
};
// A step that looks up one id; an empty text stands for no text found.
struct GetText {
  int id;
  std::string text;
};
// A step that rewrites a file without telling the table, which shows what the table has kept in
// memory.
struct EditFile {
  std::string path;
  std::string content;
};

// One table goes through all steps in order, and each step builds on the state the earlier ones
// left. Inserting or moving a step can change what the later ones should expect.
TEST(LanguageTest, LookupsCacheAndFileChanges) {
  TempDir dir;
  const std::string a = dir.Path() + "a.ini", b = dir.Path() + "b.ini";
  // Longer than the table returns: the lookup of id 300 expects the first 258 characters.
  const std::string long300(300, 'x');
  WriteFile(a, "[STRING]\n1=One\n7=\n-5=Minus five\n300=" + long300 + "\n");
  WriteFile(b, "[STRING]\n1=Uno\n");
  // Opening a FIFO for reading normally blocks until a writer comes, so a table that simply opened
  // it would hang the test.
  ASSERT_EQ(::mkfifo((dir.Path() + "fifo.ini").c_str(), 0644), 0);

  using Step = std::variant<SetFile, GetText, EditFile>;
  // A refused path must leave the former file and its kept texts in place, which is why id 1 is
  // still "One" after the missing file. A newly accepted file drops the kept texts: id 1 becomes
  // "Uno", and id 7 is empty again although "Seven" had been read before.
  const Step steps[] = {
      GetText{1, ""},  // before any file
      SetFile{a, 1},
      GetText{1, "One"},
      GetText{-5, "Minus five"},
      GetText{300, std::string(258, 'x')},
      GetText{7, ""},    // an empty value
      GetText{404, ""},  // no such key
      EditFile{a, "[STRING]\n1=Changed\n7=Seven\n"},
      GetText{1, "One"},    // read once, kept
      GetText{7, "Seven"},  // an empty text was not kept, so the file is read again
      SetFile{a, 0},        // the same path: nothing changes
      GetText{1, "One"},
      SetFile{dir.Path() + "missing.ini", 0},
      GetText{1, "One"},
      SetFile{dir.Path(), 0},  // a folder is no language file
      SetFile{dir.Path() + "fifo.ini", 0},  // nor a FIFO, which is not waited on
      SetFile{b, 1},
      GetText{1, "Uno"},
      GetText{7, ""},
  };
  CLanguage table;
  int n = 0;
  for (const Step& step : steps) {
    // The number in the trace counts from 0, as the steps are listed.
    SCOPED_TRACE("step " + std::to_string(n++));
    if (auto* set = std::get_if<SetFile>(&step)) {
      EXPECT_EQ(table.SetLanguageFile(set->path), set->result);
    }
    if (auto* get = std::get_if<GetText>(&step)) {
      EXPECT_EQ(table.GetString(get->id).toStdString(), get->text);
    }
    if (auto* edit = std::get_if<EditFile>(&step)) WriteFile(edit->path, edit->content);
  }
  // This overload reports a missing text by returning false and must leave the caller's string as
  // it was.
  QString kept = QStringLiteral("kept");
  EXPECT_FALSE(table.GetString(404, kept));
  EXPECT_EQ(kept, QStringLiteral("kept"));
}

TEST(LanguageTest, Utf16AndUtf8FilesGiveTheSameTexts) {
  TempDir dir;
  // The third text lies outside the 16-bit range, so it is a surrogate pair here and four bytes in
  // UTF-8.
  const std::u16string text = u"[STRING]\r\n1=\u00d6ffnen \u2026\r\n2=\u6253\u5f00\r\n3=\U0001F600\r\n";
  // The byte order mark for little-endian UTF-16. The loop therefore writes the low byte first:
  // U+6253 becomes 53 62. The UTF-8 file gets no mark.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : text) utf16 += {char(c & 0xFF), char(c >> 8)};
  WriteFile(dir.Path() + "utf16.ini", utf16);
  WriteFile(dir.Path() + "utf8.ini", QString::fromStdU16String(text).toStdString());
  CLanguage wide, narrow;
  ASSERT_EQ(wide.SetLanguageFile(dir.Path() + "utf16.ini"), 1);
  ASSERT_EQ(narrow.SetLanguageFile(dir.Path() + "utf8.ini"), 1);
  for (int id : {1, 2, 3}) {
    // Without this check two tables that both found nothing would compare as equal.
    EXPECT_FALSE(wide.GetString(id).isEmpty());
    EXPECT_EQ(wide.GetString(id), narrow.GetString(id)) << id;
  }
  // The literal is split because a hex escape takes every hex digit that follows, and the "ff" of
  // the text would be read as part of \x96.
  EXPECT_EQ(wide.GetString(1), QString::fromUtf8("\xC3\x96" "ffnen \xE2\x80\xA6"));
}

TEST(LanguageTest, InstanceIsCreatedOnceAndReleased) {
  CLanguage* first = CLanguage::GetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CLanguage::GetInstance(), first);
  CLanguage::ReleaseInstance();
  CLanguage::ReleaseInstance();  // nothing left to release
  // The new object may get the address of the released one, so the pointers are not compared.
  CLanguage* second = CLanguage::GetInstance();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->GetString(1).isEmpty());
  // Leaves no instance behind for tests that run later in this process.
  CLanguage::ReleaseInstance();
}

// Gives each test its own empty program folder. A test that does not call WriteList runs without a
// Lang.ini. Names are appended directly to dir.Path(), so it has to end with a slash.
class LangMgrTest : public ::testing::Test {
 protected:
  void WriteList(const std::string& text) { WriteFile(dir.Path() + "Lang.ini", text); }
  TempDir dir;
};

// CUR_LANG=1 selects both the file, FILE1, and the section with the names, LANG1, so the box shows
// each language as German calls it. The stale entry has to go, or the count would be 3.
TEST_F(LangMgrTest, CurrentLanguageGivesFileAndNames) {
  WriteList(
      "[LANGUAGE]\nCUR_LANG=1\nCOUNT=2\n[FILE_NAME]\nFILE0=en.ini\nFILE1=de.ini\n"
      "[LANG0]\nNAME0=English\nNAME1=German\n[LANG1]\nNAME0=Englisch\nNAME1=Deutsch\n");
  CLangMgr list(dir.Path());
  EXPECT_EQ(list.ReadLanguage(), dir.Path() + "Language/de.ini");
  EXPECT_EQ(list.LanguageFileName(), "de.ini");
  EXPECT_EQ(list.GetIniPath(), dir.Path() + "Lang.ini");
  QComboBox box;
  box.addItem(QStringLiteral("stale"));
  list.FillLanguageCombo(&box);
  ASSERT_EQ(box.count(), 2);
  EXPECT_EQ(box.itemText(0), QStringLiteral("Englisch"));
  EXPECT_EQ(box.itemText(1), QStringLiteral("Deutsch"));
  EXPECT_EQ(box.currentIndex(), 1);
}

// With a count of 2 the valid indexes are 0 and 1. An index of 2 still finds its names in LANG2
// but has no entry to select.
TEST_F(LangMgrTest, CurrentLanguageBeyondTheListSelectsNone) {
  WriteList("[LANGUAGE]\nCUR_LANG=2\nCOUNT=2\n[LANG2]\nNAME0=Anglais\nNAME1=Allemand\n");
  CLangMgr list(dir.Path());
  QComboBox box;
  list.FillLanguageCombo(&box);
  ASSERT_EQ(box.count(), 2);
  EXPECT_EQ(box.itemText(0), QStringLiteral("Anglais"));
  EXPECT_EQ(box.itemText(1), QStringLiteral("Allemand"));
  EXPECT_EQ(box.currentIndex(), -1);
}

TEST_F(LangMgrTest, DamagedCountFillsABoundedBox) {
  // The count is the largest 32-bit int; a box filled to that number would exhaust time and
  // memory. The exact limit is left open between 2 and 1000.
  WriteList("[LANGUAGE]\nCUR_LANG=0\nCOUNT=2147483647\n[LANG0]\nNAME0=English\nNAME1=German\n");
  CLangMgr list(dir.Path());
  QComboBox box;
  list.FillLanguageCombo(&box);
  ASSERT_GE(box.count(), 2);
  EXPECT_LE(box.count(), 1000);
  EXPECT_EQ(box.itemText(1), QStringLiteral("German"));
  EXPECT_EQ(box.currentIndex(), 0);
}

TEST_F(LangMgrTest, MissingFileKeyGivesTheFolderWhichTheTableRefuses) {
  WriteList("[LANGUAGE]\nCUR_LANG=1\nCOUNT=2\n[FILE_NAME]\nFILE0=en.ini\n");
  // The folder has to exist, so that the table refuses it for being a folder and not for being
  // missing.
  std::filesystem::create_directories(dir.Path() + "Language");
  CLangMgr list(dir.Path());
  const std::string path = list.ReadLanguage();
  EXPECT_EQ(path, dir.Path() + "Language/");
  EXPECT_EQ(list.LanguageFileName(), "");
  CLanguage table;
  EXPECT_EQ(table.SetLanguageFile(path), 0);
}

// Without a list the count falls back to 1 and the current language to 0, so the box holds one
// selected entry with an empty text.
TEST_F(LangMgrTest, MissingListGivesOneNamelessLanguage) {
  CLangMgr list(dir.Path());
  EXPECT_EQ(list.ReadLanguage(), dir.Path() + "Language/");
  QComboBox box;
  list.FillLanguageCombo(&box);
  ASSERT_EQ(box.count(), 1);
  EXPECT_EQ(box.itemText(0), QString());
  EXPECT_EQ(box.currentIndex(), 0);
}

TEST_F(LangMgrTest, ReadLanguageWritesItsLogLine) {
  WriteList("[FILE_NAME]\nFILE0=en.ini\n");
  CLangMgr list(dir.Path());
  const std::string path = list.ReadLanguage();
  // The writer writes each line at once into its open file.
  const std::string file = GetLogWriter()->GetFileName();
  // The path contains this test's own temporary folder, so a line logged by another test cannot
  // match.
  EXPECT_NE(ReadFile(file).find("CLangMgr::ReadLanguage[" + path + "]\r\n"), std::string::npos) << file;
}

TEST_F(LangMgrTest, ReadOnlyProgramFolderKeepsTheChoiceInTheDataFolder) {
  WriteList("[LANGUAGE]\nCUR_LANG=0\nCOUNT=2\n[FILE_NAME]\nFILE0=en.ini\nFILE1=de.ini\n");
  // The folders data/ostrel do not exist yet, so saving the choice has to create them.
  const std::string kept = dir.Path() + "data/ostrel/Lang.ini";
  CLangMgr list(dir.Path(), kept);
  EXPECT_EQ(list.ReadLanguage(), dir.Path() + "Language/en.ini");  // nothing kept yet: the list's choice
  // The second constructor argument sends the choice to the kept file. From then on that file wins
  // over Lang.ini, which must still say 0.
  list.SetCurLang(1);
  EXPECT_EQ(apptest::Crudini(kept, "LANGUAGE", "CUR_LANG"), "1");
  EXPECT_EQ(apptest::Crudini(dir.Path() + "Lang.ini", "LANGUAGE", "CUR_LANG"), "0");
  EXPECT_EQ(list.ReadLanguage(), dir.Path() + "Language/de.ini");
  QComboBox box;
  list.FillLanguageCombo(&box);
  EXPECT_EQ(box.currentIndex(), 1);

  // Without the second argument the choice goes into Lang.ini itself. This has to come last, since
  // it overwrites the 0 checked above.
  CLangMgr writable(dir.Path());
  writable.SetCurLang(1);
  EXPECT_EQ(apptest::Crudini(dir.Path() + "Lang.ini", "LANGUAGE", "CUR_LANG"), "1");
}

}  // namespace
