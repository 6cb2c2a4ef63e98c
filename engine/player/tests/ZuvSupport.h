// The real library of the program folder (with the reader plug-ins beside it) loaded at run time, and the
// outside tools that make recordings and tell what is in them.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimmet/Glimmet.h"
#include "kestra/Kestra.h"
#include "testsupport/RunProgram.h"

extern char** environ;

namespace zuv {

// Runs a program, its standard output into *out; the exit code, -1 when it did not run or end.
inline int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
  return testsupport::RunProgram(args, out);
}

// libkestra as a caller loads it: it finds the plug-ins beside itself; libglimmet comes along with it.
class Library {
 public:
  Library() {
    handle_ = dlopen(KESTRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
  }
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  template <typename F>
  F* Get(const char* name) const {
    void* symbol = dlsym(handle_, name);
    if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F*>(symbol);
  }

 private:
  void* handle_;
};

#define ZUV_EXPORT(lib, name) (lib).Get<decltype(name)>(#name)

// A temporary folder, removed with what is in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kestra-play-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One recording of one channel by mkrec into `file`; its video stream into `stream` when given.
inline int MakeRecording(const std::string& file, int channelDigit, const std::vector<std::string>& options,
                         const std::string& stream = "") {
  std::vector<std::string> args = {MKREC, "-o", file, "--first-channel", std::to_string(channelDigit)};
  args.insert(args.end(), options.begin(), options.end());
  if (!stream.empty()) args.insert(args.end(), {"--dump-video", stream});
  return RunTool(args);
}

}  // namespace zuv
