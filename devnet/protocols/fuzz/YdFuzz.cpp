// The YD parser over any input. The first byte chooses the TCP parser (the input a stream cut into
// chunks, led by a login packet of "dev1" when bit 2 is set) or the UDP one (datagrams, each line
// framed as a "**dc" packet when bit 3 is set), and whether logins are accepted.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TextParsersFuzz.h"
#include "protocols/SignParseYD.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const unsigned seed = data[0];
  int accept = seed & 2 ? 0 : 1;
  std::vector<BYTE> input(data + 1, data + size);
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  text_fuzz::Prepare(server, &accept);
  const bool tcp = (seed & 1) != 0;
  CSignConnTcp connection(nullptr, &server);
  {
    CSignParseYD parser(tcp ? &connection : nullptr, server);
    const sockaddr_in from{};
    if (tcp && (seed & 4) != 0) {
      const std::string text = "ZGV2MTp4";  // "dev1:x"
      BYTE login[64];
      const int n = YD_BuildPacket(login, sizeof login, 1, 0, 0, 0, reinterpret_cast<const BYTE*>(text.data()),
                                   static_cast<int>(text.size()));
      input.insert(input.begin(), login, login + n);
    }
    if (!tcp && (seed & 8) != 0) input = text_fuzz::Framed(input, "**dc");
    text_fuzz::Chunks(input, seed, [&](const BYTE* chunk, int length) {
      std::string id;
      parser.ParseCommand(nullptr, chunk, length, &from, &id);
      if (parser.GetPendingSize() > YD_HEAD_LEN + YD_MAX_PAYLOAD) __builtin_trap();
    });
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  return 0;
}
