// The live video and live audio exports: device-client sessions that the registry keeps under the
// texts the device will announce, or device-server sessions that connect to the device themselves,
// driven through their handles.
#include <cstdint>
#include <type_traits>

#include "SessionHandles.h"

namespace {

using zorvexports::Kind;
using zorvexports::OpenSession;

// Names the session type once and derives the table's kind from it. The shared Forward casts the
// listed session to T on the strength of that kind alone, so the two must agree. A video handle
// given to an audio export fails the kind check and answers ZORVNET_ERR_NOT_OFFERED before any
// cast.
template <typename T, typename Fn>
int Forward(ZorvSessionHandle handle, Fn fn) noexcept {
  // Every type other than CMediaSessRealPlay maps to kRealAudio, so a third session type used here
  // would need a case of its own.
  constexpr Kind kind = std::is_same_v<T, CMediaSessRealPlay> ? Kind::kRealPlay : Kind::kRealAudio;
  return zorvexports::Forward<T>(kind, handle, ZORVNET_ERR_NOT_OFFERED, fn);
}

// Builds the record that both the open and the later close work from. The texts are copied into
// strings, a null one as empty, so the caller's buffers are not needed once the open returns. The
// session stays null until OpenAndList fills it in.
OpenSession Entry(Kind kind, const char* deviceId, const char* key, int channel, int stream) {
  OpenSession entry;
  entry.kind = kind;
  entry.deviceId = zorvexports::Text(deviceId);
  entry.guid = zorvexports::Text(key);
  // Channel and stream are narrowed to a signed byte before they are stored: 127 stays 127, 200
  // becomes -56 and 256 becomes 0. As the record holds the narrowed value, the open and the close
  // name the session alike.
  entry.channel = static_cast<std::int8_t>(channel);
  entry.stream = static_cast<std::int8_t>(stream);
  return entry;
}

}  // namespace

// ---- Live video ----

int WINAPI ZORVNET_OpenRealPlayDevClientMode(const char* deviceId, const char* key, int channel, int stream,
                                             ZorvSessionHandle* handle) noexcept {
  // OpenAndList refuses a null handle pointer before anything is opened. It answers
  // ZORVNET_ERR_OPEN_REFUSED when the registry gives no session, and writes the handle only once
  // the session is listed.
  return zorvexports::OpenAndList(Entry(Kind::kRealPlay, deviceId, key, channel, stream), handle,
                                  ZORVNET_ERR_OPEN_REFUSED, [](const OpenSession& o) -> CMediaSession* {
                                    // Reads the record and not the export's arguments, so the
                                    // registry is given exactly the values CloseInRegistry will
                                    // pass when it closes this session.
                                    return CDevMgr::GetInstance().OpenRealPlay(o.deviceId.c_str(), o.guid.c_str(),
                                                                               o.channel, o.stream);
                                  });
}

int WINAPI ZORVNET_OpenRealPlayDevServerMode(const char* host, int port, int channel, int stream, int kind,
                                             const char* kindText, const char* name1, const char* name2,
                                             ZorvSessionHandle* handle) noexcept {
  // The session is made outside the registry and marked as a server one, so its close stops and
  // deletes it directly. The setup below runs after the mode and address are set and before the
  // session is listed, so no other call can enter it by handle half prepared.
  return zorvexports::OpenServer<CMediaSessRealPlay>(Kind::kRealPlay, host, port, name1, name2, handle,
                                                     [&](CMediaSessRealPlay& s) {
                                                       // These go through an unsigned byte, unlike the
                                                       // device-client open: 200 stays 200, -1 becomes 255
                                                       // and 256 becomes 0.
                                                       s.SetMediaKind(static_cast<std::uint8_t>(kind), kindText);
                                                       s.SetChannel(static_cast<std::uint8_t>(channel));
                                                       s.SetStream(static_cast<std::uint8_t>(stream));
                                                     });
}

int WINAPI ZORVNET_SetRealMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  // Capturing by reference is sound here and in the exports below, as Forward runs the lambda
  // before it returns. The session's own code comes back unchanged; with a refused handle, neither
  // user nor fn reaches a session.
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

// The handle stays listed after a stop, so other calls can still enter the session until
// ZORVNET_CloseRealPlay takes it out.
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

// The record made at the open is not touched. A device-client session opened with stream 0 and
// switched to 1 is still closed in the registry under stream 0.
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
  // Forward needs an int from its lambda, so this one supplies ZORVNET_OK itself; a refused handle
  // still gets ZORVNET_ERR_NOT_OFFERED.
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) {
    s->SetDecodeVideo(decode);
    return ZORVNET_OK;
  });
}

int WINAPI ZORVNET_SetRPVolume(ZorvSessionHandle handle, int volume) noexcept {
  return Forward<CMediaSessRealPlay>(handle, [&](CMediaSessRealPlay* s) { return s->SetVolume(volume); });
}

// This and the next four answer the same code for every handle, listed or not. They enter neither
// the gate nor the table, and the two getters leave their output as it was.
int WINAPI ZORVNET_SetDivHwnd(ZorvSessionHandle, int, HWND) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_SetDivRect(ZorvSessionHandle, int, RECT*) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_GetDivRect(ZorvSessionHandle, int, RECT*) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_SetDivPlay(ZorvSessionHandle, int, int) noexcept { return ZORVNET_ERR_NOT_OFFERED; }
int WINAPI ZORVNET_GetDivPlay(ZorvSessionHandle, int, int*) noexcept { return ZORVNET_ERR_NOT_OFFERED; }

int WINAPI ZORVNET_CloseRealPlay(ZorvSessionHandle handle) noexcept {
  // The record leaves the table before the session is closed, so of two closes of one handle only
  // the first finds it and the second answers ZORVNET_ERR_NOT_OFFERED. A device-server session
  // goes through its own CloseRealPlay and is then deleted; a device-client one is closed by the
  // registry.
  return zorvexports::Close(Kind::kRealPlay, handle);
}

// ---- Live audio ----

int WINAPI ZORVNET_OpenRealAudioDevClientMode(const char* deviceId, const char* key, int channel,
                                              ZorvSessionHandle* handle) noexcept {
  // Live audio has no stream, so the record holds 0; neither OpenRealAudio nor CloseRealAudio is
  // given one.
  return zorvexports::OpenAndList(Entry(Kind::kRealAudio, deviceId, key, channel, 0), handle,
                                  ZORVNET_ERR_OPEN_REFUSED, [](const OpenSession& o) -> CMediaSession* {
                                    return CDevMgr::GetInstance().OpenRealAudio(o.deviceId.c_str(), o.guid.c_str(),
                                                                                o.channel);
                                  });
}

int WINAPI ZORVNET_OpenRealAudioDevServerMode(const char* host, int port, int channel, int kind,
                                              const char* kindText, const char* name1, const char* name2,
                                              ZorvSessionHandle* handle) noexcept {
  // Set up as for video but without a stream. A failed allocation answers ZORVNET_ERR_ALLOCATION,
  // where the device-client open answers ZORVNET_ERR_OPEN_REFUSED for a missing session.
  return zorvexports::OpenServer<CMediaSessRealAudio>(Kind::kRealAudio, host, port, name1, name2, handle,
                                                      [&](CMediaSessRealAudio& s) {
                                                        s.SetMediaKind(static_cast<std::uint8_t>(kind), kindText);
                                                        s.SetChannel(static_cast<std::uint8_t>(channel));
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

// Leaves the session listed, as the video stop does. Closing a device-server session calls Stop
// again before deleting it, so Stop has to bear a second call.
int WINAPI ZORVNET_StopRealAudio(ZorvSessionHandle handle) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [](CMediaSessRealAudio* s) { return s->Stop(); });
}

int WINAPI ZORVNET_PlayRealAudio(ZorvSessionHandle handle, int on) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->PlayAudioSound(on); });
}

int WINAPI ZORVNET_SetAudioVolume(ZorvSessionHandle handle, int volume) noexcept {
  return Forward<CMediaSessRealAudio>(handle, [&](CMediaSessRealAudio* s) { return s->SetAudioVolume(volume); });
}

int WINAPI ZORVNET_CloseRealAudio(ZorvSessionHandle handle) noexcept {
  // Passing kRealAudio keeps a video handle from being closed here: the kinds differ, so the
  // record stays in the table and the video session goes on.
  return zorvexports::Close(Kind::kRealAudio, handle);
}
