/*
 * Formats text or bytes into one complete line and hands it over in a single call, to the debugger
 * sink or to standard output. The trace and console functions swallow exceptions, so a failed
 * trace never disturbs the caller. Stopwatches keep their start ticks in a table under a lock, and
 * both kinds of report go through Stop, which computes the time and then removes or restarts the
 * entry.
 */
#include "base/Trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "base/LogWriter.h"
#include "base/ModuleProfile.h"
#include "base/TextUtil.h"
#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Sync.h"
#include "compat/SystemTime.h"
#include "compat/Trace.h"

namespace {

constexpr std::size_t kConsoleText = 511;
constexpr std::size_t kHexLine = 2080;
constexpr std::size_t kConsoleHex = 2048;

void SendTrace(std::string_view text) {
  std::string line(compat::Utf8Prefix(text, std::size_t(ThisModuleProfile().traceChars)));
  line.push_back('\n');  // always one more, even after a text that ends in its own
  compat::OutputDebugString(line.c_str());
}

std::string TimePrefix() {
  SYSTEMTIME t{};
  compat::GetLocalTime(&t);
  return compat::Format("[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                        t.wSecond, t.wMilliseconds);
}

// The buffer starts zeroed and is read back up to its first zero byte. Null or empty data gives an
// empty text, so the caller's line then holds just the prefix.
std::string Hex(const BYTE* data, int length, std::size_t room) {
  if (!data || length <= 0 || room == 0) return {};
  std::vector<char> buf(room, '\0');
  FormatHex(buf.data(), int(room), data, length);
  return buf.data();
}

void WriteStdout(const std::string& line) {
  // One write: console lines of different threads never mix.
  ssize_t n;
  // A write interrupted by a signal before any output is repeated; other errors end the loop and
  // are not reported.
  do {
    n = ::write(STDOUT_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void DebugTrace(const char* format, ...) {
  if (!format) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = compat::FormatV(format, args);
    va_end(args);
    SendTrace(text);
  } catch (...) {
  }
}

void DebugTrace(const char16_t* format, ...) {
  if (!format) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = FormatWideV(format, args);
    va_end(args);
    SendTrace(text);
  } catch (...) {
  }
}

void DebugTraceHex(const BYTE* data, int length) {
  try {
    std::string line = TimePrefix();
    // The prefix is 26 characters for a four-digit year, and one more is kept for the line feed:
    // 2080 - 26 - 1 = 2053.
    line += Hex(data, length, kHexLine - line.size() - 1);
    line.push_back('\n');
    compat::OutputDebugString(line.c_str());
  } catch (...) {
  }
}

void ConsoleLog(const char* format, ...) {
  if (!format) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = compat::FormatV(format, args);
    va_end(args);
    WriteStdout(TimePrefix() + std::string(compat::Utf8Prefix(text, kConsoleText)) + "\r\n");
  } catch (...) {
  }
}

void ConsoleLogHex(const BYTE* data, int length) {
  try {
    WriteStdout(TimePrefix() + Hex(data, length, kConsoleHex) + "\r\n");
  } catch (...) {
  }
}

// Overwrites the entry of a stopwatch that is already running, which discards its time so far.
void CTimeStat::Begin(const char* name) {
  const std::uint32_t now = compat::GetTickCount();
  CAutoLock lock(&lock_);
  table_[name ? name : ""] = now;
}

bool CTimeStat::Stop(const char* name, int remove, int* elapsed) {
  const std::uint32_t now = compat::GetTickCount();
  CAutoLock lock(&lock_);
  const auto it = table_.find(name ? name : "");
  if (it == table_.end()) return false;
  *elapsed = static_cast<int>(now - it->second);
  if (remove) {
    table_.erase(it);
  } else {
    // Restarts from the same reading that ended the lap, so no time is lost between laps.
    it->second = now;
  }
  return true;
}

void CTimeStat::End(const char* name, int remove) {
  int elapsed = 0;
  // The report is written after the lock is released.
  if (Stop(name, remove, &elapsed)) DebugTrace("%s: %d ms", name ? name : "", elapsed);
}

void CTimeStat::EndLog(const char* name, int level, int remove) {
  int elapsed = 0;
  if (Stop(name, remove, &elapsed)) GetLogWriter()->WriteLog(level, "%s: %d ms", name ? name : "", elapsed);
}

CTimeStat* GetTimeStat() {
  static CTimeStat table;
  return &table;
}

void TimeStatBegin(const char* name) { GetTimeStat()->Begin(name); }
void TimeStatEnd(const char* name) { GetTimeStat()->End(name, 1); }
void TimeStatLap(const char* name) { GetTimeStat()->End(name, 0); }
void TimeStatEndLog(const char* name, int level) { GetTimeStat()->EndLog(name, level, 1); }
void TimeStatLapLog(const char* name, int level) { GetTimeStat()->EndLog(name, level, 0); }
