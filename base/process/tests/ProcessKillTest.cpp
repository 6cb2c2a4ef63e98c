// Tests that kill and count real processes. The program enters a PID namespace of its own
// (unshare --pid --fork --mount-proc) before any test runs, so it is process 1 there and nothing
// outside can be signalled.
#include "base/ProcessUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "ProcessTestUtil.h"
#include "compat/Module.h"
#include "compat/Path.h"

namespace {

namespace fs = std::filesystem;
using std::string;

// Marks the second run of this program, so that it does not call unshare again. Only its presence
// is tested, not its value.
constexpr char kInNamespace[] = "OSTREL_TEST_IN_PIDNS";

// Fixture that records the children a test starts, so that those left over when an assertion ends
// the test early are still killed and reaped.
class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first process in a new PID namespace has pid 1, so any other pid means the tests could
    // see and signal outside processes.
    if (::getpid() != 1) GTEST_SKIP() << "no PID namespace: unshare could not be started";
  }
  // Children this test started and must reap, whatever happens.
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t Sleeper(const fs::path& program) {
    const pid_t pid = test::Start({program.string(), "--sleep"});
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // The status of a child that must end within the bound; -1 when it does not.
  int Reap(pid_t pid) {
    int status = 0;
    const bool ended = test::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // A reaped pid can be given to a new process, so it must leave the list before TearDown
    // signals what is left.
    std::erase(started_, pid);
    return ended ? status : -1;
  }
  // Zero means the child exists and has not ended. If it has ended, this call reaps it and its
  // status is lost, so use Reap where the status matters.
  bool StillRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  test::ScratchDir dir_{"kill"};
  std::vector<pid_t> started_;
};

TEST_F(KillTest, KillProcessRefusesGroupsAndEndsOneProcess) {
  // To kill(), 0 and negative numbers mean process groups or every process, so KillProcess must
  // turn them away before any signal is sent.
  for (int pid : {0, -1, -2, INT_MIN}) EXPECT_FALSE(KillProcess(pid)) << pid;
  EXPECT_FALSE(KillProcess(4000000)) << "no such process";

  const pid_t victim = Sleeper(TEST_CHILD);
  // Runs the same program as the victim, so its survival shows that the pid alone chose the
  // target.
  const pid_t bystander = Sleeper(TEST_CHILD);
  ASSERT_GT(victim, 0);
  ASSERT_GT(bystander, 0);
  EXPECT_TRUE(KillProcess(victim));
  const int status = Reap(victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(StillRunning(bystander));
}

TEST_F(KillTest, KillProcessByPathEndsEveryMatchOnly) {
  // Both copies share a file name and differ only in folder, so a match on the name alone would
  // also kill the spared one.
  const fs::path target = test::CopyChild(dir_.path() / "a" / "sleeper");
  const fs::path other = test::CopyChild(dir_.path() / "b" / "sleeper");
  const pid_t one = Sleeper(target);
  const pid_t two = Sleeper(target);
  const pid_t spared = Sleeper(other);
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  ASSERT_GT(spared, 0);

  // The upper-case path still has to match, because KillProcessByPath ignores ASCII case.
  string shouted = target.string();
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(KillProcessByPath(shouted.c_str()));
  for (pid_t pid : {one, two}) {
    const int status = Reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
  }
  EXPECT_TRUE(StillRunning(spared));
  EXPECT_FALSE(KillProcessByPath(target.c_str())) << "none left";
  EXPECT_FALSE(KillProcessByPath(nullptr));
}

TEST_F(KillTest, AnotherInstanceAndZombies) {
  // The test program itself is in the process list, so one match is normal and only a count above
  // 1 means another instance.
  EXPECT_FALSE(IsAnotherInstanceRunning());
  EXPECT_FALSE(WaitAnotherInstance());

  // A program of our file name in another folder counts; once it is a zombie it does not.
  const string self = compat::BaseName(compat::ExecutablePath());
  const pid_t twin = Sleeper(test::CopyChild(dir_.path() / "elsewhere" / self));
  ASSERT_GT(twin, 0);
  EXPECT_TRUE(IsAnotherInstanceRunning());
  // Takes about two seconds, as both checks find the twin and each is followed by a one-second
  // sleep.
  EXPECT_TRUE(WaitAnotherInstance());
  int pid = 0;
  EXPECT_TRUE(FindProcessByName(self.c_str(), &pid));
  EXPECT_EQ(pid, 1) << "the lowest pid, this program";

  ASSERT_TRUE(KillProcess(twin));
  // The signal is sent before the process has finished dying, so the result is polled.
  EXPECT_TRUE(test::Eventually([] { return !IsAnotherInstanceRunning(); }));
  // The /proc entry lasts until the parent waits for the child, so this check must come before
  // Reap.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(twin))) << "still a zombie, not yet reaped";
  Reap(twin);
}

// RunProgram reaps what it starts, and only that: a child of other code stays waitable.
TEST_F(KillTest, RunProgramReapsOnlyItsOwnChildren) {
  const pid_t mine = Sleeper(TEST_CHILD);
  ASSERT_GT(mine, 0);

  const fs::path program = test::CopyChild(dir_.path() / "spawned");
  // An array and not a literal, since RunProgram takes a non-const char*. The first word becomes
  // argv[0], while the full path chooses the file.
  char line[] = "spawned --sleep";
  ASSERT_TRUE(RunProgram(program.c_str(), line));
  int spawned = 0;
  // RunProgram does not return the pid, so the child is looked up by its unique file name.
  ASSERT_TRUE(test::Eventually([&] { return FindProcessByName("spawned", &spawned); }));
  ASSERT_TRUE(KillProcess(spawned));
  // The entry disappears only once the background thread of RunProgram has waited for this pid.
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists("/proc/" + std::to_string(spawned)); }))
      << "the started program was not reaped";

  EXPECT_TRUE(StillRunning(mine)) << "our own child is still ours to wait for";
  ASSERT_TRUE(KillProcess(mine));
  const int status = Reap(mine);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInNamespace) == nullptr) {
    ::setenv(kInNamespace, "1", 1);
    const string self = compat::ExecutablePath();
    // A new PID namespace applies to children only, so --fork is what makes this program pid 1.
    // With --mount-proc, /proc lists that namespace and not the outer one.
    std::vector<string> args = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    // An ordinary user may create the namespaces only inside a user namespace where it is mapped
    // to root. The option goes in at index 1, right after the program name.
    if (::geteuid() != 0) args.insert(args.begin() + 1, "--map-root-user");
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    // raw points into the strings of args, so args must not change from here until the exec.
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp("unshare", raw.data());
    // execvp returns only on failure. The run then goes on outside a namespace, where SetUp skips
    // each KillTest.
    std::fprintf(stderr, "unshare could not be started; the kill tests are skipped\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new test::DescriptorCheck);
  return RUN_ALL_TESTS();
}
