// Developer output beside the log: trace lines to the opt-in debugger sink or the console, and
// named stopwatches that report elapsed milliseconds as a trace line or a log line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/MutexLock.h"
#include "compat/Platform.h"

// printf text, cut to the module's trace length (510 characters, at a whole character), and a line
// feed, as one line of the sink.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// UTF-16 format with the wide printf rules.
void DebugTrace(const char16_t* format, ...);
// "[yyyy-mm-dd hh:mm:ss.mmm] " and the bytes as "%02X " within a 2080-byte line.
void DebugTraceHex(const BYTE* data, int length);
// The same time prefix, the text (at most 511 bytes) and CR LF on standard output.
void ConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ConsoleLogHex(const BYTE* data, int length);

class CTimeStat {
 public:
  // Starts (or restarts) the named stopwatch; null is the empty name.
  void Begin(const char* name);
  // Traces "<name>: <ms> ms" for a running stopwatch; remove ends it, otherwise it restarts (a lap).
  void End(const char* name, int remove);
  // The same line to the module's log writer at the level.
  void EndLog(const char* name, int level, int remove);

 private:
  bool Stop(const char* name, int remove, int* elapsed);

  CMutexLock lock_;
  std::map<std::string, std::uint32_t> table_;
};

// The module's stopwatch table.
CTimeStat* GetTimeStat();
void TimeStatBegin(const char* name);
void TimeStatEnd(const char* name);
void TimeStatLap(const char* name);
void TimeStatEndLog(const char* name, int level);
void TimeStatLapLog(const char* name, int level);
