// The reader plug-ins: every libbrinn_*.so in the plugin/brinn_* folders beside the engine, bound by
// name, and the routing of file opens, folder checks, searches, copies and separations to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/PluginEntity.h"
#include "reader/BrinnApi.h"

// One loaded plug-in module. Every entry point is null when the module does not export it.
class CBrinnEntity : public CPluginEntity {
 public:
  CBrinnEntity() = default;
  ~CBrinnEntity() override;

  PFN_BRINN_Initialize Initialize = nullptr;
  PFN_BRINN_UnInitialize UnInitialize = nullptr;
  PFN_BRINN_CheckFileName CheckFileName = nullptr;
  PFN_BRINN_CheckFolder CheckFolder = nullptr;
  PFN_BRINN_SearchDay SearchDay = nullptr;
  PFN_BRINN_SearchFile SearchFile = nullptr;
  PFN_BRINN_SearchAlarmFile SearchAlarmFile = nullptr;
  PFN_BRINN_SearchEvent SearchEvent = nullptr;
  PFN_BRINN_FEOpenFile FEOpenFile = nullptr;
  PFN_BRINN_FECloseFile FECloseFile = nullptr;
  PFN_BRINN_FEGetWaveFormat FEGetWaveFormat = nullptr;
  PFN_BRINN_FEGetFileInfo FEGetFileInfo = nullptr;
  PFN_BRINN_FEGetIOName FEGetIOName = nullptr;
  PFN_BRINN_FEGetTerminalInfo FEGetTerminalInfo = nullptr;
  PFN_BRINN_FEGetVideoDecode FEGetVideoDecode = nullptr;
  PFN_BRINN_FESeekBegin FESeekBegin = nullptr;
  PFN_BRINN_FEReadFrame FEReadFrame = nullptr;
  PFN_BRINN_FESeekIFrame FESeekIFrame = nullptr;
  PFN_BRINN_FEBackwardIFrame FEBackwardIFrame = nullptr;
  PFN_BRINN_FEForwardIFrame FEForwardIFrame = nullptr;
  PFN_BRINN_CheckWaterMark CheckWaterMark = nullptr;
  PFN_BRINN_FECopyFile FECopyFile = nullptr;
  PFN_BRINN_FESeparationFile FESeparationFile = nullptr;

 protected:
  int DoLoadDll() override;
  void DoFreeDll() override;
};

// One file opened through a plug-in; made only by a successful open. Close it before deleting it.
class CBrinn {
 public:
  CBrinn(CBrinnEntity* entity, BrinnHandle handle) : entity_(entity), handle_(handle) {}
  virtual ~CBrinn() = default;
  CBrinn(const CBrinn&) = delete;
  CBrinn& operator=(const CBrinn&) = delete;

  // Each returns 1 without a call when the plug-in lacks the entry or the file is closed.
  int Close();
  // A null format or block-size pointer reads into a scratch copy of this call.
  int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockBytes, std::int32_t* audioCodec,
                    std::int32_t* codecParam);
  int GetFileInfo(RecFileInfo* info);
  // The start (microseconds) and the length (milliseconds) of the file information; 0 when unknown.
  std::int64_t GetStartTime();
  std::int32_t GetLengthMs();
  int GetIOName(IoNameInfo* ioName);
  int GetTerminalInfo(TerminalInfo* terminal);
  // Non-zero when the recording carries a watermark.
  int HasWaterMark();
  // Non-zero when the plug-in accepts the frame's watermark (0 when it cannot check).
  int CheckWaterMark(const std::uint8_t* data, int length);
  // The plug-in's video codec number; 0 when it does not say.
  int GetVideoDecode();
  int SeekBegin();
  // Both records' lengths are cleared first, so a record the plug-in does not fill is never queued.
  int ReadFrame(FrameRecord* frame, FrameRecord* extra);
  int SeekIFrame(std::int64_t timeUs);
  int NextKeyFrame(FrameRecord* frame, FrameRecord* extra);
  int PrevKeyFrame(FrameRecord* frame, FrameRecord* extra);

  BrinnHandle handle() const { return handle_; }
  CBrinnEntity* entity() const { return entity_; }

 private:
  CBrinnEntity* entity_;
  BrinnHandle handle_;
};

class CBrinnMgr {
 public:
  CBrinnMgr() = default;
  ~CBrinnMgr() = default;
  CBrinnMgr(const CBrinnMgr&) = delete;
  CBrinnMgr& operator=(const CBrinnMgr&) = delete;

  // The process-wide manager of this library: created, with its plug-ins loaded from beside the library,
  // on first use; DeleteInstance unloads them.
  static CBrinnMgr* Instance();
  static void DeleteInstance();

  // Loads every plugin/brinn_*/libbrinn_*.so of the folder and reads the extension map (section CONFIG,
  // key BRINN) of the settings file. Runs once; later calls do nothing.
  void LoadPlugins(const std::string& moduleFolder, const std::string& iniPath);

  // A new file object, or null with *result set to the plug-in's answer (left alone when a named
  // plug-in is not loaded).
  std::unique_ptr<CBrinn> Open(const char* pluginName, const char* path, int channel, PasswordEntry* passwords,
                               int passwordCount, int checkFlag, int* result);
  int CheckFileName(const char* path, char* pluginName);
  int CheckFolder(const char* folder, PasswordEntry* passwords, int passwordCount, int checkFlag, char* pluginName,
                  TerminalInfo* terminal, IoNameInfo* ioName);
  int SearchDay(const char* folder, const char* pluginName, void* user, SearchDayCallBack callback);
  int SearchFile(const char* folder, const char* pluginName, void* user, SearchFileCallBack callback);
  int SearchAlarmFile(const char* folder, std::int32_t filter, const char* pluginName, void* user,
                      SearchFileCallBack callback);
  int SearchEvent(const char* folder, const char* pluginName, void* user, SearchEventCallBack callback);
  int CopyFile(const char* pluginName, const char* source, const char* destination, int failIfExists);
  int SeparationFile(const char* pluginName, std::int32_t a, std::int32_t b, BrinnSeparationRecord first,
                     BrinnSeparationRecord second, std::int32_t c, std::int32_t d);

  // Loaded plug-ins in the order they are tried, and the extension map.
  std::vector<std::string> PluginNames() const;
  const std::map<std::string, std::vector<std::string>>& ExtensionMap() const { return extensions_; }
  CBrinnEntity* Find(const char* pluginName) const;

  // Reads one CONFIG/BRINN value ("<ext>-<name>[,<name>...];...") into the map.
  static void ParseExtensionMap(const char* text, std::map<std::string, std::vector<std::string>>* map);

 private:
  bool loaded_ = false;
  std::map<std::string, std::unique_ptr<CBrinnEntity>> plugins_;
  std::map<std::string, std::vector<std::string>> extensions_;
};

// The platform's file copy: 0 on success, 1 on failure. The destination is replaced in one step, so a
// failed copy leaves it as it was.
int PlatformCopyFile(const char* source, const char* destination, bool failIfExists);
