// Shared helpers of the plug-in tests: the built plug-in loaded with dlopen and bound by name,
// mkrec and the outside checkers run without a shell, and a scratch folder per test.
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

#include "reader/BrinnApi.h"
#include "testsupport/RunProgram.h"

extern char** environ;

namespace zuvtest {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a program without a shell; standard output is collected, standard input may come from a file.
inline int Run(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& input = {}) {
  return testsupport::RunProgram(args, out, nullptr, input);
}

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// mkrec's report line of the file it wrote last: path, video, keys, audio, info, start, stop.
struct Made {
  std::string path;
  std::map<std::string, long long> counts;
};

// Runs mkrec with the given options; every file it wrote.
inline std::vector<Made> Mkrec(const std::vector<std::string>& options) {
  std::vector<std::string> args = {Env("MKREC")};
  args.insert(args.end(), options.begin(), options.end());
  std::string out;
  EXPECT_EQ(Run(args, &out), 0) << "mkrec failed";
  std::vector<Made> made;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Made m;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      if (word.substr(0, eq) == "file") {
        m.path = word.substr(eq + 1);
      } else {
        m.counts[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
      }
    }
    made.push_back(m);
  }
  return made;
}

// The plug-in, loaded from its place in the program folder (or from another copy) and bound by name.
struct Plugin {
  void* module = nullptr;
#define ZUV_ENTRY(name) PFN_##name name = nullptr;
  ZUV_ENTRY(BRINN_Initialize)
  ZUV_ENTRY(BRINN_UnInitialize)
  ZUV_ENTRY(BRINN_CheckFileName)
  ZUV_ENTRY(BRINN_CheckFolder)
  ZUV_ENTRY(BRINN_SearchDay)
  ZUV_ENTRY(BRINN_SearchFile)
  ZUV_ENTRY(BRINN_SearchEvent)
  ZUV_ENTRY(BRINN_FEOpenFile)
  ZUV_ENTRY(BRINN_FECloseFile)
  ZUV_ENTRY(BRINN_FEGetWaveFormat)
  ZUV_ENTRY(BRINN_FEGetFileInfo)
  ZUV_ENTRY(BRINN_FEGetIOName)
  ZUV_ENTRY(BRINN_FEGetTerminalInfo)
  ZUV_ENTRY(BRINN_FESeekBegin)
  ZUV_ENTRY(BRINN_FEReadFrame)
  ZUV_ENTRY(BRINN_FESeekIFrame)
  ZUV_ENTRY(BRINN_FEBackwardIFrame)
  ZUV_ENTRY(BRINN_FEForwardIFrame)
  ZUV_ENTRY(BRINN_CheckWaterMark)
  ZUV_ENTRY(BRINN_FECopyFile)
#undef ZUV_ENTRY

  explicit Plugin(const std::string& path = Env("BRINN_ZUV")) {
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
      return;
    }
#define ZUV_BIND(name) name = reinterpret_cast<PFN_##name>(dlsym(module, #name));
    ZUV_BIND(BRINN_Initialize)
    ZUV_BIND(BRINN_UnInitialize)
    ZUV_BIND(BRINN_CheckFileName)
    ZUV_BIND(BRINN_CheckFolder)
    ZUV_BIND(BRINN_SearchDay)
    ZUV_BIND(BRINN_SearchFile)
    ZUV_BIND(BRINN_SearchEvent)
    ZUV_BIND(BRINN_FEOpenFile)
    ZUV_BIND(BRINN_FECloseFile)
    ZUV_BIND(BRINN_FEGetWaveFormat)
    ZUV_BIND(BRINN_FEGetFileInfo)
    ZUV_BIND(BRINN_FEGetIOName)
    ZUV_BIND(BRINN_FEGetTerminalInfo)
    ZUV_BIND(BRINN_FESeekBegin)
    ZUV_BIND(BRINN_FEReadFrame)
    ZUV_BIND(BRINN_FESeekIFrame)
    ZUV_BIND(BRINN_FEBackwardIFrame)
    ZUV_BIND(BRINN_FEForwardIFrame)
    ZUV_BIND(BRINN_CheckWaterMark)
    ZUV_BIND(BRINN_FECopyFile)
#undef ZUV_BIND
  }
  ~Plugin() {
    if (module) dlclose(module);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
};

// One process-wide load, as the engine keeps it.
inline Plugin& Zuv() {
  static Plugin plugin;
  return plugin;
}

// An open recording that closes itself.
class Handle {
 public:
  Handle(const std::string& path, int channel = 0, PasswordEntry* list = nullptr, int count = 0, int check = 0) {
    rc_ = Zuv().BRINN_FEOpenFile(path.c_str(), channel, list, count, check, &h_);
  }
  ~Handle() {
    if (h_) Zuv().BRINN_FECloseFile(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int rc() const { return rc_; }
  BrinnHandle get() const { return h_; }

 private:
  BrinnHandle h_ = nullptr;
  int rc_ = -1;
};

// A delivered frame with its payload copied out.
struct Frame {
  std::int64_t time;
  std::int32_t type;
  Bytes data;
};

inline std::vector<Frame> ReadAllFrames(BrinnHandle h, FrameRecord request = {}) {
  std::vector<Frame> frames;
  FrameRecord f{};
  while (Zuv().BRINN_FEReadFrame(h, &f, &request) == BRINN_OK) {
    frames.push_back({f.time, f.type, Bytes(f.data, f.data + f.length)});
  }
  return frames;
}

// A scratch folder named after the running test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("MKREC").empty());
    ASSERT_FALSE(Env("BRINN_ZUV").empty());
    ASSERT_NE(Zuv().module, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("zuv-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // libx265 keeps a few allocations until mkrec exits; they are not ours.
    const std::string supp = (dir_ / "lsan.supp").string();
    std::ofstream(supp) << "leak:libx265\n";
    setenv("LSAN_OPTIONS", ("suppressions=" + supp + ":print_suppressions=0").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

}  // namespace zuvtest
