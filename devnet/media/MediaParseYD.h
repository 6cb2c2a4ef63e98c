// The media parser of the YD recorders: after the registration their connection carries RTP packets
// behind an 8-byte interleave head ('$', channel, two bytes, 32-bit big-endian length). Video comes
// as whole H.264 NAL units with start codes (payload type 96), audio as payload types 97 and 8. The
// recorders may put an RTSP-style response among the packets; it is read past. A keep-alive packet
// goes to the recorder every 5 s.
#pragma once

#include <cstddef>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"
#include "media/RequestBase.h"

// The interleaved RTP stream with 8-byte heads; its packets go to HandlePacket.
class CMediaParseRtsp : public CMediaParseBase {
 public:
  static constexpr std::size_t kHead = 8;
  static constexpr std::size_t kRtpHead = 12;
  // A packet longer than this is no packet of a recorder: the connection ends.
  static constexpr std::size_t kMaxPacket = kMaxMediaMessage;
  // RTSP-style text: a head block this long without its end, or a longer body, ends the connection.
  static constexpr std::size_t kMaxTextHead = 4096;
  static constexpr std::size_t kMaxTextBody = 65536;

  explicit CMediaParseRtsp(CMediaParseOwner* connection);

 protected:
  // The bytes consumed; what is left waits for more.
  int HandleRTPPacket(const BYTE* bytes, int count);
  virtual void HandlePacket(const BYTE* packet, std::size_t n) = 0;

 private:
  // The RTSP-style message at the start of `text`: the bytes it takes, 0 while it is not whole, -1
  // when it is too long to be one.
  int SkipTextMessage(const char* text, std::size_t count);
};

class CMediaParseYD final : public CMediaParseRtsp {
 public:
  static constexpr DWORD kHeartbeatMs = 5000;
  // RTP payload types: H.264 (96), the recorder's audio (97), G.711 A-law (8) and the keep-alive (100).
  enum PayloadType : BYTE { kPayloadG711A = 8, kPayloadH264 = 96, kPayloadAudio = 97, kPayloadKeepAlive = 100 };

  explicit CMediaParseYD(CMediaParseOwner* connection);

  int AnalyzeContent(const BYTE* bytes, int count) override;
  void SendHeartbeat(int flag) override;
  // The 29-byte keep-alive: interleave head (channel 0, length 21), an RTP header of type 100 and "keepalive".
  void SendKeepAlivePacket();
  void SetParsing(bool on) { parsing_ = on; }

 protected:
  void HandlePacket(const BYTE* packet, std::size_t n) override;

 private:
  bool parsing_ = true;
};

class CDevMgr;
class CMediaRxvHost;

// The registration of a YD media connection: the YD head (command 3, a value, the stream selector,
// the device number, the text length) and its text, the session GUID. The recorder is answered
// with command 3 and 0 (bound) or 1 (not) in every case.
class CMediaRegYD final : public CMediaRegBase {
 public:
  static constexpr DWORD kCommandMedia = 3;
  static constexpr std::size_t kMaxGuid = 23;

  explicit CMediaRegYD(CMediaConnect* connection, CDevMgr* registry = nullptr, CMediaRxvHost* host = nullptr);
  int DoRegister(const BYTE* bytes, int count, int* rest) override;

 private:
  CDevMgr& registry_;
  CMediaRxvHost& host_;
};

// The recognition row: a whole YD head of command 3 and its text.
extern const MediaSniffRow kMediaRowYD;

MediaPair MakeYdPair(CMediaConnect& connection, CDevMgr* registry, CMediaRxvHost* host);

// The YD devices' set-up handle: only the video request, sent without waiting for an answer.
class CRequestYD : public CRequestBase {
 public:
  enum : DWORD { kVideoStart = 3, kVideoStop = 4 };
  static constexpr int kAddressField = 64;

  explicit CRequestYD(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestBase(ZORV_PROTOCOL_TYPE_YD, server, log) {}

  int GetSetupResult(std::intptr_t*, int*) override { return kOk; }
  int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                       std::int8_t value4, const char* address, WORD port) override;
};
