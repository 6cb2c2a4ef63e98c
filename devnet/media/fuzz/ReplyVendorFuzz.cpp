// The vendor builders' answer decoders on any bytes. The first byte picks the decoder, a row of the
// table below (more builders add theirs); the rest is the answer. Each decoder must keep within the
// answer whatever counts it announces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "media/MediaHanV.h"
#include "media/MediaRM.h"
#include "media/RequestVendor.h"
#include "protocols/NetField.h"
#include "protocols/SignParseHanV.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "reply vendor: %s\n", what);
  std::abort();
}

// ---- RM file search ----

struct RmRecords {
  int count = 0;
};

void CALLBACK CheckRmRecord(const void* data, void* user) {
  const auto* record = static_cast<const MediaSearchRecord*>(data);
  if (strnlen(record->fileName, sizeof record->fileName) == sizeof record->fileName) Fault("unterminated name");
  if (std::strpbrk(record->fileName, "|#") != nullptr) Fault("a name holds its separator");
  if (record->channel > 15 || record->recordType > 1) Fault("channel or record type out of range");
  ++static_cast<RmRecords*>(user)->count;
}

void RmSearch(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  NetFieldList fields;
  NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
  RmRecords records;
  const int result =
      CRequestRM::DecodeSearch(text.c_str(), static_cast<int>(text.size()), fields, &records, &CheckRmRecord);
  if (result != 0 && result != 1) Fault("neither complete nor open");
  // Each record takes a field in each of five columns after the 28 that come first.
  if (CRequestRM::kSearchColumns + 5 * static_cast<std::size_t>(records.count) > fields.size() && records.count > 0)
    Fault("more records than the fields hold");
}

// ---- HanV file search: a first answer or a record packet, as the byte after the selector says ----

struct HanvRecords {
  int count = 0;
};

void CALLBACK CheckHanvRecord(const void* data, void* user) {
  const auto* record = static_cast<const MediaSearchRecord*>(data);
  if (strnlen(record->fileName, sizeof record->fileName) > 40) Fault("a HanV name longer than its field");
  ++static_cast<HanvRecords*>(user)->count;
}

// The builder as the search leaves it: its last command is the search.
class SearchingHanV : public CRequestHanV {
 public:
  SearchingHanV() { lastCommand_ = static_cast<int>(kSearch); }
};

void HanvSearch(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const DWORD extra = (data[0] & 1) != 0 ? kHanvAnswer : kHanvAnswer2;
  const BYTE* answer = data + 1;
  const int length = static_cast<int>(size - 1);
  SearchingHanV handle;
  int packets = 0;
  const int result = handle.DoResponse(answer, length, &extra, &packets, nullptr);
  if (result != 0 && result != 1) Fault("neither complete nor open");
  if (length < CRequestHanV::kAnswerHead) return;
  HanvRecords records;
  std::uint32_t count = 0;
  std::memcpy(&count, answer + 8, 4);
  const int decoded = CRequestHanV::DecodeSearchRecords(answer + CRequestHanV::kAnswerHead,
                                                        static_cast<std::size_t>(length - CRequestHanV::kAnswerHead),
                                                        count, &records, &CheckHanvRecord);
  if (decoded != records.count) Fault("decoded records not all handed on");
  if (static_cast<std::size_t>(decoded) * CRequestHanV::kRecordSize >
      static_cast<std::size_t>(length - CRequestHanV::kAnswerHead))
    Fault("more HanV records than the bytes hold");
}

// ---- TQ and BSJ picture packets: the record the parser hands, then the picture data ----

struct Pieces {
  DWORD next = 0;  // BSJ: where the next packet must start
  bool bsj = false;
};

void CALLBACK CheckPiece(const BYTE* data, int length, DWORD offset, void* user) {
  auto* pieces = static_cast<Pieces*>(user);
  if (data == nullptr || length <= 0) Fault("an empty piece handed on");
  if (pieces->bsj && offset != pieces->next) Fault("a BSJ piece not after the last");
  pieces->next = offset + static_cast<DWORD>(length);
}

template <typename Base, int kLast>
class Picturing : public Base {
 public:
  explicit Picturing(Pieces* pieces) {
    this->lastCommand_ = kLast;
    this->KeepSnapshotCallback(pieces, &CheckPiece);
  }
};

void TqPicture(const std::uint8_t* data, std::size_t size) {
  int values[3] = {};
  if (size < sizeof values) return;
  std::memcpy(values, data, sizeof values);
  Pieces pieces;
  Picturing<CRequestTQ, CRequestTQ::kLastSnapshot> handle(&pieces);
  const int result = handle.DoResponse(data + sizeof values, static_cast<int>(size - sizeof values), values, nullptr,
                                       nullptr);
  if (result != 0 && result != 1) Fault("neither complete nor open");
}

void BsjPicture(const std::uint8_t* data, std::size_t size) {
  Pieces pieces;
  pieces.bsj = true;
  Picturing<CRequestBSJ, CRequestBSJ::kSnapshot> handle(&pieces);
  // Packets of a picture one after the other: an 8-byte record, a length byte, that much data.
  std::size_t at = 0;
  while (size - at >= 9) {
    const std::uint8_t* head = data + at;
    const std::size_t length = std::min<std::size_t>(head[8], size - at - 9);
    const int result = handle.DoResponse(head + 9, static_cast<int>(length), head, nullptr, nullptr);
    if (result != 0 && result != 1) Fault("neither complete nor open");
    at += 9 + length;
  }
}

struct Decoder {
  const char* name;
  void (*run)(const std::uint8_t* data, std::size_t size);
};

constexpr Decoder kDecoders[] = {
    {"RM search answer", &RmSearch},
    {"HanV search answer", &HanvSearch},
    {"TQ picture packet", &TqPicture},
    {"BSJ picture packets", &BsjPicture},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Decoder& decoder = kDecoders[data[0] % std::size(kDecoders)];
  decoder.run(data + 1, size - 1);
  return 0;
}
