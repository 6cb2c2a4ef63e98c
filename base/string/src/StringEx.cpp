/*
 * Carries out the byte-string operations on the one std::string that a CStringEx holds. Callers
 * pass int positions, and the methods settle null, negative and too large values before the cast
 * to size_t would make a negative number huge; npos goes back as -1. GetAt, SetAt and Insert throw
 * on a bad index, while Delete and the cutting methods clamp it or do nothing. The number makers
 * rely on Format, which like text Replace and LoadFile builds its result aside and swaps it in
 * last.
 */
#include "base/StringEx.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "compat/CodePage.h"
#include "compat/Format.h"

namespace {

[[noreturn]] void ThrowBadPosition() { throw std::out_of_range("invalid string position"); }

// An empty tail passes too, so "100." becomes "100.0" in FromDouble; the 'e' in "1.0e+20" makes
// the test fail.
bool IsFractionText(const std::string& s, std::size_t point) {
  for (std::size_t i = point + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

CStringEx& CStringEx::operator=(const std::string& text) {
  m_str = text;
  return *this;
}

CStringEx& CStringEx::operator=(char c) {
  m_str.assign(1, c);
  return *this;
}

CStringEx& CStringEx::operator=(const char* text) {
  if (text == nullptr) {
    m_str.clear();
  } else {
    m_str.assign(text);
  }
  return *this;
}

CStringEx CStringEx::FromText(const char* text) { return CStringEx(text); }

CStringEx CStringEx::FromInt(int value, const char* format) {
  CStringEx s;
  s.Format(format ? format : "%d", value);
  return s;
}

CStringEx CStringEx::FromUInt(unsigned value, const char* format) {
  CStringEx s;
  s.Format(format ? format : "%u", value);
  return s;
}

CStringEx CStringEx::FromDouble(double value, const char* format) {
  CStringEx s;
  s.Format(format ? format : "%lf", value);
  // Only a plain fraction at the very end is trimmed: "%.0f" of 100 or "%e" must stay as they are.
  const std::size_t point = s.m_str.rfind('.');
  // With "%lf", 2.5 prints as "2.500000" and loses five zeros; 3 prints as "3.000000", shrinks to
  // "3." and gets one zero back.
  if (point != std::string::npos && IsFractionText(s.m_str, point)) {
    while (s.m_str.size() > point + 1 && s.m_str.back() == '0') s.m_str.pop_back();
    if (s.m_str.size() == point + 1) s.m_str.push_back('0');
  }
  return s;
}

char CStringEx::GetAt(int index) const {
  // The sign is tested first, since the cast would make -1 a huge position. An index equal to the
  // length is refused as well.
  if (index < 0 || static_cast<std::size_t>(index) >= m_str.size()) ThrowBadPosition();
  return m_str[static_cast<std::size_t>(index)];
}

void CStringEx::SetAt(int index, char c) {
  if (index < 0 || static_cast<std::size_t>(index) >= m_str.size()) ThrowBadPosition();
  m_str[static_cast<std::size_t>(index)] = c;
}

char* CStringEx::GetBufferSetLength(int n) {
  if (n > 0 && static_cast<std::size_t>(n) > m_str.size()) m_str.resize(static_cast<std::size_t>(n), '\0');
  return m_str.data();
}

// Looks for the last non-zero byte, so zeros inside the text stay: "abcd" with four zeros behind
// it is cut to length 4, and a text of zeros alone becomes empty.
void CStringEx::ReleaseBuffer() {
  const std::size_t end = m_str.find_last_not_of('\0');
  m_str.resize(end == std::string::npos ? 0 : end + 1);
}

int CStringEx::Find(char c, int start) const {
  const std::size_t pos = m_str.find(c, static_cast<std::size_t>(std::max(start, 0)));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CStringEx::Find(const char* text, int start) const {
  if (text == nullptr) return -1;
  const std::size_t pos = m_str.find(text, static_cast<std::size_t>(std::max(start, 0)));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CStringEx::ReverseFind(char c) const {
  const std::size_t pos = m_str.rfind(c);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CStringEx::FindOneOf(const char* set) const {
  if (set == nullptr || *set == '\0') return -1;
  const std::size_t pos = m_str.find_first_of(set);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CStringEx::Format(const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  // A pass uses up its va_list, so the measuring pass gets a copy and args is left for the writing
  // pass.
  va_list measure;
  va_copy(measure, args);
  const int n = compat::CVsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) {
    va_end(args);
    return -1;
  }
  // Formatted into a fresh buffer: an argument may point into our own text.
  std::string text(static_cast<std::size_t>(n), '\0');
  // n leaves out the terminator, so the size handed over is one more; that byte lands on the zero
  // std::string keeps behind its text.
  const int written = compat::CVsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  if (written != n) return -1;
  m_str.swap(text);
  return n;
}

CStringEx& CStringEx::operator+=(const char* text) {
  if (text != nullptr) m_str.append(text);
  return *this;
}

CStringEx& CStringEx::operator+=(char c) {
  m_str.push_back(c);
  return *this;
}

CStringEx& CStringEx::operator+=(const CStringEx& text) {
  m_str.append(text.m_str);
  return *this;
}

int CStringEx::Insert(int index, char c) {
  if (index < 0 || static_cast<std::size_t>(index) > m_str.size()) ThrowBadPosition();
  m_str.insert(static_cast<std::size_t>(index), 1, c);
  return GetLength();
}

int CStringEx::Insert(int index, const char* text) {
  if (index < 0 || static_cast<std::size_t>(index) > m_str.size()) ThrowBadPosition();
  if (text != nullptr) m_str.insert(static_cast<std::size_t>(index), std::string(text));
  return GetLength();
}

int CStringEx::Delete(int index, int count) {
  // A bad index or count is ignored, not thrown, and erase stops at the end: Delete(4, 10) on
  // "abcdef" leaves "abcd".
  if (index >= 0 && static_cast<std::size_t>(index) < m_str.size() && count > 0) {
    m_str.erase(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
  }
  return GetLength();
}

int CStringEx::Remove(char c) {
  const std::size_t before = m_str.size();
  m_str.erase(std::remove(m_str.begin(), m_str.end(), c), m_str.end());
  return static_cast<int>(before - m_str.size());
}

void CStringEx::Replace(char from, char to) {
  if (from == to) return;
  std::replace(m_str.begin(), m_str.end(), from, to);
}

void CStringEx::Replace(const char* oldText, const char* newText) {
  if (m_str.empty() || oldText == nullptr || newText == nullptr || *oldText == '\0') return;
  const std::string from(oldText);
  const std::string to(newText);
  if (from == to) return;
  std::string result;
  std::size_t pos = 0;
  // The search goes on in the old text behind the last hit, so inserted text is never replaced
  // again: "a" to "aa" turns "aXa" into "aaXaa". Hits do not overlap.
  for (std::size_t hit; (hit = m_str.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    result.append(m_str, pos, hit - pos);
    result.append(to);
  }
  result.append(m_str, pos, std::string::npos);
  m_str.swap(result);
}

void CStringEx::TrimLeft() { TrimLeft(' '); }

void CStringEx::TrimLeft(char c) {
  const std::size_t first = m_str.find_first_not_of(c);
  m_str.erase(0, first == std::string::npos ? m_str.size() : first);
}

void CStringEx::TrimLeft(const char* text) {
  // With an empty text n would be 0, and the loop below would match for ever without moving cut.
  if (text == nullptr || *text == '\0') return;
  const std::size_t n = std::strlen(text);
  // cut grows by whole copies and never passes the size, so the subtraction cannot wrap. "abaX"
  // with "ab" stops at cut 2 and keeps "aX".
  std::size_t cut = 0;
  while (m_str.size() - cut >= n && m_str.compare(cut, n, text) == 0) cut += n;
  m_str.erase(0, cut);
}

void CStringEx::TrimRight() { TrimRight(' '); }

void CStringEx::TrimRight(char c) {
  const std::size_t last = m_str.find_last_not_of(c);
  m_str.resize(last == std::string::npos ? 0 : last + 1);
}

void CStringEx::TrimRight(const char* text) {
  if (text == nullptr || *text == '\0') return;
  const std::size_t n = std::strlen(text);
  // For "xabab" and "ab", end goes 5, 3, 1 and "x" stays.
  std::size_t end = m_str.size();
  while (end >= n && m_str.compare(end - n, n, text) == 0) end -= n;
  m_str.resize(end);
}

void CStringEx::MakeUpper() {
  for (char& c : m_str) c = compat::AsciiUpper(c);
}

void CStringEx::MakeLower() {
  for (char& c : m_str) c = compat::AsciiLower(c);
}

void CStringEx::MakeReverse() { std::reverse(m_str.begin(), m_str.end()); }

// Swapping with a fresh string also gives up the old buffer, which clear() would usually keep.
void CStringEx::Empty() { std::string().swap(m_str); }

void CStringEx::AppendSeparator(const char* separator) {
  if (!m_str.empty() && separator != nullptr) m_str.append(separator);
}

void CStringEx::AppendItem(const char* item, const char* separator) {
  if (item == nullptr || *item == '\0') return;
  AppendSeparator(separator);
  m_str.append(item);
}

std::string CStringEx::Left(int n) const {
  if (n <= 0) return {};
  return m_str.substr(0, static_cast<std::size_t>(n));
}

std::string CStringEx::Right(int n) const {
  if (n <= 0) return {};
  // Taking the smaller count keeps the subtraction below from wrapping.
  const std::size_t count = std::min(m_str.size(), static_cast<std::size_t>(n));
  return m_str.substr(m_str.size() - count);
}

std::string CStringEx::Mid(int start) const {
  const std::size_t from = static_cast<std::size_t>(std::max(start, 0));
  if (from >= m_str.size()) return {};
  return m_str.substr(from);
}

std::string CStringEx::Mid(int start, int count) const {
  // Raising a negative start to 0 does not shorten count: Mid(-2, 2) of "abcdef" is "ab".
  const std::size_t from = static_cast<std::size_t>(std::max(start, 0));
  if (count <= 0 || from >= m_str.size()) return {};
  return m_str.substr(from, static_cast<std::size_t>(count));
}

int CStringEx::Compare(const std::string& text) const { return Sign(m_str.compare(text)); }

int CStringEx::Compare(const char* text) const {
  // Unsigned, so that a text starting with a UTF-8 byte still sorts after the empty one.
  if (text == nullptr) return m_str.empty() ? 0 : static_cast<unsigned char>(m_str[0]);
  return Sign(m_str.compare(text));
}

int CStringEx::CompareNoCase(const CStringEx& text) const {
  if (m_str.size() != text.m_str.size()) return -1;
  for (std::size_t i = 0; i < m_str.size(); ++i) {
    const auto a = static_cast<unsigned char>(compat::AsciiLower(m_str[i]));
    const auto b = static_cast<unsigned char>(compat::AsciiLower(text.m_str[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

int CStringEx::CompareNoCase(const char* text) const {
  // Null has to be caught before CStringEx(text) makes it an empty text, which would give -1 for a
  // non-empty object.
  if (text == nullptr) return Compare(text);
  return CompareNoCase(CStringEx(text));
}

// Takes over the handle: it is closed after reading, on a refused offset and before the length
// error is thrown, so callers must not close it.
int CStringEx::LoadFile(FILE* file, std::int64_t offset, std::int64_t count) {
  Empty();
  if (file == nullptr) return 0;
  std::string data;
  // A failed ftello gives -1, which is never above an accepted offset, so the text stays empty.
  if (offset >= 0 && fseeko(file, 0, SEEK_END) == 0) {
    const std::int64_t size = ftello(file);
    if (size > offset && fseeko(file, offset, SEEK_SET) == 0) {
      const std::int64_t available = size - offset;
      // In a 10-byte file, offset 8 leaves 2 available: count 100 or 0 gives want 2, count 1 gives
      // 1.
      const std::int64_t want = (count > 0 && count < available) ? count : available;
      if (want > INT_MAX) {
        std::fclose(file);
        throw std::length_error("string too long");
      }
      data.resize(static_cast<std::size_t>(want));
      // After a short read, the outer resize cuts off the bytes that were not filled.
      data.resize(std::fread(data.data(), 1, data.size(), file));
    }
  }
  std::fclose(file);
  m_str.swap(data);
  return GetLength();
}

int CStringEx::LoadFile(const char* path, std::int64_t offset, std::int64_t count) {
  FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    Empty();
    return 0;
  }
  return LoadFile(file, offset, count);
}

int CStringEx::LoadFile(const char16_t* path, std::int64_t offset, std::int64_t count) {
  if (path == nullptr) {
    Empty();
    return 0;
  }
  // The converted path is a temporary that lives until the call returns, so its c_str() stays
  // valid throughout.
  return LoadFile(compat::Utf16ToUtf8(path).c_str(), offset, count);
}
