// Every HTTP parser over arbitrary bytes: the length-bounded ones on an exact-size copy, the
// others on a terminated copy. Returned ranges must lie inside the input.
#include "base/HttpMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The limit of 1 MiB also keeps the conversion of size to int in range.
  if (size > (1u << 20)) return 0;
  const int length = static_cast<int>(size);
  // A heap block of the input's own size lets a memory checker notice a read even one byte past
  // the end, which the terminator of the other copy would hide.
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();

  int method = 0, first = 0, second = 0, dataLength = 0;
  std::string url, callback, query, body, cookie;
  const char* out = nullptr;
  // A request without a body succeeds and leaves out null, so there is no range to check then.
  if (CHttpProtocol::ParseHttpRequest(exact.get(), length, &method, &first, &second, &url, &callback, &query, &body,
                                      &cookie, &out, &dataLength) &&
      out != nullptr) {
    if (out < exact.get() || dataLength < 0 || out + dataLength > exact.get() + size) std::abort();
  }
  int total = 0, head = 0, bodyLength = 0, close = 0, ok = 0, status = 0, hasRange = 0, port = 0;
  CHttpProtocol::IsMessageComplete(exact.get(), length);
  // Without a Content-Length the call returns 1 and writes nothing; head > 0 restricts the check
  // to calls that measured a message.
  if (CHttpProtocol::GetMessageSize(exact.get(), length, &total, &head, &bodyLength) && head > 0 &&
      total > length) {
    std::abort();
  }
  CHttpProtocol::IsChunkEnd(exact.get(), length);
  CHttpProtocol::GetHeaderLength(t, &head);
  CHttpProtocol::ParseResponseHead(t, &head, &close, &ok);
  CHttpProtocol::GetBodyMode(t, &bodyLength);
  CHttpProtocol::GetContentLength(t);
  // POST and other methods take different paths once the number is valid, hence both calls.
  CHttpProtocol::CheckContentLength("POST", t, length);
  CHttpProtocol::CheckContentLength("GET", t, length);
  CHttpProtocol::ParseResponse(t, &status, &body);
  std::int64_t a = 0, b = 0;
  CHttpProtocol::ParseRange(t, &hasRange, &a, &b);
  CHttpProtocol::ParseHost(t, &url, &port);
  CHttpProtocol::ParseUrl(text, &query, &first, &second, &callback);
  CHttpProtocol::GetFileMimeType(t);
  return 0;
}
