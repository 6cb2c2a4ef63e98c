// Text encodings. The "system code page" of this build is UTF-8, fixed and never taken from the
// locale. UTF-16 is char16_t. Recorder and device text that is not valid UTF-8 is GBK.
#pragma once

#include <string>
#include <string_view>

namespace compat {

enum class CodePage : unsigned {
  Ansi = 0,      // the system code page: UTF-8 here
  Gbk = 936,     // simplified Chinese (CP936)
  Big5 = 950,    // traditional Chinese (CP950)
  Utf8 = 65001,
};

// Decodes to UTF-16. Invalid UTF-8 bytes and undecodable GBK/Big5 bytes become U+FFFD.
std::u16string ToUtf16(std::string_view text, CodePage cp = CodePage::Ansi);
// Encodes UTF-16. Characters the target lacks become '?'; a lone surrogate becomes U+FFFD in UTF-8
// (or '?' in GBK/Big5). When `lossless` is given it is set false if any character was replaced.
std::string FromUtf16(std::u16string_view text, CodePage cp = CodePage::Ansi, bool* lossless = nullptr);

inline std::u16string Utf8ToUtf16(std::string_view s) { return ToUtf16(s, CodePage::Utf8); }
inline std::string Utf16ToUtf8(std::u16string_view s) { return FromUtf16(s, CodePage::Utf8); }

bool IsValidUtf8(std::string_view text);
// Text from a recorder or device for display: kept when it is valid UTF-8, else read as GBK.
std::string DeviceTextToUtf8(std::string_view text);

// Longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8 sequence, and
// that prefix itself: every cut of a line, a field or an on-screen text goes through these.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes);
inline std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
  return text.substr(0, Utf8PrefixLength(text, maxBytes));
}

// Length of a zero-terminated UTF-16 text.
std::size_t U16Len(const char16_t* s);

// Closes the GBK and Big5 converters that wait for the next conversion. A module's unload calls it
// once its own threads have ended; a later conversion opens what it needs again.
void ReleaseCodePages();

}  // namespace compat
