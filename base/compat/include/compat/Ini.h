// INI files with the rules of the Windows profile functions: section and key names are
// case-insensitive, the first match wins, names and values are trimmed, one pair of surrounding
// quotes is removed, integers are an optional sign and leading digits, a null value deletes a
// key and a null key deletes a section; other lines and comments are kept as they are. Reads
// UTF-8 (with or without BOM) and UTF-16LE with BOM; writes are atomic (temporary file and
// rename) and keep the file's encoding. A missing file or key gives the default.
// A settings path that is a link is followed, and the target replaced in its own folder; where that
// folder cannot be written, the file is rewritten in place. A file that is read-only is refused and left
// as it is, as the profile functions refuse it. Writers in different processes take turns through an
// advisory lock on "<file>.lock" beside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace compat {

class IniFile {
 public:
  enum class Encoding { Utf8, Utf8Bom, Utf16Le };

  // Loads the file. False, with an empty document, when it cannot be read; *missing (when asked
  // for) tells a file that does not exist from one that exists and cannot be read.
  bool Load(const std::string& path, bool* missing = nullptr);
  // Writes atomically in the loaded encoding (a new file is UTF-8 without BOM, unless the
  // caller set another encoding). The file keeps its mode (a new one gets 0644), or gets exactly
  // `mode` when one is given (a file of secrets: 0600). False, with the file untouched, when the
  // file is read-only: this user may not write it, or nobody may (which binds root as well).
  bool Save(const std::string& path, int mode = -1) const;

  bool Get(std::string_view section, std::string_view key, std::string* value) const;
  std::string GetString(std::string_view section, std::string_view key, std::string_view def) const;
  int GetInt(std::string_view section, std::string_view key, int def) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;
  // Every key of the section with its value as Get gives it, in the file's order.
  std::vector<std::pair<std::string, std::string>> Pairs(std::string_view section) const;

  void Set(std::string_view section, std::string_view key, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view key);
  void DeleteSection(std::string_view section);

  Encoding encoding() const { return encoding_; }
  void set_encoding(Encoding e) { encoding_ = e; }

  // The same lines, encoding and line ends: the same bytes once saved.
  bool operator==(const IniFile&) const = default;

 private:
  struct Line {
    std::string text;  // the raw line for comments and blank lines
    enum Kind { Other, Section, Pair } kind = Other;
    std::string name;   // section name or key, trimmed
    std::string value;  // raw value text after '=' (trimmed, quotes kept)
    bool operator==(const Line&) const = default;
  };
  int FindSection(std::string_view section) const;  // index of the section line, -1
  int SectionEnd(int sectionLine) const;            // index after its last line

  std::vector<Line> lines_;
  Encoding encoding_ = Encoding::Utf8;
  bool crlf_ = false;  // line ends of the loaded file, kept on save
};

// A writer's turn on a profile file: the lock the write functions below take, within this process and
// across processes ("<file>.lock"), while they read, change and replace the file. A caller that keeps
// the file's content in memory takes it to decide from the file as it stands and to write it with
// IniFile; it calls no profile function while it holds the turn.
class ProfileWriterTurn {
 public:
  explicit ProfileWriterTurn(const std::string& file);
  ~ProfileWriterTurn();
  ProfileWriterTurn(const ProfileWriterTurn&) = delete;
  ProfileWriterTurn& operator=(const ProfileWriterTurn&) = delete;

 private:
  std::unique_lock<std::mutex> process_;
  int fd_ = -1;
};

// Integer reading of the profile functions: optional blanks, sign, leading digits; "0x" is not
// read as hex (it reads as 0). Text without digits gives 0.
int ProfileStringToInt(std::string_view text);

// The profile functions. Text is UTF-8; the W forms take UTF-16. The string getters copy at most
// size-1 characters and return the count copied (without the terminator). With a null key they
// list the section's keys, with a null section the sections, each terminated and the list ended
// by an extra terminator. A null or missing file gives the default.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* def,
                                       char* out, std::uint32_t size, const char* file);
int GetPrivateProfileIntA(const char* section, const char* key, int def, const char* file);
// A null value deletes the key; a null key deletes the section. True when written. Refused (false,
// nothing written, traced) when a name or value holds CR or LF, when the file exists and cannot be
// read (writing then would drop every setting it holds), or when it is read-only. A null or empty file
// name writes nothing.
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file);

std::uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* def,
                                       char16_t* out, std::uint32_t size, const char16_t* file);
int GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int def, const char16_t* file);
bool WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* file);

// Convenience for C++ callers.
std::string ProfileString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view def = {});
int ProfileInt(const std::string& file, std::string_view section, std::string_view key, int def);

}  // namespace compat
