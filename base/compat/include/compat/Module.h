// Run-time loaded modules and the paths of the running program and of each module.
#pragma once

#include <cstdint>
#include <string>

namespace compat {

using ModuleHandle = void*;

// dlopen(RTLD_NOW | RTLD_LOCAL). On failure returns null and sets *error to a Windows-style code
// (126 module not found, 193 not a loadable module) and *message to the loader's text.
ModuleHandle LoadModule(const std::string& path, std::uint32_t* error = nullptr, std::string* message = nullptr);
void* GetModuleSymbol(ModuleHandle module, const char* name);
void FreeModule(ModuleHandle module);

// Full path of the module (shared library or program) that contains the address.
std::string ModulePathOf(const void* address);
// Full path of the running program (/proc/self/exe).
std::string ExecutablePath();

// Called at the start of every program and tool, never from a library (a host's signal dispositions
// are its own): a write past the file-size limit (ulimit -f) then fails with EFBIG, which every
// writer takes as a full disk, instead of killing the process with SIGXFSZ.
void IgnoreFileSizeSignal();

}  // namespace compat

// Path of the module that this code is linked into: each module carries its own copy of the
// base units, so the address of this inline function's static resolves inside the caller's module.
namespace compat::detail {
extern const char kModuleAnchor;
}
namespace compat {
inline std::string ThisModulePath() { return ModulePathOf(&detail::kModuleAnchor); }
}  // namespace compat
