// The library's exports as a table of function pointers, from a private copy of libwendle.so loaded from
// a folder of its own with its own libwendle.ini, so every test starts from a fresh library state.
#pragma once

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compat/CodePage.h"
#include "wendle/Wendle.h"

#define WENDLE_API_LIST(X)                                                                            \
  X(Initialize) X(InitLangague) X(UnInitialize) X(InitMap) X(FreeMap) X(MoveWnd) X(IsLoadComplete) \
  X(SetCenter) X(SetMapMarkerCB) X(ConvertGps) X(FixGps)

namespace wendle::test {

struct Api {
#define WENDLE_API_FIELD(name) decltype(&MAP_##name) name = nullptr;
  WENDLE_API_LIST(WENDLE_API_FIELD)
#undef WENDLE_API_FIELD
};

class PrivateLibrary {
 public:
  // `ini` is written beside the copy as libwendle.ini; MAP_Initialize is called.
  explicit PrivateLibrary(const std::string& ini) {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&MAP_Initialize), &info);
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("wendle-lib-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(info.dli_fname, dir_ / "libwendle.so");
    std::ofstream(dir_ / "libwendle.ini") << ini;
    module_ = dlopen((dir_ / "libwendle.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module_, nullptr) << dlerror();
#define WENDLE_API_LOAD(name) \
  api.name = reinterpret_cast<decltype(api.name)>(module_ ? dlsym(module_, "MAP_" #name) : nullptr);
    WENDLE_API_LIST(WENDLE_API_LOAD)
#undef WENDLE_API_LOAD
    if (api.Initialize) {
      EXPECT_EQ(api.Initialize(), 0);
    }
  }
  ~PrivateLibrary() {
    // The views' code lives in this copy: they go before it is unloaded.
    if (api.UnInitialize) api.UnInitialize();
    if (module_) dlclose(module_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateLibrary(const PrivateLibrary&) = delete;
  PrivateLibrary& operator=(const PrivateLibrary&) = delete;

  Api api;

 private:
  std::filesystem::path dir_;
  void* module_ = nullptr;
};

inline std::u16string U16(const std::string& s) { return compat::Utf8ToUtf16(s); }
inline std::string U8(const char16_t* s) { return s ? compat::Utf16ToUtf8(s) : std::string(); }

}  // namespace wendle::test
