// Shared pieces of the export tests: mkrec, ffmpeg and ffprobe run without a shell, a scratch
// folder per test, and the built reader plug-in bound as the sources' opener.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/SrcFile.h"
#include "testsupport/RunProgram.h"

extern char** environ;

namespace converttest {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a program without a shell and collects its standard output.
inline int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string ignored;  // the tools' chatter stays out of the test log
  return testsupport::RunProgram(args, out, &ignored);
}

// Standard error as well, for ffmpeg's decode messages.
inline int RunWithErrors(const std::vector<std::string>& args, std::string* err) {
  return testsupport::RunProgram(args, nullptr, err);
}

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t U32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
inline std::uint16_t U16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
inline std::string Id(const Bytes& b, std::size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

// A fresh folder under the temporary directory, removed with the fixture.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/convert-test-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

 private:
  std::string dir_;
};

// Writes one recording with mkrec; the counts of its report line by name ("video", "info", ...).
inline std::map<std::string, long long> Mkrec(const std::string& path, std::vector<std::string> options) {
  std::vector<std::string> args = {Env("MKREC"), "-o", path};
  args.insert(args.end(), options.begin(), options.end());
  std::string out;
  std::map<std::string, long long> counts;
  if (RunTool(args, &out) != 0) return counts;
  std::istringstream words(out);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos && word.compare(0, eq, "file") != 0) {
      counts[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
    }
  }
  return counts;
}

// The built plug-in, loaded once and bound by name; installed as the sources' opener.
class Plugin {
 public:
  static Plugin& Get() {
    static Plugin plugin;
    return plugin;
  }
  bool Loaded() const { return module_ != nullptr; }
  const kestra::BrinnFileEntries& Entries() const { return entries_; }
  void Install() {
    kestra::SetSrcOpener([this](const char* name, const char* path, int channel, PasswordEntry* passwords, int count,
                                int checkFlag, int* result) -> std::unique_ptr<kestra::CSrcReader> {
      if (name && *name && std::string(name) != "libbrinn_zuv.so") return nullptr;
      return kestra::OpenBrinnFile(entries_, "libbrinn_zuv.so", path, channel, passwords, count, checkFlag, result);
    });
  }
  template <typename T>
  T Bind(const char* name) const {
    return reinterpret_cast<T>(dlsym(module_, name));
  }

 private:
  Plugin() {
    module_ = dlopen(Env("BRINN_ZUV").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) return;
    entries_.open = Bind<PFN_BRINN_FEOpenFile>("BRINN_FEOpenFile");
    entries_.close = Bind<PFN_BRINN_FECloseFile>("BRINN_FECloseFile");
    entries_.getWaveFormat = Bind<PFN_BRINN_FEGetWaveFormat>("BRINN_FEGetWaveFormat");
    entries_.getFileInfo = Bind<PFN_BRINN_FEGetFileInfo>("BRINN_FEGetFileInfo");
    entries_.getVideoDecode = Bind<PFN_BRINN_FEGetVideoDecode>("BRINN_FEGetVideoDecode");
    entries_.seekBegin = Bind<PFN_BRINN_FESeekBegin>("BRINN_FESeekBegin");
    entries_.readFrame = Bind<PFN_BRINN_FEReadFrame>("BRINN_FEReadFrame");
    entries_.seekIFrame = Bind<PFN_BRINN_FESeekIFrame>("BRINN_FESeekIFrame");
  }
  void* module_ = nullptr;
  kestra::BrinnFileEntries entries_;
};

}  // namespace converttest
