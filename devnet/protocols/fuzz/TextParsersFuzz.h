// What the fuzz targets of the text protocols share: a server whose callbacks check that what reaches
// the application is bounded and terminated, input cut into chunks or datagrams by a seed, and
// lines wrapped into text packets of the right length so that the fuzzer reaches the handlers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "service/DeviceLogin.h"
#include "service/SignalServ.h"

namespace text_fuzz {

inline bool Terminated(const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

inline int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char* inOut,
                            ZorvAppHandle* handle, void* accept) {
  if (!Terminated(info->deviceId, sizeof info->deviceId)) __builtin_trap();
  std::memset(inOut, 'r', 511);
  *handle = 1;
  return *static_cast<int*>(accept);
}
inline int CALLBACK OnAlarm(ZorvAppHandle, const char* id, DevAlarmRecord* a, void*) {
  if (id == nullptr || !Terminated(a->alarmKey, sizeof a->alarmKey) || !Terminated(a->text1, sizeof a->text1) ||
      std::strlen(a->text1) > 263)
    __builtin_trap();
  return 1;
}
inline void CALLBACK OnRunning(ZorvAppHandle, const char* id, VehicleState* state, void*) {
  if (id == nullptr || state == nullptr) __builtin_trap();
}

// A server with the checking callbacks; logins are accepted while *accept is non-zero.
inline void Prepare(CSignalServ& server, int* accept) {
  server.SetMediaSvrAddr("10.0.0.1", 6604);
  server.SetDevLoginCB(accept, &OnLogin);
  server.SetAlarmServiceCB(nullptr, &OnAlarm);
  server.SetVehicleRunningCB(nullptr, &OnRunning);
}

// Each line as `marker` NNNN "," line "#", where NNNN counts the line and `counted` more bytes.
inline std::vector<BYTE> Framed(const std::vector<BYTE>& input, const char* marker, std::size_t counted = 1) {
  std::vector<BYTE> out;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nl = at;
    while (nl < input.size() && input[nl] != '\n') ++nl;
    const std::size_t n = std::min<std::size_t>(nl - at, 9000);
    char head[16];
    std::snprintf(head, sizeof head, "%s%04zu,", marker, n + counted);
    out.insert(out.end(), head, head + 9);
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
               input.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back('#');
    at = nl + 1;
  }
  return out;
}

// The input in pieces of 1 to 400 bytes, their sizes drawn from the seed.
inline void Chunks(const std::vector<BYTE>& input, unsigned seed, const std::function<void(const BYTE*, int)>& take) {
  for (std::size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(input.size() - at, 1 + (seed >> 16) % 400);
    take(input.data() + at, static_cast<int>(chunk));
    at += chunk;
  }
}

}  // namespace text_fuzz
