// The HanV recorders' media connections: packets with an 8-byte head (command, total length with the
// head), all little-endian. The first packet (0x20001002) names the device and the channel; the
// connection is then tried for each kind of job in turn. Frames, voice, file data and the file's
// size follow; the library sends talk audio and a heartbeat.
#pragma once

#include <cstdint>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"
#include "media/RequestBase.h"

class CDevMgr;
class LogWriter;

class CMediaRegHanV : public CMediaRegBase {
 public:
  static constexpr DWORD kSnapshotCommand = 0x10002023;
  // The job the connection was bound to, in the order they are tried.
  enum Job : int { kNone = 0, kVideo, kAudio, kVoice, kSnapshot, kDownload };

  explicit CMediaRegHanV(CMediaConnect* connection, CDevMgr* registry = nullptr, LogWriter* log = nullptr);

  int DoRegister(const BYTE* bytes, int count, int* rest) override;

  DWORD GetDownloadOffset() const { return downloadOffset_; }
  bool HasCodecMark() const { return codecMark_ != 0; }
  int GetJob() const { return job_; }
  void SetDownloadOffset(DWORD offset) { downloadOffset_ = offset; }
  void SetCodecMark(bool mark) { codecMark_ = mark ? 1 : 0; }
  void SetJob(int job) { job_ = job; }

 private:
  int job_ = kNone;
  DWORD downloadOffset_ = 0;
  DWORD codecMark_ = 0;
  CDevMgr& registry_;
  LogWriter* const log_;
};

class CMediaParseHanV final : public CMediaParseBase {
 public:
  static constexpr std::size_t kMaxPacket = kMaxMediaMessage;
  static constexpr std::size_t kFilePiece = 4096;
  static constexpr DWORD kHeartbeatMs = 5000;

  CMediaParseHanV(CMediaParseOwner* connection, const CMediaRegHanV* registration);

  void StartParse() override;
  int AnalyzeContent(const BYTE* bytes, int count) override;
  void SendHeartbeat(int flag) override;
  void SendKeepAlive() override { SendHeartbeat(0); }
  void SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) override;
  int MaxSendMedia(int type) const override;

 private:
  void ParsePacket(DWORD command, const BYTE* payload, std::size_t n);
  void FileData(const BYTE* payload, std::size_t n);
  void Send(DWORD command, const BYTE* payload, std::size_t n);
  DWORD Codec() const;

  const CMediaRegHanV* const registration_;
  DWORD lastVideoTime_[2] = {0, 0};
  DWORD received_ = 0;
  DWORD total_ = 0;
  bool ended_ = false;
};

// The pair the row makes, for a registry of the caller's.
MediaPair MakeHanVPair(CMediaConnect& connection, CDevMgr* registry);

// The recognition row: the first packet (0x20001002), once whole.
extern const MediaSniffRow kMediaRowHanV;

// The HanV recorders' set-up handle: binary commands over the signalling connection. Only the file
// search waits for answers, which come as a first packet with the record count and then packets of
// 48-byte records.
class CRequestHanV : public CRequestBase {
 public:
  enum : DWORD {
    kVideoStart = 0x10002011,
    kVideoStop = 0x10002012,
    kTalkStart = 0x10002031,
    kTalkStop = 0x10002032,
    kSnapshot = 0x10002021,
    kSearch = 0x10003001,
    kDownload = 0x10004011,
    kPtz = 0x10005001,
    kControl = 0x10005022,
  };
  static constexpr int kAddressField = 64;
  static constexpr int kNameField = 40;
  static constexpr int kRecordSize = 48;
  static constexpr int kAnswerHead = 12;

  explicit CRequestHanV(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestBase(ZORV_PROTOCOL_TYPE_HANV, server, log) {}

  int GetSetupResult(std::intptr_t* value1, int* value2) override;
  int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                       std::int8_t value4, const char* address, WORD port) override;
  int SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                       const char* address, WORD port) override;
  int SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                       const char* address, WORD port) override;
  int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address, WORD port,
                       void* user, SetupSnapshotCB callback) override;
  int SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond, int channel,
                     int type, int subType, const char* address, WORD port, void* user,
                     SetupSearchCB callback) override;
  int SendDownloadFile(const char* key, const char* fileName, int value3, int value4, const char* address,
                       WORD port) override;
  int PtzControl(int channel, int command, int value3, int value4) override;
  int SendCtrl(int type, const char* text2, const char* text3) override;
  // Search answers; `extra` is the answer's command as the parser hands it.
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;

  // The PTZ code and parameter of a command.
  static void PtzCode(int command, int value, int secondValue, BYTE* code, BYTE* parameter);
  // The records of a search answer packet (after its 12-byte head) to the callback: as many of
  // `count` as the bytes hold; how many were decoded.
  static int DecodeSearchRecords(const BYTE* records, std::size_t length, std::uint32_t count, void* user,
                                 SetupSearchCB callback);

 private:
  // 0 sent, 6 not sent; with `search` the answer stays pending after the send (modes 2 and 3).
  int SendCommand(DWORD command, const BYTE* payload, int length, bool search);

  // Under replyLock_.
  void* user_ = nullptr;
  SetupSearchCB callback_ = nullptr;
  std::uint32_t expected_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t packets_ = 0;
};
