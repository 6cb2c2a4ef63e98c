// The settings object against a private program folder and settings folder; crudini reads what it
// wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppTestKit.h"
#include "compat/Module.h"
#include "shell/Setting.h"
#include "testsupport/FileTraps.h"
#include "testsupport/RunProgram.h"
#include "testsupport/WaitFor.h"

namespace {

using apptest::ReadFile;
using apptest::TempDir;
using apptest::WriteFile;
namespace fs = std::filesystem;

// A program folder, a settings folder and a data folder of their own, and the engine's two calls
// recorded.
class SettingTest : public ::testing::Test {
 protected:
  SettingTest()
      : folders_(dir.Path() + "app/", true),
        config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()),
        data_("XDG_DATA_HOME", (dir.Path() + "data").c_str()) {
    fs::create_directories(App());
    engineCalls.clear();
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t v) { return engineCalls.push_back("RGB16=" + std::to_string(v)), 0; };
    Libraries().KESTRA_SetVideoParam = [](int v) { return engineCalls.push_back("WATERMARK=" + std::to_string(v)), 0; };
  }
  std::string App() const { return dir.Path() + "app/"; }
  std::string Ini() const { return dir.Path() + "config/ostrel/Ostrel.ini"; }
  // Writes a key into the settings file as a user or an older program would have left it.
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    written_[section][key] = value;
    std::string text;
    for (const auto& [name, keys] : written_) {
      text += "[" + name + "]\r\n";
      for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
    }
    WriteFile(Ini(), text);
  }
  // Every key of the file as crudini reads it: "SECTION.KEY" -> value.
  std::map<std::string, std::string> FileKeys() {
    std::string out;
    std::map<std::string, std::string> keys;
    if (testsupport::RunProgram({"crudini", "--get", "--format=lines", Ini()}, &out) != 0) return keys;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // "[ SECTION ] KEY = VALUE"
      const std::size_t close = line.find(" ] "), equals = line.find(" = ", close);
      if (line.rfind("[ ", 0) != 0 || close == std::string::npos) continue;
      const std::string name = line.substr(2, close - 2) + "." +
                               line.substr(close + 3, equals == std::string::npos ? std::string::npos : equals - close - 3);
      keys[name] = equals == std::string::npos ? std::string() : line.substr(equals + 3);
    }
    return keys;
  }
  static std::string Name(const char* section, const char* key) { return std::string(section) + "." + key; }

  TempDir dir;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_, data_;
  static inline std::vector<std::string> engineCalls;

 private:
  std::map<std::string, std::map<std::string, std::string>> written_;
};

// Every key of the file: its default, the member the load reads it into, the setter that writes it.
struct Key {
  const char* section;
  const char* key;
  const char* def;
  std::function<std::string(CSetting&)> member;  // empty: the load keeps no member of it
  std::function<void(CSetting&, const std::string&)> setter;  // empty: the program never writes it
};

std::string S(int v) { return std::to_string(v); }
int I(const std::string& v) { return std::stoi(v); }

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> k = {
        {"MAP", "TYPE", "0", [](CSetting& s) { return S(s.m_nMapType); },
         [](CSetting& s, const std::string& v) { s.SetMapOptions(I(v), s.m_nTrackGps, s.m_nFixGps); }},
        {"MAP", "FIXGPS", "0", [](CSetting& s) { return S(s.m_nFixGps); },
         [](CSetting& s, const std::string& v) { s.SetMapOptions(s.m_nMapType, s.m_nTrackGps, I(v)); }},
        {"MAP", "TRACKGPS", "0", [](CSetting& s) { return S(s.m_nTrackGps); },
         [](CSetting& s, const std::string& v) { s.SetMapOptions(s.m_nMapType, I(v), s.m_nFixGps); }},
        {"MAP", "CARTIMEOUT", "2000", [](CSetting& s) { return S(s.m_nCarTimeout); }, {}},
        {"MAP", "ADDR", "", {}, {}},
        {"MAP", "LONGITUDE", "113.93428055555556", [](CSetting& s) { return s.GetMapInfo().longitude; }, {}},
        {"MAP", "LATITUDE", "22.553338888888891", [](CSetting& s) { return s.GetMapInfo().latitude; }, {}},
        {"MAP", "TIMESHOW", "0", {}, [](CSetting& s, const std::string& v) { s.SaveTimeShow(I(v)); }},
        {"MAP", "TRACKTIMEBEG", "0", {}, [](CSetting& s, const std::string& v) { s.SaveTrackTimeBegin(I(v)); }},
        {"MAP", "TRACKTIMEEND", "0", {}, [](CSetting& s, const std::string& v) { s.SaveTrackTimeEnd(I(v)); }},
        {"VIDEO", "RGB16", "0", [](CSetting& s) { return S(s.m_nRgb16); }, {}},
        {"VIDEO", "WATERMARK", "0", [](CSetting& s) { return S(s.m_nWatermark); }, {}},
        {"VIDEO", "FILMMODE", "1", [](CSetting& s) { return S(s.m_nFilmMode); },
         [](CSetting& s, const std::string& v) { s.SetFilmMode(I(v)); }},
        {"VIDEO", "WNDNUM", "4", {}, [](CSetting& s, const std::string& v) { s.SaveWndNum(I(v)); }},
        {"VIDEO", "EFFICIENT", "0", {}, [](CSetting& s, const std::string& v) { s.SaveEfficient(I(v)); }},
        {"VIDEO", "SPEED_UNIT", "1", {}, [](CSetting& s, const std::string& v) { s.SaveSpeedUnit(I(v)); }},
        {"CONFIG", "PATH", "", {}, {}},  // its member: OutputFolders below
        {"CONFIG", "LAST_FOLDER", "", [](CSetting& s) { return s.GetLastFolder(); },
         [](CSetting& s, const std::string& v) { s.SetLastFolder(v); }},
        {"CONFIG", "LAST_AVI_FOLDER", "", [](CSetting& s) { return s.GetLastAviFolder(); },
         [](CSetting& s, const std::string& v) { s.SetLastAviFolder(v); }},
        {"CONFIG", "GOOGLE_KEY", "", [](CSetting& s) { return s.GetGoogleKey(); }, {}},
        {"GPSDATA", "GPSTYPE", "1", [](CSetting& s) { return S(s.m_nGpsType); },
         [](CSetting& s, const std::string& v) { s.SetGpsType(I(v)); }},
        {"GPSDATA", "GPSPATH", "", {}, {}},  // its member: OutputFolders below
        {"SYSTEM", "AUTOCHK", "1", [](CSetting& s) { return S(s.m_nAutoCheck); }, {}},
        {"LANGUAGE", "LANG", "1", {}, {}},
        {"PASSWORD", "SAVE", "1", [](CSetting& s) { return S(s.IsSavePassword()); },
         [](CSetting& s, const std::string& v) { s.SetSavePassword(I(v)); }},
        {"CONVERT", "TOWFRAMEDIFTIME", "300000", {}, {}},
    };
    // The four overlays: enabled, position, top, left.
    const char* overlay[4][4] = {{"IOALARM", "OSDPOS", "OSDTOP", "OSDLEFT"},
                                 {"ACC", "ACCOSDPOS", "ACCOSDTOP", "ACCOSDLEFT"},
                                 {"DRIVER", "DRIVEROSDPOS", "DRIVEROSDTOP", "DRIVEROSDLEFT"},
                                 {"LICENSENUM", "LICENSENUMOSDPOS", "LICENSENUMOSDTOP", "LICENSENUMOSDLEFT"}};
    const char* defaults[4][4] = {{"1", "0", "10", "10"}, {"0", "0", "50", "10"}, {"0", "0", "30", "10"}, {"0", "0", "70", "10"}};
    for (int i = 0; i < 4; ++i) {
      k.push_back({"VIDEO", overlay[i][0], defaults[i][0], [i](CSetting& s) { return S(s.m_overlays[i].enabled); }, {}});
      k.push_back({"VIDEO", overlay[i][1], defaults[i][1], [i](CSetting& s) { return S(s.m_overlays[i].position); }, {}});
      k.push_back({"VIDEO", overlay[i][2], defaults[i][2], [i](CSetting& s) { return S(s.m_overlays[i].top); }, {}});
      k.push_back({"VIDEO", overlay[i][3], defaults[i][3], [i](CSetting& s) { return S(s.m_overlays[i].left); }, {}});
    }
    return k;
  }();
  return keys;
}

// A value of the key's kind that differs from its default.
std::string OtherValue(const Key& k) {
  if (std::string(k.def).empty() || std::string(k.def).find('.') != std::string::npos) return "/other/" + std::string(k.key);
  return S(I(k.def) + 7);
}

bool IsMapOption(const Key& k) {
  return std::string(k.section) == "MAP" && (std::string(k.key) == "TYPE" || std::string(k.key) == "FIXGPS" ||
                                             std::string(k.key) == "TRACKGPS");
}

TEST_F(SettingTest, EveryKeyDefaultsAndLoadsIntoItsMember) {
  CSetting fresh;
  fresh.Load({"Ostrel"});
  for (const Key& k : Keys()) {
    if (k.member) {
      EXPECT_EQ(k.member(fresh), k.def) << k.section << "." << k.key;
    }
  }
  for (const Key& k : Keys()) {
    if (k.member) Set(k.section, k.key, OtherValue(k));
  }
  CSetting loaded;
  loaded.Load({"Ostrel"});
  for (const Key& k : Keys()) {
    if (k.member) {
      EXPECT_EQ(k.member(loaded), OtherValue(k)) << k.section << "." << k.key;
    }
  }
}

TEST_F(SettingTest, EachSetterWritesExactlyItsKey) {
  for (const Key& k : Keys()) {
    if (!k.setter) continue;
    SCOPED_TRACE(Name(k.section, k.key));
    fs::remove_all(dir.Path() + "config");
    CSetting s;
    s.Load({"Ostrel"});
    ASSERT_FALSE(fs::exists(Ini()));
    k.setter(s, OtherValue(k));
    if (k.member) {
      EXPECT_EQ(k.member(s), OtherValue(k));
    }
    std::map<std::string, std::string> expected{{Name(k.section, k.key), OtherValue(k)}};
    if (IsMapOption(k)) {
      for (const char* key : {"TYPE", "FIXGPS", "TRACKGPS"}) expected.emplace(Name("MAP", key), "0");
    }
    EXPECT_EQ(FileKeys(), expected);
  }
}

TEST_F(SettingTest, ARoundOfSettersAddsNoOtherKey) {
  CSetting s;
  s.Load({"Ostrel"});
  std::map<std::string, std::string> expected;
  for (const Key& k : Keys()) {
    if (!k.setter) continue;
    k.setter(s, OtherValue(k));
    expected[Name(k.section, k.key)] = OtherValue(k);
  }
  EXPECT_EQ(FileKeys(), expected);
  // A new file is UTF-8 without a byte-order mark.
  EXPECT_NE(ReadFile(Ini()).substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(SettingTest, ConstructorValuesUntilLoad) {
  CSetting s;
  EXPECT_EQ(s.m_nCarTimeout, 1000);
  EXPECT_EQ(s.m_nAutoCheck, 0);
  EXPECT_EQ(s.m_nFilmMode, 1);
  EXPECT_EQ(s.SoundChannel, -1);
  s.Load({"Ostrel"});
  EXPECT_EQ(s.m_nCarTimeout, 2000);
  EXPECT_EQ(s.m_nAutoCheck, 1);
  // The settings folder is made; the file waits for the first setter.
  EXPECT_TRUE(fs::is_directory(dir.Path() + "config/ostrel"));
  EXPECT_FALSE(fs::exists(Ini()));
  EXPECT_EQ(s.m_strIniPath, Ini());
  EXPECT_EQ(s.GetAppPath(), App());
  EXPECT_EQ(s.m_strModulePath, compat::ExecutablePath());
}

TEST_F(SettingTest, EngineGetsColourAndWatermarkDuringLoad) {
  Set("VIDEO", "RGB16", "1");
  Set("VIDEO", "WATERMARK", "3");
  CSetting s;
  EXPECT_TRUE(engineCalls.empty());
  s.Load({"Ostrel"});
  EXPECT_EQ(engineCalls, (std::vector<std::string>{"RGB16=1", "WATERMARK=3"}));
}

TEST_F(SettingTest, MigrationPrecedence) {
  const std::string older = dir.Path() + "config/player/Player.ini";
  const std::string shipped = App() + "Ostrel.ini";
  struct Case {
    bool own, older, shipped;
    int mapType;  // -1: no file after the load
  } cases[] = {
      {true, true, true, 3}, {false, true, true, 1}, {false, false, true, 2}, {false, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + std::to_string(c.older) + std::to_string(c.shipped));
    fs::remove_all(dir.Path() + "config");
    fs::remove(shipped);
    if (c.own) WriteFile(Ini(), "[MAP]\nTYPE=3\n");
    if (c.older) WriteFile(older, "[MAP]\r\nTYPE=1\r\n");
    if (c.shipped) WriteFile(shipped, "[MAP]\nTYPE=2\n");
    CSetting s;
    s.Load({"Ostrel"});
    EXPECT_EQ(fs::exists(Ini()), c.mapType >= 0);
    EXPECT_EQ(s.m_nMapType, std::max(c.mapType, 0));
  }
}

// The older program's settings are taken over whole or not at all: a copy the disk cut short would stand
// as this program's settings from then on, with the rest of them lost.
TEST_F(SettingTest, AnOlderSettingsFileIsTakenOverWholeOrNotAtAll) {
  const std::string older = dir.Path() + "config/player/Player.ini";
  fs::remove_all(dir.Path() + "config");
  std::string text = "[CONFIG]\r\n";
  for (int i = 0; text.size() < 16384; ++i) text += "N" + std::to_string(i) + "=" + std::string(40, 'x') + "\r\n";
  WriteFile(older, text + "[MAP]\r\nTYPE=1\r\n");
  {
    const testsupport::ScopedFileSizeLimit limit(4096);
    CSetting s;
    s.Load({"Ostrel"});
  }
  EXPECT_FALSE(fs::exists(Ini()));
  CSetting s;
  s.Load({"Ostrel"});
  EXPECT_EQ(s.m_nMapType, 1);
  EXPECT_TRUE(apptest::ReadFile(Ini()) == apptest::ReadFile(older));
}

TEST_F(SettingTest, OutputFolders) {
  struct Case {
    bool writable;
    bool keysExist;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.writable) + std::to_string(c.keysExist));
    apptest::ScopedFolders folders(App(), c.writable);
    fs::remove_all(App() + "Output");
    fs::remove_all(App() + "GPS_Backup");
    fs::remove_all(dir.Path() + "data");
    const std::string path = dir.Path() + "exports/", gps = dir.Path() + "tracks/";
    fs::remove_all(path);
    fs::remove_all(gps);
    if (c.keysExist) {
      fs::create_directories(path);
      fs::create_directories(gps);
    }
    Set("CONFIG", "PATH", path);
    Set("GPSDATA", "GPSPATH", gps);
    CSetting s;
    s.Load({"Ostrel"});
    const std::string own = c.writable ? App() : dir.Path() + "data/ostrel/";
    EXPECT_EQ(s.GetOutputPath(), c.keysExist ? path : own + "Output/");
    EXPECT_EQ(s.GetGpsPath(), c.keysExist ? gps : own + "GPS_Backup/");
    EXPECT_TRUE(fs::is_directory(s.GetOutputPath()));
    EXPECT_TRUE(fs::is_directory(s.GetGpsPath()));
    EXPECT_EQ(fs::exists(App() + "Output"), c.writable && !c.keysExist);
    const std::map<std::string, std::string> keys = FileKeys();
    EXPECT_EQ(keys.at("CONFIG.PATH"), path);
    EXPECT_EQ(keys.at("GPSDATA.GPSPATH"), gps);
  }
}

TEST_F(SettingTest, LongPathsAreReadWhole) {
  std::string folder = "/recordings/";
  while (folder.size() < 400) folder += "deeper-folder-name/";
  folder.resize(400);
  Set("CONFIG", "LAST_FOLDER", folder);
  CSetting s;
  s.Load({"Ostrel"});
  EXPECT_EQ(s.GetLastFolder(), folder);
  s.SetLastAviFolder(folder + "avi");
  EXPECT_EQ(FileKeys().at("CONFIG.LAST_AVI_FOLDER"), folder + "avi");
}

TEST_F(SettingTest, MapInfo) {
  WriteFile(dir.Path() + "page.html", "<html/>");
  struct Case {
    int type;
    std::string addr;
    std::string page;
  } cases[] = {
      {0, "", App() + "Map/google/gmap.html"},
      {3, "", App()},
      {0, dir.Path() + "missing.html", App() + "Map/google/gmap.html"},
      {3, dir.Path() + "page.html", dir.Path() + "page.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Set("MAP", "TYPE", S(c.type));
    Set("MAP", "ADDR", c.addr);
    CSetting s;
    s.Load({"Ostrel"});
    const MapInfo info = s.GetMapInfo();
    EXPECT_EQ(info.mapType, c.type);
    EXPECT_EQ(info.pageFile, c.page);
    EXPECT_EQ(info.longitude, "113.93428055555556");
    EXPECT_EQ(info.latitude, "22.553338888888891");
  }
}

TEST_F(SettingTest, VersionAndMapTypeFiles) {
  CSetting bare;
  bare.Load({"Ostrel"});
  EXPECT_EQ(bare.m_strVersion, "");
  EXPECT_EQ(bare.m_nPlayerVersion, 0);
  EXPECT_EQ(bare.GetMapTypeValue(3), 0);

  WriteFile(App() + "ver.ini", "[FILE]\nVERSION=2.4.1 (build 7)\n[PLAYER]\nVERSION=1\n");
  WriteFile(App() + "MapType.ini", "[CONFIG]\nCOUNT=2\n[MAP_0]\nVALUE=0\n[MAP_3]\nVALUE=13\n");
  CSetting s;
  s.Load({"Ostrel"});
  EXPECT_EQ(s.m_strVersion, "2.4.1 (build 7)");
  EXPECT_EQ(s.m_nPlayerVersion, 1);
  EXPECT_EQ(s.GetMapTypeIniPath(), App() + "MapType.ini");
  EXPECT_EQ(s.GetMapTypeValue(3), 13);
  EXPECT_EQ(s.GetMapTypeValue(1), 0);
}

TEST_F(SettingTest, CommandLineCandidate) {
  const std::string folder = dir.Path() + "rec dir", file = dir.Path() + "one.avi";
  fs::create_directories(folder);
  WriteFile(file, "x");
  struct Case {
    std::vector<std::string> args;
    std::string folder, file;
  } cases[] = {
      {{}, "", ""},
      {{"Ostrel"}, "", ""},
      {{"Ostrel", ""}, "", ""},
      {{"Ostrel", folder}, folder, ""},
      {{"Ostrel", file}, "", file},
      {{"Ostrel", dir.Path() + "missing"}, "", dir.Path() + "missing"},
      {{"Ostrel", folder, file}, folder, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    CSetting s;
    s.Load(c.args);
    EXPECT_EQ(s.m_strCmdFolder, c.folder);
    EXPECT_EQ(s.m_strCmdFile, c.file);
  }
}

// The file is read once, at the load, and the reads answer from memory: a large file costs one parse,
// not one per key. Writes go through to the file as it is then, beside what others wrote there, and
// memory holds what the file holds after the write; the next load reads the file again.
TEST_F(SettingTest, KeysAreReadFromTheLoadAndWrittenThrough) {
  Set("VIDEO", "SPEED_UNIT", "2");
  Set("PASSWORD", "SAVE", "0");
  Set("MAP", "LONGITUDE", "114.5");
  Set("CONVERT", "TOWFRAMEDIFTIME", "1234");
  CSetting s;
  s.Load({"Ostrel"});
  WriteFile(Ini(), "[VIDEO]\nSPEED_UNIT=1\n[OTHER]\nKEPT=1\n");
  EXPECT_EQ(s.GetSpeedUnit(), 2);
  EXPECT_EQ(s.IsSavePassword(), 0);
  EXPECT_EQ(s.GetMapInfo().longitude, "114.5");
  EXPECT_EQ(s.ReadInt("CONVERT", "TOWFRAMEDIFTIME", 0), 1234);
  EXPECT_EQ(s.ReadText("OTHER", "KEPT", "none"), "none");

  s.SetSavePassword(1);
  EXPECT_TRUE(s.WriteText("MAP", "ADDR", "/maps/page.html"));
  EXPECT_EQ(s.IsSavePassword(), 1);
  EXPECT_EQ(s.ReadText("MAP", "ADDR"), "/maps/page.html");
  EXPECT_EQ(s.GetSpeedUnit(), 1);
  EXPECT_EQ(s.ReadInt("OTHER", "KEPT", 0), 1);
  EXPECT_EQ(FileKeys(), (std::map<std::string, std::string>{{"VIDEO.SPEED_UNIT", "1"},
                                                            {"OTHER.KEPT", "1"},
                                                            {"PASSWORD.SAVE", "1"},
                                                            {"MAP.ADDR", "/maps/page.html"}}));
  // A value the file cannot keep on its line is refused in memory too; a null one deletes the key.
  EXPECT_FALSE(s.WriteText("MAP", "ADDR", "/maps/\n[VIDEO]"));
  EXPECT_EQ(s.ReadText("MAP", "ADDR"), "/maps/page.html");
  EXPECT_TRUE(s.WriteText("MAP", "ADDR", nullptr));
  EXPECT_EQ(s.ReadText("MAP", "ADDR", "gone"), "gone");
  EXPECT_EQ(FileKeys().count("MAP.ADDR"), 0u);

  CSetting again;
  again.Load({"Ostrel"});
  EXPECT_EQ(again.GetSpeedUnit(), 1);
  EXPECT_EQ(again.ReadInt("OTHER", "KEPT", 0), 1);
}

// Two users of one settings file, as two copies of the program are: what the other stored is taken in
// before a dialog shows the stored value, and each user's confirmed value reaches the file even where
// that user's memory already holds it, so that the last confirmation is the one kept, key by key.
TEST_F(SettingTest, OfTwoUsersOfTheFileTheLastConfirmationWins) {
  using Write = std::function<void(CSetting&, const std::string&)>;
  using Show = std::function<std::string(CSetting&)>;
  const auto stored = [](const char* section, const char* key) {
    return [=](CSetting& s) { return s.ReadText(section, key); };
  };
  const auto writeText = [](const char* section, const char* key) {
    return [=](CSetting& s, const std::string& v) { s.WriteText(section, key, v.c_str()); };
  };
  // The map options as the dialogs write them: the two not chosen as stored.
  const auto mapOption = [](int which) {
    return [which](CSetting& s, const std::string& v) {
      int options[3] = {s.ReadInt("MAP", "TYPE", 0), s.ReadInt("MAP", "TRACKGPS", 0), s.ReadInt("MAP", "FIXGPS", 0)};
      options[which] = I(v);
      s.SetMapOptions(options[0], options[1], options[2]);
    };
  };
  for (const char* folder : {"out0/", "out1/", "gps0/", "gps1/"}) fs::create_directories(dir.Path() + folder);
  const std::string out0 = dir.Path() + "out0/", out1 = dir.Path() + "out1/";
  const std::string gps0 = dir.Path() + "gps0/", gps1 = dir.Path() + "gps1/";
  const struct {
    const char* section;
    const char* key;
    std::string first, other;
    Write write;
    Show shown;
  } keys[] = {
      {"VIDEO", "SPEED_UNIT", "1", "2", [](CSetting& s, const std::string& v) { s.SaveSpeedUnit(I(v)); },
       [](CSetting& s) { return S(s.GetSpeedUnit()); }},
      {"PASSWORD", "SAVE", "1", "0", [](CSetting& s, const std::string& v) { s.SetSavePassword(I(v)); },
       [](CSetting& s) { return S(s.IsSavePassword()); }},
      {"CONVERT", "TOWFRAMEDIFTIME", "300000", "1000", writeText("CONVERT", "TOWFRAMEDIFTIME"),
       [](CSetting& s) { return S(s.ReadInt("CONVERT", "TOWFRAMEDIFTIME", 0)); }},
      {"MAP", "TYPE", "0", "3", mapOption(0), stored("MAP", "TYPE")},
      {"MAP", "TRACKGPS", "0", "1", mapOption(1), stored("MAP", "TRACKGPS")},
      {"MAP", "FIXGPS", "0", "1", mapOption(2), stored("MAP", "FIXGPS")},
      {"MAP", "TIMESHOW", "0", "1", [](CSetting& s, const std::string& v) { s.SaveTimeShow(I(v)); },
       stored("MAP", "TIMESHOW")},
      {"MAP", "TRACKTIMEBEG", "10", "20", [](CSetting& s, const std::string& v) { s.SaveTrackTimeBegin(I(v)); },
       stored("MAP", "TRACKTIMEBEG")},
      {"MAP", "TRACKTIMEEND", "10", "20", [](CSetting& s, const std::string& v) { s.SaveTrackTimeEnd(I(v)); },
       stored("MAP", "TRACKTIMEEND")},
      {"MAP", "LONGITUDE", "114.5", "115.5", writeText("MAP", "LONGITUDE"),
       [](CSetting& s) { return s.GetMapInfo().longitude; }},
      {"MAP", "LATITUDE", "22.5", "23.5", writeText("MAP", "LATITUDE"),
       [](CSetting& s) { return s.GetMapInfo().latitude; }},
      {"VIDEO", "FILMMODE", "1", "2", [](CSetting& s, const std::string& v) { s.SetFilmMode(I(v)); },
       stored("VIDEO", "FILMMODE")},
      {"VIDEO", "WNDNUM", "4", "9", [](CSetting& s, const std::string& v) { s.SaveWndNum(I(v)); },
       stored("VIDEO", "WNDNUM")},
      {"VIDEO", "EFFICIENT", "0", "1", [](CSetting& s, const std::string& v) { s.SaveEfficient(I(v)); },
       stored("VIDEO", "EFFICIENT")},
      {"CONFIG", "PATH", out0, out1, writeText("CONFIG", "PATH"), [](CSetting& s) { return s.GetOutputPath(); }},
      {"GPSDATA", "GPSPATH", gps0, gps1, writeText("GPSDATA", "GPSPATH"), [](CSetting& s) { return s.GetGpsPath(); }},
      {"GPSDATA", "GPSTYPE", "1", "0", [](CSetting& s, const std::string& v) { s.SetGpsType(I(v)); },
       [](CSetting& s) { return S(s.m_nGpsType); }},
      {"CONFIG", "LAST_FOLDER", "/rec/a/", "/rec/b/", [](CSetting& s, const std::string& v) { s.SetLastFolder(v); },
       [](CSetting& s) { return s.GetLastFolder(); }},
      {"CONFIG", "LAST_AVI_FOLDER", "/avi/a/", "/avi/b/",
       [](CSetting& s, const std::string& v) { s.SetLastAviFolder(v); }, [](CSetting& s) { return s.GetLastAviFolder(); }},
      {"CONFIG", "GOOGLE_KEY", "key-a", "key-b",
       [](CSetting& s, const std::string& v) {
         s.m_strGoogleKey = v;
         s.WriteText("CONFIG", "GOOGLE_KEY", v.c_str());
       },
       [](CSetting& s) { return s.GetGoogleKey(); }},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(Name(k.section, k.key));
    fs::remove_all(dir.Path() + "config");
    Set(k.section, k.key, k.first);
    const auto inFile = [&] { return compat::ProfileString(Ini(), k.section, k.key, "(none)"); };
    CSetting a, b;
    a.Load({"Ostrel"});
    b.Load({"Ostrel"});
    ASSERT_EQ(k.shown(a), k.first);

    k.write(b, k.other);
    EXPECT_EQ(inFile(), k.other);
    a.TakeInOutsideChanges();
    EXPECT_EQ(k.shown(a), k.other) << "what the other stored is what a dialog shows";

    // Each confirms what it held before: the file holds what the last one confirmed.
    k.write(a, k.first);
    EXPECT_EQ(inFile(), k.first);
    k.write(b, k.other);
    EXPECT_EQ(inFile(), k.other) << "the other's memory held it already";
    // A second process, a settings tool, in turn.
    ASSERT_EQ(testsupport::RunProgram({"crudini", "--set", Ini(), k.section, k.key, k.first}), 0);
    k.write(b, k.other);
    EXPECT_EQ(inFile(), k.other);

    CSetting next;
    next.Load({"Ostrel"});
    EXPECT_EQ(k.shown(next), k.other);
  }
}

// While the file is unchanged, a value it holds already is not written again: a large file is not
// rewritten for every confirmation.
TEST_F(SettingTest, AValueTheUnchangedFileHoldsIsNotWrittenAgain) {
  Set("VIDEO", "SPEED_UNIT", "2");
  CSetting s;
  s.Load({"Ostrel"});
  struct stat before {};
  ASSERT_EQ(::stat(Ini().c_str(), &before), 0);
  s.SaveSpeedUnit(2);
  s.TakeInOutsideChanges();
  struct stat after {};
  ASSERT_EQ(::stat(Ini().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A value it does not hold is written, and the object's own write is no outside change.
  s.SaveSpeedUnit(1);
  EXPECT_EQ(apptest::Crudini(Ini(), "VIDEO", "SPEED_UNIT"), "1");
  ASSERT_EQ(::stat(Ini().c_str(), &before), 0);
  s.SaveSpeedUnit(1);
  ASSERT_EQ(::stat(Ini().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A write the disk refused (here a file-size limit) is not kept: what is read is what the file holds, and
// the same value confirmed again once there is room is written, not taken for one the file holds already.
TEST_F(SettingTest, AValueTheDiskRefusedIsWrittenWhenConfirmedAgain) {
  Set("VIDEO", "SPEED_UNIT", "2");
  const auto size = fs::file_size(Ini());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    CSetting s;
    s.Load({"Ostrel"});
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t room = limit.rlim_cur;
    limit.rlim_cur = size - 1;  // the new content is as long as the old
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    s.SaveSpeedUnit(1);
    if (apptest::Crudini(Ini(), "VIDEO", "SPEED_UNIT") != "2") ::_exit(4);  // refused
    if (s.GetSpeedUnit() != 2) ::_exit(5);                                  // nor read
    limit.rlim_cur = room;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    s.SaveSpeedUnit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(apptest::Crudini(Ini(), "VIDEO", "SPEED_UNIT"), "1");
}

// A setter whose value the file did not take (a full disk, or a line break the file cannot keep on its line)
// leaves its member at what the file holds: the recording browser's folders and the GPS type are read from
// the members. The map options and the film mode are not among them: they stay as this run uses them.
TEST_F(SettingTest, AValueTheFileDidNotTakeIsNotKeptInItsMember) {
  for (const Key& k : Keys()) {
    if (!k.member || !k.setter || IsMapOption(k) || std::string(k.key) == "FILMMODE") continue;
    SCOPED_TRACE(Name(k.section, k.key));
    Set(k.section, k.key, k.def);
    CSetting s;
    s.Load({"Ostrel"});
    {
      const testsupport::ScopedFileSizeLimit full(fs::file_size(Ini()) - 1);
      k.setter(s, OtherValue(k));
    }
    EXPECT_EQ(apptest::Crudini(Ini(), k.section, k.key), k.def) << "refused";
    EXPECT_EQ(k.member(s), k.def);
    if (OtherValue(k)[0] == '/') {
      k.setter(s, "/two\nlines/");
      EXPECT_EQ(k.member(s), k.def) << "a line break";
    }
  }
}

// The same on a disk that is really full (a small tmpfs under the settings folder): the output folder
// System Setup's OK sets before its write is the stored one again once the write is refused, the file
// is as it was, and once there is room a choice is stored.
TEST_F(SettingTest, AnOutputFolderAFullDiskRefusedIsNotKept) {
  const std::string config = dir.Path() + "config";
  const std::string a = dir.Path() + "a/", c = dir.Path() + "c/";
  for (const std::string& folder : {config, a, c}) fs::create_directories(folder);
  const int rc = testsupport::RunOnSmallDisk(config, 64 * 1024, [&] {
    Set("CONFIG", "PATH", a);
    CSetting s;
    s.Load({"Ostrel"});
    {
      std::ofstream filler(config + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    const std::string before = ReadFile(Ini());
    const std::string folder = dir.Path() + "b/";
    if (s.GetOutputPath() != a) return 2;
    s.m_strOutputPath = folder;
    s.WriteText("CONFIG", "PATH", folder.c_str());
    if (s.GetOutputPath() != a) return 3;
    if (ReadFile(Ini()) != before) return 4;
    // Room made: the same kind of choice is stored, and memory holds it.
    fs::remove(config + "/filler");
    s.m_strOutputPath = c;
    s.WriteText("CONFIG", "PATH", c.c_str());
    if (s.GetOutputPath() != c) return 5;
    return compat::ProfileString(Ini(), "CONFIG", "PATH", "") == c ? 0 : 6;
  });
  if (rc == testsupport::kNoNamespace) GTEST_SKIP() << "no user and mount namespace here to mount a small tmpfs in";
  EXPECT_EQ(rc, 0) << "2: not loaded; 3: memory kept the folder the disk refused; 4: the file changed; 5, 6: a "
                      "choice with room was not stored";
}

// Two users of a file rewritten in place (here it is mounted on its own) on a file system that stamps
// with the coarse clock: a same-sized write by one within the clock tick in which the other last looked
// at the file leaves the file's stamp as that one saw it. The other's next write still keeps it.
TEST_F(SettingTest, AWriteWithinTheTickOfAnotherUsersLookIsNotMissed) {
  const std::string config = dir.Path() + "config";
  fs::create_directories(config);
  const int rc = testsupport::RunOnCoarseClockDisk(config, [&] {
    const std::string bound = config + "/bound.ini";
    fs::create_directories(config + "/ostrel");
    std::ofstream(Ini()) << "";
    std::ofstream(bound) << "[VIDEO]\nSPEED_UNIT=1\nWNDNUM=4\n";
    if (::mount(bound.c_str(), Ini().c_str(), nullptr, MS_BIND, nullptr) != 0) return testsupport::kNoNamespace;
    // A handful of rounds: each is far shorter than a tick, so most fall within one.
    for (int round = 0; round < 5; ++round) {
      const int unit = round % 2 ? 1 : 2, windows = 5 + round;
      CSetting a, b;
      a.Load({"Ostrel"});
      b.Load({"Ostrel"});
      a.SaveSpeedUnit(unit);
      b.SaveWndNum(windows);
      if (compat::ProfileInt(Ini(), "VIDEO", "WNDNUM", 0) != windows) return 3;
      if (compat::ProfileInt(Ini(), "VIDEO", "SPEED_UNIT", 0) != unit) return 4;
    }
    return 0;
  });
  if (rc == testsupport::kNoNamespace) GTEST_SKIP() << "no user and mount namespace of our own here";
  EXPECT_EQ(rc, 0) << "3: a write was refused; 4: the other user's write was lost";
}

// Lets this process open at most `spare` more descriptors: the limit goes just past the `spare`-th free
// number. Gives the limit it had, for SetDescriptorLimit; RLIM_INFINITY when none could be set.
rlim_t LimitDescriptors(int spare) {
  int fd = 0;
  for (int free = 0;; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && free++ == spare) break;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t had = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(fd);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? had : RLIM_INFINITY;
}

bool SetDescriptorLimit(rlim_t value) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = value;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The settings file cannot be read for a while (here: the process is out of descriptors). A load that
// could not read it leaves no default standing in for a stored value: the first write reads the file and
// keeps every other setting. A write the file refused while it could not be read again either is not
// kept in memory: the stored unit is what is read, and the unit is no change.
TEST_F(SettingTest, WhileTheFileCannotBeReadNoSettingIsLostAndNoRefusedValueKept) {
  Set("VIDEO", "SPEED_UNIT", "1");
  Set("CONFIG", "LAST_FOLDER", "/rec/a/");
  Set("OTHER", "KEPT", "1");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CSetting s;
    s.GetSpeedUnit();  // the sanitizers' first look at the object's type needs a descriptor of its own
    rlim_t had = LimitDescriptors(0);
    if (had == RLIM_INFINITY) ::_exit(3);
    s.Load({"Ostrel"});
    if (!SetDescriptorLimit(had)) ::_exit(3);
    s.SaveSpeedUnit(2);
    if (compat::ProfileString(Ini(), "CONFIG", "LAST_FOLDER") != "/rec/a/" ||
        compat::ProfileString(Ini(), "OTHER", "KEPT") != "1")
      ::_exit(4);  // the settings the load could not read were dropped
    if (s.GetLastFolder() != "/rec/a/" || compat::ProfileString(Ini(), "VIDEO", "SPEED_UNIT") != "2") ::_exit(5);

    // Room for the lock alone: the new file cannot be made, nor the old one read again.
    had = LimitDescriptors(1);
    if (had == RLIM_INFINITY) ::_exit(3);
    const bool changed = s.ChangeSpeedUnit(1);
    const int unit = s.GetSpeedUnit();
    if (!SetDescriptorLimit(had)) ::_exit(3);
    if (changed || unit != 2) ::_exit(6);
    if (!s.ChangeSpeedUnit(1) || compat::ProfileString(Ini(), "VIDEO", "SPEED_UNIT") != "1") ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A settings folder whose name holds a backslash, which is no separator here: the folder is made as named
// and the file written there, and a write waits for another writer's turn on the lock beside that file.
TEST_F(SettingTest, ASettingsFolderWhoseNameHoldsABackslash) {
  apptest::ScopedEnv config("XDG_CONFIG_HOME", (dir.Path() + "con\\fig").c_str());
  CSetting s;
  s.Load({"Ostrel"});
  const std::string ini = dir.Path() + "con\\fig/ostrel/Ostrel.ini", lock = ini + ".lock";
  ASSERT_EQ(s.m_strIniPath, ini);
  s.SaveSpeedUnit(2);
  ASSERT_EQ(apptest::Crudini(ini, "VIDEO", "SPEED_UNIT"), "2");

  const int other = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    s.SaveSpeedUnit(1);
    written = true;
  });
  EXPECT_TRUE(testsupport::WaitFor([&] { return written || apptest::WaitsForLock(::getpid(), lock); },
                                   std::chrono::seconds(60)));
  EXPECT_FALSE(written) << "written while another writer held the turn";
  ::close(other);
  writer.join();
  EXPECT_EQ(apptest::Crudini(ini, "VIDEO", "SPEED_UNIT"), "1");
}

// Without HOME and XDG_CONFIG_HOME there is no settings folder: the settings live in memory for the
// run and nothing is written anywhere, not even a lock file in the current folder.
TEST_F(SettingTest, WithoutASettingsFolderNothingIsWritten) {
  apptest::ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr), noHome("HOME", nullptr);
  const std::string current = dir.Path() + "current";
  fs::create_directories(current);
  const fs::path before = fs::current_path();
  fs::current_path(current);
  CSetting s;
  s.Load({"Ostrel"});
  s.SaveSpeedUnit(2);
  s.SetLastFolder("/recordings/");
  s.SetMapOptions(3, 1, 0);
  s.SetSavePassword(0);
  fs::current_path(before);
  EXPECT_EQ(s.m_strIniPath, "");
  EXPECT_EQ(s.GetSpeedUnit(), 2);
  EXPECT_EQ(s.GetLastFolder(), "/recordings/");
  EXPECT_EQ(s.m_nMapType, 3);
  EXPECT_EQ(s.IsSavePassword(), 0);
  EXPECT_TRUE(fs::is_empty(current));
  EXPECT_FALSE(fs::exists(dir.Path() + "config"));
}

TEST_F(SettingTest, InstanceLivesUntilDeleted) {
  CSetting* first = CSetting::Instance();
  EXPECT_EQ(CSetting::Instance(), first);
  first->SoundChannel = 3;
  CSetting::DeleteInstance();
  EXPECT_EQ(CSetting::Instance()->SoundChannel, -1);
  CSetting::DeleteInstance();
}

}  // namespace
