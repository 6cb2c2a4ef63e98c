/*
 * Runs the file helpers against a real file system and compares their results with an independent
 * view of it: std::filesystem, readdir, the find program or a plain read. Tests that touch the
 * disk build their tree inside a TestDir of their own, whose Path() and Sub() texts end in a
 * separator, so names are simply appended. Searches hand back names in directory order, so those
 * lists are sorted before they are compared. Special files and links (FIFOs, /dev/full, /dev/null,
 * links that loop or dangle) provide the failures that ordinary files cannot.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/FileUtil.h"
#include "support/TestDir.h"
#include "testsupport/RunProgram.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// The result tells whether the folder was there before the call, so false is also what a
// successful creation gives. That is why the disk is checked after each false.
TEST(FileUtilTest, CreateDirectoryTreeTellsWhetherThePathExisted) {
  TestDir dir;
  EXPECT_TRUE(CreateDirectoryTreeA(dir.Path().c_str()));
  EXPECT_FALSE(CreateDirectoryTreeA((dir.Path() + "a/b\\c").c_str()));  // '\' separates too
  EXPECT_TRUE(fs::is_directory(dir.Path() + "a/b/c"));
  EXPECT_FALSE(CreateDirectoryTreeA((dir.Path() + "x/y/").c_str()));  // a trailing separator works
  EXPECT_TRUE(fs::is_directory(dir.Path() + "x/y"));
  EXPECT_TRUE(CreateDirectoryTree(u"/"));
  // A text without a separator gives false too, but makes nothing; the next line looks in the
  // working directory to tell this case from a creation.
  EXPECT_FALSE(CreateDirectoryTreeA("no-separator"));
  EXPECT_FALSE(fs::exists("no-separator"));
}

// Both variants edit the text in place. A run of separators shrinks to its first one, so "/a//\/b"
// becomes "/a/b", and the colon after the drive letter survives while a later one turns into ';'.
TEST(FileUtilTest, FixFileName) {
  struct Case {
    const char* in;
    const char* out;
    // 1 when the text needed no change, 0 when something in it was replaced.
    int result;
  } cases[] = {
      {"C:\\a\\\\b:c", "C:\\a\\b;c", 0},
      {"\\\\server\\x", "\\server\\x", 0},
      {"/a//\\/b", "/a/b", 0},
      {"/rec/\"q\"*<>?|.avi", "/rec/'q'+()!-.avi", 0},
      {"/rec/clean name.avi", "/rec/clean name.avi", 1},
      {"", "", 1},
  };
  for (const Case& c : cases) {
    std::string a = c.in;
    EXPECT_EQ(FixFileNameA(a.data()), c.result) << c.in;
    EXPECT_STREQ(a.c_str(), c.out);
    // The edited text can be shorter than the std::string that holds it, so it is cut at its
    // terminator before it serves as the expected value.
    const std::string fixed = a.c_str();
    // Widening byte by byte is right just because the cases are plain ASCII.
    std::u16string w(fixed.begin(), fixed.end());
    std::u16string win(c.in, c.in + std::strlen(c.in));
    EXPECT_EQ(FixFileNameW(win.data()), c.result) << c.in;
    EXPECT_EQ(std::u16string(win.c_str()), w);
  }
}

// An empty extension differs from none: "x." succeeds with an empty text, while "noext" and a dot
// in a folder name, as in "/a.d/name", fail.
TEST(FileUtilTest, Extensions) {
  struct Case {
    const char* path;
    const char* ext;  // null: none
  } cases[] = {{"/a/b.AVI", "AVI"}, {"/a/b.tar.gz", "gz"}, {"/a.d/name", nullptr}, {"noext", nullptr}, {"x.", ""}};
  for (const Case& c : cases) {
    // The "?" makes an empty result for "x." distinguishable from a buffer that was not written.
    char out[8] = "?";
    EXPECT_EQ(GetFileExtA(c.path, out, sizeof out), c.ext != nullptr) << c.path;
    if (c.ext) {
      EXPECT_STREQ(out, c.ext);
      EXPECT_TRUE(CheckFileExtA(c.path, c.ext));
    }
  }
  EXPECT_TRUE(CheckFileExt("/a/b.AvI", "avi"));
  EXPECT_FALSE(CheckFileExtW(u"/a.avi/b", u"avi"));
  // Three bytes hold two characters and the terminator, so "jpeg" is cut to "jp" and the call
  // still succeeds.
  char small[3];
  EXPECT_TRUE(GetFileExtA("f.jpeg", small, sizeof small));
  EXPECT_STREQ(small, "jp");
}

// Directory order is not defined, so names are sorted before a comparison. Duplicates are kept, so
// a file reported twice makes the comparison fail.
std::vector<std::string> SortedNames(const std::vector<FindFileRecord>& found) {
  std::vector<std::string> names;
  for (const auto& r : found) names.push_back(r.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses find as the reference for the recursive search, then checks wildcards in folder components
// against fixed lists.
TEST(FileUtilTest, FindFilesRecursiveMatchesFind) {
  TestDir dir;
  const std::string root = dir.Sub("tree");
  const std::string top = root.substr(0, root.size() - 1);
  // Lies beside the tree, not in it, so o.avi can be reached just through the outlink folder link
  // made below.
  const std::string outside = dir.Sub("outside");
  // Linux names may hold the wildcard characters; a name read from disk is never taken as a pattern.
  for (const char* f : {"a.avi", "B.AVI", "c.Avi.txt", "sub/d.aVi", "sub/Deep/e.avi", "sub/Deep/f.mp4",
                        ".hidden/g.avi", "dir.avi/h.avi", "star*dir/x.avi", "star*dir/what?/y.AVI", "what?/z.avi",
                        "what?/*/w.avi", "\xC3\xA9/\xC3\xA9.avi", "noext"})
    WriteFile(root + f, (fs::create_directories(fs::path(root + f).parent_path()), "x"));
  WriteFile(outside + "o.avi", "x");
  fs::create_symlink(root + "a.avi", root + "sub/link.avi");             // a link to a file counts
  fs::create_symlink(root + "missing.avi", root + "sub/dangling.avi");   // a dangling link does not
  fs::create_symlink(root, root + "sub/Deep/loop");                      // never entered
  fs::create_symlink(outside, root + "outlink");                        // never entered
  for (const char* pattern : {"*.avi", "?.avi", "*", "*?*"}) {
    std::vector<FindFileRecord> found;
    // With 1 as the last argument the records hold full paths, the form in which find prints them;
    // the later calls pass 0 and get bare file names.
    ASSERT_EQ(FindFilesRecursiveA(top.c_str(), pattern, &found, 1), 1);
    // -xtype f judges a link by its target, so link.avi counts and dangling.avi does not, while
    // find without -L does not walk into folder links. -iname ignores case, as the search must.
    std::string out;
    // find in a UTF-8 locale, where its '?' also takes one character.
    ASSERT_EQ(testsupport::RunProgram({"env", "LC_ALL=C.UTF-8", "find", top, "-xtype", "f", "-iname", pattern}, &out),
              0);
    std::vector<std::string> theirs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) theirs.push_back(line);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(SortedNames(found), theirs) << pattern;
  }
  std::vector<FindFileRecord> avi;
  FindFilesRecursiveA(top.c_str(), "*.avi", &avi, 0);
  // Eleven files of the list end in .avi in some case, and sub/link.avi is the twelfth. The folder
  // dir.avi matches the pattern but is not a file.
  EXPECT_EQ(avi.size(), 12u);

  // Wildcards of the caller's text, in folder components too; what a matching folder is called never
  // turns into one.
  struct Row {
    const char* pattern;
    std::vector<std::string> want;
  } const rows[] = {
      {"*/x.avi", {"x.avi"}},
      // Every entry is tried as a folder, links included (outlink), and a link to a file is a file.
      {"*/*.avi", {"d.aVi", "link.avi", "g.avi", "h.avi", "x.avi", "z.avi", "\xC3\xA9.avi", "o.avi"}},
      {"s*/De?p/*.avi", {"e.avi"}},
      {"st*/*/*", {"y.AVI"}},
      {"what?/*/*", {"w.avi"}},
      {"?/?.avi", {"\xC3\xA9.avi"}},
  };
  for (const Row& r : rows) {
    std::vector<FindFileRecord> found;
    EXPECT_EQ(FindFilesByPatternA((root + r.pattern).c_str(), &found, 0), 1) << r.pattern;
    std::vector<std::string> want = r.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(SortedNames(found), want) << r.pattern;
  }
  std::vector<FindFileRecord> found;
  // With nothing after the last separator there is no file pattern, and the search reports 0.
  EXPECT_EQ(FindFilesByPatternA((root + "sub/").c_str(), &found, 0), 0);
  // A wildcard in the folder text of the recursive search: the folder above it, then every match.
  FindFilesRecursiveA((root + "st*").c_str(), "*.avi", &found, 0);
  // B.AVI and a.avi come from the folder above the wildcard, the other two from star*dir and the
  // folder below it. Capitals sort before small letters, hence B.AVI first.
  EXPECT_EQ(SortedNames(found), (std::vector<std::string>{"B.AVI", "a.avi", "x.avi", "y.AVI"}));
}

TEST(FileUtilTest, SizesAreSixtyFourBit) {
  TestDir dir;
  const std::string big = dir.Path() + "big.bin";
  // 3221225472 bytes, more than the 2147483647 a signed 32-bit number can hold, so a size cut to
  // int anywhere on the way would show.
  const std::int64_t size = 3ll << 30;
  ASSERT_TRUE(CreateFileOfSize(big.c_str(), size));  // sparse
  EXPECT_EQ(FileSizeOfA(big.c_str()), size);
  EXPECT_EQ(FileSizeOfW(std::u16string(big.begin(), big.end()).c_str()), size);
  std::vector<FolderFileItem> items;
  std::int64_t total = 0;
  // Starts at -1 so that the 0 expected below proves the scan wrote it.
  int timedOut = -1;
  ScanFolderFiles(dir.Path().c_str(), &items, &total, &timedOut);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size, size);
  EXPECT_EQ(total, size);
  EXPECT_EQ(timedOut, 0);
  void* data = nullptr;
  int n = -1;
  // The length is returned through an int, which cannot hold this size, so the read has to fail
  // and leave the pointer null.
  EXPECT_FALSE(ReadWholeFile(big.c_str(), &data, &n));
  EXPECT_EQ(data, nullptr);
}

TEST(FileUtilTest, WholeFiles) {
  TestDir dir;
  const std::string path = dir.Path() + "f.bin";
  // The explicit length 4 keeps the zero byte inside; without it the text would end after "a". The
  // zero and the 0xFF show that contents are handled as bytes, not as text.
  const std::string content("a\0b\xff", 4);
  ASSERT_TRUE(WriteWholeFile(path.c_str(), content.data(), int(content.size())));
  void* data = nullptr;
  int n = 0;
  ASSERT_TRUE(ReadWholeFile(path.c_str(), &data, &n));
  EXPECT_EQ(std::string(static_cast<char*>(data), std::size_t(n)), content);
  // The buffer belongs to the caller and is released as a char array.
  delete[] static_cast<char*>(data);
  EXPECT_FALSE(WriteWholeFile("/dev/full", content.data(), 4));  // a short write is a failure
  EXPECT_FALSE(ReadWholeFile(dir.Path().c_str(), &data, &n));
  ::mkfifo((dir.Path() + "fifo").c_str(), 0600);
  EXPECT_FALSE(ReadWholeFile((dir.Path() + "fifo").c_str(), &data, &n));  // refused, not waited on
  std::string head;
  // The number is an upper limit: 3 gives the first three of the four bytes, and 64 gives the
  // whole file without failing.
  ASSERT_TRUE(ReadFileHead(path.c_str(), 3, &head));
  EXPECT_EQ(head, content.substr(0, 3));
  ASSERT_TRUE(ReadFileHead(path.c_str(), 64, &head));
  EXPECT_EQ(head, content);
  EXPECT_FALSE(ReadFileHead((dir.Path() + "fifo").c_str(), 64, &head));
  EXPECT_FALSE(ReadFileHead(dir.Path().c_str(), 64, &head));
  // Succeeds on an existing file and must not empty it, which the next line verifies.
  EXPECT_TRUE(TestCreateFile(path.c_str()));
  EXPECT_EQ(ReadFile(path), content);  // kept
}

// A copy replaces a file, never a FIFO, a device or a socket in its place (as root the temporary file
// beside /dev/null would otherwise be renamed over the device), also not through a link.
TEST(FileUtilTest, ACopyReplacesOnlyAFile) {
  TestDir dir;
  const std::string source = dir.Path() + "source", fifo = dir.Path() + "fifo", link = dir.Path() + "link";
  WriteFile(source, "picture");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  for (const std::string& target : {fifo, link}) {
    EXPECT_FALSE(CopyFileWhole(source.c_str(), target.c_str(), false)) << target;
    // is_fifo follows links, so the FIFO's own path is examined in both rounds; the link itself is
    // checked after the loop.
    EXPECT_TRUE(fs::is_fifo(fifo)) << target;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  // Files are replaced or made as before.
  const std::string file = dir.Path() + "file";
  WriteFile(file, "old");
  EXPECT_TRUE(CopyFileWhole(source.c_str(), file.c_str(), false));
  EXPECT_EQ(ReadFile(file), "picture");
  EXPECT_TRUE(CopyFileWhole(source.c_str(), (dir.Path() + "new").c_str(), true));
  EXPECT_EQ(ReadFile(dir.Path() + "new"), "picture");
  // Nothing is left behind by a refused copy.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly the five names made by this test; a temporary file left by either refused copy would
  // appear as a sixth.
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "file", "link", "new", "source"}));
}

TEST(FileUtilTest, DeleteFolderTreeNeverFollowsLinks) {
  TestDir dir;
  const std::string tree = dir.Sub("tree"), keep = dir.Sub("keep");
  WriteFile(keep + "precious", "x");
  dir.Sub("tree/a/b");
  WriteFile(tree + "a/b/f", "x");
  // The link leads out of the tree. It has to be removed as an entry, without its target being
  // emptied.
  fs::create_symlink(keep, tree + "a/link");
  EXPECT_TRUE(DeleteFolderTree((dir.Path() + "tree").c_str()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep + "precious"));
  // Entries starting with a dot stay, and so does their folder.
  dir.Sub("dotted");
  WriteFile(dir.Path() + "dotted/.keep", "x");
  WriteFile(dir.Path() + "dotted/gone", "x");
  DeleteFolderTree((dir.Path() + "dotted/").c_str());
  EXPECT_TRUE(fs::exists(dir.Path() + "dotted/.keep"));
  EXPECT_FALSE(fs::exists(dir.Path() + "dotted/gone"));
}

TEST(FileUtilTest, CopyFolderTree) {
  TestDir dir;
  const std::string src = dir.Sub("src");
  dir.Sub("src/sub");
  WriteFile(src + "a", "new");
  WriteFile(src + "sub/b", "b");
  // Points back to the top of the source, so a copy that followed it would not come to an end.
  fs::create_symlink(src, src + "sub/loop");
  const std::string dst = dir.Sub("dst");
  WriteFile(dst + "a", "old");
  // The destination is the first argument, the source the second.
  EXPECT_TRUE(CopyFolderTree(dst.c_str(), src.c_str()));
  EXPECT_EQ(ReadFile(dst + "a"), "new");
  EXPECT_EQ(ReadFile(dst + "sub/b"), "b");
  EXPECT_FALSE(fs::exists(dst + "sub/loop"));
  // Into a folder of its own: finishes, and the copy is not copied into itself.
  EXPECT_TRUE(CopyFolderTree((src + "sub/copy").c_str(), src.c_str()));
  EXPECT_EQ(ReadFile(src + "sub/copy/sub/b"), "b");
  // The destination appears inside the source while the copy runs, so it has to be left out of
  // what is copied.
  EXPECT_FALSE(fs::exists(src + "sub/copy/sub/copy"));
  EXPECT_FALSE(CopyFolderTree(dst.c_str(), (dir.Path() + "missing").c_str()));
}

// Sorting by time must be stable: entries with equal stamps keep the order in which the directory
// lists them.
TEST(FileUtilTest, SortedScanKeepsListingOrderOfEqualStamps) {
  TestDir dir;
  for (const char* name : {"n1", "n2", "n3", "old"}) {
    WriteFile(dir.Path() + name, "12345");
    // The second element is the modification time. "old" gets 1599999900 and the three others
    // share 1600000000.
    const timespec t[2] = {{1600000000, 0}, {1600000000 + (name[0] == 'o' ? -100 : 0), 0}};
    ::utimensat(AT_FDCWD, (dir.Path() + name).c_str(), t, 0);
  }
  // The expected order: "old" first because it is earliest, then the n files as readdir returns
  // them. This relies on the directory staying unchanged until the scan.
  std::vector<std::string> listed{dir.Path() + "old"};
  DIR* d = ::opendir(dir.Path().c_str());
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] == 'n') listed.push_back(dir.Path() + e->d_name);
  ::closedir(d);
  std::vector<FolderFileItem> items;
  // The scan adds to the value it is given: 100 plus four files of 5 bytes is 120.
  std::int64_t total = 100;
  ASSERT_EQ(ScanFolderFilesSorted(dir.Path().c_str(), &items, &total, true), 1);
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(i.path);
  EXPECT_EQ(got, listed);
  EXPECT_EQ(total, 120);  // not cleared first
  EXPECT_EQ(ScanFolderFilesSorted((dir.Path() + "none/").c_str(), &items, &total, true), -1);
}

TEST(FileUtilTest, EnsureWritableFolderFallsBack) {
  TestDir dir;
  std::string ok = dir.Sub("ok");
  EXPECT_TRUE(EnsureWritableFolder("Fallback", &ok));
  EXPECT_EQ(ok, dir.Path() + "ok/");
  EXPECT_FALSE(fs::exists(ok + "~tm_p~"));
  ::setenv("XDG_DATA_HOME", (dir.Path() + "data").c_str(), 1);
  // /dev/null is not a folder, so nothing can be created below it, even by root, and the fallback
  // has to be taken.
  std::string bad = "/dev/null/cannot/";
  EnsureWritableFolder("Fallback", &bad);
  // The caller's text is replaced by the fallback folder, which now exists and ends in a
  // separator.
  EXPECT_EQ(bad, dir.Path() + "data/ostrel/Fallback/");
  EXPECT_TRUE(fs::is_directory(bad));
}

}  // namespace
