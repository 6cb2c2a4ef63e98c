// The vendor builders' answer decoders on any bytes. The first byte picks the decoder, a row of the
// table below (more builders add theirs); the rest is the answer. Each decoder must keep within the
// answer whatever counts it announces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "media/MediaRM.h"
#include "protocols/NetField.h"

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

struct Decoder {
  const char* name;
  void (*run)(const std::uint8_t* data, std::size_t size);
};

constexpr Decoder kDecoders[] = {
    {"RM search answer", &RmSearch},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Decoder& decoder = kDecoders[data[0] % std::size(kDecoders)];
  decoder.run(data + 1, size - 1);
  return 0;
}
