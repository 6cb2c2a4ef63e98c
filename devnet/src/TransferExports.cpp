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

// Gathers what names a session into one record that owns its strings, so the openers read the
// record and not the application's pointers. The families opened by id and key alone leave channel
// 0 and name null.
OpenSession Entry(Kind kind, const char* deviceId, const char* key, int channel = 0, const char* name = nullptr) {
  OpenSession entry;
  entry.kind = kind;
  entry.deviceId = zorvexports::Text(deviceId);
  entry.guid = zorvexports::Text(key);
  // Only the low eight bits are kept: 256 becomes 0 and -1 becomes 255. The set-up commands use a
  // signed byte instead, so the same int can reach the two sides as different numbers.
  entry.channel = static_cast<std::uint8_t>(channel);
  entry.name = zorvexports::Text(name);
  return entry;
}

// Opens a device-client session through the registry; `refused` when its key is taken.
template <typename OpenFn>
int OpenClient(OpenSession entry, ZorvSessionHandle* handle, OpenFn open, int refused = ZORVNET_ERR_OPEN_REFUSED) {
  // The entry is moved into the registry call, so the lambda works from the record it is handed
  // and not from entry, which may be empty by then. The explicit return type turns each family's
  // session pointer into the base pointer; a null result stays null.
  return zorvexports::OpenAndList(std::move(entry), handle, refused, [&](const OpenSession& o) -> CMediaSession* {
    // These character pointers belong to the record's strings and last only as long as it does.
    // The record itself is passed too, for openers that need the channel or the name.
    return open(CDevMgr::GetInstance(), o.deviceId.c_str(), o.guid.c_str(), o);
  });
}

// The families that the device id and the key alone name.
template <typename T>
int OpenByKey(Kind kind, const char* deviceId, const char* key, ZorvSessionHandle* handle,
              T* (CDevMgr::*open)(const char*, const char*)) {
  // T is deduced from the CDevMgr member given, so one template serves every session class. The
  // member pointer is captured by value and called on the manager that OpenClient supplies.
  return OpenClient(Entry(kind, deviceId, key), handle,
                    [open](CDevMgr& r, const char* d, const char* g, const OpenSession&) { return (r.*open)(d, g); });
}

int SetMsg(Kind kind, int missing, ZorvSessionHandle handle, void* user, MediaMsgCB fn) {
  // Uses the base class, since the status callback is set in the same way for every family; the
  // kind still decides whether the handle is accepted.
  return Forward<CMediaSession>(kind, handle, missing, [&](CMediaSession* s) { return s->SetMsgCallBack(user, fn); });
}

template <typename T, typename CB>
int SetData(Kind kind, int missing, ZorvSessionHandle handle, void* user, CB fn) {
  // T has to be named by the caller because no argument carries it, while CB follows from the
  // callback. A callback of the wrong type for the session therefore fails to compile.
  return Forward<T>(kind, handle, missing, [&](T* s) { return s->SetDataCallBack(user, fn); });
}

template <typename T>
int Start(Kind kind, int missing, ZorvSessionHandle handle) {
  // The session's own result is returned; missing is used only when the handle is null.
  return Forward<T>(kind, handle, missing, [](T* s) { return s->Start(); });
}

template <typename T>
int Stop(Kind kind, int missing, ZorvSessionHandle handle) {
  return Forward<T>(kind, handle, missing, [](T* s) { return s->Stop(); });
}

int AddUpload(Kind kind, int missing, ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) {
  // Serves parameter writing, upgrades and file uploads, which share one session class. Each
  // caller passes its own kind, so an upgrade handle given to the upload export is refused
  // although the class would fit.
  return Forward<CMediaSessFileUpload>(kind, handle, missing,
                                       [&](CMediaSessFileUpload* s) { return s->AddUploadBuf(data, length, value); });
}

}  // namespace

// The status callback, start, stop and close that every family has, by the family's export names,
// session class, kind and null-handle code (a Close answers 2 in every family).
#define ZORV_SESSION_FAMILY(SetMsgCallBack, StartExport, StopExport, CloseExport, Session, kind, missing)     \
  int WINAPI SetMsgCallBack(ZorvSessionHandle handle, void* user, MediaMsgCB fn) noexcept {                   \
    return SetMsg(kind, missing, handle, user, fn);                                                           \
  }                                                                                                           \
  int WINAPI StartExport(ZorvSessionHandle handle) noexcept { return Start<Session>(kind, missing, handle); } \
  int WINAPI StopExport(ZorvSessionHandle handle) noexcept { return Stop<Session>(kind, missing, handle); }   \
  int WINAPI CloseExport(ZorvSessionHandle handle) noexcept { return zorvexports::Close(kind, handle); }

// Each use defines four exported functions. Kind, not class, separates the families: snapshots and
// parameter reading share CMediaSessFileDown, and three others share CMediaSessFileUpload, so a
// wrong kind here would compile and refuse the right handles. The first four families answer a
// null handle with kNullTalk, the other seven with kNull. Close takes no such code, because it
// answers alike for all.
ZORV_SESSION_FAMILY(ZORVNET_SetVoiceComMsgCallBack, ZORVNET_StartVoiceCom, ZORVNET_StopVoiceCom, ZORVNET_CloseVoiceCom,
                    CMediaSessTalkback, Kind::kTalkback, kNullTalk)
ZORV_SESSION_FAMILY(ZORVNET_SetSnapshotMsgCallBack, ZORVNET_StartSnapshot, ZORVNET_StopSnapshot, ZORVNET_CloseSnapshot,
                    CMediaSessFileDown, Kind::kSnapshot, kNullTalk)
ZORV_SESSION_FAMILY(ZORVNET_SetGetParamsMsgCallBack, ZORVNET_StartGetParams, ZORVNET_StopGetParams,
                    ZORVNET_CloseGetParams, CMediaSessFileDown, Kind::kGetParams, kNullTalk)
ZORV_SESSION_FAMILY(ZORVNET_SetSetParamsMsgCallBack, ZORVNET_StartSetParams, ZORVNET_StopSetParams,
                    ZORVNET_CloseSetParams, CMediaSessFileUpload, Kind::kSetParams, kNullTalk)
ZORV_SESSION_FAMILY(ZORVNET_SetUpgradeMsgCallBack, ZORVNET_StartUpgrade, ZORVNET_StopUgrade, ZORVNET_CloseUpgrade,
                    CMediaSessFileUpload, Kind::kUpgrade, kNull)
ZORV_SESSION_FAMILY(ZORVNET_SetUploadFileMsgCallBack, ZORVNET_StartUploadFile, ZORVNET_StopUploadFile,
                    ZORVNET_CloseUploadFile, CMediaSessFileUpload, Kind::kUploadFile, kNull)
ZORV_SESSION_FAMILY(ZORVNET_SetTransparentQueryMsgCallBack, ZORVNET_StartTransparentQuery, ZORVNET_StopTransparentQuery,
                    ZORVNET_CloseTransparentQuery, CMediaSessTranQuery, Kind::kTranQuery, kNull)
ZORV_SESSION_FAMILY(ZORVNET_SetSearchMsgCallBack, ZORVNET_StartSearch, ZORVNET_StopSearch, ZORVNET_CloseSearch,
                    CMediaSessSearchFile, Kind::kSearch, kNull)
ZORV_SESSION_FAMILY(ZORVNET_SetDownloadMsgCallBack, ZORVNET_StartDownload, ZORVNET_StopDownload, ZORVNET_CloseDownload,
                    CMediaSessRecDown, Kind::kDownload, kNull)
ZORV_SESSION_FAMILY(ZORVNET_SetPlaybackMsgCallBack, ZORVNET_StartPlayback, ZORVNET_StopPlayback, ZORVNET_ClosePlayback,
                    CMediaSessPlayback, Kind::kPlayback, kNull)
ZORV_SESSION_FAMILY(ZORVNET_SetAlarmChannelMsgCallBack, ZORVNET_StartAlarmChannel, ZORVNET_StopAlarmChannel,
                    ZORVNET_CloseAlarmChannel, CMediaSessAlarmChannel, Kind::kAlarm, kNull)
#undef ZORV_SESSION_FAMILY

// ---- Talkback ----

int WINAPI ZORVNET_OpenVoiceComDevClientMode(const char* deviceId, const char* key, int channel,
                                             ZorvSessionHandle* handle) noexcept {
  // A key already in use gives ZORVNET_ERR_NOT_LOGGED_IN here, where the other device-client opens
  // give ZORVNET_ERR_OPEN_REFUSED. The opener reads o.channel, which Entry has already cut to
  // eight bits.
  return OpenClient(
      Entry(Kind::kTalkback, deviceId, key, channel), handle,
      [](CDevMgr& r, const char* d, const char* g, const OpenSession& o) { return r.OpenVoiceCom(d, g, o.channel); },
      ZORVNET_ERR_NOT_LOGGED_IN);
}

int WINAPI ZORVNET_OpenVoiceComDevServerMode(int, const char* host, int port, const char* name1, const char* name2,
                                             ZorvSessionHandle* handle) noexcept {
  // Goes through OpenServer with a host and port, so no device id is looked up and CDevMgr is not
  // asked. The first argument is ignored, and the empty lambda means the session needs no further
  // preparation.
  return zorvexports::OpenServer<CMediaSessTalkback>(Kind::kTalkback, host, port, name1, name2, handle,
                                                     [](CMediaSessTalkback&) {});
}

int WINAPI ZORVNET_SetVoiceDataCallBack(ZorvSessionHandle handle, void* user, MediaDataCB fn) noexcept {
  // Talkback sets its data callback through the base class, unlike the other families, which name
  // their own session class.
  return SetData<CMediaSession>(Kind::kTalkback, kNullTalk, handle, user, fn);
}

int WINAPI ZORVNET_SetVoiceDataHead(ZorvSessionHandle handle, const BYTE* data, int length) noexcept {
  // The header bytes are passed on with the length as given; unlike the next export, this one does
  // not test the length first.
  return Forward<CMediaSessTalkback>(Kind::kTalkback, handle, kNullTalk,
                                     [&](CMediaSessTalkback* s) { return s->SetVoiceDataHead(data, length); });
}

int WINAPI ZORVNET_AddVoiceDataBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD, DWORD) noexcept {
  // Tested before the handle, so an empty or negative length gives ZORVNET_ERR_FAILED whatever the
  // handle is. A null handle gives the same code, so the two cases cannot be told apart by the
  // result. The last two arguments are not used.
  if (length <= 0) return ZORVNET_ERR_FAILED;
  return Forward<CMediaSessTalkback>(Kind::kTalkback, handle, kNullTalk,
                                     [&](CMediaSessTalkback* s) { return s->AddVoiceDataBuf(data, length); });
}

// ---- Snapshot ----

int WINAPI ZORVNET_OpenSnapshotDevClientMode(const char* deviceId, const char* key, int channel,
                                             ZorvSessionHandle* handle) noexcept {
  // Leaves out the last argument of OpenClient, so a taken key gives the default
  // ZORVNET_ERR_OPEN_REFUSED and not talkback's code.
  return OpenClient(
      Entry(Kind::kSnapshot, deviceId, key, channel), handle,
      [](CDevMgr& r, const char* d, const char* g, const OpenSession& o) { return r.OpenSnapshot(d, g, o.channel); });
}

int WINAPI ZORVNET_SetSnapshotDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept {
  // The session class is the same as for parameter reading; the kind keeps a parameter handle from
  // being given a snapshot callback.
  return SetData<CMediaSessFileDown>(Kind::kSnapshot, kNullTalk, handle, user, fn);
}

// ---- Parameter reading ----

int WINAPI ZORVNET_OpenGetParamsDevClientMode(const char* deviceId, const char* key,
                                              ZorvSessionHandle* handle) noexcept {
  // No channel is passed: the device id and the key are all that this open forwards.
  return OpenByKey(Kind::kGetParams, deviceId, key, handle, &CDevMgr::OpenGetParams);
}

int WINAPI ZORVNET_OpenGetParamsDevServerMode(const char*, int, const char*, const char*, ZorvSessionHandle*) noexcept {
  // Every call is refused and the handle is left unwritten, so a caller must look at the result
  // before using its variable.
  return ZORVNET_ERR_OPEN_REFUSED;
}

int WINAPI ZORVNET_SetGetParamsDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept {
  return SetData<CMediaSessFileDown>(Kind::kGetParams, kNullTalk, handle, user, fn);
}

// ---- Parameter writing ----

int WINAPI ZORVNET_OpenSetParamsDevClientMode(const char* deviceId, const char* key,
                                              ZorvSessionHandle* handle) noexcept {
  // The session opened here takes data from the application through ZORVNET_AddSetParamsBuf, where
  // the parameter-reading one delivers data through a callback.
  return OpenByKey(Kind::kSetParams, deviceId, key, handle, &CDevMgr::OpenSetParams);
}

int WINAPI ZORVNET_OpenSetParamsDevServerMode(const char*, int, const char*, const char*, ZorvSessionHandle*) noexcept {
  // Refused in the same way as the server mode of parameter reading.
  return ZORVNET_ERR_OPEN_REFUSED;
}

int WINAPI ZORVNET_AddSetParamsBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) noexcept {
  // A null handle gives ZORVNET_ERR_FAILED here but ZORVNET_ERR_NOT_OFFERED in the upgrade and
  // upload versions, so the three exports cannot be merged without changing a result code.
  return AddUpload(Kind::kSetParams, kNullTalk, handle, data, length, value);
}

// ---- Firmware upgrade ----

int WINAPI ZORVNET_OpenUpgradeDevClientMode(const char* deviceId, const char* key, ZorvSessionHandle* handle) noexcept {
  return OpenByKey(Kind::kUpgrade, deviceId, key, handle, &CDevMgr::OpenUpgrade);
}

int WINAPI ZORVNET_AddUpgradeBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) noexcept {
  // The data pointer, length and value reach the session unchecked; the code returned for a live
  // handle is the session's own.
  return AddUpload(Kind::kUpgrade, kNull, handle, data, length, value);
}

// ---- File upload ----

int WINAPI ZORVNET_OpenUploadFileDevClientMode(const char* deviceId, const char* key,
                                               ZorvSessionHandle* handle) noexcept {
  return OpenByKey(Kind::kUploadFile, deviceId, key, handle, &CDevMgr::OpenUploadFile);
}

int WINAPI ZORVNET_AddUploadFileBuf(ZorvSessionHandle handle, const BYTE* data, int length, DWORD value) noexcept {
  return AddUpload(Kind::kUploadFile, kNull, handle, data, length, value);
}

// ---- Transparent query ----

int WINAPI ZORVNET_OpenTransparentQueryDevClientMode(const char* deviceId, const char* key,
                                                     ZorvSessionHandle* handle) noexcept {
  // The kind given here must match the one in the callback export below and in the family line
  // above, or the new handle would be refused by its own exports.
  return OpenByKey(Kind::kTranQuery, deviceId, key, handle, &CDevMgr::OpenTransparentQuery);
}

int WINAPI ZORVNET_SetTransparentQueryDataCallBack(ZorvSessionHandle handle, void* user, TranQueryDataCB fn) noexcept {
  // The callback has its own type, TranQueryDataCB, which the template hands to the session
  // without conversion.
  return SetData<CMediaSessTranQuery>(Kind::kTranQuery, kNull, handle, user, fn);
}

// ---- File search ----

int WINAPI ZORVNET_OpenSearchDevClientMode(const char* deviceId, const char* key, ZorvSessionHandle* handle) noexcept {
  return OpenByKey(Kind::kSearch, deviceId, key, handle, &CDevMgr::OpenSearch);
}

int WINAPI ZORVNET_SetSearchFileCallBack(ZorvSessionHandle handle, void* user, SearchRecordCB fn) noexcept {
  // Matching records come through this callback, so the search session has a record type here and
  // not the raw file data type of the downloads.
  return SetData<CMediaSessSearchFile>(Kind::kSearch, kNull, handle, user, fn);
}

// ---- Recording download ----

int WINAPI ZORVNET_OpenDownloadDevClientMode(const char* deviceId, const char* key, const char* fileName, DWORD value,
                                             ZorvSessionHandle* handle) noexcept {
  // The 0 only fills the channel's place so that the file name can follow it; the download opener
  // does not read the channel.
  return OpenClient(Entry(Kind::kDownload, deviceId, key, 0, fileName), handle,
                    [value](CDevMgr& r, const char* d, const char* g, const OpenSession& o) {
                      // The name comes from the record, as the id and key do, and not from the
                      // fileName argument.
                      CMediaSessRecDown* s = r.OpenDownload(d, g, o.name.c_str());
                      // The parameter is set inside the opener, before the application has the
                      // handle, so no Start can come ahead of it. When the open failed there is
                      // nothing to set, and the null goes back for the registry to report.
                      if (s != nullptr) s->SetDownParam(value);
                      return s;
                    });
}

int WINAPI ZORVNET_SetDownloadDataCallBack(ZorvSessionHandle handle, void* user, FileDataCB fn) noexcept {
  return SetData<CMediaSessRecDown>(Kind::kDownload, kNull, handle, user, fn);
}

int WINAPI ZORVNET_PauseDownload(ZorvSessionHandle handle, int) noexcept {
  // The int argument is dropped, so each value makes the same call. The answer is ZORVNET_OK once
  // the session has been reached, as nothing is taken from PauseDownload.
  return Forward<CMediaSessRecDown>(Kind::kDownload, handle, kNull, [](CMediaSessRecDown* s) {
    s->PauseDownload();
    return ZORVNET_OK;
  });
}

int WINAPI ZORVNET_ControlDownload(ZorvSessionHandle handle, int, int) noexcept {
  // Both ints are dropped as well, but here the session's own result is returned.
  return Forward<CMediaSessRecDown>(Kind::kDownload, handle, kNull,
                                    [](CMediaSessRecDown* s) { return s->ControlDownload(); });
}

// ---- Remote playback ----

int WINAPI ZORVNET_OpenPlaybackDevClientMode(const char* deviceId, const char* key, const char* fileName,
                                             ZorvSessionHandle* handle) noexcept {
  // Differs from the download open in that nothing is set on the session before the handle is
  // given out.
  return OpenClient(Entry(Kind::kPlayback, deviceId, key, 0, fileName), handle,
                    [](CDevMgr& r, const char* d, const char* g, const OpenSession& o) {
                      return r.OpenPlayback(d, g, o.name.c_str());
                    });
}

int WINAPI ZORVNET_SetPlaybackDataCallBack(ZorvSessionHandle handle, void* user, PlaybackDataCB fn) noexcept {
  return SetData<CMediaSessPlayback>(Kind::kPlayback, kNull, handle, user, fn);
}

int WINAPI ZORVNET_PausePlayback(ZorvSessionHandle handle, DWORD pause) noexcept {
  // The pause value does reach the session here, unlike the argument of ZORVNET_PauseDownload, so
  // different values can have different effects.
  return Forward<CMediaSessPlayback>(Kind::kPlayback, handle, kNull,
                                     [&](CMediaSessPlayback* s) { return s->Pause(pause); });
}

int WINAPI ZORVNET_SetPlayIFrame(ZorvSessionHandle handle, DWORD keyFramesOnly) noexcept {
  return Forward<CMediaSessPlayback>(Kind::kPlayback, handle, kNull,
                                     [&](CMediaSessPlayback* s) { return s->SetPlayIFrame(keyFramesOnly); });
}

int WINAPI ZORVNET_SetPlayTime(ZorvSessionHandle handle, DWORD time) noexcept {
  // The time is forwarded as given; its unit and range are the session's concern, and no check is
  // made here.
  return Forward<CMediaSessPlayback>(Kind::kPlayback, handle, kNull,
                                     [&](CMediaSessPlayback* s) { return s->SetPlayTime(time); });
}

// ---- Alarm channel ----

int WINAPI ZORVNET_OpenAlarmChannelDevServerMode(const char* host, int port, ZorvSessionHandle* handle) noexcept {
  // Names no device: the session is opened from the host and port alone, without CDevMgr.
  // Starting, stopping and closing then work as in the other families, through the exports made by
  // the family macro.
  return zorvexports::OpenServer<CMediaSessAlarmChannel>(Kind::kAlarm, host, port, "", "", handle,
                                                         [](CMediaSessAlarmChannel&) {});
}

int WINAPI ZORVNET_SetAlarmChannelDataCallBack(ZorvSessionHandle handle, void* user, AlarmRecordCB fn) noexcept {
  // Records arrive through this callback, which is separate from the status callback that the
  // macro defines; setting one leaves the other to its own call.
  return SetData<CMediaSessAlarmChannel>(Kind::kAlarm, kNull, handle, user, fn);
}
