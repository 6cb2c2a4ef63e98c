/*
 * Turns log calls into dated lines appended to a shared-locked file. The public write methods test
 * the level, take lock_, build the text and hand it to WriteLine, which opens a file when none is
 * open, rotates it by the profile's rule and notes whether the line arrived whole. Opening chooses
 * a writable folder, prunes old logs and locks the new file; closing ends a cut line and may
 * rename the file. The private file methods take no lock themselves and rely on the caller holding
 * lock_, while level_ and size_ are atomic because they are also used without it.
 */
#include "base/LogWriter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/AppPath.h"
#include "base/FileUtil.h"
#include "base/TextUtil.h"
#include "base/TimeUtil.h"
#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Ini.h"
#include "compat/Path.h"
#include "compat/Sync.h"

namespace {

constexpr std::uint32_t kSettingsInterval = 60000;
// A text this long leaves no room below kMaxHexLine, so WriteHex then writes the text without a
// dump.
constexpr std::size_t kMaxFormattedText = 10236;  // of a hex line, before its two blanks
constexpr std::size_t kMaxHexLine = 10176;
// Ends a line that a full disk (or a file-size limit) cut short, so the next line starts on its own.
constexpr std::string_view kCutEnd = " [cut]\r\n";

// Gives 19 characters for a four-digit year, such as "2024-03-05 14-07-09". IsLogFileName checks
// this shape by position, so the two must change together or pruning no longer recognises the
// files.
std::string TimeGroup(const SYSTEMTIME& t) {
  return compat::Format("%4d-%02d-%02d %02d-%02d-%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// Renames without replacing a file that holds the new name already.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean that the flag is unsupported. Others, such as EEXIST, end the
  // attempt and the file keeps its old name.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Writes what it can, going on after short counts; the bytes written.
std::size_t WriteAll(int fd, std::string_view bytes) {
  // A result below bytes.size() is how WriteLine learns that a line was cut, so the count has to
  // be exact.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // ENOSPC, or EFBIG past a file-size limit: the same to us
    done += std::size_t(n);
  }
  return done;
}

// Texts that came from outside (a device's frame, a file name) may carry control characters: shown
// escaped, so that no text can end its line and write a line of its own that looks like ours.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because bytes from 0x80 up could be negative as char and pass for control
    // characters; this way UTF-8 text goes through unchanged. Tabs stay too, while byte 0x1B
    // becomes the four characters \x1B.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
      out += compat::Format("\\x%02X", u);
    } else {
      out += c;
    }
  }
  return out;
}

// The caller must ensure that pos + count lies within s; there is no bounds check here.
bool IsDigitsAt(std::string_view s, std::size_t pos, std::size_t count) {
  for (std::size_t i = pos; i < pos + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

LogWriter::LogWriter() : LogWriter(ThisModuleProfile(), LogWriterSetup{}) {}

// profile_ is a reference, so the profile must outlive the writer. Empty setup fields are filled
// first because the log folder, the module name and ReadConfig are all derived from them.
LogWriter::LogWriter(const ModuleProfile& profile, LogWriterSetup setup)
    : profile_(profile), setup_(std::move(setup)) {
  if (setup_.appFolder.empty()) setup_.appFolder = GetAppPath();
  setup_.appFolder = compat::WithTrailingSep(setup_.appFolder);
  if (setup_.exeName.empty()) setup_.exeName = GetExeName();
  if (profile_.logSettingsChain) {
    if (setup_.moduleFolder.empty()) setup_.moduleFolder = GetModuleFolder(GetSelfModule());
    if (setup_.moduleFileName.empty()) setup_.moduleFileName = ::GetModuleName(nullptr, 0);
  }
  if (setup_.moduleName.empty())
    setup_.moduleName = profile_.defaultLogModuleName ? profile_.defaultLogModuleName : ::GetModuleName(nullptr, 1);
  logFolder_ = setup_.appFolder + "Log/";
  moduleName_ = setup_.moduleName;
  // Set before the first read, so the first reread comes a full interval after construction.
  lastSettingsRead_ = compat::GetTickCount();
  ReadConfig();
}

LogWriter::~LogWriter() { Release(); }

void LogWriter::Now(SYSTEMTIME* out) const {
  if (setup_.localTime) {
    setup_.localTime(out);
  } else {
    compat::GetLocalTime(out);
  }
}


// Takes the first settings file found: the module's own, then the program's, then plain LOG.INI,
// which is used even if absent and then yields level 2 and 5 MiB. The first two are tried only
// with logSettingsChain. Each run overwrites what SetLevel and SetSize stored.
void LogWriter::ReadConfig() {
  std::string path;
  if (profile_.logSettingsChain) {
    const std::string own = compat::FindChild(setup_.moduleFolder, "LOG(" + setup_.moduleFileName + ").INI");
    const std::string program = compat::FindChild(setup_.appFolder, "LOG(" + setup_.exeName + ").INI");
    if (!setup_.moduleFolder.empty() && compat::FileExists(own)) {
      path = own;
    } else if (compat::FileExists(program)) {
      path = program;
    }
  }
  if (path.empty()) path = compat::FindChild(setup_.appFolder, "LOG.INI");
  settingsPath_ = path;
  level_ = compat::ProfileInt(path, "LOG", "LEVEL", 2);
  size_ = BoundSize(compat::ProfileInt(path, "LOG", "SIZE", 5));
}

// Higher numbers are more important: with level_ at 2, level 1 is dropped and levels 2 and 3 are
// written. The write methods call this before taking lock_, so a filtered line normally doesn't
// wait for another thread's disk write.
bool LogWriter::CheckLevel(int level) {
  if (profile_.logRereadSettings) {
    std::uint32_t last = lastSettingsRead_.load();
    if (IsTickElapsed(&last, kSettingsInterval)) {
      // A second thread may be testing at the same moment: one of them reads, under the lock.
      CAutoLock lock(&lock_);
      // Loaded again under the lock, since another thread may have finished the reread while this
      // one waited.
      last = lastSettingsRead_.load();
      if (IsTickElapsed(&last, kSettingsInterval)) {
        ReadConfig();
        lastSettingsRead_ = compat::GetTickCount();
      }
    }
  }
  return level >= level_.load();
}

std::string LogWriter::MakeFileName() const {
  // With RenameAfterWrite the second time is that of the last line. Opening sets both times equal,
  // so a file opened at 10-00-00 and last written at 10-05-30 starts with 10-00-00 twice and gets
  // 10-05-30 as its second time on closing.
  const SYSTEMTIME& second = profile_.logRotation == LogRotation::RenameAfterWrite ? lastWriteTime_ : openTime_;
  return logFolder_ + setup_.exeName + "----" + moduleName_ + "----" + TimeGroup(openTime_) + "----" +
         TimeGroup(second) + ".log";
}

bool LogWriter::IsLogFileName(std::string_view name) {
  // "----yyyy-mm-dd hh-mm-ss----yyyy-mm-dd hh-mm-ss.log" after "<program>----<module>".
  constexpr std::size_t kTail = 50;
  // The tail is two groups of 23 characters ("----" plus 19 for the time) and 4 for ".log", 50 in
  // all. The extra 4 are the least a head with its own "----" can have, and the check keeps the
  // substr calls below in range.
  if (name.size() < kTail + 4) return false;
  const std::string_view head = name.substr(0, name.size() - kTail);
  const std::string_view tail = name.substr(name.size() - kTail);
  // The tail is measured from the end, so program and module names may contain dashes themselves.
  if (head.find("----") == std::string_view::npos) return false;
  for (std::size_t group : {std::size_t(0), std::size_t(23)}) {
    const std::string_view g = tail.substr(group, 23);
    // Positions within "----2024-03-05 14-07-09": year at 4, month at 9, day at 12, hour at 15,
    // minute at 18, second at 21. Only digits are checked, not ranges, so month 99 passes.
    if (g.substr(0, 4) != "----" || !IsDigitsAt(g, 4, 4) || g[8] != '-' || !IsDigitsAt(g, 9, 2) || g[11] != '-' ||
        !IsDigitsAt(g, 12, 2) || g[14] != ' ' || !IsDigitsAt(g, 15, 2) || g[17] != '-' || !IsDigitsAt(g, 18, 2) ||
        g[20] != '-' || !IsDigitsAt(g, 21, 2))
      return false;
  }
  return tail.substr(46) == ".log";
}

void LogWriter::ChooseFolder() {
  if (folderChosen_) return;
  // Set before the probe, so the choice is made once per configured folder, whatever its result;
  // SetLogFolder clears it to have the new folder probed.
  folderChosen_ = true;
  CreateDirectoryTreeA(logFolder_.c_str());
  if (::access(logFolder_.c_str(), W_OK) == 0) return;
  std::string data;
  if (GetUserDataFolder(&data)) logFolder_ = compat::WithTrailingSep(compat::JoinPath(data, subFolder_));
}

bool LogWriter::OpenLogFile() {
  ChooseFolder();
  if (pruneOnOpen_) {
    FolderPruneRules rules;
    rules.accept = &LogWriter::IsLogFileName;
    if (!profile_.pruneBudgets) rules.scanBudgetMs = rules.deleteBudgetMs = 0;
    // Runs before the new file exists, so that file is not part of this pruning. A size of 5 gives
    // a limit of 5242880 bytes.
    PruneFolder(logFolder_, std::int64_t(size_.load()) * 1048576, rules);
  }
  Now(&openTime_);
  lastWriteTime_ = openTime_;
  fileName_ = MakeFileName();
  // ChooseFolder creates only the configured folder, and only once. This also covers the user data
  // folder and a folder deleted since the last opening.
  CreateDirectoryTreeA(logFolder_.c_str());
  // Another writer's pruning may delete the file between our open and our lock: then open again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(fileName_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    int rc;
    do {
      rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    // Compares the locked file with the one now bearing the name. If device or inode differ, the
    // name was removed or replaced, and lines written to this descriptor would vanish with the
    // deleted file.
    struct stat held{}, named{};
    if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(fileName_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      fileSize_ = held.st_size;
      // A file that ends inside a line (cut by a full disk, ours or another writer's) is ended first.
      char last = '\n';
      lineCut_ = held.st_size > 0 && ::pread(fd, &last, 1, held.st_size - 1) == 1 && last != '\n';
      return true;
    }
    ::close(fd);
    // A failed lock ends the attempt; only a mismatch of file and name is tried again.
    if (rc != 0) return false;
  }
  return false;
}

void LogWriter::WriteLine(std::string_view text) {
  if (fd_ < 0 && !OpenLogFile()) return;  // dropped; the next line tries again
  if (profile_.logRotation == LogRotation::NewFileBeforeWrite) {
    struct stat st{};
    // Asks the file system instead of using fileSize_, because other writers may append to the
    // same file.
    if (::fstat(fd_, &st) == 0 && st.st_size > kMaxFileSize) {
      CloseLogFile();
      if (!OpenLogFile()) return;
    }
  }
  // Taken after any reopening, which resets lastWriteTime_, so the line and the file's final name
  // carry the same time.
  Now(&lastWriteTime_);
  std::string line = compat::Format("%04d-%02d-%02d   %02d:%02d:%02d   ", lastWriteTime_.wYear, lastWriteTime_.wMonth,
                                    lastWriteTime_.wDay, lastWriteTime_.wHour, lastWriteTime_.wMinute,
                                    lastWriteTime_.wSecond);
  // The prefix takes 24 bytes and CR LF 2, which leaves 10214 for the text. It is escaped before
  // it is cut, so the longer escapes count towards the limit.
  line.append(compat::Utf8Prefix(EscapeControls(text), kMaxLine - 2 - line.size()));
  line.append("\r\n");
  if (lineCut_) line.insert(0, kCutEnd);
  const std::size_t written = WriteAll(fd_, line);
  fileSize_ += std::int64_t(written);
  // If nothing was written, the file's end is unchanged and so is the flag. Otherwise the last
  // byte that arrived decides, which also covers a cut inside the " [cut]" mark itself.
  if (written > 0) lineCut_ = line[written - 1] != '\n';
  // Tested after the write, so a file may pass the limit by its last line; the next line then
  // opens a new one.
  if (profile_.logRotation == LogRotation::RenameAfterWrite && fileSize_ > kMaxFileSize) CloseLogFile();
}

void LogWriter::CloseLogFile() {
  if (fd_ < 0) return;
  // Must come before the rename and close, while the descriptor is still open.
  if (lineCut_) fileSize_ += std::int64_t(WriteAll(fd_, kCutEnd));
  lineCut_ = false;
  if (profile_.logRotation == LogRotation::RenameAfterWrite) {
    // Renamed while our lock still protects the file from pruning.
    const std::string finalName = MakeFileName();
    if (finalName != fileName_ && RenameNoReplace(fileName_, finalName)) fileName_ = finalName;
  }
  ::close(fd_);
  fd_ = -1;
  fileSize_ = 0;
}

int LogWriter::WriteLog(int level, const char* format, ...) {
  if (!CheckLevel(level)) return 0;
  try {
    CAutoLock lock(&lock_);
    va_list args;
    va_start(args, format);
    // A null format still writes a line, holding only the time.
    const std::string text = format ? compat::FormatV(format, args) : std::string();
    va_end(args);
    WriteLine(text);
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
  return 1;
}

int LogWriter::WriteLog(int level, const char16_t* format, ...) {
  if (!CheckLevel(level)) return 0;
  try {
    CAutoLock lock(&lock_);
    va_list args;
    va_start(args, format);
    const std::string text = FormatWideV(format, args);
    va_end(args);
    WriteLine(text);
  } catch (...) {
  }
  return 1;
}

int LogWriter::WriteText(int level, const char* text) {
  if (!CheckLevel(level)) return 0;
  try {
    CAutoLock lock(&lock_);
    WriteLine(text ? text : "");
  } catch (...) {
  }
  return 1;
}

int LogWriter::WriteHex(int level, const void* data, int length, const char* format, ...) {
  if (!CheckLevel(level)) return 0;
  try {
    CAutoLock lock(&lock_);
    std::string line;
    if (format) {
      va_list args;
      va_start(args, format);
      const std::string text = compat::FormatV(format, args);
      va_end(args);
      line.assign(compat::Utf8Prefix(text, kMaxFormattedText));
      line.append("  ");
    }
    // Guarantees a room of at least 2 below, so that the unsigned subtractions cannot wrap.
    if (data && length > 0 && line.size() + 1 < kMaxHexLine) {
      const auto* bytes = static_cast<const BYTE*>(data);
      const std::size_t room = kMaxHexLine - line.size();
      if (profile_.compactHex) {
        // Two digits per byte: with no text before it, room is 10176 and at most 5087 bytes are
        // shown. The rest of the data is left out without a mark.
        const std::size_t count = std::min(std::size_t(length), (room - 1) / 2);
        for (std::size_t i = 0; i < count; ++i) line.append(compat::Format("%02X", bytes[i]));
      } else {
        std::vector<char> dump(room, '\0');
        FormatHex(dump.data(), int(room), bytes, length);
        line.append(dump.data());
      }
    }
    WriteLine(line);
  } catch (...) {
  }
  return 1;
}

void LogWriter::SetModuleName(const char* name) {
  if (!name) return;
  // The new name shows in the next file name built: at the next opening or, with RenameAfterWrite,
  // already when the present file is closed.
  CAutoLock lock(&lock_);
  moduleName_ = name;
}

void LogWriter::SetModuleName(const char16_t* name) {
  if (!name) return;
  SetModuleName(compat::FromUtf16(std::u16string_view(name, compat::U16Len(name))).c_str());
}

// Does not close the open file; the new folder is probed at the next opening. A null subFolder
// means the application folder itself, and a null moduleName keeps the present one.
void LogWriter::SetLogFolder(const char* subFolder, const char* moduleName, int pruneOnOpen) {
  CAutoLock lock(&lock_);
  subFolder_ = subFolder ? subFolder : "";
  logFolder_ = compat::WithTrailingSep(setup_.appFolder + subFolder_);
  folderChosen_ = false;
  if (moduleName) moduleName_ = moduleName;
  pruneOnOpen_ = pruneOnOpen;
}

void LogWriter::SetLevel(int level) { level_ = level; }
void LogWriter::SetSize(int sizeMiB) { size_ = BoundSize(sizeMiB); }

// The writer stays usable: the next line that passes the level opens a new file.
void LogWriter::Release() {
  CAutoLock lock(&lock_);
  CloseLogFile();
}

std::string LogWriter::GetSettingsPath() {
  CAutoLock lock(&lock_);
  return settingsPath_;
}

std::string LogWriter::GetLogFolder() {
  CAutoLock lock(&lock_);
  return logFolder_;
}

std::string LogWriter::GetFileName() {
  CAutoLock lock(&lock_);
  return fileName_;
}

std::string LogWriter::GetModuleName() {
  CAutoLock lock(&lock_);
  return moduleName_;
}

LogWriter* GetLogWriter() {
  static LogWriter writer;
  return &writer;
}

// Creates the writer, reading its settings, if nothing has used it before.
void ReleaseLogWriter() { GetLogWriter()->Release(); }
