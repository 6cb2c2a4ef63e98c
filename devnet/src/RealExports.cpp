// The live video and live audio exports: device-client sessions that the registry keeps under the
// texts the device will announce, driven through their handles. Nothing is thrown across the boundary.
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "media/MediaSessReal.h"
#include "service/DevMgr.h"
#include "zorvnet/ZorvNet.h"

namespace {

// What the open registered a session under: the close frees that key, whatever the session's
// stream became since.
struct OpenSession {
  CMediaSession* session = nullptr;
  bool video = false;
  std::string deviceId;
  std::string guid;
  int channel = 0;
  int stream = 0;
};

template <typename T>
constexpr bool kIsVideo = std::is_same_v<T, CMediaSessRealPlay>;

const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The open handles. A call enters its session while the table still lists it; a close takes the
// handle out of the table first, and the registry's delete then waits until every call let in has
// left the session (a close from inside the session's own callback deletes it once the callback has
// returned). A handle that is not listed, or is of the other kind, is refused without being read.
class SessionHandles {
 public:
  void Add(const OpenSession& open) {
    std::lock_guard<std::mutex> lock(lock_);
    handles_[open.session] = open;
  }
  template <typename T>
  T* Enter(ZorvSessionHandle handle, std::optional<CMediaSession::Scope>& scope) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.video != kIsVideo<T>) return nullptr;
    scope.emplace(it->second.session);
    return static_cast<T*>(it->second.session);
  }
  template <typename T>
  std::optional<OpenSession> Remove(ZorvSessionHandle handle) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.video != kIsVideo<T>) return std::nullopt;
    OpenSession open = std::move(it->second);
    handles_.erase(it);
    return open;
  }

 private:
  std::mutex lock_;
  std::map<const void*, OpenSession> handles_;
};

SessionHandles& Handles() {
  static SessionHandles handles;
  return handles;
}

template <typename T, typename Fn>
int Forward(ZorvSessionHandle handle, Fn fn) noexcept {
  std::optional<CMediaSession::Scope> scope;
  try {
    T* session = Handles().Enter<T>(handle, scope);
    if (session == nullptr) return ZORVNET_ERR_NOT_OFFERED;
    return fn(session);
  } catch (const std::bad_alloc&) {
    return ZORVNET_ERR_ALLOCATION;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

void CloseInRegistry(const OpenSession& open) {
  CDevMgr& registry = CDevMgr::GetInstance();
  if (open.video) {
    registry.CloseRealPlay(open.deviceId.c_str(), open.guid.c_str(), open.channel, open.stream);
  } else {
    registry.CloseRealAudio(open.deviceId.c_str(), open.guid.c_str(), open.channel);
  }
}

// Opens through `open` (which answers the session or null) and lists the session; one that cannot be
// listed is closed again.
template <typename Open>
int OpenAndList(bool video, const char* deviceId, const char* key, int channel, int stream,
                ZorvSessionHandle* handle, Open open) noexcept {
  if (handle == nullptr) return ZORVNET_ERR_NOT_OFFERED;
  try {
    OpenSession entry{nullptr, video, Text(deviceId), Text(key), static_cast<std::int8_t>(channel),
                      static_cast<std::int8_t>(stream)};
    entry.session = open(entry);
    if (entry.session == nullptr) return ZORVNET_ERR_OPEN_REFUSED;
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

template <typename T>
int Close(ZorvSessionHandle handle) noexcept {
  try {
    const std::optional<OpenSession> open = Handles().Remove<T>(handle);
    if (!open) return ZORVNET_ERR_NOT_OFFERED;
    CloseInRegistry(*open);
    return ZORVNET_OK;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

}  // namespace

// ---- Live video ----

int WINAPI ZORVNET_OpenRealPlayDevClientMode(const char* deviceId, const char* key, int channel, int stream,
                                             ZorvSessionHandle* handle) noexcept {
  return OpenAndList(true, deviceId, key, channel, stream, handle, [](const OpenSession& o) -> CMediaSession* {
    return CDevMgr::GetInstance().OpenRealPlay(o.deviceId.c_str(), o.guid.c_str(), o.channel, o.stream);
  });
}

int WINAPI ZORVNET_SetRealMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->SetMsgCallBack(user, fn); });
}

int WINAPI ZORVNET_SetRealDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->SetDataCallBack(user, fn); });
}

int WINAPI ZORVNET_SetRealUsrDataCallBack(ZorvSessionHandle handle, void* user, RealUsrDataCB fn) noexcept {
  return Forward<CMediaSessRealPlay>(handle,
                                     [&](CMediaSessRealPlay* s) { return s->SetUsrDataCallBack(user, fn); });
}

int WINAPI ZORVNET_SetRealDecCallBack(ZorvSessionHandle handle, void* user, DrawDecodeCB fn) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->SetDecCallBack(user, fn); });
}

int WINAPI ZORVNET_SetRealDisplayCallBack(ZorvSessionHandle handle, void* user, DrawDisplayCB fn) noexcept {
  return Forward<CMediaSessRealPlay>(handle,
                                     [&](CMediaSessRealPlay* s) { return s->SetDisplayCallBack(user, fn); });
}

int WINAPI ZORVNET_SetRealDecUsrDataCallBack(ZorvSessionHandle handle, void* user, ZorvPlayUsrDataCB fn) noexcept {
  return Forward<CMediaSessRealPlay>(handle,
                                     [&](CMediaSessRealPlay* s) { return s->SetDecUsrDataCallBack(user, fn); });
}

int WINAPI ZORVNET_StartRealPlay(ZorvSessionHandle handle, HWND window) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->StartRealPlay(window); });
}

int WINAPI ZORVNET_StartRealPlayEx(ZorvSessionHandle handle, HWND window, int bufferBytes) noexcept {
  return Forward<CMediaSessRealPlay>(handle,
                                     [&](CMediaSessRealPlay* s) { return s->StartRealPlayEx(window, bufferBytes); });
}

int WINAPI ZORVNET_StopRealPlay(ZorvSessionHandle handle) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [](CMediaSessRealPlay* s) { return s->StopRealPlay(); });
}

int WINAPI ZORVNET_AdjustedWndRect(ZorvSessionHandle handle) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [](CMediaSessRealPlay* s) { return s->AdjustedWndRect(); });
}

int WINAPI ZORVNET_RequireIFrame(ZorvSessionHandle handle) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [](CMediaSessRealPlay* s) { return s->RequireIFrame(); });
}

int WINAPI ZORVNET_RequireAudio(ZorvSessionHandle handle, int on) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->RequireAudio(on); });
}

int WINAPI ZORVNET_RequireChangeStream(ZorvSessionHandle handle, int stream) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->RequireChangeStream(stream); });
}

int WINAPI ZORVNET_SetStreamMode(ZorvSessionHandle handle, int mode) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->SetStreamMode(mode); });
}

int WINAPI ZORVNET_PlaySound(ZorvSessionHandle handle, int on) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->PlaySound(on); });
}

int WINAPI ZORVNET_CaptureBMP(ZorvSessionHandle handle, const char* path) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->CaptureBMP(path); });
}

int WINAPI ZORVNET_CaptureJPEG(ZorvSessionHandle handle, const char* path) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->CaptureJPEG(path); });
}

int WINAPI ZORVNET_SetDecodeVideo(ZorvSessionHandle handle, int decode) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) {
    s->SetDecodeVideo(decode);
    return ZORVNET_OK;
  });
}

int WINAPI ZORVNET_SetRPVolume(ZorvSessionHandle handle, int volume) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->SetVolume(volume); });
}

int WINAPI ZORVNET_SetDivHwnd(ZorvSessionHandle, int, HWND) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_SetDivRect(ZorvSessionHandle, int, RECT*) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_GetDivRect(ZorvSessionHandle, int, RECT*) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_SetDivPlay(ZorvSessionHandle, int, int) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_GetDivPlay(ZorvSessionHandle, int, int*) noexcept { return ZORVNET_ERR_NOT_OFFERED; }

int WINAPI ZORVNET_CloseRealPlay(ZorvSessionHandle handle) noexcept { return Close<CMediaSessRealPlay>(handle); }

// ---- Live audio ----

int WINAPI ZORVNET_OpenRealAudioDevClientMode(const char* deviceId, const char* key, int channel,
                                              ZorvSessionHandle* handle) noexcept {
  return OpenAndList(false, deviceId, key, channel, 0, handle, [](const OpenSession& o) -> CMediaSession* {
    return CDevMgr::GetInstance().OpenRealAudio(o.deviceId.c_str(), o.guid.c_str(), o.channel);
  });
}

int WINAPI ZORVNET_SetAudioMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->SetMsgCallBack(user, fn); });
}

int WINAPI ZORVNET_SetAudioDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->SetDataCallBack(user, fn); });
}

int WINAPI ZORVNET_StartRealAudio(ZorvSessionHandle handle, int openPlayer) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->Start(openPlayer); });
}

int WINAPI ZORVNET_StopRealAudio(ZorvSessionHandle handle) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [](CMediaSessRealAudio* s) { return s->Stop(); });
}

int WINAPI ZORVNET_PlayRealAudio(ZorvSessionHandle handle, int on) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->PlayAudioSound(on); });
}

int WINAPI ZORVNET_SetAudioVolume(ZorvSessionHandle handle, int volume) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->SetAudioVolume(volume); });
}

int WINAPI ZORVNET_CloseRealAudio(ZorvSessionHandle handle) noexcept { return Close<CMediaSessRealAudio>(handle); }
