/*
 * Turns text into pieces, numbers, case-changed or hexadecimal forms and back, and manages byte
 * blocks owned by the caller. Where a job exists for both 8-bit and UTF-16 text, a template in the
 * unnamed namespace often does the work and the public functions are thin typed entries to it.
 * Splitting at separators runs through ForEachPiece, which passes views into the caller's text to
 * a callback that copies, parses or cuts them. No state survives a call; only constants are
 * shared. Blocks handed out come from new char[] and are released by the caller with delete[],
 * while AppendToBuffer and ResetBuffer release the block they replace.
 */
#include "base/TextUtil.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "base/CodeConvert.h"
#include "compat/CodePage.h"
#include "compat/Format.h"

namespace {

// Calls piece(view) for each piece between separators and for the one after the last separator.
template <typename Char, typename Fn>
void ForEachPiece(std::basic_string_view<Char> text, Char separator, Fn&& piece) {
  // start is the first character of the piece being collected. For "a;;b;" it moves 0, 2, 3, 5,
  // giving "a", "", "b" and a last empty piece.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == separator) {
      piece(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Runs even for an empty text, so the callback is called at least once; SplitStringW depends on
  // that. start is at most text.size() here, which substr accepts, returning an empty view.
  piece(text.substr(start));
}

// The range from tab to carriage return covers the five control characters 0x09 to 0x0D. Other
// Unicode spaces are not blanks here and end the number.
bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Leading blanks, an optional sign and decimal digits; anything else ends the number. Values out
// of range saturate.
int LeadingInt(std::u16string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && IsBlank(piece[i])) ++i;
  // A sign is consumed only directly before the digits: after "+" or "-" the digit loop starts at
  // once, so "- 3" gives 0.
  bool negative = false;
  if (i < piece.size() && (piece[i] == u'+' || piece[i] == u'-')) negative = piece[i++] == u'-';
  // 64 bits leave room for one more digit after the clamp below, so the multiplication cannot
  // overflow however many digits follow.
  std::int64_t value = 0;
  for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i) {
    value = value * 10 + (piece[i] - u'0');
    // The clamp is one above INT_MAX because the magnitude of INT_MIN is 2147483648.
    // "-99999999999" therefore negates to exactly INT_MIN, while the positive case is cut to
    // INT_MAX at the return.
    if (value > std::int64_t(INT_MAX) + 1) value = std::int64_t(INT_MAX) + 1;
  }
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Empty pieces are skipped, but a piece without digits still reports 0: "1,,2,x" yields 1, 2, 0.
// The caller must rule out a null text, since it is converted to a view straight away.
template <typename Fn>
void ForEachNumber(const char16_t* text, char16_t separator, Fn&& number) {
  // Char is named explicitly because a plain pointer cannot be deduced as a string view.
  ForEachPiece<char16_t>(text, separator, [&](std::u16string_view piece) {
    if (!piece.empty()) number(LeadingInt(piece));
  });
}

// The 8-bit separator as a UTF-16 unit; a byte that is not a whole character matches nothing.
bool SeparatorUnit(char separator, char16_t* unit) {
  // Below 0x80 a UTF-8 byte and its UTF-16 unit have the same value, so the cast is exact. On
  // false, *unit is left as it was.
  if (static_cast<unsigned char>(separator) >= 0x80) return false;
  *unit = static_cast<char16_t>(separator);
  return true;
}

// Works in place and rescans nothing it has written. The views f and t refer to the caller's texts
// throughout, so from and to must not point into *s, whose storage can change with each
// replacement.
template <typename Char>
void ReplaceAll(std::basic_string<Char>* s, const Char* from, const Char* to) {
  if (s == nullptr || from == nullptr || to == nullptr) return;
  const std::basic_string_view<Char> f(from);
  const std::basic_string_view<Char> t(to);
  // An empty `from` would be found at every position, so the loop could go on without end; equal
  // texts would only cost time.
  if (f.empty() || f == t) return;
  // The search resumes at pos + t.size(), behind the inserted text. Replacing "ab" by "abab" in
  // "abab" thus ends after two steps with "abababab" instead of finding its own output again.
  for (std::size_t pos = s->find(f); pos != std::basic_string<Char>::npos; pos = s->find(f, pos + t.size())) {
    s->replace(pos, f.size(), t);
  }
}

// Adds shift to the characters from first to last and leaves the others alone. For upper case the
// shift is -32: 'a' (97) becomes 'A' (65). Bytes of multi-byte UTF-8 characters lie outside both
// letter ranges, so they pass unchanged.
template <typename Char>
void MapAscii(Char* text, Char first, Char last, int shift) {
  if (text == nullptr) return;
  for (; *text != Char(); ++text) {
    if (*text >= first && *text <= last) *text = static_cast<Char>(*text + shift);
  }
}

template <typename Char>
void ReplaceCharIn(Char* text, Char from, Char to) {
  if (text == nullptr || from == to) return;
  // Measure first so that a terminator written as `to` does not end the work early.
  const std::size_t n = std::char_traits<Char>::length(text);
  // The loop stops before the terminator, so a `from` of zero matches nothing and the text keeps
  // its end.
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == from) text[i] = to;
  }
}

// Formats an unsigned value in the given base. A 32-bit value needs at most 8 hexadecimal or 10
// decimal digits, so 16 cells suffice and the error code needs no test.
template <typename String>
String IntText(unsigned value, int base) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  String out;
  // to_chars writes lower-case letters and no terminator, so each digit is raised to upper case
  // here and `end` alone marks where the text stops.
  for (char* p = digits; p != end; ++p) out += static_cast<typename String::value_type>(compat::AsciiUpper(*p));
  return out;
}

// The longest result is "-2147483648" with 11 characters. Building the string from the iterator
// range widens each digit for UTF-16 strings.
template <typename String>
String IntText(int value) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return String(digits, end);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Counted in characters of the result, not in bytes, so it is the same for both string types.
constexpr std::size_t kHexTextLimit = 0x100000;

// Shared by the 8-bit and UTF-16 entries, which check `out` first. Any earlier content of *out is
// replaced, and the separator follows the last byte too.
template <typename Char>
void BytesToHex(std::basic_string<Char>* out, const BYTE* data, int length, const Char* prefix,
                const Char* separator) {
  const std::basic_string_view<Char> p = prefix ? std::basic_string_view<Char>(prefix) : std::basic_string_view<Char>();
  const std::basic_string_view<Char> sep =
      separator ? std::basic_string_view<Char>(separator) : std::basic_string_view<Char>();
  out->assign(p);
  if (data == nullptr || length <= 0) return;
  // Computed as size_t before anything is appended. Prefix "id=", separator "," and 2 bytes give 3
  // + 2 x 3 = 9, the length of "id=0A,FF,".
  const std::size_t total = p.size() + static_cast<std::size_t>(length) * (2 + sep.size());
  if (total >= kHexTextLimit) return;
  out->reserve(total);
  for (int i = 0; i < length; ++i) {
    out->push_back(static_cast<Char>(kHexDigits[data[i] >> 4]));
    out->push_back(static_cast<Char>(kHexDigits[data[i] & 0x0F]));
    out->append(sep);
  }
}

// How many units of a piece fit into `room` without cutting a character.
std::size_t FitUnits(std::string_view piece, std::size_t room) { return Utf8PrefixLength(piece, room); }
// If the last unit that fits is a high surrogate, its partner would be left behind, so it is
// dropped as well. With room 127 and a pair starting at index 126, 126 units are kept.
std::size_t FitUnits(std::u16string_view piece, std::size_t room) {
  if (piece.size() <= room) return piece.size();
  if (room > 0 && piece[room - 1] >= 0xD800 && piece[room - 1] <= 0xDBFF) return room - 1;
  return room;
}

// The array type carries the cell size, so Cell is deduced as 64 or 128 and one unit of it is
// reserved for the terminator. Cells beyond the last piece keep their old content.
template <typename Char, std::size_t Cell>
void SplitToCells(const Char* text, Char separator, Char (*cells)[Cell], int count) {
  if (text == nullptr || cells == nullptr || count <= 0) return;
  int filled = 0;
  ForEachPiece<Char>(text, separator, [&](std::basic_string_view<Char> piece) {
    // ForEachPiece cannot be stopped from the callback, so surplus pieces are walked over and
    // ignored.
    if (filled >= count) return;
    const std::size_t n = FitUnits(piece, Cell - 1);
    // Piece views are not terminated, hence the counted copy and the explicit terminator after it.
    std::memcpy(cells[filled], piece.data(), n * sizeof(Char));
    cells[filled][n] = Char();
    ++filled;
  });
}

}  // namespace

void SplitString(const char* text, char separator, std::vector<std::string>* out) {
  if (text == nullptr || out == nullptr) return;
  ForEachPiece<char>(text, separator, [&](std::string_view piece) { out->emplace_back(piece); });
}

void SplitStringW(const char16_t* text, char16_t separator, std::vector<std::u16string>* out) {
  if (text == nullptr || out == nullptr) return;
  ForEachPiece<char16_t>(text, separator, [&](std::u16string_view piece) { out->emplace_back(piece); });
  // back() exists because at least one piece was just appended, so an older entry of the list
  // cannot be removed. An empty text adds one empty piece and loses it again.
  if (out->back().empty()) out->pop_back();  // the piece after the last separator
}

void SplitToIntsW(const char16_t* text, char16_t separator, std::vector<int>* out) {
  if (text == nullptr || out == nullptr) return;
  ForEachNumber(text, separator, [&](int n) { out->push_back(n); });
}

void SplitToIntsA(const char* text, char separator, std::vector<int>* out) {
  if (text == nullptr || out == nullptr) return;
  const std::u16string wide = Acsii2UnicodeStr(text);
  char16_t unit = 0;
  if (SeparatorUnit(separator, &unit)) {
    SplitToIntsW(wide.c_str(), unit, out);
  } else if (!wide.empty()) {
    // With a separator that cannot match, the whole text counts as a single piece and gives one
    // number; an empty text still gives none.
    out->push_back(LeadingInt(wide));
  }
}

void SplitToIntSetW(const char16_t* text, char16_t separator, std::map<int, int>* out) {
  if (text == nullptr || out == nullptr) return;
  // emplace leaves an existing key alone, so a value already stored under that number survives and
  // duplicates collapse.
  ForEachNumber(text, separator, [&](int n) { out->emplace(n, 0); });
}

void SplitToIntSetA(const char* text, char separator, std::map<int, int>* out) {
  if (text == nullptr || out == nullptr) return;
  std::vector<int> numbers;
  SplitToIntsA(text, separator, &numbers);
  for (int n : numbers) out->emplace(n, 0);
}

void SplitToFixedArrayA(const char* text, char separator, char (*cells)[64], int count) {
  SplitToCells(text, separator, cells, count);
}

void SplitToFixedArrayW(const char16_t* text, char16_t separator, char16_t (*cells)[128], int count) {
  SplitToCells(text, separator, cells, count);
}

// `pos` counts the characters already handed out. The result is cleared before the text is read,
// so the text must not point into *rest.
std::string* SplitFixedWidths(std::string* rest, const char* text, std::span<const FixedWidthField> fields) {
  if (rest == nullptr) return nullptr;
  rest->clear();
  if (text == nullptr) return rest;
  const std::string_view all(text);
  std::size_t pos = 0;
  for (const FixedWidthField& f : fields) {
    // Fields after the end of the text are not written, not even with a terminator, so a caller
    // that reads them must initialise them first.
    if (pos == all.size()) break;
    // An unusable field is skipped without consuming text; the next field continues at the same
    // position.
    if (f.buffer == nullptr || f.size <= 0) continue;
    // A size of 1 leaves room for the terminator alone: the field becomes "" and pos does not
    // move.
    const std::size_t n = std::min(all.size() - pos, static_cast<std::size_t>(f.size) - 1);
    std::memcpy(f.buffer, all.data() + pos, n);
    f.buffer[n] = '\0';
    pos += n;
  }
  rest->assign(all.substr(pos));
  return rest;
}

std::string* SplitFixedWidths(std::string* rest, const char* text, std::initializer_list<FixedWidthField> fields) {
  return SplitFixedWidths(rest, text, std::span<const FixedWidthField>(fields.begin(), fields.size()));
}

std::string* SplitFixedWidths2(std::string* rest, const char* text, char* buffer1, int size1, char* buffer2,
                               int size2) {
  return SplitFixedWidths(rest, text, {{buffer1, size1}, {buffer2, size2}});
}

std::string* SplitFixedWidths3(std::string* rest, const char* text, char* buffer1, int size1, char* buffer2,
                               int size2, char* buffer3, int size3) {
  return SplitFixedWidths(rest, text, {{buffer1, size1}, {buffer2, size2}, {buffer3, size3}});
}

void ReplaceCharA(char* text, char from, char to) { ReplaceCharIn(text, from, to); }
void ReplaceCharW(char16_t* text, char16_t from, char16_t to) { ReplaceCharIn(text, from, to); }
void ReplaceChar(char* text, char from, char to) { ReplaceCharA(text, from, to); }

void ReplaceAllA(std::string* s, const char* from, const char* to) { ReplaceAll(s, from, to); }
void ReplaceAllW(std::u16string* s, const char16_t* from, const char16_t* to) { ReplaceAll(s, from, to); }

std::string ReplaceAllCopyA(const char* text, const char* from, const char* to) {
  std::string s = text ? text : "";
  ReplaceAll(&s, from, to);
  return s;
}

std::u16string ReplaceAllCopyW(const char16_t* text, const char16_t* from, const char16_t* to) {
  std::u16string s = text ? text : u"";
  ReplaceAll(&s, from, to);
  return s;
}

void StrToUpperA(char* text) { MapAscii(text, 'a', 'z', 'A' - 'a'); }
void StrToUpperW(char16_t* text) { MapAscii(text, u'a', u'z', u'A' - u'a'); }
void StrToUpper(char* text) { StrToUpperA(text); }
void StrToLowerA(char* text) { MapAscii(text, 'A', 'Z', 'a' - 'A'); }
void StrToLowerW(char16_t* text) { MapAscii(text, u'A', u'Z', u'a' - u'A'); }
void StrToLower(char* text) { StrToLowerA(text); }

bool IsDigitString(const char* text) {
  // Null is rejected although the empty text is accepted, because the loop finds nothing to object
  // to there.
  if (text == nullptr) return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

std::string IntToStringA(int value) { return IntText<std::string>(value); }
std::u16string IntToStringW(int value) { return IntText<std::u16string>(value); }
// The cast to unsigned keeps the bit pattern, so negative values print as two's complement: -42
// becomes FFFFFFD6.
std::string IntToHexStringA(int value) { return IntText<std::string>(static_cast<unsigned>(value), 16); }
std::u16string IntToHexStringW(int value) { return IntText<std::u16string>(static_cast<unsigned>(value), 16); }

int HexDigitValue(char c) {
  // 255 is the lookup's mark for a character that is no digit; it is folded to 0 so that it cannot
  // spoil the arithmetic in HexPairToByte.
  const unsigned char v = UrlHexDigitValue(c);
  return v == 255 ? 0 : v;
}

BYTE HexPairToByte(const char* pair) {
  // Testing the first character before using the second keeps the read within the text: a lone
  // digit takes its terminator as the second digit, worth 0, so "A" gives 0xA0.
  if (pair == nullptr || pair[0] == '\0') return 0;
  return static_cast<BYTE>(HexDigitValue(pair[0]) * 16 + HexDigitValue(pair[1]));
}

std::string* HexToBytesA(std::string* out, const char* hex, int length) {
  if (out == nullptr) return nullptr;
  out->clear();
  if (hex == nullptr || length < 0) return out;
  // Never read past the terminator, whatever length the caller gave.
  const std::size_t all = std::strlen(hex);
  // A length of 0 selects the whole text; a larger length than the text is cut to it. Negative
  // lengths have already returned with an empty result.
  const std::size_t n = length == 0 ? all : std::min(all, static_cast<std::size_t>(length));
  out->reserve(n / 2);
  // The test is written i + 1 < n because n is unsigned and n - 1 would wrap for an empty text.
  // With n = 3 only the pair at 0 is read.
  for (std::size_t i = 0; i + 1 < n; i += 2) out->push_back(static_cast<char>(HexPairToByte(hex + i)));
  return out;
}

// Does not release what *block held before, so the caller must have done so. An empty string still
// yields a one-byte block to be released.
void HexStringToBytes(const std::string& hex, char** block, int* count) {
  if (block == nullptr || count == nullptr) return;
  const std::size_t n = hex.size() / 2;
  char* bytes = new (std::nothrow) char[n + 1];
  if (bytes == nullptr) {
    *block = nullptr;
    *count = 0;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(HexPairToByte(hex.c_str() + 2 * i));
  bytes[n] = '\0';
  *block = bytes;
  *count = static_cast<int>(n);
}

// Null data or a negative length gives an allocated empty text, whereas a failed allocation gives
// a null pointer, so callers can tell the two apart.
void BytesToHexString(const BYTE* data, int length, char** text) {
  if (text == nullptr) return;
  const std::size_t n = (data == nullptr || length < 0) ? 0 : static_cast<std::size_t>(length);
  char* out = new (std::nothrow) char[2 * n + 1];
  if (out != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = kHexDigits[data[i] >> 4];
      out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    out[2 * n] = '\0';
  }
  *text = out;
}

std::string* BytesToHexStringA(std::string* out, const BYTE* data, int length, const char* prefix,
                               const char* separator) {
  if (out != nullptr) BytesToHex(out, data, length, prefix, separator);
  return out;
}

std::u16string* BytesToHexStringW(std::u16string* out, const BYTE* data, int length, const char16_t* prefix,
                                  const char16_t* separator) {
  if (out != nullptr) BytesToHex(out, data, length, prefix, separator);
  return out;
}

void FormatHex(char* buffer, int bufferSize, const BYTE* data, int length) {
  if (buffer == nullptr || bufferSize <= 0) return;
  int bytes = (data == nullptr || length < 0) ? 0 : length;
  // The product is taken in 64 bits because 3 x length can exceed an int. A size of 30 allows (30
  // - 3) / 3 = 9 bytes, 27 characters. Sizes below 3 are handled apart and leave only the
  // terminator.
  if (3 * static_cast<std::int64_t>(bytes) > bufferSize - 3) bytes = bufferSize < 3 ? 0 : (bufferSize - 3) / 3;
  char* p = buffer;
  for (int i = 0; i < bytes; ++i) {
    *p++ = kHexDigits[data[i] >> 4];
    *p++ = kHexDigits[data[i] & 0x0F];
    *p++ = ' ';
  }
  *p = '\0';
}

// Appends to what *out already holds; callers wanting a fresh text clear it first. Null pieces and
// negative lengths other than -1 contribute nothing.
std::string* ConcatPieces(std::string* out, std::span<const TextPiece> pieces) {
  if (out == nullptr) return nullptr;
  for (const TextPiece& piece : pieces) {
    if (piece.text == nullptr) continue;
    if (piece.length == -1) {
      out->append(piece.text);
    } else if (piece.length > 0) {
      // strnlen looks at no more than `length` characters, so a piece cut by its length need not
      // be terminated.
      out->append(piece.text, strnlen(piece.text, static_cast<std::size_t>(piece.length)));
    }
  }
  return out;
}

std::string* ConcatPieces(std::string* out, std::initializer_list<TextPiece> pieces) {
  return ConcatPieces(out, std::span<const TextPiece>(pieces.begin(), pieces.size()));
}

std::string* ConcatPieces2(std::string* out, const char* text1, int length1, const char* text2, int length2) {
  return ConcatPieces(out, {{text1, length1}, {text2, length2}});
}

std::string* ConcatPieces3(std::string* out, const char* text1, int length1, const char* text2, int length2,
                           const char* text3, int length3) {
  return ConcatPieces(out, {{text1, length1}, {text2, length2}, {text3, length3}});
}

// On success the three caller variables change together; on failure none of them does. The data
// must lie outside the block, since growth releases the old block before the data is copied.
bool AppendToBuffer(const void* data, int length, char** block, int* capacity, int* used, int extra) {
  if (block == nullptr || capacity == nullptr || used == nullptr || length < 0) return false;
  if (length > 0 && data == nullptr) return false;
  // Enforces 0 <= used <= capacity, with a null block allowed only at capacity 0. The copies below
  // rely on it.
  if (*used < 0 || *capacity < *used || (*block == nullptr && *capacity != 0)) return false;
  const std::int64_t need = std::int64_t(*used) + length;
  if (need > *capacity) {
    // Rounded down to a multiple of 4: capacity 10, length 5 and extra 16 give 31 / 4 x 4 = 28.
    // Rounding can lose up to 3 bytes, so the result may fall short of need even with an extra of
    // 0.
    const std::int64_t grown = (std::int64_t(*capacity) + length + extra) / 4 * 4;
    // A block that would not hold the data (a small or negative extra) or not fit an int is never
    // put in place: copying the used bytes into it would overrun it.
    if (grown < need || grown > INT_MAX) return false;
    char* bigger = new (std::nothrow) char[static_cast<std::size_t>(grown)];
    if (bigger == nullptr) return false;
    if (*used > 0) std::memcpy(bigger, *block, static_cast<std::size_t>(*used));
    // Released only after its used bytes were copied; for a first growth the pointer is null and
    // delete[] does nothing.
    delete[] *block;
    *block = bigger;
    *capacity = static_cast<int>(grown);
  }
  if (length > 0) std::memcpy(*block + *used, data, static_cast<std::size_t>(length));
  *used += length;
  return true;
}

int ResetBuffer(void** block, int size) {
  if (block == nullptr) return 0;
  // The cast restores the type the block was allocated with, as delete[] requires. The release
  // comes before the size check, so a size of 0 or less serves to free the block.
  delete[] static_cast<char*>(*block);
  *block = nullptr;
  if (size <= 0) return 0;
  // The trailing parentheses zero the bytes; nothing is carried over from the old block.
  char* fresh = new (std::nothrow) char[static_cast<std::size_t>(size)]();
  if (fresh == nullptr) return 0;
  *block = fresh;
  return size;
}
