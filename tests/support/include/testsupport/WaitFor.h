// Polls a condition another thread makes true, up to a limit; false when it never came.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Done>
bool WaitFor(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
