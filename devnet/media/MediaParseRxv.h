// The media parser of the Rxv recorders: long ("$$$$$$dc") and short ("@@") media frames, each
// command turned into a media record for the session, and the commands that sessions send back in
// the connection's form. Also the helpers that read the recorders' recording file names.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "media/MediaParseBase.h"

class LogWriter;

// ---- Recording file names (device paths, '/' or '\' separated) ----
// The name after the path when it begins with 'H', 'W', 'I' or 'R' and has '-' at position 9; else empty.
std::string_view RXV_NameYearPart(std::string_view path);
// The name after the path when it has '-' at position 9 and does not begin with 'R'; else empty.
std::string_view RXV_NameAfterPath(std::string_view path);
// 1 when the name marks an alarm recording (its flag position is not 'N'); 0 for a name that
// RXV_NameAfterPath does not take.
int RXV_IsAlarmFileName(std::string_view path);
int RXV_HexDigit(char c);
int RXV_HexByte(char high, char low);
// The byte written at positions 20 and 21 of the name; 0 when there is no such name.
int RXV_NameHexByte(std::string_view path);

// The descrambling mask of libzorvnet.ini (section CONFIG, key MediaScrambleMask, hexadecimal); 0
// when unset.
DWORD LibraryMediaScrambleMask();

class CMediaParseRxv : public CMediaParseBase {
 public:
  static constexpr WORD kFrameRequireIFrame = 0x6002;
  static constexpr WORD kFrameHeartbeat = 0x6003;
  static constexpr WORD kFrameRequireAudio = 0x6004;
  static constexpr WORD kFrameChangeStream = 0x6007;
  static constexpr WORD kFrameKeepAlive = 0x6104;
  static constexpr WORD kFrameClose = 0x6105;
  static constexpr WORD kFrameFileData = 0x6102;
  static constexpr WORD kFrameAudioHead = 0x6401;
  static constexpr WORD kFrameAudioData = 0x6402;
  static constexpr WORD kFrameHeartbeatTalk = 0x6403;
  static constexpr WORD kFrameAudioDataShort = 0x6411;
  static constexpr WORD kFramePlaybackCtrl = 0x6706;
  static constexpr WORD kFrameVodFinish = 0x6707;
  // A frame announcing more than this ends the connection.
  static constexpr std::size_t kMaxFrame = 4u << 20;
  static constexpr std::size_t kStreamHeadCopy = 284;
  static constexpr std::size_t kPlaybackHeadCopy = 120;
  static constexpr std::size_t kLongHead = 20;  // marker, length, command, sequence, second of day
  static constexpr std::size_t kLongTail = 4;
  static constexpr std::size_t kShortHead = 8;

  // `shortForm`: the connection speaks "@@" frames. `scrambleMask`: what descrambles the word a
  // scrambling device changed in its key frames.
  CMediaParseRxv(CMediaParseOwner* connection, bool shortForm, DWORD scrambleMask, LogWriter* log = nullptr);
  ~CMediaParseRxv() override = default;

  int AnalyzeContent(const BYTE* bytes, int count) override;

  void RequireIFrame() override;
  void RequireAudio() override;
  void ChangeStream(int stream) override;
  void SendHeartbeat(int flag) override;
  void SendKeepAlive() override;
  void SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) override;
  void SendFileData(const BYTE* data, int length, DWORD value) override;
  void PlaybackCtrl(int command, DWORD parameter) override;
  void SendVodFinish() override;
  void ProcClose() override;
  int MakeRealPlayRequest(NetIOBuffer* out, int channel, int stream, const char* guid) override;
  int MakeMediaRequest(NetIOBuffer* out, const char* guid) override;
  int MaxSendMedia(int type) const override;

  // A prepared frame, in pieces of at most one pool buffer each; 1 (a piece that finds no buffer
  // ends the send).
  virtual int SendBuffer(const BYTE* bytes, int count);
  virtual int SendIOBuffer(NetIOBuffer* buffer);

  bool IsShortForm() const { return shortForm_; }

 protected:
  void DispatchFrame(WORD command, WORD sequence, DWORD secondOfDay, const BYTE* payload, std::size_t length);
  // Bytes of a pool buffer that a wrapping form (the ciphered one) puts around each frame.
  void SetWrapSpare(int spare) { wrapSpare_ = spare; }

 private:
  int ParseLongFrames(const BYTE* bytes, int count);
  int ParseShortFrames(const BYTE* bytes, int count);
  void ParseLiveChunk(DWORD secondOfDay, const BYTE* d, std::size_t n);
  void ParseLiveFrame(WORD command, DWORD secondOfDay, const BYTE* d, std::size_t n);
  void ParseStreamHead(const BYTE* d, std::size_t n);
  void ParseRecSearch(const BYTE* d, std::size_t n);
  void ParseFileData(WORD sequence, const BYTE* d, std::size_t n);
  void ParsePlaybackHead(const BYTE* d, std::size_t n);
  void ParsePlaybackFrame(WORD command, const BYTE* d, std::size_t n);
  void ParseAlarm(const BYTE* d, std::size_t n);
  void ParseUploadResult(const BYTE* d, std::size_t n);
  // Delivers frame data, with the word after its start code descrambled when `scrambled`.
  void DeliverFrame(int type, const BYTE* data, std::size_t n, DWORD timeLow, DWORD timeHigh, int extra,
                    bool scrambled);
  void UpdateFrameStats(DWORD secondOfDay, DWORD timeLow, DWORD timeHigh);
  // Whether the payload holds `need` bytes; a shorter one is traced and dropped.
  bool Holds(WORD command, std::size_t n, std::size_t need) const;

  std::size_t PayloadOffset() const { return shortForm_ ? kShortHead : kLongHead; }
  std::size_t FrameOverhead() const { return shortForm_ ? kShortHead : kLongHead + kLongTail; }
  // Frames the payload already written at PayloadOffset() of `buffer`; its length, or 0 when it
  // does not fit (nothing is then to be sent).
  int BuildFrame(BYTE* buffer, int capacity, int payloadLength, WORD command);
  // One command in one pool buffer; `payload` may be null for none.
  void SendCommand(WORD command, const BYTE* payload = nullptr, int length = 0);

  const bool shortForm_;
  const DWORD scrambleMask_;
  int wrapSpare_ = 0;
  LogWriter* const log_;
  BYTE streamHead_[kStreamHeadCopy] = {};
  BYTE playbackHead_[kPlaybackHeadCopy] = {};
  // Second of day, time low, time high of the first and the last frame counted since the last
  // heartbeat: written on receipt, read by the heartbeat on another thread.
  std::atomic<DWORD> firstStats_[3] = {0, 0, 0};
  std::atomic<DWORD> lastStats_[3] = {0, 0, 0};
  std::atomic<WORD> fileSequence_{0};
  // The end of the file bytes delivered so far; a block may rewrite them but not begin past them.
  std::uint64_t fileEnd_ = 0;
  bool fileBegun_ = false;
  std::atomic<WORD> frameSequence_{0};
  std::vector<BYTE> scratch_;   // received: a frame being descrambled, a record being built
  std::vector<BYTE> fileSend_;  // file data being framed
};
