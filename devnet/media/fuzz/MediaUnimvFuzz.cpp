// The Unimv media parser on any bytes: RTSP-style text and RTP behind 4-byte interleave heads. The
// first byte chooses a video or a talk registration, whether the device's side of the handshake
// (its repeated ANNOUNCE and the answers to SETUP, SETUP and PLAY) comes first so that the bytes
// meet the RTP phase, and the size of the pieces. Whole and split delivery must give the same
// records, the same requests and answers, the same fault and the same pending tail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzOwner.h"
#include "compat/Sync.h"
#include "media/MediaUnimv.h"
#include "tarnel/Tarnel.h"

namespace {

const std::string kHandshake =
    "ANNOUNCE rtsp://h/cif/2/MAC=00/x RTSP/1.0\r\nCSeq: 2\r\n\r\n"
    "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";

FuzzRun Feed(bool video, bool handshake, const BYTE* data, std::size_t size, std::size_t piece) {
  CMediaRegUnimv registration(nullptr);
  registration.SetVideo(video);
  registration.SetSessionText("s");
  FuzzOwner owner;
  CMediaParseUnimv parser(&owner, &registration);
  if (handshake) parser.InputData(reinterpret_cast<const BYTE*>(kHandshake.data()), static_cast<int>(kHandshake.size()));
  if (video && handshake && !parser.IsPlaying()) __builtin_trap();
  return FeedParser(parser, owner, data, size, piece, kUnimvMaxTextHead + kUnimvMaxTextBody);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Requests and answers need pool buffers.
  return TARNEL_StartTarnel(16, 64);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool video = (data[0] & 1) != 0;
  const bool handshake = (data[0] & 2) != 0;
  const std::size_t piece = 1 + (data[0] >> 2) % 97;
  compat::ManualTick clock(5000);
  clock.Install();
  CheckSameRuns(Feed(video, handshake, data + 1, size - 1, 0), Feed(video, handshake, data + 1, size - 1, piece));
  return 0;
}
