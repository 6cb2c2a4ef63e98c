// The program's per-user settings: the file "Ostrel.ini" in $XDG_CONFIG_HOME/ostrel/ (else
// ~/.config/ostrel/), found or migrated at start and read once into memory, where every read finds it.
// Another program (a second copy of this one, a settings tool) may change the file meanwhile, also while
// a write waits for its turn: each write is decided in the writers' turn against the file as it stands
// then, and memory holds what the file holds after it, so a value the file refuses is not kept. Dialogs
// take in others' changes before they show stored values. Without either folder variable there is no
// file: the settings live in memory for the run. Also the command-line path; "ver.ini" and
// "MapType.ini" of the program folder; the one recording password the program keeps ("authz.dat"
// beside "Ostrel.ini"). Other parts of the program read members directly and further keys through
// ReadText and ReadInt.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compat/Ini.h"
#include "reader/BrinnApi.h"

// An on-screen text overlay of section VIDEO.
struct OverlayRecord {
  int enabled;
  int position;
  int top;
  int left;
};

struct MapInfo {
  int mapType;
  std::string pageFile;
  std::string longitude;
  std::string latitude;
};

class CSetting {
 public:
  // The process-wide settings, created on first use (before Load it holds the constructor's values).
  static CSetting* Instance();
  // Deletes the process-wide settings (the application object's destructor).
  static void DeleteInstance();

  CSetting() = default;
  virtual ~CSetting();
  CSetting(const CSetting&) = delete;
  CSetting& operator=(const CSetting&) = delete;

  // The start-up load. args: the program's arguments; the first one after the program is the
  // command-line candidate.
  void Load(const std::vector<std::string>& args);
  // When another program changed the file since this object read or wrote it: the file read again, with
  // the members that hold nothing but stored values (the GPS type, the output, GPS and last folders, the
  // map key). The map options and the film mode stay as this run uses them; their stored values are
  // ReadInt's. One look at the file while it is unchanged.
  void TakeInOutsideChanges();

  std::string GetAppPath() const { return m_strAppPath; }
  std::string GetOutputPath() const { return m_strOutputPath; }
  std::string GetLastFolder() const { return m_strLastFolder; }
  std::string GetLastAviFolder() const { return m_strLastAviFolder; }
  std::string GetGpsPath() const { return m_strGpsPath; }
  std::string GetGoogleKey() const { return m_strGoogleKey; }

  void SetLastFolder(const std::string& path);
  void SetLastAviFolder(const std::string& path);
  // Writes TYPE, FIXGPS and TRACKGPS, in this order, and keeps all three. An option not given is the
  // one the file holds when it is written (0 when none): another program may have stored one since.
  void SetMapOptions(int mapType, std::optional<int> trackGps, std::optional<int> fixGps);
  void SetFilmMode(int mode);
  void SetGpsType(int type);
  void SaveWndNum(int value);
  void SaveEfficient(int value);
  void SaveSpeedUnit(int value);
  void SaveTimeShow(int value);
  void SaveTrackTimeBegin(int value);
  void SaveTrackTimeEnd(int value);
  int IsSavePassword() const;
  // [VIDEO] SPEED_UNIT as the file held it when last read or written (1 km/h, 2 mph).
  int GetSpeedUnit() const;
  // A unit the user confirmed: SaveSpeedUnit when the file, as it stands in the writers' turn, holds
  // another ([VIDEO] SPEED_UNIT, default 1). True when the file held another and now holds this one.
  bool ChangeSpeedUnit(int value);
  void SetSavePassword(int flag);

  // The kept password from "authz.dat" (called by Load).
  void ReadStoredPassword();
  // "authz.dat" from the password members: the sealed entry while a password is kept and [PASSWORD]
  // SAVE is not 0, else the header alone (a password that is not to be remembered stays in memory).
  void WriteStoredPassword();
  // Forgets a password entered in this run and rewrites "authz.dat" without it; a password only read
  // at start stays.
  void ClearStoredPassword();
  // What the password prompt's OK keeps: the text (at most 36 bytes) as the one kept password,
  // entered in this run, then written.
  void KeepEnteredPassword(const std::string& password);

  // A key as loaded or written since; the default when it is not there.
  std::string ReadText(const char* section, const char* key, const char* def = "") const;
  int ReadInt(const char* section, const char* key, int def) const;
  // Through to the file and into memory, unless the file, as it stands in the writers' turn, holds exactly
  // that value; a null value deletes the key. A write the file refuses (a full disk, a read-only or
  // unreadable file) is not kept. False, with nothing kept, when a name or the value holds a line break,
  // which the file cannot keep on its line. A value not kept is not kept in the members that hold nothing
  // but stored values either (see TakeInOutsideChanges), though the caller set one before the write.
  bool WriteText(const char* section, const char* key, const char* value);
  void WriteInt(const char* section, const char* key, int value);

  MapInfo GetMapInfo() const;
  std::string GetMapTypeIniPath() const;
  int GetMapTypeValue(int n) const;

  std::string m_strIniPath;  // Ostrel.ini; empty when there is no settings folder
  std::string m_strAppPath;  // the program folder, ending with '/'
  int m_nCarTimeout = 1000;  // [MAP] CARTIMEOUT, ms
  int m_nMapType = 0;
  int m_nFixGps = 0;
  int m_nTrackGps = 0;
  int m_nRgb16 = 0;
  int m_nWatermark = 0;
  std::string m_strOutputPath;
  // I/O alarm, acceleration, driver, licence number.
  OverlayRecord m_overlays[4] = {{0, 0, 70, 60}, {0, 0, 70, 60}, {0, 0, 70, 60}, {0, 0, 70, 60}};
  std::string m_strLastFolder;
  std::string m_strCmdFolder;  // the command-line path when it names a folder
  std::string m_strCmdFile;    // any other command-line path
  std::string m_strLastAviFolder;
  int m_nAutoCheck = 0;
  std::string m_strModulePath;  // the running executable
  std::string m_strPasswordPath;  // authz.dat, beside the settings file
  int m_nPasswordKept = 0;        // 1 while m_passwordEntry holds a password
  PasswordEntry m_passwordEntry{};
  PasswordEntry* m_pPasswordList = nullptr;  // the entry, once a password was read or entered
  int m_nPasswordsEntered = 0;   // 1 after the password prompt was answered in this run
  int m_nFilmMode = 1;
  int MapChanged = 0;
  std::string m_strGpsPath;
  int m_nGpsType = 1;
  int SoundChannel = -1;  // chosen in the control bar; not stored
  std::string m_strVersion;  // ver.ini [FILE] VERSION
  int m_nPlayerVersion = 0;  // ver.ini [PLAYER] VERSION; 1 hides the device search
  std::string m_strGoogleKey;
  // [CONFIG] SHARE_CREDENTIAL: the device search's share, user name and password; never written.
  std::string m_strShareCredential = "pelto";

 private:
  // The file as this object last read or wrote it: another program's write shows as another file (an
  // atomic write) or another size or time (a write in place).
  struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp StampOf(const std::string& path);
  // The stamp, when it will tell the next change from this one: file systems that stamp with the coarse
  // clock give every change within one tick the same time, so a same-sized write in place later in the
  // tick of the last change would look like none. None while that tick lasts.
  static std::optional<FileStamp> TrustedStampOf(const std::string& path);
  // The members TakeInOutsideChanges reads again, as the load reads them.
  void ReadStoredMembers();
  // In the writers' turn: the file read again unless its stamp shows it is the one memory holds (*reread
  // set when it holds other settings). False when that file cannot be read: memory keeps what it held.
  bool TakeInLocked(bool* reread);
  // The one way to the file: in the writers' turn, with memory brought to the file as it stands, the key
  // gets `value` (null: deleted) unless `holds` finds what is wanted there already. True when it was
  // written (without a file: when memory did not hold it).
  bool Store(const char* section, const char* key, const char* value,
             const std::function<bool(const compat::IniFile&)>& holds);

  // Guards the loaded settings and their stamp: workers read keys while the UI thread writes. With a
  // file, both change only in a writers' turn once loaded, so the turn's holder reads them without it.
  mutable std::mutex fileLock_;
  compat::IniFile file_;
  // Empty before the load, after a load that could not read the file, after a refused write when the
  // file could not be read again, and when the file changed too recently for its stamp to be trusted:
  // memory then matches no file, and the next look reads it.
  std::optional<FileStamp> stamp_;
};
