// A log writer of the test's own in a temporary application folder, on a hand-set clock.
#pragma once

#include <mutex>

#include "base/LogWriter.h"
#include "compat/Sync.h"
#include "support/TestDir.h"

namespace logtest {

// A clock behind a mutex, because log calls on several threads read it while a test may move it.
struct Clock {
  std::mutex m;
  SYSTEMTIME now{2024, 3, 2, 5, 7, 8, 9, 0};
  void Get(SYSTEMTIME* out) {
    std::lock_guard<std::mutex> lock(m);
    *out = now;
  }
  void AddSeconds(int s) {
    std::lock_guard<std::mutex> lock(m);
    // Works on the time of day alone: 61 seconds turn 07:08:09 into 07:09:10, and passing midnight
    // wraps to 00 without moving the date.
    int total = now.wHour * 3600 + now.wMinute * 60 + now.wSecond + s;
    now.wHour = WORD(total / 3600 % 24), now.wMinute = WORD(total / 60 % 60), now.wSecond = WORD(total % 60);
  }
};

inline LogWriterSetup MakeSetup(const std::string& app, Clock* clock, const std::string& module = "libx",
                                const std::string& moduleFolder = "") {
  LogWriterSetup s;
  s.appFolder = app;
  s.moduleFolder = moduleFolder.empty() ? app : moduleFolder;
  s.moduleFileName = module + ".so";
  s.exeName = "prog";
  s.moduleName = module;
  // Holds the pointer, so the clock must outlive the writer.
  s.localTime = [clock](SYSTEMTIME* t) { clock->Get(t); };
  return s;
}

}  // namespace logtest
