// The RM recorders' media connections. Each connection carries one job, named by its registration
// frame (the RM text framing): live video with its audio, live audio or talk, a download or a
// snapshot. Live media then comes as tagged chunks ("?0dcH264"/"?1dcH264" video with a 24-byte head,
// "NNwb" audio with an 8-byte head); file data comes raw, counted against the announced size. Talk
// for the device goes out as "03wb" chunks, two voice frames to a chunk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"
#include "media/RequestBase.h"

class CDevMgr;
class LogWriter;

class CMediaRegRM : public CMediaRegBase {
 public:
  enum Kind : int { kNone = 0, kLive = 1, kAudio = 2, kFile = 3 };

  explicit CMediaRegRM(CMediaConnect* connection, CDevMgr* registry = nullptr, LogWriter* log = nullptr);

  int DoRegister(const BYTE* bytes, int count, int* rest) override;

  int GetKind() const { return kind_; }
  DWORD GetTotalSize() const { return total_; }
  DWORD GetStartOffset() const { return offset_; }
  // What a registration found, for a parser that is given one directly.
  void SetJob(int kind, DWORD total, DWORD offset) {
    kind_ = kind;
    total_ = total;
    offset_ = offset;
  }

 private:
  int kind_ = kNone;
  DWORD total_ = 0;
  DWORD offset_ = 0;
  CDevMgr& registry_;
  LogWriter* const log_;
};

class CMediaParseRM;

class CRMParseBase {
 public:
  explicit CRMParseBase(CMediaParseRM& owner) : owner_(owner) {}
  virtual ~CRMParseBase() = default;
  // Bytes consumed, or CMediaParseBase::kRejected.
  virtual int Parse(const BYTE* bytes, int count) = 0;

 protected:
  CMediaParseRM& owner_;
};

class CRMParseAV final : public CRMParseBase {
 public:
  // The most one chunk (head, skipped bytes and data) may hold.
  static constexpr std::size_t kMaxChunk = CMediaParseBase::kMaxMediaMessage;

  CRMParseAV(CMediaParseRM& owner, bool audioMode) : CRMParseBase(owner), audioMode_(audioMode) {}
  int Parse(const BYTE* bytes, int count) override;

 private:
  const bool audioMode_;
  DWORD lastVideoTime_[2] = {0, 0};
};

class CRMParseDown final : public CRMParseBase {
 public:
  CRMParseDown(CMediaParseRM& owner, DWORD offset, DWORD total) : CRMParseBase(owner), offset_(offset), total_(total) {}
  int Parse(const BYTE* bytes, int count) override;

 private:
  DWORD offset_;
  const DWORD total_;
  bool ended_ = false;
};

class CMediaParseRM final : public CMediaParseBase {
 public:
  static constexpr std::size_t kTalkCapacity = 1024;

  CMediaParseRM(CMediaParseOwner* connection, const CMediaRegRM* registration);
  ~CMediaParseRM() override;

  void StartParse() override;
  int AnalyzeContent(const BYTE* bytes, int count) override;
  void SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) override;

 private:
  friend class CRMParseAV;
  friend class CRMParseDown;

  const CMediaRegRM* const registration_;
  std::unique_ptr<CRMParseBase> sub_;
  std::array<BYTE, kTalkCapacity> talk_{};
  std::size_t talkCount_ = 0;
};

// The pair the row makes, for a registry of the caller's.
MediaPair MakeRMPair(CMediaConnect& connection, CDevMgr* registry);

// The recognition row: "99dc", once its first frame is whole.
extern const MediaSniffRow kMediaRowRM;

// ---- Commands to an RM recorder ----

// The comma-text commands of RM recorders. Every command is keyed by its number and the time it went
// out, which is what the recorder's answer echoes. The file search's answers come as columns of
// fields and go to the application record by record; one with its more-answers flag set keeps the
// command open.
class CRequestRM : public CRequestString {
 public:
  static constexpr int kResultIndex = 19;
  static constexpr int kFieldTextMax = 259;
  static constexpr int kIntervalTextMax = 63;  // SetPositionInterval
  enum : int {
    kCmdInterval = 31,
    kCmdSnapshot = 36,
    kCmdVideo = 39,
    kCmdSearch = 110,
    kCmdDownload = 114,
    kCmdVoice = 130,
    kCmdAudio = 131,
    kCmdPtz = 140,
    kCmdCtrlSix = 150,
    kCmdCtrl = 151,
  };
  // The answer's fields of the file search.
  enum : int { kSearchOk = 22, kSearchMore = 26, kSearchCount = 27, kSearchColumns = 28 };

  explicit CRequestRM(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestString(ZORV_PROTOCOL_TYPE_RM, kResultIndex, server, log) {}

  int GetSetupResult(std::intptr_t* value1, int* value2) override;
  int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start, std::int8_t value4,
                       const char* address, WORD port) override;
  int SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3, const char* address,
                       WORD port) override;
  int SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3, const char* address,
                       WORD port) override;
  int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address, WORD port,
                       void* user, SetupSnapshotCB callback) override;
  int SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond, int channel,
                     int type, int subType, const char* address, WORD port, void* user,
                     SetupSearchCB callback) override;
  int SendDownloadFile(const char* key, const char* fileName, int value3, int value4, const char* address,
                       WORD port) override;
  int SendPlayback(const char* key, const char* fileName, int channel, int startOffset, int endOffset, int flag,
                   const char* address, WORD port) override;
  int PtzControl(int channel, int command, int value3, int value4) override;
  int SendCtrl(int type, const char* text2, const char* text3) override;
  int SetPositionInterval(int value1, int value2, int value3, int value4) override;
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;
  int MakeCommand(CNetConnect& connection, BYTE* out, int capacity, int serial, int command, const char* fields,
                  int length, const SYSTEMTIME& time) override;
  // The stored answer's error field: exactly 8 hexadecimal characters, mapped; else 25.
  int GetResponseCode() override;

  // Channels 0 to 15 one bit each ("%04X" of it: 0 to 7 twice in one byte, 8 to 15 in the low byte),
  // 98 and -1 all of them; false for any other channel.
  static bool ChannelMask(int channel, unsigned* mask);
  static int MapErrorCode(DWORD code);
  // The file search's answer: the records its fields hold, each to `callback`; 0 when more answers
  // follow, else 1.
  static int DecodeSearch(const char* text, int length, const NetFieldList& fields, void* user, SetupSearchCB callback);

 private:
  // The slot's result: the field text (declined with 1 past `room` characters) sent under a time key.
  int SendFields(int command, const std::string& fields, int room = kFieldTextMax);

  void* searchUser_ = nullptr;  // under replyLock_
  SetupSearchCB searchCallback_ = nullptr;
};
