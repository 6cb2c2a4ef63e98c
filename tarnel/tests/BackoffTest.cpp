// A listener in a process that has run out of descriptors waits between accepts instead of
// spinning, and accepts the waiting peer once a descriptor is free. The process whose limit is
// lowered is a child: this program started again with one disabled test enabled.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "TestUtil.h"
#include "testsupport/Sanitizers.h"

extern char** environ;

namespace {

using namespace tarnel_test;

constexpr int kChildPassed = 42;

// A spinning accept loop burns a whole core (2 s in the window). ThreadSanitizer's own threads and
// instrumentation cost a loaded machine a few tenths of a second on top of the idle pool, so that
// tree only checks that nothing spins; the other trees check the tight bound.
#if OSTREL_TEST_TSAN
constexpr double kCpuBound = 0.6;
#else
constexpr double kCpuBound = 0.2;
#endif

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

TEST(TarnelBackoff, DISABLED_ChildAtItsDescriptorLimit) {
  Server server;
  StartedPool pool;
  ASSERT_EQ(server.Listen(), 0);
  const sockaddr_in to = Loopback(Port(server.listener));
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(CountOpenFds() + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; filler.size() < 64 && (fd = dup(client)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(dup(client), -1);
  ASSERT_EQ(errno, EMFILE);

  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const double before = CpuSeconds();
  std::this_thread::sleep_for(2s);
  const double used = CpuSeconds() - before;
  EXPECT_LT(used, kCpuBound) << "the accepts spun for " << used << " s of CPU";
  EXPECT_EQ(server.Count(), 0u);

  close(filler.back());
  filler.pop_back();
  EXPECT_TRUE(WaitFor([&] { return server.Count() == 1; }, 3000));
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  close(client);
  if (!::testing::Test::HasFailure()) std::_Exit(kChildPassed);
}

TEST(TarnelBackoff, AcceptWaitsWhileDescriptorsRunOut) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string filter = "--gtest_filter=TarnelBackoff.DISABLED_ChildAtItsDescriptorLimit";
  std::string enable = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe, filter.data(), enable.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildPassed);
}

}  // namespace
