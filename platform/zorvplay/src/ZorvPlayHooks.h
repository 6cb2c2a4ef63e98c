// Test hooks of libzorvplay, reached by tests that link its core; none is exported.
#pragma once

#include <atomic>

namespace zorvplay {

// Makes every capture fail after its temporary file was written, as a full disk would.
extern std::atomic<bool> gFailCaptureWrites;

}  // namespace zorvplay
