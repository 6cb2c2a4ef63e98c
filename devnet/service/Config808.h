// 808config.ini: the JT/T 808 registration rules (section CONFIG's four settings) and one record per
// registered terminal (its phone number as key). One parsed copy serves every reader; it is read
// again when the file's modification time, size or identity changes, so another writer's edit is
// seen. A write replaces the whole file atomically with mode 0600: the records hold the terminals'
// authentication codes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compat/Ini.h"

class C808Config {
 public:
  C808Config() = default;
  ~C808Config();
  C808Config(const C808Config&) = delete;
  C808Config& operator=(const C808Config&) = delete;

  static constexpr std::string_view kFileName = "808config.ini";
  static constexpr std::string_view kSection = "CONFIG";

  // Reads the file at `path` (none there: empty, every value its default).
  void Load(const std::string& path);
  std::string GetPath() const;

  int GetInt(std::string_view key, int def);
  std::string GetString(std::string_view key, std::string_view def);
  // A terminal's record; false when it has none.
  bool GetRecord(std::string_view deviceId, std::string* value);
  // Stores the record and rewrites the file; false when the file could not be written.
  bool PutRecord(std::string_view deviceId, std::string_view value);

 private:
  struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Stamp& o) const {
      return exists == o.exists && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
             modified.tv_nsec == o.modified.tv_nsec;
    }
  };
  // Of the file open as `fd`, or else of the file the path names now.
  static Stamp StampOf(const std::string& path, int fd = -1);
  void RefreshLocked();
  void LoadLocked();

  void IndexRecordsLocked();

  mutable std::mutex lock_;
  std::string path_;
  compat::IniFile ini_;
  // The records of ini_ by their key in lower case, as the file's lookup matches keys: every login
  // looks one up under the lock, and a walk of ten thousand lines each time held the logins of a storm
  // behind one another until the listen queue overflowed.
  std::unordered_map<std::string, std::string> records_;
  Stamp stamp_;
  // The file the stamp describes, held open so that its inode number cannot pass to a later file.
  int held_ = -1;
};
