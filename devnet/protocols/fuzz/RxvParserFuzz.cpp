// The Rxv parser over any input. The first byte chooses a TCP parser (the stream cut into chunks,
// its first bytes made "$$dc", "88dc" or "tqvt") or the UDP one (the input cut into datagrams),
// whether logins are accepted and serial checks passed, whether each line of the rest is framed as
// a text frame of the right length (so that the fuzzer reaches the handlers quickly), and seeds
// chunk sizes and clock steps.
// Whatever comes, every answer is one whole text frame and every callback sees bounded data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Each line as "$$dc" NNNN "," line "#".
std::vector<BYTE> Framed(const std::vector<BYTE>& input) {
  std::vector<BYTE> out;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nl = at;
    while (nl < input.size() && input[nl] != '\n') ++nl;
    const std::size_t n = std::min<std::size_t>(nl - at, 9000);
    char head[16];
    std::snprintf(head, sizeof head, "$$dc%04zu,", n + 1);
    out.insert(out.end(), head, head + 9);
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
               input.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back('#');
    at = nl + 1;
  }
  return out;
}

bool Terminated(const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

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
    CSignalServ server;
    server.SetAlarmSvrAddr("10.0.0.1", 7000);
    server.SetDevLoginCB(nullptr, &OnLogin);
    server.SetTransparentPortCB(nullptr, &OnTransparent);
    server.SetConfigurationCB(nullptr, &OnConfiguration);
    server.SetHardwareStatusCB(nullptr, &OnStatus);
    server.SetNetworkStatusCB(nullptr, &OnNetwork);
    server.SetCheckAuthSerialCB(nullptr, &OnSerial);
    server.SetReadDownFileInfoCB(nullptr, &OnDownFile);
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
      const sockaddr_in from{};
      for (std::size_t at = 0; at < input.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t chunk = std::min<std::size_t>(input.size() - at, 1 + (seed >> 16) % 400);
        parser.ParseCommand(nullptr, input.data() + at, static_cast<int>(chunk), &from, nullptr);
        tick.Advance((seed >> 8) % 40000);
        at += chunk;
        if (parser.GetPendingSize() > CSignParseBase::kMaxPendingBytes) __builtin_trap();
      }
    }
    connection.ReleaseDeviceLogin();
    server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
    for (CResponseBase* response : waiting) record->RemoveResponse(response);
    record->DelRef();
  }
  return 0;
}
