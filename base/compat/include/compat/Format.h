// printf-style formatting and number parsing that never depend on the process locale: a program
// running under a decimal-comma locale must still write "52.5" into files and logs.
#pragma once

#include <cstdarg>
#include <clocale>
#include <locale.h>
#include <string>

namespace compat {

// The "C" locale object, created once.
locale_t CLocale();

// Switches the calling thread to the "C" locale for the guard's lifetime.
class CLocaleScope {
 public:
  CLocaleScope() : old_(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(old_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t old_;
};

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);
// vsnprintf under the "C" locale; same result as vsnprintf.
int CSnprintf(char* buf, std::size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int CVsnprintf(char* buf, std::size_t size, const char* fmt, va_list args);

// strtod under the "C" locale.
double CStrToD(const char* text, char** end = nullptr);

// ASCII-only case mapping and comparison (never locale-dependent).
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
int AsciiCompareNoCase(const char* a, const char* b);
bool AsciiEqualNoCase(std::string_view a, std::string_view b);

}  // namespace compat
