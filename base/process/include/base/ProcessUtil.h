// Processes, named mutexes, program starts and version texts. Processes are read from /proc: a
// process's name is the file name of its executable, zombies do not count as running, and
// processes whose executable link cannot be read (kernel threads, other users' processes) are
// left out. Names are compared ASCII case-insensitively. Every function reports failure by its
// result and closes what it opened; none throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compat/Platform.h"
#include "compat/SystemTime.h"

// --- Processes ---

// More than one running process has the current program's file name; true also when /proc
// cannot be read.
bool IsAnotherInstanceRunning();
// Up to two checks one second apart: false at the first negative one, true after two positives.
bool WaitAnotherInstance();
// The lowest pid whose executable file name matches.
bool FindProcessByName(const char* executableName, int* processId);
// SIGKILL through a pidfd; false for a pid of 0 or less, a process that cannot be opened, or a
// signal that is refused.
bool KillProcess(int processId);
// Kills every process whose executable path matches (ignoring case); the path is checked again
// while the process is held, so a recycled pid is never hit. True when at least one matched.
bool KillProcessByPath(const char* path);
// The executable path (at most MAX_PATH - 1 bytes and a terminator); nothing when the process
// cannot be read or the path does not fit.
void GetProcessPath(int processId, char* out);
// Whole seconds since the process started, by the boot-time clock, into wDay, wHour, wMinute
// and wSecond; the other fields are not touched.
bool GetProcessUptime(int processId, SYSTEMTIME* out);

// Reads processes from another folder than /proc (tests); empty restores /proc.
void SetProcRoot(const std::string& root);

// --- Starting programs ---

// Splits a command line as the Windows C runtime does: blank and tab separate; argv[0] takes
// quotes without escapes; later, 2n backslashes before '"' give n and a quote that delimits,
// 2n+1 give n and a literal '"', and "" inside quotes is a literal '"'.
std::vector<std::string> SplitCommandLine(const char* commandLine);
// Starts a program without a shell and without handing it descriptors: `application` is run as
// that file with the split command line (or its own path) as arguments; without it the first
// token is looked up through PATH. The child is reaped in the background.
bool RunProgram(const char* application, char* commandLine);
// Starts the running executable again with its path as the only argument.
bool RestartSelf();

// --- Named mutex ---

// A lock file held with flock in $XDG_RUNTIME_DIR (or a private per-user folder). Null when
// another holder (in this or another process) has it, or it cannot be made.
struct NamedMutex;
NamedMutex* CreateNamedMutex(const char* name);
void ReleaseNamedMutex(NamedMutex* mutex);

// --- Version texts ---

// Version texts of the project's binaries live in an ELF note of owner "Ostrel" and type 1,
// whose descriptor is the zero-terminated text. Deliverables carry it by linking the object
// library base_version_note. The reader is bounds-checked against `size` throughout.
constexpr char kVersionNoteOwner[] = "Ostrel";
constexpr unsigned kVersionNoteType = 1;
bool ReadVersionNote(const void* elfImage, std::size_t size, std::string* version);
bool ReadFileVersionNote(const char* path, std::string* version);
// The note's text into out (outSize bytes, terminator included); false when there is no note
// or it does not fit.
bool GetFileVersionString(const char* path, char* out, int outSize = MAX_PATH);
bool GetExeFileVersion(char* out, int outSize = MAX_PATH);

// --- Other helpers ---

// A random GUID as 32 upper-case hexadecimal digits; out holds 33 bytes.
void MakeGuidString(char* out);

// Windows services, version checks and privileges have no counterpart here: these answer false
// and write nothing.
bool EnableDebugPrivilege();
bool GetServiceNameByPid(int processId, char* out, int outSize);
bool GetServicePid(const char* serviceName, int* processId);
bool IsWinVersion(int major, int minor);
bool IsWinVersion52();
