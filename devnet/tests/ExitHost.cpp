// A program on libzorvnet.so that ends without stopping the library: it runs the login service, the
// media service with a live session and a LAN search, and once a terminal's registration has been
// taken it leaves, with the terminal still registering, by returning from main, by exit(), or by
// exit() from its SIGTERM handler, which comes while the program's thread waits ("signal") or while
// it registers its callback again and again ("calling"), or by returning from main as soon as its first
// registration callback has stopped the search, the live session and the login service ("stopping"),
// whose threads those stops do not wait for inside a callback. As the exit destroys its last object of its
// own, that object waits until the library has taken one more registration, so the library's threads
// surely work while the exit is under way. The callback and what it shares with the program are
// never destroyed.
//   zorvnet_exit_host return|exit|signal|calling|stopping LOGIN_PORT MEDIA_PORT SEARCH_PORT
// Prints "ready" once the services run, "parsing" at the first registration and, calling, "calling"
// once its registrations are under way.
//   zorvnet_exit_host registering|querying|commanding LOGIN_PORT MEDIA_PORT SEARCH_PORT
// The program's main thread takes no SIGTERM: a thread of its own that does nothing else takes it,
// while the main thread is inside the library's calls: registering its callback, asking about the
// terminal, or sending it a command that waits for an answer (from a terminal that logs in with a
// code of 808config.ini and never answers). Prints "ready", then "taker TID" (that thread), then
// "parsing" at the first registration, or "linked" at the terminal's login, then "calling" once
// its calls are under way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zorvnet/ZorvNet.h"

namespace {

std::atomic<long> g_registrations{0};
int g_woken[2] = {-1, -1};  // a byte for each registration (dropped when the pipe is full)

ZorvSessionHandle g_live = nullptr;
std::atomic<bool> g_stopInCallback{false};

void CALLBACK OnRegister(DevLoginInfo*, DWORD* result, void*) {
  *result = 2;  // no such vehicle: nothing is written down
  if (g_stopInCallback.exchange(false)) {
    // Inside a callback these return without waiting for the threads they end, which may still be
    // ending as the program leaves.
    ZORVNET_StopSearchDevice();
    ZORVNET_CloseRealPlay(std::exchange(g_live, nullptr));
    ZORVNET_StopLoginService();
  }
  ++g_registrations;
  const char c = 'r';
  [[maybe_unused]] const ssize_t n = ::write(g_woken[1], &c, 1);  // a full pipe wakes the waiter anyway
}

void WaitForRegistrationPast(long seen) {
  while (g_registrations.load() <= seen) {
    pollfd p{g_woken[0], POLLIN, 0};
    if (::poll(&p, 1, -1) > 0) {
      char drain[64];
      if (::read(g_woken[0], drain, sizeof drain) < 0) continue;
    }
  }
}

int CALLBACK OnLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                     ZorvAppHandle* handle, void*) {
  *handle = 1;
  ++g_registrations;  // the terminal that logs in with its code registers no more
  const char c = 'l';
  [[maybe_unused]] const ssize_t n = ::write(g_woken[1], &c, 1);
  return 1;
}

std::atomic<bool> g_registersToTheEnd{true};  // a terminal keeps registering until the exit

struct LastObject {
  ~LastObject() {
    if (g_registersToTheEnd) WaitForRegistrationPast(g_registrations.load());
  }
} g_last;

void Say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void OnTerm(int) { std::exit(0); }

constexpr const char* kPhone = "013912345678";

// The main thread's calls until the exit, which another thread takes; `how` is registering,
// querying or commanding.
int CallsWhileAnotherThreadExits(std::string_view how) {
  std::atomic<long> taker{0};
  std::thread([&taker] {
    taker = ::syscall(SYS_gettid);
    for (;;) ::pause();
  }).detach();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  if (how == "commanding") {
    g_registersToTheEnd = false;
    ZORVNET_RegDevLoginCB(nullptr, &OnLogin);
  }
  while (taker.load() == 0) std::this_thread::yield();
  Say(("taker " + std::to_string(taker.load()) + "\n").c_str());

  if (how == "commanding") {
    WaitForRegistrationPast(0);
    Say("linked\n");
    for (bool said = false;;) {
      ZorvSetupHandle setup = nullptr;
      if (ZORVNET_OpenSetupDevClientMode(kPhone, 2, 30000, &setup) != 0) continue;  // refused once unloaded
      if (!said) Say("calling\n");
      said = true;
      ZORVNET_SendVideoRequire(setup, "key", 0, 0, 1, 0, "127.0.0.1", 6605);
      ZORVNET_CloseSetup(setup);
    }
  }
  WaitForRegistrationPast(0);
  Say("parsing\n");
  for (long n = 0;; ++n) {
    if (how == "registering") {
      ZORVNET_RegDevRegisterCB(nullptr, &OnRegister);
    } else {
      VehicleState state{};
      Jt808TerminalInfo info{};
      DWORD bytes = 0;
      ZORVNET_CheckDevOnline(kPhone);
      ZORVNET_GetLastestState(kPhone, &state);
      ZORVNET_Get808TerminaInfo(kPhone, &info);
      ZORVNET_GetDevFlow(kPhone, &bytes);
    }
    if (n == 1000) Say("calling\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  ::alarm(60);  // a host that never ends fails its test rather than hanging it
  const std::string_view how = argv[1];
  const int loginPort = std::atoi(argv[2]);
  const int mediaPort = std::atoi(argv[3]);
  const auto searchPort = static_cast<std::uint16_t>(std::atoi(argv[4]));
  // The search stays on this machine, however the program is started.
  if (::setenv("OSTREL_SEARCH_TARGETS", "127.0.0.1", 1) != 0) return 2;
  if (::pipe2(g_woken, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction term{};
  term.sa_handler = &OnTerm;
  ::sigaction(SIGTERM, &term, nullptr);

  ZORVNET_Initialize(0x107FE);
  ZORVNET_RegDevRegisterCB(nullptr, &OnRegister);
  if (ZORVNET_StartLoginService(loginPort, loginPort) != 0 || ZORVNET_StartMediaService(mediaPort, 0) != 0) return 3;
  if (ZORVNET_OpenRealPlayDevClientMode("013912345678", "exit-host", 0, 0, &g_live) != 0 ||
      ZORVNET_StartRealPlay(g_live, nullptr) != 0)
    return 4;
  ZORVNET_StartSearchDevice(searchPort);
  g_stopInCallback = how == "stopping";
  Say("ready\n");

  if (how == "registering" || how == "querying" || how == "commanding") return CallsWhileAnotherThreadExits(how);
  WaitForRegistrationPast(0);
  Say("parsing\n");
  if (how == "signal") {
    for (;;) ::pause();
  }
  if (how == "calling") {
    for (long n = 0;; ++n) {
      ZORVNET_RegDevRegisterCB(nullptr, &OnRegister);
      if (n == 1000) Say("calling\n");
    }
  }
  if (how == "stopping") return 0;
  ZORVNET_StopLoginService();
  if (how == "exit") std::exit(0);
  return 0;
}
