// The base of every media parser: it gathers a connection's received bytes into whole messages,
// hands the parser's records to the connection, and assembles H.264 NAL units into frames. The
// operations through which a session reaches its device are here too, empty until a vendor's parser
// fills them. And the base of the registrations, which read a connection's first message and bind
// it to its waiting session.
//
// Every parser states the most that one of its messages may hold. Bytes that stay unconsumed
// beyond that, a head that the parser rejects, or a NAL unit beyond its cap end the connection: a
// peer cannot make a parser hold memory without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compat/Platform.h"
#include "tarnel/Tarnel.h"
#include "zorvnet/MediaRecords.h"

class CMediaConnect;

// What a parser sees of its media connection.
class CMediaParseOwner {
 public:
  virtual ~CMediaParseOwner() = default;
  // A record for the connection's session.
  virtual void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) = 0;
  // 1: the pool has the buffer. 0: refused, and the buffer has been freed.
  virtual int SendIOBuffer(NetIOBuffer* buffer) = 0;
  // The device ended the transfer.
  virtual void NotifyFinished() = 0;
  // The parser cannot go on with these bytes: the connection closes and its session hears of the
  // loss. Called once per parser.
  virtual void OnParseFault() = 0;
};

class CMediaRegBase;

// Bytes that grow on demand and are never given back while their owner lives.
class CMediaBuffer {
 public:
  const BYTE* Data() const { return bytes_.data(); }
  std::size_t Count() const { return count_; }
  std::size_t Capacity() const { return bytes_.size(); }
  // Grows to `grown` (or to what the bytes need, when more) when they do not fit.
  void Append(const BYTE* data, std::size_t n, std::size_t grown);
  // Drops the first n bytes.
  void Consume(std::size_t n);
  void Clear() { count_ = 0; }

 private:
  std::vector<BYTE> bytes_;  // its size is the capacity
  std::size_t count_ = 0;
};

class CMediaParseBase {
 public:
  static constexpr std::size_t kMaxMediaMessage = 4u << 20;  // one media frame
  static constexpr std::size_t kMaxTextMessage = 64u << 10;  // one text message or head
  static constexpr std::size_t kMaxNalUnit = 4u << 20;
  static constexpr std::size_t kMaxKeyFrame = 4u << 20;
  static constexpr DWORD kDefaultHeartbeatMs = 3000;
  // AnalyzeContent's answer to a head it does not take.
  static constexpr int kRejected = -1;

  // `maxMessage`: the most that one message of this parser may hold.
  CMediaParseBase(CMediaParseOwner* connection, std::size_t maxMessage);
  virtual ~CMediaParseBase() = default;
  CMediaParseBase(const CMediaParseBase&) = delete;
  CMediaParseBase& operator=(const CMediaParseBase&) = delete;

  // Once, when the connection has registered.
  virtual void StartParse() {}
  // Parses as many whole messages as the bytes hold and delivers their records. Answers the bytes
  // consumed (what is left is offered again with the next bytes), or kRejected.
  virtual int AnalyzeContent(const BYTE* bytes, int count) = 0;
  // What sessions ask of the device; each does nothing unless the parser's device has it.
  virtual void RequireIFrame() {}
  virtual void RequireAudio() {}
  virtual void ChangeStream(int stream) {}
  virtual void SendHeartbeat(int flag) {}
  virtual void SendKeepAlive() {}
  // Type MEDIA_DATA_AUDIO_HEAD sends a MediaAudioHead, MEDIA_DATA_AUDIO_DATA a MediaAudioData (talk).
  virtual void SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) {}
  virtual void SendFileData(const BYTE* data, int length, DWORD value) {}
  // Command 1 plays from a time, 2 key frames only, 3 pauses.
  virtual void PlaybackCtrl(int command, DWORD parameter) {}
  virtual void SendVodFinish() {}
  virtual void ProcClose() {}
  // The request an out-going connection sends when it has connected; its length (0: none).
  virtual int MakeRealPlayRequest(NetIOBuffer* out, int channel, int stream, const char* guid) { return 0; }
  virtual int MakeMediaRequest(NetIOBuffer* out, const char* guid) { return 0; }
  // The longest record of `type` that SendMedia can put in one frame of this connection.
  virtual int MaxSendMedia(int type) const { return TARNEL_BUFFER_SIZE; }

  // The connection's received bytes, on the pool thread that delivers them.
  void InputData(const BYTE* bytes, int count);

  void SetRegistration(CMediaRegBase* registration) { registration_ = registration; }
  CMediaRegBase* GetRegistration() const { return registration_; }
  std::size_t PendingBytes() const { return received_.Count(); }
  bool Faulted() const { return faulted_; }

 protected:
  CMediaParseOwner* Connection() const { return connection_; }
  void Deliver(int type, const BYTE* data, std::size_t length, DWORD timeLow = 0, DWORD timeHigh = 0,
               int extra = 0);
  // Ends the connection (OnParseFault), once; nothing is parsed afterwards.
  void Fault();

  // Each at most once per parser.
  void SendStreamHead(DWORD codec);
  // A head the device sent itself: no placeholder goes out after it.
  void MarkStreamHeadSent() { streamHeadSent_ = true; }
  void SendAudioHead(WORD codec);
  // A MediaAudioData record; time 0/0 becomes the tick count x 1000.
  void SendAudioData(const BYTE* data, int length, DWORD timeLow, DWORD timeHigh);

  // The H.264 assembler, for parsers that receive a NAL unit (with its start code) in pieces:
  // AppendFrame adds a piece (false: the unit passed its cap and the connection is ending), and
  // AssembleH264 files the completed unit. Parameter sets, SEI and IDR slices gather into one key
  // frame that goes out when the next predicted frame or SPS begins; a predicted frame goes out by
  // itself. Answers 1 when it delivered a predicted frame.
  bool AppendFrame(const BYTE* bytes, int length, DWORD timeLow, DWORD timeHigh);
  int AssembleH264();
  // Whether a key frame went out.
  bool FlushKeyFrame();
  // Adds a parameter set, SEI or IDR unit to the key frame being gathered (which goes out first when
  // it would pass its cap); the key frame takes the unit's time.
  void AppendKeyFrame(const BYTE* unit, std::size_t n, DWORD timeLow, DWORD timeHigh);

  // Whether the heartbeat period has passed since the last heartbeat; when it has, the caller
  // sends one now and the period starts again.
  bool HeartbeatDue();

  DWORD heartbeatPeriod_ = kDefaultHeartbeatMs;

 private:
  CMediaRegBase* registration_ = nullptr;
  CMediaBuffer received_;
  CMediaParseOwner* const connection_;
  const std::size_t maxMessage_;
  bool faulted_ = false;
  bool streamHeadSent_ = false;
  bool audioHeadSent_ = false;
  std::uint32_t heartbeatTick_;
  std::vector<BYTE> audio_;  // one MediaAudioData record
  CMediaBuffer frame_;       // the NAL unit being assembled
  CMediaBuffer keyFrame_;
  DWORD frameTime_[2] = {0, 0};
  DWORD keyFrameTime_[2] = {0, 0};
};

// A registration: it reads the first message of a media connection in its device's form, finds the
// session waiting for it, answers the device where the protocol has an answer, and binds the
// connection to the session. It lives on with the connection, read by the parser.
class CMediaRegBase {
 public:
  explicit CMediaRegBase(CMediaConnect* connection) : connection_(connection) {}
  virtual ~CMediaRegBase() = default;
  CMediaRegBase(const CMediaRegBase&) = delete;
  CMediaRegBase& operator=(const CMediaRegBase&) = delete;

  // A first frame that exchanges keys before the registration: 1 answered (the next frame is
  // sniffed afresh), 0 close.
  virtual int DoCryptoSession(const BYTE* bytes, int count) { return 0; }
  // `bytes` begin with the registration message. 1 bound, 0 not (the connection closes). *rest:
  // how many bytes at their end are media for the parser.
  virtual int DoRegister(const BYTE* bytes, int count, int* rest) = 0;
  virtual int SendRegisterAck(int result, int code) { return 0; }
  // The connection is gone for good (the pool released it): what served only its traffic goes.
  virtual void OnConnectionReleased() {}

  CMediaConnect* GetConnection() const { return connection_; }

 protected:
  CMediaConnect* const connection_;
};
