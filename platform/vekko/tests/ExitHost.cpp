// A program that ends while two threads encrypt, as the device library's threads do while a program
// exits: that library loads this one at run time, so the exit cleans this one up before the device
// library's unload has stopped them. Loaded here the same way, from the path given, with threads
// that the exit stops as that unload does. What a thread still sends must never leave in the clear.
//   vekko_exit_host PATH_OF_VEKKO_CRYPTO
// Exit code 0; 3 when a thread's clear text went out as it was; 2 when the library was not usable.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "testsupport/ExitRuns.h"
#include "vekko/Vekko.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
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
  g_threads.Start(2, &SendOne);
  return 0;
}
