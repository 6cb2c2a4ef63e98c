// The media parser of JT/T 808 terminals: packets with the JT/T 1078 media head in the layout found
// at recognition. Video NAL units are assembled into frames; audio goes to the session in the form
// its media type asks for; playback gets a head built from the session's file record. Talk audio and
// heartbeats go back to the terminal in the same packets.
#pragma once

#include <cstdint>

#include "media/MediaParseBase.h"

class CMediaRegJT808;
struct Jt1078MediaHead;
class LogWriter;

class CMediaParseJT808 : public CMediaParseBase {
 public:
  static constexpr std::size_t kTalkBufferSize = 3096;
  static constexpr DWORD kHeartbeatMs = 10000;
  // The longest packet: the longest head and a 16-bit body length.
  static constexpr std::size_t kMaxPacket = 26 + 0xFFFF;

  CMediaParseJT808(CMediaParseOwner* connection, CMediaRegJT808* registration, int layout,
                   LogWriter* log = nullptr);

  void StartParse() override;
  int AnalyzeContent(const BYTE* bytes, int count) override;
  void SendHeartbeat(int flag) override;
  void SendKeepAlive() override;
  void SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) override;

 private:
  void ParsePacket(const Jt1078MediaHead& head, const BYTE* body, int length);
  void GenVodHead(std::uint64_t time);
  // Builds a packet in a pool buffer and sends it; false when it was not sent.
  bool SendPacket(BYTE payloadType, BYTE dataType, BYTE channel, std::uint64_t time, const BYTE* payload,
                  int length);

  CMediaRegJT808* const registration_;
  LogWriter* const log_;
  std::uint16_t sequence_ = 0;
  BYTE talk_[kTalkBufferSize];
  std::size_t talkCount_ = 0;
  bool playbackHeadSent_ = false;
  bool firstFrame_ = true;
  const int layout_;
};
