// The library as callers load it, from the folder of this program (its application folder): each
// case runs in a fresh child process, which loading and unloading the library must leave as it
// found it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "testsupport/DescriptorCheck.h"

namespace {

namespace fs = std::filesystem;

fs::path ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
std::string LibraryPath() { return (ExeDir() / "libzorvnet.so").string(); }

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs `body` in a forked child (one thread, nothing loaded yet); what it returns is its complaint.
std::string InFreshProcess(const std::function<std::string()>& body) {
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
std::string LoadUseUnload(const std::function<void(void*)>& use) {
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

class ZorvNetLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(ini_);
    fs::remove_all(ExeDir() / "Log");
  }
  void TearDown() override {
    fs::remove(ini_);
    fs::remove_all(ExeDir() / "Log");
  }
  const fs::path ini_ = ExeDir() / "LOG.INI";
};

TEST_F(ZorvNetLibrary, LoadAndUnloadLeaveNoThreadDescriptorOrFile) {
  for (bool withIni : {false, true}) {
    if (withIni) std::ofstream(ini_) << "[LOG]\r\nLEVEL=1\r\nSIZE=6\r\n";
    const auto exeBefore = Listing(ExeDir());
    const auto cwdBefore = Listing(fs::current_path());
    EXPECT_EQ(InFreshProcess([] { return LoadUseUnload([](void*) {}); }), "")
        << (withIni ? "with" : "without") << " LOG.INI";
    EXPECT_EQ(Listing(ExeDir()), exeBefore) << (withIni ? "with" : "without") << " LOG.INI";
    EXPECT_EQ(Listing(fs::current_path()), cwdBefore);
  }
}

TEST_F(ZorvNetLibrary, ProtocolMaskLineGoesToTheLibrarysLogFile) {
  std::ofstream(ini_) << "[LOG]\r\nLEVEL=1\r\n";
  EXPECT_EQ(InFreshProcess([] {
              return LoadUseUnload([](void* lib) {
                auto setEnable = reinterpret_cast<int (*)(int)>(::dlsym(lib, "ZORVNET_SetEnableProtocol"));
                auto regLogin = reinterpret_cast<int (*)(void*, void*)>(::dlsym(lib, "ZORVNET_RegDevLoginCB"));
                if (setEnable == nullptr || regLogin == nullptr || setEnable(0) != 0 || regLogin(nullptr, nullptr) != 0)
                  std::abort();
              });
            }),
            "");
  const std::vector<fs::path> files = [] {
    std::vector<fs::path> v;
    if (fs::exists(ExeDir() / "Log"))
      for (const auto& e : fs::directory_iterator(ExeDir() / "Log")) v.push_back(e.path());
    return v;
  }();
  ASSERT_EQ(files.size(), 1u);
  // "<program>----libzorvnet----<open time>----<open time>.log", each time "yyyy-mm-dd hh-mm-ss".
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  const std::string name = files[0].filename().string();
  const std::string head = program + "----libzorvnet----";
  ASSERT_EQ(name.size(), head.size() + 19 + 4 + 19 + 4) << name;
  EXPECT_EQ(name.substr(0, head.size()), head);
  const std::string openTime = name.substr(head.size(), 19);
  EXPECT_EQ(name.substr(head.size() + 19), "----" + openTime + ".log") << name;
  for (std::size_t i = 0; i < openTime.size(); ++i) {
    const char want = i == 4 || i == 7 || i == 13 || i == 16 ? '-' : i == 10 ? ' ' : '0';
    EXPECT_TRUE(want == '0' ? std::isdigit(static_cast<unsigned char>(openTime[i])) != 0 : openTime[i] == want) << name;
  }
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("   CProtocolMgr::SetProtocol 0\r\n"), std::string::npos) << text;
}

}  // namespace
