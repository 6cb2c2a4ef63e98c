// A private copy of a shared library the test has loaded: copied into a temporary folder of its own,
// with its INI file beside it when given, and loaded there. Its process-wide state starts fresh and
// belongs to the test alone.
#pragma once

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class PrivateCopy {
 public:
  // `anySymbol`: an address inside the library to copy. `ini`, when not empty, is written beside the
  // copy under the library's name with ".ini" (libX.so -> libX.ini).
  PrivateCopy(const void* anySymbol, const std::string& ini) {
    Dl_info info{};
    dladdr(anySymbol, &info);
    const std::filesystem::path library = info.dli_fname;
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() / (library.stem().string() + "-copy-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(++serial));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(library, dir_ / library.filename());
    if (!ini.empty()) std::ofstream(dir_ / (library.stem().string() + ".ini")) << ini;
    module_ = dlopen((dir_ / library.filename()).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module_, nullptr) << dlerror();
  }
  ~PrivateCopy() {
    if (module_) dlclose(module_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  // A function of the copy, or null.
  template <typename Function>
  Function Symbol(const char* name) const {
    return reinterpret_cast<Function>(module_ ? dlsym(module_, name) : nullptr);
  }

 private:
  std::filesystem::path dir_;
  void* module_ = nullptr;
};

}  // namespace testsupport
