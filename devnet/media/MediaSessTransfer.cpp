// The transfer sessions. What goes to the device waits in a queue (talkback, upload) or in pending
// controls (playback) for a tick that finds the device's connection; what comes from it goes to the
// application's callback as it arrives.
#include "media/MediaSessTransfer.h"

#include <algorithm>
#include <cstring>

#include "base/LogWriter.h"
#include "media/MediaConnect.h"
#include "service/ByteReader.h"
#include "service/CallbackSlot.h"
#include "service/LogAddress.h"
#include "zorvplay/ZorvPlay.h"

namespace {

// Kind 2 means data for talkback and the recording's head for playback; the two go to different
// callbacks, so the shared number does no harm.
constexpr int kKindHead = 1;
constexpr int kKindData = 2;
constexpr int kKindPlaybackHead = 2;
// The frame kinds are the player's, as for live video.
constexpr int kKindKey = ZORVPLAY_FRAME_KEY;
constexpr int kKindPredicted = ZORVPLAY_FRAME_PREDICTED;
constexpr int kKindAudio = ZORVPLAY_FRAME_AUDIO;
constexpr int kKindExtra = ZORVPLAY_FRAME_USER;
// The device refused the connection.
constexpr int kRefused = 11;

// Runs `step` on the slot-0 connection when there is one; false without one.
template <typename F>
bool WithConnect(CMediaSession& session, F step) {
  // The reference GetConnect gives is held over the step and returned after it. True says only
  // that a connection was there, not that the step sent anything: the talkback steps may return
  // early.
  CMediaConnect* connection = session.GetConnect();
  if (connection == nullptr) return false;
  step(connection);
  connection->DelRef();
  return true;
}

// A name for a fixed 260-byte field: one that does not fit is refused rather than cut.
int KeepName(std::mutex& lock, std::string& field, const char* name, std::size_t chars) {
  // Null counts as the empty name. A name of exactly `chars` characters still fits, and a refused
  // one leaves the earlier name in place.
  const std::string value = name != nullptr ? name : "";
  if (value.size() > chars) return 1;
  std::lock_guard guard(lock);
  field = value;
  return 0;
}

// A record the callback reads as a whole: one the parser gave short is padded with zeros.
template <typename Record>
Record WholeRecord(const BYTE* data, int length) {
  // A record longer than the structure is cut at its size, and null data or a length of 0 or less
  // gives all zeros.
  Record record{};
  if (data != nullptr && length > 0) std::memcpy(&record, data, std::min<std::size_t>(length, sizeof record));
  return record;
}

}  // namespace

// ---- Talkback ------------------------------------------------------------------------------------

CMediaSessTalkback::~CMediaSessTalkback() {
  // The tick works on the queue too, so the session stops before the queue is freed.
  StopIO();
  std::lock_guard lock(queueLock_);
  FreeQueueLocked();
}

void CMediaSessTalkback::FreeQueueLocked() {
  // The caller holds queueLock_. The entries are plain descriptors of pool buffers: clearing the
  // queue alone would not give the buffers back.
  for (NetIOBuffer& buffer : voice_) TARNEL_FreeNetIOBuffer(&buffer);
  voice_.clear();
}

std::size_t CMediaSessTalkback::QueuedCount() {
  std::lock_guard lock(queueLock_);
  return voice_.size();
}

// Null data or a length of 0 or less clears the head, and voice then waits as long as none has
// been sent. A head changed after one has gone out is not sent until OnStartSess clears headSent_.
int CMediaSessTalkback::SetVoiceDataHead(const BYTE* data, int length) {
  // The connection's form is not known yet: the head must fit a frame of either.
  if (length > kMaxHead) return 1;
  std::lock_guard lock(headLock_);
  if (data != nullptr && length > 0) {
    head_.assign(data, data + length);
  } else {
    head_.clear();
  }
  return 0;
}

int CMediaSessTalkback::AddVoiceDataBuf(const BYTE* data, int length) {
  // The send reads its time stamps from the record's head: a shorter record has none.
  if (data == nullptr || length < static_cast<int>(sizeof(MediaAudioData)) || length > TARNEL_BUFFER_SIZE) return 1;
  if (!IsAttached(0)) return 1;
  // Voice the connection cannot frame would never reach the device.
  CMediaConnect* connection = GetConnect();
  // The connection can go between the check above and this call. The limit is then 0, and since
  // every length that got this far is at least a record head's size, the voice is refused.
  const int fits = connection != nullptr ? connection->MaxSendMedia(MEDIA_DATA_AUDIO_DATA) : 0;
  if (connection != nullptr) connection->DelRef();
  if (length > fits) return 1;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
  if (length > buffer.capacity) {
    // Until it is queued the buffer belongs to this call, so a refusal has to give it back.
    TARNEL_FreeNetIOBuffer(&buffer);
    return 1;
  }
  std::memcpy(buffer.data, data, static_cast<std::size_t>(length));
  buffer.length = static_cast<std::uint16_t>(length);
  // Taken only after the copy, so the tick is not held up by it. From the push on, the queue owns
  // the buffer: OnTick frees it after the send, FreeQueueLocked when it is dropped. Past
  // kMaxWaiting the whole queue is dropped at once and the new record is left as its only entry.
  std::lock_guard lock(queueLock_);
  // A device that does not keep up loses the voice that waited longest, never the newest.
  if (voice_.size() > kMaxWaiting) FreeQueueLocked();
  voice_.push_back(buffer);
  return 0;
}

void CMediaSessTalkback::OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int) {
  switch (type) {
    case MEDIA_DATA_AUDIO_HEAD: NotifyData(data, length, kKindHead, 0, 0); break;
    case MEDIA_DATA_AUDIO_DATA: NotifyData(data, length, kKindData, timeLow, timeHigh); break;
    case MEDIA_DATA_TALK_ENDED: NotifyFinished(); break;
    default: break;
  }
}

void CMediaSessTalkback::OnStartSess() {
  {
    std::lock_guard lock(queueLock_);
    // Voice left from an earlier run is not carried into the new one, and clearing headSent_ makes
    // the head go out first again.
    FreeQueueLocked();
  }
  headSent_ = 0;
}

void CMediaSessTalkback::OnTick() {
  // A tick does one or the other: the head goes on one tick and voice on a later one at the
  // earliest.
  if (headSent_.load() == 0) {
    // Without a head nothing is marked sent, so no voice ever goes out before one.
    WithConnect(*this, [this](CMediaConnect* c) {
      std::lock_guard lock(headLock_);
      if (head_.empty()) return;
      c->SendMedia(MEDIA_DATA_AUDIO_HEAD, head_.data(), static_cast<int>(head_.size()), 0, 0);
      headSent_ = 1;
    });
  } else {
    WithConnect(*this, [this](CMediaConnect* c) {
      std::lock_guard lock(queueLock_);
      // Voice goes out in batches: nothing is sent until more than kSendAbove records wait, nor
      // while the connection still has kMaxPendingSends or more sends outstanding. Otherwise the
      // whole queue goes in this tick.
      if (voice_.size() <= kSendAbove || c->GetSendIOCount() >= kMaxPendingSends) return;
      for (NetIOBuffer& buffer : voice_) {
        // The record's head holds the time as two little-endian 32-bit words, the low one at bytes
        // 4 to 7 and the high one at 8 to 11. Bytes 10 27 00 00 at offset 4 read as 10000.
        // AddVoiceDataBuf's minimum length keeps this read inside the record.
        ByteReader times(buffer.data + 4, 8);
        const DWORD timeLow = times.Le32();
        const DWORD timeHigh = times.Le32();
        c->SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(buffer.data), buffer.length, timeLow,
                     timeHigh);
        // Freed one by one, then cleared under the same lock, so FreeQueueLocked cannot meet a
        // buffer that has already gone back.
        TARNEL_FreeNetIOBuffer(&buffer);
      }
      voice_.clear();
    });
  }
  HeartbeatTick(1);
}

// ---- Playback ------------------------------------------------------------------------------------

CMediaSessPlayback::CMediaSessPlayback() { AddCallbackLock(&callback_.lock); }

// Stops while this class is still whole: once the base's destructor runs, a virtual call no longer
// reaches this OnStopSess, which tells the device that playback is over.
CMediaSessPlayback::~CMediaSessPlayback() { StopIO(); }

int CMediaSessPlayback::SetDataCallBack(void* user, PlaybackDataCB fn) {
  SetMemberCallback(callback_, user, fn);
  return 0;
}

int CMediaSessPlayback::SetFileName(const char* name) { return KeepName(nameLock_, fileName_, name, kFileNameChars); }

std::string CMediaSessPlayback::GetFileName() {
  std::lock_guard lock(nameLock_);
  return fileName_;
}

int CMediaSessPlayback::Request(PendingControl& control, DWORD value) {
  // The value is stored before the flag, so a tick that sees the flag finds it. There is one place
  // per control: two requests before a tick, 1 and then 0, send only the 0.
  control.value = value;
  control.pending = 1;
  return 0;
}

void CMediaSessPlayback::NotifyRefused() { NotifyStatus(ZORV_MEDIA_NOTICE, kRefused); }

void CMediaSessPlayback::Deliver(int extra, const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh) {
  // Only video frames are adjusted; heads, audio and other frames go on untouched.
  if (kind == kKindKey || kind == kKindPredicted) SkipAccessUnitDelimiter(data, length);
  CallMemberCallback(callback_, extra, data, length, kind, timeLow, timeHigh);
}

void CMediaSessPlayback::OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh,
                                     int extra) {
  switch (type) {
    // A JT/T 808 terminal's playback video comes as live frames.
    case MEDIA_DATA_VIDEO_KEY:
    case MEDIA_DATA_PLAYBACK_KEY: Deliver(extra, data, length, kKindKey, timeLow, timeHigh); break;
    case MEDIA_DATA_VIDEO_PREDICTED:
    case MEDIA_DATA_PLAYBACK_PREDICTED: Deliver(extra, data, length, kKindPredicted, timeLow, timeHigh); break;
    case MEDIA_DATA_PLAYBACK_AUDIO: Deliver(extra, data, length, kKindAudio, timeLow, timeHigh); break;
    case MEDIA_DATA_PLAYBACK_OTHER: Deliver(extra, data, length, kKindExtra, timeLow, timeHigh); break;
    case MEDIA_DATA_PLAYBACK_HEAD: {
      // The callback gets two heads from one record: first the recording's own bytes as kind 2,
      // then a stream head built from them as kind 1, with the same times and `extra`.
      Deliver(extra, data, length, kKindPlaybackHead, timeLow, timeHigh);
      // The player's stream head, from the recording's: fields a short head lacks stay 0.
      MediaStreamHead head{};
      const MediaPlaybackHead played = WholeRecord<MediaPlaybackHead>(data, length);
      head.magic = kMediaStreamHeadMagic;
      head.scramble = played.scramble;
      head.codec = played.codec;
      head.values[0] = played.streamValue;
      head.values[1] = played.audioChannels;
      head.values[2] = played.sampleRate;
      head.values[3] = played.bitsPerSample;
      head.streamByte = played.streamByte;
      Deliver(extra, reinterpret_cast<const BYTE*>(&head), sizeof head, kKindHead, timeLow, timeHigh);
      break;
    }
    case MEDIA_DATA_PLAYBACK_FINISHED: NotifyFinished(); break;
    default: break;
  }
}

void CMediaSessPlayback::OnStartSess() {
  // Controls still waiting from before the start are dropped. Their values can stay, since OnTick
  // reads one only while its flag is up.
  pause_.pending = 0;
  keyFrames_.pending = 0;
  playTime_.pending = 0;
}

void CMediaSessPlayback::OnTick() {
  // The order here is the order of sending, whatever order the application asked in: pause, key
  // frames, play time.
  const std::pair<PendingControl*, int> controls[] = {
      {&pause_, kCtrlPause}, {&keyFrames_, kCtrlKeyFrames}, {&playTime_, kCtrlPlayTime}};
  for (const auto& entry : controls) {
    PendingControl* control = entry.first;
    const int command = entry.second;
    // A control stays pending while there is no connection to take it.
    if (control->pending.load() != 0 &&
        WithConnect(*this, [&](CMediaConnect* c) { c->PlaybackCtrl(command, control->value.load()); }))
      control->pending = 0;
  }
  HeartbeatTick(1);
}

void CMediaSessPlayback::OnStopSess() {
  LogWriter* log = Log();
  const std::uintptr_t self = LogAddress(this);
  log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::OnStopSess Begin", self);
  // May be null when the connection has already gone; the stop then only writes its log lines.
  CMediaConnect* connection = GetConnect();
  log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::OnStopSess GetConnect(" LOG_ADDR ")", self, LogAddress(connection));
  if (connection != nullptr) {
    connection->SendVodFinish();
    log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::OnStopSess SendVodFinish(" LOG_ADDR ")", self,
                  LogAddress(connection));
    // Last use of the connection: without this reference the reaper may delete it.
    connection->DelRef();
  }
  log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::OnStopSess End", self);
}

// ---- Downloads -----------------------------------------------------------------------------------

CMediaSessFileDown::CMediaSessFileDown() { AddCallbackLock(&callback_.lock); }

CMediaSessFileDown::~CMediaSessFileDown() { StopIO(); }

int CMediaSessFileDown::SetDataCallBack(void* user, FileDataCB fn) {
  SetMemberCallback(callback_, user, fn);
  return 0;
}

// The offset comes as the record's time-low word.
void CMediaSessFileDown::OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD, int) {
  if (type != MEDIA_DATA_FILE) return;
  // A file record without bytes marks the end of the file and is not passed to the data callback.
  if (length > 0) {
    CallMemberCallback(callback_, data, length, timeLow);
  } else {
    NotifyFinished();
  }
}

void CMediaSessFileDown::OnTick() {
  // Nothing waits to be sent in a download, so its tick only keeps the connection alive.
  WithConnect(*this, [](CMediaConnect* c) { c->SendKeepAlive(); });
}

int CMediaSessRecDown::SetFileName(const char* name) { return KeepName(nameLock_, fileName_, name, kFileNameChars); }

std::string CMediaSessRecDown::GetFileName() {
  std::lock_guard lock(nameLock_);
  return fileName_;
}

void CMediaSessRecDown::SetFileInfo(DWORD value1, DWORD value2) {
  fileInfo_[0] = value1;
  fileInfo_[1] = value2;
}

void CMediaSessRecDown::NotifyRefused() { NotifyStatus(ZORV_MEDIA_NOTICE, kRefused); }

// ---- Upload --------------------------------------------------------------------------------------

CMediaSessFileUpload::~CMediaSessFileUpload() { StopIO(); }

int CMediaSessFileUpload::Start() {
  {
    std::lock_guard lock(queueLock_);
    // Emptied before the session starts, so nothing left from an earlier upload reaches the new
    // one. It also means that buffers must be added after Start: those added before it are lost.
    queue_.clear();
    endMark_ = 0;
  }
  return StartIO();
}

std::size_t CMediaSessFileUpload::QueuedCount() {
  std::lock_guard lock(queueLock_);
  return queue_.size();
}

int CMediaSessFileUpload::AddUploadBuf(const BYTE* data, int length, DWORD value) {
  // Null data is allowed only with length 0, which is the end mark.
  if (length < 0 || length > kMaxBuffer || (length > 0 && data == nullptr)) return 1;
  std::lock_guard lock(queueLock_);
  // Tested before the queue's limit, so the end can be marked even when the queue is full. A
  // second mark is accepted with 0 but not queued.
  if (length == 0) {
    if (endMark_ == 0) {
      endMark_ = 1;
      queue_.push_back({{}, 0, value});
    }
    return 0;
  }
  // A full queue refuses the new piece instead of dropping old ones as talkback does, since a file
  // cannot lose any. The caller keeps the piece and offers it again.
  if (queue_.size() >= kMaxQueued) return 1;
  queue_.push_back({std::vector<BYTE>(data, data + length), static_cast<std::uint16_t>(length), value});
  return 0;
}

// A non-zero length says the device is done; otherwise the time-low word is its result code.
void CMediaSessFileUpload::OnMediaData(int type, const BYTE*, int length, DWORD timeLow, DWORD, int) {
  if (type != MEDIA_DATA_UPLOAD_RESULT) return;
  if (length != 0) {
    NotifyFinished();
  } else {
    NotifyNoticeDone(static_cast<int>(timeLow));
  }
}

void CMediaSessFileUpload::OnTick() {
  WithConnect(*this, [this](CMediaConnect* c) {
    std::lock_guard lock(queueLock_);
    // The count is read again before each send, so a tick sends until the connection's backlog
    // passes kMaxPendingSends and leaves the rest, in order, for the next. The lock is held
    // throughout, so that the front entry stays in place until it is popped.
    while (!queue_.empty() && c->GetSendIOCount() <= kMaxPendingSends) {
      const Entry& entry = queue_.front();
      // The end mark goes the same way, as an entry of length 0 behind the last piece.
      c->SendFileData(entry.data.data(), entry.length, entry.value);
      queue_.pop_front();
    }
  });
}

// ---- Search --------------------------------------------------------------------------------------

CMediaSessSearchFile::CMediaSessSearchFile() { AddCallbackLock(&callback_.lock); }

CMediaSessSearchFile::~CMediaSessSearchFile() { StopIO(); }

int CMediaSessSearchFile::SetDataCallBack(void* user, SearchRecordCB fn) {
  SetMemberCallback(callback_, user, fn);
  return 0;
}

void CMediaSessSearchFile::OnMediaData(int type, const BYTE* data, int length, DWORD, DWORD, int) {
  if (type != MEDIA_DATA_SEARCH_RECORD) return;
  // A record without bytes says the search is over.
  if (length > 0) {
    const MediaSearchRecord record = WholeRecord<MediaSearchRecord>(data, length);
    // The record lives on this stack, so the pointer is good only during the callback; an
    // application that keeps it has to copy.
    CallMemberCallback(callback_, &record);
  } else {
    NotifyFinished();
  }
}

void CMediaSessSearchFile::OnTick() {
  WithConnect(*this, [](CMediaConnect* c) { c->SendKeepAlive(); });
}

// ---- Transparent query ---------------------------------------------------------------------------

CMediaSessTranQuery::~CMediaSessTranQuery() { StopIO(); }

int CMediaSessTranQuery::SetDataCallBack(void* user, TranQueryDataCB fn) {
  std::lock_guard lock(callbackLock_);
  user_ = user;
  fn_ = fn;
  return 0;
}

void CMediaSessTranQuery::OnMediaData(int type, const BYTE* data, int length, DWORD, DWORD, int extra) {
  if (type != MEDIA_DATA_TRANSPARENT) return;
  // A record that begins with kEndProbe zero bytes ends the query; a shorter one is tested over
  // the bytes it has. With null data or length 0 the range is empty, for which all_of is true, so
  // that counts as the end too. The clamp also turns a negative length into 0.
  const int probe = data != nullptr ? std::clamp(length, 0, kEndProbe) : 0;
  if (std::all_of(data, data + probe, [](BYTE b) { return b == 0; })) {
    NotifyFinished();
    return;
  }
  void* user;
  TranQueryDataCB fn;
  {
    // The pair is copied under the lock and called outside it, so a callback that registers
    // another does not wait for itself. One replaced just now may still get this one record.
    std::lock_guard lock(callbackLock_);
    user = user_;
    fn = fn_;
  }
  if (fn == nullptr) return;
  AppCallbackScope scope;
  fn(data, length, extra, user);
}

void CMediaSessTranQuery::OnTick() {
  WithConnect(*this, [](CMediaConnect* c) { c->SendKeepAlive(); });
}

// ---- Alarm channel -------------------------------------------------------------------------------

CMediaSessAlarmChannel::CMediaSessAlarmChannel() { AddCallbackLock(&callback_.lock); }

CMediaSessAlarmChannel::~CMediaSessAlarmChannel() { StopIO(); }

int CMediaSessAlarmChannel::Start() {
  if (IsStarted()) return 1;
  StartIO();
  return 0;
}

int CMediaSessAlarmChannel::SetDataCallBack(void* user, AlarmRecordCB fn) {
  SetMemberCallback(callback_, user, fn);
  return 0;
}

void CMediaSessAlarmChannel::OnMediaData(int type, const BYTE* data, int length, DWORD, DWORD, int) {
  if (type != MEDIA_DATA_ALARM) return;
  // There is no end mark on this channel: even an empty record reaches the callback, filled with
  // zeros.
  const DevAlarmRecord record = WholeRecord<DevAlarmRecord>(data, length);
  CallMemberCallback(callback_, &record);
}

void CMediaSessAlarmChannel::OnTick() {
  WithConnect(*this, [](CMediaConnect* c) { c->SendKeepAlive(); });
}
