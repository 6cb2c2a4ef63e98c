/*
 * Runs CBrinnMgr, the CBrinn files it opens, PlatformCopyFile and PostMessageA against two fake
 * plug-ins whose answers each test sets and whose received calls it reads back as text. A test
 * usually loads a fresh manager through the fixture, sets answers by key, makes the calls, then
 * compares results and logs. The logs matter as much as the results, because they show which
 * plug-in was asked, in what order, and which was left alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BrinnMgr.h"
#include "Engine.h"
#include "FakeSupport.h"

namespace {

constexpr const char* kAlpha = "libbrinn_alpha.so";  // no optional entry points
constexpr const char* kBeta = "libbrinn_beta.so";    // every entry point

// mkdtemp writes the chosen name into the pattern itself, so it must be a writable array and not a
// literal. An empty result means failure, which SetUp turns into a failed assertion.
std::string TempFolder() {
  char pattern[] = "/tmp/kestra-mgr-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

// The temporary stream closes at the end of the statement, so the text can be read back at once.
// An existing file is overwritten.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives every test its own new folder and both fakes with cleared logs. The folder is for settings
// and copied files; the plug-ins come from FakeRoot().
class BrinnMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alpha.ok() && beta.ok());
    alpha.Reset();
    beta.Reset();
    folder = TempFolder();
    ASSERT_FALSE(folder.empty());
  }

  // A manager over the fakes' folder with the given settings text ("" for no settings file).
  std::unique_ptr<CBrinnMgr> Load(const std::string& ini = "") {
    // With no text given the file is not written, and as the folder is new the manager then meets
    // a missing settings file.
    const std::string iniPath = folder + "/libkestra.ini";
    if (!ini.empty()) WriteText(iniPath, ini);
    auto mgr = std::make_unique<CBrinnMgr>();
    mgr->LoadPlugins(FakeRoot(), iniPath);
    // Loading calls Initialize on the plug-ins; clearing here lets tests compare whole logs
    // without it.
    alpha.Reset();
    beta.Reset();
    return mgr;
  }

  // The folder order is the reverse of the name order: alpha sits in brinn_two, beta in brinn_one.
  // A list that starts with alpha therefore shows sorting by module name.
  Fake alpha{"brinn_two", kAlpha};
  Fake beta{"brinn_one", kBeta};
  std::string folder;
};

}  // namespace

// Two folders offer a libbrinn_beta.so, and the pointer to SearchAlarmFile tells which was loaded,
// as only the full one exports it. The log then shows one Initialize despite a second LoadPlugins,
// and UnInitialize when the manager is destroyed.
TEST_F(BrinnMgrTest, LoadsEveryPluginOnceInNameOrder) {
  auto mgr = std::make_unique<CBrinnMgr>();
  mgr->LoadPlugins(FakeRoot(), folder + "/none.ini");
  // Not libbrinn_broken.so (no module), not libbrinn_stray.so (not in a brinn_* folder).
  EXPECT_EQ(mgr->PluginNames(), (std::vector<std::string>{kAlpha, kBeta}));
  // brinn_one's beta keeps the name; the minimal one of brinn_two was never taken.
  ASSERT_NE(mgr->Find(kBeta), nullptr);
  EXPECT_NE(mgr->Find(kBeta)->SearchAlarmFile, nullptr);
  EXPECT_EQ(mgr->Find(kAlpha)->SearchAlarmFile, nullptr);
  EXPECT_EQ(mgr->Find("libbrinn_BETA.so"), nullptr);  // names are exact
  EXPECT_EQ(beta.Log(), "Initialize;");
  mgr->LoadPlugins(FakeRoot(), folder + "/none.ini");  // once per manager
  EXPECT_EQ(beta.Log(), "Initialize;");
  mgr.reset();
  EXPECT_EQ(beta.Log(), "Initialize;UnInitialize;");
}

// With nothing loaded, opening, name checks and searches must fail quietly. The null callback does
// no harm because no plug-in is reached.
TEST_F(BrinnMgrTest, NoPluginFolderLeavesEverythingFailing) {
  CBrinnMgr mgr;
  mgr.LoadPlugins(folder, folder + "/none.ini");
  EXPECT_TRUE(mgr.PluginNames().empty());
  int result = 1;
  EXPECT_EQ(mgr.Open(nullptr, "/x.avi", 0, nullptr, 0, 0, &result), nullptr);
  EXPECT_EQ(result, 1);
  char name[MAX_PATH] = "";
  EXPECT_EQ(mgr.CheckFileName("/x.avi", name), 1);
  EXPECT_EQ(mgr.SearchDay(folder.c_str(), kBeta, nullptr, nullptr), 1);
}

// These defaults apply when the settings file has no say; here there is no such file.
TEST_F(BrinnMgrTest, DefaultExtensionMap) {
  auto mgr = Load();
  const auto& map = mgr->ExtensionMap();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(".h264"), (std::vector<std::string>{"libbrinn_mp4.so", "libbrinn_tolk.so"}));
  EXPECT_EQ(map.at(".mp4"), (std::vector<std::string>{"libbrinn_mp4.so"}));
  EXPECT_EQ(map.at(".vomb"), (std::vector<std::string>{"libbrinn_qvt.so"}));
}

// Pins the limits of the parser. An extension of 301 characters is dropped altogether, while a
// name of 400 is cut to 259. Pieces without a dash or without an extension are skipped, and a
// repeated extension adds to its list, duplicates included.
TEST_F(BrinnMgrTest, ExtensionMapPiecesAreBounded) {
  const std::string longExtension = "." + std::string(300, 'e');
  const std::string longList = std::string(400, 'n');
  std::string value = longExtension + "-libbrinn_x.so;" + ".long-" + longList + ";nodash;-noext;.ok-" + kAlpha +
                      ";.ok-" + kBeta + ",," + kAlpha + ";";
  while (value.size() < 2038) value += ';';  // empty pieces are skipped
  value += ".cut-libbrinn_cut.so;";          // the first 2047 characters end after "libb"
  ASSERT_GT(value.size(), 2047u);
  auto mgr = Load("[CONFIG]\nBRINN=" + value + "\n");
  const auto& map = mgr->ExtensionMap();
  EXPECT_EQ(map.count(longExtension), 0u);
  EXPECT_EQ(map.count(longExtension.substr(0, 259)), 0u);
  ASSERT_EQ(map.count(".long"), 1u);
  EXPECT_EQ(map.at(".long"), (std::vector<std::string>{std::string(259, 'n')}));
  EXPECT_EQ(map.at(".ok"), (std::vector<std::string>{kAlpha, kBeta, kAlpha}));  // both lists, no empty name
  EXPECT_EQ(map.count("nodash"), 0u);
  ASSERT_EQ(map.count(".cut"), 1u);
  EXPECT_EQ(map.at(".cut"), (std::vector<std::string>{"libb"}));
  EXPECT_EQ(map.count(".h264"), 0u);                // a setting replaces the default
}

// The setting says .avi and the path .AVI, so letter case must not matter. The missing plug-in is
// passed over, alpha refuses, and beta's successful trial open is closed again at once.
TEST_F(BrinnMgrTest, CheckFileNameTriesTheMappedPluginsFirst) {
  auto mgr = Load(std::string("[CONFIG]\nBRINN=.avi-libbrinn_missing.so,") + kAlpha + "," + kBeta + "\n");
  alpha.Set("open", 1);
  beta.Set("open", 0);
  char name[MAX_PATH] = "";
  EXPECT_EQ(mgr->CheckFileName("/rec/ch01.AVI", name), 0);
  EXPECT_STREQ(name, kBeta);
  // A failed trial open wrote no handle, so there is nothing to close.
  EXPECT_EQ(alpha.Log(), "OpenFile(/rec/ch01.AVI,0,0,0);");
  EXPECT_EQ(beta.Log(), "OpenFile(/rec/ch01.AVI,0,0,0);CloseFile(ours);");
}

// Where the map names no installed plug-in, each plug-in's own name check is asked in name order,
// and 0 means it accepts. The final check shows that alpha was asked without a trial open.
TEST_F(BrinnMgrTest, CheckFileNameAsksEveryPluginWhenTheMapDoesNotHelp) {
  struct Case {
    const char* path;
    int alphaAnswer, betaAnswer;
    int result;
    const char* name;
  };
  const Case cases[] = {
      {"/rec/a.mp4", 1, 0, 0, kBeta},    // listed only for a plug-in that is not installed
      {"/rec/a.264", 0, 0, 0, kAlpha},   // not listed: name order
      {"/rec/noext", 1, 1, 1, ""},
      {"/rec.d/noext", 1, 0, 0, kBeta},  // a dot in a folder is no extension
  };
  auto mgr = Load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    alpha.Set("checkfile", c.alphaAnswer);
    beta.Set("checkfile", c.betaAnswer);
    // Cleared for each case, so the expected "" shows that a refusal leaves no name behind.
    char name[MAX_PATH] = "";
    EXPECT_EQ(mgr->CheckFileName(c.path, name), c.result);
    EXPECT_STREQ(name, c.name);
  }
  EXPECT_EQ(alpha.Log().find("OpenFile"), std::string::npos);
}

// A name limits the attempt to that plug-in: alpha's 2 is final although beta would open the file.
// A null or empty name tries all in order until one answers 0, which opens, or 2, which asks for a
// password. Otherwise the last answer is reported, so 5 then 4 gives 4.
TEST_F(BrinnMgrTest, OpenRoutesByNameOrTriesInOrder) {
  struct Case {
    const char* plugin;
    int alphaAnswer, betaAnswer;
    bool opened;
    int result;
    const char* alphaLog;
    const char* betaLog;
  };
  const Case cases[] = {
      {kBeta, 0, 0, true, 0, "", "OpenFile(/f.avi,3,1,1);"},
      {kAlpha, 2, 0, false, 2, "OpenFile(/f.avi,3,1,1);", ""},
      {"libbrinn_missing.so", 0, 0, false, 77, "", ""},  // result left as the caller set it
      {nullptr, 2, 0, false, 2, "OpenFile(/f.avi,3,1,1);", ""},  // a password stops the search
      {"", 5, 0, true, 0, "OpenFile(/f.avi,3,1,1);", "OpenFile(/f.avi,3,1,1);"},
      {nullptr, 5, 4, false, 4, "OpenFile(/f.avi,3,1,1);", "OpenFile(/f.avi,3,1,1);"},  // the last answer
  };
  auto mgr = Load();
  PasswordEntry password{};
  std::memcpy(password.password, "12345678", 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin ? c.plugin : "(null)");
    alpha.Reset();
    beta.Reset();
    alpha.Set("open", c.alphaAnswer);
    beta.Set("open", c.betaAnswer);
    // 77 is an answer no fake gives here, so finding it afterwards proves that the result was not
    // touched.
    int result = 77;
    auto file = mgr->Open(c.plugin, "/f.avi", 3, &password, 1, 1, &result);
    EXPECT_EQ(file != nullptr, c.opened);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(alpha.Log(), c.alphaLog);
    EXPECT_EQ(beta.Log(), c.betaLog);
    // The close comes after the log comparison, which would otherwise also contain CloseFile.
    if (file) file->Close();
  }
}

// Only 0 and 3 end the search and name the plug-in. Others, such as 2 or 7, pass to the next, and
// if none settles it the answer is 1, not the last plug-in's own.
TEST_F(BrinnMgrTest, CheckFolderTakesTheFirstZeroOrThree) {
  struct Case {
    int alphaAnswer, betaAnswer;
    int result;
    const char* name;
    bool betaAsked;
  };
  const Case cases[] = {
      {2, 3, 3, kBeta, true},  // a password mismatch moves on
      {0, 3, 0, kAlpha, false},
      {3, 0, 3, kAlpha, false},
      {2, 2, 1, "", true},
      {1, 7, 1, "", true},
  };
  auto mgr = Load();
  PasswordEntry password{};
  // Three bytes, so the terminating zero is copied along with the two letters.
  std::memcpy(password.password, "pw", 3);
  for (const Case& c : cases) {
    // Makes a failing case readable: answers 2 and 3 show as 23.
    SCOPED_TRACE(c.alphaAnswer * 10 + c.betaAnswer);
    alpha.Reset();
    beta.Reset();
    alpha.Set("checkfolder", c.alphaAnswer);
    beta.Set("checkfolder", c.betaAnswer);
    char name[MAX_PATH] = "";
    TerminalInfo terminal{};
    IoNameInfo io{};
    EXPECT_EQ(mgr->CheckFolder("/media/card", &password, 1, 1, name, &terminal, &io), c.result);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(alpha.Log(), "CheckFolder(/media/card,1,1,pw);");
    EXPECT_EQ(!beta.Log().empty(), c.betaAsked);
  }
}

namespace {
// Collects what the callbacks receive. It travels as the user pointer, so text arriving here also
// proves that the pointer was passed through unchanged.
struct Seen {
  std::string what;
};
void CALLBACK OnDay(DayRecord* day, void* user) { static_cast<Seen*>(user)->what += std::string("day:") + day->path; }
void CALLBACK OnGroup(FileGroupInfo* group, void* user) {
  static_cast<Seen*>(user)->what += std::string("group:") + group->paths[0];
}
void CALLBACK OnEvent(EventRecord* event, void* user) {
  static_cast<Seen*>(user)->what += "event:" + std::to_string(event->code);
}
}  // namespace

// Searches need a plug-in name and hand back its answer as it is, hence the unusual 5 and 6. The
// filter 0x1234 appears in the log as decimal 4660.
TEST_F(BrinnMgrTest, SearchesGoToTheNamedPlugin) {
  auto mgr = Load();
  beta.Set("search", 5);
  alpha.Set("search", 6);
  Seen seen;
  EXPECT_EQ(mgr->SearchDay("/d", kBeta, &seen, OnDay), 5);
  EXPECT_EQ(mgr->SearchFile("/f", kBeta, &seen, OnGroup), 5);
  EXPECT_EQ(mgr->SearchEvent("/e", kBeta, &seen, OnEvent), 5);
  EXPECT_EQ(mgr->SearchAlarmFile("/a", 0x1234, kBeta, &seen, OnGroup), 5);
  EXPECT_EQ(seen.what, "day:libbrinn_beta.sogroup:libbrinn_beta.soevent:7");
  EXPECT_EQ(beta.Log(), "SearchDay(/d);SearchFile(/f);SearchEvent(/e);SearchAlarmFile(/a,4660);");

  // Without an alarm search the file search runs, with the caller's receiver.
  seen.what.clear();
  EXPECT_EQ(mgr->SearchAlarmFile("/a", 0x1234, kAlpha, &seen, OnGroup), 6);
  EXPECT_EQ(alpha.Log(), "SearchFile(/a);");
  EXPECT_EQ(seen.what, "group:libbrinn_alpha.so");

  // Unlike Open, a search does not fall back to trying every plug-in when the name is null; it
  // answers 1.
  for (const char* unknown : {"libbrinn_missing.so", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(mgr->SearchDay("/d", unknown, &seen, OnDay), 1);
    EXPECT_EQ(mgr->SearchFile("/d", unknown, &seen, OnGroup), 1);
    EXPECT_EQ(mgr->SearchAlarmFile("/d", 0, unknown, &seen, OnGroup), 1);
    EXPECT_EQ(mgr->SearchEvent("/d", unknown, &seen, OnEvent), 1);
  }
}

// Follows one open file through its calls, then the state after Close, then a plug-in lacking the
// optional entries.
TEST_F(BrinnMgrTest, FileOperationsCallTheirEntries) {
  auto mgr = Load();
  beta.Set("open", 0);
  alpha.Set("open", 0);
  int result = 1;
  auto file = mgr->Open(kBeta, "/f.avi", 0, nullptr, 0, 0, &result);
  ASSERT_NE(file, nullptr);
  // Drops the OpenFile entry, so the comparison below starts with ReadFrame.
  beta.Reset();

  FrameRecord frame{}, request{};
  // The numbers in the logged ReadFrame(0,0) are the lengths on arrival: both 99s must have been
  // cleared before the call.
  frame.length = request.length = 99;  // stale lengths must not reach the plug-in
  EXPECT_EQ(file->ReadFrame(&frame, &request), 0);
  EXPECT_EQ(frame.length, 4u);
  frame.length = request.length = 99;
  // In the expected log this call arrives as BackwardIFrame, and PrevKeyFrame as ForwardIFrame.
  // The pairing is deliberate in the expectation, so keep it when touching either side.
  file->NextKeyFrame(&frame, &request);
  frame.length = request.length = 99;
  file->PrevKeyFrame(&frame, &request);
  EXPECT_EQ(frame.length, 0u);
  EXPECT_EQ(request.length, 0u);
  file->SeekIFrame(1425373502000000);
  file->SeekBegin();
  EXPECT_EQ(file->GetVideoDecode(), 4);
  // All four pointers may be null; the call still reaches the plug-in.
  EXPECT_EQ(file->GetWaveFormat(nullptr, nullptr, nullptr, nullptr), 0);
  // The start time and the length each ask for the file information anew, which is why GetFileInfo
  // stands twice in the log.
  EXPECT_EQ(file->GetStartTime(), 1425373502000000);
  EXPECT_EQ(file->GetLengthMs(), 60000);
  EXPECT_EQ(beta.Log(),
            "ReadFrame(0,0);BackwardIFrame(0,0);ForwardIFrame(0,0);SeekIFrame(1425373502000000);SeekBegin;"
            "GetVideoDecode(null);GetWaveFormat;GetFileInfo;GetFileInfo;");

  struct Watermark {
    int carries, check;
    int has, valid;
  };
  // The plug-in's check answers 0 for acceptance while CheckWaterMark answers non-zero, so the
  // sense is turned round: 0 gives 1 and 1 gives 0. The third case shows that the check does not
  // depend on the recording carrying a watermark.
  for (const Watermark w : {Watermark{1, 0, 1, 1}, Watermark{1, 1, 1, 0}, Watermark{0, 0, 0, 1}}) {
    beta.Set("watermark", w.carries);
    beta.Set("wmcheck", w.check);
    const std::uint8_t data[8] = {};
    EXPECT_EQ(file->HasWaterMark(), w.has);
    EXPECT_EQ(file->CheckWaterMark(data, 8), w.valid);
  }

  beta.Reset();
  EXPECT_EQ(file->Close(), 0);
  // A second Close and a read after closing both answer 1 without reaching the plug-in; the log
  // holds a single CloseFile.
  EXPECT_EQ(file->Close(), 1);
  EXPECT_EQ(file->ReadFrame(&frame, &request), 1);
  EXPECT_EQ(beta.Log(), "CloseFile(ours);");

  // A plug-in without the optional entries: the codec is unknown, a watermark cannot be vouched for.
  auto minimal = mgr->Open(kAlpha, "/f.avi", 0, nullptr, 0, 0, &result);
  ASSERT_NE(minimal, nullptr);
  EXPECT_EQ(minimal->GetVideoDecode(), 0);
  EXPECT_EQ(minimal->CheckWaterMark(nullptr, 0), 0);
  minimal->Close();
}

// A copy must carry content and permissions, and a refused one must leave the old destination
// intact.
TEST_F(BrinnMgrTest, PlatformCopyKeepsTheDestinationWhole) {
  const std::string src = folder + "/src.bin", dst = folder + "/dst.bin";
  WriteText(src, std::string(200000, 'x'));
  // Set explicitly, so the expected mode does not depend on the umask under which the file was
  // made.
  chmod(src.c_str(), 0640);
  EXPECT_EQ(PlatformCopyFile(src.c_str(), dst.c_str(), true), 0);
  EXPECT_EQ(ReadText(dst), std::string(200000, 'x'));
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  WriteText(dst, "keep");
  // The same two paths are tried with both flags: true refuses and keeps "keep", false replaces it
  // with the 200000 bytes.
  EXPECT_EQ(PlatformCopyFile(src.c_str(), dst.c_str(), true), 1);
  EXPECT_EQ(ReadText(dst), "keep");
  EXPECT_EQ(PlatformCopyFile(src.c_str(), dst.c_str(), false), 0);
  EXPECT_EQ(ReadText(dst).size(), 200000u);

  EXPECT_EQ(PlatformCopyFile(folder.c_str(), (folder + "/d2").c_str(), false), 1);  // a folder is no file
  EXPECT_EQ(PlatformCopyFile(src.c_str(), (folder + "/no/such/dst").c_str(), false), 1);
  // Opening the destination for truncation would empty the source here; the size check guards
  // against that.
  EXPECT_EQ(PlatformCopyFile(src.c_str(), src.c_str(), false), 0);  // onto itself: still whole
  EXPECT_EQ(ReadText(src).size(), 200000u);
}

namespace {
std::string g_posted;
}
// The host's message hook, as the program exports it.
extern "C" __attribute__((visibility("default"))) int OstrelPostMessage(void* window, std::uint32_t message,
                                                                       std::uintptr_t wparam, std::intptr_t lparam) {
  // Appends the four arguments in decimal. The window is treated as a plain number and never
  // followed, so the test can pass an invented one.
  g_posted += std::to_string(reinterpret_cast<std::uintptr_t>(window)) + "," + std::to_string(message) + "," +
              std::to_string(wparam) + "," + std::to_string(lparam) + ";";
  return message == 0 ? 0 : 1;
}

// The answer of PostMessageA must be the hook's own: message 0 is recorded like the other but
// answered with 0. In decimal 0x1234 is 4660 and 0x401 is 1025.
TEST(PostMessage, ReachesTheHostHook) {
  g_posted.clear();
  EXPECT_EQ(PostMessageA(reinterpret_cast<void*>(0x1234), 0x401, 3, 0), 1);
  EXPECT_EQ(PostMessageA(reinterpret_cast<void*>(0x1234), 0, 3, 0), 0);  // refused by the host
  EXPECT_EQ(g_posted, "4660,1025,3,0;4660,0,3,0;");
}
