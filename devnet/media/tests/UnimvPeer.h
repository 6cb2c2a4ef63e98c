// The device side of a Unimv media connection in tests: its RTSP-style messages, reading the
// library's messages off a socket, and the 4-byte interleave head of its RTP packets.
#pragma once

#include <cstdint>
#include <string>

#include "TestUtil.h"

namespace unimvpeer {

inline std::string Announce(int cseq, const std::string& url, const std::string& session = "s1",
                            const std::string& moreHeaders = "") {
  return "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + session + "\r\n" +
         moreHeaders + "\r\n";
}
inline std::string Ok(int cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n"; }

inline std::string Interleaved(int channel, const std::string& rtp) {
  return std::string{'$', static_cast<char>(channel), static_cast<char>(rtp.size() >> 8), static_cast<char>(rtp.size())} +
         rtp;
}

// One message of the library: its header block and the body its "Content-Length:" gives; what came
// before the connection ended (or the receive time-out) otherwise.
inline std::string ReadMessage(int fd) {
  std::string got;
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    const std::string more = tarnel_test::RecvUpTo(fd, 1);
    if (more.empty()) return got;
    got += more;
  }
  const std::size_t at = got.find("Content-Length: ");
  if (at != std::string::npos) got += tarnel_test::RecvUpTo(fd, std::stoul(got.substr(at + 16)));
  return got;
}

}  // namespace unimvpeer
