// Rebuilds H.264 units from RTP packets (single NAL unit packets and FU-A fragments) for the
// devices that send their video that way. Parameter sets and SEI come out one by one as soon as
// they arrive; slices are gathered up to the packet with the marker bit and come out as one unit
// (start code before each NAL unit). Everything before the first SPS, and everything after a lost
// packet up to the next SPS and key frame, is dropped so that a decoder never starts on a half picture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class RtpH264Depacketizer {
 public:
  static constexpr std::size_t kCapacity = 512000;
  static constexpr std::size_t kRtpHead = 12;

  // What a packet with a whole RTP header carries besides its payload.
  struct PacketTime {
    std::uint32_t timestamp = 0;
    // Header bytes 4-7 and 8-11 read little-endian: the raw words some devices use as their time.
    std::uint32_t rawLow = 0;
    std::uint32_t rawHigh = 0;
  };

  explicit RtpH264Depacketizer(std::uint8_t payloadType = 96);

  // A unit (start code first) when this packet completes one, else nullptr. The unit stays valid up
  // to the next call. `time` is filled whenever the packet has a whole header.
  const std::uint8_t* Input(const std::uint8_t* packet, std::size_t n, std::size_t* unitLength, PacketTime* time);

  void Reset();

 private:
  bool Append(const std::uint8_t* payload, std::size_t n, bool fuA);

  std::uint8_t payloadType_;
  bool spsSeen_ = false;
  bool waitKey_ = true;
  bool paramSeen_ = false;
  // A FU-A unit was begun and not ended: only then may a fragment without the start bit follow.
  bool fuOpen_ = false;
  std::uint16_t lastSeq_ = 1234;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> single_;
};
