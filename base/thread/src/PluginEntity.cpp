/*
 * Loads a module in place of the previous one and remembers the last path asked for, even when
 * loading failed.
 */
#include "base/PluginEntity.h"

#include <cstdint>

namespace {
constexpr int kErrorInvalidParameter = 87;
}

CPluginEntity::~CPluginEntity() {
  compat::FreeModule(module_);
  module_ = nullptr;
}

int CPluginEntity::LoadDll(const char* path) {
  FreeDll();
  path_ = path ? path : "";
  // An empty name would hand back the running program itself.
  if (path_.empty()) return kErrorInvalidParameter;
  std::uint32_t error = 0;
  module_ = compat::LoadModule(path_, &error);
  if (!module_) return error ? static_cast<int>(error) : kErrorInvalidParameter;
  return DoLoadDll();
}

void CPluginEntity::FreeDll() {
  if (module_) {
    compat::FreeModule(module_);
    module_ = nullptr;
  }
  // GetModule is already null here, so an override can forget its entry points but not call into
  // the module.
  DoFreeDll();
}

const char* CPluginEntity::GetFileName() const {
  const auto slash = path_.find_last_of("\\/");
  return slash == std::string::npos ? path_.c_str() : path_.c_str() + slash + 1;
}
