// The module's log writer: dated lines in files of its own inside the shared "Log" folder, filtered
// by a level from a small settings file, a new file after 1 MiB, and the whole folder kept under a
// size limit. The folder lies in the application folder; where that cannot be written (a program
// installed read-only), at the same place in the user data folder ($XDG_DATA_HOME/ostrel/), with the
// program's other files. Each module has its own writer (GetLogWriter); tests build their own instances.
// Every line ends in CR LF: one that a full disk cuts short is ended, marked " [cut]", before the next.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/ModuleProfile.h"
#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "compat/SystemTime.h"

// Where a writer finds its world. The module's own writer leaves everything empty: the application
// folder, the module's folder and file name, the program's name and the local clock.
struct LogWriterSetup {
  std::string appFolder;
  std::string moduleFolder;
  std::string moduleFileName;
  std::string exeName;
  std::string moduleName;  // the default module name of the log files
  std::function<void(SYSTEMTIME*)> localTime;
};

class LogWriter {
 public:
  static constexpr std::size_t kMaxLine = 10240;         // prefix, text and CR LF
  static constexpr std::int64_t kMaxFileSize = 1048576;  // a file past this is rotated

  LogWriter();
  LogWriter(const ModuleProfile& profile, LogWriterSetup setup);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // 1 when the level passed (the line was written or attempted), 0 when filtered out.
  int WriteLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // UTF-16 format and arguments with the wide printf rules (%s takes char16_t text, %hs 8-bit).
  int WriteLog(int level, const char16_t* format, ...);
  int WriteText(int level, const char* text);
  // The formatted text (when a format is given), two blanks, then the bytes in hexadecimal.
  int WriteHex(int level, const void* data, int length, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  void SetModuleName(const char* name);
  void SetModuleName(const char16_t* name);
  // Log folder = application folder + subFolder + '/' (or the user data folder's, see above); also the
  // module name and prune-on-open.
  void SetLogFolder(const char* subFolder, const char* moduleName, int pruneOnOpen);
  void SetLevel(int level);
  void SetSize(int sizeMiB);

  // Closes the open file (with its final name).
  void Release();

  int GetLevel() const { return level_.load(); }
  int GetSize() const { return size_.load(); }
  std::string GetSettingsPath();
  // The folder the writer writes into: the configured one until the first file is opened.
  std::string GetLogFolder();
  std::string GetFileName();  // the open (or last) file
  std::string GetModuleName();

  // "<program>----<module>----<open time>----<last write time>.log": the shape of every log file.
  static bool IsLogFileName(std::string_view name);
  static int BoundSize(int sizeMiB) { return (sizeMiB <= 5 || sizeMiB > 1024) ? 5 : sizeMiB; }

 private:
  void ReadConfig();
  bool CheckLevel(int level);
  std::string MakeFileName() const;
  void ChooseFolder();
  bool OpenLogFile();
  void WriteLine(std::string_view text);
  void CloseLogFile();
  void Now(SYSTEMTIME* out) const;

  const ModuleProfile& profile_;
  LogWriterSetup setup_;
  CMutexLock lock_;
  std::string settingsPath_;
  std::atomic<int> size_{5};
  std::atomic<int> level_{2};
  std::string logFolder_;
  std::string subFolder_ = "Log";  // the log folder's name below the application folder
  bool folderChosen_ = false;      // logFolder_ was found writable or moved to the user data folder
  std::string fileName_;
  SYSTEMTIME openTime_{};
  SYSTEMTIME lastWriteTime_{};
  std::int64_t fileSize_ = 0;
  int fd_ = -1;
  bool lineCut_ = false;  // the file ends inside a line: the next write ends it, marked " [cut]"
  std::string moduleName_;
  std::atomic<std::uint32_t> lastSettingsRead_{0};
  int pruneOnOpen_ = 1;
};

// The module's writer, created at first use and destroyed when the module is unloaded.
LogWriter* GetLogWriter();
// Called at unload: closes the writer's file.
void ReleaseLogWriter();

// printf with the wide rules into UTF-8: %s, %c and %S/%hs as in the wide printf family.
std::string FormatWideV(const char16_t* format, va_list args);
std::string FormatWide(const char16_t* format, ...);
