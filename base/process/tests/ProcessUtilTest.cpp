/*
 * Runs the process helpers against real child programs, real lock files and a made-up /proc. A
 * child reports by writing a record file whose path it reads from an environment variable, so a
 * test sets the variable first, starts the child, and then waits for the record before comparing
 * it. Process queries go through a root folder that is global to the program: the fixture points
 * it at its own tree and gives it up after each test, which the test on the real /proc relies on.
 */
#include "base/ProcessUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ProcessTestUtil.h"
#include "compat/Format.h"
#include "compat/Module.h"
#include "compat/Path.h"

namespace {

namespace fs = std::filesystem;
using std::string;
using Args = std::vector<string>;

// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kDescriptorCheck = ::testing::AddGlobalTestEnvironment(new test::DescriptorCheck);

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
  // literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate what getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty optional means the variable did not exist, so it is removed again rather than left
  // behind as an empty string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<string> old_;
};

// The first token has its own rule: quotes only switch quoting on and off, and a backslash is
// plain text, so c\" keeps the backslash and reopens the quotes. In later tokens backslashes count
// only before a quote: three give one backslash and a literal quote, four give two backslashes and
// a real quote. A doubled quote inside quotes gives one literal quote and quoting goes on, which
// is why a"b"" c d stays a single argument.
TEST(SplitCommandLine, RuntimeRules) {
  struct Case {
    const char* line;
    Args want;
  } const cases[] = {
      {"p a b", {"p", "a", "b"}},
      {"  p\t a  ", {"p", "a"}},
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"("C:\a b"c d)", {R"(C:\a bc)", "d"}},
      {R"("C:\a b"c\" d)", {R"(C:\a bc\ d)"}},
      {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
      {R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
      {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p a\\)", {"p", R"(a\\)"}},
      {R"(p "unterminated)", {"p", "unterminated"}},
      {"p ;|&$()", {"p", ";|&$()"}},
      {"", {}},
      {" \t ", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << (c.line ? c.line : "(null)");
}

// The child gets exactly the split arguments, no shell ever sees them, and it inherits no
// descriptor of ours.
TEST(RunProgram, ArgumentsReachTheProgramUnchanged) {
  test::ScratchDir dir("run_program");
  const fs::path out = dir.path() / "record";
  const fs::path marker = dir.path() / "marker";
  ScopedEnv env("OSTREL_CHILD_OUT", out.c_str());
  const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 0);

  // Both touch commands name the marker, so a shell would create it whether it split at the
  // semicolon or expanded $( ). The marker path is unquoted and must contain no blank to remain
  // one argument.
  string line = string("\"") + TEST_CHILD + R"(" "a b" c\"d "e\\" f;touch )" + marker.string() + " |$(touch " +
                marker.string() + ")&(y) 'q'";
  ASSERT_TRUE(RunProgram(nullptr, line.data()));
  // The extra descriptor stays open until the record has arrived, so the child was started while
  // it could still be inherited.
  const auto record = test::WaitForRecord(out);
  ::close(leaked);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, (Args{TEST_CHILD, "a b", R"(c"d)", R"(e\)", "f;touch", marker.string(),
                                "|$(touch", marker.string() + ")&(y)", "'q'"}));
  EXPECT_EQ(record->fds, "");
  // The record can appear before a stray touch has finished, so the marker is checked only after a
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker)) << "a shell ran the command line";
}

TEST(RunProgram, ApplicationAndPathLookup) {
  test::ScratchDir dir("run_program_app");
  const fs::path out = dir.path() / "record";
  ScopedEnv env("OSTREL_CHILD_OUT", out.c_str());

  // An application is run as that file; the command line only gives the arguments.
  char line[] = "shown-name x";
  // The first token is passed on as argument zero but is not looked up, so a name that matches no
  // program still works.
  ASSERT_TRUE(RunProgram(TEST_CHILD, line));
  auto record = test::WaitForRecord(out);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, (Args{"shown-name", "x"}));
  // Removed so that the next wait cannot be met by this child's record.
  fs::remove(out);

  ASSERT_TRUE(RunProgram(TEST_CHILD, nullptr));
  record = test::WaitForRecord(out);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, (Args{TEST_CHILD}));
  fs::remove(out);

  // Without one, the first token is looked up through PATH.
  {
    // PATH holds just the child's folder inside this block; the old value is back before the
    // lookups that must fail.
    ScopedEnv path("PATH", fs::path(TEST_CHILD).parent_path().c_str());
    char byName[] = "process_test_child z";
    ASSERT_TRUE(RunProgram(nullptr, byName));
    record = test::WaitForRecord(out);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, (Args{"process_test_child", "z"}));
  }

  // A program that cannot be started has to be reported to the caller as false, and so does a line
  // with no token in it.
  char missing[] = "ostrel-no-such-program-here a";
  EXPECT_FALSE(RunProgram(nullptr, missing));
  EXPECT_FALSE(RunProgram((dir.path() / "absent").c_str(), nullptr));
  char blank[] = "   ";
  EXPECT_FALSE(RunProgram(nullptr, blank));
  EXPECT_FALSE(RunProgram(nullptr, nullptr));
}

// Started from a folder with a blank in its name, the program restarts itself, never the
// program that lies at the path's prefix.
TEST(RunProgram, RestartSelfRunsItselfNotTheDecoy) {
  test::ScratchDir dir("restart");
  // The child is at "my dir/child" and the decoy at "my". A restart that passes the path without
  // quotes would split it at the blank and run the decoy.
  const fs::path self = test::CopyChild(dir.path() / "my dir" / "child");
  const fs::path decoy = dir.path() / "my";
  const fs::path decoyMark = dir.path() / "decoy-ran";
  std::ofstream(decoy) << "#!/bin/sh\necho ran > '" << decoyMark.string() << "'\n";
  fs::permissions(decoy, fs::perms::owner_all);
  const fs::path out = dir.path() / "record";
  ScopedEnv env("OSTREL_CHILD_OUT", out.c_str());

  const pid_t first = test::Start({self.string(), "--restart"});
  ASSERT_GT(first, 0);
  int status = 0;
  // The first process ends with 0 only if its restart call succeeded, and it writes no record
  // itself, so the record below comes from the second process.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto record = test::WaitForRecord(out);
  ASSERT_TRUE(record);
  // The --restart argument must not be handed on, or the new process would restart again instead
  // of writing its record.
  EXPECT_EQ(record->args, (Args{self.string()}));
  EXPECT_FALSE(fs::exists(decoyMark));
}

TEST(NamedMutex, OneHolderAtATimeInsideItsFolder) {
  test::ScratchDir dir("mutex");
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());

  // Used directly as a path, this name would leave the folder: "Global\Ostrel" is one component,
  // the first ".." returns to runtime, the second to its parent, and the file would be the
  // "escape" looked for below.
  NamedMutex* first = CreateNamedMutex("Global\\Ostrel/../../escape");
  ASSERT_NE(first, nullptr);
  // A name already held gives null, even to the process that holds it.
  EXPECT_EQ(CreateNamedMutex("Global\\Ostrel/../../escape"), nullptr) << "a second holder in the same process";
  NamedMutex* other = CreateNamedMutex("global\\ostrel/../../escape");
  EXPECT_NE(other, nullptr) << "names differ by case";
  ReleaseNamedMutex(other);
  // Every lock file stays a plain file directly inside the folder.
  int files = 0;
  for (const auto& e : fs::directory_iterator(runtime)) {
    ++files;
    EXPECT_TRUE(e.is_regular_file());
    EXPECT_EQ(e.path().filename().string().find('/'), string::npos);
  }
  // One file for each of the two distinct names. The refused attempt adds none, and releasing the
  // second mutex has left its file in place.
  EXPECT_EQ(files, 2);
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  ReleaseNamedMutex(first);
  NamedMutex* again = CreateNamedMutex("Global\\Ostrel/../../escape");
  EXPECT_NE(again, nullptr) << "released";
  ReleaseNamedMutex(again);

  // Long names stay distinct.
  const string longA(400, 'a'), longB = string(399, 'a') + "b";
  NamedMutex* a = CreateNamedMutex(longA.c_str());
  NamedMutex* b = CreateNamedMutex(longB.c_str());
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(CreateNamedMutex(longA.c_str()), nullptr);
  ReleaseNamedMutex(a);
  ReleaseNamedMutex(b);
  ReleaseNamedMutex(nullptr);
}

TEST(NamedMutex, SharedRuntimeFolderIsNotUsed) {
  test::ScratchDir dir("mutex_shared");
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  ::chmod(open.c_str(), 0777);
  ScopedEnv env("XDG_RUNTIME_DIR", open.c_str());
  NamedMutex* m = CreateNamedMutex("ostrel-test-shared-folder");
  ASSERT_NE(m, nullptr) << "falls back to the private folder";
  // Anyone may write to this folder, so no lock file may appear in it; the fallback must still
  // refuse a second holder.
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_EQ(CreateNamedMutex("ostrel-test-shared-folder"), nullptr);
  ReleaseNamedMutex(m);
}

// A /proc of our own making: names, zombies, unreadable links and the uptime clock.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "proc";
    fs::create_directories(root_ / "sys");
    std::ofstream(root_ / "uptime") << "100000.50 350000.00\n";
    self_ = compat::BaseName(compat::ExecutablePath());
    SetProcRoot(root_.string());
  }
  // The root is not part of the fixture and would otherwise keep pointing at this test's folder.
  void TearDown() override { SetProcRoot(""); }

  // starttime in clock ticks is field 22.
  void AddProcess(int pid, const string& exe, const string& comm, char state, long long startTicks = 0) {
    const fs::path p = root_ / std::to_string(pid);
    fs::create_directories(p);
    // An empty exe leaves the link out, which stands for a process whose path cannot be read. The
    // link target need not exist.
    if (!exe.empty()) fs::create_symlink(exe, p / "exe");
    // The state is field 3 and eighteen filler values take fields 4 to 21, which puts the start
    // time at field 22. Adding or dropping one would shift it.
    std::ofstream(p / "stat") << pid << " (" << comm << ") " << state
                              << " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " << startTicks
                              << " 1000 100 18446744073709551615\n";
  }

  test::ScratchDir dir_{"fakeproc"};
  fs::path root_;
  string self_;
};

TEST_F(FakeProc, InstancesAreCountedByFileName) {
  AddProcess(100, "/opt/one/" + self_, self_, 'S');
  AddProcess(300, "/opt/three/" + self_, self_, 'Z');  // a zombie is not running
  AddProcess(400, "", self_, 'S');                     // its executable cannot be read
  // Process 100 is the one match that counts and is taken for the program itself; another instance
  // means at least two. Process 400 does not count although its name in stat matches.
  EXPECT_FALSE(IsAnotherInstanceRunning());
  EXPECT_FALSE(WaitAnotherInstance());

  string upper = self_;
  for (char& c : upper) c = compat::AsciiUpper(c);
  // Linux adds " (deleted)" to the link once the file is gone, so it has to be stripped before
  // comparing, and case is ignored. The parenthesis in the name means stat must be split at the
  // last ")", not the first.
  AddProcess(200, "/usr/other dir/" + upper + " (deleted)", "odd) name", 'R');
  EXPECT_TRUE(IsAnotherInstanceRunning());

  int pid = 0;
  EXPECT_TRUE(FindProcessByName(upper.c_str(), &pid));
  // Processes 100 and 200 both match now, and the lower id is expected.
  EXPECT_EQ(pid, 100);
  EXPECT_FALSE(FindProcessByName("nothing-like-it", &pid));

  char path[MAX_PATH] = "untouched";
  GetProcessPath(200, path);
  EXPECT_STREQ(path, ("/usr/other dir/" + upper).c_str());
  std::strcpy(path, "untouched");
  GetProcessPath(400, path);
  EXPECT_STREQ(path, "untouched");
  // The path has MAX_PATH + 1 characters, so it cannot fit with its terminator.
  AddProcess(500, "/" + string(MAX_PATH, 'x'), "long", 'S');
  GetProcessPath(500, path);
  EXPECT_STREQ(path, "untouched") << "a path that does not fit is not cut";
  GetProcessPath(0, path);
  EXPECT_STREQ(path, "untouched");

  // Without a process list the instance check answers yes, while lookup and kill report failure.
  SetProcRoot((dir_.path() / "missing").string());
  EXPECT_TRUE(IsAnotherInstanceRunning()) << "no snapshot answers true";
  EXPECT_FALSE(FindProcessByName(self_.c_str(), &pid));
  EXPECT_FALSE(KillProcessByPath("/opt/one/x"));
}

TEST_F(FakeProc, UptimeFromTheBootClock) {
  // Start times are in clock ticks: at 100 ticks a second, 9939.25 s is written as 993925.
  const long hz = ::sysconf(_SC_CLK_TCK);
  // 100000.50 s since boot; started 90061.25 s ago.
  AddProcess(100, "/bin/x", "x", 'S', static_cast<long long>(9939.25 * static_cast<double>(hz)));
  AddProcess(101, "/bin/x", "x", 'S', static_cast<long long>(200000.0 * static_cast<double>(hz)));
  fs::create_directories(root_ / "102");
  // This line ends at field 5, so it has no start time to read.
  std::ofstream(root_ / "102" / "stat") << "102 (x) S 1 2";

  SYSTEMTIME st{};
  st.wYear = 1999;
  st.wMonth = 7;
  ASSERT_TRUE(GetProcessUptime(100, &st));
  // wDay holds whole days, not a day of the month: 90061.25 s is 86400 + 3600 + 60 + 1, with the
  // fraction dropped. Year and month are left as the caller set them.
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wHour, 1);
  EXPECT_EQ(st.wMinute, 1);
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wYear, 1999);
  EXPECT_EQ(st.wMonth, 7);

  ASSERT_TRUE(GetProcessUptime(101, &st)) << "a start after now is no time, never negative";
  EXPECT_EQ(st.wDay + st.wHour + st.wMinute + st.wSecond, 0);
  EXPECT_FALSE(GetProcessUptime(102, &st));
  EXPECT_FALSE(GetProcessUptime(103, &st));
  EXPECT_FALSE(GetProcessUptime(-1, &st));
}

TEST(Processes, OwnProcessFromTheRealProc) {
  char path[MAX_PATH] = {};
  GetProcessPath(::getpid(), path);
  EXPECT_EQ(string(path), compat::ExecutablePath());
  SYSTEMTIME st{};
  ASSERT_TRUE(GetProcessUptime(::getpid(), &st));
  EXPECT_EQ(st.wDay, 0);
  EXPECT_EQ(st.wHour, 0);
  // For kill(), 0 means the caller's process group and -1 nearly every process it may signal, so
  // neither may reach the call.
  EXPECT_FALSE(KillProcess(0));
  EXPECT_FALSE(KillProcess(-1));
}

TEST(Helpers, GuidsAndMissingCounterparts) {
  std::set<string> seen;
  for (int i = 0; i < 100; ++i) {
    char guid[33];
    // The filler is no hex digit and no zero byte, so an unwritten character or a missing
    // terminator shows up.
    std::memset(guid, 'z', sizeof guid);
    MakeGuidString(guid);
    const string g = guid;
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), string::npos) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);

  char name[16] = "untouched";
  int pid = 42;
  // These calls report failure here and must leave the caller's buffers as they were.
  EXPECT_FALSE(EnableDebugPrivilege());
  EXPECT_FALSE(GetServiceNameByPid(1, name, sizeof name));
  EXPECT_FALSE(GetServicePid("anything", &pid));
  EXPECT_FALSE(IsWinVersion(5, 2));
  EXPECT_FALSE(IsWinVersion52());
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(pid, 42);
}

}  // namespace
