// The library as callers load it, in a child process: the folder of the test program (where the
// library and its neighbours are copied), the threads of the process, a fresh child per case, and
// a load, use and unload that must leave the process as it found it.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "testsupport/DescriptorCheck.h"
#include "testsupport/Threads.h"

namespace librarychild {

namespace fs = std::filesystem;

inline fs::path ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
inline std::string LibraryPath() { return (ExeDir() / "libzorvnet.so").string(); }

inline std::size_t Threads() { return testsupport::SettledThreads(); }
// The count once threads that should have ended are gone, waiting for them up to 3 s.
inline std::size_t ThreadsAfter(std::size_t before) { return testsupport::ThreadsDownTo(before); }

// Runs `body` in a forked child (one thread, nothing loaded yet); what it returns is its complaint.
inline std::string InFreshProcess(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string complaint = body();
    if (!complaint.empty() && ::write(p[1], complaint.data(), complaint.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string complaint;
  char buffer[512];
  for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;) complaint.append(buffer, std::size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) complaint += " (the child did not end normally)";
  return complaint;
}

// Loads the library, lets `use` call it, unloads it; complains about threads or descriptors left.
inline std::string LoadUseUnload(const std::function<void(void*)>& use) {
  std::ostringstream complaint;
  const std::size_t threads = Threads();
  const auto fds = testsupport::OpenDescriptors();
  void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
  if (Threads() != threads) complaint << "load started a thread; ";
  use(lib);
  if (Threads() != threads) complaint << "a call started a thread; ";
  if (::dlclose(lib) != 0) complaint << "dlclose failed; ";
  if (::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) complaint << "still loaded after dlclose; ";
  if (Threads() != threads) complaint << "a thread outlived the unload; ";
  if (testsupport::OpenDescriptors() != fds) complaint << "a descriptor outlived the unload; ";
  return complaint.str();
}

}  // namespace librarychild
