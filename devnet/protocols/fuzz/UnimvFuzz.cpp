// The Unimv parser over any stream cut into chunks. The first byte chooses whether logins are
// accepted and whether a registration leads the input (so that alarm, GPS and keepalive handling
// are reached), and seeds the chunk sizes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TextParsersFuzz.h"
#include "protocols/SignParseUnimv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 200000) return 0;
  const unsigned seed = data[0];
  int accept = seed & 1 ? 0 : 1;
  std::vector<BYTE> input(data + 1, data + size);
  if (seed & 2) {
    const std::string reg =
        "ANNOUNCE rtsp://h/r RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/reg\r\nDevice-Mac: M1\r\nSession: s\r\n\r\n";
    input.insert(input.begin(), reg.begin(), reg.end());
  }
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  text_fuzz::Prepare(server, &accept);
  CSignConnTcp connection(nullptr, &server);
  {
    CSignParseUnimv parser(&connection, server);
    const sockaddr_in from{};
    text_fuzz::Chunks(input, seed, [&](const BYTE* chunk, int length) {
      parser.ParseCommand(nullptr, chunk, length, &from, nullptr);
      // Never more pending than one whole message may hold.
      if (parser.GetPendingSize() > UNIMV_MAX_HEADER + UNIMV_MAX_BODY + 400) __builtin_trap();
      if (std::strlen(parser.GetSessionText()) > UNIMV_MAX_SESSION) __builtin_trap();
    });
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  return 0;
}
