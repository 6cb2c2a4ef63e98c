// The library as callers load it, from the folder of this program (its application folder): each
// case runs in a fresh child process, which loading and unloading the library must leave as it
// found it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryChild.h"
#include "testsupport/DescriptorCheck.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "zorvnet/ZorvNet.h"

namespace {

namespace fs = std::filesystem;
using namespace librarychild;

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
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

// The C library keeps a module loaded while any thread lives that registered a destructor of one
// of its thread-local objects, so one such object used by a pool or application thread would leave
// the library mapped after its unload (and its unload hook not run). It registers none.
TEST_F(ZorvNetLibrary, RegistersNoThreadExitDestructor) {
  std::string symbols;
  ASSERT_EQ(testsupport::RunProgram({"nm", "-D", "--undefined-only", LibraryPath()}, &symbols), 0);
  EXPECT_EQ(symbols.find("__cxa_thread_atexit"), std::string::npos);
}

// The live player is ready while the library is loaded and ended by its unload: a handle opens
// in between and not after (the player is held loaded here to ask it).
TEST_F(ZorvNetLibrary, LoadStartsTheLivePlayerAndUnloadEndsIt) {
  EXPECT_EQ(InFreshProcess([] {
              void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
              if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
              void* player = ::dlopen((ExeDir() / "libzorvplay.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
              if (player == nullptr) return std::string("libzorvplay is not loaded with the library");
              auto open = reinterpret_cast<int (*)(std::uint32_t*)>(::dlsym(player, "ZORVPLAY_OpenPlayHandle"));
              std::uint32_t id = 0;
              std::string complaint;
              if (open == nullptr || open(&id) != 0 || id == 0) complaint += "no handle while loaded; ";
              ::dlclose(lib);
              if (open != nullptr && open(&id) != 1) complaint += "a handle opened after the unload; ";
              ::dlclose(player);
              return complaint;
            }),
            "");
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

// ---- The login service, with the simulated terminal as the device ----

// What the callbacks saw, in the child process.
std::vector<DevLoginInfo> gLogins;
int gReports = 0;
std::vector<int> gAlarms;

int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                     ZorvAppHandle* handle, void*) {
  gLogins.push_back(*info);
  *handle = 5;
  return 1;
}
void CALLBACK OnRunning(ZorvAppHandle, const char*, VehicleState*, void*) { ++gReports; }
int CALLBACK OnAlarm(ZorvAppHandle, const char*, DevAlarmRecord* alarm, void*) {
  gAlarms.push_back(alarm->alarmType);
  return 1;
}

// The terminal's exit code and what it wrote to standard error.
int Devsim(std::uint16_t port, const std::vector<std::string>& more, std::string* err) {
  std::vector<std::string> args = {DEVSIM, "--port", std::to_string(port), "--timeout", "5000"};
  args.insert(args.end(), more.begin(), more.end());
  return testsupport::RunProgram(args, nullptr, err);
}

class LoginService : public ZorvNetLibrary {
 protected:
  void SetUp() override {
    ZorvNetLibrary::SetUp();
    fs::remove(config_);
  }
  void TearDown() override {
    fs::remove(config_);
    ZorvNetLibrary::TearDown();
  }
  const fs::path config_ = ExeDir() / "808config.ini";
};

template <typename Fn>
Fn Export(void* lib, const char* name) {
  void* symbol = ::dlsym(lib, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Fn>(symbol);
}

TEST_F(LoginService, ATerminalThroughTheExportsAndAnUnloadWhileItRuns) {
  EXPECT_EQ(InFreshProcess([] {
              std::ostringstream complaint;
              const std::size_t threads = Threads();
              const auto fds = testsupport::OpenDescriptors();
              void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
              if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
              auto initialize = Export<int (*)(int)>(lib, "ZORVNET_Initialize");
              auto start = Export<int (*)(int, int)>(lib, "ZORVNET_StartLoginService");
              auto stop = Export<int (*)()>(lib, "ZORVNET_StopLoginService");
              auto regLogin = Export<int (*)(void*, DevLoginCB)>(lib, "ZORVNET_RegDevLoginCB");
              auto regRunning = Export<int (*)(void*, VehicleRunningCB)>(lib, "ZORVNET_RegVehicleRunningCB");
              auto regAlarm = Export<int (*)(void*, AlarmServiceCB)>(lib, "ZORVNET_RegAlarmServiceCB");
              initialize(0x107FE);
              regRunning(nullptr, &OnRunning);
              regAlarm(nullptr, &OnAlarm);

              // No login callback: every login is refused.
              const std::uint16_t port = testsupport::FreeTcpUdpPort();
              if (start(port, port) != 0) complaint << "the service did not start; ";
              std::string err;
              if (Devsim(port, {}, &err) == 0 || err.find("authentication refused") == std::string::npos)
                complaint << "a login without DevLoginCB was not refused (" << err << "); ";

              // Registered, authenticated, beat, reported: alarm bit 0 set, then clear.
              regLogin(nullptr, &OnLogin);
              err.clear();
              if (Devsim(port, {"--reports", "2", "--alarm", "1,0"}, &err) != 0) complaint << "devsim: " << err << "; ";
              if (gLogins.size() != 1 || gLogins[0].protocolType != 6 ||
                  std::string(gLogins[0].deviceId) != "013912345678" || std::string(gLogins[0].terminal) != "SIM0001")
                complaint << "DevLoginCB saw " << gLogins.size() << " logins; ";
              if (gReports != 2) complaint << "VehicleRunningCB " << gReports << " times; ";
              if (gAlarms != std::vector<int>{2, 52}) complaint << "AlarmServiceCB " << gAlarms.size() << " times; ";

              // Ports taken for TCP, then for UDP: 1, and nothing left bound.
              stop();
              for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
                const std::uint16_t taken = testsupport::FreeTcpUdpPort();
                const int fd = testsupport::HoldPort(taken, type);
                if (fd < 0) complaint << "the test could not hold its port; ";
                if (start(taken, taken) != 1) complaint << "a taken port was answered 0; ";
                ::close(fd);
                if (!testsupport::ListeningOn(taken).empty()) complaint << "a listener stayed on a taken port; ";
              }
              // Stop, then start on the same ports; then unload with the service running.
              if (start(port, port) != 0) complaint << "a start after the stop failed; ";
              if (::dlclose(lib) != 0) complaint << "dlclose failed; ";
              if (::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr)
                complaint << "still loaded after dlclose; ";
              if (Threads() != threads) complaint << "a thread outlived the unload; ";
              if (testsupport::OpenDescriptors() != fds) complaint << "a socket outlived the unload; ";
              if (!testsupport::ListeningOn(port).empty()) complaint << "the port is still bound; ";
              return complaint.str();
            }),
            "");
}

// UnInitialize stops what still runs, for a caller that did not stop the services first: no thread
// of the library stays behind (the management thread would go on calling back) and no port stays
// bound. A start afterwards answers 1.
TEST_F(LoginService, UnInitializeStopsWhatStillRunsAndAStartThenAnswers1) {
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "services stopped first" : "services left running");
    EXPECT_EQ(InFreshProcess([stopFirst] {
                ::alarm(20);
                std::ostringstream complaint;
                const std::size_t threads = Threads();
                void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
                if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
                auto start = Export<int (*)(int, int)>(lib, "ZORVNET_StartLoginService");
                auto startMedia = Export<int (*)(int, int)>(lib, "ZORVNET_StartMediaService");
                const std::uint16_t port = testsupport::FreeTcpUdpPort();
                const std::uint16_t media = testsupport::FreeTcpUdpPort();
                Export<int (*)(int)>(lib, "ZORVNET_Initialize")(0x107FE);
                if (start(port, port) != 0) complaint << "the login service did not start; ";
                if (media == port || startMedia(media, 0) != 0) complaint << "the media service did not start; ";
                if (stopFirst) {
                  if (Export<int (*)()>(lib, "ZORVNET_StopLoginService")() != 0) complaint << "login stop failed; ";
                  if (Export<int (*)()>(lib, "ZORVNET_StopMediaService")() != 0) complaint << "media stop failed; ";
                }
                if (Export<int (*)()>(lib, "ZORVNET_UnInitialize")() != 0) complaint << "UnInitialize answered non-zero; ";
                if (Threads() != threads) complaint << Threads() - threads << " threads run after UnInitialize; ";
                if (!testsupport::ListeningOn(port).empty()) complaint << "the login port is still bound; ";
                if (!testsupport::ListeningOn(media).empty()) complaint << "the media port is still bound; ";
                if (start(port, port) != 1) complaint << "a start after UnInitialize answered 0; ";
                if (::dlclose(lib) != 0) complaint << "dlclose failed; ";
                return complaint.str();
              }),
              "");
  }
}

// The application may stop the service, or the whole library, from inside its own login callback,
// which runs on one of the pool's threads. The service stops; the library stop and the media
// service's stop are refused there (the pools cannot wait for their own threads) and work from the
// application's thread afterwards. Each case has 20 s in a child of its own and must leave nothing
// behind at the unload.
int (*gFromCallback)() = nullptr;
int gFromCallbackAnswer = -1;
int CALLBACK OnLoginThenStop(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                             ZorvAppHandle* handle, void*) {
  *handle = 5;
  gFromCallbackAnswer = gFromCallback();
  return 1;
}

TEST_F(LoginService, AStopFromInsideTheLoginCallback) {
  struct Case {
    const char* stop;
    int answerInside;
  } cases[] = {{"ZORVNET_StopLoginService", 0}, {"ZORVNET_UnInitialize", 1}, {"ZORVNET_StopMediaService", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    EXPECT_EQ(InFreshProcess([c] {
                ::alarm(20);
                std::ostringstream complaint;
                const std::size_t threads = Threads();
                void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
                if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
                auto start = Export<int (*)(int, int)>(lib, "ZORVNET_StartLoginService");
                Export<int (*)(int)>(lib, "ZORVNET_Initialize")(0x107FE);
                Export<int (*)(void*, DevLoginCB)>(lib, "ZORVNET_RegDevLoginCB")(nullptr, &OnLoginThenStop);
                gFromCallback = Export<int (*)()>(lib, c.stop);
                const std::uint16_t port = testsupport::FreeTcpUdpPort();
                if (start(port, port) != 0) complaint << "the service did not start; ";
                std::string err;
                Devsim(port, {"--timeout", "2000"}, &err);
                if (gFromCallbackAnswer != c.answerInside) complaint << "answered " << gFromCallbackAnswer << " inside; ";
                if (gFromCallback() != 0) complaint << "answered non-zero outside; ";
                if (::dlclose(lib) != 0) complaint << "dlclose failed; ";
                if (Threads() != threads) complaint << "a thread outlived the unload; ";
                if (!testsupport::ListeningOn(port).empty()) complaint << "the port is still bound; ";
                return complaint.str();
              }),
              "");
  }
}

// ---- The key-exchange module: beside the library, not beside the program, and gone with it ----

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// Folder A: a copy of the library and its neighbours with a marker module in "vekko-crypto/"; this
// program's folder (B) has a marker of its own. Each marker writes its loads into one file.
class KeyExchangeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "zorvnet-a-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    a_ = fs::canonical(name);
    // The library and every neighbour it links, whatever that list grows to.
    for (const fs::directory_entry& e : fs::directory_iterator(ExeDir())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("lib") && name.ends_with(".so")) fs::copy_file(e.path(), a_ / name);
    }
    for (const fs::path& folder : {a_, ExeDir()}) {
      fs::create_directories(folder / "vekko-crypto");
      fs::copy_file(VEKKO_RECORDER_PATH, folder / "vekko-crypto/vekko-crypto.so", fs::copy_options::overwrite_existing);
    }
    marks_ = a_ / "marks.log";
  }
  void TearDown() override {
    fs::remove_all(ExeDir() / "vekko-crypto");
    fs::remove_all(a_);
  }

  std::vector<std::string> Marks() const {
    std::vector<std::string> lines;
    std::ifstream in(marks_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path a_, marks_;
};

TEST_F(KeyExchangeFolder, InitializeLoadsTheOneBesideTheLibraryAndUnloadTakesItAway) {
  const std::string library = (a_ / "libzorvnet.so").string();
  const std::string module = (a_ / "vekko-crypto/vekko-crypto.so").string();
  const std::string programs = (ExeDir() / "vekko-crypto/vekko-crypto.so").string();
  const std::string marks = marks_.string();
  const auto loadInitializeUnload = [&] {
    std::ostringstream complaint;
    ::setenv("VEKKO_RECORDER_LOG", marks.c_str(), 1);
    const std::size_t threads = Threads();
    void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
    auto initialize = reinterpret_cast<int (*)(int)>(::dlsym(lib, "ZORVNET_Initialize"));
    auto uninitialize = reinterpret_cast<int (*)()>(::dlsym(lib, "ZORVNET_UnInitialize"));
    if (initialize == nullptr || uninitialize == nullptr) return std::string("exports missing");
    const auto step = [&](const char* what, int result, bool mapped) {
      if (result != 0) complaint << what << " answered " << result << "; ";
      if (Mapped(module) != mapped) complaint << "after " << what << " mapped is " << !mapped << "; ";
      if (Mapped(programs)) complaint << "after " << what << " the program's module is mapped; ";
    };
    step("Initialize", initialize(0x107FE), true);
    step("a second Initialize", initialize(0x107FE), true);
    step("UnInitialize", uninitialize(), false);
    step("Initialize again", initialize(0x107FE), true);
    if (::dlclose(lib) != 0) complaint << "dlclose failed; ";
    if (Mapped(module)) complaint << "the module outlived the library; ";
    if (Mapped(library)) complaint << "the library stayed mapped; ";
    if (Threads() != threads) complaint << "a thread was started; ";
    return complaint.str();
  };
  EXPECT_EQ(InFreshProcess(loadInitializeUnload), "");
  const std::string folder = (a_ / "vekko-crypto").string() + "/";
  const std::vector<std::string> load = {module + " load", module + " pr_load " + folder + "pr.dat",
                                         module + " pk_load " + folder + "pk.dat"};
  std::vector<std::string> want;
  for (int round = 0; round < 3; ++round) {
    want.insert(want.end(), load.begin(), load.end());
    want.push_back(module + " unload");
  }
  EXPECT_EQ(Marks(), want);
}

}  // namespace
