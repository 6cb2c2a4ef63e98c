// The answers of the LAN search, the change of network settings and the probe, read from any
// datagram: the record's texts stay terminated within their fields and a search answer's record
// always names the Rxv protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/SearchDevice.h"

namespace {

template <std::size_t N>
void CheckTerminated(const char (&field)[N]) {
  if (std::memchr(field, 0, N) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The datagrams that reach the parsers are at most 1400 bytes.
  if (size > kSearchDatagram) return 0;
  const int length = static_cast<int>(size);
  DevSearchRecord record{};
  if (CSearchDevice::ParseSearchReply(data, length, &record)) {
    if (record.info.protocolType != ZORV_PROTOCOL_TYPE_RXV) std::abort();
    CheckTerminated(record.info.description);
    CheckTerminated(record.info.deviceId);
    CheckTerminated(record.net.address1);
    CheckTerminated(record.net.identity);
    CheckTerminated(record.net.text);
    CheckTerminated(record.net.text2);
  }
  CSearchDevice::IsChangeConfirmed(data, length);
  CDirectConnect::IsProbeAnswer(data, length);
  return 0;
}
