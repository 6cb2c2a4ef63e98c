// The media session handles of the exports: every open lists its session with what the close needs
// (the registry key it was opened under, or that it is a device-server session the close deletes),
// and every call enters its session only while the table lists it under the call's kind. A handle
// that is null, closed, never opened or of another kind is refused with the family's code without
// being read. Nothing is thrown across the boundary.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "ExportCall.h"
#include "compat/NeverDestroyed.h"
#include "media/DevMgr.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"
#include "zorvnet/ZorvNet.h"

namespace zorvexports {

enum class Kind {
  kRealPlay,
  kRealAudio,
  kTalkback,
  kSnapshot,
  kGetParams,
  kSetParams,
  kUpgrade,
  kUploadFile,
  kTranQuery,
  kSearch,
  kDownload,
  kPlayback,
  kAlarm,
};

struct OpenSession {
  CMediaSession* session = nullptr;
  Kind kind = Kind::kRealPlay;
  bool server = false;  // device-server mode: not in the registry, deleted by the close
  std::string deviceId;
  std::string guid;
  std::string name;  // a download's file name, a playback's record
  int channel = 0;
  int stream = 0;
};

inline const char* Text(const char* text) { return text != nullptr ? text : ""; }

// A close takes the handle out of the table first; the registry's delete (or ours, for a
// device-server session) then waits until every call let in has left the session.
class SessionHandles {
 public:
  void Add(const OpenSession& open) {
    std::lock_guard<std::mutex> lock(lock_);
    handles_[open.session] = open;
  }
  CMediaSession* Enter(ZorvSessionHandle handle, Kind kind, std::optional<CMediaSession::Scope>& scope) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.kind != kind) return nullptr;
    scope.emplace(it->second.session);
    return it->second.session;
  }
  std::optional<OpenSession> Remove(ZorvSessionHandle handle, Kind kind) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.kind != kind) return std::nullopt;
    OpenSession open = std::move(it->second);
    handles_.erase(it);
    return open;
  }

 private:
  std::mutex lock_;
  std::map<const void*, OpenSession> handles_;
};

// Never destroyed: callbacks on the library's threads may call the exports until its unload, which
// an exit runs after the static objects made since the load are gone.
inline SessionHandles& Handles() {
  static compat::NeverDestroyed<SessionHandles> handles;
  return handles.get();
}

// Calls `fn` on the listed session of `kind`; `missing` for a handle that is not.
template <typename T, typename Fn>
int Forward(Kind kind, ZorvSessionHandle handle, int missing, Fn fn) noexcept {
  const ExportCall call;
  if (!call) return missing;
  std::optional<CMediaSession::Scope> scope;
  try {
    CMediaSession* session = Handles().Enter(handle, kind, scope);
    if (session == nullptr) return missing;
    return fn(static_cast<T*>(session));
  } catch (const std::bad_alloc&) {
    return ZORVNET_ERR_ALLOCATION;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

inline void StopAndDelete(const OpenSession& open) {
  switch (open.kind) {
    case Kind::kRealPlay: static_cast<CMediaSessRealPlay*>(open.session)->CloseRealPlay(); break;
    case Kind::kRealAudio: static_cast<CMediaSessRealAudio*>(open.session)->Stop(); break;
    default: open.session->StopIO(); break;
  }
  CMediaSession::Delete(open.session);
}

inline void CloseInRegistry(const OpenSession& open) {
  if (open.server) {
    StopAndDelete(open);
    return;
  }
  CDevMgr& r = CDevMgr::GetInstance();
  const char* dev = open.deviceId.c_str();
  const char* guid = open.guid.c_str();
  switch (open.kind) {
    case Kind::kRealPlay: r.CloseRealPlay(dev, guid, open.channel, open.stream); break;
    case Kind::kRealAudio: r.CloseRealAudio(dev, guid, open.channel); break;
    case Kind::kTalkback: r.CloseVoiceCom(dev, guid, open.channel); break;
    case Kind::kSnapshot: r.CloseSnapshot(dev, guid, open.channel); break;
    case Kind::kGetParams: r.CloseGetParams(dev, guid); break;
    case Kind::kSetParams: r.CloseSetParams(dev, guid); break;
    case Kind::kUpgrade: r.CloseUpgrade(dev, guid); break;
    case Kind::kUploadFile: r.CloseUploadFile(dev, guid); break;
    case Kind::kTranQuery: r.CloseTransparentQuery(dev, guid); break;
    case Kind::kSearch: r.CloseSearch(dev, guid); break;
    case Kind::kDownload: r.CloseDownload(dev, guid); break;
    case Kind::kPlayback: r.ClosePlayback(dev, guid, open.name.c_str()); break;
    case Kind::kAlarm: break;  // only device-server sessions
  }
}

// Opens through `open` (which answers the session or null, given the entry) and lists the session;
// `refused` when there is none. A session that cannot be listed is closed again.
template <typename Open>
int OpenAndList(OpenSession entry, ZorvSessionHandle* handle, int refused, Open open) noexcept {
  if (handle == nullptr) return ZORVNET_ERR_NOT_OFFERED;
  const ExportCall call;
  if (!call) return refused;
  try {
    entry.session = open(entry);
    if (entry.session == nullptr) return refused;
    try {
      Handles().Add(entry);
    } catch (...) {
      CloseInRegistry(entry);
      return ZORVNET_ERR_ALLOCATION;
    }
    *handle = entry.session;
    return ZORVNET_OK;
  } catch (...) {
    return ZORVNET_ERR_ALLOCATION;
  }
}

// A device-server session: made here, given the device's address, and deleted by its close.
template <typename T, typename Setup>
int OpenServer(Kind kind, const char* host, int port, const char* name1, const char* name2, ZorvSessionHandle* handle,
               Setup setup) noexcept {
  OpenSession entry;
  entry.kind = kind;
  entry.server = true;
  return OpenAndList(entry, handle, ZORVNET_ERR_ALLOCATION, [&](const OpenSession&) -> CMediaSession* {
    T* session = new (std::nothrow) T();
    if (session == nullptr) return nullptr;
    session->SetMode(CMediaSession::kModeDeviceServer);
    session->SetServerAddr(Text(host), port, name1, name2);
    setup(*session);
    return session;
  });
}

inline int Close(Kind kind, ZorvSessionHandle handle) noexcept {
  const ExportCall call;
  if (!call) return ZORVNET_ERR_NOT_OFFERED;
  try {
    const std::optional<OpenSession> open = Handles().Remove(handle, kind);
    if (!open) return ZORVNET_ERR_NOT_OFFERED;
    CloseInRegistry(*open);
    return ZORVNET_OK;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

}  // namespace zorvexports
