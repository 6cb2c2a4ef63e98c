// The process's threads as the kernel lists them: what one waits for in a call, and counting them to
// show that none outlived what started it. A thread that was joined can stay listed in
// /proc/self/task for a moment after the join returns (the kernel wakes the joiner before it releases
// the task), and on a loaded machine that moment is long enough to be counted; both counts therefore
// wait for the listing to settle.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// The calling thread's id, its name under /proc/self/task.
inline long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The thread `tid` of this process sleeps in a wait for a lock, a condition or an atomic word that
// lies within `size` bytes from `object`: a call found so waits for what it has to wait for, where
// one that does not wait returns, and a thread asleep anywhere else (an allocator's or the log's
// lock, a sleep before the call) does not count. A test waits for either, and never on a window of
// time. The kernel names the word a thread sleeps on in the first argument of its futex call.
inline bool WaitsIn(long tid, const void* object, std::size_t size) {
  if (tid == 0) return false;
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::uintptr_t word = 0;
  call >> number >> std::hex >> word;  // "running" while it runs: no number
  const auto begin = reinterpret_cast<std::uintptr_t>(object);
  return call && number == SYS_futex && word >= begin && word < begin + size;
}

// The thread `tid` of this process sleeps in a wait of any kind (a lock, a condition, a join): a call
// found so has come to what it waits for.
inline bool SleepsInAWait(long tid) { return WaitsIn(tid, nullptr, UINTPTR_MAX); }

// Threads listed in /proc/self/task, leaving out those already dead and waiting to be released.
inline std::size_t LiveThreads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (state != 'Z' && state != 'X' && state != 'x') ++n;
  }
  return n;
}

// The count to compare with later: read until two readings 20 ms apart agree (at most 1 s).
inline std::size_t SettledThreads() {
  std::size_t last = LiveThreads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = LiveThreads();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// The count once it has come down to `expected`, or what it still is after `limit`.
inline std::size_t ThreadsDownTo(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t now = LiveThreads();
  while (now > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = LiveThreads();
  }
  return now;
}

}  // namespace testsupport
