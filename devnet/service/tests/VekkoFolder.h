// A "vekko-crypto/" folder for tests: the key-exchange stand-in as the binding loads it, beside the
// copy this program links directly (a device's side), and the key files when asked for.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "support/TestDir.h"
#include "vekko/Vekko.h"

namespace vekkotest {

// The stand-in as this program links it and the path of its file.
inline std::string StandInPath() {
  Dl_info info{};
  ::dladdr(reinterpret_cast<const void*>(&vekko_dh_create), &info);
  return info.dli_fname;
}

// "<temporary folder>/vekko-crypto/", holding `module` as its library when one is given.
class CryptoFolder {
 public:
  explicit CryptoFolder(const std::string& module) {
    if (!module.empty()) std::filesystem::copy_file(module, path_ + "vekko-crypto.so");
  }
  const std::string& Path() const { return path_; }

 private:
  testsupport::TestDir dir_;
  std::string path_ = dir_.Sub("vekko-crypto");
};

}  // namespace vekkotest
