#include "service/Config808.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "compat/Format.h"
#include "compat/Path.h"

namespace {

// An advisory lock on the file's folder, held while one writer reads, changes and replaces the file.
class WriterTurn {
 public:
  explicit WriterTurn(const std::string& path) {
    const std::string folder = compat::DirName(path);
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~WriterTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  int fd_ = -1;
};

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = compat::AsciiLower(c);
  return out;
}

}  // namespace

C808Config::~C808Config() {
  if (held_ >= 0) ::close(held_);
}

void C808Config::Load(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  path_ = path;
  LoadLocked();
}

std::string C808Config::GetPath() const {
  std::lock_guard<std::mutex> lock(lock_);
  return path_;
}

C808Config::Stamp C808Config::StampOf(const std::string& path, int fd) {
  Stamp s;
  struct stat st{};
  if (fd >= 0 ? ::fstat(fd, &st) != 0 : path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  return s;
}

void C808Config::LoadLocked() {
  // Stamped before reading: a write that lands during the read is seen by the next look. The stamped
  // file stays open, so an equal stamp later names this very file and not a newer one that reused its
  // inode number.
  if (held_ >= 0) ::close(held_);
  held_ = path_.empty() ? -1 : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  stamp_ = StampOf(path_, held_);
  ini_ = compat::IniFile();
  if (stamp_.exists) ini_.Load(path_);
  IndexRecordsLocked();
}

void C808Config::IndexRecordsLocked() {
  records_.clear();
  // The first of two equal keys is the one the file's lookup finds.
  for (auto& [key, value] : ini_.Pairs(kSection)) records_.emplace(LowerAscii(key), std::move(value));
}

void C808Config::RefreshLocked() {
  if (!(StampOf(path_) == stamp_)) LoadLocked();
}

int C808Config::GetInt(std::string_view key, int def) {
  std::lock_guard<std::mutex> lock(lock_);
  RefreshLocked();
  return ini_.GetInt(kSection, key, def);
}

std::string C808Config::GetString(std::string_view key, std::string_view def) {
  std::lock_guard<std::mutex> lock(lock_);
  RefreshLocked();
  return ini_.GetString(kSection, key, def);
}

bool C808Config::GetRecord(std::string_view deviceId, std::string* value) {
  std::lock_guard<std::mutex> lock(lock_);
  RefreshLocked();
  const auto found = records_.find(LowerAscii(deviceId));
  if (found == records_.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
}

bool C808Config::PutRecord(std::string_view deviceId, std::string_view value) {
  // A line break would start a line of the writer's choosing; a key with '=' would not read back,
  // nor would one that reads as a comment or a section (a terminal's BCD phone digit 0xB comes out
  // as ';'), and each put of it would add one more line to the file.
  const std::size_t first = deviceId.find_first_not_of(" \t");
  if (first == std::string_view::npos || std::string_view(";#[").find(deviceId[first]) != std::string_view::npos ||
      deviceId.find_first_of("\r\n=") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos)
    return false;
  std::lock_guard<std::mutex> lock(lock_);
  if (path_.empty()) return false;
  // Another process may put records into the same file: writers take turns on a lock of the folder
  // (no file of ours appears beside it), and each writes over what the file holds now. Every save
  // replaces the file by a new one, and the stamped one is held open, so an unchanged stamp means
  // nobody wrote since: a registration storm need not read the whole file again for every record.
  WriterTurn turn(path_);
  RefreshLocked();
  ini_.Set(kSection, deviceId, value);
  const bool saved = ini_.Save(path_, 0600);
  // A record that did not reach the file is not kept either: what is read stays what is stored.
  if (!saved) {
    LoadLocked();
    return false;
  }
  std::string stored;
  if (ini_.Get(kSection, deviceId, &stored)) records_[LowerAscii(deviceId)] = std::move(stored);
  if (held_ >= 0) ::close(held_);
  held_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  stamp_ = StampOf(path_, held_);
  return true;
}
