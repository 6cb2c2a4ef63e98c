#include "shell/Setting.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/AppPath.h"
#include "base/FileUtil.h"
#include "compat/Ini.h"
#include "compat/Module.h"
#include "compat/Path.h"
#include "shell/Seams.h"
#include "shell/StoredPassword.h"

namespace {

CSetting* g_instance = nullptr;

constexpr char kMap[] = "MAP";
constexpr char kVideo[] = "VIDEO";
constexpr char kConfig[] = "CONFIG";
constexpr char kGpsData[] = "GPSDATA";

// The overlay keys of section VIDEO: enabled, position, top, left, with their defaults.
struct OverlayKeys {
  const char* keys[4];
  OverlayRecord defaults;
};
constexpr OverlayKeys kOverlayKeys[4] = {
    {{"IOALARM", "OSDPOS", "OSDTOP", "OSDLEFT"}, {1, 0, 10, 10}},
    {{"ACC", "ACCOSDPOS", "ACCOSDTOP", "ACCOSDLEFT"}, {0, 0, 50, 10}},
    {{"DRIVER", "DRIVEROSDPOS", "DRIVEROSDTOP", "DRIVEROSDLEFT"}, {0, 0, 30, 10}},
    {{"LICENSENUM", "LICENSENUMOSDPOS", "LICENSENUMOSDTOP", "LICENSENUMOSDLEFT"}, {0, 0, 70, 10}},
};

// A folder the settings name, or when it does not exist the program's own one, created.
std::string ExistingOrOwnFolder(const std::string& named, const char* ownName) {
  if (IsFolder(named.c_str())) return named;
  const std::string own = WritablePath(ownName);
  CreateDirectoryTreeA(own.c_str());
  return own;
}

}  // namespace

CSetting* CSetting::Instance() {
  if (!g_instance) g_instance = new CSetting;
  return g_instance;
}

void CSetting::DeleteInstance() {
  delete g_instance;
  g_instance = nullptr;
}

CSetting::~CSetting() { OPENSSL_cleanse(&m_passwordEntry, sizeof(m_passwordEntry)); }

void CSetting::Load(const std::vector<std::string>& args) {
  m_strModulePath = compat::ExecutablePath();
  m_strAppPath = GetProgramFolders().app;
  m_strIniPath.clear();
  m_strPasswordPath.clear();

  std::string config;
  if (GetAppDataFolder(&config)) {
    const std::string folder = config + "/ostrel/";
    // Made as named: a backslash in the name is no separator, and the file is written in this folder.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    m_strIniPath = folder + "Ostrel.ini";
    m_strPasswordPath = folder + authz::kDataFileName;
    if (!compat::FileExists(m_strIniPath)) {
      // First start: the older program's settings, else the ones the installation brings.
      // The copy takes the name only once it is whole (a full disk leaves none, and the next start tries
      // again rather than settling for the installation's), and only while no other copy of the program
      // has put its own there first.
      for (const std::string& source : {config + "/player/Player.ini", m_strAppPath + "Ostrel.ini"}) {
        if (!compat::FileExists(source)) continue;
        CopyFileWhole(source.c_str(), m_strIniPath.c_str(), true);
        break;
      }
    }
  }
  {
    // Read once: a large file would otherwise be parsed again for every key.
    compat::IniFile loaded;
    // Stamped before the read: a write that comes in between is taken in again later, never missed.
    const std::optional<FileStamp> stamp = m_strIniPath.empty() ? FileStamp{} : TrustedStampOf(m_strIniPath);
    bool missing = false;
    const bool read = m_strIniPath.empty() || loaded.Load(m_strIniPath, &missing) || missing;
    std::lock_guard<std::mutex> hold(fileLock_);
    file_ = std::move(loaded);
    // A file that could not be read is matched by no stamp: the first write reads it before it is written,
    // rather than replacing every setting it holds with the defaults read instead.
    stamp_ = read ? stamp : std::nullopt;
  }

  m_nMapType = ReadInt(kMap, "TYPE", 0);
  m_nFixGps = ReadInt(kMap, "FIXGPS", 0);
  m_nTrackGps = ReadInt(kMap, "TRACKGPS", 0);
  m_nCarTimeout = ReadInt(kMap, "CARTIMEOUT", 2000);
  m_nRgb16 = ReadInt(kVideo, "RGB16", 0);
  Libraries().KESTRA_SetDDrawParam(m_nRgb16);
  m_nWatermark = ReadInt(kVideo, "WATERMARK", 0);
  Libraries().KESTRA_SetVideoParam(m_nWatermark);
  for (int i = 0; i < 4; ++i) {
    const OverlayKeys& o = kOverlayKeys[i];
    m_overlays[i] = {ReadInt(kVideo, o.keys[0], o.defaults.enabled), ReadInt(kVideo, o.keys[1], o.defaults.position),
                     ReadInt(kVideo, o.keys[2], o.defaults.top), ReadInt(kVideo, o.keys[3], o.defaults.left)};
  }
  m_nFilmMode = ReadInt(kVideo, "FILMMODE", 1);
  m_nAutoCheck = ReadInt("SYSTEM", "AUTOCHK", 1);
  ReadStoredMembers();
  if (std::string credential = ReadText(kConfig, "SHARE_CREDENTIAL"); !credential.empty())
    m_strShareCredential = credential;

  const std::string candidate = args.size() >= 2 ? args[1] : std::string();
  if (!candidate.empty()) (IsFolder(candidate.c_str()) ? m_strCmdFolder : m_strCmdFile) = candidate;

  ReadStoredPassword();

  const std::string ver = compat::FindChild(m_strAppPath, "ver.ini");
  m_strVersion = compat::ProfileString(ver, "FILE", "VERSION");
  m_nPlayerVersion = compat::ProfileInt(ver, "PLAYER", "VERSION", 0);
}

void CSetting::ReadStoredMembers() {
  m_nGpsType = ReadInt(kGpsData, "GPSTYPE", 1);
  // A configured folder that is gone falls back to the program's own; the key keeps its text.
  m_strOutputPath = ExistingOrOwnFolder(ReadText(kConfig, "PATH"), "Output/");
  m_strLastFolder = ReadText(kConfig, "LAST_FOLDER");
  m_strGoogleKey = ReadText(kConfig, "GOOGLE_KEY");
  m_strLastAviFolder = ReadText(kConfig, "LAST_AVI_FOLDER");
  m_strGpsPath = ExistingOrOwnFolder(ReadText(kGpsData, "GPSPATH"), "GPS_Backup/");
}

CSetting::FileStamp CSetting::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<CSetting::FileStamp> CSetting::TrustedStampOf(const std::string& path) {
  const FileStamp stamp = StampOf(path);
  // Read after the stamp: a change after this moment is stamped at this tick or a later one.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (stamp.exists && stamp.changedNs >= std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec) return std::nullopt;
  return stamp;
}

bool CSetting::TakeInLocked(bool* reread) {
  // Stamped in the turn: no writer can come between the stamp and the read.
  const std::optional<FileStamp> now = TrustedStampOf(m_strIniPath);
  {
    std::lock_guard<std::mutex> hold(fileLock_);
    if (now && stamp_ == now) return true;
  }
  compat::IniFile loaded;
  bool missing = false;
  // A file that cannot be read now leaves what was read before, to be tried again next time.
  if (!loaded.Load(m_strIniPath, &missing) && !missing) return false;
  std::lock_guard<std::mutex> hold(fileLock_);
  stamp_ = now;
  // A stamp that could not be trusted tells no change: the file may well hold what memory holds.
  if (loaded == file_) return true;
  file_ = std::move(loaded);
  *reread = true;
  return true;
}

void CSetting::TakeInOutsideChanges() {
  if (m_strIniPath.empty()) return;
  bool reread = false;
  {
    compat::ProfileWriterTurn turn(m_strIniPath);
    TakeInLocked(&reread);
  }
  if (reread) ReadStoredMembers();
}

std::string CSetting::ReadText(const char* section, const char* key, const char* def) const {
  std::lock_guard<std::mutex> hold(fileLock_);
  return file_.GetString(section, key, def ? def : "");
}

int CSetting::ReadInt(const char* section, const char* key, int def) const {
  std::lock_guard<std::mutex> hold(fileLock_);
  return file_.GetInt(section, key, def);
}

bool CSetting::Store(const char* section, const char* key, const char* value,
                     const std::function<bool(const compat::IniFile&)>& holds) {
  const auto apply = [&](compat::IniFile& file) {
    if (value) file.Set(section, key, value);
    else file.DeleteKey(section, key);
  };
  if (m_strIniPath.empty()) {
    std::lock_guard<std::mutex> hold(fileLock_);
    if (holds(file_)) return false;
    apply(file_);
    return true;
  }
  bool written = false, reread = false, refused = false;
  {
    // Another copy of the program may have written the file while this one waited for its turn: the
    // user's choice is compared with what the file holds now, so that the last confirmation is kept.
    compat::ProfileWriterTurn turn(m_strIniPath);
    // A file that cannot be read is not written: that would drop every other setting it holds.
    const bool read = TakeInLocked(&reread);
    refused = !read;
    if (read && !holds(file_)) {
      // Memory takes the change only once the file has: should the file refuse it and then not be read
      // again, memory still holds what the file held.
      compat::IniFile changed = file_;
      apply(changed);
      written = changed.Save(m_strIniPath);
      if (written) {
        std::lock_guard<std::mutex> hold(fileLock_);
        file_ = std::move(changed);
        stamp_ = TrustedStampOf(m_strIniPath);
      } else {
        // Refused (a full disk, a read-only file): memory is brought to what the file holds.
        refused = true;
        {
          std::lock_guard<std::mutex> hold(fileLock_);
          stamp_.reset();
        }
        TakeInLocked(&reread);
      }
    }
  }
  // A member the caller set to a value the file did not take holds what the file holds again.
  if (reread || refused) ReadStoredMembers();
  return written;
}

bool CSetting::WriteText(const char* section, const char* key, const char* value) {
  if (!section || !key) return false;
  for (const char* text : {section, key, value}) {
    if (text && std::strpbrk(text, "\r\n")) {
      ReadStoredMembers();
      return false;
    }
  }
  Store(section, key, value, [&](const compat::IniFile& file) {
    std::string stored;
    const bool found = file.Get(section, key, &stored);
    return value ? found && stored == value : !found;
  });
  return true;
}

void CSetting::WriteInt(const char* section, const char* key, int value) {
  WriteText(section, key, std::to_string(value).c_str());
}

void CSetting::SetLastFolder(const std::string& path) {
  m_strLastFolder = path;
  WriteText(kConfig, "LAST_FOLDER", path.c_str());
}

void CSetting::SetLastAviFolder(const std::string& path) {
  m_strLastAviFolder = path;
  WriteText(kConfig, "LAST_AVI_FOLDER", path.c_str());
}

void CSetting::SetMapOptions(int mapType, std::optional<int> trackGps, std::optional<int> fixGps) {
  const auto store = [this](const char* key, std::optional<int> value) {
    if (value) {
      WriteInt(kMap, key, *value);
      return *value;
    }
    Store(kMap, key, "0", [key](const compat::IniFile& file) {
      std::string stored;
      return file.Get(kMap, key, &stored);
    });
    return ReadInt(kMap, key, 0);
  };
  m_nMapType = mapType;
  WriteInt(kMap, "TYPE", mapType);
  m_nFixGps = store("FIXGPS", fixGps);
  m_nTrackGps = store("TRACKGPS", trackGps);
}

void CSetting::SetFilmMode(int mode) {
  m_nFilmMode = mode;
  WriteInt(kVideo, "FILMMODE", mode);
}

void CSetting::SetGpsType(int type) {
  m_nGpsType = type;
  WriteInt(kGpsData, "GPSTYPE", type);
}

void CSetting::SaveWndNum(int value) { WriteInt(kVideo, "WNDNUM", value); }
void CSetting::SaveEfficient(int value) { WriteInt(kVideo, "EFFICIENT", value); }
void CSetting::SaveSpeedUnit(int value) { WriteInt(kVideo, "SPEED_UNIT", value); }
void CSetting::SaveTimeShow(int value) { WriteInt(kMap, "TIMESHOW", value); }
void CSetting::SaveTrackTimeBegin(int value) { WriteInt(kMap, "TRACKTIMEBEG", value); }
void CSetting::SaveTrackTimeEnd(int value) { WriteInt(kMap, "TRACKTIMEEND", value); }
int CSetting::IsSavePassword() const { return ReadInt("PASSWORD", "SAVE", 1); }
int CSetting::GetSpeedUnit() const { return ReadInt(kVideo, "SPEED_UNIT", 1); }
bool CSetting::ChangeSpeedUnit(int value) {
  return Store(kVideo, "SPEED_UNIT", std::to_string(value).c_str(),
               [value](const compat::IniFile& file) { return file.GetInt(kVideo, "SPEED_UNIT", 1) == value; });
}
void CSetting::SetSavePassword(int flag) { WriteInt("PASSWORD", "SAVE", flag); }

namespace {

std::string KeyPathBeside(const std::string& dataPath) {
  return dataPath.substr(0, dataPath.size() - std::strlen(authz::kDataFileName)) + authz::kKeyFileName;
}

}  // namespace

void CSetting::ReadStoredPassword() {
  if (m_strPasswordPath.empty()) return;
  std::vector<std::uint8_t> file;
  authz::Key key{};
  PasswordEntry entry{};
  if (authz::ReadSmallFile(m_strPasswordPath, authz::kSealedSize, &file) &&
      authz::ReadKey(KeyPathBeside(m_strPasswordPath), &key) &&
      authz::OpenEntry(file.data(), file.size(), key, &entry)) {
    m_passwordEntry = entry;
    m_nPasswordKept = 1;
    m_nPasswordsEntered = 0;
    m_pPasswordList = &m_passwordEntry;
  }
  OPENSSL_cleanse(&entry, sizeof(entry));
  OPENSSL_cleanse(key.data(), key.size());
}

void CSetting::WriteStoredPassword() {
  if (m_strPasswordPath.empty()) return;
  std::vector<std::uint8_t> file = authz::EmptyFile();
  if (m_nPasswordKept && IsSavePassword() != 0) {
    const int n = static_cast<int>(strnlen(reinterpret_cast<const char*>(&m_passwordEntry), sizeof(m_passwordEntry)));
    authz::Key key{};
    authz::Nonce nonce{};
    // Without a key or a nonce nothing is written, rather than the header that would drop the old one.
    if (!authz::ReadOrMakeKey(KeyPathBeside(m_strPasswordPath), &key) ||
        RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
      return;
    file = authz::SealEntry(m_passwordEntry, n, key, nonce);
    OPENSSL_cleanse(key.data(), key.size());
    if (file.empty()) return;
  }
  authz::WriteFileAtomically(m_strPasswordPath, file);
}

void CSetting::ClearStoredPassword() {
  if (m_nPasswordsEntered <= 0) return;
  m_nPasswordKept = 0;
  OPENSSL_cleanse(&m_passwordEntry, sizeof(m_passwordEntry));
  m_nPasswordsEntered = 0;
  WriteStoredPassword();
  m_pPasswordList = &m_passwordEntry;
}

void CSetting::KeepEnteredPassword(const std::string& password) {
  PasswordEntry entry{};
  std::memcpy(reinterpret_cast<char*>(&entry), password.data(), std::min<std::size_t>(password.size(), authz::kMaxTextBytes));
  m_passwordEntry = entry;
  OPENSSL_cleanse(&entry, sizeof(entry));
  m_nPasswordKept = 1;
  m_nPasswordsEntered = 1;
  m_pPasswordList = &m_passwordEntry;
  WriteStoredPassword();
}

MapInfo CSetting::GetMapInfo() const {
  MapInfo info{m_nMapType, ReadText(kMap, "ADDR"), ReadText(kMap, "LONGITUDE", "113.93428055555556"),
               ReadText(kMap, "LATITUDE", "22.553338888888891")};
  if (info.pageFile.empty() || !compat::FileExists(info.pageFile)) {
    info.pageFile = m_strAppPath;
    if (info.mapType == 0) info.pageFile += "Map/google/gmap.html";
  }
  return info;
}

std::string CSetting::GetMapTypeIniPath() const { return compat::FindChild(m_strAppPath, "MapType.ini"); }

int CSetting::GetMapTypeValue(int n) const {
  return compat::ProfileInt(GetMapTypeIniPath(), "MAP_" + std::to_string(n), "VALUE", 0);
}
