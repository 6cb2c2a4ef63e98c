// Programs that end while threads still call into a library, as a program ends whose device library
// stops its threads only at its own unload: the exit has destroyed by then whatever was loaded or
// first used after that library's load. What the exit frees under such a thread shows in some runs
// only, so a test starts the program again and again.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/RunProgram.h"

namespace testsupport {

// In the program, one object made before main: threads that repeat a step until the exit destroys
// the object, as a library's unload stops its threads. An exit destroys it after whatever was
// loaded or first used once main ran, and before what the program's libraries made at their load.
class ThreadsUntilExit {
 public:
  ThreadsUntilExit() = default;
  ThreadsUntilExit(const ThreadsUntilExit&) = delete;
  ThreadsUntilExit& operator=(const ThreadsUntilExit&) = delete;
  ~ThreadsUntilExit() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

  // Starts `threads` threads repeating `step(thread)` and returns once each has taken a step, so that
  // main, returning at once, exits while they work. A step that answers false (its thread saw a
  // fault) ends the program with code 3.
  void Start(int threads, bool (*step)(int thread)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t, step] {
        for (bool first = true; !stop_; first = false) {
          if (!step(t)) std::_Exit(3);
          if (first) ++started_;
        }
      });
    }
    while (started_.load() < threads) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::vector<std::thread> threads_;
};

// Whether a program's standard error holds a sanitizer's report: its exit code alone may not say.
inline bool HoldsSanitizerReport(const std::string& errors) {
  return errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos;
}

// The complaint about the first of `runs` runs of `args` that did not exit with code 0 or whose
// standard error holds a sanitizer's report (with the report's start); empty when every run ended
// cleanly.
inline std::string FirstUncleanEnd(const std::vector<std::string>& args, int runs) {
  for (int run = 1; run <= runs; ++run) {
    std::string errors;
    const int code = RunProgram(args, nullptr, &errors);
    if (code != 0 || HoldsSanitizerReport(errors))
      return "run " + std::to_string(run) + " of " + std::to_string(runs) + " ended with code " +
             std::to_string(code) + ":\n" + errors.substr(0, 6000);
  }
  return {};
}

}  // namespace testsupport
