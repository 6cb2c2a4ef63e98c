// A login port's two ways in, with the parsers built so far: random first chunks and chunk
// sequences to a TCP signalling connection (the protocol choice, then its parser), and random
// datagrams to the UDP socket (the slot choice). No pool runs: replies and closes go nowhere.
// Whatever comes, the connection records a known protocol type or none, keeps fewer first bytes
// than its bound while they choose nothing, and a connection whose first bytes were refused is never
// handed a parser later.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/SignConn.h"
#include "service/SignalServ.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/fuzz-signconn-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp") + "/";
  }();
  return folder;
}

CSignalServ& Server() {
  static CSignalServ* server = [] {
    auto* s = new CSignalServ;
    s->ReadSettings(Folder());
    return s;
  }();
  return *server;
}

NetIOBuffer Buffer(const std::uint8_t* data, std::size_t length) {
  return NetIOBuffer{reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)), TARNEL_BUFFER_SIZE,
                     static_cast<std::uint16_t>(length), 0, nullptr};
}

bool KnownType(int type) { return type == 0 || (type >= 1 && type <= 10) || type == 16; }

}  // namespace

// The first byte: bit 0 chooses UDP, the rest seeds the chunk sizes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  unsigned seed = data[0];
  const bool datagrams = (seed & 1) != 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  CSignConnUdp udp(nullptr, &Server());
  CSignConnTcp tcp(nullptr, &Server());
  tcp.SetAccepted(true);
  bool refused = false;
  for (std::size_t at = 1; at < size;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>({size - at, 1 + (seed >> 16) % 600, TARNEL_BUFFER_SIZE});
    NetIOBuffer buffer = Buffer(data + at, chunk);
    if (datagrams) {
      udp.OnRecvData(&buffer, &from);
    } else {
      const bool choosing = tcp.IsAccepted() || tcp.IsChoosing();
      tcp.OnRecvData(&buffer, &from);
      if (choosing && tcp.GetParser() == nullptr && !tcp.IsChoosing()) refused = true;
      if (refused && tcp.GetParser() != nullptr) __builtin_trap();
      if (tcp.GetUndecidedBytes() >= CSignConnTcp::kMaxUndecidedBytes) __builtin_trap();
      if (!KnownType(tcp.GetProtocolType())) __builtin_trap();
    }
    at += chunk;
  }
  tcp.ReleaseDeviceLogin();
  return 0;
}
