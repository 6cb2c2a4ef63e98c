// Places where file handling goes wrong, made safely for a test: a small file system that fills up,
// mounted in namespaces of the test's own, a file-size limit, and a FIFO where a recording is expected.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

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

// Opens the FIFO at both ends, which releases a reader or a writer blocked on it. The write end closes at
// once, so a reader sees the end; the read end (returned) stays open until the caller closes it, so a
// writer's bytes land in the pipe, not in SIGPIPE.
inline int ReleaseFifo(const std::string& fifo) {
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  return reader;
}

// Takes what a released writer has sent so far, so one with more than a pipe holds can still finish.
inline void DrainFifo(int reader) {
  char sink[4096];
  while (reader >= 0 && ::read(reader, sink, sizeof sink) > 0) {
  }
}

}  // namespace detail

// Runs `body` in a child process inside a user and mount namespace of its own (what `unshare -rm` makes),
// with a file system of `type` and `options` mounted on the existing folder `mountPoint` (empty and
// read-only when asked: a read-only file system refuses root too, which file modes do not); nothing
// outside the child sees the mount. The child's answer (0 to 124; keep them small), kNoNamespace when
// the namespaces or the mount were refused, -1 when the child died. The child leaves through _exit: no
// test-framework state of the parent is touched, so `body` answers with its code instead of asserting.
inline int RunOnOwnMount(const std::string& mountPoint, const char* type, const std::string& options,
                         const std::function<int()>& body, bool readOnly = false) {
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
        ::mount(type, mountPoint.c_str(), type, MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0),
                options.c_str()) != 0) {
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

// RunOnOwnMount with a tmpfs of `bytes` bytes: a disk that fills up.
inline int RunOnSmallDisk(const std::string& mountPoint, std::size_t bytes, const std::function<int()>& body,
                          bool readOnly = false) {
  return RunOnOwnMount(mountPoint, "tmpfs", "size=" + std::to_string(bytes), body, readOnly);
}

// RunOnOwnMount with a ramfs, which stamps files with the coarse clock (as most file systems did before
// Linux 6.13): every change within one clock tick gets the same time.
inline int RunOnCoarseClockDisk(const std::string& mountPoint, const std::function<int()>& body) {
  return RunOnOwnMount(mountPoint, "ramfs", "", body);
}

// A file-size limit on this whole process while the object lives, with SIGXFSZ ignored: a write past
// `bytes` fails with EFBIG, as one on a full disk fails, instead of killing the process. For code that
// cannot run in a forked child (a Qt program's windows); every thread's writes are limited meanwhile.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &savedAction_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction savedAction_ {};
};

// Runs `call` (which opens `fifo`) and waits up to `limit` for it. True when it came back in time;
// otherwise the FIFO is released (detail::ReleaseFifo) until `call` is back, so the test can report the
// hang instead of hanging itself.
template <typename Call>
bool ReturnsWithin(const std::string& fifo, std::chrono::milliseconds limit, Call&& call) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  const int reader = detail::ReleaseFifo(fifo);
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) detail::DrainFifo(reader);
  if (reader >= 0) ::close(reader);
  return false;
}

// ReturnsWithin for a call that must stay on the calling thread (a Qt UI thread): made before the call,
// with Back() after it. Should the call still be waiting on `fifo` after `limit`, the FIFO is released
// as ReturnsWithin does; Back() then answers true.
class FifoRelease {
 public:
  FifoRelease(std::string fifo, std::chrono::milliseconds limit)
      : fifo_(std::move(fifo)), watcher_([this, limit] { Watch(limit); }) {}
  ~FifoRelease() { Back(); }
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;

  // True when the call had to be released.
  bool Back() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      back_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return released_;
  }

 private:
  void Watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return back_; })) return;
    released_ = true;
    const int reader = detail::ReleaseFifo(fifo_);
    while (!changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return back_; }))
      detail::DrainFifo(reader);
    if (reader >= 0) ::close(reader);
  }

  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool back_ = false;
  bool released_ = false;
  std::thread watcher_;
};

}  // namespace testsupport
