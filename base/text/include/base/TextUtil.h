// Free helpers on zero-terminated texts and strings: splitting, replacing, ASCII case changes,
// numbers and hexadecimal, hexadecimal dumps and a growable byte buffer. 8-bit texts are in the
// system code page (UTF-8); the W forms work on UTF-16. Null arguments do nothing.
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "compat/Platform.h"

// --- Splitting ---

// Appends every piece between separators and then the piece after the last one, empty or not:
// n separators give n + 1 pieces.
void SplitString(const char* text, char separator, std::vector<std::string>* out);
// The same, but the piece after the last separator is appended only when it is not empty.
void SplitStringW(const char16_t* text, char16_t separator, std::vector<std::u16string>* out);
// The number of every non-empty piece (leading blanks, sign, digits; 0 for a piece that is not a
// number). The A forms read the text as UTF-16.
void SplitToIntsW(const char16_t* text, char16_t separator, std::vector<int>* out);
void SplitToIntsA(const char* text, char separator, std::vector<int>* out);
// The same numbers as keys with the value 0.
void SplitToIntSetW(const char16_t* text, char16_t separator, std::map<int, int>* out);
void SplitToIntSetA(const char* text, char separator, std::map<int, int>* out);
// Fills up to `count` cells with the successive pieces, each cut (at a whole character) to fit and
// terminated; the piece after the last separator fills the next cell.
void SplitToFixedArrayA(const char* text, char separator, char (*cells)[64], int count);
void SplitToFixedArrayW(const char16_t* text, char16_t separator, char16_t (*cells)[128], int count);

// A field of SplitFixedWidths: receives at most size - 1 characters and a terminator.
struct FixedWidthField {
  char* buffer;
  int size;
};
// Cuts consecutive fields off the front of the text, stopping early at its end; *rest receives what
// is left and is returned.
std::string* SplitFixedWidths(std::string* rest, const char* text, std::span<const FixedWidthField> fields);
std::string* SplitFixedWidths(std::string* rest, const char* text, std::initializer_list<FixedWidthField> fields);
std::string* SplitFixedWidths2(std::string* rest, const char* text, char* buffer1, int size1, char* buffer2,
                               int size2);
std::string* SplitFixedWidths3(std::string* rest, const char* text, char* buffer1, int size1, char* buffer2,
                               int size2, char* buffer3, int size3);

// --- Replacing and case ---

// Replaces one character by another in place; the terminator is never replaced.
void ReplaceCharA(char* text, char from, char to);
void ReplaceCharW(char16_t* text, char16_t from, char16_t to);
void ReplaceChar(char* text, char from, char to);
// Replaces every occurrence, scanning on behind each replacement. Nothing happens when a text is
// null, the two are equal or `from` is empty.
void ReplaceAllA(std::string* s, const char* from, const char* to);
void ReplaceAllW(std::u16string* s, const char16_t* from, const char16_t* to);
std::string ReplaceAllCopyA(const char* text, const char* from, const char* to);
std::u16string ReplaceAllCopyW(const char16_t* text, const char16_t* from, const char16_t* to);
// ASCII letters only: a-z and A-Z, in place.
void StrToUpperA(char* text);
void StrToUpperW(char16_t* text);
void StrToUpper(char* text);
void StrToLowerA(char* text);
void StrToLowerW(char16_t* text);
void StrToLower(char* text);

// --- Numbers and hexadecimal ---

// Every character a decimal digit; the empty text too.
bool IsDigitString(const char* text);
std::string IntToStringA(int value);
std::u16string IntToStringW(int value);
// Upper-case hexadecimal without prefix ("%X": -1 is FFFFFFFF).
std::string IntToHexStringA(int value);
std::u16string IntToHexStringW(int value);
// 0-15 for a hexadecimal digit of either case, 0 for anything else.
int HexDigitValue(char c);
BYTE HexPairToByte(const char* pair);
// *out = the bytes of the hexadecimal pairs of the first `length` characters (0: the whole text);
// an odd last character is ignored.
std::string* HexToBytesA(std::string* out, const char* hex, int length);
// *block = new[] of hex.size() / 2 + 1 bytes: the converted pairs and a final 0.
void HexStringToBytes(const std::string& hex, char** block, int* count);
// *text = new[] of 2 x length + 1 bytes: "%02X" per byte and the terminator.
void BytesToHexString(const BYTE* data, int length, char** text);
// *out = prefix, then per byte two upper-case digits and the separator; only the prefix when the
// whole would reach 1048576 characters.
std::string* BytesToHexStringA(std::string* out, const BYTE* data, int length, const char* prefix,
                               const char* separator);
std::u16string* BytesToHexStringW(std::u16string* out, const BYTE* data, int length, const char16_t* prefix,
                                  const char16_t* separator);
// "%02X " per byte, as many bytes as keep 3 x bytes <= bufferSize - 3, then a terminator.
void FormatHex(char* buffer, int bufferSize, const BYTE* data, int length);

// A piece of ConcatPieces: length -1 the whole text, 0 nothing, n the first n characters (fewer at
// a terminator).
struct TextPiece {
  const char* text;
  int length;
};
std::string* ConcatPieces(std::string* out, std::span<const TextPiece> pieces);
std::string* ConcatPieces(std::string* out, std::initializer_list<TextPiece> pieces);
std::string* ConcatPieces2(std::string* out, const char* text1, int length1, const char* text2, int length2);
std::string* ConcatPieces3(std::string* out, const char* text1, int length1, const char* text2, int length2,
                           const char* text3, int length3);

// --- Growable byte buffer (block from new[], capacity and used size kept by the caller) ---

// Grows the block to ((capacity + length + extra) / 4) x 4 bytes when the data does not fit, then
// appends it. False, with nothing copied, when it still does not fit or memory runs out; a block
// that would not hold the data is never put in place of the old one.
bool AppendToBuffer(const void* data, int length, char** block, int* capacity, int* used, int extra);
// Releases the old block and puts a zero-filled block of `size` bytes (new[] of char) in its place;
// returns the size, or 0 with a null block when it cannot.
int ResetBuffer(void** block, int size);
