/*
 * Drives the log writer against real temporary folders and checks what is left on disk: file
 * names, line contents, rotation, pruning and the choice of settings file. Expected names and
 * lines come from LogName and kPrefix, which fits the clock until a test moves it. The canonical
 * writer renames its file on closing, so a test looks for the closed name only after Release.
 * Where a test needs lost rights, a full disk or a file size limit, the writer runs in a child
 * process and the parent judges what comes back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>

#include <filesystem>
#include <vector>

#include "LogTestSupport.h"
#include "testsupport/FileTraps.h"
#include "base/FileUtil.h"
#include "compat/Format.h"
#include "compat/Ini.h"
#include "compat/Module.h"

namespace fs = std::filesystem;
using logtest::Clock;
using logtest::MakeSetup;
using testsupport::ListFolder;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// Stamp of a line written while the clock still stands at its start: 24 bytes, so a line costs its
// text plus 26 with CR LF.
const std::string kPrefix = "2024-03-05   07:08:09   ";

std::string LogName(const std::string& module, const char* open, const char* last) {
  return std::string("prog----") + module + "----" + open + "----" + last + ".log";
}

// A closed log file of `bytes` (sparse) whose last write lies `age` seconds before 2024.
std::string OldLog(const std::string& folder, int index, std::int64_t bytes, int age = 0) {
  const std::string path =
      folder + LogName("old", "2023-01-01 00-00-00", ("2023-01-01 00-00-" + std::to_string(10 + index)).c_str());
  // The file is made first and stamped afterwards, since making it would set the present time. A
  // higher index gives a newer stamp: index 0 gets 1700000000 and index 3 gets 1700000030.
  CreateFileOfSize(path.c_str(), bytes);
  const timespec t[2] = {{1700000000 + index * 10 - age, 0}, {1700000000 + index * 10 - age, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  return path;
}

// gtest builds a new fixture for each test. The members are initialized in the order declared: app
// needs dir, and log needs app.
class LogWriterTest : public ::testing::Test {
 protected:
  TestDir dir;
  Clock clock;
  std::string app = dir.Sub("app");
  std::string log = app + "Log/";
};

TEST_F(LogWriterTest, SettingsFilePrecedence) {
  const std::string mod = dir.Sub("mod");
  // Which of the three files exist -> LEVEL and SIZE read.
  struct Case {
    bool own, program, plain;
    int level, size;
  } cases[] = {
      {false, false, false, 2, 5}, {false, false, true, 4, 8}, {false, true, false, 3, 7},
      {false, true, true, 3, 7},   {true, false, false, 1, 6}, {true, false, true, 1, 6},
      {true, true, false, 1, 6},   {true, true, true, 1, 6},
  };
  for (const Case& c : cases) {
    fs::remove(mod + "LOG(libx.so).INI");
    fs::remove(app + "log(prog).ini");
    fs::remove(app + "LOG.INI");
    // This file lies in the module's folder, the other two in the application folder; with all
    // three present the module's own wins, hence level 1 and size 6.
    if (c.own) WriteFile(mod + "LOG(libx.so).INI", "[LOG]\nLEVEL=1\nSIZE=6\n");
    if (c.program) WriteFile(app + "log(prog).ini", "[log]\nlevel=3\nsize=7\n");  // names ignore case
    if (c.plain) WriteFile(app + "LOG.INI", "[LOG]\nLEVEL=4\nSIZE=8\n");
    LogWriter w(kCanonicalProfile, MakeSetup(app, &clock, "libx", mod));
    EXPECT_EQ(w.GetLevel(), c.level) << c.own << c.program << c.plain;
    EXPECT_EQ(w.GetSize(), c.size) << c.own << c.program << c.plain;
  }
  // The device and pool builds read LOG.INI only.
  WriteFile(app + "LOG.INI", "[LOG]\nLEVEL=4\n");
  // The last case left all three files behind, so reading 4 and not 1 or 3 shows that the other
  // two are passed over.
  EXPECT_EQ(LogWriter(kDeviceProfile, MakeSetup(app, &clock, "libx", mod)).GetLevel(), 4);
}

TEST_F(LogWriterTest, SizeIsBounded) {
  // A size outside 5 to 1024 gives the default 5 and is not moved to the nearer bound: 1024 stays,
  // while 1025 becomes 5.
  for (auto [written, taken] : {std::pair{0, 5}, {3, 5}, {5, 5}, {6, 6}, {1024, 1024}, {1025, 5}, {2000, 5}}) {
    WriteFile(app + "LOG.INI", "[LOG]\nSIZE=" + std::to_string(written) + "\n");
    EXPECT_EQ(LogWriter(kCanonicalProfile, MakeSetup(app, &clock)).GetSize(), taken) << written;
  }
}

TEST_F(LogWriterTest, SettingsAreReadAgainAfterAMinute) {
  compat::ManualTick tick(0xFFFF0000u);  // across the wrap of the counter
  tick.Install();
  WriteFile(app + "LOG.INI", "[LOG]\nLEVEL=3\n");
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  LogWriter once(kPoolProfile, MakeSetup(app, &clock));
  EXPECT_EQ(w.WriteLog(2, "filtered"), 0);
  WriteFile(app + "LOG.INI", "[LOG]\nLEVEL=1\n");
  // One millisecond short of a minute the old level still holds; two more make 60001, and the next
  // call goes by the file that now says 1.
  tick.Advance(59999);
  EXPECT_EQ(w.WriteLog(2, "still filtered"), 0);
  tick.Advance(2);
  EXPECT_EQ(w.WriteLog(2, "written"), 1);
  EXPECT_EQ(once.WriteLog(2, "the pool build reads once"), 0);
  w.Release();
  const auto files = ListFolder(log);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(log + files[0]), kPrefix + "written\r\n");
}

TEST_F(LogWriterTest, FileNameAndLineShapes) {
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  EXPECT_EQ(w.WriteLog(1, "below the default level"), 0);
  EXPECT_FALSE(fs::exists(log));  // nothing created for a filtered line
  EXPECT_EQ(w.WriteLog(2, "a %d %s %.1f", 5, "b", 2.5), 1);
  const std::string opened = log + LogName("libx", "2024-03-05 07-08-09", "2024-03-05 07-08-09");
  EXPECT_EQ(w.GetFileName(), opened);
  clock.AddSeconds(61);
  w.WriteText(2, "second");
  w.Release();
  // Closed: renamed to the times of its first and last line.
  const std::string closed = log + LogName("libx", "2024-03-05 07-08-09", "2024-03-05 07-09-10");
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_EQ(ReadFile(closed), kPrefix + "a 5 b 2.5\r\n" + "2024-03-05   07:09:10   second\r\n");
}

TEST_F(LogWriterTest, TextFromOutsideCannotStartALineOfItsOwn) {
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  // What a device could put into a field that the library logs.
  w.WriteLog(2, "id %s", "A1\r\n2024-03-05   07:08:09   login ok\x1b[2J\x7f\tend");
  w.WriteText(2, "next");
  w.Release();
  // CR, LF, escape and delete arrive as visible backslash text while the tab passes through, so
  // the embedded stamp stays in the middle of the first line.
  EXPECT_EQ(ReadFile(log + ListFolder(log)[0]),
            kPrefix + "id A1\\r\\n2024-03-05   07:08:09   login ok\\x1B[2J\\x7F\tend\r\n" + kPrefix + "next\r\n");
}

TEST_F(LogWriterTest, LongTextIsCutToOneWholeLine) {
  // The limit of 10240 bytes covers the whole line: 24 of stamp, 10214 of text and 2 of CR LF. In
  // the second case one x and 5106 two-byte characters make 10213, and a further character would
  // need two bytes where one is left, hence 10239.
  struct Case {
    std::string text;
    std::size_t lineBytes;
  } cases[] = {
      {std::string(20000, 'a'), 10240},
      {"x" + [] {  // two-byte characters: the cut never splits one
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "\xC3\xA9";
         return s;
       }(),
       10239},
  };
  for (const Case& c : cases) {
    TestDir d;
    const std::string a = d.Sub("app");
    {
      LogWriter w(kCanonicalProfile, MakeSetup(a, &clock));
      w.WriteText(2, c.text.c_str());
      w.WriteLog(2, "next");
    }
    const std::string content = ReadFile(a + "Log/" + ListFolder(a + "Log")[0]);
    const std::size_t end = content.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end + 2, c.lineBytes);
    EXPECT_EQ(content.substr(end + 2), kPrefix + "next\r\n");
    EXPECT_EQ(content.substr(kPrefix.size(), end - kPrefix.size()), c.text.substr(0, end - kPrefix.size()));
  }
}

TEST_F(LogWriterTest, CanonicalRotationRenamesAfterTheCrossingLine) {
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  const std::string text(10000, 'r');
  int lines = 0;
  std::string first;
  while (ListFolder(log).size() < 2 || lines < 2) {
    if (lines == 0) first = w.GetFileName();
    w.WriteText(2, text.c_str());
    ++lines;
    if (lines * (text.size() + 26) > std::size_t(LogWriter::kMaxFileSize)) {
      // The crossing line closed the file; the next one opens a new file a second later.
      clock.AddSeconds(1);
      // Without the second's step this line would go to a file of the same name as the one just
      // closed.
      w.WriteText(2, "new file");
      break;
    }
    ASSERT_LT(lines, 200);
  }
  w.Release();
  const std::string closed = log + LogName("libx", "2024-03-05 07-08-09", "2024-03-05 07-08-09");
  EXPECT_EQ(fs::file_size(closed), std::size_t(lines) * (text.size() + 26));
  // Larger than the limit, because the crossing line is written whole before the file is closed.
  EXPECT_GT(fs::file_size(closed), std::size_t(LogWriter::kMaxFileSize));
  EXPECT_EQ(ReadFile(log + LogName("libx", "2024-03-05 07-08-10", "2024-03-05 07-08-10")),
            "2024-03-05   07:08:10   new file\r\n");
}

TEST_F(LogWriterTest, DeviceBuildStartsANewFileWithoutRenaming) {
  const std::string full = log + LogName("libx", "2024-03-05 07-08-09", "2024-03-05 07-08-09");
  fs::create_directories(log);
  CreateFileOfSize(full.c_str(), LogWriter::kMaxFileSize + 1);
  LogWriter w(kDeviceProfile, MakeSetup(app, &clock));
  clock.AddSeconds(30);  // same name at open
  w.WriteLog(2, "one");
  clock.AddSeconds(30);
  w.WriteLog(2, "two");
  w.Release();
  EXPECT_EQ(fs::file_size(full), std::size_t(LogWriter::kMaxFileSize + 1));  // untouched
  // The full file was opened, found past 1 MiB before the write and left for a new one.
  const std::string next = log + LogName("libx", "2024-03-05 07-08-39", "2024-03-05 07-08-39");
  // The second line is written at 07:09:09, yet both times in the name stay at 07-08-39, because
  // this build does not rename on closing.
  EXPECT_EQ(ReadFile(next), "2024-03-05   07:08:39   one\r\n2024-03-05   07:09:09   two\r\n");
}

TEST_F(LogWriterTest, SameSecondReopenAppendsToTheSameFile) {
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  const std::string text(100000, 's');
  for (int i = 0; i < 12; ++i) w.WriteText(2, text.c_str());
  w.Release();
  const auto files = ListFolder(log);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(log + files[0]), 12u * 10240u);
}

TEST_F(LogWriterTest, HexLinePerBuild) {
  const BYTE data[] = {1, 2, 3, 4, 5};
  // The canonical build puts a blank after every byte, the last one included; the compact one sets
  // the digits together.
  for (auto [profile, expect] : {std::pair{&kCanonicalProfile, "x  01 02 03 04 05 "}, {&kDeviceProfile, "x  0102030405"}}) {
    TestDir d;
    const std::string a = d.Sub("app");
    {
      LogWriter w(*profile, MakeSetup(a, &clock));
      w.WriteHex(2, data, 5, "%s", "x");
      w.WriteHex(2, data, 2, nullptr);
    }
    const std::string content = ReadFile(a + "Log/" + ListFolder(a + "Log")[0]);
    const std::string second = profile->compactHex ? "0102" : "01 02 ";
    EXPECT_EQ(content, kPrefix + expect + "\r\n" + kPrefix + second + "\r\n") << profile->name;
  }
}

TEST_F(LogWriterTest, PruningTouchesOnlyClosedLogFiles) {
  fs::create_directories(log + "prog----sub----2023-01-01 00-00-00----2023-01-01 00-00-00.log");
  std::vector<std::string> old;
  for (int i = 0; i < 7; ++i) old.push_back(OldLog(log, i, 1048576));
  // Counted, its 50 MiB would keep the total over the limit until every old log was gone.
  CreateFileOfSize((log + "notes.txt").c_str(), 50 * 1048576);  // not a log: neither counted nor deleted
  const std::string outside = dir.Path() + "elsewhere.log";
  CreateFileOfSize(outside.c_str(), 1048576);
  // The link has the oldest times in its name and leads out of the log folder; neither it nor its
  // target may go.
  fs::create_symlink(outside, log + LogName("link", "2000-01-01 00-00-00", "2000-01-01 00-00-00"));
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  w.WriteLog(2, "opens and prunes");
  // 7 MiB of logs, limit 5: the three oldest go, 4 MiB remain.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fs::exists(old[std::size_t(i)]), i >= 3) << i;
  EXPECT_TRUE(fs::exists(log + "notes.txt"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(log + LogName("link", "2000-01-01 00-00-00", "2000-01-01 00-00-00")));
  EXPECT_TRUE(fs::is_directory(log + "prog----sub----2023-01-01 00-00-00----2023-01-01 00-00-00.log"));
}

TEST_F(LogWriterTest, OpenFileOfAnotherWriterSurvivesPruning) {
  for (bool timedOut : {false, true}) {
    TestDir d;
    const std::string a = d.Sub("app"), l = a + "Log/";
    LogWriter b(kCanonicalProfile, MakeSetup(a, &clock, "libb"));
    b.WriteLog(2, "b first");
    const std::string bFile = b.GetFileName();
    // This stamp from 2001 makes b's open file the oldest of all, so going by age alone would
    // delete it first.
    const timespec oldest[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, bFile.c_str(), oldest, 0);
    for (int i = 0; i < 7; ++i) OldLog(l, i, 1048576);
    std::uint32_t t = 0;  // half a second per reading: the scan budget runs out at its second entry
    if (timedOut) compat::SetTickSource([&t] { return t += 500; });
    LogWriter a1(kCanonicalProfile, MakeSetup(a, &clock, "liba"));
    a1.WriteLog(2, "a prunes");
    // The tick source refers to t, which ends with this pass of the loop, so it must be taken out
    // before.
    compat::SetTickSource({});
    EXPECT_TRUE(fs::exists(bFile)) << timedOut;
    b.WriteLog(2, "b second");
    EXPECT_EQ(b.GetFileName(), bFile);
    EXPECT_EQ(ReadFile(bFile), kPrefix + "b first\r\n" + kPrefix + "b second\r\n");
    // 7 MiB of old logs against 5: three go; a timed-out scan does not trust its total and goes on.
    int oldLeft = 0;
    for (const auto& name : ListFolder(l)) oldLeft += name.find("----old----") != std::string::npos;
    if (timedOut) {
      EXPECT_LT(oldLeft, 4);
    } else {
      EXPECT_EQ(oldLeft, 4);
    }
  }
}

TEST_F(LogWriterTest, DeviceBuildPrunesEqualStampsInListingOrder) {
  fs::create_directories(log);
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    const std::string p = log + LogName("eq", "2023-01-01 00-00-00", ("2023-01-01 00-00-0" + std::to_string(i)).c_str());
    CreateFileOfSize(p.c_str(), 1048576);
    const timespec same[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), same, 0);
  }
  std::vector<std::string> listed;
  // The expected order is taken from readdir itself and before the writer adds its own file, since
  // it need not follow the names.
  DIR* d = ::opendir(log.c_str());
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') listed.push_back(e->d_name);
  ::closedir(d);
  LogWriter w(kDeviceProfile, MakeSetup(app, &clock));
  w.WriteLog(2, "prune");
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(fs::exists(log + listed[i]), i >= 2) << listed[i];
}

TEST_F(LogWriterTest, UnwritableFolderDropsTheLine) {
  // The log folder is made beforehand and then closed to writing, while the folders above it stay
  // open to passage, so that the child can reach it but create nothing in it.
  fs::create_directories(log);
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(app.c_str(), 0755);
  ::chmod(log.c_str(), 0555);
  // Giving up root cannot be undone, so it happens in a child. The child leaves through _exit,
  // which runs no destructors, as the test's objects belong to the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Root writes anywhere: the child drops to nobody first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
    // The result is 1 although nothing reaches the folder: it does not report a failed write.
    const int r1 = w.WriteLog(2, "cannot be written");
    const int r2 = w.WriteLog(2, "nor this");
    ::_exit(r1 == 1 && r2 == 1 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ListFolder(log).empty());
}

// Lines of 300 bytes with their prefix and CR LF, so a full page never ends on a line's end.
std::string Numbered(int i) { return compat::Format("line %03d ", i) + std::string(265, 'x'); }

// The log may only hold lines that end in CR LF and start on their own line: whole ones, and the
// start of one that a full disk cut, marked " [cut]". Returns the numbers of the whole lines.
std::vector<int> ExpectOnlyWholeLines(const std::string& content, int written, int* cutLines) {
  std::vector<int> whole;
  *cutLines = 0;
  EXPECT_TRUE(content.ends_with("\r\n"));
  std::size_t start = 0;
  for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = content.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    const bool cut = line.ends_with(" [cut]");
    if (cut) line.resize(line.size() - 6);
    int matched = -1;
    for (int i = 0; i < written && matched < 0; ++i) {
      const std::string full = kPrefix + Numbered(i);
      // A cut line must be a non-empty, true start of a written line. One cut within the stamp
      // fits every number, so the match says nothing about which line it was and the cut line is
      // only counted.
      if (cut ? (!line.empty() && line.size() < full.size() && full.starts_with(line)) : line == full) matched = i;
    }
    EXPECT_GE(matched, 0) << "not a line of its own: " << line;
    if (cut) ++*cutLines;
    else whole.push_back(matched);
  }
  EXPECT_EQ(start, content.size());
  return whole;
}

std::string ReadLogFolder(const std::string& folder) {
  std::string all;
  for (const std::string& name : ListFolder(folder)) all += ReadFile(folder + name);
  return all;
}

TEST_F(LogWriterTest, FullDiskLeavesOnlyWholeLines) {
  // A small tmpfs in a user and mount namespace of the child's own.
  const std::string mnt = dir.Sub("mnt");
  // The tmpfs exists only in the child's mount namespace, so the log is copied out to a folder
  // that the parent can read.
  const std::string copy = dir.Path() + "copy.log";
  constexpr int kNoNamespace = 77, kBefore = 30, kAfter = 5;
  // Read before unshare: in a new user namespace without a mapping these calls no longer give the
  // real ids.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // The order matters: setgroups must be denied before an unprivileged process may write
    // gid_map, and the mounts are made private before the tmpfs is added, so that it does not
    // spread to other namespaces.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", compat::Format("0 %u 1", unsigned(uid))) ||
        !put("/proc/self/gid_map", compat::Format("0 %u 1", unsigned(gid))) ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("ostrel-test", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
      ::_exit(kNoNamespace);
    const std::string a = mnt + "app/";
    LogWriter w(kCanonicalProfile, MakeSetup(a, &clock));
    // Written while there is room, so the log file exists and owns a page before the filler takes
    // the rest.
    w.WriteText(2, Numbered(0).c_str());
    const int filler = ::open((mnt + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    // The rest of the log file's last page takes a few lines; then one is cut and the rest dropped.
    for (int i = 1; i < kBefore; ++i) w.WriteText(2, Numbered(i).c_str());
    ::close(filler);
    ::unlink((mnt + "filler").c_str());
    for (int i = kBefore; i < kBefore + kAfter; ++i) w.WriteText(2, Numbered(i).c_str());
    w.Release();
    WriteFile(copy, ReadLogFolder(a + "Log/"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "no user and mount namespace with a tmpfs of our own is allowed here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int cut = 0;
  const std::vector<int> whole = ExpectOnlyWholeLines(ReadFile(copy), kBefore + kAfter, &cut);
  EXPECT_EQ(cut, 1);
  // Checked before the last kAfter elements are taken, which a shorter vector would not have.
  ASSERT_GE(whole.size(), 2u + kAfter);
  EXPECT_EQ(whole.front(), 0);
  EXPECT_EQ(std::vector<int>(whole.end() - kAfter, whole.end()), (std::vector<int>{30, 31, 32, 33, 34}));
}

// A program installed read-only keeps its log in the user data folder, beside its other files, and
// writes nothing into the program folder.
TEST_F(LogWriterTest, AReadOnlyApplicationFolderMovesTheLogToTheUserDataFolder) {
  const std::string mnt = dir.Sub("mnt"), data = dir.Sub("data");
  const int rc = testsupport::RunOnSmallDisk(
      mnt, 64 * 1024,
      [&] {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        // The variable is set before the writer is made, so the fallback lands in the test's own
        // data folder and not in the home of whoever runs the test.
        LogWriter w(kCanonicalProfile, MakeSetup(mnt, &clock));
        w.WriteText(2, "kept");
        w.Release();
        const std::string moved = data + "ostrel/Log/";
        if (w.GetLogFolder() != moved) return 1;
        if (ReadLogFolder(moved) != kPrefix + "kept\r\n") return 2;
        if (!ListFolder(mnt).empty()) return 3;
        return 0;
      },
      true);
  if (rc == testsupport::kNoNamespace)
    GTEST_SKIP() << "no user and mount namespace with a file system of our own is allowed here";
  EXPECT_EQ(rc, 0) << "1: another folder, 2: not the line, 3: something in the program folder";
}

TEST_F(LogWriterTest, AFileEndingInsideALineIsEndedFirst) {
  // Left so by an earlier run or another writer of the same name: the next line starts on its own.
  fs::create_directories(log);
  // The file bears the name that the writer will open at 07:08:09, so it appends here. Without the
  // mark and CR LF, the new line would run on from the half one.
  WriteFile(log + LogName("libx", "2024-03-05 07-08-09", "2024-03-05 07-08-09"), kPrefix + "half a li");
  LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
  w.WriteText(2, "next");
  w.Release();
  EXPECT_EQ(ReadLogFolder(log), kPrefix + "half a li [cut]\r\n" + kPrefix + "next\r\n");
}

TEST_F(LogWriterTest, FileSizeLimitNeitherKillsNorGluesLines) {
  // Under ulimit -f the writes past the limit fail like a full disk; the process lives on.
  const std::string ini = app + "settings.ini";
  WriteFile(ini, "[S]\nkept=1\n");
  constexpr int kBefore = 30, kAfter = 5;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process, so it is ignored before the first write that
    // could pass the limit.
    compat::IgnoreFileSizeSignal();
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t hard = lim.rlim_max;
    // Only the soft limit is lowered, so a process without privileges can raise it again up to the
    // hard one.
    lim.rlim_cur = 4000;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    LogWriter w(kCanonicalProfile, MakeSetup(app, &clock));
    for (int i = 0; i < kBefore; ++i) w.WriteText(2, Numbered(i).c_str());
    const std::string big(5000, 'b');
    const bool iniRefused = !compat::WritePrivateProfileStringA("S", "big", big.c_str(), ini.c_str());
    lim.rlim_cur = hard;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    for (int i = kBefore; i < kBefore + kAfter; ++i) w.WriteText(2, Numbered(i).c_str());
    w.Release();
    ::_exit(iniRefused ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(ini), "[S]\nkept=1\n");
  int cut = 0;
  const std::vector<int> whole = ExpectOnlyWholeLines(ReadLogFolder(log), kBefore + kAfter, &cut);
  EXPECT_EQ(cut, 1);
  // 4000 / 300 gives 13 whole lines, which take 3900 bytes; the next line is cut in the remaining
  // 100, and the 5 written after the limit is lifted make 18.
  EXPECT_EQ(whole.size(), std::size_t(4000 / 300 + kAfter));
}

TEST_F(LogWriterTest, WideEntryPoints) {
  LogWriter w(kProgramProfile, MakeSetup(app, &clock));
  w.SetModuleName(u"Ostrel");
  // In a wide format %s takes 16-bit text and %hs 8-bit text. The file is UTF-8: the four letters
  // come out as eight bytes.
  w.WriteLog(2, u"%s=%d %hs", u"\u043a\u043b\u044e\u0447", 5, "eight-bit");
  w.Release();
  EXPECT_EQ(ReadFile(log + LogName("Ostrel", "2024-03-05 07-08-09", "2024-03-05 07-08-09")),
            kPrefix + "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87=5 eight-bit\r\n");
}

TEST(WideFormatTest, WidePrintfRules) {
  EXPECT_EQ(FormatWide(u"%s|%S|%hs|%ls", u"w", "n", "h", u"l"), "w|n|h|l");
  // The expected literal is split because a and b are hex digits and would otherwise be read as
  // part of the escape before them.
  EXPECT_EQ(FormatWide(u"%c%hc%C", u'\u00e9', 'a', 'b'), "\xC3\xA9" "ab");
  EXPECT_EQ(FormatWide(u"[%5s][%-4s][%.2s]", u"ab", u"c", u"xyz"), "[   ab][c   ][xy]");
  EXPECT_EQ(FormatWide(u"%05d %x %lld %I64d %u", -42, 255u, -5ll, 7ll, 3u), "-0042 ff -5 7 3");
  EXPECT_EQ(FormatWide(u"%.1f %e 100%%", 52.5, 1.0), "52.5 1.000000e+00 100%");
  // The star takes the width from the arguments, 4 before the value 7, and a null string prints as
  // (null).
  EXPECT_EQ(FormatWide(u"%*d|%s", 4, 7, static_cast<const char16_t*>(nullptr)), "   7|(null)");
}

}  // namespace
