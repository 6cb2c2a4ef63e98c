// devsim's media side: what a terminal sends on the media connection that a real-time request
// (0x9101) asks for. The packets are the JT/T 1078 media head in the two layouts these terminals
// use, written here from the public standard and the layouts' tables, sharing no code with the
// library: the video of an H.264 file cut into packet groups, G.711 A-law voice frames, and the
// faults a test asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace devsim {

using Bytes = std::vector<std::uint8_t>;

// One access unit of the file, each NAL unit behind a 4-byte start code (the receivers look for the
// unit's type right after it).
struct VideoFrame {
  Bytes bytes;
  std::vector<std::size_t> nals;  // where each NAL unit's start code begins
  bool key = false;               // holds an IDR slice
};

// Reads an H.264 byte stream into its access units; false with the reason when it holds none.
bool LoadH264(const std::string& path, std::vector<VideoFrame>* frames, std::string* why);
// Raw G.711 A-law bytes, or with "tone" a 440 Hz tone of `seconds` encoded here.
bool LoadAudio(const std::string& source, int seconds, Bytes* alaw, std::string* why);
// G.711 A-law of one 16-bit linear sample.
std::uint8_t ALawOf(std::int16_t sample);
// The linear samples of the tone.
std::int16_t ToneSample(std::size_t index);

enum class Fault { None, Endless, Truncate, Disorder, Version1, Reset };
bool ParseFault(const std::string& name, Fault* fault);

struct MediaOptions {
  const std::vector<VideoFrame>* video = nullptr;  // null or empty: no video
  const Bytes* audio = nullptr;                    // null or empty: no voice
  int layout = 0;        // 0 big-endian, 1 little-endian
  bool perNal = false;   // one NAL unit per packet group instead of one frame
  int fps = 25;
  bool realtime = true;  // frames at their stamps' times; false: as fast as the socket takes them
  int loops = 1;         // passes over the file; 0: until the connection ends
  int writeBytes = 0;    // > 0: writes of exactly this many bytes (the last may be shorter)
  bool randomWrites = false;
  std::uint64_t seed = 0;
  Fault fault = Fault::None;
  int faultAfter = 10;   // packet groups (video groups and voice frames) sent whole before the fault
  std::string heardFile;  // non-empty: the voice bodies the platform sent are appended there as they come
};

// The fields of one packet's head.
struct MediaHead {
  int version = 2;
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint8_t channel = 0;
  std::uint8_t dataType = 0;  // 0 I, 1 P, 2 B, 3 audio, 4 transparent
  std::uint8_t mark = 0;      // 0 whole, 1 first, 3 middle, 2 last
  std::uint64_t stampMs = 0;
  std::uint16_t keyInterval = 0;
  std::uint16_t frameInterval = 0;
};
// Appends one packet in the layout.
void AppendPacket(Bytes* out, int layout, const std::string& sim, const MediaHead& head, const std::uint8_t* body,
                  std::size_t length);

constexpr std::size_t kMaxBody = 950;
constexpr std::uint8_t kPayloadH264 = 98;
constexpr std::uint8_t kPayloadG711A = 6;
constexpr std::size_t kVoiceFrame = 160;

// One media connection of a terminal: a non-blocking socket that the terminal's loop watches. It
// makes its packets as they fall due and writes them in the pieces asked for.
class MediaStream {
 public:
  enum class End { Open, Done9102, Platform, Fault, Terminal };

  // `channelByte` as the request gave it: logical channel in the low 5 bits, media type in the top 3.
  MediaStream(const MediaOptions& o, std::string sim, std::uint8_t channelByte, std::int64_t nowNs);
  ~MediaStream();
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  // Starts the connect; false with errno when the socket cannot be made.
  bool Connect(std::uint32_t addressHostOrder, std::uint16_t port);
  int fd() const { return fd_; }
  std::uint8_t channelByte() const { return channelByte_; }
  int logicalChannel() const { return channelByte_ & 0x1F; }
  // The epoll events the stream waits for now.
  std::uint32_t Events() const;

  // Socket events and the periodic pass; both may end the stream.
  void OnEvent(std::uint32_t events, std::int64_t nowNs);
  void Pump(std::int64_t nowNs);
  void Close(End why);
  End end() const { return end_; }
  // Everything the options asked for has been made (a playback's closing empty packet included).
  bool complete() const { return complete_; }

  // The stream's line for the terminal's output.
  std::string Summary(int port) const;
  std::uint64_t bytesSent() const { return bytesSent_; }
  std::uint64_t packets() const { return packets_; }
  std::uint64_t bytesRead() const { return bytesRead_; }
  // The bodies of the audio packets the platform sent (talk), in order.
  const Bytes& heard() const { return heard_; }

 private:
  bool Generate(std::int64_t nowNs);  // appends the next due item; false when none is due
  void AppendVideoGroup(const VideoFrame& f, std::size_t from, std::size_t to, std::uint64_t stamp, bool disorder);
  void AppendVoice(std::uint64_t stamp);
  void AppendEndless();
  // Takes the whole packets out of received_, keeping the audio bodies.
  void TakeHeard();
  std::size_t NextWrite();
  bool Flush();
  std::uint64_t VideoStamp(std::uint64_t index) const;
  MediaHead Head(std::uint8_t payloadType, std::uint8_t dataType, std::uint8_t mark, std::uint64_t stamp);

  const MediaOptions& o_;
  const std::string sim_;
  const std::uint8_t channelByte_;
  const bool wantVideo_;
  int fd_ = -1;
  bool connected_ = false;
  End end_ = End::Open;
  std::int64_t startNs_;
  std::uint64_t startMs_;
  std::mt19937_64 random_;

  Bytes pending_;
  std::size_t sent_ = 0;  // of pending_
  bool closeAfterFlush_ = false;
  bool resetAfterFlush_ = false;

  std::uint16_t sequence_ = 0;
  std::uint64_t videoIndex_ = 0;  // frames made, across passes
  std::size_t nalIndex_ = 0;      // the next NAL unit of the current frame, grouping by NAL unit
  std::uint64_t voiceIndex_ = 0;
  std::uint64_t lastKeyStamp_ = 0;
  std::uint64_t lastVideoStamp_ = 0;
  bool anyVideo_ = false;
  std::uint16_t keyInterval_ = 0;  // of the frame being sent
  std::uint16_t frameInterval_ = 0;
  std::uint64_t lastVoiceStamp_ = 0;
  bool anyVoice_ = false;
  std::uint64_t wholeGroups_ = 0;  // items sent before the fault
  bool faultDone_ = false;
  bool endless_ = false;
  bool endlessStarted_ = false;
  int versionOnce_ = 0;  // the next packet's version, when not 2
  bool complete_ = false;
  bool playbackEnded_ = false;

  std::uint64_t bytesSent_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t videoFrames_ = 0;
  std::uint64_t voiceFrames_ = 0;
  std::uint64_t bytesRead_ = 0;
  Bytes received_;  // what the platform sent, not yet a whole packet
  Bytes heard_;
};

}  // namespace devsim
