// zorvnet-login: the login service of libzorvnet.so as an application runs it, for the load test,
// the benchmarks and the soak. It accepts every login and counts logins, logouts (by their delete
// flag) and position reports; the control loop on stdin is the echo servers' ("tcp P", "ready",
// "stats", "quit"), so the scripts drive both alike.
//
//   zorvnet-login [--offline-timeout MS] [--min-fds N]
// Run it from a folder of its own: 808config.ini is read and written beside the library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../echo/EchoCommon.h"
#include "zorvnet/ZorvNet.h"

namespace {

std::atomic<long> g_logins{0};
std::atomic<long> g_logouts0{0};
std::atomic<long> g_logouts1{0};
std::atomic<long> g_reports{0};

int CALLBACK OnLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                     ZorvAppHandle* appHandle, void*) {
  const long n = ++g_logins;
  if (*appHandle == 0) *appHandle = n;
  return 1;
}

void CALLBACK OnLogout(const char*, VehicleState*, ZorvAppHandle, int deleteFlag, void*) {
  ++(deleteFlag == 0 ? g_logouts0 : g_logouts1);
}

void CALLBACK OnRunning(ZorvAppHandle, const char*, VehicleState*, void*) { ++g_reports; }

std::string Stats() {
  return "logins=" + std::to_string(g_logins.load()) + " logouts0=" + std::to_string(g_logouts0.load()) +
         " logouts1=" + std::to_string(g_logouts1.load()) + " reports=" + std::to_string(g_reports.load());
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
  std::fprintf(stderr, "zorvnet-login: %s\nusage: zorvnet-login [--offline-timeout MS] [--min-fds N]\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long offlineTimeoutMs = -1;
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
    else Usage("unknown option");
  }
  echo::RaiseFdLimit(o.minFds, "zorvnet-login");

  ZORVNET_Initialize(0x107FE);
  ZORVNET_RegDevLoginCB(nullptr, &OnLogin);
  ZORVNET_RegDevLogoutCB(nullptr, &OnLogout);
  ZORVNET_RegVehicleRunningCB(nullptr, &OnRunning);
  if (offlineTimeoutMs >= 0) ZORVNET_SetOfflineTimeout(static_cast<int>(offlineTimeoutMs));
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
  echo::ControlLoop(o, Stats);
  ZORVNET_StopLoginService();
  ZORVNET_UnInitialize();
  return 0;
}
