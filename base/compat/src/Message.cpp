#include "compat/Message.h"

#include <dlfcn.h>

int PostMessageA(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  // Looked up at every post, so a host that appears later (or a test's sink) is found.
  auto hook = reinterpret_cast<OstrelPostMessageHook>(dlsym(RTLD_DEFAULT, kPostMessageHookName));
  if (!hook) return 0;
  return hook(window, message, wparam, lparam) ? 1 : 0;
}
