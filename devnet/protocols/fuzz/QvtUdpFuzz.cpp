// The qvt parser over any datagrams. The first byte chooses whether logins are accepted, whether a
// login of "dev1" comes first (so that the handlers are reached), whether each line is framed as a
// packet of the right length, and seeds the datagram sizes.
#include <cstdint>
#include <string>
#include <vector>

#include "TextParsersFuzz.h"
#include "protocols/SignParseQvt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const unsigned seed = data[0];
  int accept = seed & 1 ? 0 : 1;
  std::vector<BYTE> input(data + 1, data + size);
  if (seed & 2) input = text_fuzz::Framed(input, "%%dc");
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  text_fuzz::Prepare(server, &accept);
  {
    CSignParseQvt parser(server);
    const sockaddr_in from{};
    if (seed & 4) {
      const std::string login = "%%dc0065,1,V101,dev1,,250131 235959,1,113.5,22.5,1,113.6,22.6,60,90,1,3,,,#";
      parser.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(login.data()), static_cast<int>(login.size()), &from,
                          nullptr);
    }
    text_fuzz::Chunks(input, seed, [&](const BYTE* chunk, int length) {
      std::string id;
      parser.ParseCommand(nullptr, chunk, length, &from, &id);
      if (id.size() > 31) __builtin_trap();
    });
  }
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  return 0;
}
