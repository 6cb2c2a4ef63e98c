// A process-wide object that is never destroyed. A library's threads run until its unload, and an
// exit reaches that unload only after destroying every static object made later, such as one made
// on first use by those very threads: what they reach is kept in one of these instead. The object
// itself lives in static storage, so an unloaded module leaves on the heap only what it still held.
#pragma once

#include <new>
#include <utility>

namespace compat {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace compat
