// The parser base's receive path over a stream cut into chunks of any size: every byte fed comes
// out once, either in a parsed packet or in the pending tail, and the pending data never passes its
// cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/ByteReader.h"
#include "service/SignConn.h"

namespace {

// Packets of a 16-bit big-endian length and that many bytes; what it parsed is kept whole.
class LengthParser : public CSignParseBase {
 public:
  LengthParser() : CSignParseBase(nullptr, true) {}
  int ParseCommand(CNetConnect* c, const BYTE* d, int n, const sockaddr_in* f, std::string* id) override {
    return ParseRecvData(c, d, n, f, id);
  }
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in*) override {
    ByteReader reader(data, static_cast<std::size_t>(length));
    std::size_t used = 0;
    for (;;) {
      reader.Take(reader.Be16());
      if (reader.Overread()) break;
      used = reader.Pos();
    }
    parsed.append(reinterpret_cast<const char*>(data), used);
    return static_cast<int>(used);
  }
  std::string parsed;
};

}  // namespace

// The first byte seeds the chunk sizes; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  LengthParser parser;
  if (seed & 1) parser.AllocRecvBuffer(CSignParseBase::kRecvBufferSize);
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 300);
    parser.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(stream.data() + at), static_cast<int>(chunk), nullptr,
                        nullptr);
    at += chunk;
    if (parser.GetPendingSize() > CSignParseBase::kMaxPendingBytes ||
        parser.GetPendingSize() > parser.GetRecvBufferSize())
      __builtin_trap();
  }
  std::string pending;
  if (parser.GetPendingSize() > 0)
    pending.assign(reinterpret_cast<const char*>(parser.GetPendingData()),
                   static_cast<std::size_t>(parser.GetPendingSize()));
  if (parser.parsed + pending != stream) __builtin_trap();
  return 0;
}
