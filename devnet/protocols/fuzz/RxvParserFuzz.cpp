// The Rxv parser over any input. The first byte chooses a TCP parser (the stream cut into chunks,
// its first bytes made "$$dc", "88dc" or "tqvt") or the UDP one (the input cut into datagrams),
// whether logins are accepted and serial checks passed, whether each line of the rest is framed as
// a text frame of the right length (so that the fuzzer reaches the handlers quickly; a line opening
// with '!NNN' as an alarm frame of command NNN), and seeds chunk sizes and clock steps.
// Whatever comes, every answer is one whole text frame and every callback sees bounded data (the
// alarm records' texts included).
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
#include "protocols/RxvCodec.h"
#include "protocols/SignParseRxv.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

struct State {
  int acceptLogin = 1;
  int serialResult = 1;
};
State g;

class CheckedParser : public CSignParseRxv {
 public:
  using CSignParseRxv::CSignParseRxv;

 protected:
  bool SendPacket(CNetConnect*, const sockaddr_in*, std::string_view, const BYTE* data, int length) override {
    if (length < RXV_TEXT_HEAD_LEN || length > TARNEL_BUFFER_SIZE || !RXV_IsHead(data, length) ||
        RXV_FindPackEnd(data, length, 0) != length - 1)
      __builtin_trap();
    return true;
  }
};

// The fields of an alarm frame of dev1 up to its alarm time (field 24); "!NNN" opening a line
// stands for them, NNN the command number, so that the alarm handlers are reached quickly.
std::string AlarmHead(const std::string& number) {
  std::string head = "1,V" + number + ",dev1,,250131 120000,A";
  for (int field = 6; field < 24; ++field) head += ",0";
  return head + ",250131 120000,";
}

// Each line as "$$dc" NNNN "," line "#".
std::vector<BYTE> Framed(const std::vector<BYTE>& input) {
  std::vector<BYTE> out;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nl = at;
    while (nl < input.size() && input[nl] != '\n') ++nl;
    std::string line(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(nl));
    if (line.size() >= 4 && line[0] == '!') line = AlarmHead(line.substr(1, 3)) + line.substr(4);
    line.resize(std::min<std::size_t>(line.size(), 9000));
    char head[16];
    std::snprintf(head, sizeof head, "$$dc%04zu,", line.size() + 1);
    out.insert(out.end(), head, head + 9);
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('#');
    at = nl + 1;
  }
  return out;
}

using text_fuzz::Terminated;

int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char* name, char* inOut,
                     ZorvAppHandle* handle, void*) {
  if (!Terminated(info->deviceId, sizeof info->deviceId) || !Terminated(info->plate, sizeof info->plate) ||
      !Terminated(info->description, sizeof info->description) || !Terminated(info->terminal, sizeof info->terminal) ||
      std::strlen(name) > 31)
    __builtin_trap();
  std::memset(inOut, 'r', 511);  // a reply text as long as it may be
  *handle = 1;
  return g.acceptLogin;
}
void CALLBACK OnTransparent(ZorvAppHandle, const char*, DWORD*, int, const BYTE* data, int length, void*) {
  if (length < 0 || length > 1024) __builtin_trap();
  volatile BYTE sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
}
void CALLBACK OnConfiguration(ZorvAppHandle, const char*, int, void* received, void* answer, void*) {
  std::int32_t length;
  std::memcpy(&length, received, 4);
  if (length < 0 || length > 1023) __builtin_trap();
  length = 70000;  // the application's answer length is not trusted either
  std::memcpy(answer, &length, 4);
}
void CALLBACK OnStatus(ZorvAppHandle, const char*, void* record, void*) {
  const auto* s = static_cast<const DeviceStatusRecord*>(record);
  if (s->diskCount > 8 || !Terminated(s->text3, sizeof s->text3) || !Terminated(s->text12, sizeof s->text12) ||
      !Terminated(s->text22, sizeof s->text22))
    __builtin_trap();
}
void CALLBACK OnNetwork(ZorvAppHandle, const char*, DevLoginInfo* info, BYTE, char* name, void*) {
  if (!Terminated(name, 32) || !Terminated(info->plate, sizeof info->plate)) __builtin_trap();
}
int CALLBACK OnAlarm(ZorvAppHandle, const char*, DevAlarmRecord* alarm, void*) {
  if (!Terminated(alarm->alarmKey, sizeof alarm->alarmKey) || !Terminated(alarm->text1, 256) ||
      !Terminated(alarm->text2, sizeof alarm->text2))
    __builtin_trap();
  return 1;
}
void CALLBACK OnDownFileComplete(ZorvAppHandle, const char* id, DWORD, DWORD, DWORD, void*) {
  if (std::strlen(id) > 31) __builtin_trap();
}
int CALLBACK OnSerial(ZorvAppHandle, BYTE, BYTE, const char*, const char*, void*) { return g.serialResult; }
int CALLBACK OnDownFile(ZorvAppHandle, const char*, void* record, void*) {
  std::memset(record, 'f', sizeof(DownFileInfoRecord));  // no text terminated
  return 1;
}
int OnAnswer(const BYTE*, int length, const void* extra, int*, int*, void*) {
  if (extra == nullptr || length < 0) __builtin_trap();
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  unsigned seed = data[0];
  g.acceptLogin = seed & 8 ? 0 : 1;
  g.serialResult = seed & 16 ? 0 : 1;
  std::vector<BYTE> input(data + 1, data + size);
  if (seed & 0x40) input = Framed(input);
  compat::ManualTick tick(0xFFFF0000u + (seed & 0xE0) * 256);  // near the wrap
  tick.Install();
  {
    CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
    server.SetAlarmSvrAddr("10.0.0.1", 7000);
    server.SetDevLoginCB(nullptr, &OnLogin);
    server.SetTransparentPortCB(nullptr, &OnTransparent);
    server.SetConfigurationCB(nullptr, &OnConfiguration);
    server.SetHardwareStatusCB(nullptr, &OnStatus);
    server.SetNetworkStatusCB(nullptr, &OnNetwork);
    server.SetCheckAuthSerialCB(nullptr, &OnSerial);
    server.SetReadDownFileInfoCB(nullptr, &OnDownFile);
    server.SetAlarmServiceCB(nullptr, &OnAlarm);
    server.SetDownFileCompleteCB(nullptr, &OnDownFileComplete);
    // Commands wait on a device under the first serials.
    CDeviceLogin* record = server.FindOrCreateLogin("dev1");
    std::vector<CResponseBase*> waiting;
    for (const char* key : {"1_508", "2_701", "0_0"}) {
      auto* response = new CResponseBase;
      if (record->AddResponse(key, response) != 1) __builtin_trap();
      response->SetKey(key, 0);
      response->SetCallback(&OnAnswer, nullptr);
      waiting.push_back(response);
    }
    const bool tcp = (seed & 1) != 0;
    CSignConnTcp connection(nullptr, &server);
    {
      const int variant = static_cast<int>(seed >> 1 & 3);  // 0, 3: "$$dc"; 1: "88dc"; 2: "tqvt"
      static constexpr const char* kMarkers[] = {"$$dc", "88dc", "tqvt", "$$dc"};
      if (tcp && input.size() >= 4) std::memcpy(input.data(), kMarkers[variant], 4);
      CheckedParser parser(tcp ? &connection : nullptr, server, variant == 1 || variant == 2, variant == 2);
      tracker_fuzz::Feed(parser, input, seed, tick, 40000);
    }
    connection.ReleaseDeviceLogin();
    server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
    for (CResponseBase* response : waiting) record->RemoveResponse(response);
    record->DelRef();
  }
  return 0;
}
