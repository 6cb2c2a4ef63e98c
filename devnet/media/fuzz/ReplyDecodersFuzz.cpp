// The request builders' answer decoders on any bytes. The first byte picks the decoder (a row of the
// table; more builders add theirs), the next ones seed its arguments, the rest is the answer:
// - a text answer stored by DoResponse and checked for a command (CheckResponse, GetResponseCode);
// - resource records of a JT/T 808 terminal, through the builder's DoResponse in two packets cut
//   where the fuzzer says: the texts must be those of the whole answer decoded at once, and what is
//   left in the reply buffer the incomplete tail;
// - a vehicle-control answer, through DoResponse after a vehicle-control command;
// - the Rxv answers' data from field 28 on: 512, 723 and 1112 values, the 517 configuration block
//   (only bytes of the answer, never more than its room) and the 588 status list.
// The JT/T 808 commands are "sent" with no connection (not sent, their pending answer's id kept).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/RequestJT808.h"
#include "media/RequestRxv.h"
#include "protocols/NetField.h"
#include "protocols/RxvState.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"

namespace {

constexpr const char* kPhone = "013912345678";

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "reply decoders: %s\n", what);
  std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t Take() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

void TextAnswer(Input in) {
  const int command = in.Take() << 8 | in.Take();
  CRequestRxv request;
  const std::string text(reinterpret_cast<const char*>(in.data), in.size);
  NetFieldList fields;
  NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
  request.DoResponse(reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()), &fields, nullptr,
                     nullptr);
  int result = -1;
  const int matched = request.CheckResponse(command, &result);
  if (matched != 0 && matched != 1) Fault("CheckResponse neither matched nor not");
  if (matched == 0 && result != CRequestBase::kDeclined) Fault("no match but a result");
  request.GetResponseCode();
}

// One JT/T 808 builder over a login record of its own, in send mode 3.
struct Builder {
  Builder() : record(serv.FindOrCreateLogin(kPhone)) {
    record->SetChannelCount(4);
    record->AddRef();
    request.Setup(kPhone, record, 3, 1000);
  }
  CSignalServ serv;
  CDeviceLogin* record;
  CRequestJT808 request{&serv};
};

std::vector<std::string> g_texts;
void CALLBACK OnRecord(const void* text, void*) { g_texts.emplace_back(static_cast<const char*>(text)); }

void ResourceRecords(Input in) {
  const int channel = static_cast<std::int8_t>(in.Take());
  const std::size_t cut = in.size == 0 ? 0 : in.Take() % (in.size + 1);
  Builder b;
  b.request.SendSearchFile("k", 2025, 1, 31, 0, 1, channel, 1, 1, "a", 1, nullptr, &OnRecord);
  g_texts.clear();
  Jt808ReplyHead head{};
  b.request.DoResponse(in.data, static_cast<int>(cut), &head, nullptr, nullptr);
  head.lastPacket = 1;
  if (b.request.DoResponse(in.data + cut, static_cast<int>(in.size - cut), &head, nullptr, nullptr) != 1)
    Fault("the last packet does not complete the search");
  const std::vector<std::string> inPieces = g_texts;

  Jt808RecordContext context;
  context.searchChannel = channel;
  context.channelCount = 4;
  std::vector<std::string> whole;
  const int used = JT808_DecodeResourceRecords(in.data, static_cast<int>(in.size), context,
                                               [&](const std::string& text) { whole.push_back(text); });
  if (used < 0 || static_cast<std::size_t>(used) > in.size) Fault("records took more than the answer");
  if (whole != inPieces) Fault("records in two packets differ from the whole answer's");
  for (const std::string& text : whole)
    if (text.find('\0') != std::string::npos) Fault("a record text with a zero byte inside");
  if (b.request.GetReplyLength() != static_cast<int>(in.size) - used) Fault("the incomplete tail is not kept");
}

void VehicleControl(Input in) {
  const bool lock = (in.Take() & 1) != 0;
  Builder b;
  b.request.SendNormalCmd(0x8500, lock ? R"({"CTLA":1})" : R"({"CTLA":0})");
  Jt808ReplyHead head{};
  const int done = b.request.DoResponse(in.size == 0 ? nullptr : in.data, static_cast<int>(in.size), &head, nullptr,
                                        nullptr);
  bool locked = false;
  const bool whole = JT808_ReadDoorState(in.data, static_cast<int>(in.size), &locked);
  if (done != (whole ? 1 : 0)) Fault("a short vehicle state taken as an answer");
}

// ---- Rxv answers: the data from field 28 on ----

NetFieldList SplitAnswer(const std::string& text) {
  NetFieldList fields;
  NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
  return fields;
}

void RxvValues(Input in) {
  const std::string text(reinterpret_cast<const char*>(in.data), in.size);
  const NetFieldList fields = SplitAnswer(text);
  int values[CRequestRxv::kMotionParams] = {};
  CRequestRxv::DecodeMotion(text.c_str(), fields, values);
  CRequestRxv::DecodeColours(text.c_str(), fields, values);
  values[0] = CRequestRxv::DecodePreset(text.c_str(), fields);
}

void RxvConfig(Input in) {
  const std::string text(reinterpret_cast<const char*>(in.data), in.size);
  const NetFieldList fields = SplitAnswer(text);
  ZorvDataBlock block;
  CRequestRxv::DecodeConfig(text.c_str(), static_cast<int>(text.size()), fields, &block);
  if (block.length < 0 || block.length > CRequestRxv::kConfigMax) Fault("block length out of range");
  if (block.length > 0 &&
      text.find(std::string(reinterpret_cast<const char*>(block.data), static_cast<std::size_t>(block.length))) ==
          std::string::npos)
    Fault("block bytes not from the answer");
}

void RxvStatus(Input in) {
  const std::uint8_t disks = in.Take();
  const std::string text(reinterpret_cast<const char*>(in.data), in.size);
  DeviceStatusRecord record{};
  NetParseDeviceStatus(&record, SplitAnswer(text), text.c_str(), CRequestRxv::kDataIndex,
                       disks % 8);
  if (record.diskCount > 8 || record.text3[sizeof record.text3 - 1] != 0) Fault("status record out of bounds");
}

using Decoder = void (*)(Input);
const Decoder kDecoders[] = {&TextAnswer, &ResourceRecords, &VehicleControl, &RxvValues, &RxvConfig, &RxvStatus};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  kDecoders[data[0] % (sizeof kDecoders / sizeof kDecoders[0])](in);
  return 0;
}
