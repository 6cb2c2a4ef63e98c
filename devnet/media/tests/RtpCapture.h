// Real H.264 RTP packets for tests: a clip made by libx264 with slices small enough for single NAL
// unit packets, the commands of two independent packetisers (ffmpeg's RTP muxer in single NAL mode,
// GStreamer's rtph264pay with FU-A), and the packets such a sender sends to a loopback UDP socket of
// the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/RunProgram.h"

namespace rtpcapture {

using Bytes = std::vector<std::uint8_t>;
using Command = std::vector<std::string>;

// 30 frames, a key frame every tenth, no slice above 1200 bytes.
inline bool MakeSlicedClip(const std::string& path) {
  return testsupport::RunProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=25", "-frames:v", "30", "-c:v", "libx264", "-g", "10",
                                  "-x264-params", "slice-max-size=1200", "-f", "h264", path}) == 0;
}

// Sender commands; an argument "PORT" or one ending in it stands for the port of the receiving socket.
inline Command FfmpegSingleNal(const std::string& clip) {
  return {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip, "-c", "copy", "-rtpflags", "h264_mode0", "-f", "rtp",
          "rtp://127.0.0.1:PORT"};
}
inline Command GstFuA(const std::string& clip) {
  return {"gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "h264parse", "!", "rtph264pay",
          "config-interval=-1", "mtu=1200", "!", "udpsink", "host=127.0.0.1", "port=PORT"};
}
inline bool HaveGst() {
  std::string out;
  return testsupport::RunProgram({"gst-launch-1.0", "--version"}, &out, &out) == 0;
}

// Runs the sender to its end against a loopback socket whose buffer holds the whole clip, then
// gives the packets in the order they arrived.
inline std::vector<Bytes> Capture(Command sender) {
  std::vector<Bytes> packets;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return packets;
  const int big = 16 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  std::string shown;
  for (std::string& arg : sender) {
    if (arg.size() >= 4 && arg.compare(arg.size() - 4, 4, "PORT") == 0)
      arg.replace(arg.size() - 4, 4, std::to_string(ntohs(a.sin_port)));
    shown += arg + ' ';
  }
  std::string output;
  EXPECT_EQ(testsupport::RunProgram(sender, &output, &output), 0) << shown << '\n' << output;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    packets.emplace_back(buf, buf + n);
  }
  ::close(fd);
  return packets;
}

}  // namespace rtpcapture
