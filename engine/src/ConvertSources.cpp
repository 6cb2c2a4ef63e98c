// Export and GPS-extraction sources open their files through the plug-in manager, like the players.
#include <map>
#include <mutex>

#include "BrinnMgr.h"
#include "convert/SrcFile.h"

namespace {

// The entries a reader keeps pointing at: one record per loaded plug-in, alive until the plug-ins are
// unloaded (the opener is removed before that).
const kestra::BrinnFileEntries& EntriesOf(CBrinnEntity* entity) {
  static std::mutex lock;
  static std::map<CBrinnEntity*, kestra::BrinnFileEntries> entries;
  std::lock_guard<std::mutex> guard(lock);
  kestra::BrinnFileEntries& e = entries[entity];
  e.open = entity->FEOpenFile;
  e.close = entity->FECloseFile;
  e.getWaveFormat = entity->FEGetWaveFormat;
  e.getFileInfo = entity->FEGetFileInfo;
  e.getVideoDecode = entity->FEGetVideoDecode;
  e.seekBegin = entity->FESeekBegin;
  e.readFrame = entity->FEReadFrame;
  e.seekIFrame = entity->FESeekIFrame;
  return e;
}

std::unique_ptr<kestra::CSrcReader> OpenSource(const char* pluginName, const char* path, int channel,
                                               PasswordEntry* passwords, int count, int checkFlag, int* result) {
  CBrinnMgr* manager = CBrinnMgr::Instance();
  auto through = [&](CBrinnEntity* entity) {
    return kestra::OpenBrinnFile(EntriesOf(entity), entity->GetFileName(), path, channel, passwords, count,
                                 checkFlag, result);
  };
  if (pluginName && *pluginName) {
    CBrinnEntity* entity = manager->Find(pluginName);
    return entity ? through(entity) : nullptr;
  }
  // No name: the first plug-in that opens the file, stopping at a request for a password.
  for (const std::string& name : manager->PluginNames()) {
    if (auto reader = through(manager->Find(name.c_str()))) return reader;
    if (result && *result == 2) break;
  }
  return nullptr;
}

}  // namespace

void InstallConvertSources(bool install) {
  kestra::SetSrcOpener(install ? kestra::SrcOpener(OpenSource) : kestra::SrcOpener());
}
