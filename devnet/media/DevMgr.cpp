/*
 * Keeps the open media sessions of devices in a table per kind of work, each with its own lock and
 * keyed by text built from ids, channels or record names. An open call makes a session and
 * registers it, a later connect call finds it by the same key and hands it the device's
 * connection, and a close call unregisters, stops and deletes it. Live video and playback also
 * have a second table, so that a session can be found without the full key. Lookups run under the
 * kind's lock, while attaching and stopping run after it is released, with a counted reference
 * keeping an attached session alive.
 */
#include "media/DevMgr.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "base/TextUtil.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"

namespace {

// Lets callers pass null ids: a null becomes empty text here, before it reaches a %s or strlen,
// where null is undefined behaviour.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The key text, or empty when it would not fit the key field (no registered key is empty).
__attribute__((format(printf, 1, 2))) std::string Key(const char* format, ...) {
  // One more than the longest key, for the terminating zero.
  char buffer[CDevMgr::kKeyChars + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs, not what it wrote, so a result above
  // kKeyChars means the key was cut. A cut key could match another session's, so it is turned into
  // an empty one, which Find and the open calls refuse.
  if (n < 0 || static_cast<std::size_t>(n) > CDevMgr::kKeyChars) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A close rebuilds its keys from the session's stored copies, so a text the session would cut must
// be refused at open: its key could never be freed again.
bool Fits(const char* deviceId, const char* guid) {
  // Lengths equal to the limits are accepted. Open calls check this before they create a session.
  return std::strlen(Text(deviceId)) <= CMediaSession::kDeviceIdChars &&
         std::strlen(Text(guid)) <= CMediaSession::kGuidChars;
}

// The caller must hold the kind's lock, and the pointer is good only while that lock is held or a
// reference has been taken under it.
CMediaSession* Find(const std::map<std::string, CMediaSession*>& map, const std::string& key) {
  if (key.empty()) return nullptr;
  const auto it = map.find(key);
  return it != map.end() ? it->second : nullptr;
}

// A session found under its kind's lock and held by a reference taken there, so that it is used
// after the lock without a close deleting it meanwhile. Declared before the lock's guard, so that
// the last reference (which may delete a session closed from inside its own callback) goes after it.
class Held {
 public:
  // Call it with the kind's lock held: the count must go up before a close can take the session
  // out of its table and delete it. A null session leaves the holder empty, so a failed lookup can
  // be passed straight in.
  void Take(CMediaSession* session) {
    if (session == nullptr) return;
    session->AddRef();
    ref_.emplace(session);
  }
  // The cast is unchecked. T must be the class that the kind's open call creates, or a base of it.
  // Gives null when nothing is held.
  template <typename T>
  T* As() const {
    return ref_ ? static_cast<T*>(ref_->Get()) : nullptr;
  }
  explicit operator bool() const { return ref_.has_value(); }

 private:
  std::optional<CMediaSession::Ref> ref_;
};

// For device D1, GUID G1, channel 0 and stream 1 the key is "D1&G1&0&1". Passing the GUID in both
// places gives the second key, "G1&G1&0&1".
std::string VideoKey(const char* deviceId, const char* guid, int channel, int stream) {
  return Key("%s&%s&%d&%d", Text(deviceId), Text(guid), channel, stream);
}
// Leaves the device id out: GUID G1 and channel 2 give "G1&2", whichever device id the caller
// names.
std::string ChannelKey(const char* guid, int channel) { return Key("%s&%d", Text(guid), channel); }
std::string DeviceKey(const char* deviceId, const char* guid) { return Key("%s&%s", Text(deviceId), Text(guid)); }
std::string PlaybackKey(const char* deviceId, const char* guid, const char* record) {
  return Key("%s&%s&%s", Text(deviceId), Text(guid), Text(record));
}

}  // namespace

// The function's static is initialised once even when several threads make the first call
// together.
CDevMgr& CDevMgr::GetInstance() {
  // Never destroyed: pool workers may still reach it while static objects go at exit.
  static CDevMgr* const instance = new CDevMgr();
  return *instance;
}

// Both pointers are borrowed: Prepare hands them to each new session and the destructor does not
// delete them, so they must outlive the sessions.
CDevMgr::CDevMgr(CMediaSessionHost* host, LogWriter* log) : host_(host), log_(log) {}

// Empties each kind's tables under its lock, then stops and deletes the sessions with the lock
// released, as Close does. The second table points to sessions that the first one holds as well,
// so it is cleared without deleting anything.
CDevMgr::~CDevMgr() {
  for (int kind = 0; kind < kKindCount; ++kind) {
    std::vector<CMediaSession*> sessions;
    {
      CAutoLock lock(&kinds_[kind].lock);
      for (const auto& [key, session] : kinds_[kind].map) sessions.push_back(session);
      kinds_[kind].map.clear();
      kinds_[kind].second.clear();
    }
    for (CMediaSession* session : sessions) {
      Stop(static_cast<KindId>(kind), session);
      CMediaSession::Delete(session);
    }
  }
}

// Reads the channel from the eleventh field of a record text split at semicolons. With
// "a;b;c;d;e;f;g;h;i;j;3" the index 10 holds "3" and the result is 3; with ten fields or fewer it
// is -1, which OpenPlayback takes as no channel. A field that does not start with a number gives
// 0, as strtol does.
int CDevMgr::PlaybackRecordChannel(const char* record) {
  constexpr std::size_t kChannelField = 10;
  std::vector<std::string> fields;
  SplitString(Text(record), ';', &fields);
  if (fields.size() <= kChannelField) return -1;
  return static_cast<int>(std::strtol(fields[kChannelField].c_str(), nullptr, 10));
}

// ---- Common steps ----

void CDevMgr::Prepare(CMediaSession* session, const char* deviceId, const char* guid) {
  // The open calls run these setters before the session enters a table, so no lookup can find it
  // half filled.
  session->SetHost(host_);
  session->SetLogWriter(log_);
  session->SetDeviceId(Text(deviceId));
  session->SetGuid(Text(guid));
}

// The shared open for kinds with one key. It returns null for an unusable key, an id that is too
// long, a key already in use, failed memory or a setup that returns false. The duplicate test and
// the insert share one hold of the lock, so two threads opening the same key cannot both succeed.
// The table keeps the session until Close; the caller gets a plain pointer with no reference of
// its own.
template <typename T, typename Setup>
T* CDevMgr::Open(KindId kind, const std::string& key, const char* deviceId, const char* guid, Setup setup) {
  if (key.empty() || !Fits(deviceId, guid)) return nullptr;
  Kind& k = kinds_[kind];
  CAutoLock lock(&k.lock);
  if (k.map.count(key) != 0) return nullptr;
  T* session = new (std::nothrow) T();
  if (session == nullptr) return nullptr;
  Prepare(session, deviceId, guid);
  if (!setup(*session)) {
    // The session is not in the table yet, so deleting it is all the undoing needed.
    CMediaSession::Delete(session);
    return nullptr;
  }
  k.map.emplace(key, session);
  return session;
}

// Picks the stop call by kind, because the casts rely on each table holding just the class its
// open call creates. A new kind that needs more than StopIO must get a case here.
void CDevMgr::Stop(KindId kind, CMediaSession* session) {
  switch (kind) {
    case kVideo:
      static_cast<CMediaSessRealPlay*>(session)->CloseRealPlay();
      break;
    case kAudio:
      // Its destructor would stop it too; stopping first keeps to the same order as every kind.
      static_cast<CMediaSessRealAudio*>(session)->Stop();
      break;
    default:
      session->StopIO();
      break;
  }
}

// Returns 1 when a session was closed and 0 when the key is unknown. Taking the entry out under
// the lock decides which of two racing closes owns the session: the other finds nothing and
// returns 0, so it is stopped and deleted once.
int CDevMgr::Close(KindId kind, const std::string& key) {
  Kind& k = kinds_[kind];
  CMediaSession* session;
  {
    CAutoLock lock(&k.lock);
    session = Find(k.map, key);
    if (session == nullptr) return 0;
    k.map.erase(key);
    // Found by the session, not by a key rebuilt from its fields: a live session's stream changes
    // after its open. An entry under the same key may be another session's, opened earlier.
    std::erase_if(k.second, [session](const auto& entry) { return entry.second == session; });
  }
  // Runs with the lock released, so a slow stop does not hold up other calls on this kind. The key
  // is already free by now, and a new session may be opened under it while the old one is
  // stopping.
  Stop(kind, session);
  CMediaSession::Delete(session);
  return 1;
}

// With kPresent an open session counts as started whatever its state; with kStarted the session
// itself must say so as well. The pointer is used without a reference because the lock is held to
// the end.
int CDevMgr::IsStarted(KindId kind, const std::string& key, Test test) {
  Kind& k = kinds_[kind];
  CAutoLock lock(&k.lock);
  const CMediaSession* session = Find(k.map, key);
  if (session == nullptr) return 0;
  // The conditional binds last, so this reads as (present test or started) ? 1 : 0.
  return test == Test::kPresent || session->IsStarted() ? 1 : 0;
}

// Finds the session under the lock but attaches after releasing it, with the reference in held
// keeping the session alive in between. Returns 0 when there is no such session, otherwise what
// AttachConnect returns.
int CDevMgr::Attach(KindId kind, const std::string& key, CMediaConnect* connection, int slot, int needBoth) {
  Held held;
  {
    CAutoLock lock(&kinds_[kind].lock);
    held.Take(Find(kinds_[kind].map, key));
  }
  return held ? held.As<CMediaSession>()->AttachConnect(connection, slot, needBoth) : 0;
}

// ---- Live video ----

CMediaSession* CDevMgr::FindVideo(const char* deviceId, const char* guid, int channel, int stream,
                                        int useGuidKey) {
  // Callers already hold this lock, so it must allow the same thread to enter again. Their outer
  // hold is also what keeps the returned pointer valid, since this guard ends on return.
  Kind& k = kinds_[kVideo];
  CAutoLock lock(&k.lock);
  if (CMediaSession* session = Find(k.map, VideoKey(deviceId, guid, channel, stream))) return session;
  // Fallback for a caller whose device id does not match the one given at open: the GUID stands in
  // for it. The full key is tried first, so an exact match wins.
  if (useGuidKey != 0) return Find(k.second, VideoKey(guid, guid, channel, stream));
  return nullptr;
}

// Does the work of Open itself, because a video session is also registered under a second key, and
// both entries must be made under one hold of the lock.
CMediaSessRealPlay* CDevMgr::OpenRealPlay(const char* deviceId, const char* guid, int channel, int stream) {
  const std::string key = VideoKey(deviceId, guid, channel, stream);
  const std::string second = VideoKey(guid, guid, channel, stream);
  // Both keys are checked: with a GUID longer than the device id, the second can be too long where
  // the first still fits.
  if (key.empty() || second.empty() || !Fits(deviceId, guid)) return nullptr;
  Kind& k = kinds_[kVideo];
  CAutoLock lock(&k.lock);
  // Passes 0 so that just the full key counts as a duplicate. Another device id with the same
  // GUID, channel and stream may still open its own session.
  if (FindVideo(deviceId, guid, channel, stream, 0) != nullptr) return nullptr;
  auto* session = new (std::nothrow) CMediaSessRealPlay();
  if (session == nullptr) return nullptr;
  Prepare(session, deviceId, guid);
  session->SetMode(CMediaSession::kModeDeviceClient);
  session->SetChannel(channel);
  session->SetStream(stream);
  k.map.emplace(key, session);
  // If D1 and then D2 open GUID G1, channel 0, stream 0, the key "G1&G1&0&0" keeps pointing to
  // D1's session, and D2's is found by its full key.
  k.second.emplace(second, session);  // an earlier session's entry stays
  return session;
}

// Channel and stream must be the values given at open, since the table key stays as it was built
// then.
int CDevMgr::CloseRealPlay(const char* deviceId, const char* guid, int channel, int stream) {
  return Close(kVideo, VideoKey(deviceId, guid, channel, stream));
}

int CDevMgr::IsVideoStarted(const char* deviceId, const char* guid, int channel, int stream, int useGuidKey) {
  // Held across both the lookup and IsStarted, so a close cannot delete the session between them.
  CAutoLock lock(&kinds_[kVideo].lock);
  const CMediaSession* session = FindVideo(deviceId, guid, channel, stream, useGuidKey);
  return session != nullptr && session->IsStarted() ? 1 : 0;
}

int CDevMgr::OnVideoConnect(const char* deviceId, const char* guid, int channel, int stream,
                            CMediaConnect* connection, int useGuidKey) {
  Held held;
  {
    CAutoLock lock(&kinds_[kVideo].lock);
    held.Take(FindVideo(deviceId, guid, channel, stream, useGuidKey));
  }
  return held ? held.As<CMediaSession>()->AttachConnect(connection, 0, 0) : 0;
}

// ---- Live audio and talkback ----

CMediaSessRealAudio* CDevMgr::OpenRealAudio(const char* deviceId, const char* guid, int channel) {
  // The key has no device id, so a second open for the same GUID and channel is refused even from
  // another device id. Audio and talkback use the same key form but separate tables, so both can
  // be open on one channel.
  return Open<CMediaSessRealAudio>(kAudio, ChannelKey(guid, channel), deviceId, guid, [&](CMediaSessRealAudio& s) {
    s.SetMode(CMediaSession::kModeDeviceClient);
    s.SetChannel(channel);
    return true;
  });
}

CMediaSessTalkback* CDevMgr::OpenVoiceCom(const char* deviceId, const char* guid, int channel) {
  return Open<CMediaSessTalkback>(kVoice, ChannelKey(guid, channel), deviceId, guid, [&](CMediaSessTalkback& s) {
    s.SetMode(CMediaSession::kModeDeviceClient);
    s.SetTalkChannel(channel);
    return true;
  });
}

int CDevMgr::CloseRealAudio(const char* deviceId, const char* guid, int channel) {
  (void)deviceId;
  // Must build the key as the open does, without the device id; otherwise the session would not be
  // found.
  return Close(kAudio, ChannelKey(guid, channel));
}
int CDevMgr::CloseVoiceCom(const char* deviceId, const char* guid, int channel) {
  (void)deviceId;
  return Close(kVoice, ChannelKey(guid, channel));
}
int CDevMgr::IsAudioStarted(const char* deviceId, const char* guid, int channel) {
  (void)deviceId;
  return IsStarted(kAudio, ChannelKey(guid, channel), Test::kStarted);
}
int CDevMgr::IsVoiceStarted(const char* deviceId, const char* guid, int channel) {
  (void)deviceId;
  return IsStarted(kVoice, ChannelKey(guid, channel), Test::kStarted);
}
int CDevMgr::OnAudioConnect(const char* deviceId, const char* guid, int channel, CMediaConnect* connection) {
  (void)deviceId;
  return Attach(kAudio, ChannelKey(guid, channel), connection);
}
int CDevMgr::OnVoiceConnect(const char* deviceId, const char* guid, int channel, CMediaConnect* connection,
                            int slot, int needBoth) {
  (void)deviceId;
  // Slot and needBoth go through to the session unchanged; the audio call leaves them at their
  // defaults.
  return Attach(kVoice, ChannelKey(guid, channel), connection, slot, needBoth);
}

// ---- Snapshot: the channel is the session's, not part of its key ----

CMediaSessFileDown* CDevMgr::OpenSnapshot(const char* deviceId, const char* guid, int channel) {
  // One snapshot at a time for a device id and GUID: with channel 1 open, an open for channel 2
  // returns null until the first is closed.
  return Open<CMediaSessFileDown>(kSnapshot, DeviceKey(deviceId, guid), deviceId, guid, [&](CMediaSessFileDown& s) {
    s.SetChannel(channel);
    return true;
  });
}
int CDevMgr::CloseSnapshot(const char* deviceId, const char* guid, int channel) {
  (void)channel;
  return Close(kSnapshot, DeviceKey(deviceId, guid));
}
int CDevMgr::IsSnapshotStarted(const char* deviceId, const char* guid, int channel) {
  (void)channel;
  return IsStarted(kSnapshot, DeviceKey(deviceId, guid), Test::kStarted);
}
int CDevMgr::OnSnapshotConnect(const char* deviceId, const char* guid, CMediaConnect* connection, int* channel) {
  Held held;
  {
    CAutoLock lock(&kinds_[kSnapshot].lock);
    held.Take(Find(kinds_[kSnapshot].map, DeviceKey(deviceId, guid)));
  }
  if (!held) return 0;
  // Tells the caller which channel the session was opened for, as the key does not show it. It is
  // written before the attach, so it is set even if that fails, and left untouched when no session
  // is found.
  if (channel != nullptr) *channel = held.As<CMediaSession>()->GetChannel();
  return held.As<CMediaSession>()->AttachConnect(connection, 0, 0);
}

// ---- The kinds keyed by device id and GUID alone ----

namespace {
// The setup step for kinds with nothing more to fill in. It must return true, since Open deletes
// the session on false.
template <typename T>
bool NoFields(T&) {
  return true;
}
}  // namespace

CMediaSessFileDown* CDevMgr::OpenGetParams(const char* deviceId, const char* guid) {
  return Open<CMediaSessFileDown>(kGetParams, DeviceKey(deviceId, guid), deviceId, guid, NoFields<CMediaSessFileDown>);
}
CMediaSessFileUpload* CDevMgr::OpenSetParams(const char* deviceId, const char* guid) {
  // Parameter setting, upgrade and file upload share this session class but have separate tables,
  // so one of each can be open for the same device at once.
  return Open<CMediaSessFileUpload>(kSetParams, DeviceKey(deviceId, guid), deviceId, guid,
                                    NoFields<CMediaSessFileUpload>);
}
CMediaSessFileUpload* CDevMgr::OpenUpgrade(const char* deviceId, const char* guid) {
  return Open<CMediaSessFileUpload>(kUpgrade, DeviceKey(deviceId, guid), deviceId, guid,
                                    NoFields<CMediaSessFileUpload>);
}
CMediaSessFileUpload* CDevMgr::OpenUploadFile(const char* deviceId, const char* guid) {
  return Open<CMediaSessFileUpload>(kUploadFile, DeviceKey(deviceId, guid), deviceId, guid,
                                    NoFields<CMediaSessFileUpload>);
}
CMediaSessSearchFile* CDevMgr::OpenSearch(const char* deviceId, const char* guid) {
  return Open<CMediaSessSearchFile>(kSearch, DeviceKey(deviceId, guid), deviceId, guid,
                                    NoFields<CMediaSessSearchFile>);
}
CMediaSessTranQuery* CDevMgr::OpenTransparentQuery(const char* deviceId, const char* guid) {
  return Open<CMediaSessTranQuery>(kTranQuery, DeviceKey(deviceId, guid), deviceId, guid,
                                   NoFields<CMediaSessTranQuery>);
}

int CDevMgr::CloseGetParams(const char* deviceId, const char* guid) { return Close(kGetParams, DeviceKey(deviceId, guid)); }
int CDevMgr::CloseSetParams(const char* deviceId, const char* guid) { return Close(kSetParams, DeviceKey(deviceId, guid)); }
int CDevMgr::CloseUpgrade(const char* deviceId, const char* guid) { return Close(kUpgrade, DeviceKey(deviceId, guid)); }
int CDevMgr::CloseUploadFile(const char* deviceId, const char* guid) {
  return Close(kUploadFile, DeviceKey(deviceId, guid));
}
int CDevMgr::CloseSearch(const char* deviceId, const char* guid) { return Close(kSearch, DeviceKey(deviceId, guid)); }
int CDevMgr::CloseTransparentQuery(const char* deviceId, const char* guid) {
  return Close(kTranQuery, DeviceKey(deviceId, guid));
}

int CDevMgr::IsGetParamsStarted(const char* deviceId, const char* guid) {
  // Counts from the moment of opening, before any connection is attached.
  return IsStarted(kGetParams, DeviceKey(deviceId, guid), Test::kPresent);
}
int CDevMgr::IsSetParamsStarted(const char* deviceId, const char* guid) {
  return IsStarted(kSetParams, DeviceKey(deviceId, guid), Test::kPresent);
}
int CDevMgr::IsUpgradeStarted(const char* deviceId, const char* guid) {
  // Unlike its neighbours, an upgrade that is open but whose session does not yet report itself
  // started gives 0.
  return IsStarted(kUpgrade, DeviceKey(deviceId, guid), Test::kStarted);
}
int CDevMgr::IsUploadFileStarted(const char* deviceId, const char* guid) {
  return IsStarted(kUploadFile, DeviceKey(deviceId, guid), Test::kPresent);
}
int CDevMgr::IsSearchStarted(const char* deviceId, const char* guid) {
  return IsStarted(kSearch, DeviceKey(deviceId, guid), Test::kPresent);
}
int CDevMgr::IsTransparentQueryStarted(const char* deviceId, const char* guid) {
  return IsStarted(kTranQuery, DeviceKey(deviceId, guid), Test::kPresent);
}

int CDevMgr::OnGetParamsConnect(const char* deviceId, const char* guid, CMediaConnect* connection) {
  return Attach(kGetParams, DeviceKey(deviceId, guid), connection);
}
int CDevMgr::OnSetParamsConnect(const char* deviceId, const char* guid, CMediaConnect* connection) {
  return Attach(kSetParams, DeviceKey(deviceId, guid), connection);
}
int CDevMgr::OnUpgradeConnect(const char* deviceId, const char* guid, CMediaConnect* connection) {
  return Attach(kUpgrade, DeviceKey(deviceId, guid), connection);
}
int CDevMgr::OnUploadFileConnect(const char* deviceId, const char* guid, CMediaConnect* connection) {
  return Attach(kUploadFile, DeviceKey(deviceId, guid), connection);
}
int CDevMgr::OnSearchConnect(const char* deviceId, const char* guid, CMediaConnect* connection) {
  return Attach(kSearch, DeviceKey(deviceId, guid), connection);
}
int CDevMgr::OnTransparentQueryConnect(const char* deviceId, const char* guid, CMediaConnect* connection) {
  return Attach(kTranQuery, DeviceKey(deviceId, guid), connection);
}

// ---- Recording download: the file name is the session's, not part of its key ----

CMediaSessRecDown* CDevMgr::OpenDownload(const char* deviceId, const char* guid, const char* fileName) {
  return Open<CMediaSessRecDown>(kDownload, DeviceKey(deviceId, guid), deviceId, guid, [&](CMediaSessRecDown& s) {
    // SetFileName returns 0 on success. Any other result makes this false, and Open then deletes
    // the session and returns null.
    return s.SetFileName(Text(fileName)) == 0;
  });
}
int CDevMgr::CloseDownload(const char* deviceId, const char* guid) { return Close(kDownload, DeviceKey(deviceId, guid)); }

// An open download counts as started. The kept value is read under the lock, and the caller's
// variable is left unchanged when there is no session.
int CDevMgr::IsDownloadStarted(const char* deviceId, const char* guid, DWORD* keptValue) {
  Kind& k = kinds_[kDownload];
  CAutoLock lock(&k.lock);
  const auto* session = static_cast<const CMediaSessRecDown*>(Find(k.map, DeviceKey(deviceId, guid)));
  if (session == nullptr) return 0;
  if (keptValue != nullptr) *keptValue = session->GetDownParam();
  return 1;
}

int CDevMgr::OnDownloadConnect(const char* deviceId, const char* guid, CMediaConnect* connection,
                               const char* fileName, int deviceResult, DWORD value1, DWORD value2,
                               DWORD* keptValue) {
  (void)fileName;
  Held held;
  {
    CAutoLock lock(&kinds_[kDownload].lock);
    held.Take(Find(kinds_[kDownload].map, DeviceKey(deviceId, guid)));
  }
  auto* session = held.As<CMediaSessRecDown>();
  if (session == nullptr) return 0;
  // A result of zero or less means the device refused. The session is told and the connection is
  // not attached. The notice goes out with the lock released and a reference held, so a handler
  // that closes this session does not delete it during the call.
  if (deviceResult <= 0) {
    session->NotifyRefused();
    return 0;
  }
  // Stored before the attach, so that the session has these values before the new connection can
  // bring it anything.
  session->SetFileInfo(value1, value2);
  if (keptValue != nullptr) *keptValue = session->GetDownParam();
  return session->AttachConnect(connection, 0, 0);
}

// ---- Remote playback ----

CMediaSessPlayback* CDevMgr::OpenPlayback(const char* deviceId, const char* guid, const char* record) {
  // Registers under two keys, so it does not use Open. The record text is part of the first key,
  // and several records of one device can be open together if their channels differ.
  const std::string key = PlaybackKey(deviceId, guid, record);
  if (key.empty() || !Fits(deviceId, guid) || std::strlen(Text(record)) > CMediaSessPlayback::kFileNameChars) {
    return nullptr;
  }
  const int channel = PlaybackRecordChannel(record);
  // An empty second key means the record names no channel. The session is then reachable by its
  // record text but not through OnPlaybackChnConnect.
  const std::string second = channel != -1 ? ChannelKey(guid, channel) : std::string();
  Kind& k = kinds_[kPlayback];
  CAutoLock lock(&k.lock);
  // Here a taken second key refuses the open, unlike live video. With a record for channel 3 open
  // on GUID G1, the key "G1&3" is in use, and another record for that channel returns null.
  if (k.map.count(key) != 0 || (!second.empty() && k.second.count(second) != 0)) return nullptr;
  auto* session = new (std::nothrow) CMediaSessPlayback();
  if (session == nullptr) return nullptr;
  Prepare(session, deviceId, guid);
  session->SetChannel(channel);
  if (session->SetFileName(Text(record)) != 0) {
    CMediaSession::Delete(session);
    return nullptr;
  }
  k.map.emplace(key, session);
  if (!second.empty()) k.second.emplace(second, session);
  return session;
}

int CDevMgr::ClosePlayback(const char* deviceId, const char* guid, const char* record) {
  return Close(kPlayback, PlaybackKey(deviceId, guid, record));
}

int CDevMgr::IsPlaybackStarted(const char* deviceId, const char* guid, const char* record) {
  // Needs the same record text as the open, character for character, because the whole text is in
  // the key.
  return IsStarted(kPlayback, PlaybackKey(deviceId, guid, record), Test::kPresent);
}

int CDevMgr::OnPlaybackConnect(const char* deviceId, const char* guid, CMediaConnect* connection,
                               const char* record, int deviceResult) {
  Held held;
  {
    CAutoLock lock(&kinds_[kPlayback].lock);
    held.Take(Find(kinds_[kPlayback].map, PlaybackKey(deviceId, guid, record)));
  }
  auto* session = held.As<CMediaSessPlayback>();
  if (session == nullptr) return 0;
  // As with a download, a refusal is reported to the session and the connection is left
  // unattached.
  if (deviceResult <= 0) {
    session->NotifyRefused();
    return 0;
  }
  return session->AttachConnect(connection, 0, 0);
}

// For a connection that brings a GUID and channel but no record text. It finds the session by the
// second key and gives the record text back through the caller's buffer.
int CDevMgr::OnPlaybackChnConnect(const char* guid, CMediaConnect* connection, int channel, char* record, int size) {
  Held held;
  {
    CAutoLock lock(&kinds_[kPlayback].lock);
    held.Take(Find(kinds_[kPlayback].second, ChannelKey(guid, channel)));
  }
  auto* session = held.As<CMediaSessPlayback>();
  if (session == nullptr) return 0;
  // A null buffer or a size of zero or less skips the copy but not the attach. The test also keeps
  // size - 1 below from wrapping round.
  if (record != nullptr && size > 0) {
    // The caller reads it as a text: cut to fit, and always terminated.
    const std::string name = session->GetFileName();
    // Leaves room for the terminator: with a name of 20 characters and a size of 16, 15 are copied
    // and the last byte stays zero from the memset.
    const std::size_t n = std::min(name.size(), static_cast<std::size_t>(size) - 1);
    std::memset(record, 0, static_cast<std::size_t>(size));
    std::memcpy(record, name.data(), n);
  }
  return session->AttachConnect(connection, 0, 0);
}
