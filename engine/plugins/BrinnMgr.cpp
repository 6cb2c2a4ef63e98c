/*
 * Loads reader plug-ins from the brinn_* folders under the module's plugin folder and routes work
 * on recordings to the one that can handle it. A single shared manager owns an entity for each
 * loaded library, and the entity holds function pointers looked up by export name. Opening a
 * recording tries the named plug-in, or the loaded ones in turn, and wraps the accepted handle in
 * a CBrinn that forwards reads and seeks to its entity. That CBrinn only borrows the entity, so it
 * has to be finished with before DeleteInstance unloads the libraries. Plug-ins may leave exports
 * out, so pointers are tested before a call and a fixed answer stands in for a missing one.
 */
#include "BrinnMgr.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/AppPath.h"
#include "base/FileUtil.h"
#include "base/LogWriter.h"
#include "base/TextUtil.h"
#include "compat/Ini.h"
#include "compat/Path.h"

namespace {

// Pieces end with ';', the first '-' parts the extension from its plug-ins, and ',' parts the
// plug-ins in the order they are tried: a .h264 file goes to libbrinn_mp4.so first and to
// libbrinn_tolk.so if that one refuses it.
constexpr const char* kDefaultExtensionMap =
    ".vomb-libbrinn_qvt.so;.mp4-libbrinn_mp4.so;.h264-libbrinn_mp4.so,libbrinn_tolk.so;";
// Counted without the terminator; the buffer in LoadPlugins adds one for it.
constexpr std::uint32_t kExtensionMapChars = 2047;

// The caller's buffer must hold MAX_PATH bytes, since that is the bound given to snprintf whatever
// its real size. A null buffer means the caller does not want the name.
void CopyName(char* out, const std::string& name) {
  if (out) std::snprintf(out, MAX_PATH, "%s", name.c_str());
}

// Null and empty both mean that no plug-in was chosen, which makes Open try them all.
bool HasName(const char* name) { return name && *name; }

// Entries of a folder whose names match the pattern, sorted byte-wise so that every run sees them in
// the same order; `folders` selects directories or everything else.
std::vector<std::string> ListMatching(const std::string& folder, const char* pattern, bool folders) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened counts as empty, so a missing plugin folder leaves the manager
  // without plug-ins instead of failing.
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !compat::WildcardMatch(pattern, name)) continue;
    if (compat::DirectoryExists(compat::JoinPath(folder, name)) == folders) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- CBrinnEntity -------------------------------------------------------------------------------

CBrinnEntity::~CBrinnEntity() {
  // The plug-in's own shutdown has to run first: UnInitialize points into the library that FreeDll
  // lets go.
  if (IsLoaded() && UnInitialize) UnInitialize();
  FreeDll();
}

// Looks up every entry by name and returns 0 whatever the lookups give, so a library without some
// exports is still accepted. This is why callers test a pointer before using it.
int CBrinnEntity::DoLoadDll() {
  // The cast takes its type from the member being filled. Nothing compares that type with the
  // library's real function, so a declaration must match the plug-in's signature exactly.
  auto bind = [this](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(compat::GetModuleSymbol(GetModule(), name));
  };
  bind(Initialize, "BRINN_Initialize");
  bind(UnInitialize, "BRINN_UnInitialize");
  bind(CheckFileName, "BRINN_CheckFileName");
  bind(CheckFolder, "BRINN_CheckFolder");
  bind(SearchDay, "BRINN_SearchDay");
  bind(SearchFile, "BRINN_SearchFile");
  bind(SearchAlarmFile, "BRINN_SearchAlarmFile");
  bind(SearchEvent, "BRINN_SearchEvent");
  bind(FEOpenFile, "BRINN_FEOpenFile");
  bind(FECloseFile, "BRINN_FECloseFile");
  bind(FEGetWaveFormat, "BRINN_FEGetWaveFormat");
  bind(FEGetFileInfo, "BRINN_FEGetFileInfo");
  bind(FEGetIOName, "BRINN_FEGetIOName");
  bind(FEGetTerminalInfo, "BRINN_FEGetTerminalInfo");
  bind(FEGetVideoDecode, "BRINN_FEGetVideoDecode");
  bind(FESeekBegin, "BRINN_FESeekBegin");
  bind(FEReadFrame, "BRINN_FEReadFrame");
  bind(FESeekIFrame, "BRINN_FESeekIFrame");
  bind(FEBackwardIFrame, "BRINN_FEBackwardIFrame");
  bind(FEForwardIFrame, "BRINN_FEForwardIFrame");
  bind(CheckWaterMark, "BRINN_CheckWaterMark");
  bind(FECopyFile, "BRINN_FECopyFile");
  bind(FESeparationFile, "BRINN_FESeparationFile");
  return 0;
}

// Clears the same entries that DoLoadDll fills, so none is left pointing into an unloaded library.
// A new export has to be added in both places.
void CBrinnEntity::DoFreeDll() {
  Initialize = nullptr;
  UnInitialize = nullptr;
  CheckFileName = nullptr;
  CheckFolder = nullptr;
  SearchDay = nullptr;
  SearchFile = nullptr;
  SearchAlarmFile = nullptr;
  SearchEvent = nullptr;
  FEOpenFile = nullptr;
  FECloseFile = nullptr;
  FEGetWaveFormat = nullptr;
  FEGetFileInfo = nullptr;
  FEGetIOName = nullptr;
  FEGetTerminalInfo = nullptr;
  FEGetVideoDecode = nullptr;
  FESeekBegin = nullptr;
  FEReadFrame = nullptr;
  FESeekIFrame = nullptr;
  FEBackwardIFrame = nullptr;
  FEForwardIFrame = nullptr;
  CheckWaterMark = nullptr;
  FECopyFile = nullptr;
  FESeparationFile = nullptr;
}

// ---- CBrinn -------------------------------------------------------------------------------------

int CBrinn::Close() {
  if (!handle_ || !entity_->FECloseFile) return 1;
  const int result = entity_->FECloseFile(handle_);
  // Dropped even when the plug-in reports an error, so a second Close returns 1 and does not pass
  // the same handle on again.
  handle_ = nullptr;
  return result;
}

// Callers may pass null for values they do not need; local scratch variables take their place, so
// the plug-in gets a valid address for all four.
int CBrinn::GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockBytes, std::int32_t* audioCodec,
                          std::int32_t* codecParam) {
  if (!handle_ || !entity_->FEGetWaveFormat) return 1;
  WAVEFORMATEX scratchFormat{};
  std::int32_t scratchBlock = 0, scratchCodec = 0, scratchParam = 0;
  return entity_->FEGetWaveFormat(handle_, format ? format : &scratchFormat, blockBytes ? blockBytes : &scratchBlock,
                                  audioCodec ? audioCodec : &scratchCodec, codecParam ? codecParam : &scratchParam);
}

int CBrinn::GetFileInfo(RecFileInfo* info) {
  if (!handle_ || !entity_->FEGetFileInfo || !info) return 1;
  return entity_->FEGetFileInfo(handle_, info);
}

// The record starts zeroed and the result of GetFileInfo is ignored, so a closed file reads as 0,
// the same as a real start time of 0.
std::int64_t CBrinn::GetStartTime() {
  RecFileInfo info{};
  GetFileInfo(&info);
  return info.startUs;
}

// Gives 0 when there is no open file, like GetStartTime. Each call asks the plug-in again, as
// nothing is cached.
std::int32_t CBrinn::GetLengthMs() {
  RecFileInfo info{};
  GetFileInfo(&info);
  return info.lengthMs;
}

int CBrinn::GetIOName(IoNameInfo* ioName) {
  if (!handle_ || !entity_->FEGetIOName || !ioName) return 1;
  return entity_->FEGetIOName(handle_, ioName);
}

int CBrinn::GetTerminalInfo(TerminalInfo* terminal) {
  if (!handle_ || !entity_->FEGetTerminalInfo || !terminal) return 1;
  return entity_->FEGetTerminalInfo(handle_, terminal);
}

// A file whose terminal data cannot be had counts as having no watermark, because the zeroed
// record is then left as it was.
int CBrinn::HasWaterMark() {
  TerminalInfo terminal{};
  GetTerminalInfo(&terminal);
  return terminal.watermark != 0 ? 1 : 0;
}

int CBrinn::CheckWaterMark(const std::uint8_t* data, int length) {
  // Without the plug-in's test a watermark cannot be vouched for.
  if (!entity_->CheckWaterMark) return 0;
  // The sense is turned round here: the plug-in answers 0 for a pass, while this method returns 1.
  // No open file is needed, only the data.
  return entity_->CheckWaterMark(data, length) == 0 ? 1 : 0;
}

int CBrinn::GetVideoDecode() {
  if (!handle_ || !entity_->FEGetVideoDecode) return 0;
  void* codec = nullptr;
  entity_->FEGetVideoDecode(handle_, &codec);
  // The plug-in fills a pointer-sized slot, but its content is taken as a number and not followed.
  // Only what fits an int is kept.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(codec));
}

int CBrinn::SeekBegin() {
  // Logged before the handle is tested, so a seek on a closed file still shows up, with a handle
  // of 0.
  GetLogWriter()->WriteLog(2, "CBrinn::SeekBegin Hand:%llX",
                           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle_)));
  if (!handle_ || !entity_->FESeekBegin) return 1;
  return entity_->FESeekBegin(handle_);
}

int CBrinn::ReadFrame(FrameRecord* frame, FrameRecord* extra) {
  // Lengths are cleared before anything can fail, so a caller that reuses its records does not
  // take the previous frame for a new one. Null records are passed on as they are, unlike in
  // GetWaveFormat.
  if (frame) frame->length = 0;
  if (extra) extra->length = 0;
  if (!handle_ || !entity_->FEReadFrame) return 1;
  return entity_->FEReadFrame(handle_, frame, extra);
}

int CBrinn::SeekIFrame(std::int64_t timeUs) {
  GetLogWriter()->WriteLog(2, "CBrinn::SeekIFrame Hand:%llX pts:%lld",
                           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle_)),
                           static_cast<long long>(timeUs));
  if (!handle_ || !entity_->FESeekIFrame) return 1;
  return entity_->FESeekIFrame(handle_, timeUs);
}

// The export names run crosswise to the methods: this one calls FEBackwardIFrame and PrevKeyFrame
// calls FEForwardIFrame. Go by the method name when calling and by the pointer when tracing into a
// plug-in.
int CBrinn::NextKeyFrame(FrameRecord* frame, FrameRecord* extra) {
  if (frame) frame->length = 0;
  if (extra) extra->length = 0;
  if (!handle_ || !entity_->FEBackwardIFrame) return 1;
  return entity_->FEBackwardIFrame(handle_, frame, extra);
}

int CBrinn::PrevKeyFrame(FrameRecord* frame, FrameRecord* extra) {
  if (frame) frame->length = 0;
  if (extra) extra->length = 0;
  if (!handle_ || !entity_->FEForwardIFrame) return 1;
  return entity_->FEForwardIFrame(handle_, frame, extra);
}

// ---- CBrinnMgr ----------------------------------------------------------------------------------

namespace {
// Guards the creation and deletion of the instance, not the calls made on it afterwards.
std::mutex g_instanceMutex;
CBrinnMgr* g_instance = nullptr;
}  // namespace

// Loading happens under the lock, so a second thread waits until the plug-ins are ready. A
// plug-in's Initialize must not call back into Instance on the same thread, because the mutex is
// not recursive.
CBrinnMgr* CBrinnMgr::Instance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!g_instance) {
    g_instance = new CBrinnMgr;
    g_instance->LoadPlugins(GetModuleFolder(GetSelfModule()), GetModuleIniPath(nullptr));
  }
  return g_instance;
}

// Destroys the entities along with the manager, so pointers from Instance or Find and any open
// CBrinn must no longer be in use. A later Instance call loads everything afresh.
void CBrinnMgr::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
}

void CBrinnMgr::LoadPlugins(const std::string& moduleFolder, const std::string& iniPath) {
  if (loaded_) return;
  // Set before the work, so loading is attempted once per manager; a later call does nothing, even
  // with other paths or when no plug-in was found.
  loaded_ = true;
  const std::string pluginRoot = compat::FindChild(moduleFolder, "plugin");
  // Sorted listings make the winner among equal names predictable: with libbrinn_x.so in both
  // brinn_a and brinn_b, the copy in brinn_a is loaded and the other is passed over.
  for (const std::string& folderName : ListMatching(pluginRoot, "brinn_*", true)) {
    const std::string folder = compat::JoinPath(pluginRoot, folderName);
    for (const std::string& fileName : ListMatching(folder, "libbrinn_*.so", false)) {
      if (plugins_.count(fileName)) continue;  // the first one found keeps the name
      auto entity = std::make_unique<CBrinnEntity>();
      // A library that fails to load is not entered in plugins_, so a file of the same name in a
      // later folder still gets its chance.
      if (entity->LoadDll(compat::JoinPath(folder, fileName).c_str()) != 0) {
        GetLogWriter()->WriteLog(2, "CBrinnMgr::LoadPlugins skip %s", fileName.c_str());
        continue;
      }
      if (entity->Initialize) entity->Initialize();
      plugins_.emplace(fileName, std::move(entity));
    }
  }
  char text[kExtensionMapChars + 1] = {};
  // A BRINN entry in the ini file replaces the default map as a whole; the two are not merged.
  compat::GetPrivateProfileStringA("CONFIG", "BRINN", kDefaultExtensionMap, text, sizeof text, iniPath.c_str());
  ParseExtensionMap(text, &extensions_);
}

// Adds to the map and does not clear it, so an extension listed twice collects the names of both
// pieces in order. Keys are stored as written, while CheckFileName looks them up in lower case, so
// the text has to give them in lower case.
void CBrinnMgr::ParseExtensionMap(const char* text, std::map<std::string, std::vector<std::string>>* map) {
  std::vector<std::string> pieces;
  SplitString(text, ';', &pieces);
  for (const std::string& piece : pieces) {
    // Each field holds at most 259 characters; a longer extension does not reach its '-' and the
    // piece is skipped.
    char extension[MAX_PATH] = {};
    char list[MAX_PATH] = {};
    // Both fields must be non-empty, which also drops empty pieces. The list ends at the first
    // blank, so "a.so, b.so" would yield only a.so.
    if (std::sscanf(piece.c_str(), "%259[^-]-%259s", extension, list) != 2) continue;
    std::vector<std::string> names;
    SplitString(list, ',', &names);
    std::vector<std::string>& entry = (*map)[extension];
    for (std::string& name : names) {
      if (!name.empty()) entry.push_back(std::move(name));
    }
  }
}

std::vector<std::string> CBrinnMgr::PluginNames() const {
  std::vector<std::string> names;
  for (const auto& [name, entity] : plugins_) names.push_back(name);
  return names;
}

// The entity stays owned by plugins_, so callers must not delete it. Null comes back for a null or
// unknown name.
CBrinnEntity* CBrinnMgr::Find(const char* pluginName) const {
  if (!pluginName) return nullptr;
  auto it = plugins_.find(pluginName);
  return it == plugins_.end() ? nullptr : it->second.get();
}

// With a plug-in name only that one is tried; without one, the first to accept the file wins.
// *result is written only when a plug-in is actually tried, so after a null path or an unknown
// name it keeps the caller's value, and the returned pointer is what tells success.
std::unique_ptr<CBrinn> CBrinnMgr::Open(const char* pluginName, const char* path, int channel,
                                        PasswordEntry* passwords, int passwordCount, int checkFlag, int* result) {
  int scratch = 1;
  if (!result) result = &scratch;
  auto tryOpen = [&](CBrinnEntity* entity) -> std::unique_ptr<CBrinn> {
    BrinnHandle handle = nullptr;
    *result = entity->FEOpenFile ? entity->FEOpenFile(path, channel, passwords, passwordCount, checkFlag, &handle)
                                 : 1;
    if (*result != 0) return nullptr;
    return std::make_unique<CBrinn>(entity, handle);
  };
  if (!path) return nullptr;
  if (HasName(pluginName)) {
    CBrinnEntity* entity = Find(pluginName);
    return entity ? tryOpen(entity) : nullptr;
  }
  for (const auto& [name, entity] : plugins_) {
    if (auto file = tryOpen(entity.get())) return file;
    // A password answer ends the search, since the next plug-in's refusal would overwrite *result
    // and the caller would not learn that a password is the problem.
    if (*result == BRINN_PASSWORD) return nullptr;
  }
  return nullptr;
}

// Works in two stages: plug-ins listed for the extension must really open the file, and if none
// does, each loaded plug-in is asked through its own check. For /rec/A.VOMB the name is cut to
// A.VOMB, the extension to .VOMB, and the lookup uses .vomb.
int CBrinnMgr::CheckFileName(const char* path, char* pluginName) {
  if (!path) return 1;
  std::string fileName = path;
  // The folder part goes first, so a dot in it is not taken for an extension: /rec.d/file has
  // none, where a plain search for the last dot would give ".d/file".
  const std::size_t sep = fileName.find_last_of("/\\");
  if (sep != std::string::npos) fileName.erase(0, sep + 1);
  const std::size_t dot = fileName.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto listed = extensions_.find(extension);
  if (listed != extensions_.end()) {
    for (const std::string& name : listed->second) {
      CBrinnEntity* entity = Find(name.c_str());
      if (!entity || !entity->FEOpenFile) continue;
      BrinnHandle handle = nullptr;
      // A trial open of channel 0 without passwords. Any nonzero answer moves on, a password
      // refusal included, so such a file is left to the second stage.
      if (entity->FEOpenFile(path, 0, nullptr, 0, 0, &handle) != 0) continue;
      if (entity->FECloseFile) entity->FECloseFile(handle);
      CopyName(pluginName, name);
      return 0;
    }
  }
  for (const auto& [name, entity] : plugins_) {
    if (entity->CheckFileName && entity->CheckFileName(path) == 0) {
      CopyName(pluginName, name);
      return 0;
    }
  }
  return 1;
}

int CBrinnMgr::CheckFolder(const char* folder, PasswordEntry* passwords, int passwordCount, int checkFlag,
                           char* pluginName, TerminalInfo* terminal, IoNameInfo* ioName) {
  for (const auto& [name, entity] : plugins_) {
    const int answer = entity->CheckFolder
                           ? entity->CheckFolder(folder, passwords, passwordCount, checkFlag, terminal, ioName)
                           : 1;
    // Two answers settle the search, 0 and 3, and the caller gets whichever it was, so it must not
    // treat every nonzero result as a folder nobody knows.
    if (answer == 0 || answer == 3) {
      CopyName(pluginName, name);
      return answer;
    }
  }
  return 1;
}

// Unlike Open, the searches do not go through the plug-ins when the name is missing: a null or
// unknown name gives 1 and the callback is not called.
int CBrinnMgr::SearchDay(const char* folder, const char* pluginName, void* user, SearchDayCallBack callback) {
  CBrinnEntity* entity = Find(pluginName);
  if (!entity || !entity->SearchDay) return 1;
  return entity->SearchDay(folder, user, callback);
}

int CBrinnMgr::SearchFile(const char* folder, const char* pluginName, void* user, SearchFileCallBack callback) {
  CBrinnEntity* entity = Find(pluginName);
  if (!entity) {
    GetLogWriter()->WriteLog(2, "CBrinnMgr::SearchFile  ---- 2");
    return 1;
  }
  GetLogWriter()->WriteLog(2, "CBrinnMgr::SearchFile --- 1 %s", pluginName);
  if (!entity->SearchFile) return 1;
  return entity->SearchFile(folder, user, callback);
}

int CBrinnMgr::SearchAlarmFile(const char* folder, std::int32_t filter, const char* pluginName, void* user,
                               SearchFileCallBack callback) {
  CBrinnEntity* entity = Find(pluginName);
  if (!entity) return 1;
  if (entity->SearchAlarmFile) return entity->SearchAlarmFile(folder, filter, user, callback);
  // The plain search takes no filter, so with such a plug-in the callback may be handed files that
  // the filter would have left out.
  if (entity->SearchFile) return entity->SearchFile(folder, user, callback);
  return 1;
}

int CBrinnMgr::SearchEvent(const char* folder, const char* pluginName, void* user, SearchEventCallBack callback) {
  CBrinnEntity* entity = Find(pluginName);
  if (!entity || !entity->SearchEvent) return 1;
  return entity->SearchEvent(folder, user, callback);
}

int CBrinnMgr::CopyFile(const char* pluginName, const char* source, const char* destination, int failIfExists) {
  // Only the low byte counts: 0x100 gives 0 and 0x101 gives 1.
  const int flag = (failIfExists & 0xFF) ? 1 : 0;
  CBrinnEntity* entity = Find(pluginName);
  if (entity && entity->FECopyFile) return entity->FECopyFile(source, destination, flag);
  // Reached for a null or unknown plug-in name as well, so a plain file copy works without any
  // plug-in. An error from a plug-in's own copy is returned above and does not lead here.
  if (!source || !compat::FileExists(source)) return 1;
  return PlatformCopyFile(source, destination, flag != 0);
}

int CBrinnMgr::SeparationFile(const char* pluginName, std::int32_t a, std::int32_t b, BrinnSeparationRecord first,
                              BrinnSeparationRecord second, std::int32_t c, std::int32_t d) {
  CBrinnEntity* entity = Find(pluginName);
  // Answers 0 here, not the 1 that the searches give, so 0 alone does not show that a plug-in did
  // any work.
  if (!entity || !entity->FESeparationFile) return 0;
  return entity->FESeparationFile(a, b, first, second, c, d);
}

// ---- Platform copy ------------------------------------------------------------------------------

int PlatformCopyFile(const char* source, const char* destination, bool failIfExists) {
  // Turns true for success into the 0 for success that CopyFile returns to its callers.
  return CopyFileWhole(source, destination, failIfExists) ? 0 : 1;
}
