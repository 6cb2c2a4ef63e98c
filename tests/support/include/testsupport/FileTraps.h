// Places where file handling goes wrong, made safely for a test: a small file system that fills up,
// mounted in namespaces of the test's own, and a FIFO where a recording is expected.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace testsupport {

// The answer of RunOnSmallDisk when the system allows no user or mount namespace here.
constexpr int kNoNamespace = 125;

namespace detail {

inline bool WriteSmallFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace detail

// Runs `body` in a child process inside a user and mount namespace of its own (what `unshare -rm` makes),
// with a tmpfs of `bytes` bytes mounted on the existing folder `mountPoint`; nothing outside the child
// sees the mount. The child's answer (0 to 124; keep them small), kNoNamespace when the namespaces or the
// mount were refused, -1 when the child died. The child leaves through _exit: no test-framework state
// of the parent is touched, so `body` answers with its code instead of asserting.
inline int RunOnSmallDisk(const std::string& mountPoint, std::size_t bytes, const std::function<int()>& body) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    if (!detail::WriteSmallFile("/proc/self/setgroups", "deny") ||
        !detail::WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !detail::WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      ::_exit(kNoNamespace);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + std::to_string(bytes)).c_str()) != 0) {
      ::_exit(kNoNamespace);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `call` (which opens `fifo`) and waits up to `limit` for it. True when it came back in time;
// otherwise the FIFO is opened at both ends, which releases a reader or a writer blocked on it, so the
// test can report the hang instead of hanging itself. The write end closes at once, so a reader sees the
// end; the read end stays open until `call` is back, so a writer's bytes land in the pipe, not in SIGPIPE.
template <typename Call>
bool ReturnsWithin(const std::string& fifo, std::chrono::milliseconds limit, Call&& call) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace testsupport
