#include "compat/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

namespace compat {

namespace detail {
// Its address identifies the module this copy of the unit was linked into.
const char kModuleAnchor = 0;
}  // namespace detail

ModuleHandle LoadModule(const std::string& path, std::uint32_t* error, std::string* message) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (error) *error = exists ? 193u : 126u;  // not a loadable module / module not found
    if (message) {
      const char* text = dlerror();
      *message = text ? text : "cannot load module";
    }
  }
  return h;
}

void* GetModuleSymbol(ModuleHandle module, const char* name) {
  if (!module || !name) return nullptr;
  return dlsym(module, name);
}

void FreeModule(ModuleHandle module) {
  if (module) dlclose(module);
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::string name = info.dli_fname;
  // The main program reports its name as given on the command line; make it absolute.
  char resolved[PATH_MAX];
  if (name.find('/') == std::string::npos || name[0] != '/') {
    if (realpath(name.c_str(), resolved)) return resolved;
    return ExecutablePath();
  }
  return name;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace compat
