/*
 * Prints a dispatch record as one comma text, sends it under kCmdDispatch, and frames command
 * fields with this device's id through the qvt codec.
 */
#include "media/RequestQVT.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "protocols/QvtCodec.h"

namespace {

// A fixed text field of the application's record, which need not be terminated.
template <std::size_t N>
std::string_view Bounded(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

int CRequestQVT::GetSetupResult(std::intptr_t*, int*) { return PendingResult(); }

// Nothing is sent without a ready device, a record and a text that fits. With texts "D" and "abc"
// and values 1, 2, 3 the fields read ",D,1,2,3,3,abc": the last number is the byte length of
// text2.
int CRequestQVT::SendDispatchCommand(const ZorvDispatchRecord* record) {
  if (!IsReady()) return kNotReady;
  if (record == nullptr) return kDeclined;
  const std::string_view text1 = Bounded(record->text1);
  const std::string_view text2 = Bounded(record->text2);
  char room[kDispatchTextMax + 1];
  const int n = std::snprintf(room, sizeof room, ",%.*s,%d,%d,%d,%d,%.*s", static_cast<int>(text1.size()), text1.data(),
                              record->value1, record->value2, record->value3, static_cast<int>(text2.size()),
                              static_cast<int>(text2.size()), text2.data());
  // snprintf returns the length the whole text needs, so a cut text shows up here instead of going
  // out.
  if (n < 0 || n > kDispatchTextMax) return kDeclined;
  int result = kNotSent;
  Send(kCmdDispatch, room, n, &result, false);
  return result;
}

int CRequestQVT::MakeCommand(CNetConnect&, BYTE* out, int capacity, int serial, int command, const char* fields,
                             int length, const SYSTEMTIME& time) {
  return QVT_BuildCommand(out, capacity, serial, command, GetDeviceId(), {}, reinterpret_cast<const BYTE*>(fields),
                          length, time);
}
