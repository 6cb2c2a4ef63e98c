/*
 * Works out folders, names and settings paths from two sources: the path of the running executable
 * and the loader's record of a module. GetAppPath combines them through ResolveAppPath, and
 * MakeIniPath joins a folder with this module's name. Results handed out as const char* point into
 * static storage that is filled at the first call, so callers need not free them and later changes
 * to AppPath.INI go unseen. Folders are joined to names without adding a separator, so they must
 * already end with one.
 */
#include "base/AppPath.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "base/ModuleProfile.h"
#include "compat/Ini.h"
#include "compat/Path.h"

namespace {

std::string ExeFolder() { return compat::DirName(compat::ExecutablePath()); }

// Asks the loader for the file behind a handle. A relative name is completed from the current
// directory, and if that fails the loader's name is returned as it stands. Null and the program's
// own handle both give the executable.
std::string ModulePath(compat::ModuleHandle module) {
  if (module) {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0]) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(map->l_name, ec);
      return ec ? std::string(map->l_name) : abs.string();
    }
  }
  // The program's own entry has no name in the loader's list.
  return compat::ExecutablePath();
}

struct ModuleNames {
  std::string withExt;
  std::string withoutExt;
};

ModuleNames NamesOf(compat::ModuleHandle module) {
  ModuleNames n;
  n.withExt = compat::BaseName(ModulePath(module));
  n.withoutExt = compat::StripExtension(n.withExt);
  return n;
}

}  // namespace

// The executable's folder is the fallback for no module, no AppPath.INI or SRC_TYPE 0. It is
// returned unchanged, so the caller supplies its trailing separator.
std::string ResolveAppPath(const std::string& moduleFolder, const std::string& exeFolder) {
  if (!moduleFolder.empty()) {
    const std::string ini = compat::FindChild(moduleFolder, "AppPath.INI");
    if (compat::ProfileInt(ini, "APPPATH", "SRC_TYPE", 0) != 0) {
      const std::string append = compat::ProfileString(ini, "APPPATH", "APPEND", "");
      if (append.empty()) return compat::WithTrailingSep(moduleFolder);
      // "/opt/app/plugins/" with APPEND "..\data" becomes "/opt/app/data/". The normalisation
      // works on the text alone: it neither follows links nor checks that the folder exists.
      const std::filesystem::path full =
          std::filesystem::path(compat::WithTrailingSep(moduleFolder) + compat::NormalizeSeparators(append))
              .lexically_normal();
      if (full.is_absolute()) return compat::WithTrailingSep(full.string());
    }
  }
  return exeFolder;
}

const char* GetAppPath() {
  static const std::string path = [] {
    std::string moduleFolder;
    // Without this setting moduleFolder stays empty, and ResolveAppPath never looks for an
    // AppPath.INI.
    if (ThisModuleProfile().appPathFromIni) {
      if (compat::ModuleHandle self = GetSelfModule()) moduleFolder = GetModuleFolder(self);
    }
    return ResolveAppPath(moduleFolder, ExeFolder());
  }();
  return path.c_str();
}

const char* GetAppParentFolder() {
  static const std::string parent = [] {
    // The trailing separators must go first, or DirName would give the folder itself: "/opt/app/"
    // is cut to "/opt/app", whose parent is "/opt/". A lone "/" is kept.
    std::string folder = GetAppPath();
    while (folder.size() > 1 && compat::IsPathSep(folder.back())) folder.pop_back();
    const std::string up = compat::DirName(folder);
    return up.empty() ? folder : up;
  }();
  return parent.c_str();
}

compat::ModuleHandle GetSelfModule() {
  static compat::ModuleHandle self = []() -> compat::ModuleHandle {
    const std::string path = compat::ThisModulePath();
    if (path.empty()) return nullptr;
    // RTLD_NOLOAD only fetches a handle to what is already loaded. The executable, or a module not
    // found that way, gets the program's own handle.
    if (path != compat::ExecutablePath()) {
      // RTLD_NODELETE keeps the module loaded for good: the caches below point into it.
      if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) return h;
    }
    return dlopen(nullptr, RTLD_NOW);
  }();
  return self;
}

std::string GetModuleFolder(compat::ModuleHandle module) { return compat::DirName(ModulePath(module)); }

const char* GetExeName() {
  static const std::string name = compat::StripExtension(compat::BaseName(compat::ExecutablePath()));
  return name.c_str();
}

const char* GetModuleName(compat::ModuleHandle module, int withoutExtension) {
  static const ModuleNames self = NamesOf(GetSelfModule());
  // Null and this module's own handle share one entry, which is read without the lock.
  if (!module || module == GetSelfModule())
    return withoutExtension ? self.withoutExt.c_str() : self.withExt.c_str();
  // Other modules get their own entry; nodes of a map never move, so the texts stay valid.
  static std::mutex mutex;
  static std::map<compat::ModuleHandle, ModuleNames> others;
  // Held over both the search and the insertion, so two threads cannot change the map at once.
  // Entries are never erased, which keeps the returned pointers valid.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = others.find(module);
  if (it == others.end()) it = others.emplace(module, NamesOf(module)).first;
  return withoutExtension ? it->second.withoutExt.c_str() : it->second.withExt.c_str();
}

// The handle affects just the folder; the file name is this module's in either case. A null handle
// with inModuleFolder set means the executable's folder.
std::string MakeIniPath(compat::ModuleHandle module, int inModuleFolder) {
  const std::string folder = inModuleFolder ? GetModuleFolder(module) : std::string(GetAppPath());
  return folder + GetModuleName(nullptr, 1) + ".ini";
}

std::string GetModuleIniPath(compat::ModuleHandle module) {
  // Null is replaced here because GetModuleFolder would take it for the executable.
  return MakeIniPath(module ? module : GetSelfModule(), 1);
}

std::string GetAppIniPath(compat::ModuleHandle module) { return MakeIniPath(module, 0); }

// On false *out is left untouched. HOME is consulted only when XDG_CONFIG_HOME is unset or not
// absolute.
bool GetAppDataFolder(std::string* out) {
  if (!out) return false;
  // Relative values are not valid base directories.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    *out = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return false;
    *out = compat::JoinPath(home, ".config");
  }
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return true;
}
