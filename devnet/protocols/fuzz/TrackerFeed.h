// What the tracker and recorder fuzz targets share: the input cut into lines (each of which a target
// may frame as a packet of its protocol, so that the fuzzer reaches the handlers quickly) and a
// stream fed to a parser in chunks of seeded sizes while a hand-driven clock moves on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compat/Sync.h"
#include "service/SignConn.h"

namespace tracker_fuzz {

using Bytes = std::vector<BYTE>;

// The lines of the input, at most `longest` bytes each.
inline std::vector<Bytes> Lines(const Bytes& input, std::size_t longest) {
  std::vector<Bytes> lines;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nl = at;
    while (nl < input.size() && input[nl] != '\n') ++nl;
    const std::size_t n = std::min(nl - at, longest);
    lines.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                       input.begin() + static_cast<std::ptrdiff_t>(at + n));
    at = nl + 1;
  }
  return lines;
}

// The stream in chunks of 1 to 400 bytes; the clock moves up to `stepMs` after each. Traps when the
// parser keeps more than a connection may.
inline void Feed(CSignParseBase& parser, const Bytes& stream, unsigned seed, compat::ManualTick& tick,
                 unsigned stepMs = 8000) {
  const sockaddr_in from{};
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 400);
    parser.ParseCommand(nullptr, stream.data() + at, static_cast<int>(chunk), &from, nullptr);
    tick.Advance((seed >> 8) % stepMs);
    at += chunk;
    if (parser.GetPendingSize() > CSignParseBase::kMaxPendingBytes) __builtin_trap();
  }
}

inline bool Terminated(const char* text, std::size_t size) { return std::find(text, text + size, '\0') != text + size; }

inline int CALLBACK CheckLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char* name,
                               char*, ZorvAppHandle* handle, void* accept) {
  if (!Terminated(info->deviceId, sizeof info->deviceId) || !Terminated(info->plate, sizeof info->plate) ||
      info->deviceId[0] == '\0' || !Terminated(name, 32))
    __builtin_trap();
  *handle = 1;
  return *static_cast<int*>(accept);
}

inline int CheckAnswer(const BYTE* data, int length, const void*, int*, int*, void*) {
  if (length < 0 || (length > 0 && data == nullptr)) __builtin_trap();
  volatile BYTE sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
  return 0;
}

}  // namespace tracker_fuzz
