/*
 * Loads a real plug-in library through a small derived class and checks the order of the calls the
 * base makes, the error codes and the stored path. TestPlugin writes "load" and "free" into a list
 * owned by the test, so the list can still be read after the plug-in object is gone. The entry
 * point's value shows whether the binding is in place: 42 when bound, -1 when not.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/PluginEntity.h"
#include "compat/Module.h"

namespace {

const std::string kPlugin = THREAD_TEST_PLUGIN;

// Records the calls the base makes and binds the plug-in's one entry point.
class TestPlugin : public CPluginEntity {
 public:
  explicit TestPlugin(std::vector<std::string>* calls, int loadResult = 0)
      : calls_(calls), loadResult_(loadResult) {}

  int Value() const { return value_ ? value_() : -1; }

 protected:
  int DoLoadDll() override {
    calls_->push_back("load");
    value_ = reinterpret_cast<int (*)()>(compat::GetModuleSymbol(GetModule(), "TestPlugin_Value"));
    // LoadDll hands this on unchanged, which lets a test report a failed binding while the module
    // itself loaded.
    return loadResult_;
  }
  void DoFreeDll() override {
    calls_->push_back("free");
    value_ = nullptr;
  }

 private:
  std::vector<std::string>* calls_;
  int loadResult_;
  int (*value_)() = nullptr;
};

using Calls = std::vector<std::string>;

// Runs first: the plug-in's folder is on no search path, so only its RUNPATH finds the sibling.
TEST(PluginEntity, LoadsSiblingFromItsOwnFolder) {
  // The bare name must fail here; if the sibling could be found this way, the load below would
  // prove nothing about the plug-in's own folder.
  EXPECT_EQ(nullptr, compat::LoadModule(THREAD_TEST_SIBLING_NAME));
  Calls calls;
  TestPlugin plugin(&calls);
  ASSERT_EQ(0, plugin.LoadDll(kPlugin.c_str()));
  EXPECT_EQ(1, plugin.IsLoaded());
  // The sibling's 40 plus the plug-in's 2, so both libraries were really loaded and linked.
  EXPECT_EQ(42, plugin.Value());
  EXPECT_EQ(kPlugin, plugin.GetPath());
  EXPECT_STREQ("libthread_test_plugin.so", plugin.GetFileName());
  plugin.FreeDll();
}

TEST(PluginEntity, LoadTwiceFreesFirst) {
  Calls calls;
  TestPlugin plugin(&calls);
  ASSERT_EQ(0, plugin.LoadDll(kPlugin.c_str()));
  ASSERT_EQ(0, plugin.LoadDll(kPlugin.c_str()));
  // LoadDll begins with FreeDll, so "free" comes first even though nothing was loaded yet.
  EXPECT_EQ((Calls{"free", "load", "free", "load"}), calls);
  EXPECT_EQ(42, plugin.Value());
  plugin.FreeDll();
  EXPECT_EQ(0, plugin.IsLoaded());
  EXPECT_EQ(-1, plugin.Value());
}

TEST(PluginEntity, FreeOnEmptyStillCallsDoFreeDll) {
  Calls calls;
  TestPlugin plugin(&calls);
  plugin.FreeDll();
  EXPECT_EQ(Calls{"free"}, calls);
  EXPECT_EQ(0, plugin.IsLoaded());
  EXPECT_STREQ("", plugin.GetPath());
  EXPECT_STREQ("", plugin.GetFileName());
}

// A derived class that frees in its own destructor is the pattern; the base alone only unloads.
TEST(PluginEntity, DestructorUnloadsWithoutDoFreeDll) {
  Calls calls;
  {
    TestPlugin plugin(&calls);
    ASSERT_EQ(0, plugin.LoadDll(kPlugin.c_str()));
  }
  // The only "free" comes from the start of LoadDll; when the base destructor runs, the derived
  // part and its override are already gone.
  EXPECT_EQ((Calls{"free", "load"}), calls);
}

TEST(PluginEntity, EntryFailureKeepsModuleLoaded) {
  Calls calls;
  TestPlugin plugin(&calls, 5);
  EXPECT_EQ(5, plugin.LoadDll(kPlugin.c_str()));
  EXPECT_EQ(1, plugin.IsLoaded());
  plugin.FreeDll();
  EXPECT_EQ(0, plugin.IsLoaded());
}

TEST(PluginEntity, LoadFailures) {
  // The process id keeps test runs that share the temporary folder from using the same file.
  const std::string notModule =
      ::testing::TempDir() + "not-a-module-" + std::to_string(getpid()) + ".so";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // LoadDll opens it.
  std::ofstream(notModule) << "plain text";
  struct Case {
    const char* name;
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/libnothing.so", 126},
      {"not a module", notModule.c_str(), 193},
      {"empty path", "", 87},
      {"null path", nullptr, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    TestPlugin plugin(&calls);
    // Starting from a loaded module shows that a failing load still drops the old one.
    ASSERT_EQ(0, plugin.LoadDll(kPlugin.c_str()));
    calls.clear();
    EXPECT_EQ(c.error, plugin.LoadDll(c.path));
    EXPECT_EQ(Calls{"free"}, calls) << "the old module is freed, DoLoadDll is not called";
    EXPECT_EQ(0, plugin.IsLoaded());
    EXPECT_EQ(c.path ? c.path : "", std::string(plugin.GetPath()));
  }
  std::remove(notModule.c_str());
}

TEST(PluginEntity, FileNameAndWholePath) {
  const std::string longPath = "/" + std::string(300, 'd') + "/libplugin.so";
  struct Case {
    std::string path;
    const char* fileName;
  };
  // Either separator may come last, and a path that ends in one has an empty file name.
  const Case cases[] = {
      {R"(C:\Ostrel\plugin/brinn_zuv\libbrinn_zuv.so)", "libbrinn_zuv.so"},
      {R"(C:\Ostrel\plugin\sub/libbrinn_zuv.so)", "libbrinn_zuv.so"},
      {"/opt/ostrel/plugin/libx.so", "libx.so"},
      {"libbare.so", "libbare.so"},
      {"/opt/ostrel/plugin/", ""},
      {"/opt/中文/模块.so", "模块.so"},
      {longPath, "libplugin.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Calls calls;
    TestPlugin plugin(&calls);
    // The load is expected to fail; the path is stored before the attempt and so can be checked
    // all the same.
    EXPECT_NE(0, plugin.LoadDll(c.path.c_str()));
    EXPECT_EQ(c.path, plugin.GetPath());
    EXPECT_STREQ(c.fileName, plugin.GetFileName());
  }
}

}  // namespace
