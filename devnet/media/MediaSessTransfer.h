// The transfer sessions: everything a media connection carries other than live pictures. Talkback
// and upload send the application's data to the device from their ticks; playback, downloads,
// searches, transparent queries and the alarm channel hand what the device sends to the
// application's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "media/MediaConnect.h"
#include "media/MediaSession.h"
#include "zorvnet/MediaRecords.h"


// Two-way voice: the application's voice goes out through pool buffers, the device's voice comes
// to the base's data callback (kind 1 its head, 2 its data).
class CMediaSessTalkback : public CMediaSession {
 public:
  // More than this many waiting buffers are dropped when one more comes.
  static constexpr std::size_t kMaxWaiting = 200;
  // Voice goes out only once more than this many buffers wait.
  static constexpr std::size_t kSendAbove = 3;
  static constexpr int kMaxPendingSends = 100;
  // The longest head a frame of the long media form carries in one pool buffer.
  static constexpr int kMaxHead = 2024;

  CMediaSessTalkback() = default;

  int Start() { return StartIO(); }
  int Stop() { return StopIO(); }
  // Sent once per attachment, before any voice. 1 for a head longer than kMaxHead.
  int SetVoiceDataHead(const BYTE* data, int length);
  // One MediaAudioData record (12-byte head, then the voice) that the connection can frame. 1: not
  // attached, or the record does not fit a frame; 0: queued, or dropped for want of a pool buffer.
  int AddVoiceDataBuf(const BYTE* data, int length);

  std::size_t QueuedCount();

  // The channel the device talks on; the registry keys the session by it.
  void SetTalkChannel(int channel) { talkChannel_ = channel; }
  int GetTalkChannel() const { return talkChannel_.load(); }

 protected:
  ~CMediaSessTalkback() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnStartSess() override;
  void OnTick() override;

 private:
  void FreeQueueLocked();

  std::atomic<int> headSent_{0};
  std::mutex queueLock_;
  std::deque<NetIOBuffer> voice_;
  std::mutex headLock_;
  std::vector<BYTE> head_;
  std::atomic<int> talkChannel_{0};
};

// Remote playback of a device's file: frames to the application's callback; pause, key-frames-only
// and play-time controls to the device from the ticks.
class CMediaSessPlayback : public CMediaSession {
 public:
  static constexpr std::size_t kFileNameChars = 259;
  enum Control : int { kCtrlPlayTime = 1, kCtrlKeyFrames = 2, kCtrlPause = 3 };

  CMediaSessPlayback();

  // 1 when started already.
  int Start() { return StartIO(); }
  // 1 when not started.
  int Stop() { return StopIO(); }
  int SetDataCallBack(void* user, PlaybackDataCB fn);
  // 1 for a name longer than the device's field (kept as it was).
  int SetFileName(const char* name);
  std::string GetFileName();
  int Pause(DWORD value) { return Request(pause_, value); }
  int SetPlayIFrame(DWORD value) { return Request(keyFrames_, value); }
  int SetPlayTime(DWORD value) { return Request(playTime_, value); }
  // The device refused the playback connection.
  void NotifyRefused();

 protected:
  ~CMediaSessPlayback() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnStartSess() override;
  void OnTick() override;
  void OnStopSess() override;

 private:
  struct PendingControl {
    std::atomic<DWORD> value{0};
    std::atomic<int> pending{0};
  };
  static int Request(PendingControl& control, DWORD value);
  void Deliver(int extra, const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh);

  MemberCallback<PlaybackDataCB> callback_;
  std::mutex nameLock_;
  std::string fileName_;
  PendingControl pause_, keyFrames_, playTime_;
};

// A file read from the device: parameter reading and snapshots.
class CMediaSessFileDown : public CMediaSession {
 public:
  CMediaSessFileDown();

  // 1 when started already.
  int Start() { return StartIO(); }
  // 1 when not started.
  int Stop() { return StopIO(); }
  int SetDataCallBack(void* user, FileDataCB fn);

 protected:
  ~CMediaSessFileDown() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnTick() override;

 private:
  MemberCallback<FileDataCB> callback_;
};

// A recording downloaded from the device, with what the registry keeps of it.
class CMediaSessRecDown : public CMediaSessFileDown {
 public:
  static constexpr std::size_t kFileNameChars = 259;

  CMediaSessRecDown() = default;

  // 1 for a name longer than the device's field (kept as it was).
  int SetFileName(const char* name);
  std::string GetFileName();
  // The two values of the device's attach.
  void SetFileInfo(DWORD value1, DWORD value2);
  DWORD GetFileInfo(int index) const { return fileInfo_[index & 1].load(); }
  // The open export's download parameter.
  void SetDownParam(DWORD value) { downParam_ = value; }
  DWORD GetDownParam() const { return downParam_.load(); }
  // A running download cannot be paused or steered: the first changes nothing, the second answers 1.
  void PauseDownload() {}
  int ControlDownload() { return 1; }
  // The device refused the download connection.
  void NotifyRefused();

 protected:
  // Stops before its own fields go: a tick must not run on a half-destroyed session.
  ~CMediaSessRecDown() override { StopIO(); }

 private:
  std::mutex nameLock_;
  std::string fileName_;
  std::atomic<DWORD> fileInfo_[2] = {0, 0};
  std::atomic<DWORD> downParam_{0};
};

// Parameter writing, firmware upgrade and file upload: the application's buffers go to the device
// from the ticks; the device's acknowledgement ends the session.
class CMediaSessFileUpload : public CMediaSession {
 public:
  static constexpr std::size_t kMaxQueued = 40;
  static constexpr int kMaxPendingSends = 40;
  // The queue keeps a buffer's length in 16 bits.
  static constexpr int kMaxBuffer = 65535;

  CMediaSessFileUpload() = default;

  // Empties the queue and forgets the end mark, also for a running upload (which answers 1).
  int Start();
  int Stop() { return StopIO(); }
  // Length 0 is the end mark, queued once. 1: the queue is full (the application retries), or the
  // buffer is longer than kMaxBuffer.
  int AddUploadBuf(const BYTE* data, int length, DWORD value);

  std::size_t QueuedCount();

 protected:
  ~CMediaSessFileUpload() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnTick() override;

 private:
  struct Entry {
    std::vector<BYTE> data;
    std::uint16_t length;
    DWORD value;
  };
  std::mutex queueLock_;
  std::deque<Entry> queue_;
  int endMark_ = 0;  // under queueLock_
};

// A search of the device's files: one callback per record, status -3 after the last.
class CMediaSessSearchFile : public CMediaSession {
 public:
  CMediaSessSearchFile();

  // 1 when started already.
  int Start() { return StartIO(); }
  // 1 when not started.
  int Stop() { return StopIO(); }
  int SetDataCallBack(void* user, SearchRecordCB fn);

 protected:
  ~CMediaSessSearchFile() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnTick() override;

 private:
  MemberCallback<SearchRecordCB> callback_;
};

// A transparent query: the device's blocks to the callback until one that begins with 256 zero
// bytes (or is shorter and all zero) ends it.
class CMediaSessTranQuery : public CMediaSession {
 public:
  static constexpr int kEndProbe = 256;

  CMediaSessTranQuery() = default;

  // 1 when started already.
  int Start() { return StartIO(); }
  // 1 when not started.
  int Stop() { return StopIO(); }
  int SetDataCallBack(void* user, TranQueryDataCB fn);

 protected:
  ~CMediaSessTranQuery() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnTick() override;

 private:
  // Not held while the callback runs: the pair is only read whole.
  std::mutex callbackLock_;
  void* user_ = nullptr;
  TranQueryDataCB fn_ = nullptr;
};

// The alarm channel of a device that serves media itself: its alarm records to the callback.
class CMediaSessAlarmChannel : public CMediaSession {
 public:
  CMediaSessAlarmChannel();

  // In device-server mode the connection asks for the media once it has connected. 1 when started already.
  int Start();
  int Stop() { return StopIO(); }
  int SetDataCallBack(void* user, AlarmRecordCB fn);

 protected:
  ~CMediaSessAlarmChannel() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnStartSess() override {}
  void OnTick() override;
  int OutgoingRequest() const override { return CMediaConnect::kRequestMedia; }

 private:
  MemberCallback<AlarmRecordCB> callback_;
};
