// A device-build log writer of a test's own, at level 1, in a temporary application folder; Text()
// closes it and reads every line written so far.
#pragma once

#include <string>

#include "base/LogWriter.h"
#include "support/TestDir.h"

class TestLog {
 public:
  // The settings file keeps level 1 when the writer reads it again (after a minute of ticks, which a
  // test's hand-driven tick may pass at once).
  TestLog() : writer_(kDeviceProfile, Setup(dir_.Path())) {
    testsupport::WriteFile(dir_.Path() + "LOG.INI", "[LOG]\nLEVEL=1\n");
    writer_.SetLevel(1);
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
