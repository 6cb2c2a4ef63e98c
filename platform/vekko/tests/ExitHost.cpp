// A program that ends while two threads encrypt, as the device library's threads do while a program
// exits: that library loads this one at run time, so the exit cleans this one up before the device
// library's unload has stopped them. Loaded here the same way, from the path given, with threads
// that the exit stops as that unload does. What a thread still sends must never leave in the clear.
// With "signal", the program instead ends from its SIGTERM handler, which lands on the main thread
// while that encrypts a large buffer and another thread waits to encrypt on the same context.
//   vekko_exit_host PATH_OF_VEKKO_CRYPTO [signal]
// Exit code 0; 3 when a thread's clear text went out as it was; 2 when the library was not usable;
// 4 when the signal was lost; 5 when the large call returned before the signal was sent, which shows
// nothing; killed by its alarm when the exit hung.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ExitRuns.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/Threads.h"
#include "vekko/Vekko.h"

#if OSTREL_TEST_TSAN
// The exit from the SIGTERM handler is the program's own choice, not what is checked here.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

namespace {

constexpr char kClear[] = "$$dc0001,V1,a frame in the clear#";

testsupport::ThreadsUntilExit g_threads;
VekkoDhCryptFn g_encrypt = nullptr;
std::array<VekkoHandle, 2> g_device{};  // a keyed context for each thread

bool SendOne(int thread) {
  unsigned char data[sizeof kClear];
  std::memcpy(data, kClear, sizeof data);
  g_encrypt(g_device[thread], data, static_cast<int>(sizeof data));
  return std::memcmp(data, kClear, sizeof data) != 0;
}

// The handler's exit comes while the main thread holds the context, in the middle of its call; the
// other thread's call waits for the context meanwhile. The exit must neither wait for that call for
// good nor lose the signal.
std::atomic<long> g_waiter{0};
std::atomic<bool> g_sending{false};  // set before the signal is sent
std::atomic<bool> g_sent{false};     // and after

bool SendOnTheMainThreadsContext(int) {
  g_waiter = testsupport::ThreadId();
  return SendOne(0);
}

int EndFromTheHandler() {
  ::alarm(20);
  ::signal(SIGTERM, [](int) { std::exit(0); });
  static const pthread_t main = ::pthread_self();
  static std::atomic<bool> encrypting{false};
  g_threads.Start(1, &SendOnTheMainThreadsContext);
  std::thread([] {
    while (!encrypting) std::this_thread::yield();
    // Asleep in a wait: for the context, which the main thread holds.
    while (!testsupport::WaitsIn(g_waiter, nullptr, SIZE_MAX)) std::this_thread::yield();
    g_sending = true;
    ::pthread_kill(main, SIGTERM);
    g_sent = true;
  }).detach();
  std::vector<unsigned char> large(std::size_t{1} << 27, 'x');
  encrypting = true;
  g_encrypt(g_device[0], large.data(), static_cast<int>(large.size()));
  // A busy machine may let the call end before the other thread was seen waiting.
  if (!g_sending) return 5;
  while (!g_sent) std::this_thread::yield();
  // Sent, and not taken as the call returned: lost if the call left it blocked, else taken now.
  sigset_t held;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &held);
  if (sigismember(&held, SIGTERM)) return 4;
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  ::alarm(60);  // a host that never ends fails its test rather than hanging it
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  auto create = reinterpret_cast<VekkoDhCreateFn>(::dlsym(library, "vekko_dh_create"));
  auto generate = reinterpret_cast<VekkoDhGenerateRequestFn>(::dlsym(library, "vekko_dh_generate_request"));
  auto derive = reinterpret_cast<VekkoDhDeriveKeyFn>(::dlsym(library, "vekko_dh_derive_key"));
  g_encrypt = reinterpret_cast<VekkoDhCryptFn>(::dlsym(library, "vekko_dh_encrypt"));
  if (create == nullptr || generate == nullptr || derive == nullptr || g_encrypt == nullptr) return 2;
  for (VekkoHandle& device : g_device) {
    device = create();
    const VekkoHandle server = create();
    std::array<unsigned char, VEKKO_BLOCK_SIZE> block{};
    if (generate(device, block.data()) != 0 || derive(server, block.data()) != 0 ||
        generate(server, block.data()) != 0 || derive(device, block.data()) != 0)
      return 2;
  }
  if (argc == 3 && std::string(argv[2]) == "signal") return EndFromTheHandler();
  g_threads.Start(2, &SendOne);
  return 0;
}
