// The Unimv devices' media connections. The device opens with an RTSP-style ANNOUNCE whose URL names
// what the connection is for ("cif" live video of a channel, or "voice" talkback); the registration
// answers it with a token. For video the device announces again, and the parser asks for the two
// tracks (SETUP on interleave channels 0-1, then 2-3) and for PLAY; RTP packets then arrive behind
// the 4-byte interleave head: H.264 on channel 2 (single NAL units and FU-A), audio on channel 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"
#include "media/RequestBase.h"
#include "media/RtpH264Depacketizer.h"

class CDevMgr;

// Bounds of one RTSP-style message: a header block without its end after this many bytes, or a
// longer body, ends the connection.
inline constexpr std::size_t kUnimvMaxTextHead = 4096;
inline constexpr std::size_t kUnimvMaxTextBody = 65536;

class CMediaRegUnimv final : public CMediaRegBase {
 public:
  static constexpr std::size_t kMaxText = 31;  // CSeq, session and device texts
  static constexpr std::size_t kMaxUrl = 255;  // of the URL after "rtsp://"

  explicit CMediaRegUnimv(CMediaConnect* connection, CDevMgr* registry = nullptr);

  int DoRegister(const BYTE* bytes, int count, int* rest) override;

  const std::string& GetSessionText() const { return session_; }
  const std::string& GetToken() const { return token_; }
  bool IsVideo() const { return video_; }
  void SetSessionText(std::string session) { session_ = std::move(session); }
  void SetVideo(bool video) { video_ = video; }

 private:
  int RegisterVoice(const std::string& head, const std::string& cseq);
  int RegisterVideo(const std::string& mac, int channel, const std::string& cseq);
  bool MakeToken();
  void Answer(const std::string& cseq, const char* contentType, const std::string& body);

  CDevMgr& registry_;
  std::string session_;
  std::string token_;
  bool video_ = false;
};

class CMediaParseUnimv final : public CMediaParseBase {
 public:
  static constexpr std::size_t kHead = 4;
  static constexpr std::size_t kRtpHead = 12;
  static constexpr BYTE kPayloadH264 = 96;
  // Interleave channels: the first track (audio) and the second (video), each with its control channel.
  static constexpr int kChannelAudio = 0;
  static constexpr int kChannelVideo = 2;

  CMediaParseUnimv(CMediaParseOwner* connection, const CMediaRegUnimv* registration);

  int AnalyzeContent(const BYTE* bytes, int count) override;

  bool IsPlaying() const { return playing_; }

 private:
  enum RequestState : int { kSetupSent = 3, kPlaySent = 4 };

  // The message at the start of `text`: the bytes it takes, 0 while it is not whole, -1 when it is
  // too long to be one.
  int HandleTextMessage(const char* text, std::size_t count);
  void OnAnnounce(const std::string& head, const std::string& cseq);
  void OnResponse(const std::string& head);
  void SendSetup(int track, int channel);
  void SendPlay();
  void SendRequest(const std::string& text, RequestState state);
  std::string SessionText() const;
  void HandlePacket(int channel, const BYTE* packet, std::size_t n);
  void HandleUnit(const BYTE* unit, std::size_t n, DWORD timeLow, DWORD timeHigh);

  const CMediaRegUnimv* const registration_;
  std::string url_;
  std::map<std::uint16_t, RequestState> pending_;
  bool playing_ = false;
  bool secondTrack_ = false;
  std::uint16_t cseq_ = 0;
  RtpH264Depacketizer depacketizer_{kPayloadH264};
  DWORD keyFrameTime_[2] = {0, 0};
  DWORD frameTime_[2] = {0, 0};
};

MediaPair MakeUnimvPair(CMediaConnect& connection, CDevMgr* registry);

// The recognition row: "ANNOUNCE", once its header block (and body) is whole.
extern const MediaSniffRow kMediaRowUnimv;

// The Unimv devices' set-up handle: their media connections are opened from the device's side, so
// the video and talk requests only say whether the handle is ready, and nothing is sent.
class CRequestUnimv : public CRequestBase {
 public:
  explicit CRequestUnimv(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestBase(ZORV_PROTOCOL_TYPE_UNIMV, server, log) {}

  int GetSetupResult(std::intptr_t*, int*) override { return kOk; }
  int SendVideoRequire(const char*, std::int8_t, std::int8_t, std::int8_t, std::int8_t, const char*, WORD) override {
    return IsReady() ? kOk : kNotReady;
  }
  int SendVoiceRequire(const char*, std::int8_t, std::int8_t, std::int8_t, const char*, WORD) override {
    return IsReady() ? kOk : kNotReady;
  }
};
