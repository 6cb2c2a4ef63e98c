// What sets one deliverable's build of the base library apart from another's. Every deliverable
// names its record in a profile source file of its own (see OSTREL_MODULE below); a program or test
// that names none gets the canonical build.
#pragma once

#include <cstdint>

// How a log file ends its life.
enum class LogRotation {
  // Past 1 MiB counted after a write: close, then rename to the times of the first and last line.
  RenameAfterWrite,
  // Past 1 MiB on disk before a write: start a new file; names keep the open time twice.
  NewFileBeforeWrite,
};

struct ModuleProfile {
  const char* name;
  // AppPath.INI beside the module may move the application folder; otherwise it is the
  // executable's folder.
  bool appPathFromIni;
  // Settings from LOG(<module file>).INI, LOG(<program>).INI or LOG.INI; otherwise LOG.INI only.
  bool logSettingsChain;
  // Settings read again by the first level test after 60 s; otherwise read once.
  bool logRereadSettings;
  // Module name of the log files until SetModuleName; null: the module's file name without extension.
  const char* defaultLogModuleName;
  LogRotation logRotation;
  // Hex dumps of log lines as "0102" instead of "01 02 ".
  bool compactHex;
  // Log-folder pruning bounded to 1 s of scanning and 3 s of deleting.
  bool pruneBudgets;
  // Longest trace text before its line feed.
  int traceChars;
};

// The playback engine, the reader plug-in, the output and imaging libraries.
inline constexpr ModuleProfile kCanonicalProfile{
    "canonical", true, true, true, nullptr, LogRotation::RenameAfterWrite, false, true, 510};
// The desktop program: the canonical rules; its own file is the "module".
inline constexpr ModuleProfile kProgramProfile{
    "program", true, true, true, nullptr, LogRotation::RenameAfterWrite, false, true, 510};
// The connection pool: never writes a line, so its writer only reads LOG.INI once.
inline constexpr ModuleProfile kPoolProfile{
    "pool", false, false, false, "unknow", LogRotation::RenameAfterWrite, false, true, 510};
// The device network library.
inline constexpr ModuleProfile kDeviceProfile{
    "device", false, false, true, "unknow", LogRotation::NewFileBeforeWrite, true, false, 511};

// The record of the module this code is linked into.
const ModuleProfile& ThisModuleProfile();

// In a deliverable's profile source file:  OSTREL_MODULE(kDeviceProfile, "libzorvnet");
// The name (or null for the module's own file name) goes to the log writer at load; a load hook and
// an unload hook may follow (see ModuleLifetime). The lifetime object must live in the
// deliverable's own source: in an archive member nothing references, it would never be linked.
#define OSTREL_MODULE(profileRecord, logModuleName, ...)                         \
  const ModuleProfile& ThisModuleProfile() { return profileRecord; }             \
  namespace {                                                                    \
  ModuleLifetime ostrelModuleLifetime(logModuleName __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                              \
  static_assert(true, "")
