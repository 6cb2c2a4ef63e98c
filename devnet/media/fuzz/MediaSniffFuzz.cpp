// An accepted media connection's recognition table (the library's rows) on any bytes, over the
// library's session registry with a live video, two live audio, a talkback and a playback session
// open for one terminal and started on a host without a pool (nothing runs them; replies and closes
// go nowhere). The first byte may put a valid first packet of a chosen layout and media type in front
// of the rest, so that the rows and registrations are reached; the second seeds the read sizes. The
// bytes are delivered in pool-buffer reads and again in those sizes: both deliveries must close or
// not alike, register alike and hand the sessions the same records and notices.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/Sync.h"
#include "media/DevMgr.h"
#include "media/MediaConnect.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"
#include "protocols/Jt808Codec.h"

namespace {

constexpr const char* kSim = "013912345678";

class NoPoolHost final : public CMediaSessionHost {
 public:
  SalternHandle GetPoolHandle() override { return nullptr; }
  void AddMediaConnect(CMediaConnect*) override {}
};

// What the sessions heard during one delivery.
std::string g_heard;

void CALLBACK Heard(const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh, void* user) {
  g_heard += std::to_string(reinterpret_cast<std::uintptr_t>(user)) + " d" + std::to_string(kind) + ":" +
             std::to_string(length) + ":" + std::to_string(timeLow) + ":" + std::to_string(timeHigh) + ":";
  if (data != nullptr && length > 0) g_heard.append(reinterpret_cast<const char*>(data), length);
}

void CALLBACK Status(int status, int parameter, void* user) {
  g_heard += std::to_string(reinterpret_cast<std::uintptr_t>(user)) + " s" + std::to_string(status) + ":" +
             std::to_string(parameter) + ";";
}

std::vector<CMediaSession*>& Sessions() {
  static std::vector<CMediaSession*> sessions = [] {
    static NoPoolHost host;
    CDevMgr& registry = CDevMgr::GetInstance();
    std::vector<CMediaSession*> s = {
        registry.OpenRealPlay(kSim, kSim, 0, 0),
        registry.OpenRealPlay(kSim, kSim, 0, 1),
        registry.OpenRealAudio(kSim, kSim, 98),
        registry.OpenRealAudio(kSim, kSim, -23),
        registry.OpenVoiceCom(kSim, kSim, 0),
        registry.OpenPlayback(kSim, kSim, "f.264;;;26;3;4;3723;3733;5;1;0"),
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == nullptr) __builtin_trap();
      s[i]->SetHost(&host);
      s[i]->SetMsgCallBack(reinterpret_cast<void*>(i), &Status);
      s[i]->SetDataCallBack(reinterpret_cast<void*>(i), &Heard);
    }
    return s;
  }();
  return sessions;
}

class FuzzConnect final : public CMediaConnect {
 public:
  void CloseConn() override { closed = true; }
  bool closed = false;
};

struct Outcome {
  bool closed;
  bool registered;
  std::string heard;
  bool operator==(const Outcome&) const = default;
};

// Reads of at most one pool buffer: `seed` 0 fills each, otherwise it draws their sizes.
Outcome Deliver(const std::vector<BYTE>& bytes, unsigned seed) {
  g_heard.clear();
  for (CMediaSession* s : Sessions()) s->StartIO();
  Outcome outcome{};
  {
    FuzzConnect connection;
    connection.SetAccepted(true);
    for (std::size_t at = 0; at < bytes.size() && !connection.closed;) {
      std::size_t n = std::min<std::size_t>(bytes.size() - at, TARNEL_BUFFER_SIZE);
      if (seed != 0) {
        seed = seed * 1103515245u + 12345u;
        n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
      }
      NetIOBuffer buffer{reinterpret_cast<char*>(const_cast<BYTE*>(bytes.data() + at)), TARNEL_BUFFER_SIZE,
                         static_cast<std::uint16_t>(n), 0, nullptr};
      connection.OnRecvData(&buffer, nullptr);
      if (connection.GetSniffCount() > CMediaConnect::kSniffCapacity) __builtin_trap();
      at += n;
    }
    outcome.closed = connection.closed;
    outcome.registered = connection.GetRegistration() != nullptr;
    if (!connection.closed) connection.DoDisConnect();
    // The sessions let the connection go before it does.
    for (CMediaSession* s : Sessions()) s->StopIO();
  }
  outcome.heard = g_heard;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 3 * CMediaConnect::kSniffCapacity) return 0;
  // Audio without a time stamp is stamped from the tick count: both deliveries see one clock.
  compat::ManualTick clock(5000);
  clock.Install();
  std::vector<BYTE> bytes;
  const BYTE mode = data[0];
  if ((mode & 1) != 0) {
    static const BYTE kMediaTypes[] = {0, 1, 2, 5, 6, 7, 3, 4};
    const BYTE channelByte = static_cast<BYTE>(kMediaTypes[(mode >> 2) & 7] << 5 | (1 + (mode >> 5 & 1)));
    BYTE first[64] = {};
    const auto build = (mode & 2) == 0 ? &JT808_BuildRtpPacket : &JT808_BuildRtpPacketLE;
    const int n = build(first, sizeof first, kSim, 98, 1, 3, 0, channelByte, 0, nullptr, 0);
    bytes.assign(first, first + std::max(n, 0));
  }
  bytes.insert(bytes.end(), data + 2, data + size);
  const Outcome whole = Deliver(bytes, 0);
  const Outcome split = Deliver(bytes, 1u + data[1]);
  if (!(whole == split)) {
    std::fprintf(stderr, "whole: closed %d registered %d heard %zu bytes\nsplit: closed %d registered %d heard %zu bytes\n",
                 whole.closed, whole.registered, whole.heard.size(), split.closed, split.registered,
                 split.heard.size());
    __builtin_trap();
  }
  return 0;
}
