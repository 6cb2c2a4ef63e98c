// Base of a module loaded at run time: the derived class binds and forgets the entry points.
#pragma once

#include <string>

#include "compat/Module.h"

class CPluginEntity {
 public:
  CPluginEntity() = default;
  // Frees the module without calling DoFreeDll: a derived class calls FreeDll in its own
  // destructor while its overrides are still in place.
  virtual ~CPluginEntity();
  CPluginEntity(const CPluginEntity&) = delete;
  CPluginEntity& operator=(const CPluginEntity&) = delete;

  // Frees any module loaded before, then loads this one (its own folder is searched for the modules
  // it needs through its RUNPATH). Returns DoLoadDll's result when loaded (the module stays loaded
  // even when that is non-zero), else the Windows-style error code (126 not found, 193 not a module,
  // 87 no path).
  int LoadDll(const char* path);
  // Frees the module if one is loaded; always calls DoFreeDll.
  void FreeDll();
  int IsLoaded() const { return module_ ? 1 : 0; }
  const char* GetPath() const { return path_.c_str(); }
  // The part after the last '\\' or '/'; the whole path when it has neither.
  const char* GetFileName() const;

 protected:
  virtual int DoLoadDll() = 0;
  virtual void DoFreeDll() = 0;

  compat::ModuleHandle GetModule() const { return module_; }

 private:
  compat::ModuleHandle module_ = nullptr;
  std::string path_;
};
