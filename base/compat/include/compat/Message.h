// Window messages from library threads to the program. Each module carries its own copy of the
// base library, so the program cannot install a hook in it; instead the program exports one C
// function under a fixed name (global to every module it loads), which queues the message and
// returns at once. Tests export their own recording sink the same way.
#pragma once

#include <cstdint>

extern "C" typedef int (*OstrelPostMessageHook)(void* window, std::uint32_t message, std::uintptr_t wparam,
                                                std::intptr_t lparam);
inline constexpr const char* kPostMessageHookName = "OstrelPostMessage";

// 1 when the host queued the message; 0 when it has no hook or refused it (the caller then still
// owns whatever lparam points to). Never blocks.
int PostMessageA(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
