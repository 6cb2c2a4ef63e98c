// The ciphered Rxv parser over any input, with the key-exchange interface of FuzzVekko.cpp (no
// libcrypto) behind the binding and a fixed test key. The first byte seeds the chunk sizes and
// chooses a device that runs the exchange and enciphers each line of the rest as a text frame (the
// ciphered length now and then taken from the input), or the input itself as the stream behind
// "$#dc" (the exchange and its lengths). Whatever comes, every frame the parser answers with is one
// whole text frame, nothing grows past its bounds, and a stream that breaks the rules closes the
// connection rather than crashing.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocols/RxvCodec.h"
#include "protocols/SignParseRxvCrypto.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "service/VekkoCrypto.h"
#include "tarnel/Tarnel.h"

namespace {

// A test key made for this target alone; it protects nothing.
constexpr char kTestPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJHCgPLywgtmPmmpJnN9CwY9BFkUbzYGosCe6lqFL3/h\n"
    "-----END PRIVATE KEY-----\n";

// The binding with the key-exchange library this program links (so the device shares it) and the
// test key.
CVekkoCrypto& Binding() {
  static CVekkoCrypto* binding = [] {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("fuzz-rxv-crypto-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    Dl_info info{};
    ::dladdr(reinterpret_cast<const void*>(&vekko_dh_create), &info);
    std::error_code ec;
    fs::create_symlink(info.dli_fname, folder / "vekko-crypto.so", ec);
    std::ofstream(folder / "pr.dat") << kTestPrivateKey;
    auto* b = new CVekkoCrypto;
    b->Init(folder.string() + "/");
    fs::remove_all(folder, ec);
    if (!b->IsLoaded() || b->GetPrivateKey() == 0) __builtin_trap();
    return b;
  }();
  return *binding;
}

class CheckedParser : public CSignParseRxvCrypto {
 public:
  using CSignParseRxvCrypto::CSignParseRxvCrypto;

 protected:
  // Every plain answer is one whole text frame; it is then enciphered as a send would be (there is
  // no pool here, so nothing goes out).
  bool SendPacket(CNetConnect* connection, const sockaddr_in* to, std::string_view deviceId, const BYTE* data,
                  int length) override {
    if (length < RXV_TEXT_HEAD_LEN || length > TARNEL_BUFFER_SIZE || !RXV_IsHead(data, length) ||
        RXV_FindPackEnd(data, length, 0) != length - 1)
      __builtin_trap();
    std::vector<char> copy(data, data + length);
    NetIOBuffer buffer{copy.data(), TARNEL_BUFFER_SIZE, static_cast<std::uint16_t>(length), 0, nullptr};
    return SendIOBuffer2Device(connection, &buffer, to, deviceId);
  }
};

std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Each line as a text frame enciphered by the device, behind its "$#dc" head; now and then the
// head's length is taken from the input instead.
std::vector<BYTE> CipheredLines(VekkoHandle device, const std::vector<BYTE>& input, unsigned seed) {
  std::string out;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nl = at;
    while (nl < input.size() && input[nl] != '\n') ++nl;
    const std::size_t n = std::min<std::size_t>(nl - at, 9000);
    char head[16];
    std::snprintf(head, sizeof head, "$$dc%04zu,", n + 1);
    std::string text = head + std::string(input.begin() + static_cast<std::ptrdiff_t>(at),
                                          input.begin() + static_cast<std::ptrdiff_t>(at + n)) + "#";
    vekko_dh_encrypt(device, reinterpret_cast<BYTE*>(text.data()), static_cast<int>(text.size()));
    seed = seed * 1103515245u + 12345u;
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    if ((seed >> 16) % 16 == 0 && n >= 4) std::memcpy(&length, input.data() + at, 4);
    out += "$#dc" + Le32(length) + text;
    at = nl + 1;
  }
  return std::vector<BYTE>(out.begin(), out.end());
}

// The bytes in chunks of sizes drawn from the seed.
void Feed(CSignParseRxvCrypto& parser, const std::vector<BYTE>& bytes, unsigned* seed) {
  const sockaddr_in from{};
  for (std::size_t at = 0; at < bytes.size() && !parser.IsClosing();) {
    *seed = *seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - at, 1 + (*seed >> 16) % 3000);
    parser.ParseCommand(nullptr, bytes.data() + at, static_cast<int>(chunk), &from, nullptr);
    at += chunk;
    if (parser.GetPendingSize() > CSignParseBase::kMaxPendingBytes) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  CVekkoCrypto& binding = Binding();
  unsigned seed = data[0];
  std::vector<BYTE> input(data + 1, data + size);
  CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
  CSignConnTcp connection(nullptr, &server);
  {
    CheckedParser parser(&connection, server, nullptr, &binding);
    if (seed & 1) {
      // A device that keys itself from the parser's block, as it would from the answer.
      const VekkoHandle device = vekko_dh_create();
      BYTE block[VEKKO_BLOCK_SIZE] = {};
      vekko_dh_generate_request(device, block);
      const std::string first = "$#dc" + Le32(VEKKO_BLOCK_SIZE) + std::string(reinterpret_cast<char*>(block), sizeof block);
      Feed(parser, std::vector<BYTE>(first.begin(), first.end()), &seed);
      if (!parser.IsExchanged()) __builtin_trap();
      BYTE serverBlock[VEKKO_BLOCK_SIZE] = {};
      binding.DhGenerateRequest(parser.GetContext(), serverBlock);
      if (vekko_dh_derive_key(device, serverBlock) != 0) __builtin_trap();
      Feed(parser, CipheredLines(device, input, seed), &seed);
      vekko_dh_destroy(device);
    } else {
      if (input.size() >= 4) std::memcpy(input.data(), "$#dc", 4);
      Feed(parser, input, &seed);
    }
  }
  connection.ReleaseDeviceLogin();
  server.VisitLogins([](CDeviceLogin& r) { r.ReleaseConnection(); });
  return 0;
}
