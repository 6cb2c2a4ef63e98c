// The builds of the base library as separate modules, each loaded by a small program copied into a
// folder of the test's own, so that "the executable's folder" is a folder the test controls.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestDir.h"

namespace fs = std::filesystem;
using testsupport::ListFolder;
using testsupport::Run;
using testsupport::TestDir;
using testsupport::Value;
using testsupport::WriteFile;

namespace {

// R/bin/profile_loader and R/bin/mods/<name>/<module file>: a fresh copy per test.
struct Installed {
  // Declared first, so it is built before the paths derived from it and destroyed after them.
  TestDir root;
  std::string bin, loader, modFolder, module;

  // An empty modSub puts the module beside the loader, so that the module's folder and the
  // executable's folder are the same.
  Installed(const std::string& moduleFile, const std::string& modSub = "mods/m") {
    bin = root.Sub("bin");
    loader = bin + "profile_loader";
    fs::copy_file(PROFILE_LOADER, loader);
    modFolder = modSub.empty() ? bin : root.Sub("bin/" + modSub);
    module = modFolder + moduleFile;
    fs::copy_file(std::string(PROFILE_MODULE_DIR) + "/" + moduleFile, module, fs::copy_options::overwrite_existing);
  }
  std::string Load(std::vector<std::string> commands) {
    // The loader expects the module path as its first argument and the commands after it, to be
    // run in that order.
    commands.insert(commands.begin(), {loader, module});
    return Run(commands);
  }
};

}  // namespace

TEST(AppPathTest, AppPathIniCases) {
  // The module is in R/bin/mods/m/. SRC_TYPE=1 selects that folder and APPEND is then resolved
  // from it, so "..\other" gives mods/other/; both kinds of slash work. With SRC_TYPE=0 the APPEND
  // value has no effect.
  struct Case {
    const char* ini;  // null: no AppPath.INI
    const char* expect;  // relative to R/bin/
  } cases[] = {
      {nullptr, ""},
      {"[APPPATH]\nSRC_TYPE=1\n", "mods/m/"},
      {"[APPPATH]\nSRC_TYPE=1\nAPPEND=..\\\n", "mods/"},
      {"[APPPATH]\nSRC_TYPE=1\nAPPEND=../\n", "mods/"},
      {"[APPPATH]\nSRC_TYPE=1\nAPPEND=..\\other\n", "mods/other/"},
      {"[APPPATH]\nSRC_TYPE=0\nAPPEND=..\\\n", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder and loader process, so no INI file or cached path carries
    // over.
    Installed in("libprofile_canonical.so");
    if (c.ini) WriteFile(in.modFolder + "AppPath.INI", c.ini);
    const std::string out = in.Load({"apppath"});
    EXPECT_EQ(Value(out, "apppath"), in.bin + c.expect) << (c.ini ? c.ini : "no AppPath.INI");
  }
}

TEST(AppPathTest, CanonicalModuleNamesItsFiles) {
  Installed in("libprofile_canonical.so");
  WriteFile(in.modFolder + "AppPath.INI", "[APPPATH]\nSRC_TYPE=1\n");
  const std::string out = in.Load({"modname", "ini", "logname", "logfolder", "write:hello"});
  EXPECT_EQ(Value(out, "modname"), "libprofile_canonical");
  EXPECT_EQ(Value(out, "ini"), in.modFolder + "libprofile_canonical.ini");
  EXPECT_EQ(Value(out, "logname"), "libprofile_canonical");
  EXPECT_EQ(Value(out, "logfolder"), in.modFolder + "Log/");
  const std::string file = Value(out, "logfile");
  // Searching backwards from position 0 can match only there, which makes this a test for the
  // prefix.
  EXPECT_EQ(file.rfind(in.modFolder + "Log/profile_loader----libprofile_canonical----", 0), 0u) << file;
  // Pinned by GetSelfModule: the caches point into it.
  EXPECT_EQ(Value(out, "unloaded"), "0");
  // Closed at process exit with its final name, which holds the line.
  const auto files = ListFolder(in.modFolder + "Log");
  // The folder is listed because the name reported during the run no longer fits once closing has
  // renamed the file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(testsupport::ReadFile(in.modFolder + "Log/" + files[0]).find("   hello\r\n"), std::string::npos);
}

TEST(ProfileTest, PoolLoadAndUnloadLeaveNoTrace) {
  for (bool withIni : {false, true}) {
    Installed in("libprofile_pool.so", "");
    // If this file were read, the application folder would move from bin to its parent, and the
    // path check below would show it.
    WriteFile(in.bin + "AppPath.INI", "[APPPATH]\nSRC_TYPE=1\nAPPEND=..\\\n");
    if (withIni) WriteFile(in.bin + "LOG.INI", "[LOG]\nLEVEL=0\nSIZE=7\n");
    // Taken after the INI files are written, so a difference later can come only from the load or
    // unload.
    const auto before = ListFolder(in.bin);
    const std::string out = in.Load({"apppath", "logname", "level"});
    EXPECT_EQ(Value(out, "apppath"), in.bin);  // AppPath.INI is not read
    EXPECT_EQ(Value(out, "logname"), "libtarnel");
    // Level 2 and size 5 are the defaults without LOG.INI.
    EXPECT_EQ(Value(out, "level"), withIni ? "0 size=7" : "2 size=5");
    EXPECT_EQ(Value(out, "unloaded"), "1");
    EXPECT_EQ(ListFolder(in.bin), before);
    EXPECT_EQ(ListFolder(in.root.Path()), std::vector<std::string>{"bin"});
  }
}

TEST(ProfileTest, DeviceBuildReadsOnlyLogIniBesideTheProgram) {
  Installed in("libprofile_device.so");
  // Both files in the module's folder are bait: reading the first would move the application
  // folder, and reading the second would give level 0 instead of 3.
  WriteFile(in.modFolder + "AppPath.INI", "[APPPATH]\nSRC_TYPE=1\n");
  WriteFile(in.modFolder + "LOG(libprofile_device.so).INI", "[LOG]\nLEVEL=0\n");
  WriteFile(in.bin + "LOG.INI", "[LOG]\nLEVEL=3\nSIZE=6\n");
  const std::string out = in.Load({"apppath", "logname", "logfolder", "level"});
  EXPECT_EQ(Value(out, "apppath"), in.bin);
  EXPECT_EQ(Value(out, "logname"), "libzorvnet");
  EXPECT_EQ(Value(out, "logfolder"), in.bin + "Log/");
  EXPECT_EQ(Value(out, "level"), "3 size=6");
}

TEST(ProfileTest, TraceLengthPerBuild) {
  // Longer than both limits, so each build has to cut it; the line feed is added after the cut and
  // is not counted in it.
  const std::string text(600, 'x');
  for (auto [module, keep] : {std::pair{"libprofile_canonical.so", 510}, std::pair{"libprofile_device.so", 511}}) {
    Installed in(module);
    // The loader splits its command at the next colon, so this path must not contain one.
    const std::string sink = in.root.Path() + "trace.txt";
    in.Load({"trace:" + sink + ":" + text});
    EXPECT_EQ(testsupport::ReadFile(sink), std::string(std::size_t(keep), 'x') + "\n") << module;
  }
}
