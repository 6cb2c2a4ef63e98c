// Access to the fake reader plug-ins of the test tree: each one's call log and answers, reached through
// the module the code under test loaded (opening the same path again gives the same module).
#pragma once

#include <dlfcn.h>

#include <string>

#ifndef KESTRA_FAKE_ROOT
#error "KESTRA_FAKE_ROOT names the folder of the fakes"
#endif

inline std::string FakeRoot() { return KESTRA_FAKE_ROOT; }

class Fake {
 public:
  // folder: the plug-in folder under plugin/, file: the module's file name.
  Fake(const std::string& folder, const std::string& file)
      : path_(FakeRoot() + "/plugin/" + folder + "/" + file),
        module_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Fake() {
    if (module_) dlclose(module_);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  bool ok() const { return module_ != nullptr; }
  std::string Log() const { return Call<const char* (*)()>("FakeLog")(); }
  void Reset() const { Call<void (*)()>("FakeReset")(); }
  void Set(const char* key, int value) const { Call<void (*)(const char*, int)>("FakeSet")(key, value); }

 private:
  template <class F>
  F Call(const char* name) const {
    return reinterpret_cast<F>(dlsym(module_, name));
  }
  std::string path_;
  void* module_;
};
