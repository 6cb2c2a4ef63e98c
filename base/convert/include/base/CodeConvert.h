// Conversions between the system code page (UTF-8 on this build), UTF-16, UTF-8, GBK (CP936) and
// Big5 (CP950), and the form encoding of URLs. Characters a target lacks become '?'; invalid UTF-8
// becomes U+FFFD. Every conversion comes as a buffer shape, an allocating shape (new[], the caller
// delete[]s) and a standard-string shape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "compat/CodePage.h"

// Into a caller's buffer, from a zero-terminated source. The result counts the terminator; 0 for
// a null source or buffer and for a buffer that is too small.
// These four then leave an empty string when the buffer holds at least one unit.
int Utf82Unicode(const char* src, char16_t* out, int outChars);
int Acsii2Unicode(const char* src, char16_t* out, int outChars);
int Unicode2Acsii(const char16_t* src, char* out, int outBytes);
int Unicode2Utf8(const char16_t* src, char* out, int outBytes);
// These two leave a buffer that is too small untouched.
int Unicode2Gbk(const char16_t* src, char* out, int outBytes);
int Unicode2Big5(const char16_t* src, char* out, int outBytes);
// These two copy what fits (at most outSize - 1 bytes, never half a character), terminate, and
// return the full converted length without the terminator.
int Utf82Acsii(const char* src, char* out, int outSize);
int Acsii2Utf8(const char* src, char* out, int outSize);

// Into a new array: the result counts the terminator. On failure nothing is allocated, *out is set
// null and the result is 0.
int Utf82UnicodeAlloc(const char* src, char16_t** out);
int Acsii2UnicodeAlloc(const char* src, char16_t** out);
int Unicode2AcsiiAlloc(const char16_t* src, char** out);
int Unicode2Utf8Alloc(const char16_t* src, char** out);
int Utf82AcsiiAlloc(const char* src, char** out);
int Acsii2Utf8Alloc(const char* src, char** out);

// As standard strings. `length` counts bytes or UTF-16 units; -1 reads up to the terminator, which
// is not part of the result. A null source or another negative length gives an empty result.
std::u16string Acsii2UnicodeStr(const char* src, int length = -1);
std::u16string Acsii2UnicodeStr(const std::string& src);
std::u16string Utf82UnicodeStr(const char* src, int length = -1);
std::u16string Utf82UnicodeStr(const std::string& src);
std::string Unicode2AcsiiStr(const char16_t* src, int length = -1);
std::string Unicode2AcsiiStr(const std::u16string& src);
std::string Unicode2Utf8Str(const char16_t* src, int length = -1);
std::string Unicode2Utf8Str(const std::u16string& src);
std::string Unicode2GbkStr(const char16_t* src, int length = -1);
std::string Unicode2GbkStr(const std::u16string& src);
std::string Utf82AcsiiStr(const char* src, int length = -1);
std::string Utf82AcsiiStr(const std::string& src);
std::string Acsii2Utf8Str(const char* src, int length = -1);
std::string Acsii2Utf8Str(const std::string& src);
std::string Utf82GbkStr(const char* src, int length = -1);
std::string Utf82GbkStr(const std::string& src);

// True when the file starts with the UTF-8 byte-order mark EF BB BF.
bool IsUtf8File(const char* path);

// Cutting at whole UTF-8 characters lives in the platform layer.
using compat::Utf8PrefixLength;

// 0-15 for a hexadecimal digit of either case, 255 otherwise.
unsigned char UrlHexDigitValue(char c);
// 16 x first + second, kept to 8 bits.
unsigned char UrlHexPairToByte(const char* pair);

// Form encoding of web forms: letters, digits and -._* stay, a blank becomes '+', every other byte
// becomes %XX (upper-case).
std::string UrlEncode(const std::string& text);
// '+' becomes a blank, %XX (either case) its byte; a '%' not followed by two hexadecimal digits is
// dropped, unless it is the last character.
std::string UrlDecode(const std::string& text);
std::string UrlEncodeAnsi(const char* text);
std::string UrlDecodeToAnsi(const char* text);
std::string UrlDecodeToAnsi(const std::string& text);
std::u16string UrlEncodeW(const char16_t* text);
std::u16string UrlDecodeW(const char16_t* text);
// GBK text, form-encoded only when it holds '+' or '%'.
std::string Unicode2GbkUrlStr(const char16_t* text);
std::string Acsii2GbkUrlStr(const char* text);
