// The registry where a device-client media session waits for the device's media connection: the
// open exports enter each session under a key text made of what the device will announce, the
// media registrations find it by that text and attach the connection, the close exports remove it.
//
// One lock per kind, so kinds never wait for each other. No kind's lock is held while session code
// runs: a test or an attach takes a reference of the session under the lock and calls it after, and
// a close erases the entries under the lock and then stops and deletes the session by the session
// base's rules (the stop waits for the other references; a close from inside the session's own
// callback deletes it once that callback has returned).
#pragma once

#include <map>
#include <string>

#include "base/MutexLock.h"
#include "compat/Platform.h"

class CMediaConnect;
class CMediaSession;
class CMediaSessionHost;
class CMediaSessRealPlay;
class CMediaSessRealAudio;
class CMediaSessTalkback;
class CMediaSessFileDown;
class CMediaSessFileUpload;
class CMediaSessSearchFile;
class CMediaSessRecDown;
class CMediaSessPlayback;
class CMediaSessTranQuery;
class LogWriter;

class CDevMgr {
 public:
  // Key texts fit a 260-byte field; a longer one is refused at open.
  static constexpr std::size_t kKeyChars = 259;

  // Made on first use and kept until the process ends.
  static CDevMgr& GetInstance();

  // Sessions made here run on `host` and log to `log` (null: the library's own).
  explicit CDevMgr(CMediaSessionHost* host = nullptr, LogWriter* log = nullptr);
  // Closes what is still registered.
  virtual ~CDevMgr();
  CDevMgr(const CDevMgr&) = delete;
  CDevMgr& operator=(const CDevMgr&) = delete;

  // Opens: the new session, or null when its key is taken, a text is longer than the session keeps
  // or the key would be, or the session cannot be made.
  CMediaSessRealPlay* OpenRealPlay(const char* deviceId, const char* guid, int channel, int stream);
  CMediaSessRealAudio* OpenRealAudio(const char* deviceId, const char* guid, int channel);
  CMediaSessTalkback* OpenVoiceCom(const char* deviceId, const char* guid, int channel);
  CMediaSessFileDown* OpenSnapshot(const char* deviceId, const char* guid, int channel);
  CMediaSessFileDown* OpenGetParams(const char* deviceId, const char* guid);
  CMediaSessFileUpload* OpenSetParams(const char* deviceId, const char* guid);
  CMediaSessFileUpload* OpenUpgrade(const char* deviceId, const char* guid);
  CMediaSessFileUpload* OpenUploadFile(const char* deviceId, const char* guid);
  CMediaSessSearchFile* OpenSearch(const char* deviceId, const char* guid);
  CMediaSessRecDown* OpenDownload(const char* deviceId, const char* guid, const char* fileName);
  CMediaSessPlayback* OpenPlayback(const char* deviceId, const char* guid, const char* record);
  CMediaSessTranQuery* OpenTransparentQuery(const char* deviceId, const char* guid);

  // Closes, by the session's stored copies: 1 closed and deleted, 0 no such key.
  int CloseRealPlay(const char* deviceId, const char* guid, int channel, int stream);
  int CloseRealAudio(const char* deviceId, const char* guid, int channel);
  int CloseVoiceCom(const char* deviceId, const char* guid, int channel);
  int CloseSnapshot(const char* deviceId, const char* guid, int channel);
  int CloseGetParams(const char* deviceId, const char* guid);
  int CloseSetParams(const char* deviceId, const char* guid);
  int CloseUpgrade(const char* deviceId, const char* guid);
  int CloseUploadFile(const char* deviceId, const char* guid);
  int CloseSearch(const char* deviceId, const char* guid);
  int CloseDownload(const char* deviceId, const char* guid);
  int ClosePlayback(const char* deviceId, const char* guid, const char* record);
  int CloseTransparentQuery(const char* deviceId, const char* guid);

  // Existence tests, before an attach: 0 absent; else 1, or for some kinds whether it is started.
  int IsVideoStarted(const char* deviceId, const char* guid, int channel, int stream, int useGuidKey);
  int IsAudioStarted(const char* deviceId, const char* guid, int channel);
  int IsVoiceStarted(const char* deviceId, const char* guid, int channel);
  int IsSnapshotStarted(const char* deviceId, const char* guid, int channel);
  int IsGetParamsStarted(const char* deviceId, const char* guid);
  int IsSetParamsStarted(const char* deviceId, const char* guid);
  int IsUpgradeStarted(const char* deviceId, const char* guid);
  int IsUploadFileStarted(const char* deviceId, const char* guid);
  int IsSearchStarted(const char* deviceId, const char* guid);
  // Also gives the download parameter the open export kept.
  int IsDownloadStarted(const char* deviceId, const char* guid, DWORD* keptValue);
  int IsPlaybackStarted(const char* deviceId, const char* guid, const char* record);
  int IsTransparentQueryStarted(const char* deviceId, const char* guid);

  // Attaches: 0 absent or not started, else 1 (the session holds the connection).
  // useGuidKey: also found by (GUID, GUID, channel, stream), whatever device id it was opened with.
  int OnVideoConnect(const char* deviceId, const char* guid, int channel, int stream, CMediaConnect* connection,
                     int useGuidKey);
  int OnAudioConnect(const char* deviceId, const char* guid, int channel, CMediaConnect* connection);
  int OnVoiceConnect(const char* deviceId, const char* guid, int channel, CMediaConnect* connection, int slot,
                     int needBoth);
  // *channel: the snapshot's channel, when found.
  int OnSnapshotConnect(const char* deviceId, const char* guid, CMediaConnect* connection, int* channel);
  int OnGetParamsConnect(const char* deviceId, const char* guid, CMediaConnect* connection);
  int OnSetParamsConnect(const char* deviceId, const char* guid, CMediaConnect* connection);
  int OnUpgradeConnect(const char* deviceId, const char* guid, CMediaConnect* connection);
  int OnUploadFileConnect(const char* deviceId, const char* guid, CMediaConnect* connection);
  int OnSearchConnect(const char* deviceId, const char* guid, CMediaConnect* connection);
  int OnTransparentQueryConnect(const char* deviceId, const char* guid, CMediaConnect* connection);
  // A device result of 0 or less: the session is told of the refusal and nothing is attached.
  int OnDownloadConnect(const char* deviceId, const char* guid, CMediaConnect* connection, const char* fileName,
                        int deviceResult, DWORD value1, DWORD value2, DWORD* keptValue);
  int OnPlaybackConnect(const char* deviceId, const char* guid, CMediaConnect* connection, const char* record,
                        int deviceResult);
  // By (GUID, the record's channel), for a media head that carries only those: the playback record
  // goes to `record`, cut to size - 1 characters and always terminated.
  int OnPlaybackChnConnect(const char* guid, CMediaConnect* connection, int channel, char* record, int size);

  // The channel a playback record names (its eleventh ';' field), or -1.
  static int PlaybackRecordChannel(const char* record);

 private:
  using SessionMap = std::map<std::string, CMediaSession*>;
  struct Kind {
    CMutexLock lock;
    SessionMap map;
    SessionMap second;  // live video and playback only
  };
  enum KindId : int {
    kVideo,
    kAudio,
    kVoice,
    kSnapshot,
    kGetParams,
    kSetParams,
    kUpgrade,
    kUploadFile,
    kSearch,
    kDownload,
    kPlayback,
    kTranQuery,
    kKindCount
  };
  enum class Test { kPresent, kStarted };

  // The live-video lookup, under its kind's (re-entrant) lock.
  CMediaSession* FindVideo(const char* deviceId, const char* guid, int channel, int stream, int useGuidKey);
  // Gives a new session its host, log, device id and GUID.
  void Prepare(CMediaSession* session, const char* deviceId, const char* guid);
  // The common open: `setup` sets the kind's fields; false refuses the session.
  template <typename T, typename Setup>
  T* Open(KindId kind, const std::string& key, const char* deviceId, const char* guid, Setup setup);
  // The kind's stop operation.
  static void Stop(KindId kind, CMediaSession* session);
  // Erases the key and the second-map entries that name the same session; stops and deletes.
  int Close(KindId kind, const std::string& key);
  int IsStarted(KindId kind, const std::string& key, Test test);
  // The attach, on a reference taken under the lock.
  int Attach(KindId kind, const std::string& key, CMediaConnect* connection, int slot = 0, int needBoth = 0);

  CMediaSessionHost* host_;
  LogWriter* log_;
  Kind kinds_[kKindCount];
};
