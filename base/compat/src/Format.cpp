/*
 * Formats text printf-style, parses floating-point numbers under the C locale and compares text
 * without regard to ASCII case. All formatting ends in CVsnprintf; Format reaches it through
 * FormatV, which measures and fills in one pass when the result is short.
 */
#include "compat/Format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace compat {

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

int CVsnprintf(char* buf, std::size_t size, const char* fmt, va_list args) {
  CLocaleScope scope;
  return std::vsnprintf(buf, size, fmt, args);
}

int CSnprintf(char* buf, std::size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = CVsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

std::string FormatV(const char* fmt, va_list args) {
  if (!fmt) return {};
  va_list copy;
  // The first pass uses up the list it is given, so it gets a copy and args stays fresh for a
  // second.
  va_copy(copy, args);
  char small[256];
  const int n = CVsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 255 characters still fit here, 256 take the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  CVsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(fmt, args);
  va_end(args);
  return s;
}

double CStrToD(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

int AsciiCompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto ca = static_cast<unsigned char>(AsciiLower(*a));
    const auto cb = static_cast<unsigned char>(AsciiLower(*b));
    // A shorter text ends the loop at its terminator: "ab" against "abc" gives 0 - 99.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace compat
