// The library's own exports, through a copy of libkestra that sits beside the fake plug-ins.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "FakeSupport.h"
#include "kestra/Kestra.h"

namespace {

// Holds the loaded library for the length of a test. Check ok() before Get: with glibc a null
// handle means the default search scope, so dlsym could find a symbol somewhere else.
class Library {
 public:
  Library() : module_(dlopen((FakeRoot() + "/libkestra.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (module_) dlclose(module_);
  }
  bool ok() const { return module_ != nullptr; }
  // The export of that name, typed as the header declares it.
  template <class F>
  F* Get(const char* name) const {
    // F is a function type, not a pointer type, so the cast adds the star. A missing export gives
    // a null pointer, which the caller must not call.
    return reinterpret_cast<F*>(dlsym(module_, name));
  }

 private:
  void* module_;
};

// Takes the signature from the header through decltype, which does not evaluate the name, and the
// address from the module by the same name as text. It needs a local variable called lib at the
// place of use.
#define KESTRA(name) lib.Get<decltype(name)>(#name)

// A file that can't be opened reads as an empty string, so a missing copy fails the comparison
// with its expected text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// These callbacks ignore what they are given; the searches that use them are judged by their
// return value and the fake's log alone.
void CALLBACK NoDay(DayRecord*, void*) {}
void CALLBACK NoGroup(FileGroupInfo*, void*) {}
void CALLBACK NoEvent(EventRecord*, void*) {}

}  // namespace

TEST(LibraryExports, LibraryWideCalls) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  Fake alpha("brinn_two", "libbrinn_alpha.so");  // no optional entry points
  Fake beta("brinn_one", "libbrinn_beta.so");
  ASSERT_TRUE(alpha.ok() && beta.ok());
  alpha.Reset();
  beta.Reset();

  char folderPattern[] = "/tmp/kestra-lib-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why the pattern is a writable array
  // and not a literal.
  const std::string folder = mkdtemp(folderPattern);
  const std::string src = folder + "/src.avi", dst = folder + "/dst.avi", missing = folder + "/none.avi";
  // The temporary stream closes at the end of this statement, so the text is on file before a row
  // copies it.
  std::ofstream(src) << "recording";
  // Marking the first byte of one record and the last of the other lets the log entry, with 11 and
  // 22 in it, show that both records arrive whole and in order.
  BrinnSeparationRecord r1{}, r2{};
  r1.bytes[0] = 11;
  r2.bytes[15] = 22;
  char name[MAX_PATH] = "";

  struct Row {
    const char* what;
    std::function<int()> call;
    int result;
    const char* betaLog;  // what the full fake saw
  };
  // The rows run in sequence and build on each other: Initialize comes first, UnInitialize last,
  // and the copy that creates dst precedes the one that must fail because dst exists. Results 9
  // and 6 are the full fake's answers passed through. The copy flag shrinks to one byte and then
  // to 0 or 1: 0x100 has a low byte of 0 and gives 0, 0x1FF has 0xFF and gives 1.
  const Row rows[] = {
      {"Initialize", [&] { return KESTRA(KESTRA_Initialize)(); }, 0, "Initialize;"},
      {"CheckFileName", [&] {
         beta.Set("checkfile", 0);
         return KESTRA(KESTRA_CheckFileName)("/r/ch1.avi", name);
       }, 0, "CheckFileName(/r/ch1.avi);"},
      {"CheckFolder passes 3", [&] {
         // The other fake answers 3, which must reach the caller unchanged along with that
         // plug-in's name.
         alpha.Set("checkfolder", 3);
         return KESTRA(KESTRA_CheckFolder)("/r", nullptr, 0, 0, name, nullptr, nullptr);
       }, 3, ""},
      {"SearchDay", [&] { beta.Set("search", 0); return KESTRA(KESTRA_SearchDay)("/r", "libbrinn_beta.so", nullptr, NoDay); },
       0, "SearchDay(/r);"},
      {"SearchDay of an unknown plug-in", [&] { return KESTRA(KESTRA_SearchDay)("/r", "libbrinn_x.so", nullptr, NoDay); },
       1, ""},
      {"SearchFile", [&] { return KESTRA(KESTRA_SearchFile)("/r", "libbrinn_beta.so", nullptr, NoGroup); }, 0,
       "SearchFile(/r);"},
      {"SearchAlarmFile", [&] { return KESTRA(KESTRA_SearchAlarmFile)("/r", 3, "libbrinn_beta.so", nullptr, NoGroup); },
       0, "SearchAlarmFile(/r,3);"},
      {"SearchEvent", [&] { return KESTRA(KESTRA_SearchEvent)("/r", "libbrinn_beta.so", nullptr, NoEvent); }, 0,
       "SearchEvent(/r);"},
      {"CopyFile by the plug-in, flag reduced to its low byte",
       [&] { return KESTRA(KESTRA_CopyFile)("libbrinn_beta.so", "/a", "/b", 0x100); }, 9, "CopyFile(/a,/b,0);"},
      {"CopyFile by the plug-in, low byte set",
       [&] { return KESTRA(KESTRA_CopyFile)("libbrinn_beta.so", "/a", "/b", 0x1FF); }, 9, "CopyFile(/a,/b,1);"},
      {"CopyFile without the entry, missing source",
       [&] { return KESTRA(KESTRA_CopyFile)("libbrinn_alpha.so", missing.c_str(), dst.c_str(), 0); }, 1, ""},
      {"CopyFile without the entry copies",
       [&] { return KESTRA(KESTRA_CopyFile)("libbrinn_alpha.so", src.c_str(), dst.c_str(), 1); }, 0, ""},
      {"CopyFile of an unknown plug-in, destination exists",
       [&] { return KESTRA(KESTRA_CopyFile)("libbrinn_x.so", src.c_str(), dst.c_str(), 1); }, 1, ""},
      {"SeparationFile", [&] { return KESTRA(KESTRA_SeparationFile)("libbrinn_beta.so", 1, 2, r1, r2, 3, 4); }, 6,
       "SeparationFile(1,2,11,22,3,4);"},
      {"SeparationFile without the entry",
       [&] { return KESTRA(KESTRA_SeparationFile)("libbrinn_alpha.so", 1, 2, r1, r2, 3, 4); }, 0, ""},
      {"SeparationFile of an unknown plug-in",
       [&] { return KESTRA(KESTRA_SeparationFile)("libbrinn_x.so", 1, 2, r1, r2, 3, 4); }, 0, ""},
      {"SetVideoParam", [&] { return KESTRA(KESTRA_SetVideoParam)(1); }, 0, ""},
      {"SetDDrawParam", [&] { return KESTRA(KESTRA_SetDDrawParam)(1); }, 0, ""},
      {"SetDxva2Mode", [&] { return KESTRA(KESTRA_SetDxva2Mode)(1); }, 0, ""},
      {"SetMinPlayRate", [&] { return KESTRA(KESTRA_SetMinPlayRate)(1, 2); }, 1, ""},
      {"PlayOneByOne 0", [&] { return KESTRA(KESTRA_PlayOneByOne)(0); }, 1, ""},
      {"PlayOneByOne 5", [&] { return KESTRA(KESTRA_PlayOneByOne)(5); }, 0, ""},
      {"SetMorvaleWatermark", [&] { return KESTRA(KESTRA_SetMorvaleWatermark)(7); }, 0, ""},
      {"UnInitialize", [&] { return KESTRA(KESTRA_UnInitialize)(); }, 0, "UnInitialize;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clearing here gives each row a log of its own. Rows that set a fake's answer do so inside
    // their call, after this reset.
    beta.Reset();
    name[0] = '\0';
    // The call has to come before the log is read, since it is what fills the log.
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(beta.Log(), row.betaLog);
    if (std::string(row.what) == "CheckFileName") {
      EXPECT_STREQ(name, "libbrinn_beta.so");
    } else if (std::string(row.what) == "CheckFolder passes 3") {
      EXPECT_STREQ(name, "libbrinn_alpha.so");
    }
  }
  // Checked after all rows, so it also shows that the later refused copy left dst as it was.
  EXPECT_EQ(ReadText(dst), "recording");
}

// Every handle call refuses a null handle without touching anything.
TEST(LibraryExports, NullHandlesAreRefused) {
  Library lib;
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(KESTRA(KESTRA_Play)(nullptr), 1);
  // IsPause answers a question, so a null handle gives 0, not paused, where the other calls here
  // report failure with 1.
  EXPECT_EQ(KESTRA(KESTRA_IsPause)(nullptr), 0);
  EXPECT_EQ(KESTRA(KESTRA_CloseFile)(nullptr), 1);
  EXPECT_EQ(KESTRA(KESTRA_SplitScreen)(nullptr, 0, 2), 1);
  // This call takes the address of a handle, so the null value sits one level down and must be
  // refused all the same.
  ConvertHandle convert = nullptr;
  EXPECT_EQ(KESTRA(KESTRA_OpenConvertEx)("", "", "", 0, 0, 0, "", 0, nullptr, nullptr, &convert), 1);
  EXPECT_EQ(KESTRA(KESTRA_CloseSeparation)(nullptr), 1);
}
