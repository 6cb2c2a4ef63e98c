#include "compat/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "compat/CodePage.h"
#include "compat/NeverDestroyed.h"

namespace compat {
namespace {

struct Sink {
  std::mutex m;
  int fd = -1;
  bool ownFd = false;

  Sink() { Open(std::getenv("OSTREL_TRACE")); }
  void Close() {
    if (ownFd && fd >= 0) ::close(fd);
    fd = -1;
    ownFd = false;
  }
  void Open(const char* target) {
    Close();
    if (!target || !*target) return;
    if (std::strcmp(target, "stderr") == 0) {
      fd = STDERR_FILENO;
    } else {
      fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ownFd = fd >= 0;
    }
  }
};

// Never destroyed: a library's threads trace until its unload, which an exit runs after the static
// objects made since its load are gone. The unload turns the trace off instead.
Sink& TheSink() {
  static NeverDestroyed<Sink> sink;
  return sink.get();
}

}  // namespace

bool TraceEnabled() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.m);
  return s.fd >= 0;
}

void SetTraceTarget(const char* target) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.m);
  s.Open(target);
}

void OutputDebugString(const char* text) {
  if (!text) return;
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.fd < 0) return;
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line: lines of different threads and processes never interleave.
  const ssize_t n = ::write(s.fd, line.data(), line.size());
  (void)n;
}

void OutputDebugStringW(const char16_t* text) {
  if (!text) return;
  OutputDebugString(FromUtf16(std::u16string_view(text, U16Len(text)), CodePage::Utf8).c_str());
}

}  // namespace compat
