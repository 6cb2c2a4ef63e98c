// Exports catch everything: nothing is thrown across a module boundary.
#pragma once

namespace compat {

// The body's result, or 1 (failure) when it throws.
template <typename F>
int Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return 1;
  }
}

}  // namespace compat
