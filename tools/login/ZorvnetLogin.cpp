// zorvnet-login: the login service of libzorvnet.so as an application runs it, for the load test,
// the benchmarks and the soak. It accepts every login and counts logins, logouts (by their delete
// flag) and position reports; the control loop on stdin is the echo servers' ("tcp P", "ready",
// "stats", "quit"), so the scripts drive both alike.
//
// With --live 1 it is also the live benchmark's caller: it runs the media service (its port printed
// as "media P" before "ready"), and for each terminal that logs in it opens a live video session
// under the terminal's device id as device id and key (channel 0, stream 0, no window) and asks the
// terminal for that video on the media port; "stats" adds the sessions opened and the bytes their
// data callbacks were handed.
//
//   zorvnet-login [--offline-timeout MS] [--min-fds N] [--live 0|1]
// Run it from a folder of its own: 808config.ini is read and written beside the library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../echo/EchoCommon.h"
#include "zorvnet/ZorvNet.h"

namespace {

std::atomic<long> g_logins{0};
std::atomic<long> g_logouts0{0};
std::atomic<long> g_logouts1{0};
std::atomic<long> g_reports{0};
std::atomic<long> g_liveSessions{0};
std::atomic<long long> g_mediaBytes{0};

void CALLBACK OnMediaData(const BYTE*, int length, int, DWORD, DWORD, void*) {
  if (length > 0) g_mediaBytes += length;
}

// Opens the live sessions of the terminals that logged in, off the pool's threads: the set-up handle
// needs the login record, which exists only once the login callback has accepted.
class LiveCaller {
 public:
  // Before the login service starts: logins are queued from then on.
  void Enable() { enabled_ = true; }
  void Start(int mediaPort) {
    mediaPort_ = mediaPort;
    worker_ = std::thread([this] { Run(); });
  }
  void Add(const char* deviceId) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(lock_);
    if (!seen_.insert(deviceId).second) return;
    queue_.emplace_back(deviceId);
    wake_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
      wake_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
    for (ZorvSessionHandle h : sessions_) ZORVNET_CloseRealPlay(h);
  }

 private:
  void Run() {
    for (;;) {
      std::string id;
      {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        id = std::move(queue_.front());
        queue_.pop_front();
      }
      Open(id);
    }
  }
  void Open(const std::string& id) {
    ZorvSessionHandle session = nullptr;
    if (ZORVNET_OpenRealPlayDevClientMode(id.c_str(), id.c_str(), 0, 0, &session) != 0) return;
    sessions_.push_back(session);
    ZORVNET_SetRealDataCallBack(session, nullptr, &OnMediaData);
    ZORVNET_StartRealPlay(session, nullptr);
    ZorvSetupHandle setup = nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (ZORVNET_OpenSetupDevClientMode(id.c_str(), 1, 5000, &setup) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (setup == nullptr) {
      std::fprintf(stderr, "zorvnet-login: %s never became ready for a set-up handle\n", id.c_str());
      return;
    }
    const int asked = ZORVNET_SendVideoRequire(setup, id.c_str(), 0, 0, 1, 0, "127.0.0.1", mediaPort_);
    if (asked == 0) {
      ++g_liveSessions;
    } else {
      std::fprintf(stderr, "zorvnet-login: %s refused the video request (%d)\n", id.c_str(), asked);
    }
    ZORVNET_CloseSetup(setup);
  }

  std::atomic<bool> enabled_{false};
  int mediaPort_ = 0;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::set<std::string> seen_;
  bool stop_ = false;
  std::thread worker_;
  std::vector<ZorvSessionHandle> sessions_;  // the worker's, then Stop's
};

LiveCaller g_live;

int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                     ZorvAppHandle* appHandle, void*) {
  const long n = ++g_logins;
  if (*appHandle == 0) *appHandle = n;
  char id[sizeof info->deviceId + 1] = {};
  std::memcpy(id, info->deviceId, sizeof info->deviceId);
  g_live.Add(id);
  return 1;
}

void CALLBACK OnLogout(const char*, VehicleState*, ZorvAppHandle, int deleteFlag, void*) {
  ++(deleteFlag == 0 ? g_logouts0 : g_logouts1);
}

void CALLBACK OnRunning(ZorvAppHandle, const char*, VehicleState*, void*) { ++g_reports; }

std::string Stats() {
  return "logins=" + std::to_string(g_logins.load()) + " logouts0=" + std::to_string(g_logouts0.load()) +
         " logouts1=" + std::to_string(g_logouts1.load()) + " reports=" + std::to_string(g_reports.load()) +
         " live=" + std::to_string(g_liveSessions.load()) + " media_bytes=" + std::to_string(g_mediaBytes.load());
}

// A port the system has just handed out for TCP; the service's start tells whether UDP has it too.
int SomeFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "zorvnet-login: %s\nusage: zorvnet-login [--offline-timeout MS] [--min-fds N] [--live 0|1]\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long offlineTimeoutMs = -1;
  bool live = false;
  echo::Options o;
  o.tcp.clear();  // the port is printed here: the service listens on every address
  for (int i = 1; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) Usage("option without value");
    char* end = nullptr;
    const long value = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || value < 0) Usage("bad value");
    if (key == "--offline-timeout") offlineTimeoutMs = value;
    else if (key == "--min-fds") o.minFds = value;
    else if (key == "--live") live = value != 0;
    else Usage("unknown option");
  }
  echo::RaiseFdLimit(o.minFds, "zorvnet-login");

  ZORVNET_Initialize(0x107FE);
  ZORVNET_RegDevLoginCB(nullptr, &OnLogin);
  ZORVNET_RegDevLogoutCB(nullptr, &OnLogout);
  ZORVNET_RegVehicleRunningCB(nullptr, &OnRunning);
  if (offlineTimeoutMs >= 0) ZORVNET_SetOfflineTimeout(static_cast<int>(offlineTimeoutMs));
  if (live) g_live.Enable();
  int port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    const int candidate = SomeFreePort();
    if (candidate != 0 && ZORVNET_StartLoginService(candidate, candidate) == 0) port = candidate;
  }
  if (port == 0) {
    std::fprintf(stderr, "zorvnet-login: no port was free for both TCP and UDP\n");
    ZORVNET_UnInitialize();
    return 1;
  }
  std::printf("tcp %d\n", port);
  if (live) {
    int mediaPort = 0;
    for (int attempt = 0; attempt < 50 && mediaPort == 0; ++attempt) {
      const int candidate = SomeFreePort();
      if (candidate != 0 && ZORVNET_StartMediaService(candidate, 0) == 0) mediaPort = candidate;
    }
    if (mediaPort == 0) {
      std::fprintf(stderr, "zorvnet-login: no port was free for the media service\n");
      ZORVNET_StopLoginService();
      ZORVNET_UnInitialize();
      return 1;
    }
    g_live.Start(mediaPort);
    std::printf("media %d\n", mediaPort);
  }
  echo::ControlLoop(o, Stats);
  g_live.Stop();
  ZORVNET_StopLoginService();
  ZORVNET_StopMediaService();
  ZORVNET_UnInitialize();
  return 0;
}
