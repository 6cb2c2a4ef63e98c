// The exports of the transfer sessions: talkback, snapshots, parameters, upgrades, uploads,
// transparent queries, file searches, recording downloads, remote playback and the alarm channel.
// Each family is a thin layer over its session class and the registry; a family's handle is refused
// by every other family.
#include <cstdint>

#include "SessionHandles.h"

namespace {

using zorvexports::Forward;
using zorvexports::Kind;
using zorvexports::OpenSession;

// A null handle of the talkback, snapshot and parameter families (but their Close exports).
constexpr int kNullTalk = ZORVNET_ERR_FAILED;
// Of every other family, and of every Close.
constexpr int kNull = ZORVNET_ERR_NOT_OFFERED;

OpenSession Entry(Kind kind, const char* deviceId, const char* key, int channel = 0, const char* name = nullptr) {
  OpenSession entry;
  entry.kind = kind;
  entry.deviceId = zorvexports::Text(deviceId);
  entry.guid = zorvexports::Text(key);
  entry.channel = static_cast<std::uint8_t>(channel);
  entry.name = zorvexports::Text(name);
  return entry;
}

// Opens a device-client session through the registry; `refused` when its key is taken.
template <typename OpenFn>
int OpenClient(OpenSession entry, ZorvSessionHandle* handle, OpenFn open, int refused = ZORVNET_ERR_OPEN_REFUSED) {
  return zorvexports::OpenAndList(std::move(entry), handle, refused, [&](const OpenSession& o) -> CMediaSession* {
    return open(CDevMgr::GetInstance(), o.deviceId.c_str(), o.guid.c_str(), o);
  });
}

int SetMsg(Kind kind, int missing, ZorvSessionHandle handle, void* user, MediaMsgCB fn) {
  return Forward<CMediaSession>(kind, handle, missing, [&](CMediaSession* s) { return s->SetMsgCallBack(user, fn); });
}

template <typename T, typename CB>
int SetData(Kind kind, int missing, ZorvSessionHandle handle, void* user, CB fn) {
  return Forward<T>(kind, handle, missing, [&](T* s) { return s->SetDataCallBack(user, fn); });
}

template <typename T>
int Start(Kind kind, int missing, ZorvSessionHandle handle) {
  return Forward<T>(kind, handle, missing, [](T* s) { return s->Start(); });
}

template <typename T>
int Stop(Kind kind, int missing, ZorvSessionHandle handle) {
  return Forward<T>(kind, handle, missing, [](T* s) { return s->Stop(); });
}

int AddUpload(Kind kind, int missing, ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) {
  return Forward<CMediaSessFileUpload>(kind, handle, missing,
                                       [&](CMediaSessFileUpload* s) { return s->AddUploadBuf(data, length, value); });
}

}  // namespace

// ---- Talkback ----

int WINAPI ZORVNET_OpenVoiceComDevClientMode(const char* deviceId, const char* key, int channel,
                                             ZorvSessionHandle* handle) noexcept {
  return OpenClient(
      Entry(Kind::kTalkback, deviceId, key, channel), handle,
      [](CDevMgr& r, const char* d, const char* g, const OpenSession& o) { return r.OpenVoiceCom(d, g, o.channel); },
      ZORVNET_ERR_NOT_LOGGED_IN);
}

int WINAPI ZORVNET_OpenVoiceComDevServerMode(int, const char* host, int port, const char* name1, const char* name2,
                                             ZorvSessionHandle* handle) noexcept {
  return zorvexports::OpenServer<CMediaSessTalkback>(Kind::kTalkback, host, port, name1, name2, handle,
                                                     [](CMediaSessTalkback&) {});
}

int WINAPI ZORVNET_SetVoiceComMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kTalkback, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_SetVoiceDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept {
  return SetData<CMediaSession>(Kind::kTalkback, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_StartVoiceCom(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessTalkback>(Kind::kTalkback, kNullTalk, handle);
}

int WINAPI ZORVNET_StopVoiceCom(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessTalkback>(Kind::kTalkback, kNullTalk, handle);
}

int WINAPI ZORVNET_SetVoiceDataHead(ZorvSessionHandle handle, const BYTE* data, int length) noexcept {
  return Forward<CMediaSessTalkback>(Kind::kTalkback, handle, kNullTalk,
                                     [&](CMediaSessTalkback* s) { return s->SetVoiceDataHead(data, length); });
}

int WINAPI ZORVNET_AddVoiceDataBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD, DWORD) noexcept {
  if (length <= 0) return ZORVNET_ERR_FAILED;
  return Forward<CMediaSessTalkback>(Kind::kTalkback, handle, kNullTalk,
                                     [&](CMediaSessTalkback* s) { return s->AddVoiceDataBuf(data, length); });
}

int WINAPI ZORVNET_CloseVoiceCom(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kTalkback, handle);
}

// ---- Snapshot ----

int WINAPI ZORVNET_OpenSnapshotDevClientMode(const char* deviceId, const char* key, int channel,
                                             ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kSnapshot, deviceId, key, channel), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession& o) {
                      return r.OpenSnapshot(d, g, o.channel);
                    });
}

int WINAPI ZORVNET_SetSnapshotMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kSnapshot, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_SetSnapshotDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept {
  return SetData<CMediaSessFileDown>(Kind::kSnapshot, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_StartSnapshot(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessFileDown>(Kind::kSnapshot, kNullTalk, handle);
}

int WINAPI ZORVNET_StopSnapshot(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessFileDown>(Kind::kSnapshot, kNullTalk, handle);
}

int WINAPI ZORVNET_CloseSnapshot(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kSnapshot, handle);
}

// ---- Parameter reading ----

int WINAPI ZORVNET_OpenGetParamsDevClientMode(const char* deviceId, const char* key,
                                              ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kGetParams, deviceId, key), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession&) { return r.OpenGetParams(d, g); });
}

int WINAPI ZORVNET_OpenGetParamsDevServerMode(const char*, int, const char*, const char*, ZorvSessionHandle*) noexcept {
  return ZORVNET_ERR_OPEN_REFUSED;
}

int WINAPI ZORVNET_SetGetParamsMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kGetParams, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_SetGetParamsDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept {
  return SetData<CMediaSessFileDown>(Kind::kGetParams, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_StartGetParams(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessFileDown>(Kind::kGetParams, kNullTalk, handle);
}

int WINAPI ZORVNET_StopGetParams(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessFileDown>(Kind::kGetParams, kNullTalk, handle);
}

int WINAPI ZORVNET_CloseGetParams(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kGetParams, handle);
}

// ---- Parameter writing ----

int WINAPI ZORVNET_OpenSetParamsDevClientMode(const char* deviceId, const char* key,
                                              ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kSetParams, deviceId, key), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession&) { return r.OpenSetParams(d, g); });
}

int WINAPI ZORVNET_OpenSetParamsDevServerMode(const char*, int, const char*, const char*, ZorvSessionHandle*) noexcept {
  return ZORVNET_ERR_OPEN_REFUSED;
}

int WINAPI ZORVNET_SetSetParamsMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kSetParams, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_StartSetParams(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessFileUpload>(Kind::kSetParams, kNullTalk, handle);
}

int WINAPI ZORVNET_StopSetParams(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessFileUpload>(Kind::kSetParams, kNullTalk, handle);
}

int WINAPI ZORVNET_AddSetParamsBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) noexcept {
  return AddUpload(Kind::kSetParams, kNullTalk, handle, data, length, value);
}

int WINAPI ZORVNET_CloseSetParams(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kSetParams, handle);
}

// ---- Firmware upgrade ----

int WINAPI ZORVNET_OpenUpgradeDevClientMode(const char* deviceId, const char* key, ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kUpgrade, deviceId, key), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession&) { return r.OpenUpgrade(d, g); });
}

int WINAPI ZORVNET_SetUpgradeMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kUpgrade, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartUpgrade(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessFileUpload>(Kind::kUpgrade, kNull, handle);
}

int WINAPI ZORVNET_StopUgrade(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessFileUpload>(Kind::kUpgrade, kNull, handle);
}

int WINAPI ZORVNET_AddUpgradeBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) noexcept {
  return AddUpload(Kind::kUpgrade, kNull, handle, data, length, value);
}

int WINAPI ZORVNET_CloseUpgrade(ZorvSessionHandle handle) noexcept { return zorvexports::Close(Kind::kUpgrade, handle); }

// ---- File upload ----

int WINAPI ZORVNET_OpenUploadFileDevClientMode(const char* deviceId, const char* key,
                                               ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kUploadFile, deviceId, key), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession&) { return r.OpenUploadFile(d, g); });
}

int WINAPI ZORVNET_SetUploadFileMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kUploadFile, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartUploadFile(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessFileUpload>(Kind::kUploadFile, kNull, handle);
}

int WINAPI ZORVNET_StopUploadFile(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessFileUpload>(Kind::kUploadFile, kNull, handle);
}

int WINAPI ZORVNET_AddUploadFileBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) noexcept {
  return AddUpload(Kind::kUploadFile, kNull, handle, data, length, value);
}

int WINAPI ZORVNET_CloseUploadFile(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kUploadFile, handle);
}

// ---- Transparent query ----

int WINAPI ZORVNET_OpenTransparentQueryDevClientMode(const char* deviceId, const char* key,
                                                     ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kTranQuery, deviceId, key), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession&) {
                      return r.OpenTransparentQuery(d, g);
                    });
}

int WINAPI ZORVNET_SetTransparentQueryMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kTranQuery, kNull, handle, user, fn);
}

int WINAPI ZORVNET_SetTransparentQueryDataCallBack(ZorvSessionHandle handle, void* user, TranQueryDataCB fn) noexcept {
  return SetData<CMediaSessTranQuery>(Kind::kTranQuery, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartTransparentQuery(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessTranQuery>(Kind::kTranQuery, kNull, handle);
}

int WINAPI ZORVNET_StopTransparentQuery(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessTranQuery>(Kind::kTranQuery, kNull, handle);
}

int WINAPI ZORVNET_CloseTransparentQuery(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kTranQuery, handle);
}

// ---- File search ----

int WINAPI ZORVNET_OpenSearchDevClientMode(const char* deviceId, const char* key, ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kSearch, deviceId, key), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession&) { return r.OpenSearch(d, g); });
}

int WINAPI ZORVNET_SetSearchMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kSearch, kNull, handle, user, fn);
}

int WINAPI ZORVNET_SetSearchFileCallBack(ZorvSessionHandle handle, void* user, SearchRecordCB fn) noexcept {
  return SetData<CMediaSessSearchFile>(Kind::kSearch, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartSearch(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessSearchFile>(Kind::kSearch, kNull, handle);
}

int WINAPI ZORVNET_StopSearch(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessSearchFile>(Kind::kSearch, kNull, handle);
}

int WINAPI ZORVNET_CloseSearch(ZorvSessionHandle handle) noexcept { return zorvexports::Close(Kind::kSearch, handle); }

// ---- Recording download ----

int WINAPI ZORVNET_OpenDownloadDevClientMode(const char* deviceId, const char* key, const char* fileName, DWORD value,
                                             ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kDownload, deviceId, key, 0, fileName), handle,
                    [value](CDevMgr& r, const char* d, const char* g, const OpenSession& o) {
                      CMediaSessRecDown* s = r.OpenDownload(d, g, o.name.c_str());
                      if (s != nullptr) s->SetDownParam(value);
                      return s;
                    });
}

int WINAPI ZORVNET_SetDownloadMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kDownload, kNull, handle, user, fn);
}

int WINAPI ZORVNET_SetDownloadDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept {
  return SetData<CMediaSessRecDown>(Kind::kDownload, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartDownload(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessRecDown>(Kind::kDownload, kNull, handle);
}

int WINAPI ZORVNET_StopDownload(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessRecDown>(Kind::kDownload, kNull, handle);
}

int WINAPI ZORVNET_PauseDownload(ZorvSessionHandle handle, int) noexcept {
  return Forward<CMediaSessRecDown>(Kind::kDownload, handle, kNull, [](CMediaSessRecDown* s) {
    s->PauseDownload();
    return ZORVNET_OK;
  });
}

int WINAPI ZORVNET_ControlDownload(ZorvSessionHandle handle, int, int) noexcept {
  return Forward<CMediaSessRecDown>(Kind::kDownload, handle, kNull,
                                    [](CMediaSessRecDown* s) { return s->ControlDownload(); });
}

int WINAPI ZORVNET_CloseDownload(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kDownload, handle);
}

// ---- Remote playback ----

int WINAPI ZORVNET_OpenPlaybackDevClientMode(const char* deviceId, const char* key, const char* fileName,
                                             ZorvSessionHandle* handle) noexcept {
  return OpenClient(Entry(Kind::kPlayback, deviceId, key, 0, fileName), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession& o) {
                      return r.OpenPlayback(d, g, o.name.c_str());
                    });
}

int WINAPI ZORVNET_SetPlaybackMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kPlayback, kNull, handle, user, fn);
}

int WINAPI ZORVNET_SetPlaybackDataCallBack(ZorvSessionHandle handle, void* user, PlaybackDataCB fn) noexcept {
  return SetData<CMediaSessPlayback>(Kind::kPlayback, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartPlayback(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessPlayback>(Kind::kPlayback, kNull, handle);
}

int WINAPI ZORVNET_StopPlayback(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessPlayback>(Kind::kPlayback, kNull, handle);
}

int WINAPI ZORVNET_PausePlayback(ZorvSessionHandle handle, DWORD pause) noexcept {
  return Forward<CMediaSessPlayback>(Kind::kPlayback, handle, kNull,
                                     [&](CMediaSessPlayback* s) { return s->Pause(pause); });
}

int WINAPI ZORVNET_SetPlayIFrame(ZorvSessionHandle handle, DWORD keyFramesOnly) noexcept {
  return Forward<CMediaSessPlayback>(Kind::kPlayback, handle, kNull,
                                     [&](CMediaSessPlayback* s) { return s->SetPlayIFrame(keyFramesOnly); });
}

int WINAPI ZORVNET_SetPlayTime(ZorvSessionHandle handle, DWORD time) noexcept {
  return Forward<CMediaSessPlayback>(Kind::kPlayback, handle, kNull,
                                     [&](CMediaSessPlayback* s) { return s->SetPlayTime(time); });
}

int WINAPI ZORVNET_ClosePlayback(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kPlayback, handle);
}

// ---- Alarm channel ----

int WINAPI ZORVNET_OpenAlarmChannelDevServerMode(const char* host, int port, ZorvSessionHandle* handle) noexcept {
  return zorvexports::OpenServer<CMediaSessAlarmChannel>(Kind::kAlarm, host, port, "", "", handle,
                                                         [](CMediaSessAlarmChannel&) {});
}

int WINAPI ZORVNET_SetAlarmChannelMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {
  return SetMsg(Kind::kAlarm, kNull, handle, user, fn);
}

int WINAPI ZORVNET_SetAlarmChannelDataCallBack(ZorvSessionHandle handle, void* user, AlarmRecordCB fn) noexcept {
  return SetData<CMediaSessAlarmChannel>(Kind::kAlarm, kNull, handle, user, fn);
}

int WINAPI ZORVNET_StartAlarmChannel(ZorvSessionHandle handle) noexcept {
  return Start<CMediaSessAlarmChannel>(Kind::kAlarm, kNull, handle);
}

int WINAPI ZORVNET_StopAlarmChannel(ZorvSessionHandle handle) noexcept {
  return Stop<CMediaSessAlarmChannel>(Kind::kAlarm, kNull, handle);
}

int WINAPI ZORVNET_CloseAlarmChannel(ZorvSessionHandle handle) noexcept {
  return zorvexports::Close(Kind::kAlarm, handle);
}
