// UTF-8 text into the traditional or the simplified Chinese script, phrase by phrase, on the
// system's script-conversion dictionaries. A unit of its own so that only what calls these links the
// conversion library.
#pragma once

#include <string>

// The result is UTF-8; invalid UTF-8 in the source becomes U+FFFD first. `length` counts bytes, -1
// reads up to the terminator. A null source, another negative length or missing dictionaries give
// an empty result.
std::string Utf82TraditionalStr(const char* src, int length = -1);
std::string Utf82TraditionalStr(const std::string& src);
std::string Utf82SimplifiedStr(const char* src, int length = -1);
std::string Utf82SimplifiedStr(const std::string& src);
