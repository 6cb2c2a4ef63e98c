// printf with the rules of the wide printf family, for the program's UTF-16 entry points: %s and %c
// take UTF-16 text, %hs/%S and %hc/%C 8-bit text; numbers as usual, always in the "C" locale.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/LogWriter.h"
#include "compat/CodePage.h"
#include "compat/Format.h"

namespace {

// The length modifiers after parsing. For integers they decide which type is read from the
// arguments, for text and characters whether it is 16-bit or 8-bit.
enum class Len { None, Hh, H, L, Ll, BigL, Z, J, T, I64, W };

// The conversion must match T exactly, as snprintf trusts it. snprintf returns the full length
// even when it had to cut, so the result is held to the 511 characters that fit; "%.600f" loses
// its end.
template <class T>
void AppendNumber(std::string* out, const std::string& conversion, T value) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, conversion.c_str(), value);
  if (n > 0) out->append(buf, std::size_t(n) < sizeof buf ? std::size_t(n) : sizeof buf - 1);
}

// Width and precision of a string count characters (UTF-16 units for wide text).
void AppendText(std::string* out, std::string text, std::size_t chars, int width, bool left) {
  // The count comes separately because UTF-8 bytes are not characters: three umlauts take 6 bytes
  // but count 3, so width 5 adds two blanks. A width of -1 adds none.
  const std::string pad = (width > 0 && std::size_t(width) > chars) ? std::string(std::size_t(width) - chars, ' ') : "";
  if (left) {
    out->append(text).append(pad);
  } else {
    out->append(pad).append(text);
  }
}

}  // namespace

std::string FormatWideV(const char16_t* format, va_list ap) {
  std::string out;
  if (!format) return out;
  compat::CLocaleScope cLocale;
  va_list args;
  // Works on a copy, so the caller's list is not advanced here.
  va_copy(args, ap);
  const char16_t* p = format;
  while (*p) {
    if (*p != u'%') {
      // Converts the whole run up to the next '%' at once, which keeps surrogate pairs together.
      const char16_t* s = p;
      while (*p && *p != u'%') ++p;
      out += compat::FromUtf16(std::u16string_view(s, std::size_t(p - s)));
      continue;
    }
    // Remembers the '%' so that an unfinished or unknown conversion can be put out as it was
    // written.
    const char16_t* start = p++;
    if (*p == u'%') {
      out += '%';
      ++p;
      continue;
    }
    // The test against 128 comes before the narrowing to char; without it U+0130 would shrink to
    // 0x30 and be taken for the flag '0'. In "%08x" the 0 is a flag and the 8 the width.
    std::string flags;
    while (*p && *p < 128 && std::strchr("-+ #0", char(*p))) flags += char(*p++);
    const bool left = flags.find('-') != std::string::npos;
    int width = -1;
    if (*p == u'*') {
      width = va_arg(args, int);
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      width = 0;
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    // -1 means no precision was given, while a lone '.' means 0, so "%.s" puts out nothing.
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    Len len = Len::None;
    if (*p == u'h') {
      ++p;
      len = Len::H;
      if (*p == u'h') ++p, len = Len::Hh;
    } else if (*p == u'l') {
      ++p;
      len = Len::L;
      if (*p == u'l') ++p, len = Len::Ll;
    } else if (*p == u'L') {
      ++p, len = Len::BigL;
    } else if (*p == u'z') {
      ++p, len = Len::Z;
    } else if (*p == u'j') {
      ++p, len = Len::J;
    } else if (*p == u't') {
      ++p, len = Len::T;
    } else if (*p == u'w') {
      ++p, len = Len::W;
    } else if (*p == u'I') {
      ++p;
      len = Len::Z;
      if (p[0] == u'6' && p[1] == u'4') p += 2, len = Len::I64;
      else if (p[0] == u'3' && p[1] == u'2') p += 2, len = Len::None;
    }
    // The format ended inside a conversion: "50%" puts out "50" and then the '%' as it stands.
    if (!*p) {
      out += compat::FromUtf16(std::u16string_view(start, std::size_t(p - start)));
      break;
    }
    const char16_t conv = *p++;
    // Rebuilt without the original length modifier, since integers are widened below: "%-8I64d"
    // becomes "%-8lld".
    std::string conversion = "%" + flags;
    if (width >= 0) conversion += std::to_string(width);
    if (precision >= 0) conversion += "." + std::to_string(precision);
    switch (conv) {
      case u'd':
      case u'i': {
        // Read with the type the caller passed, narrowed where h or hh asks for it, then widened.
        // "%hd" with 70000 shows 4464.
        long long v;
        switch (len) {
          case Len::L: v = va_arg(args, long); break;
          case Len::Ll: case Len::I64: case Len::J: v = va_arg(args, long long); break;
          case Len::Z: case Len::T: v = va_arg(args, std::ptrdiff_t); break;
          case Len::H: v = short(va_arg(args, int)); break;
          case Len::Hh: v = static_cast<signed char>(va_arg(args, int)); break;
          default: v = va_arg(args, int); break;
        }
        AppendNumber(&out, conversion + "lld", v);
        break;
      }
      case u'u':
      case u'o':
      case u'x':
      case u'X': {
        // Reading as unsigned before widening keeps the width of the type: "%x" with -1 gives
        // ffffffff, not sixteen digits.
        unsigned long long v;
        switch (len) {
          case Len::L: v = va_arg(args, unsigned long); break;
          case Len::Ll: case Len::I64: case Len::J: v = va_arg(args, unsigned long long); break;
          case Len::Z: case Len::T: v = va_arg(args, std::size_t); break;
          case Len::H: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Len::Hh: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          default: v = va_arg(args, unsigned); break;
        }
        AppendNumber(&out, conversion + "ll" + char(conv), v);
        break;
      }
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
        if (len == Len::BigL)
          AppendNumber(&out, conversion + "L" + char(conv), va_arg(args, long double));
        else
          AppendNumber(&out, conversion + char(conv), va_arg(args, double));
        break;
      case u'p':
        AppendNumber(&out, conversion + "p", va_arg(args, void*));
        break;
      case u'c':
      case u'C': {
        const bool wide = conv == u'c' ? len != Len::H : (len == Len::L || len == Len::W);
        const int c = va_arg(args, int);
        if (wide) {
          const char16_t ch = char16_t(c);
          AppendText(&out, compat::FromUtf16(std::u16string_view(&ch, 1)), 1, width, left);
        } else {
          AppendText(&out, std::string(1, char(c)), 1, width, left);
        }
        break;
      }
      case u's':
      case u'S': {
        // Lowercase s is wide unless h is given, capital S is 8-bit unless l or w is given. The
        // wrong choice would read the caller's pointer as the other kind of text.
        const bool wide = conv == u's' ? len != Len::H : (len == Len::L || len == Len::W);
        if (wide) {
          const char16_t* s = va_arg(args, const char16_t*);
          std::u16string_view text = s ? std::u16string_view(s, compat::U16Len(s)) : u"(null)";
          // Cut before the conversion, so precision counts UTF-16 units and not UTF-8 bytes.
          if (precision >= 0 && text.size() > std::size_t(precision)) text = text.substr(0, std::size_t(precision));
          AppendText(&out, compat::FromUtf16(text), text.size(), width, left);
        } else {
          const char* s = va_arg(args, const char*);
          // Measured up to its terminator even when a precision is given, so the text must be
          // null-terminated. Precision and width count bytes here.
          std::string_view text = s ? std::string_view(s) : "(null)";
          if (precision >= 0 && text.size() > std::size_t(precision)) text = text.substr(0, std::size_t(precision));
          AppendText(&out, std::string(text), text.size(), width, left);
        }
        break;
      }
      // The argument is still taken, so that the conversions after it read their own.
      case u'n':
        (void)va_arg(args, void*);  // never written through: a format must not store into memory
        break;
      default:
        // An unknown letter takes no argument of its own, so in "%y %d" the %d still gets the
        // first one.
        out += compat::FromUtf16(std::u16string_view(start, std::size_t(p - start)));
        break;
    }
  }
  va_end(args);
  return out;
}

std::string FormatWide(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatWideV(format, args);
  va_end(args);
  return out;
}
