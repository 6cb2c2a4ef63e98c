/*
 * Reports this library's path and counter; the static string keeps the returned pointer valid.
 */
#include <string>

#include "ModuleCounter.h"
#include "compat/Module.h"
#include "compat/Platform.h"

OSTREL_API const char* modA_ModuleName() {
  static const std::string path = compat::ThisModulePath();
  return path.c_str();
}

OSTREL_API int modA_Counter() { return BumpModuleCounter(); }
