#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "compat/Ini.h"
#include "testsupport/FileTraps.h"
#include "testsupport/WaitFor.h"

namespace {

constexpr uid_t kNobody = 65534;

// True while process `pid` waits in an open of a FIFO for the FIFO's other end.
bool WaitsOnFifo(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where == "wait_for_partner";
}

// Runs the case in a child without root's powers (as nobody when we are root), so that file modes
// count; the paths it needs are handed to nobody first. The child's exit code, -1 when it failed. With
// a `fifo`, a child found waiting for that FIFO's other end is let go (it is opened at both ends), and
// the answer is -2.
int RunUnprivileged(const std::vector<std::string>& paths, const std::function<int()>& body,
                    const std::string& fifo = {}) {
  if (::geteuid() == 0) {
    for (const std::string& p : paths) {
      if (::lchown(p.c_str(), kNobody, kNobody) != 0) return -1;
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (!fifo.empty()) {
    bool ended = false;
    testsupport::WaitFor([&] { return (ended = ::waitpid(pid, &status, WNOHANG) == pid) || WaitsOnFifo(pid); },
                         std::chrono::seconds(60));
    if (!ended) {
      const int release = testsupport::detail::ReleaseFifo(fifo);
      ::waitpid(pid, &status, 0);
      if (release >= 0) ::close(release);
      return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

TEST_F(IniTest, DefaultLosesTrailingBlanksOnly) {
  const struct {
    const char *def, *want;
  } rows[] = {{"  lead", "  lead"}, {"trail  ", "trail"}, {" both \t", " both"}, {"   ", ""}, {"", ""}};
  for (const auto& r : rows) {
    EXPECT_EQ(Get("A", "none", r.def), r.want) << "[" << r.def << "]";
    EXPECT_EQ(compat::ProfileString(path_, "A", "none", r.def), r.want) << "[" << r.def << "]";
  }
}

TEST_F(IniTest, UnreadableFileIsNeverReplaced) {
  // A file we may replace but not read: writing would keep only the new key.
  Write("[S]\na=1\nb=2\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0200), 0);
  const int written = RunUnprivileged({dir_, path_}, [&] {
    return compat::WritePrivateProfileStringA("S", "c", "3", path_.c_str()) ? 1 : 0;
  });
  EXPECT_EQ(written, 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(Read(), "[S]\na=1\nb=2\n");
  // A missing file is still created.
  const std::string fresh = dir_ + "/new.ini";
  EXPECT_TRUE(compat::WritePrivateProfileStringA("S", "c", "3", fresh.c_str()));
}

TEST_F(IniTest, AWriteTheDiskCannotHoldKeepsTheOldFileWhole) {
  // A folder that may take new files and a file-size limit: the disk is full for the new content,
  // and the folder is not read-only, so no rewrite in place may be tried either.
  const std::string before = "[VIDEO]\nWNDNUM=4\n" + std::string(40, ';') + "\n";
  Write(before);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + 4, before.size() + 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const bool written =
        compat::WritePrivateProfileStringA("VIDEO", "WNDNUM", std::string(64, '9').c_str(), path_.c_str());
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write said it was done";
  EXPECT_EQ(Read(), before);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.ini", "a.ini.lock"})) << "no half-written temporary file";
}

TEST_F(IniTest, LineBreaksInNamesAndValuesAreRefused) {
  Write("[S]\npath=/rec\n");
  // Each would add lines of its own, read back as sections and keys that shadow the real ones.
  const struct {
    const char *section, *key, *value;
  } rows[] = {
      {"S", "path", "/x\n[S]\npath=/evil"}, {"S", "path", "/x\r[T]"},    {"S", "k\nk2", "v"},
      {"S\r\n[T]", "k", "v"},             {"S", "k\r", nullptr},       {"S\n", nullptr, nullptr},
  };
  for (const auto& r : rows) EXPECT_FALSE(compat::WritePrivateProfileStringA(r.section, r.key, r.value, path_.c_str()));
  const std::u16string wide(path_.begin(), path_.end());
  EXPECT_FALSE(compat::WritePrivateProfileStringW(u"S", u"path", u"a\nb", wide.c_str()));
  EXPECT_EQ(Read(), "[S]\npath=/rec\n");
  EXPECT_TRUE(compat::WritePrivateProfileStringA("S", "path", "/ok", path_.c_str()));
  EXPECT_EQ(Get("S", "path"), "/ok");
}

// An empty file name is no file: nothing is written, not even a lock in the current folder.
TEST_F(IniTest, EmptyFileNameWritesNothing) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_FALSE(compat::WritePrivateProfileStringA("S", "k", "v", ""));
  EXPECT_FALSE(compat::WritePrivateProfileStringW(u"S", u"k", u"v", u""));
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(IniTest, LinkedFileAndReadOnlyFolder) {
  namespace fs = std::filesystem;
  // The link stays a link and its target gets the update, whether named absolutely or relatively.
  fs::create_directories(dir_ + "/real");
  const std::string target = dir_ + "/real/t.ini";
  std::ofstream(target) << "[S]\na=1\n";
  fs::create_symlink(target, path_);
  fs::create_symlink("real/t.ini", dir_ + "/rel.ini");
  ASSERT_TRUE(compat::WritePrivateProfileStringA("S", "b", "2", path_.c_str()));
  ASSERT_TRUE(compat::WritePrivateProfileStringA("S", "c", "3", (dir_ + "/rel.ini").c_str()));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/rel.ini"));
  EXPECT_EQ(Read(), "[S]\na=1\nb=2\nc=3\n");

  // A writable file in a folder we cannot write: rewritten in place, through the link too.
  ASSERT_EQ(::chmod((dir_ + "/real").c_str(), 0555), 0);
  struct stat before{}, after{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const int written = RunUnprivileged({dir_, dir_ + "/real", target}, [&] {
    return compat::WritePrivateProfileStringA("S", "a", "longer than before", path_.c_str()) &&
                   compat::WritePrivateProfileStringA("S", "b", nullptr, target.c_str())
               ? 1
               : 0;
  });
  EXPECT_EQ(written, 1);
  EXPECT_EQ(Read(), "[S]\na=longer than before\nc=3\n");
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::chmod((dir_ + "/real").c_str(), 0755);
}

// A read-only file is refused and left as it is (content, mode and identity), although its folder would
// let it be replaced: by this user, also when that is root, whom file modes do not bind, and by a user
// without root's powers; by the profile functions and by IniFile's own save alike.
TEST_F(IniTest, AReadOnlyFileIsRefusedAndLeftAsItIs) {
  const std::string before = "[S]\na=1\n";
  for (const bool unprivileged : {false, true}) {
    for (const bool profileFunction : {true, false}) {
      SCOPED_TRACE(std::string(unprivileged ? "without root's powers, " : "as this user, ") +
                   (profileFunction ? "WritePrivateProfileString" : "IniFile::Save"));
      ::chmod(path_.c_str(), 0644);
      Write(before);
      ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
      struct stat was{}, now{};
      ASSERT_EQ(::stat(path_.c_str(), &was), 0);
      const auto write = [&] {
        compat::IniFile ini;
        ini.Set("S", "a", "2");
        const bool written = profileFunction ? compat::WritePrivateProfileStringA("S", "a", "2", path_.c_str())
                                             : ini.Save(path_, 0600);
        return written ? 1 : 0;
      };
      EXPECT_EQ(unprivileged ? RunUnprivileged({dir_, path_}, write) : write(), 0);
      ASSERT_EQ(::stat(path_.c_str(), &now), 0);
      EXPECT_EQ(Read(), before);
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_EQ(now.st_mode, was.st_mode);
    }
  }
}

// A FIFO where the lock beside a settings file, or the file itself, is expected (left there by a tool or
// a user) is no reason to wait for ever for its other end. Without root's powers, which would open for
// writing a FIFO this user may not write; in a folder the writer may not write, so that the file is
// rewritten in place.
TEST_F(IniTest, AFifoInPlaceOfTheLockOrTheFileIsNotWaitedOn) {
  Write("[S]\na=1\n");
  const std::string lock = path_ + ".lock", fifo = dir_ + "/fifo.ini";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0444), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  const struct {
    const char* what;
    std::string fifo;
    std::function<bool()> write;
    int want;
  } rows[] = {
      {"a FIFO in the lock's place", lock,
       [&] { return compat::WritePrivateProfileStringA("S", "a", "2", path_.c_str()); }, 1},
      {"a FIFO in the file's place", fifo,
       [&] {
         compat::IniFile ini;
         ini.Set("S", "a", "2");
         return ini.Save(fifo);
       },
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(RunUnprivileged({dir_, path_, lock, fifo}, [&] { return r.write() ? 1 : 0; }, r.fifo), r.want);
  }
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(Read(), "[S]\na=2\n");
}

// A settings file mounted on its own (bound into a container, say) cannot be replaced, and a folder
// on a read-only mount takes no new file, while the file itself can be written: it is rewritten in place.
TEST_F(IniTest, AFileMountedOnItsOwnIsRewrittenInPlace) {
  for (const bool readOnlyFolder : {false, true}) {
    SCOPED_TRACE(readOnlyFolder ? "in a read-only folder" : "in a writable folder");
    const int rc = testsupport::RunOnSmallDisk(dir_, 64 * 1024, [&] {
      const std::string folder = dir_ + "/conf", file = folder + "/a.ini", source = dir_ + "/bound.ini";
      if (::mkdir(folder.c_str(), 0755) != 0) return 3;
      std::ofstream(file) << "[S]\nold=1\n";
      std::ofstream(source) << "[S]\nkept=1\n";
      if (readOnlyFolder && (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                             ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
        return testsupport::kNoNamespace;
      if (::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return testsupport::kNoNamespace;
      if (!compat::WritePrivateProfileStringA("S", "new", "2", file.c_str())) return 4;
      std::ifstream in(source);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      return text == "[S]\nkept=1\nnew=2\n" ? 0 : 5;
    });
    if (rc == testsupport::kNoNamespace) GTEST_SKIP() << "no user and mount namespace of our own here";
    EXPECT_EQ(rc, 0) << "4: refused; 5: not as written";
  }
}

TEST_F(IniTest, SaveKeepsTheFilesModeOrSetsTheOneAskedFor) {
  const auto modeOf = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  compat::IniFile ini;
  ini.Set("S", "code", "secret");
  const std::string fresh = dir_ + "/new.ini";
  ASSERT_TRUE(ini.Save(fresh));
  EXPECT_EQ(modeOf(fresh), 0644);
  ASSERT_TRUE(ini.Save(path_, 0600));
  EXPECT_EQ(modeOf(path_), 0600) << "a new file of secrets";
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(ini.Save(path_));
  EXPECT_EQ(modeOf(path_), 0640) << "kept";
  ASSERT_TRUE(ini.Save(path_, 0600));
  EXPECT_EQ(modeOf(path_), 0600) << "narrowed";

  // Rewritten in place (the folder is not ours to write): narrowed before the content goes in.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  const int saved = RunUnprivileged({dir_, path_}, [&] { return ini.Save(path_, 0600) ? 1 : 0; });
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(Read(), "[S]\ncode=secret\n");
}

// Also where a socket stands in the lock's place, which cannot be opened: the writers then take turns on
// the file itself, which each write replaces.
TEST_F(IniTest, WritersInFourProcessesLoseNothing) {
  constexpr int kWriters = 4, kKeys = 100;
  for (const bool socketForLock : {false, true}) {
    SCOPED_TRACE(socketForLock ? "a socket in the lock's place" : "the lock beside the file");
    std::filesystem::remove(path_);
    const int blocker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    if (socketForLock) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s.lock", path_.c_str());
      std::filesystem::remove(address.sun_path);
      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        bool ok = true;
        for (int k = 0; k < kKeys; ++k) {
          const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
          ok = compat::WritePrivateProfileStringA("S", key.c_str(), "v", path_.c_str()) && ok;
        }
        ::_exit(ok ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(blocker);
    compat::IniFile ini;
    ASSERT_TRUE(ini.Load(path_));
    EXPECT_EQ(ini.Keys("S").size(), std::size_t(kWriters * kKeys));
  }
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
