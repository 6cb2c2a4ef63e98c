// Helpers shared by the process tests: a scratch folder, the descriptor check, starting the
// test child directly and reading what it recorded.
#pragma once

#include <gtest/gtest.h>

#include "testsupport/DescriptorCheck.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

namespace fs = std::filesystem;

using testsupport::DescriptorCheck;

// A fresh folder under the temporary folder, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    path_ = fs::temp_directory_path() / (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++count_));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// A copy of the test child under another name or folder.
inline fs::path CopyChild(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(TEST_CHILD, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// Starts a program directly (the test owns and reaps it); -1 when it cannot.
inline pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

struct ChildRecord {
  std::vector<std::string> args;
  std::string fds;  // " 5 7" for descriptors above 2; empty when none
};

// Waits (bounded) for the child's record file.
inline std::optional<ChildRecord> WaitForRecord(const fs::path& file,
                                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::size_t mark = text.rfind("--fds");
  if (mark == std::string::npos) return std::nullopt;
  ChildRecord r;
  for (std::size_t pos = 0; pos < mark;) {
    const std::size_t end = text.find('\0', pos);
    if (end == std::string::npos || end > mark) return std::nullopt;
    r.args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  r.fds = text.substr(mark + 5);
  return r;
}

// Polls a condition for at most `limit`.
template <typename Fn>
bool Eventually(Fn fn, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test
