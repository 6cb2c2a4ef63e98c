// The RM parser over any stream. The first byte seeds the chunk sizes and clock steps, says whether
// logins are accepted and whether each line of the rest is framed as an RM frame of the right length
// (so that the fuzzer reaches the handlers quickly). Whatever comes, the pending data stay bounded
// and every callback sees terminated texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TextParsersFuzz.h"
#include "TrackerFeed.h"
#include "compat/Sync.h"
#include "protocols/RmCodec.h"
#include "protocols/SignParseRM.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

using text_fuzz::Terminated;

int g_accept = 1;

int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                     ZorvAppHandle* handle, void*) {
  if (!Terminated(info->deviceId, sizeof info->deviceId) || !Terminated(info->plate, sizeof info->plate))
    __builtin_trap();
  *handle = 1;
  return g_accept;
}
int CALLBACK OnAlarm(ZorvAppHandle, const char* id, DevAlarmRecord* alarm, void*) {
  if (!Terminated(alarm->alarmKey, sizeof alarm->alarmKey) || std::strlen(id) > 31) __builtin_trap();
  return 1;
}
int OnAnswer(const BYTE* data, int length, const void* extra, int*, int*, void*) {
  if (extra == nullptr || length < RM_FIELDS_POS || !RM_IsHead(data, length) || data[length - 1] != '#')
    __builtin_trap();
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  unsigned seed = data[0];
  g_accept = seed & 2 ? 0 : 1;
  std::vector<BYTE> input(data + 1, data + size);
  if (seed & 1) input = text_fuzz::Framed(input, "99dc", 2);
  compat::ManualTick tick(0xFFFF0000u + (seed & 0xF0) * 256);  // near the wrap
  tick.Install();
  {
    CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
    server.SetDevLoginCB(nullptr, &OnLogin);
    server.SetAlarmServiceCB(nullptr, &OnAlarm);
    // Commands wait on a device for answers at midnight.
    CDeviceLogin* record = server.FindOrCreateLogin("dev1");
    std::vector<CResponseBase*> waiting;
    for (const char* key : {"5_000000_0", "1_000000_9"}) {
      auto* response = new CResponseBase;
      if (record->AddResponse(key, response) != 1) __builtin_trap();
      response->SetKey(key, 0);
      response->SetCallback(&OnAnswer, nullptr);
      waiting.push_back(response);
    }
    CSignConnTcp connection(nullptr, &server);
    {
      CSignParseRM parser(&connection, server);
      tracker_fuzz::Feed(parser, input, seed, tick, 40000);
    }
    connection.ReleaseDeviceLogin();
    server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
    for (CResponseBase* response : waiting) record->RemoveResponse(response);
    record->DelRef();
  }
  return 0;
}
