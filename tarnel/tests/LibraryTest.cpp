// The library as its callers load it: loading, using and unloading it leaves no file behind,
// whether or not a LOG.INI sits beside the executable.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tarnel/Tarnel.h"

namespace {

namespace fs = std::filesystem;

// Holds path names only, so a file added or removed shows up, while new content in an existing
// file does not. The set also makes two listings comparable whatever order the directory is walked
// in.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

template <typename Fn>
Fn Symbol(void* lib, const char* name) {
  return reinterpret_cast<Fn>(dlsym(lib, name));
}

// A failed ASSERT returns from this helper only, so the calling test still goes on to compare its
// listings.
void LoadUseAndUnload() {
  void* lib = dlopen(TARNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = Symbol<int (*)()>(lib, "TARNEL_Initialize");
  auto start = Symbol<int (*)(DWORD, DWORD)>(lib, "TARNEL_StartTarnel");
  auto listen = Symbol<int (*)(const char*, UINT, void*, ConnAcceptCB, ConnHandle*)>(lib, "TARNEL_BindTcpListen");
  auto closeListen = Symbol<int (*)(ConnHandle)>(lib, "TARNEL_CloseTcpListen");
  auto stop = Symbol<int (*)()>(lib, "TARNEL_StopTarnel");
  auto uninit = Symbol<int (*)()>(lib, "TARNEL_UnInitialize");
  ASSERT_TRUE(init && start && listen && closeListen && stop && uninit);
  EXPECT_EQ(init(), 0);
  // Stopping before any start answers 9; the second start below answers 8 and leaves the pool
  // running.
  EXPECT_EQ(stop(), 9);
  ASSERT_EQ(start(128, 2048), 0);
  EXPECT_EQ(start(128, 2048), 8);
  ConnHandle h = nullptr;
  EXPECT_EQ(listen("127.0.0.1", 0, nullptr, nullptr, &h), 0);
  EXPECT_EQ(closeListen(h), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(uninit(), 0);
  EXPECT_EQ(dlclose(lib), 0);
}

TEST(TarnelLibrary, LoadingAndUnloadingCreatesNoFile) {
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path ini = exeDir / "LOG.INI";
  // Clears a LOG.INI left by an interrupted run, so the first pass really runs without one.
  // Removing a missing file is no error.
  fs::remove(ini);
  for (bool withIni : {false, true}) {
    if (withIni) std::ofstream(ini) << "[LOG]\r\nLEVEL=0\r\nSIZE=6\r\n";
    // Taken after LOG.INI is written, so the file is in both listings and cannot count as one the
    // library made.
    const auto exeBefore = Listing(exeDir);
    const auto cwdBefore = Listing(fs::current_path());
    LoadUseAndUnload();
    EXPECT_EQ(Listing(exeDir), exeBefore) << (withIni ? "with" : "without") << " LOG.INI";
    EXPECT_EQ(Listing(fs::current_path()), cwdBefore);
    EXPECT_FALSE(fs::exists(exeDir / "Log"));
  }
  fs::remove(ini);
}

}  // namespace
