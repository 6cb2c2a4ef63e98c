// A device-build log writer of a test's own, at level 1 (or the one given: a high one keeps a test
// that floods a parser from writing a line per packet; none leaves the folder without a settings
// file, as a program's usually is), in a temporary application folder; Text() closes it and reads
// every line written so far.
#pragma once

#include <optional>
#include <string>

#include "base/LogWriter.h"
#include "support/TestDir.h"

class TestLog {
 public:
  // The settings file keeps level 1 when the writer reads it again (after a minute of ticks, which a
  // test's hand-driven tick may pass at once).
  explicit TestLog(std::optional<int> level = 1) : writer_(kDeviceProfile, Setup(dir_.Path())) {
    if (!level) return;
    testsupport::WriteFile(dir_.Path() + "LOG.INI", "[LOG]\nLEVEL=" + std::to_string(*level) + "\n");
    writer_.SetLevel(*level);
  }
  LogWriter* Writer() { return &writer_; }
  std::string Text() {
    writer_.Release();
    std::string all;
    for (const std::string& name : testsupport::ListFolder(dir_.Path() + "Log"))
      all += testsupport::ReadFile(dir_.Path() + "Log/" + name);
    return all;
  }
  bool Has(const std::string& line) { return Text().find(line) != std::string::npos; }

 private:
  static LogWriterSetup Setup(const std::string& folder) {
    LogWriterSetup s;
    s.appFolder = folder;
    s.exeName = "prog";
    s.moduleName = "libzorvnet";
    return s;
  }
  testsupport::TestDir dir_;
  LogWriter writer_;
};
