// The 8-bit string class of the base library: a thin object over std::string with the search,
// trim, cut and format calls the modules are written against. Bytes are UTF-8 unless a caller
// says otherwise; every position and length is in bytes and 0-based, and a failed search is -1.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>

class CStringEx {
 public:
  CStringEx() = default;
  CStringEx(const CStringEx&) = default;
  CStringEx(CStringEx&&) noexcept = default;
  CStringEx(const std::string& text) : m_str(text) {}
  CStringEx(std::string&& text) noexcept : m_str(std::move(text)) {}
  CStringEx(char c) : m_str(1, c) {}
  CStringEx(const char* text) : m_str(text ? text : "") {}
  ~CStringEx() = default;

  CStringEx& operator=(const CStringEx&) = default;
  CStringEx& operator=(CStringEx&&) noexcept = default;
  CStringEx& operator=(const std::string& text);
  CStringEx& operator=(char c);
  CStringEx& operator=(const char* text);

  static CStringEx FromText(const char* text);
  // The format takes the value as its one argument; null gives "%d", "%u" and "%lf".
  static CStringEx FromInt(int value, const char* format = nullptr);
  static CStringEx FromUInt(unsigned value, const char* format = nullptr);
  // Trailing zeros of the fraction are dropped, keeping one digit after the point: 2.5, 3.0.
  static CStringEx FromDouble(double value, const char* format = nullptr);

  // Access. A bad index throws std::out_of_range("invalid string position").
  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  const char* GetString() const { return m_str.c_str(); }
  char* GetData() { return m_str.data(); }
  char GetAt(int index) const;
  char operator[](int index) const { return GetAt(index); }
  void SetAt(int index, char c);
  // Extends the text with zero bytes to n (never shortens) and hands out the writable buffer;
  // ReleaseBuffer then drops the zero bytes the caller left at the end.
  char* GetBufferSetLength(int n);
  void ReleaseBuffer();
  const std::string& GetStdString() const { return m_str; }

  // Searching.
  int Find(char c, int start = 0) const;
  int Find(const char* text, int start = 0) const;
  int ReverseFind(char c) const;
  int FindOneOf(const char* set) const;

  // Changing. Format uses the "C" locale whatever the process locale is; it returns the new
  // length, or -1 with the text unchanged for a null format or a formatting error.
  int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  CStringEx& operator+=(const char* text);
  CStringEx& operator+=(char c);
  CStringEx& operator+=(const CStringEx& text);
  int Insert(int index, char c);
  int Insert(int index, const char* text);
  int Delete(int index, int count = 1);
  int Remove(char c);
  void Replace(char from, char to);
  void Replace(const char* oldText, const char* newText);
  void TrimLeft();
  void TrimLeft(char c);
  void TrimLeft(const char* text);
  void TrimRight();
  void TrimRight(char c);
  void TrimRight(const char* text);
  // ASCII only: a library must not change bytes of UTF-8 text because of the process locale.
  void MakeUpper();
  void MakeLower();
  void MakeReverse();
  void Empty();
  void AppendSeparator(const char* separator);
  void AppendItem(const char* item, const char* separator);

  // Cutting; the object is left as it is.
  std::string Left(int n) const;
  std::string Right(int n) const;
  std::string Mid(int start) const;
  std::string Mid(int start, int count) const;

  // Byte-wise comparison (bytes as unsigned). A null text counts as empty: 0 for an empty
  // object, else the object's first byte.
  int Compare(const std::string& text) const;
  int Compare(const CStringEx& text) const { return Compare(text.m_str); }
  int Compare(const char* text) const;
  // Texts of different lengths give -1 whichever is longer, so this is no order: never sort
  // or key a map with it.
  int CompareNoCase(const CStringEx& text) const;
  int CompareNoCase(const char* text) const;

  // Reads the file from the offset, `count` bytes when 0 < count < what is there, else to the
  // end, and closes it. Returns the new length; a file that cannot be read gives an empty text.
  int LoadFile(FILE* file, std::int64_t offset, std::int64_t count);
  int LoadFile(FILE* file, std::int64_t count) { return LoadFile(file, 0, count); }
  int LoadFile(const char* path, std::int64_t offset, std::int64_t count);
  int LoadFile(const char* path, std::int64_t count) { return LoadFile(path, 0, count); }
  int LoadFile(const char16_t* path, std::int64_t offset, std::int64_t count);
  int LoadFile(const char16_t* path, std::int64_t count) { return LoadFile(path, 0, count); }

  friend bool operator==(const CStringEx& a, const CStringEx& b) { return a.Compare(b) == 0; }
  friend bool operator==(const CStringEx& a, const std::string& b) { return a.Compare(b) == 0; }
  friend bool operator==(const CStringEx& a, const char* b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const CStringEx& a, const CStringEx& b) {
    return a.Compare(b) <=> 0;
  }
  friend std::strong_ordering operator<=>(const CStringEx& a, const std::string& b) {
    return a.Compare(b) <=> 0;
  }
  friend std::strong_ordering operator<=>(const CStringEx& a, const char* b) {
    return a.Compare(b) <=> 0;
  }

  friend std::string operator+(const CStringEx& a, const CStringEx& b) { return a.m_str + b.m_str; }
  friend std::string operator+(const CStringEx& a, const std::string& b) { return a.m_str + b; }
  friend std::string operator+(const std::string& a, const CStringEx& b) { return a + b.m_str; }
  friend std::string operator+(const CStringEx& a, const char* b) { return b ? a.m_str + b : a.m_str; }
  friend std::string operator+(const char* a, const CStringEx& b) {
    return a ? std::string(a) + b.m_str : b.m_str;
  }
  friend std::string operator+(const CStringEx& a, char b) { return a.m_str + b; }
  friend std::string operator+(char a, const CStringEx& b) { return a + b.m_str; }

 private:
  std::string m_str;
};
