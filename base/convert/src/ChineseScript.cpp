#include "base/ChineseScript.h"

#include <opencc.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/CodeConvert.h"

namespace {

class Converter {
 public:
  explicit Converter(const char* config) : handle_(opencc_open(config)) {}
  ~Converter() {
    if (Usable()) opencc_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Usable() const { return handle_ != reinterpret_cast<opencc_t>(-1); }

  // The library reads up to a terminator, so a text is converted piece by piece between its zeros.
  bool Convert(std::string_view text, std::string* out) const {
    for (std::size_t from = 0;;) {
      const std::size_t zero = std::min(text.find('\0', from), text.size());
      if (zero > from) {
        const std::unique_ptr<char, void (*)(char*)> piece(
            opencc_convert_utf8(handle_, text.data() + from, zero - from), opencc_convert_utf8_free);
        if (!piece) return false;
        out->append(piece.get());
      }
      if (zero == text.size()) return true;
      out->push_back('\0');
      from = zero + 1;
    }
  }

 private:
  opencc_t handle_;
};

// Loading the dictionaries takes milliseconds, so each direction is opened once; converting does not
// change a converter, so threads share it.
std::string Convert(bool traditional, const std::u16string& text) {
  static const Converter toTraditional(OPENCC_DEFAULT_CONFIG_SIMP_TO_TRAD);
  static const Converter toSimplified(OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP);
  const Converter& converter = traditional ? toTraditional : toSimplified;
  std::string out;
  // Through UTF-16 so that a malformed sequence reaches the dictionaries as U+FFFD.
  if (text.empty() || !converter.Usable() || !converter.Convert(Unicode2Utf8Str(text), &out)) return {};
  return out;
}

}  // namespace

std::string Utf82TraditionalStr(const char* src, int length) { return Convert(true, Utf82UnicodeStr(src, length)); }
std::string Utf82TraditionalStr(const std::string& src) { return Convert(true, Utf82UnicodeStr(src)); }
std::string Utf82SimplifiedStr(const char* src, int length) { return Convert(false, Utf82UnicodeStr(src, length)); }
std::string Utf82SimplifiedStr(const std::string& src) { return Convert(false, Utf82UnicodeStr(src)); }
