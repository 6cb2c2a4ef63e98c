#include "base/ProcessUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "compat/Format.h"
#include "compat/Module.h"
#include "compat/Path.h"

extern char** environ;

namespace {

using std::string;
using std::string_view;

// --- /proc ---

std::mutex g_rootLock;
string g_procRoot = "/proc";

string ProcRoot() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  return g_procRoot;
}

string PidPath(const string& root, int pid, const char* leaf) {
  return root + "/" + std::to_string(pid) + "/" + leaf;
}

// A small text file read whole (the /proc files are a few hundred bytes).
std::optional<string> ReadSmallFile(const string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 16)) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<string> ReadLink(const string& path) {
  for (std::size_t size = 256; size <= (1u << 16); size *= 4) {
    string buf(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), size);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < size) return buf.substr(0, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The kernel marks an executable that was replaced or removed; the path itself is what counts.
string WithoutDeletedMark(string path) {
  static constexpr string_view kDeleted = " (deleted)";
  if (string_view(path).ends_with(kDeleted) && ::access(path.c_str(), F_OK) != 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::optional<string> ExePath(const string& root, int pid) {
  auto link = ReadLink(PidPath(root, pid, "exe"));
  if (!link || link->empty()) return std::nullopt;
  return WithoutDeletedMark(std::move(*link));
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold ')' and blanks.
std::optional<std::vector<string_view>> StatFields(const string& text) {
  const std::size_t close = text.rfind(')');
  if (close == string::npos) return std::nullopt;
  std::vector<string_view> fields;
  string_view rest = string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == string_view::npos ? rest.size() : end);
  }
  return fields;
}

bool IsRunning(const string& root, int pid) {
  const auto text = ReadSmallFile(PidPath(root, pid, "stat"));
  if (!text) return false;
  const auto fields = StatFields(*text);
  if (!fields || fields->empty()) return false;
  const string_view state = (*fields)[0];
  return state != "Z" && state != "X" && state != "x";
}

bool IsPidName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Running processes with a readable executable link, by ascending pid; nullopt when the root
// cannot be listed.
struct ProcessEntry {
  int pid;
  string exe;
};
std::optional<std::vector<ProcessEntry>> ListProcesses(const string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<int> pids;
  while (const dirent* e = ::readdir(dir)) {
    int pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    if (IsPidName(e->d_name) && std::from_chars(e->d_name, end, pid).ec == std::errc() && pid > 0) {
      pids.push_back(pid);
    }
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  for (int pid : pids) {
    auto exe = ExePath(root, pid);
    if (exe && IsRunning(root, pid)) out.push_back({pid, std::move(*exe)});
  }
  return out;
}

bool SameName(const string& exe, const char* name) {
  return compat::AsciiEqualNoCase(compat::BaseName(exe), name);
}

// A pidfd of the process; -1 when it cannot be opened.
int OpenProcess(int pid) { return pid > 0 ? ::pidfd_open(pid, 0) : -1; }

bool KillHeld(int pidfd) { return ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0; }

// Starts a program without a shell; `search` looks the file up through PATH. The child is
// reaped by its own pid, so children of other code in the process are never taken from it.
bool SpawnAndReap(const string& file, bool search, std::vector<string> args) {
  std::vector<char*> argv;
  for (string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // No descriptor of ours reaches the program, and it starts with a clean signal state.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  const bool ready = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                     posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                     posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                     posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  const int rc = !ready  ? -1
                 : search ? posix_spawnp(&pid, file.c_str(), &actions, &attr, argv.data(), environ)
                          : posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is reaped when it has ended, here and now if it already has.
    ::waitpid(pid, nullptr, WNOHANG);
  }
  return true;
}

// --- Named mutex ---

// A folder only the user can write to: the runtime folder, or a private one of our own. The
// result is an open descriptor of it, so no later rename of a path can redirect the lock file.
bool IsPrivateFolder(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

int OpenMutexFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const int fd = ::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && IsPrivateFolder(fd)) return fd;
    if (fd >= 0) ::close(fd);
  }
  const string own = "/tmp/ostrel-" + std::to_string(::geteuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !IsPrivateFolder(fd) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One file name per mutex name that cannot leave the folder: unsafe bytes are escaped, and a
// long name keeps a readable prefix and a hash of the whole.
string LockFileName(string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  string mapped;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') {
      mapped += ch;
    } else {
      mapped += '%';
      mapped += kHex[c >> 4];
      mapped += kHex[c & 15];
    }
  }
  if (mapped.size() > 160) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (char ch : name) hash = (hash ^ static_cast<unsigned char>(ch)) * 0x100000001b3ull;
    mapped = mapped.substr(0, 100) + "~" + compat::Format("%016llX", static_cast<unsigned long long>(hash));
  }
  return "ostrel-mutex-" + mapped + ".lock";
}

}  // namespace

struct NamedMutex {
  int fd;
};

// --- Processes ---

void SetProcRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  g_procRoot = root.empty() ? "/proc" : root;
}

bool IsAnotherInstanceRunning() {
  const string self = compat::BaseName(WithoutDeletedMark(compat::ExecutablePath()));
  const auto processes = ListProcesses(ProcRoot());
  if (!processes || self.empty()) return true;
  const auto count = std::count_if(processes->begin(), processes->end(),
                                   [&](const ProcessEntry& p) { return SameName(p.exe, self.c_str()); });
  return count > 1;
}

bool WaitAnotherInstance() {
  for (int check = 0; check < 2; ++check) {
    if (!IsAnotherInstanceRunning()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  return true;
}

bool FindProcessByName(const char* executableName, int* processId) {
  if (executableName == nullptr) return false;
  const auto processes = ListProcesses(ProcRoot());
  if (!processes) return false;
  for (const ProcessEntry& p : *processes) {
    if (SameName(p.exe, executableName)) {
      if (processId) *processId = p.pid;
      return true;
    }
  }
  return false;
}

bool KillProcess(int processId) {
  const int fd = OpenProcess(processId);
  if (fd < 0) return false;
  const bool killed = KillHeld(fd);
  ::close(fd);
  return killed;
}

bool KillProcessByPath(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  const string root = ProcRoot();
  const auto processes = ListProcesses(root);
  if (!processes) return false;
  bool matched = false;
  for (const ProcessEntry& p : *processes) {
    if (!compat::AsciiEqualNoCase(p.exe, path)) continue;
    const int fd = OpenProcess(p.pid);
    if (fd < 0) continue;
    // Read the executable again while holding the process; if the held process still exists
    // afterwards, the pid was not recycled in between and the link read was its own.
    const auto exe = ExePath(root, p.pid);
    if (exe && compat::AsciiEqualNoCase(*exe, path) && ::pidfd_send_signal(fd, 0, nullptr, 0) == 0) {
      matched = true;
      KillHeld(fd);
    }
    ::close(fd);
  }
  return matched;
}

void GetProcessPath(int processId, char* out) {
  if (processId <= 0 || out == nullptr) return;
  const auto exe = ExePath(ProcRoot(), processId);
  if (!exe || exe->size() >= static_cast<std::size_t>(MAX_PATH)) return;
  std::memcpy(out, exe->c_str(), exe->size() + 1);
}

bool GetProcessUptime(int processId, SYSTEMTIME* out) {
  if (processId <= 0 || out == nullptr) return false;
  const string root = ProcRoot();
  const auto stat = ReadSmallFile(PidPath(root, processId, "stat"));
  const auto uptime = ReadSmallFile(root + "/uptime");
  if (!stat || !uptime) return false;
  const auto fields = StatFields(*stat);
  // starttime is field 22 of the line, the 20th after the command name.
  if (!fields || fields->size() < 20) return false;
  const string_view start = (*fields)[19];
  unsigned long long startTicks = 0;
  if (std::from_chars(start.data(), start.data() + start.size(), startTicks).ec != std::errc()) return false;
  double bootSeconds = 0;
  const char* upEnd = uptime->data() + uptime->size();
  if (std::from_chars(uptime->data(), upEnd, bootSeconds).ec != std::errc()) return false;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  const double running = std::floor(bootSeconds - static_cast<double>(startTicks) / static_cast<double>(ticks));
  const std::int64_t seconds = running > 0 && running < 1e15 ? static_cast<std::int64_t>(running) : 0;
  const std::int64_t days = seconds / 86400;
  out->wDay = static_cast<std::uint16_t>(days);
  out->wHour = static_cast<std::uint16_t>(seconds / 3600 - days * 24);
  out->wMinute = static_cast<std::uint16_t>((seconds % 3600) / 60);
  out->wSecond = static_cast<std::uint16_t>(seconds % 60);
  return true;
}

// --- Starting programs ---

std::vector<std::string> SplitCommandLine(const char* commandLine) {
  std::vector<string> args;
  if (commandLine == nullptr) return args;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  const char* p = commandLine;
  while (isBlank(*p)) ++p;
  if (*p == '\0') return args;

  // The program name is a path: quotes group, backslashes are plain characters.
  string name;
  for (bool quoted = false; *p && (quoted || !isBlank(*p)); ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else {
      name += *p;
    }
  }
  args.push_back(std::move(name));

  for (;;) {
    while (isBlank(*p)) ++p;
    if (*p == '\0') break;
    string arg;
    bool quoted = false;
    while (*p && (quoted || !isBlank(*p))) {
      if (*p == '\\') {
        std::size_t n = 0;
        while (p[n] == '\\') ++n;
        if (p[n] == '"') {
          arg.append(n / 2, '\\');
          p += n;
          if (n % 2 == 1) {
            arg += '"';
            ++p;
          }
        } else {
          arg.append(n, '\\');
          p += n;
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {
          arg += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg += *p++;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool RunProgram(const char* application, char* commandLine) {
  std::vector<string> args = SplitCommandLine(commandLine);
  const bool search = application == nullptr || *application == '\0';
  if (search && (args.empty() || args[0].empty())) return false;
  const string file = search ? args[0] : string(application);
  if (args.empty()) args.push_back(file);
  return SpawnAndReap(file, search, std::move(args));
}

bool RestartSelf() {
  const string self = WithoutDeletedMark(compat::ExecutablePath());
  if (self.empty()) return false;
  // The path is the program and the only argument, never split: a folder with a blank in its
  // name must not start whatever lies at the prefix.
  return SpawnAndReap(self, false, {self});
}

// --- Named mutex ---

NamedMutex* CreateNamedMutex(const char* name) {
  if (name == nullptr || *name == '\0') return new NamedMutex{-1};  // unnamed: nobody can share it
  const int folder = OpenMutexFolder();
  if (folder < 0) return nullptr;
  const string file = LockFileName(name);
  const int fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ::close(folder);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return new NamedMutex{fd};
}

void ReleaseNamedMutex(NamedMutex* mutex) {
  if (mutex == nullptr) return;
  if (mutex->fd >= 0) ::close(mutex->fd);
  delete mutex;
}

// --- Other helpers ---

void MakeGuidString(char* out) {
  if (out == nullptr) return;
  uuid_t id;
  uuid_generate_random(id);
  compat::CSnprintf(out, 33, "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X", id[0], id[1], id[2],
                    id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
}

bool EnableDebugPrivilege() { return false; }
bool GetServiceNameByPid(int, char*, int) { return false; }
bool GetServicePid(const char*, int*) { return false; }
bool IsWinVersion(int, int) { return false; }
bool IsWinVersion52() { return IsWinVersion(5, 2); }
