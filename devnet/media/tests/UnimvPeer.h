// The device side of a Unimv media connection in tests: its RTSP-style messages and the 4-byte
// interleave head of its RTP packets.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace unimvpeer
