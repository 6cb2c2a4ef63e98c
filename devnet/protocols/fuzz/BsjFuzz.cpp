// The BSJ parser over any input. The first byte chooses the TCP parser (the rest as a stream cut into
// chunks) or the UDP one (the rest cut into datagrams), whether logins are accepted, and whether each
// line of the rest is framed as a packet of one tracker (its first byte the command, so that the
// fuzzer reaches the handlers quickly). Every callback must see bounded data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TrackerFeed.h"
#include "protocols/SignParseBSJ.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

using namespace tracker_fuzz;

int gAccept = 1;
const BYTE kTerminal[4] = {0x8C, 0x22, 0x38, 0x4E};

void CALLBACK OnPicture(ZorvAppHandle, const char*, const BYTE* data, int length, void* head, void*) {
  if (length < 0 || length > CDeviceLogin::kPictureSlotBytes || head == nullptr) __builtin_trap();
  volatile BYTE sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
}
void CALLBACK OnTransparent(ZorvAppHandle, const char*, DWORD*, int, const BYTE* data, int length, void*) {
  if (length < 0 || length > 0xFFFF) __builtin_trap();
  volatile BYTE sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
}

Bytes Framed(const Bytes& input) {
  Bytes out;
  for (const Bytes& line : Lines(input, 1000)) {
    BYTE packet[1100];
    const BYTE command = line.empty() ? 0x80 : line[0];
    const int n = BSJ_BuildPacket(packet, sizeof packet, command, line.empty() ? nullptr : line.data() + 1,
                                  line.empty() ? 0 : static_cast<int>(line.size() - 1), kTerminal);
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
  compat::ManualTick tick(0xFFFF0000u + (seed & 0x30) * 256);  // near the wrap
  tick.Install();
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  server.SetDevLoginCB(&gAccept, &CheckLogin);
  server.SetDevPictureDataCB(nullptr, &OnPicture);
  server.SetTransparentPortCB(nullptr, &OnTransparent);
  const bool tcp = (seed & 1) != 0;
  // UDP reaches the handlers only for a tracker that is logged in: one is, with requests waiting.
  CDeviceLogin* record = server.FindOrCreateLogin(BSJ_DeviceId(kTerminal));
  std::vector<CResponseBase*> waiting;
  for (const char* key : {"40", "1", "-1"}) {
    auto* response = new CResponseBase;
    if (record->AddResponse(key, response) != 1) __builtin_trap();
    response->SetKey(key, 0);
    response->SetCallback(&CheckAnswer, nullptr);
    waiting.push_back(response);
  }
  CSignConnTcp connection(nullptr, &server);
  {
    CSignParseBSJ parser(tcp ? &connection : nullptr, server);
    if (tcp) {
      Feed(parser, input, seed, tick);
    } else {
      const sockaddr_in from{};
      for (const Bytes& datagram : Lines(input, 2048))
        if (!datagram.empty())
          parser.ParseCommand(nullptr, datagram.data(), static_cast<int>(datagram.size()), &from, nullptr);
    }
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  for (CResponseBase* response : waiting) record->RemoveResponse(response);
  record->DelRef();
  return 0;
}
