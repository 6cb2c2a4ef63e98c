// The HanV parser over any input: the first byte chooses whether logins are accepted and whether the
// rest is framed, line by line, as packets (a login of one of the three sizes first, then each line's
// first byte choosing a command, so that the fuzzer reaches the handlers quickly); the stream arrives
// in chunks while the clock moves, and requests wait for answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TrackerFeed.h"
#include "protocols/SignParseHanV.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

using namespace tracker_fuzz;

int gAccept = 1;

int CALLBACK OnAlarm(ZorvAppHandle, const char* id, DevAlarmRecord* alarm, void*) {
  if (id == nullptr || !Terminated(alarm->alarmKey, sizeof alarm->alarmKey)) __builtin_trap();
  return 1;
}

void Append(Bytes* out, DWORD command, const BYTE* payload, int length) {
  BYTE packet[1100];
  const int n = HANV_BuildPacket(packet, sizeof packet, command, 0, payload, length);
  out->insert(out->end(), packet, packet + n);
}

Bytes Framed(const Bytes& input, unsigned seed) {
  static constexpr DWORD kCommands[] = {kHanvHeartbeat, kHanvIgnored, kHanvPosition, kHanvAlarm,
                                        kHanvAnswer,    kHanvAnswer2, kHanvAnswer3,  kHanvLogin};
  static constexpr int kLoginSizes[] = {60, 48, 28};
  Bytes login(static_cast<std::size_t>(kLoginSizes[seed % 3]), 0);
  login[0] = 'H';
  login[24] = static_cast<BYTE>(seed >> 2 & 3);
  Bytes out;
  Append(&out, kHanvLogin, login.data(), static_cast<int>(login.size()));
  for (const Bytes& line : Lines(input, 1000)) {
    if (line.empty()) continue;
    Append(&out, kCommands[line[0] % 8], line.data() + 1, static_cast<int>(line.size() - 1));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const unsigned seed = data[0];
  gAccept = seed & 8 ? 0 : 1;
  Bytes input(data + 1, data + size);
  if (seed & 0x40) input = Framed(input, seed);
  compat::ManualTick tick(0xFFFF0000u + (seed & 0x30) * 256);  // near the wrap
  tick.Install();
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  server.SetDevLoginCB(&gAccept, &CheckLogin);
  server.SetAlarmServiceCB(nullptr, &OnAlarm);
  CDeviceLogin* record = server.FindOrCreateLogin("H");
  std::vector<CResponseBase*> waiting;
  for (const char* key : {"0", "1", "-1"}) {
    auto* response = new CResponseBase;
    if (record->AddResponse(key, response) != 1) __builtin_trap();
    response->SetKey(key, 0);
    response->SetCallback(&CheckAnswer, nullptr);
    waiting.push_back(response);
  }
  CSignConnTcp connection(nullptr, &server);
  {
    CSignParseHanV parser(&connection, server);
    Feed(parser, input, seed, tick);
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  for (CResponseBase* response : waiting) record->RemoveResponse(response);
  record->DelRef();
  return 0;
}
