// The HanV recorders' media connections: packets with an 8-byte head (command, total length with the
// head), all little-endian. The first packet (0x20001002) names the device and the channel; the
// connection is then tried for each kind of job in turn. Frames, voice, file data and the file's
// size follow; the library sends talk audio and a heartbeat.
#pragma once

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"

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
