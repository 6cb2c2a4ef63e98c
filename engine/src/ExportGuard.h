// Nothing may be thrown across the library's boundary: an export that meets an exception answers with
// its failure value instead.
#pragma once

template <class Body>
int ExportGuard(Body body, int onException = 1) noexcept {
  try {
    return body();
  } catch (...) {
    return onException;
  }
}
