// What the profile tests ask of a module: the same exports in every build, each module with its own
// copy of the base units and its own profile source.
#include <string>

#include "base/AppPath.h"
#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/Platform.h"
#include "compat/Trace.h"

namespace {
const char* Keep(std::string s) {
  static std::string kept;  // not thread_local: that would keep the module loaded
  kept = std::move(s);
  return kept.c_str();
}
}  // namespace

OSTREL_API const char* tm_AppPath() { return GetAppPath(); }
OSTREL_API const char* tm_ModuleName(int withoutExtension) { return GetModuleName(nullptr, withoutExtension); }
OSTREL_API const char* tm_ModuleIniPath() { return Keep(GetModuleIniPath(nullptr)); }
OSTREL_API const char* tm_LogModuleName() { return Keep(GetLogWriter()->GetModuleName()); }
OSTREL_API const char* tm_LogFolder() { return Keep(GetLogWriter()->GetLogFolder()); }
OSTREL_API const char* tm_LogFileName() { return Keep(GetLogWriter()->GetFileName()); }
OSTREL_API int tm_LogLevel() { return GetLogWriter()->GetLevel(); }
OSTREL_API int tm_LogSize() { return GetLogWriter()->GetSize(); }
OSTREL_API int tm_WriteLog(int level, const char* text) { return GetLogWriter()->WriteLog(level, "%s", text); }
OSTREL_API void tm_Trace(const char* sink, const char* text) {
  compat::SetTraceTarget(sink);
  DebugTrace("%s", text);
  compat::SetTraceTarget("");
}
