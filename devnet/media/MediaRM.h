// The RM recorders' media connections. Each connection carries one job, named by its registration
// frame (the RM text framing): live video with its audio, live audio or talk, a download or a
// snapshot. Live media then comes as tagged chunks ("?0dcH264"/"?1dcH264" video with a 24-byte head,
// "NNwb" audio with an 8-byte head); file data comes raw, counted against the announced size. Talk
// for the device goes out as "03wb" chunks, two voice frames to a chunk.
#pragma once

#include <array>
#include <memory>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"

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
  CRMParseDown(CMediaParseRM& owner, DWORD offset, DWORD total)
      : CRMParseBase(owner), offset_(offset), total_(total) {}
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
