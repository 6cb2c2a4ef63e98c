/*
 * Turns text from one encoding into another by going through UTF-16: compat::ToUtf16 decodes,
 * compat::FromUtf16 encodes, and the helpers in the unnamed namespace check the source and deliver
 * the result. The buffer shapes differ only in what they do with a text that does not fit, which
 * CopyWhole, CopyMeasured and CopyCut each settle in their own way. The allocating shapes share
 * AllocCopy, and the string shapes report a refused source as an empty text. The URL functions
 * work on bytes, so their wide and code-page forms convert to UTF-8 before encoding and from UTF-8
 * after decoding. No state is kept between calls.
 */
#include "base/CodeConvert.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "compat/CodePage.h"

using compat::CodePage;

namespace {

// A source of explicit length, or -1 for "up to the terminator"; false for a null source or a
// bad length.
template <typename Char>
bool SourceView(const Char* src, int length, std::basic_string_view<Char>* view) {
  // Length 0 passes and gives an empty view; only values below -1 are refused. An explicit length
  // also keeps zeros inside the text, which -1 would stop at.
  if (src == nullptr || length < -1) return false;
  if (length == -1) {
    *view = std::basic_string_view<Char>(src);
  } else {
    *view = std::basic_string_view<Char>(src, static_cast<std::size_t>(length));
  }
  return true;
}

// Copies a whole converted text and its terminator, or reports 0 when it does not fit.
template <typename Char>
int CopyWhole(const std::basic_string<Char>& text, Char* out, int outUnits) {
  // Must come before the failure branch below, which writes out[0]: with no room for even one unit
  // the buffer may not be touched.
  if (outUnits <= 0) return 0;
  const std::size_t need = text.size() + 1;
  // "abcd" into 4 units needs 5, so the buffer becomes an empty string and the result is 0. An
  // empty text that fits returns 1, which keeps 0 free for failure.
  if (need > static_cast<std::size_t>(outUnits)) {
    out[0] = Char();
    return 0;
  }
  // memcpy counts bytes, hence the factor: for char16_t a text of 3 units is 6 bytes.
  std::memcpy(out, text.data(), text.size() * sizeof(Char));
  out[text.size()] = Char();
  return static_cast<int>(need);
}

// Two characters of two GBK bytes each need 5 bytes with the terminator, so outBytes 4 returns 0
// and 5 returns 5. The null test for the buffer is made here because Unicode2Gbk and Unicode2Big5
// test only their source.
int CopyMeasured(const std::string& text, char* out, int outBytes) {
  if (out == nullptr || outBytes <= 0) return 0;
  if (text.size() + 1 > static_cast<std::size_t>(outBytes)) return 0;  // buffer left untouched
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return static_cast<int>(text.size() + 1);
}

// The result is the full length even after a cut, so a caller detects truncation by a result of at
// least outSize. Six bytes holding two 3-byte characters, with outSize 6, leave 5 bytes of room: 3
// are copied and 6 is returned. The size test comes first because outSize - 1 is computed unsigned
// and would wrap for 0.
int CopyCut(const std::string& text, char* out, int outSize) {
  if (out == nullptr || outSize <= 0) return 0;
  const std::size_t n = Utf8PrefixLength(text, static_cast<std::size_t>(outSize) - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(text.size());
}

// The non-throwing new turns exhausted memory into a null *out and a 0 result instead of an
// exception. An empty text still yields an array of one unit and returns 1, which the caller has
// to delete[] too.
template <typename Char>
int AllocCopy(const std::basic_string<Char>& text, Char** out) {
  Char* block = new (std::nothrow) Char[text.size() + 1];
  if (block == nullptr) {
    *out = nullptr;
    return 0;
  }
  std::memcpy(block, text.data(), text.size() * sizeof(Char));
  block[text.size()] = Char();
  *out = block;
  return static_cast<int>(text.size() + 1);
}

// A null source, a bad length and an empty text all come back as an empty string, so callers
// cannot tell them apart.
std::u16string ToUtf16(const char* src, int length, CodePage cp) {
  std::string_view view;
  if (!SourceView(src, length, &view) || view.empty()) return {};
  return compat::ToUtf16(view, cp);
}

std::string FromUtf16(const char16_t* src, int length, CodePage cp) {
  std::u16string_view view;
  if (!SourceView(src, length, &view) || view.empty()) return {};
  return compat::FromUtf16(view, cp);
}

// Re-encodes 8-bit text through UTF-16, as every 8-bit to 8-bit conversion does.
std::string Recode(const char* src, int length, CodePage from, CodePage to) {
  // The detour through UTF-16 is taken even when both code pages are the same, which is what
  // replaces malformed bytes: "a\xFF" read as UTF-8 comes out as "a" and the three bytes of
  // U+FFFD.
  std::string_view view;
  if (!SourceView(src, length, &view) || view.empty()) return {};
  return compat::FromUtf16(compat::ToUtf16(view, from), to);
}

bool IsUrlSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '*';
}

}  // namespace

// Both pointers are tested here since CopyWhole writes to its buffer without a null test of its
// own.
int Utf82Unicode(const char* src, char16_t* out, int outChars) {
  if (src == nullptr || out == nullptr) return 0;
  return CopyWhole(compat::ToUtf16(src, CodePage::Utf8), out, outChars);
}

int Acsii2Unicode(const char* src, char16_t* out, int outChars) {
  if (src == nullptr || out == nullptr) return 0;
  return CopyWhole(compat::ToUtf16(src, CodePage::Ansi), out, outChars);
}

int Unicode2Acsii(const char16_t* src, char* out, int outBytes) {
  if (src == nullptr || out == nullptr) return 0;
  return CopyWhole(compat::FromUtf16(src, CodePage::Ansi), out, outBytes);
}

int Unicode2Utf8(const char16_t* src, char* out, int outBytes) {
  if (src == nullptr || out == nullptr) return 0;
  return CopyWhole(compat::FromUtf16(src, CodePage::Utf8), out, outBytes);
}

int Unicode2Gbk(const char16_t* src, char* out, int outBytes) {
  if (src == nullptr) return 0;
  return CopyMeasured(compat::FromUtf16(src, CodePage::Gbk), out, outBytes);
}

int Unicode2Big5(const char16_t* src, char* out, int outBytes) {
  if (src == nullptr) return 0;
  return CopyMeasured(compat::FromUtf16(src, CodePage::Big5), out, outBytes);
}

// A bare pointer selects the const char* overload with its default length of -1, so reading ends
// at the terminator. CopyCut handles a null buffer.
int Utf82Acsii(const char* src, char* out, int outSize) {
  if (src == nullptr) return 0;
  return CopyCut(Utf82AcsiiStr(src), out, outSize);
}

int Acsii2Utf8(const char* src, char* out, int outSize) {
  if (src == nullptr) return 0;
  return CopyCut(Acsii2Utf8Str(src), out, outSize);
}

// A null out is tested first, as there is nowhere to store a null. With a null source the comma
// expression clears *out before returning 0, so no stale pointer is left for the caller to
// delete[].
int Utf82UnicodeAlloc(const char* src, char16_t** out) {
  if (out == nullptr) return 0;
  if (src == nullptr) return *out = nullptr, 0;
  return AllocCopy(compat::ToUtf16(src, CodePage::Utf8), out);
}

int Acsii2UnicodeAlloc(const char* src, char16_t** out) {
  if (out == nullptr) return 0;
  if (src == nullptr) return *out = nullptr, 0;
  return AllocCopy(compat::ToUtf16(src, CodePage::Ansi), out);
}

int Unicode2AcsiiAlloc(const char16_t* src, char** out) {
  if (out == nullptr) return 0;
  if (src == nullptr) return *out = nullptr, 0;
  return AllocCopy(compat::FromUtf16(src, CodePage::Ansi), out);
}

int Unicode2Utf8Alloc(const char16_t* src, char** out) {
  if (out == nullptr) return 0;
  if (src == nullptr) return *out = nullptr, 0;
  return AllocCopy(compat::FromUtf16(src, CodePage::Utf8), out);
}

int Utf82AcsiiAlloc(const char* src, char** out) {
  if (out == nullptr) return 0;
  if (src == nullptr) return *out = nullptr, 0;
  return AllocCopy(Utf82AcsiiStr(src), out);
}

int Acsii2Utf8Alloc(const char* src, char** out) {
  if (out == nullptr) return 0;
  if (src == nullptr) return *out = nullptr, 0;
  return AllocCopy(Acsii2Utf8Str(src), out);
}

std::u16string Acsii2UnicodeStr(const char* src, int length) { return ToUtf16(src, length, CodePage::Ansi); }
std::u16string Acsii2UnicodeStr(const std::string& src) {
  return src.empty() ? std::u16string() : compat::ToUtf16(src, CodePage::Ansi);
}

std::u16string Utf82UnicodeStr(const char* src, int length) { return ToUtf16(src, length, CodePage::Utf8); }
std::u16string Utf82UnicodeStr(const std::string& src) {
  return src.empty() ? std::u16string() : compat::ToUtf16(src, CodePage::Utf8);
}

std::string Unicode2AcsiiStr(const char16_t* src, int length) { return FromUtf16(src, length, CodePage::Ansi); }
std::string Unicode2AcsiiStr(const std::u16string& src) {
  return src.empty() ? std::string() : compat::FromUtf16(src, CodePage::Ansi);
}

std::string Unicode2Utf8Str(const char16_t* src, int length) { return FromUtf16(src, length, CodePage::Utf8); }
std::string Unicode2Utf8Str(const std::u16string& src) {
  return src.empty() ? std::string() : compat::FromUtf16(src, CodePage::Utf8);
}

std::string Unicode2GbkStr(const char16_t* src, int length) { return FromUtf16(src, length, CodePage::Gbk); }
std::string Unicode2GbkStr(const std::u16string& src) {
  return src.empty() ? std::string() : compat::FromUtf16(src, CodePage::Gbk);
}

std::string Utf82AcsiiStr(const char* src, int length) {
  return Recode(src, length, CodePage::Utf8, CodePage::Ansi);
}
// Passing the size rather than -1 keeps zeros inside the string: "a\0b" of 3 bytes stays 3 bytes.
std::string Utf82AcsiiStr(const std::string& src) {
  return Recode(src.data(), static_cast<int>(src.size()), CodePage::Utf8, CodePage::Ansi);
}

std::string Acsii2Utf8Str(const char* src, int length) {
  return Recode(src, length, CodePage::Ansi, CodePage::Utf8);
}
std::string Acsii2Utf8Str(const std::string& src) {
  return Recode(src.data(), static_cast<int>(src.size()), CodePage::Ansi, CodePage::Utf8);
}

std::string Utf82GbkStr(const char* src, int length) { return Recode(src, length, CodePage::Utf8, CodePage::Gbk); }
std::string Utf82GbkStr(const std::string& src) {
  return Recode(src.data(), static_cast<int>(src.size()), CodePage::Utf8, CodePage::Gbk);
}

// Looks for the mark only, so UTF-8 text without one gives false. A file shorter than three bytes,
// or one that cannot be read, fails the test on n.
bool IsUtf8File(const char* path) {
  if (path == nullptr) return false;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned char head[3] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
}

unsigned char UrlHexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 255;
}

// Digits are not checked here, and 255 from a bad one enters the sum: "G0" gives 255 * 16 + 0 =
// 4080, kept to 0xF0. UrlDecode therefore tests both digits before calling.
unsigned char UrlHexPairToByte(const char* pair) {
  if (pair == nullptr || pair[0] == '\0') return 0;
  return static_cast<unsigned char>(UrlHexDigitValue(pair[0]) * 16 + UrlHexDigitValue(pair[1]));
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Needed unsigned for the table lookups below: a negative char shifted right would index
    // before kHex. Byte 0xE9 picks entries 14 and 9, giving "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUrlSafe(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // "x%41%4g%" runs as follows: x is copied, %41 becomes A, the next '%' is dropped because g is
  // no digit, 4 and g are copied as plain characters, and the last '%' stays. The result is
  // "xA4g%".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 == text.size()) {
      out += '%';
    } else if (i + 2 < text.size() && UrlHexDigitValue(text[i + 1]) != 255 &&
               UrlHexDigitValue(text[i + 2]) != 255) {
      out += static_cast<char>(UrlHexPairToByte(&text[i + 1]));
      // Steps over the two digits; the loop's own increment steps over the '%'.
      i += 2;
    }
    // Any other '%' is dropped and decoding goes on with the next character.
  }
  return out;
}

// The escapes spell UTF-8 bytes, whatever the system code page is.
std::string UrlEncodeAnsi(const char* text) {
  if (text == nullptr) return {};
  return UrlEncode(Acsii2Utf8Str(text));
}

std::string UrlDecodeToAnsi(const char* text) {
  if (text == nullptr) return {};
  return UrlDecodeToAnsi(std::string(text));
}

// Decoded bytes are read as UTF-8, so "%FF" ends as U+FFFD rather than as a raw byte.
std::string UrlDecodeToAnsi(const std::string& text) { return Utf82AcsiiStr(UrlDecode(text)); }

std::u16string UrlEncodeW(const char16_t* text) {
  if (text == nullptr) return {};
  return Utf82UnicodeStr(UrlEncode(Unicode2Utf8Str(text)));
}

std::u16string UrlDecodeW(const char16_t* text) {
  if (text == nullptr) return {};
  return Utf82UnicodeStr(UrlDecode(Unicode2Utf8Str(text)));
}

// Text without '+' or '%' is returned unencoded, blanks included: "a b" stays, while "50% off"
// becomes "50%25+off". Searching single bytes works on GBK because the second byte of a
// double-byte character is 0x40 or higher, above both signs.
std::string Unicode2GbkUrlStr(const char16_t* text) {
  std::string gbk = Unicode2GbkStr(text);
  if (gbk.find_first_of("+%") != std::string::npos) return UrlEncode(gbk);
  return gbk;
}

std::string Acsii2GbkUrlStr(const char* text) {
  if (text == nullptr) return {};
  return Unicode2GbkUrlStr(Acsii2UnicodeStr(text).c_str());
}
