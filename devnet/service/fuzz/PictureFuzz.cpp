// BSJ picture packets of any head and length into one device's record: nothing is written outside
// the picture buffer, and a picture handed on lies whole inside its slot.
#include <cstddef>
#include <cstdint>

#include "service/ByteReader.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"

namespace {

void CALLBACK OnPicture(ZorvAppHandle, const char*, const BYTE* data, int length, void* head, void*) {
  const auto* h = static_cast<const BYTE*>(head);
  if (length < 0 || length > CDeviceLogin::kPictureSlotBytes || h[1] >= CDeviceLogin::kPictureSlots) __builtin_trap();
  volatile BYTE sum = 0;
  for (int i = 0; i < length; ++i) sum = static_cast<BYTE>(sum + data[i]);  // ASan checks every byte
}

}  // namespace

// The input is a run of packets: a 5-byte head, a 16-bit length and at most that many data bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CSignalServ* serv = [] {
    auto* s = new CSignalServ;
    s->SetDevPictureDataCB(nullptr, &OnPicture);
    return s;
  }();
  CDeviceLogin record(*serv, "fuzz");
  ByteReader reader(data, size);
  while (reader.Left() >= 7) {
    BYTE head[5];
    reader.Bytes(head, sizeof head);
    const std::size_t length = reader.Be16();
    const auto body = reader.Take(std::min(length, reader.Left()));
    // The length may claim more than the packet carries: the record reads only what it is given.
    record.AddPicturePacket(body.data(), static_cast<int>(body.size()), head);
  }
  return 0;
}
