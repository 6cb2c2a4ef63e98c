// The TQ parsers over any input. The first byte picks the TCP parser (the rest as a stream cut into
// chunks) or the shared UDP one (the rest cut into datagrams from a few sources), whether logins are
// accepted, and seeds the chunk sizes. Whatever comes, the pending data stay bounded, picture data
// handed on stay within a packet and the table block, and confirmations stay inside their packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/SignParseTQ.h"
#include "protocols/TqCodec.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

int g_accept = 1;

bool Terminated(const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                     ZorvAppHandle* handle, void*) {
  if (!Terminated(info->deviceId, sizeof info->deviceId) || !Terminated(info->plate, sizeof info->plate) ||
      !Terminated(info->description, sizeof info->description))
    __builtin_trap();
  *handle = 1;
  return g_accept;
}
void CALLBACK OnRunning(ZorvAppHandle, const char* id, VehicleState*, void*) {
  if (std::strlen(id) > 63) __builtin_trap();
}
// The snapshot command's own confirmation comes by the pictures' key, without their values.
int OnPicture(const BYTE* data, int length, const void* extra, int*, int*, void*) {
  const int limit = extra != nullptr ? TQ_PICTURE_DATA + TQ_JPEG_TABLES_SIZE : CSignParseBase::kMaxPendingBytes;
  if (length < 0 || length > limit) __builtin_trap();
  volatile BYTE sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
  return 1;
}
int OnConfirm(const BYTE* data, int length, const void*, int*, int*, void*) {
  if (length < 0 || length > CSignParseBase::kMaxPendingBytes) __builtin_trap();
  volatile BYTE sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  unsigned seed = data[0];
  g_accept = seed & 2 ? 0 : 1;
  const bool tcp = (seed & 1) != 0;
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  server.SetDevLoginCB(nullptr, &OnLogin);
  server.SetVehicleRunningCB(nullptr, &OnRunning);
  // A device that picture packets of bytes 12 34 56 78 90 name; a picture and a confirmation wait on
  // it, registered again once handed on.
  CDeviceLogin* record = server.FindOrCreateLogin("1234567890");
  CSignConnTcp connection(nullptr, &server);
  {
    CSignParseTQ parser(tcp ? &connection : nullptr, server);
    sockaddr_in from{};
    for (std::size_t at = 1; at < size;) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 700);
      for (const char* key : {"39", "20"}) {
        if (record->GetResponseCount() >= 2) break;
        auto* response = new CResponseBase;
        if (record->AddResponse(key, response) == 1) {
          response->SetKey(key, 0);
          response->SetCallback(key[0] == '3' ? &OnPicture : &OnConfirm, nullptr);
          response->DelRef();  // held by the record alone: the parser's removal deletes it
        } else {
          delete response;
        }
      }
      from.sin_port = static_cast<std::uint16_t>(seed >> 28);  // a few sources
      parser.ParseCommand(nullptr, data + at, static_cast<int>(chunk), &from, nullptr);
      at += chunk;
      if (parser.GetPendingSize() > CSignParseBase::kMaxPendingBytes) __builtin_trap();
    }
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  record->PurgeResponses();
  record->DelRef();
  return 0;
}
