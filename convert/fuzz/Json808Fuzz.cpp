// ZORVCONVERT_JsonConvert808 over arbitrary text for every message id it knows: a result of 0
// means a body of at most 1023 bytes and nothing written past it. Half of the inputs are read
// as raw text for the parser, half generate a well-formed command so the builders are reached.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "merrow/ZorvConvert.h"

namespace {

constexpr int kIds[] = {0x8105, 0x8201, 0x8202, 0x8203, 0x8300, 0x8301, 0x8302, 0x8303, 0x8304, 0x8400,
                        0x8401, 0x8500, 0x8600, 0x8601, 0x8602, 0x8603, 0x8604, 0x8605, 0x8606, 0x8607,
                        0x8700, 0x8701, 0x8801, 0x8802, 0x8803, 0x8804, 0x8805, 0x8900, 0x8A00, 0x8100};

enum class Kind { Int, Text, Array };

struct Key {
  const char* name;
  Kind kind;
};

const Key kKeys[] = {
    {"Command", Kind::Int}, {"COCT", Kind::Int}, {"TIBT", Kind::Int}, {"POTR", Kind::Int}, {"MSGID", Kind::Int},
    {"ALTY", Kind::Int}, {"Flag", Kind::Int}, {"SETP", Kind::Int}, {"Count", Kind::Int}, {"EVID", Kind::Int},
    {"ASR", Kind::Int}, {"INTY", Kind::Int}, {"CTLA", Kind::Int}, {"CHID", Kind::Int}, {"SNOR", Kind::Int},
    {"SNBT", Kind::Int}, {"SALA", Kind::Int}, {"PIX", Kind::Int}, {"PIC", Kind::Int}, {"BRI", Kind::Int},
    {"CT", Kind::Int}, {"HUE", Kind::Int}, {"COLOR", Kind::Int}, {"METY", Kind::Int}, {"EVCO", Kind::Int},
    {"DELA", Kind::Int}, {"SOOR", Kind::Int}, {"SOTI", Kind::Int}, {"VOICE", Kind::Int}, {"MDID", Kind::Int},
    {"CMT", Kind::Int}, {"E", Kind::Int}, {"Setup", Kind::Int}, {"ID", Kind::Int}, {"ATTR", Kind::Int},
    {"WD", Kind::Int}, {"JD", Kind::Int}, {"Radius", Kind::Int}, {"MSPD", Kind::Int}, {"OSTM", Kind::Int},
    {"LWD", Kind::Int}, {"LJD", Kind::Int}, {"RWD", Kind::Int}, {"RJD", Kind::Int}, {"PCT", Kind::Int},
    {"PID", Kind::Int}, {"LID", Kind::Int}, {"LW", Kind::Int}, {"LDA", Kind::Int}, {"DOR", Kind::Int},
    {"DLS", Kind::Int}, {"LST", Kind::Int}, {"CDID", Kind::Int}, {"GDI", Kind::Int}, {"YEAR", Kind::Int},
    {"MONTH", Kind::Int}, {"DAY", Kind::Int}, {"HOUR", Kind::Int}, {"MIN", Kind::Int}, {"SEC", Kind::Int},
    {"FEA", Kind::Int}, {"URL", Kind::Text}, {"DINA", Kind::Text}, {"DICT", Kind::Text}, {"DIPWD", Kind::Text},
    {"ADD", Kind::Text}, {"TCP", Kind::Text}, {"UDP", Kind::Text}, {"PRID", Kind::Text}, {"HAV", Kind::Text},
    {"SOV", Kind::Text}, {"LITI", Kind::Text}, {"AUT", Kind::Text}, {"TextInfo", Kind::Text},
    {"TEXT", Kind::Text}, {"QS", Kind::Text}, {"PHONE", Kind::Text}, {"LIMN", Kind::Text}, {"BTM", Kind::Text},
    {"ETM", Kind::Text}, {"CMC", Kind::Text}, {"N", Kind::Text}, {"GCP", Kind::Text}, {"VIN", Kind::Text},
    {"CARID", Kind::Text}, {"SORT", Kind::Text}, {"EVIT", Kind::Array}, {"ANSL", Kind::Array},
    {"PHIT", Kind::Array}, {"Item", Kind::Array}, {"PAR", Kind::Array},
};

const char* const kValues[] = {"0",   "1",          "2",           "3",      "4",     "7",     "10",   "12",
                               "129", "130",        "194",         "195",    "255",   "256",   "2025", "65535",
                               "-1",  "2147483647", "-2147483648", "1.0",    "true",  "null",  "\"\"", "\"a\"",
                               "\"张三\"", "\"250131235958\"", "\"12ab\"", "\";\"", "\"\xff\xfe\"", "[]", "{}"};

// Builds a well-formed command from the bytes: objects of known keys whose values are numbers,
// texts (short, long, Chinese, not UTF-8), arrays of such objects, or other objects. The text grows in
// one string, and only to a budget in proportion to the input: past it every value takes its shortest
// form (arrays keep their count), so the work stays in proportion to the input while a short input can
// still make a text longer than any body.
class Generator {
 public:
  static constexpr std::size_t kBudgetBase = 2048;
  static constexpr std::size_t kBudgetPerByte = 8;

  Generator(const std::uint8_t* data, std::size_t size)
      : p_(data), n_(size), budget_(kBudgetBase + kBudgetPerByte * size) {}

  std::string Command() {
    out_.reserve(budget_ + 1024);
    Object(0);
    return std::move(out_);
  }

 private:
  // Every key once (each builder then finds its own), or a few keys at random.
  void Object(int depth) {
    constexpr unsigned kCount = sizeof kKeys / sizeof kKeys[0];
    out_ += '{';
    const unsigned mode = Next();
    const unsigned members = mode < 64 ? kCount : mode % 14;
    for (unsigned i = 0; i < members; ++i) {
      const Key& key = kKeys[mode < 64 ? i : Next() % kCount];
      if (i) out_ += ',';
      out_ += '"';
      out_ += key.name;
      out_ += "\":";
      Value(key.kind, depth);
    }
    out_ += '}';
  }

  unsigned Next() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }

  bool Spent() const { return out_.size() >= budget_; }

  // Mostly a value of the key's own type, sometimes anything.
  void Value(Kind kind, int depth) {
    const unsigned t = Next();
    if (Spent()) {
      out_ += kind == Kind::Text ? "\"\"" : kind == Kind::Array ? "[]" : "0";
      return;
    }
    if (t >= 32) {
      if (kind == Kind::Text) return Text();
      if (kind == Kind::Array && depth < 3) return Array(depth);
      if (kind == Kind::Int) {
        if (t < 144) {
          out_ += std::to_string(Next() % 16);
          return;
        }
        return Number();
      }
    }
    switch (t % 6) {
      case 0:
        out_ += kValues[Next() % (sizeof kValues / sizeof kValues[0])];
        return;
      case 1:
        return Number();
      case 2:
        return Text();
      case 3:
        if (depth < 3) return Array(depth);
        out_ += "[]";
        return;
      case 4:
        if (depth < 3) return Object(depth + 1);
        out_ += "{}";
        return;
      default:
        out_ += std::to_string(Next());
    }
  }

  void Number() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Next();
    out_ += std::to_string(static_cast<std::int32_t>(v));
  }

  // Up to 15 elements, or 251 to 256: every list the builders take is capped at 255.
  void Array(int depth) {
    const unsigned b = Next();
    const int count = b < 250 ? static_cast<int>(b % 16) : 1 + static_cast<int>(b);
    out_ += '[';
    for (int i = 0; i < count; ++i) {
      if (i) out_ += ',';
      if (n_ && !Spent())
        Object(depth + 1);
      else
        out_ += "{}";
    }
    out_ += ']';
  }

  void Text() {
    static const std::string_view kFragments[] = {"a", "9", "张", "粤B", ";", "\\u0000", "\xd5", "\xff", "😀"};
    const unsigned length = Next();
    const unsigned first = Next();
    out_ += '"';
    const std::size_t repeat = length < 200 ? length : 200 + (length - 200) * 20;
    for (std::size_t i = 0; i < repeat && !Spent(); ++i) out_ += kFragments[(first + (i % 3 == 2 ? i : 0)) % 9];
    out_ += '"';
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t budget_;
  std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int id = kIds[(data[0] & 0x7F) % (sizeof kIds / sizeof kIds[0])];
  Generator generator(data + 1, size - 1);
  const std::string json = (data[0] & 0x80) ? generator.Command()
                                            : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  // An exact-size terminated copy of the text and a body buffer of exactly the caller's size.
  std::unique_ptr<char[]> text(new char[json.size() + 1]);
  std::memcpy(text.get(), json.c_str(), json.size() + 1);
  std::unique_ptr<BYTE[]> body(new BYTE[kZorvConvertBodyCapacity]());
  int pos = -1;
  const int r = ZORVCONVERT_JsonConvert808(id, text.get(), body.get(), &pos);
  if (r == 0) {
    if (pos < 0 || pos > kZorvConvertMaxBody) std::abort();
    for (int i = pos; i < kZorvConvertBodyCapacity; ++i) {
      if (body[i] != 0) std::abort();
    }
  } else if (r != 1) {
    std::abort();
  }
  return 0;
}
