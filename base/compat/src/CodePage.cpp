#include "compat/CodePage.h"

#include <errno.h>
#include <iconv.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <vector>
#include <memory>

#include "compat/NeverDestroyed.h"

namespace compat {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid (overlong
// forms, surrogates and code points above U+10FFFF are invalid).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t v, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16 code points; a lone surrogate yields 0xFFFFFFFF.
template <typename F>
void ForEachCodePoint(std::u16string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      f(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      f(static_cast<char32_t>(0xFFFFFFFF));
    } else {
      f(static_cast<char32_t>(c));
    }
  }
}

const char* IconvName(CodePage cp) { return cp == CodePage::Big5 ? "CP950" : "CP936"; }

// Descriptors carry conversion state, so each conversion holds one alone. Idle ones wait in one
// process-wide pool rather than per thread: a thread-local object with a destructor keeps the
// module holding this code loaded for as long as any thread that converted lives, so a library
// whose own pool's threads converted could never be unloaded.
class IconvLease {
 public:
  IconvLease(CodePage cp, bool toUnicode) : slot_((cp == CodePage::Big5 ? 2 : 0) + (toUnicode ? 1 : 0)) {
    {
      std::lock_guard<std::mutex> lock(Pool().lock);
      std::vector<iconv_t>& idle = Pool().idle[slot_];
      if (!idle.empty()) {
        cd_ = idle.back();
        idle.pop_back();
      }
    }
    if (cd_ == kNone)
      cd_ = toUnicode ? iconv_open("UTF-32LE", IconvName(cp)) : iconv_open(IconvName(cp), "UTF-32LE");
    else
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  ~IconvLease() {
    if (cd_ == kNone) return;
    std::lock_guard<std::mutex> lock(Pool().lock);
    Pool().idle[slot_].push_back(cd_);
  }
  IconvLease(const IconvLease&) = delete;
  IconvLease& operator=(const IconvLease&) = delete;
  iconv_t get() const { return cd_; }

  static void CloseIdle() {
    IdlePool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.lock);
    for (auto& list : pool.idle) {
      for (iconv_t cd : list) iconv_close(cd);
      std::vector<iconv_t>().swap(list);
    }
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  struct IdlePool {
    // A fork while another thread holds the lock would leave the child's copy locked for good: the
    // fork waits for the lock, and both sides let go of it afterwards.
    IdlePool() {
      pthread_atfork([] { Pool().lock.lock(); }, [] { Pool().lock.unlock(); }, [] { Pool().lock.unlock(); });
    }
    std::mutex lock;
    std::vector<iconv_t> idle[4];
  };
  // Never destroyed: a library's threads convert until its unload, which an exit runs after the
  // static objects made since its load (this one among them) are gone. The unload closes the idle
  // descriptors instead (ReleaseCodePages).
  static IdlePool& Pool() {
    static NeverDestroyed<IdlePool> pool;
    return pool.get();
  }

  const int slot_;
  iconv_t cd_ = kNone;
};

std::u16string DecodeDbcs(std::string_view text, CodePage cp) {
  std::u16string out;
  out.reserve(text.size());
  const IconvLease lease(cp, true);
  iconv_t cd = lease.get();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // A lead byte and its trail byte form one character; convert them alone so that one bad
    // pair never swallows the text behind it.
    bool done = false;
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      for (std::size_t len = 1; len <= 2 && i + len <= text.size() && !done; ++len) {
        char in[2];
        std::memcpy(in, text.data() + i, len);
        char32_t u[2];
        char* pin = in;
        std::size_t inLeft = len;
        char* pout = reinterpret_cast<char*>(u);
        std::size_t outLeft = sizeof u;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &pin, &inLeft, &pout, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0 &&
            outLeft == sizeof u - 4) {
          AppendUtf16(out, u[0]);
          i += len;
          done = true;
        }
      }
    }
    if (!done) {
      out.push_back(kReplacement);
      ++i;
    }
  }
  return out;
}

std::string EncodeDbcs(std::u16string_view text, CodePage cp, bool* lossless) {
  std::string out;
  out.reserve(text.size() * 2);
  const IconvLease lease(cp, false);
  iconv_t cd = lease.get();
  ForEachCodePoint(text, [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      return;
    }
    char buf[8];
    char32_t in = c;
    char* pin = reinterpret_cast<char*>(&in);
    std::size_t inLeft = sizeof in;
    char* pout = buf;
    std::size_t outLeft = sizeof buf;
    if (c != 0xFFFFFFFF && cd != reinterpret_cast<iconv_t>(-1)) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &pin, &inLeft, &pout, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0) {
        out.append(buf, sizeof buf - outLeft);
        return;
      }
    }
    out.push_back('?');
    if (lossless) *lossless = false;
  });
  return out;
}

}  // namespace

void ReleaseCodePages() { IconvLease::CloseIdle(); }

std::u16string ToUtf16(std::string_view text, CodePage cp) {
  if (cp == CodePage::Gbk || cp == CodePage::Big5) return DecodeDbcs(text, cp);
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = DecodeUtf8(text, i, &c);
    if (len == 0) {
      out.push_back(kReplacement);
      ++i;
    } else {
      AppendUtf16(out, c);
      i += len;
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view text, CodePage cp, bool* lossless) {
  if (lossless) *lossless = true;
  if (cp == CodePage::Gbk || cp == CodePage::Big5) return EncodeDbcs(text, cp, lossless);
  std::string out;
  out.reserve(text.size() * 3);
  ForEachCodePoint(text, [&](char32_t c) {
    if (c == 0xFFFFFFFF) {
      AppendUtf8(out, kReplacement);
      if (lossless) *lossless = false;
    } else {
      AppendUtf8(out, c);
    }
  });
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = DecodeUtf8(text, i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string DeviceTextToUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  return FromUtf16(ToUtf16(text, CodePage::Gbk), CodePage::Utf8);
}

std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // Step back over the continuation bytes of the character the cut falls into (at most three);
  // a longer run is not UTF-8 and is cut where asked.
  std::size_t n = maxBytes;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return maxBytes;
  return n;
}

std::size_t U16Len(const char16_t* s) {
  std::size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace compat
