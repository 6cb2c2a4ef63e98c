#include "compat/Ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Path.h"
#include "compat/Trace.h"

namespace compat {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Blanks at the end of a caller's default are dropped; leading ones are kept, as Windows does.
std::string_view TrimDefault(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole file; errno tells why not (ENOENT: there is none).
bool ReadFile(const std::string& path, std::string* data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return n == 0;
    }
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a full disk or a file-size limit (EFBIG) alike
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the folder cannot take a new file, the file itself is rewritten. Space is claimed first, so
// a full disk leaves the old content whole.
bool RewriteInPlace(const std::string& path, const std::string& bytes, int mode) {
  // Not blocked by a FIFO in the file's place, which waits for a reader that may never come.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (mode >= 0) fchmod(fd, static_cast<mode_t>(mode & 07777));  // before the content goes in
  bool ok = true;
  const off_t size = static_cast<off_t>(bytes.size());
  if (size > st.st_size && ::fallocate(fd, 0, 0, size) != 0 && errno != EOPNOTSUPP) {
    const int undone = ::ftruncate(fd, st.st_size);  // a partial claim goes; the content is untouched
    (void)undone;
    ok = false;
  }
  ok = ok && WriteAll(fd, bytes) && ::ftruncate(fd, size) == 0;
  return ::close(fd) == 0 && ok;
}

// Profile functions of one process never interleave their read-modify-write of a file.
std::mutex& ProfileMutex() {
  static std::mutex m;
  return m;
}

// Read-only as the profile functions see it: this user may not write the file, or nobody may. Root may
// write any file, so the second keeps a file that its owner made read-only from being replaced by root.
bool ReadOnlyFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;  // no file yet: the write finds out
  return (st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

}  // namespace

int ProfileStringToInt(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

bool IniFile::Load(const std::string& path, bool* missing) {
  lines_.clear();
  encoding_ = Encoding::Utf8;
  crlf_ = false;
  if (missing) *missing = false;
  std::string raw;
  if (!ReadFile(path, &raw)) {
    if (missing) *missing = errno == ENOENT;
    return false;
  }
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    encoding_ = Encoding::Utf16Le;
    std::u16string u;
    u.reserve(raw.size() / 2);
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
    text = FromUtf16(u, CodePage::Utf8);
  } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    encoding_ = Encoding::Utf8Bom;
    text = raw.substr(3);
  } else {
    text = std::move(raw);
  }
  crlf_ = text.find("\r\n") != std::string::npos;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    Line line;
    line.text = text.substr(start, end - start);
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    const std::string_view t = Trim(line.text);
    if (!t.empty() && t.front() == '[') {
      const auto close = t.find(']');
      line.kind = Line::Section;
      line.name = std::string(Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      const auto eq = t.find('=');
      if (eq != std::string_view::npos) {
        line.kind = Line::Pair;
        line.name = std::string(Trim(t.substr(0, eq)));
        line.value = std::string(Trim(t.substr(eq + 1)));
      }
    }
    lines_.push_back(std::move(line));
    start = end + 1;
  }
  return true;
}

bool IniFile::Save(const std::string& path, int mode) const {
  std::string text;
  for (const Line& l : lines_) {
    text += l.text;
    text += crlf_ ? "\r\n" : "\n";
  }
  std::string bytes;
  switch (encoding_) {
    case Encoding::Utf8: bytes = std::move(text); break;
    case Encoding::Utf8Bom: bytes = "\xEF\xBB\xBF" + text; break;
    case Encoding::Utf16Le: {
      const std::u16string u = ToUtf16(text, CodePage::Utf8);
      bytes.reserve(2 + u.size() * 2);
      bytes.append("\xFF\xFE", 2);
      for (char16_t c : u) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      }
      break;
    }
  }
  // Write beside the target and rename over it: a crash or a full disk never leaves half a file.
  const std::string target = ResolveLinks(path);
  // The folder may well allow the replacement, which would drop the file's own protection.
  if (ReadOnlyFile(target)) {
    OutputDebugString(Format("IniFile::Save refused: %s is read-only", target.c_str()).c_str());
    errno = EACCES;
    return false;
  }
  std::string tmp = target + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  // The folder may refuse a new file (its mode, a read-only mount) while the file itself can be written.
  if (fd < 0) return (errno == EACCES || errno == EPERM || errno == EROFS) && RewriteInPlace(target, bytes, mode);
  struct stat st{};
  if (mode >= 0)
    fchmod(fd, static_cast<mode_t>(mode & 07777));
  else if (::stat(target.c_str(), &st) == 0)
    fchmod(fd, st.st_mode & 07777);
  else
    fchmod(fd, 0644);
  bool ok = WriteAll(fd, bytes);
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
  const int err = errno;
  ::unlink(tmp.c_str());
  // A sticky folder may let us create files but not replace another user's; a file mounted on its own
  // (bound into a container) cannot be replaced at all.
  return ok && (err == EACCES || err == EPERM || err == EBUSY) && RewriteInPlace(target, bytes, mode);
}

// Writers of one file in different processes take turns: an advisory lock on a companion file beside
// it. Where none can be opened there (the folder cannot hold one, or something that is no file stands in
// its place), the file itself is locked.
ProfileWriterTurn::ProfileWriterTurn(const std::string& file) : process_(ProfileMutex()) {
  // The name as the caller writes the file: a backslash in it is part of a folder's name, not a separator.
  const std::string path = ResolveLinks(file);
  const std::string lockPath = path + ".lock";
  const auto lock = [this] {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  };
  // A FIFO in the lock's place is opened without waiting for its other end, which may never come.
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) {
    lock();
    return;
  }
  // The file is replaced by a write wherever the folder takes a new one: the turn is the one on the file
  // the name gives once it is held, not on one that a writer before replaced meanwhile. A first writer
  // makes the file, so that there is one to take turns on.
  for (;;) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    lock();
    struct stat held{}, named{};
    if (::fstat(fd_, &held) != 0 || (::stat(path.c_str(), &named) != 0 && errno != ENOENT) ||
        (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      return;
    ::close(fd_);
  }
}

ProfileWriterTurn::~ProfileWriterTurn() {
  if (fd_ >= 0) ::close(fd_);
}

int IniFile::FindSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Line::Section && AsciiEqualNoCase(lines_[i].name, section)) return static_cast<int>(i);
  return -1;
}

int IniFile::SectionEnd(int sectionLine) const {
  std::size_t i = static_cast<std::size_t>(sectionLine) + 1;
  while (i < lines_.size() && lines_[i].kind != Line::Section) ++i;
  return static_cast<int>(i);
}

bool IniFile::Get(std::string_view section, std::string_view key, std::string* value) const {
  const int s = FindSection(section);
  if (s < 0) return false;
  const int end = SectionEnd(s);
  for (int i = s + 1; i < end; ++i) {
    const Line& l = lines_[static_cast<std::size_t>(i)];
    if (l.kind == Line::Pair && AsciiEqualNoCase(l.name, key)) {
      *value = Unquote(l.value);
      return true;
    }
  }
  return false;
}

std::string IniFile::GetString(std::string_view section, std::string_view key, std::string_view def) const {
  std::string v;
  return Get(section, key, &v) ? v : std::string(def);
}

int IniFile::GetInt(std::string_view section, std::string_view key, int def) const {
  std::string v;
  return Get(section, key, &v) ? ProfileStringToInt(v) : def;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Line& l : lines_)
    if (l.kind == Line::Section) out.push_back(l.name);
  return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  const int s = FindSection(section);
  if (s < 0) return out;
  const int end = SectionEnd(s);
  for (int i = s + 1; i < end; ++i)
    if (lines_[static_cast<std::size_t>(i)].kind == Line::Pair) out.push_back(lines_[static_cast<std::size_t>(i)].name);
  return out;
}

std::vector<std::pair<std::string, std::string>> IniFile::Pairs(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const int s = FindSection(section);
  if (s < 0) return out;
  const int end = SectionEnd(s);
  for (int i = s + 1; i < end; ++i) {
    const Line& l = lines_[static_cast<std::size_t>(i)];
    if (l.kind == Line::Pair) out.emplace_back(l.name, Unquote(l.value));
  }
  return out;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  Line pair;
  pair.kind = Line::Pair;
  pair.name = std::string(Trim(key));
  pair.value = std::string(Trim(value));
  pair.text = pair.name + "=" + std::string(value);
  int s = FindSection(section);
  if (s < 0) {
    Line head;
    head.kind = Line::Section;
    head.name = std::string(Trim(section));
    head.text = "[" + head.name + "]";
    lines_.push_back(std::move(head));
    lines_.push_back(std::move(pair));
    return;
  }
  const int end = SectionEnd(s);
  int lastPair = s;
  for (int i = s + 1; i < end; ++i) {
    Line& l = lines_[static_cast<std::size_t>(i)];
    if (l.kind != Line::Pair) continue;
    if (AsciiEqualNoCase(l.name, key)) {
      l = std::move(pair);
      return;
    }
    lastPair = i;
  }
  lines_.insert(lines_.begin() + lastPair + 1, std::move(pair));
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  const int s = FindSection(section);
  if (s < 0) return;
  const int end = SectionEnd(s);
  for (int i = s + 1; i < end; ++i) {
    const Line& l = lines_[static_cast<std::size_t>(i)];
    if (l.kind == Line::Pair && AsciiEqualNoCase(l.name, key)) {
      lines_.erase(lines_.begin() + i);
      return;
    }
  }
}

void IniFile::DeleteSection(std::string_view section) {
  const int s = FindSection(section);
  if (s < 0) return;
  lines_.erase(lines_.begin() + s, lines_.begin() + SectionEnd(s));
}

namespace {

std::uint32_t CopyOut(const std::string& value, char* out, std::uint32_t size) {
  if (!out || size == 0) return 0;
  std::size_t n = std::min<std::size_t>(value.size(), size - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

// A list of names, each terminated, ended by an extra terminator. A list that does not fit is
// cut and still doubly terminated; the result is then size - 2, as the profile functions report.
std::uint32_t CopyList(const std::vector<std::string>& names, char* out, std::uint32_t size) {
  if (!out || size == 0) return 0;
  if (size == 1) {
    out[0] = '\0';
    return 0;
  }
  std::uint32_t pos = 0;
  for (const std::string& n : names) {
    if (pos + n.size() + 1 > size - 1) {
      const std::uint32_t room = size - 1 - pos;
      if (room > 0) {
        std::memcpy(out + pos, n.data(), room - 1 < n.size() ? room - 1 : n.size());
        out[size - 2] = '\0';
      }
      out[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(out + pos, n.data(), n.size());
    pos += static_cast<std::uint32_t>(n.size());
    out[pos++] = '\0';
  }
  out[pos] = '\0';
  return pos;
}

std::string Narrow(const char16_t* s) { return s ? FromUtf16(std::u16string_view(s, U16Len(s)), CodePage::Utf8) : std::string(); }

}  // namespace

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* def, char* out,
                                       std::uint32_t size, const char* file) {
  std::string fallback(TrimDefault(def ? def : ""));
  IniFile ini;
  if (file) {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    ini.Load(NormalizeSeparators(file));
  }
  if (!section) return CopyList(ini.Sections(), out, size);
  if (!key) return CopyList(ini.Keys(section), out, size);
  std::string v;
  return CopyOut(ini.Get(section, key, &v) ? v : fallback, out, size);
}

int GetPrivateProfileIntA(const char* section, const char* key, int def, const char* file) {
  if (!section || !key || !file) return def;
  IniFile ini;
  {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    ini.Load(NormalizeSeparators(file));
  }
  return ini.GetInt(section, key, def);
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file) {
  // An empty name is no file: its lock would be ".lock" in whatever folder is current.
  if (!section || !file || !*file) return false;
  // A line break would end the line early: the rest would be read as sections and keys of its own.
  for (const char* text : {section, key, value}) {
    if (text && std::strpbrk(text, "\r\n")) {
      OutputDebugString(
          Format("WritePrivateProfileString refused: a line break in a name or value for %s", file).c_str());
      return false;
    }
  }
  const std::string path = ResolveLinks(NormalizeSeparators(file));
  ProfileWriterTurn turn(path);
  IniFile ini;
  bool missing = false;
  const bool existed = ini.Load(path, &missing);
  if (!existed && !missing) {
    // Replacing a file we could not read would lose every other setting in it.
    OutputDebugString(Format("WritePrivateProfileString refused: %s cannot be read (%s)", path.c_str(),
                             std::strerror(errno))
                          .c_str());
    return false;
  }
  if (!key) {
    if (!existed) return true;
    ini.DeleteSection(section);
  } else if (!value) {
    if (!existed) return true;
    ini.DeleteKey(section, key);
  } else {
    ini.Set(section, key, value);
  }
  return ini.Save(path);
}

std::uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* def,
                                       char16_t* out, std::uint32_t size, const char16_t* file) {
  if (!out || size == 0) return 0;
  const std::string s = Narrow(section), k = Narrow(key), d = Narrow(def), f = Narrow(file);
  std::vector<char> buf(65536);
  const std::uint32_t n = GetPrivateProfileStringA(section ? s.c_str() : nullptr, key ? k.c_str() : nullptr,
                                                   d.c_str(), buf.data(), static_cast<std::uint32_t>(buf.size()),
                                                   file ? f.c_str() : nullptr);
  if (section && key) {
    const std::u16string u = ToUtf16(std::string_view(buf.data(), n), CodePage::Utf8);
    const std::size_t c = std::min<std::size_t>(u.size(), size - 1);
    std::memcpy(out, u.data(), c * sizeof(char16_t));
    out[c] = 0;
    return static_cast<std::uint32_t>(c);
  }
  // A list: convert name by name.
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < n;) {
    const std::size_t len = std::strlen(buf.data() + i);
    names.emplace_back(buf.data() + i, len);
    i += static_cast<std::uint32_t>(len) + 1;
  }
  std::uint32_t pos = 0;
  for (const std::string& name : names) {
    const std::u16string u = ToUtf16(name, CodePage::Utf8);
    if (pos + u.size() + 1 > size - 1) {
      if (size >= 2) out[size - 2] = 0;
      out[size - 1] = 0;
      return size >= 2 ? size - 2 : 0;
    }
    std::memcpy(out + pos, u.data(), u.size() * sizeof(char16_t));
    pos += static_cast<std::uint32_t>(u.size());
    out[pos++] = 0;
  }
  out[pos] = 0;
  return pos;
}

int GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int def, const char16_t* file) {
  if (!section || !key || !file) return def;
  return GetPrivateProfileIntA(Narrow(section).c_str(), Narrow(key).c_str(), def, Narrow(file).c_str());
}

bool WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* file) {
  if (!section || !file) return false;
  const std::string k = Narrow(key), v = Narrow(value);
  return WritePrivateProfileStringA(Narrow(section).c_str(), key ? k.c_str() : nullptr,
                                    value ? v.c_str() : nullptr, Narrow(file).c_str());
}

std::string ProfileString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view def) {
  IniFile ini;
  {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    ini.Load(NormalizeSeparators(file));
  }
  return ini.GetString(section, key, TrimDefault(def));
}

int ProfileInt(const std::string& file, std::string_view section, std::string_view key, int def) {
  IniFile ini;
  {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    ini.Load(NormalizeSeparators(file));
  }
  return ini.GetInt(section, key, def);
}

}  // namespace compat
