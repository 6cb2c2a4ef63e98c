// The library as callers load it, from the folder of this program (its application folder): each
// case runs in a fresh child process, which loading and unloading the library must leave as it
// found it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "KeyFiles.h"
#include "LibraryChild.h"
#include "testsupport/DescriptorCheck.h"
#include "testsupport/ExitRuns.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "vekko/Vekko.h"
#include "zorvnet/ZorvNet.h"

namespace {

namespace fs = std::filesystem;
using namespace librarychild;
using namespace std::chrono_literals;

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
                auto regLogin =
                    reinterpret_cast<decltype(&ZORVNET_RegDevLoginCB)>(::dlsym(lib, "ZORVNET_RegDevLoginCB"));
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
              if (ThreadsAfter(threads) != threads) complaint << "a thread outlived the unload; ";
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
                if (const auto left = ThreadsAfter(threads); left != threads)
                  complaint << left - threads << " threads run after UnInitialize; ";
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
                if (ThreadsAfter(threads) != threads) complaint << "a thread outlived the unload; ";
                if (!testsupport::ListeningOn(port).empty()) complaint << "the port is still bound; ";
                return complaint.str();
              }),
              "");
  }
}

// ---- A program that ends while devices talk, without stopping the library ----

// A connection to `port` on loopback whose reads give up after 5 s; -1 when none was made.
int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A JT/T 808 terminal that registers again and again over one connection, each registration
// answered before the next, until the platform goes away (or 30 s pass).
class RegisteringTerminal {
 public:
  explicit RegisteringTerminal(std::uint16_t port) : thread_([this, port] { Run(port); }) {}
  ~RegisteringTerminal() {
    if (thread_.joinable()) thread_.join();
  }
  // The registrations answered, once the platform has gone.
  long Finish() {
    thread_.join();
    return answered_;
  }

 private:
  static std::string Registration(std::uint16_t serial) {
    std::string body = {0, 44, 0x01, 0x2C, '7', '0', '1', '1', '1'};  // province, city, maker
    body += std::string("EXITHOST").append(12, '\0') + "SIM0001" + '\x01';
    body += "\xBE\xA9" "A12345";  // the plate, in GBK as terminals send it
    std::string plain = {0x01, 0x00, 0, static_cast<char>(body.size()), 0x01, 0x39, 0x12, 0x34, 0x56, 0x78,
                         static_cast<char>(serial >> 8), static_cast<char>(serial)};
    plain += body;
    char check = 0;
    for (char c : plain) check ^= c;
    plain += check;
    std::string frame = "\x7E";
    for (char c : plain) {
      if (c == 0x7E || c == 0x7D) frame += {'\x7D', c == 0x7E ? '\x02' : '\x01'};
      else frame += c;
    }
    return frame + '\x7E';
  }
  void Run(std::uint16_t port) {
    const int fd = ConnectLoopback(port);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (fd >= 0) {
      for (std::uint16_t serial = 1; std::chrono::steady_clock::now() < end; ++serial) {
        const std::string frame = Registration(serial);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
        // The answer: one frame, from its first flag to its last.
        int flags = 0;
        for (char c; flags < 2 && ::recv(fd, &c, 1, 0) == 1;) flags += c == 0x7E;
        if (flags < 2) break;
        ++answered_;
      }
      ::close(fd);
    }
  }

  long answered_ = 0;
  std::thread thread_;
};

// The host program, its standard output read line by line and its standard error kept.
class ExitHost {
 public:
  explicit ExitHost(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ExitHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The next line it printed; empty once it ended.
  std::string Line() {
    std::string line;
    for (char c; ::read(out_, &c, 1) == 1 && c != '\n';) line += c;
    return line;
  }
  pid_t Pid() const { return pid_; }
  void Signal(int signal) const { ::kill(pid_, signal); }
  // Its exit code once it ended (-1 when it did not exit normally, or was still running `bound`
  // from now, and then killed); what it wrote to standard error.
  int Wait(std::string* errors = nullptr, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd readable{err_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) ::kill(pid_, SIGKILL);  // its standard error ends with it
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      if (errors != nullptr) errors->append(buffer, std::size_t(n));
    }
    ::close(out_);
    ::close(err_);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The threads of process `pid` but its first that would take a SIGTERM sent to the process.
std::vector<std::string> ThreadsTakingSigterm(pid_t pid) {
  std::vector<std::string> takers;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) == 0)
        takers.push_back(task.path().filename().string());
    }
  }
  return takers;
}

// `count` free ports, each another.
std::vector<std::uint16_t> FreePorts(std::size_t count) {
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < 100 * count && ports.size() < count; ++i) ports.insert(testsupport::FreeTcpUdpPort());
  ports.erase(0);
  return {ports.begin(), ports.end()};
}

// The complaint about the host's end: empty for an exit with code 0 within `bound` and no sanitizer's
// report.
std::string CleanEnd(ExitHost& host, std::chrono::seconds bound) {
  std::string errors;
  const int code = host.Wait(&errors, bound);
  if (code != 0 || testsupport::HoldsSanitizerReport(errors))
    return "ended with code " + std::to_string(code) + " (-1: not within " + std::to_string(bound.count()) +
           " s, or by a signal):\n" + errors;
  return {};
}

// Runs of the host, `atOnce` at a time on three ports each of their own, `batches` times: the first
// complaint, with its batch.
std::string FirstComplaintInBatches(int batches, int atOnce,
                                    const std::function<std::string(const std::uint16_t* ports)>& run) {
  for (int batch = 1; batch <= batches; ++batch) {
    const std::vector<std::uint16_t> ports = FreePorts(3 * static_cast<std::size_t>(atOnce));
    if (ports.size() != 3u * static_cast<std::size_t>(atOnce)) return "no free ports";
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < atOnce; ++i) {
      const std::uint16_t* own = ports.data() + 3 * i;
      runs.push_back(std::async(std::launch::async, [&run, own] { return run(own); }));
    }
    std::string first;
    for (auto& r : runs)
      if (std::string complaint = r.get(); first.empty() && !complaint.empty())
        first = "batch " + std::to_string(batch) + ": " + complaint;
    if (!first.empty()) return first;
  }
  return {};
}

// One run of the host on the login, media and search ports given, ending `how` while a terminal
// registers (by SIGTERM for "signal" and "calling"): the complaint about it, empty for a clean end
// within `bound`.
std::string EndWhileATerminalRegisters(std::string_view how, const std::uint16_t* ports, std::chrono::seconds bound) {
  const std::uint16_t port = ports[0], media = ports[1], search = ports[2];
  std::optional<RegisteringTerminal> terminal;  // ends after the host, whose end closes its connection
  ExitHost host({EXIT_HOST, std::string(how), std::to_string(port), std::to_string(media), std::to_string(search)});
  if (host.Line() != "ready") return "the host did not start";
  terminal.emplace(port);
  if (host.Line() != "parsing") return "the host took no registration";
  if (how == "calling" && host.Line() != "calling") return "the host did not call";
  if (how == "signal" || how == "calling") {
    // Only the program's own thread takes it: its handler's exit must not run on a library thread,
    // which the library's unload would then wait for.
    if (!ThreadsTakingSigterm(host.Pid()).empty()) return "a library thread takes SIGTERM";
    host.Signal(SIGTERM);
  }
  if (std::string complaint = CleanEnd(host, bound); !complaint.empty()) return complaint;
  if (terminal->Finish() <= 1) return "the terminal's registrations were not answered";
  return {};
}

// The program ends, its services running or just its login service stopped, by returning from
// main, by exit() or by exit() from its SIGTERM handler, while a terminal registers, or by returning
// from main as soon as a callback has stopped its services without waiting for their threads: every
// registration's plate goes through the code pages, its live session and LAN search run too. The
// library's threads end before anything they use is gone: a clean end, no sanitizer's report.
TEST_F(LoginService, AProgramThatEndsWhileATerminalRegistersEndsCleanly) {
  for (const char* how : {"return", "exit", "signal", "stopping"}) {
    const std::vector<std::uint16_t> ports = FreePorts(3);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(EndWhileATerminalRegisters(how, ports.data(), 60s), "") << how;
  }
}

// The program's SIGTERM handler exits while its thread registers its callback again and again and a
// terminal registers. The signal waits until the registration under way returns: it must never come
// while the call holds a lock that the library's threads need to deliver the terminal's (the slot's,
// the allocator's), since the exit's unload waits for those threads. The window is narrow, so the
// program runs again and again, a few at a time, each run killed and failed when it has not ended
// within its bound.
TEST_F(LoginService, AProgramThatEndsFromItsSignalHandlerWhileItRegistersEndsCleanly) {
  EXPECT_EQ(FirstComplaintInBatches(7, 4, [](const std::uint16_t* ports) {
              return EndWhileATerminalRegisters("calling", ports, 20s);
            }),
            "");
}

// One run of the host from `folder` whose SIGTERM a thread of its own takes while its main thread is
// inside the library's calls, `how`: registering its callback or asking about a registering
// terminal, or commanding a logged-in terminal that never answers. The complaint about it, empty for
// a clean end within `bound`.
std::string EndFromAnotherThread(const fs::path& folder, std::string_view how, const std::uint16_t* ports,
                                 std::chrono::seconds bound) {
  const std::string port = std::to_string(ports[0]);
  std::optional<RegisteringTerminal> registering;  // both end after the host, whose end closes them
  std::optional<ExitHost> serving;
  ExitHost host({(folder / "zorvnet_exit_host").string(), std::string(how), port, std::to_string(ports[1]),
                 std::to_string(ports[2])});
  if (host.Line() != "ready") return "the host did not start";
  const std::string taker = host.Line();
  if (taker.rfind("taker ", 0) != 0) return "the host named no thread of its own";
  if (ThreadsTakingSigterm(host.Pid()) != std::vector<std::string>{taker.substr(6)})
    return "the host's other thread is not the one that takes SIGTERM";
  if (how == "commanding") {
    serving.emplace(std::vector<std::string>{DEVSIM, "--port", port, "--code", "C0DE12", "--beats", "0", "--reports",
                                             "0", "--serve", "60000", "--answers", "none"});
    if (host.Line() != "linked") return "the terminal did not log in";
    if (host.Line() != "calling") return "the host did not call";
    // The command is on the terminal: the main thread waits for its answer.
    std::string line;
    while ((line = serving->Line()).rfind("command id=", 0) != 0)
      if (line.empty()) return "the terminal got no command";
  } else {
    registering.emplace(ports[0]);
    if (host.Line() != "parsing") return "the host took no registration";
    if (host.Line() != "calling") return "the host did not call";
  }
  host.Signal(SIGTERM);
  return CleanEnd(host, bound);
}

fs::path CopyOfTheLibrary();

// A program's SIGTERM is taken by a thread of its own other than the one inside the library's calls
// (which hold it back there), and its handler's exit unloads the library: nothing the calls under
// way still use is freed under them, whether they register, ask about a terminal or wait for a
// terminal's answer, and every run ends within its bound. The window is narrow, so the program runs
// again and again, a few at a time.
TEST_F(LoginService, AnExitOnAnotherThreadFreesNothingUnderTheCallsUnderWay) {
  const fs::path folder = CopyOfTheLibrary();
  ASSERT_FALSE(folder.empty());
  fs::copy_file(EXIT_HOST, folder / "zorvnet_exit_host");
  std::ofstream(folder / "808config.ini")
      << "[CONFIG]\n013912345678=44,300,3730313131,DEVSIM,SIM0001,1,TEST01,1,1,2026-01-01 00:00:00,C0DE12\n";
  for (const char* how : {"registering", "querying", "commanding"}) {
    EXPECT_EQ(FirstComplaintInBatches(12, 4, [&folder, how](const std::uint16_t* ports) {
                return EndFromAnotherThread(folder, how, ports, 30s);
              }),
              "")
        << how;
  }
  fs::remove_all(folder);
}

// ---- The key-exchange module: beside the library, not beside the program, and gone with it ----

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// A fresh temporary folder holding a copy of the library and every neighbour it links, whatever
// that list grows to; empty when no folder could be made.
fs::path CopyOfTheLibrary() {
  std::string name = (fs::temp_directory_path() / "zorvnet-a-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return {};
  const fs::path folder = fs::canonical(name);
  for (const fs::directory_entry& e : fs::directory_iterator(ExeDir())) {
    const std::string file = e.path().filename().string();
    if (file.starts_with("lib") && file.ends_with(".so")) fs::copy_file(e.path(), folder / file);
  }
  return folder;
}

// Folder A: a copy of the library and its neighbours with a marker module in "vekko-crypto/"; this
// program's folder (B) has a marker of its own. Each marker writes its loads into one file.
class KeyExchangeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = CopyOfTheLibrary();
    ASSERT_FALSE(a_.empty());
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
    if (ThreadsAfter(threads) != threads) complaint << "a thread was started; ";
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

// ---- A ciphered device across a reload of the key-exchange library, and the stop at the end ----

// A ciphered Rxv device of the test's own, on the key-exchange stand-in it loads for itself (a copy
// apart from the library's): its exchange, its ciphered login and the frames it reads.
class CipheredDevice {
 public:
  explicit CipheredDevice(const std::string& standIn) : module_(::dlopen(standIn.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (module_ == nullptr) return;
    create_ = reinterpret_cast<VekkoDhCreateFn>(::dlsym(module_, "vekko_dh_create"));
    destroy_ = reinterpret_cast<VekkoDhDestroyFn>(::dlsym(module_, "vekko_dh_destroy"));
    generate_ = reinterpret_cast<VekkoDhGenerateRequestFn>(::dlsym(module_, "vekko_dh_generate_request"));
    derive_ = reinterpret_cast<VekkoDhDeriveKeyFn>(::dlsym(module_, "vekko_dh_derive_key"));
    encrypt_ = reinterpret_cast<VekkoDhCryptFn>(::dlsym(module_, "vekko_dh_encrypt"));
    decrypt_ = reinterpret_cast<VekkoDhCryptFn>(::dlsym(module_, "vekko_dh_decrypt"));
    if (create_ != nullptr) context_ = create_();
  }
  ~CipheredDevice() {
    if (fd_ >= 0) ::close(fd_);
    if (context_ != 0) destroy_(context_);
    if (module_ != nullptr) ::dlclose(module_);
  }

  // Connected, keys agreed and logged in as `id`; false at the first step that fails.
  bool Start(std::uint16_t port, const std::string& id) {
    if (context_ == 0) return false;
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    std::string block(VEKKO_BLOCK_SIZE, '\0');
    if (generate_(context_, reinterpret_cast<unsigned char*>(block.data())) != 0 || !Send(Head(block.size()) + block))
      return false;
    const std::string answer = Receive(8 + 256);
    if (answer.size() != 8 + 256 || derive_(context_, reinterpret_cast<const unsigned char*>(answer.data() + 8)) != 0)
      return false;
    std::string signature = answer.substr(8 + 128);
    decrypt_(context_, reinterpret_cast<unsigned char*>(signature.data()), static_cast<int>(signature.size()));
    if (!Send(Cipher(Login(id)))) return false;
    return Read().rfind("$$dc", 0) == 0;  // the login's answer
  }
  // The next frame, deciphered (empty when none came whole); `wire`: its body as it came.
  std::string Read(std::string* wire = nullptr) {
    const std::string head = Receive(8);
    if (head.size() != 8 || head.compare(0, 4, "$#dc") != 0) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, head.data() + 4, 4);
    std::string body = Receive(length);
    if (body.size() != length) return {};
    if (wire != nullptr) *wire = body;
    decrypt_(context_, reinterpret_cast<unsigned char*>(body.data()), static_cast<int>(body.size()));
    return body;
  }

 private:
  static std::string Head(std::size_t length) {
    std::string head = "$#dc";
    const auto n = static_cast<std::uint32_t>(length);
    head.append(reinterpret_cast<const char*>(&n), 4);
    return head;
  }
  static std::string Login(const std::string& id) {
    char now[32];
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    std::strftime(now, sizeof now, "%y%m%d %H%M%S", &local);
    std::vector<std::string> fields = {"1", "V101", id, "", now, "A", "113", "30", "0", "22", "30", "0", "600", "90",
                                       "0", "0", "0", "0", "0", "1000", "0", "0", "0", "0"};
    fields.resize(30);
    fields.push_back("P-1");
    std::string body;
    for (const std::string& f : fields) body += ',' + f;
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", body.size());
    return "$$dc" + std::string(length) + body + "#";
  }
  std::string Cipher(std::string plain) {
    encrypt_(context_, reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    return Head(plain.size()) + plain;
  }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  std::string Receive(std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < size && (n = ::recv(fd_, out.data() + got, size - got, 0)) > 0;) got += std::size_t(n);
    out.resize(got);
    return out;
  }

  void* module_;
  VekkoDhCreateFn create_ = nullptr;
  VekkoDhDestroyFn destroy_ = nullptr;
  VekkoDhGenerateRequestFn generate_ = nullptr;
  VekkoDhDeriveKeyFn derive_ = nullptr;
  VekkoDhCryptFn encrypt_ = nullptr;
  VekkoDhCryptFn decrypt_ = nullptr;
  VekkoHandle context_ = 0;
  int fd_ = -1;
};

int CALLBACK AcceptEveryLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                              ZorvAppHandle* handle, void*) {
  *handle = 5;
  return 1;
}

// Folder A: a copy of the library and its neighbours, with the key-exchange stand-in and fresh key
// files in "vekko-crypto/".
class CipheredLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = CopyOfTheLibrary();
    ASSERT_FALSE(a_.empty());
    fs::create_directories(a_ / "vekko-crypto");
    fs::copy_file(VEKKO_PATH, a_ / "vekko-crypto/vekko-crypto.so");
    ASSERT_TRUE(vekkotest::MakeKeyFiles((a_ / "vekko-crypto").string() + "/"));
  }
  void TearDown() override { fs::remove_all(a_); }

  fs::path a_;
};

// A second ZORVNET_Initialize (the way to reload changed key files) with a ciphered device logged
// in: the device's next command reaches it ciphered, never in clear. Then the application's stop
// order (login service, media service, uninitialise) and the end of the program, which unloads the
// library: nothing of the device's connection reaches the key-exchange library once it is gone (a
// sanitizer's report would end the child abnormally).
TEST_F(CipheredLibrary, AReloadKeepsTheDeviceCipheredAndTheStopOrderEndsCleanly) {
  const std::string library = (a_ / "libzorvnet.so").string();
  EXPECT_EQ(InFreshProcess([&] {
              ::alarm(30);
              std::ostringstream complaint;
              void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
              if (lib == nullptr) return std::string("dlopen: ") + ::dlerror();
              auto initialize = Export<int (*)(int)>(lib, "ZORVNET_Initialize");
              auto start = Export<int (*)(int, int)>(lib, "ZORVNET_StartLoginService");
              auto startMedia = Export<int (*)(int, int)>(lib, "ZORVNET_StartMediaService");
              auto open = Export<int (*)(const char*, int, int, ZorvSetupHandle*)>(lib, "ZORVNET_OpenSetupDevClientMode");
              auto sendText = Export<int (*)(ZorvSetupHandle, const char*)>(lib, "ZORVNET_SendText");
              auto closeSetup = Export<int (*)(ZorvSetupHandle)>(lib, "ZORVNET_CloseSetup");
              initialize(0x107FE);
              Export<int (*)(void*, DevLoginCB)>(lib, "ZORVNET_RegDevLoginCB")(nullptr, &AcceptEveryLogin);
              const std::uint16_t port = testsupport::FreeTcpUdpPort();
              const std::uint16_t media = testsupport::FreeTcpUdpPort();
              if (start(port, port) != 0) complaint << "the login service did not start; ";
              if (media == port || startMedia(media, 0) != 0) complaint << "the media service did not start; ";
              {
                CipheredDevice device(VEKKO_PATH);
                if (!device.Start(port, "c1")) return complaint.str() + "the device did not log in";
                if (initialize(0x107FE) != 0) complaint << "the second Initialize answered non-zero; ";
                ZorvSetupHandle setup = nullptr;
                if (open("c1", 1, 5000, &setup) != 0) return complaint.str() + "no set-up handle";
                if (sendText(setup, "SECRET-AFTER") != 0) complaint << "the text was not sent; ";
                std::string wire;
                const std::string text = device.Read(&wire);
                if (wire.find("SECRET-AFTER") != std::string::npos) complaint << "the text went out in clear; ";
                if (text.find(",SECRET-AFTER#") == std::string::npos) complaint << "the text did not decipher: " << text << "; ";
                closeSetup(setup);
                Export<int (*)()>(lib, "ZORVNET_StopLoginService")();
                Export<int (*)()>(lib, "ZORVNET_StopMediaService")();
                if (Export<int (*)()>(lib, "ZORVNET_UnInitialize")() != 0) complaint << "UnInitialize answered non-zero; ";
              }
              if (!complaint.str().empty()) return complaint.str();
              std::exit(0);
            }),
            "");
}

}  // namespace
