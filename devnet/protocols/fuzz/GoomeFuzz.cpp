// The GOOME parser over any input: the first byte chooses whether logins are accepted and whether
// each line of the rest is framed as a packet with a right CRC (its first byte the protocol number,
// so that the fuzzer reaches the login and the other packets quickly); the stream arrives in chunks.
#include <cstddef>
#include <cstdint>

#include "TrackerFeed.h"
#include "protocols/SignParseGM.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"

namespace {

using namespace tracker_fuzz;

int gAccept = 1;

Bytes Framed(const Bytes& input) {
  Bytes out;
  WORD serial = 0;
  for (const Bytes& line : Lines(input, 250)) {
    BYTE packet[300];
    const BYTE protocol = line.empty() ? 0x01 : line[0];
    const int n = GM_BuildPacket(packet, sizeof packet, protocol, ++serial, line.empty() ? nullptr : line.data() + 1,
                                 line.empty() ? 0 : static_cast<int>(line.size() - 1));
    out.insert(out.end(), packet, packet + n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const unsigned seed = data[0];
  gAccept = seed & 8 ? 0 : 1;
  Bytes input(data + 1, data + size);
  if (seed & 0x40) input = Framed(input);
  compat::ManualTick tick(0xFFFF0000u);
  tick.Install();
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  server.SetDevLoginCB(&gAccept, &CheckLogin);
  CSignConnTcp connection(nullptr, &server);
  {
    CSignParseGM parser(&connection, server);
    Feed(parser, input, seed, tick);
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  return 0;
}
