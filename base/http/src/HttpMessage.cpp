/*
 * Parses and builds HTTP messages without keeping any state about a connection; the one thing
 * shared between calls is a pair of atomic pointers to the clock and the log writer. Parsers turn
 * their input into a string_view, cut it at the first blank line and read headers from that head
 * through HeaderValue and ContentLengthOf. They work on local values and, with few exceptions,
 * store results once nothing can fail any more, through Set, which skips null outputs. Builders
 * pick one of the format strings below, fetch a date line and write through Emit, which cuts the
 * text to the caller's buffer.
 */
#include "base/HttpMessage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/CodeConvert.h"
#include "base/LogWriter.h"
#include "compat/Format.h"
#include "compat/Path.h"

namespace {

using std::string_view;
// std::string and std::string_view share this value, so results of either find may be compared
// with it.
constexpr auto npos = string_view::npos;

// The closing headers that every response form shares.
#define HTTP_TAIL                                      \
  "Version: Brevant Web 7.11.0.1 20170518\r\n"         \
  "Access-Control-Allow-Origin: *\r\n"                 \
  "Access-Control-Allow-Methods: *\r\n\r\n"

// The second %s of the response forms takes a complete date line with its own line end, so an
// empty date leaves the head well formed.
constexpr char kShortResponse[] = "HTTP/1.1 %s\r\n%s" HTTP_TAIL;
// The tail ends with the blank line, so the body follows it directly.
constexpr char kHtmlResponse[] =
    "HTTP/1.1 %s\r\n%sContent-Length: %ld\r\nContent-Type: text/html;charset=utf-8\r\n" HTTP_TAIL "%s";
// The same head without the body, for callers that send the bytes themselves.
constexpr char kHtmlHead[] =
    "HTTP/1.1 %s\r\n%sContent-Length: %ld\r\nContent-Type: text/html;charset=utf-8\r\n" HTTP_TAIL;
constexpr char kJpegHead[] =
    "HTTP/1.1 %s\r\n%sContent-Length: %ld\r\nContent-Type: image/jpeg;charset=utf-8\r\n" HTTP_TAIL;
// The arguments go in the order status, first, last, total, date, length; the 64-bit macros have
// to match the std::int64_t values passed.
constexpr char kFilePart[] =
    "HTTP/1.1 %s\r\nContent-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n%sContent-Length: %" PRId64
    "\r\nContent-Type: application/octet-stream;charset=utf-8\r\n" HTTP_TAIL;
constexpr char kFileDownload[] =
    "HTTP/1.1 %s\r\nAccept-Ranges: bytes\r\nContent-Disposition: attachment;filename=%s\r\n%sContent-Length: %" PRId64
    "\r\nContent-Type: application/octet-stream;charset=utf-8\r\n" HTTP_TAIL;
constexpr char kTypedFilePart[] =
    "HTTP/1.1 %s\r\nAccept-Ranges: bytes\r\nContent-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64
    "\r\n%sContent-Length: %" PRId64 "\r\nContent-Type: %s\r\n" HTTP_TAIL;
constexpr char kTypedFileDownload[] =
    "HTTP/1.1 %s\r\nAccept-Ranges: bytes\r\nContent-Disposition: attachment;filename=%s\r\n%sContent-Length: %" PRId64
    "\r\nContent-Type: %s\r\n" HTTP_TAIL;
constexpr char kTypedFile[] =
    "HTTP/1.1 %s\r\nAccept-Ranges: bytes\r\n%sContent-Length: %" PRId64 "\r\nContent-Type: %s\r\n" HTTP_TAIL;
// The date line supplies the line end before "Connection", as in the responses.
constexpr char kClientGet[] =
    "GET /%d/%d?%s HTTP/1.1 \r\n%sConnection:Keep-Alive\r\nVersion: Corlith6.14.0.1 20130731\r\n\r\n";
constexpr char kClientPost[] =
    "POST /%d/%d?%s HTTP/1.1 \r\n%sContent-Length: %ld\r\nContent-Type: text/html;charset=utf-8\r\n"
    "Connection:Keep-Alive\r\nVersion: Corlith6.14.0.1 20130731\r\n\r\n%s";
#undef HTTP_TAIL

constexpr char kOk[] = "200 OK";
constexpr char kPartial[] = "206 Partial Content";
constexpr char kBadRequest[] = "400 Bad Request";
constexpr char kNotAllowed[] = "405 Method Not Allowed";
constexpr char kOctetStream[] = "application/octet-stream";
constexpr string_view kBlankLine = "\r\n\r\n";
constexpr string_view kCrLf = "\r\n";
constexpr string_view kContentLength = "Content-Length:";

std::int64_t SystemClock() { return static_cast<std::int64_t>(std::time(nullptr)); }
// Atomic, so a replacement can be stored while another thread reads; null selects the default.
std::atomic<CHttpProtocol::Clock> g_clock{nullptr};
std::atomic<LogWriter*> g_log{nullptr};

LogWriter* Log() {
  // Loaded once into a local, so a change between the test and the use cannot yield null.
  LogWriter* writer = g_log.load();
  return writer ? writer : GetLogWriter();
}

// Building a string_view from a null pointer is undefined, so null becomes the empty text here.
// Functions that start with View accept null for that reason.
string_view View(const char* text) { return text ? string_view(text) : string_view(); }

bool EqualNoCase(char a, char b) { return compat::AsciiLower(a) == compat::AsciiLower(b); }

std::size_t FindNoCase(string_view hay, string_view needle, std::size_t from = 0) {
  // Without this, the start iterator would lie beyond the end of the text.
  if (from > hay.size()) return npos;
  const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(),
                              needle.end(), EqualNoCase);
  // An empty needle is found at from, even when that is the very end, so reaching the end means
  // "missing" just for a non-empty needle.
  return it == hay.end() && !needle.empty() ? npos : static_cast<std::size_t>(it - hay.begin());
}

bool Contains(string_view hay, string_view needle) { return hay.find(needle) != npos; }
bool ContainsNoCase(string_view hay, string_view needle) { return FindNoCase(hay, needle) != npos; }

// Headers are looked for only before the body, so body bytes are never read as headers.
string_view HeadOf(string_view text) {
  const std::size_t end = text.find(kBlankLine);
  // The blank line stays part of the head; its first "\r\n" is what ends the last header for
  // HeaderValue.
  return end == npos ? text : text.substr(0, end + kBlankLine.size());
}

string_view TrimBlanks(string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // The result still points into the caller's text. Tabs are not removed.
  return text;
}

bool AllDigits(string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// All digits (the empty text is 0) and within int.
bool ParseDigits(string_view text, int* value) {
  // Tested first because from_chars would accept a leading minus sign.
  if (!AllDigits(text)) return false;
  // from_chars reports an error for an empty text, so the value 0 is set by hand.
  if (text.empty()) return *value = 0, true;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  // A number such as 2147483648 consists of digits but does not fit an int, and from_chars reports
  // it as out of range.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The decimal reading of the old runtime: leading blanks, a sign, digits up to anything else
// (none gives 0); a value out of range is refused instead of wrapping.
template <typename Int>
bool ParseLeading(string_view text, Int* value) {
  // Trace for " -12x": the blank is skipped, the sign noted, v goes 0, -1, -12, and the x ends the
  // loop.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  Int v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const Int digit = text[i] - '0';
    // On overflow v holds a wrapped number, but the function returns at once and *value stays as
    // it was.
    if (__builtin_mul_overflow(v, Int{10}, &v)) return false;
    // Negative numbers are built downwards, so the smallest value of the type can be read: for
    // int, -2147483640 minus 8 fits, while 2147483648 would not.
    if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) return false;
  }
  *value = v;
  return true;
}

// The text of a header up to its "\r\n"; absent when the name or the line end is missing.
bool HeaderValue(string_view head, string_view name, bool noCase, string_view* value) {
  const std::size_t at = noCase ? FindNoCase(head, name) : head.find(name);
  if (at == npos) return false;
  // The value begins right after the name, so the usual blank behind the colon is still in it;
  // callers trim it or skip it where it matters.
  const std::size_t start = at + name.size();
  const std::size_t end = head.find(kCrLf, start);
  if (end == npos) return false;
  *value = head.substr(start, end - start);
  return true;
}

// Absent and malformed are kept apart because callers treat them differently: a message without
// the header can be accepted, one with an unusable number is refused by the request and response
// parsers.
enum class LengthState { kAbsent, kMalformed, kValid };

// Content-Length of a head: all digits after trimming and within int, or malformed. A name
// without its line end is a header that has not fully arrived, so it is malformed too.
LengthState ContentLengthOf(string_view head, bool noCase, int* value) {
  const std::size_t at = noCase ? FindNoCase(head, kContentLength) : head.find(kContentLength);
  if (at == npos) return LengthState::kAbsent;
  string_view text;
  // The search starts again at the position just found, so a failure here can only mean that the
  // line end is missing.
  if (!HeaderValue(head.substr(at), kContentLength, noCase, &text)) return LengthState::kMalformed;
  // " 12 " gives 12, "12a" and "-1" are malformed, and an empty value counts as a valid 0.
  return ParseDigits(TrimBlanks(text), value) ? LengthState::kValid : LengthState::kMalformed;
}

// Writes a formatted text cut to the buffer and returns the length that is really there.
int Emit(char* out, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int Emit(char* out, int size, const char* fmt, ...) {
  // With no room even for a terminator nothing may be written.
  if (out == nullptr || size <= 0) return 0;
  va_list args;
  va_start(args, fmt);
  const int n = compat::CVsnprintf(out, static_cast<std::size_t>(size), fmt, args);
  va_end(args);
  // A formatting error leaves an empty text instead of unfinished contents.
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // The formatter may report the length of the uncut text. With size 10 and a text of 25
  // characters n is 25, yet 9 characters and a terminator are in the buffer.
  return std::min(n, size - 1);
}

// Built from the injected clock or the system's. With a clock that returns 0 the text is "Date:
// Thu, Jan 01 1970 00:00:00 GMT" and a line end.
std::string DateLine() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CHttpProtocol::Clock clock = g_clock.load();
  const std::time_t now = static_cast<std::time_t>(clock ? clock() : SystemClock());
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field. The range tests protect the two table
  // lookups, and the empty result makes the response go out without a date.
  if (gmtime_r(&now, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    return {};
  }
  return compat::Format("Date: %s, %s %02d %d %02d:%02d:%02d GMT\r\n", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                        tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Just 200 and 405 have a text of their own; any other code is sent as 400.
const char* StatusText(int code) {
  switch (code) {
    case 200: return kOk;
    case 405: return kNotAllowed;
    default: return kBadRequest;
  }
}

// A null pointer for %s is undefined, so texts from callers pass through here before they are
// formatted.
const char* OrEmpty(const char* text) { return text ? text : ""; }

template <typename T>
void Set(T* out, const T& value) {
  if (out) *out = value;
}

}  // namespace

void CHttpProtocol::SetClock(Clock clock) { g_clock.store(clock); }
void CHttpProtocol::SetLogWriter(LogWriter* writer) { g_log.store(writer); }

// --- Recognising and measuring ---

bool CHttpProtocol::IsGet(const char* text) { return View(text).starts_with("GET"); }
bool CHttpProtocol::IsPost(const char* text) { return View(text).starts_with("POST"); }
bool CHttpProtocol::IsRequest(const char* text) { return IsGet(text) || IsPost(text); }
bool CHttpProtocol::HasHeaderEnd(const char* text) { return Contains(View(text), kBlankLine); }

int CHttpProtocol::GetHeaderLength(const char* text, int* length) {
  const string_view v = View(text);
  const std::size_t end = v.find(kBlankLine);
  // The bound is lowered by the four bytes added next, so the sum cannot exceed an int.
  if (end == npos || end > static_cast<std::size_t>(INT_MAX) - kBlankLine.size()) return 0;
  // For "GET / HTTP/1.1" followed by a blank line, end is 14 and the length 18.
  Set(length, static_cast<int>(end + kBlankLine.size()));
  return 1;
}

int CHttpProtocol::ParseResponseHead(const char* text, int* headLength, int* close, int* ok) {
  int length = 0;
  if (!GetHeaderLength(text, &length)) return 0;
  // Restricted to the head, so a body that contains "200 OK" does not influence the result.
  const string_view head = View(text).substr(0, static_cast<std::size_t>(length));
  Set(headLength, length);
  Set(ok, Contains(head, kOk) ? 1 : 0);
  Set(close, ContainsNoCase(head, "Connection: close") ? 1 : 0);
  return 1;
}

int CHttpProtocol::GetBodyMode(const char* text, int* contentLength) {
  const string_view head = HeadOf(View(text));
  // Asked first because chunked coding takes precedence over a Content-Length in HTTP.
  if (ContainsNoCase(head, "Transfer-Encoding: chunked")) return 2;
  int value = 0;
  if (ContentLengthOf(head, true, &value) == LengthState::kValid) {
    Set(contentLength, value);
    return 3;
  }
  return ContainsNoCase(head, "Connection: close") ? 1 : 0;
}

// Tells just that the name occurs; the value may still be malformed.
bool CHttpProtocol::HasContentLength(const char* text) {
  return ContainsNoCase(HeadOf(View(text)), kContentLength);
}

// 0 can mean absent, malformed or a real zero; GetBodyMode returns 3 just for a usable number and
// so tells them apart.
int CHttpProtocol::GetContentLength(const char* text) {
  int value = 0;
  return ContentLengthOf(HeadOf(View(text)), true, &value) == LengthState::kValid ? value : 0;
}

bool CHttpProtocol::IsChunkEnd(const char* buffer, int length) {
  // The length test comes before the pointer arithmetic, which would otherwise start ahead of the
  // buffer.
  return buffer != nullptr && length >= 5 && std::memcmp(buffer + length - 5, "0\r\n\r\n", 5) == 0;
}

// Gives GetMessageSize's answer; the three sizes are dropped.
int CHttpProtocol::IsMessageComplete(const char* text, int length) {
  int total = 0, head = 0, body = 0;
  return GetMessageSize(text, length, &total, &head, &body);
}

int CHttpProtocol::GetMessageSize(const char* text, int length, int* total, int* headLength, int* bodyLength) {
  if (text == nullptr || length <= 0) return 0;
  // Reads no further than length, so the buffer needs no terminator. A zero byte in the body
  // shortens this view but does no harm, since the body is measured by length below.
  const string_view v(text, strnlen(text, static_cast<std::size_t>(length)));
  const std::size_t end = v.find(kBlankLine);
  if (end == npos) return 0;
  int content = 0;
  switch (ContentLengthOf(v.substr(0, end + kBlankLine.size()), true, &content)) {
    // Returns 1 without writing the outputs, so callers have to initialise them to notice this
    // case.
    case LengthState::kAbsent: return 1;
    case LengthState::kMalformed: return 0;
    case LengthState::kValid: break;
  }
  // 64 bits, because a Content-Length near the int limit plus the head would overflow an int.
  const std::int64_t head = static_cast<std::int64_t>(end + kBlankLine.size());
  Set(bodyLength, content);
  // Both sizes are stored before the completeness test, so a caller learns how much to expect.
  // With a head of 60 and a body of 100, length 120 gives these two and returns 0; length 160 also
  // sets total to 160.
  Set(headLength, static_cast<int>(head));
  if (length < head + content) return 0;
  Set(total, static_cast<int>(head + content));
  return 1;
}

int CHttpProtocol::CheckContentLength(const char* method, const char* head, int size) {
  int value = 0;
  // The header name is matched with case here, unlike in the other users of ContentLengthOf.
  switch (ContentLengthOf(HeadOf(View(head)), false, &value)) {
    case LengthState::kAbsent: return 1;
    case LengthState::kMalformed: return 0;
    case LengthState::kValid: break;
  }
  // For POST a well-formed number is enough; for other methods it has to equal size.
  if (View(method) == "POST") return 1;
  return size == value ? 1 : 0;
}

bool CHttpProtocol::IsAllDigits(const char* text) { return AllDigits(View(text)); }

// --- Parsing ---

int CHttpProtocol::ParseRequest(const char* text, int length, std::string* url, std::string* body,
                                std::string* cookie, const char** data, int* dataLength) {
  if (text == nullptr || length <= 0) return 0;
  // Spans all length bytes, zero bytes included, so a binary body is neither cut nor missed.
  const string_view msg(text, static_cast<std::size_t>(length));
  const std::size_t http = msg.find("HTTP/");
  if (http == npos) return 0;
  // The URL begins after the method and one blank: 5 bytes for "POST ", 4 for "GET ".
  const std::size_t urlStart = msg.starts_with("POST") ? 5 : 4;
  const std::size_t urlEnd = msg.find(" HTTP/");
  // In "GET HTTP/1.1" the text " HTTP/" starts at 3, before the URL could begin at 4, and the
  // request is refused.
  if (urlEnd == npos || urlEnd < urlStart) return 0;
  const std::size_t blank = msg.find(kBlankLine);
  // If the blank line comes first, the " HTTP/" that was found lies in the body, not in the
  // request line.
  if (blank == npos || blank < urlEnd) return 0;
  const std::size_t bodyStart = blank + kBlankLine.size();
  const string_view head = msg.substr(0, bodyStart);

  int content = 0;
  if (ContentLengthOf(head, true, &content) == LengthState::kMalformed) return 0;
  // bodyStart is at most the message size, so the unsigned subtraction cannot wrap. This is the
  // last refusal; outputs are written from here on.
  if (content > 0 && msg.size() - bodyStart < static_cast<std::size_t>(content)) return 0;

  Set(url, std::string(msg.substr(urlStart, urlEnd - urlStart)));
  // Starts at the first "HTTP/", which keeps "Cookie:" in the URL before it from being taken for
  // the header.
  const std::size_t cookieAt = FindNoCase(head, "Cookie:", http);
  if (cookieAt != npos) {
    const std::size_t start = cookieAt + 7;
    const std::size_t end = head.find(kCrLf, start);
    // Stored untrimmed: "Cookie: a=1" gives " a=1" with its blank.
    if (end != npos) Set(cookie, std::string(head.substr(start, end - start)));
  }
  // Without a body the three body outputs are not touched, so callers have to preset them.
  if (content > 0) {
    // A second blank line inside the body separates a text part from the data after it.
    const string_view whole = msg.substr(bodyStart, static_cast<std::size_t>(content));
    // For the 12 bytes "id=7", blank line, "JPEG", split is 4: body becomes "id=7", data points at
    // the "J" and dataLength is 4.
    const std::size_t split = whole.find(kBlankLine);
    if (split != npos) {
      const std::size_t dataStart = split + kBlankLine.size();
      Set(body, std::string(whole.substr(0, split)));
      // Points into the caller's buffer, so it is valid just as long as that buffer is unchanged.
      Set(data, whole.data() + dataStart);
      Set(dataLength, static_cast<int>(whole.size() - dataStart));
    } else {
      Set(body, std::string(whole));
      Set(data, whole.data());
      Set(dataLength, content);
    }
  }
  return 1;
}

int CHttpProtocol::ParseUrlIds(const std::string& url, int* first, int* second) {
  // Set in advance, so every return below that reports a failure leaves both at -1.
  Set(first, -1);
  Set(second, -1);
  if (url.empty()) return 1;
  const std::size_t s1 = url.find('/');
  if (s1 == std::string::npos) return 0;
  const std::size_t s2 = url.find('/', s1 + 1);
  if (s2 == std::string::npos) return 0;
  const std::size_t s3 = url.find('/', s2 + 1);
  const string_view u(url);
  // For "/12/34/file" the slashes are at 0, 3 and 6, which gives "12" and "34".
  const string_view p1 = u.substr(s1 + 1, s2 - s1 - 1);
  const string_view p2 = s3 == npos ? u.substr(s2 + 1) : u.substr(s2 + 1, s3 - s2 - 1);
  int a = 0, b = 0;
  // Empty parts are refused explicitly, because ParseDigits would read them as 0. Parsing into
  // locals means that both ids are stored or neither.
  if (p1.empty() || p2.empty() || !ParseDigits(p1, &a) || !ParseDigits(p2, &b)) return 0;
  Set(first, a);
  Set(second, b);
  return 1;
}

int CHttpProtocol::ParseUrl(const std::string& url, std::string* query, int* first, int* second,
                            std::string* callback) {
  const std::size_t mark = url.find('?');
  std::string path = url;
  if (mark != std::string::npos) {
    Set(query, url.substr(mark + 1));
    // Cut before the ids are read, so "/1/2?x=3" gives the ids 1 and 2 and the query "x=3";
    // otherwise the second part would be "2?x=3" and fail.
    path = url.substr(0, mark);
  }
  static constexpr string_view kCallback = "callback=";
  const std::size_t at = path.find(kCallback);
  if (at != std::string::npos) Set(callback, path.substr(at + kCallback.size()));
  // The result is ignored on purpose of the contract above: a URL without ids is still accepted,
  // with both at -1.
  ParseUrlIds(path, first, second);
  return 1;
}

int CHttpProtocol::ParseHttpRequest(const char* text, int length, int* method, int* first, int* second,
                                    std::string* url, std::string* callback, std::string* query, std::string* body,
                                    std::string* cookie, const char** data, int* dataLength) {
  // A local copy, because url may be null while ParseUrl needs the text in either case.
  std::string parsedUrl;
  if (!ParseRequest(text, length, &parsedUrl, body, cookie, data, dataLength)) return 0;
  Set(url, parsedUrl);
  // Emptied first, since ParseUrl writes it just when the URL has one; a reused string would
  // otherwise keep its old text.
  Set(callback, std::string());
  ParseUrl(parsedUrl, query, first, second, callback);
  const bool get = string_view(text, static_cast<std::size_t>(length)).starts_with("GET");
  Set(method, get ? 1 : 2);
  // Just the text is emptied; data and dataLength still describe a body that came with the GET.
  if (get) Set(body, std::string());
  return 1;
}

int CHttpProtocol::ParseResponse(const char* text, int* status, std::string* body) {
  const string_view v = View(text);
  const std::size_t http = v.find("HTTP/");
  if (http == npos) return 0;
  const std::size_t blank = v.find(kBlankLine, http);
  if (blank == npos) return 0;
  const std::size_t bodyStart = blank + kBlankLine.size();
  // The status is looked for in the head alone, so body text cannot turn a failure into a 200.
  const string_view head = v.substr(0, bodyStart);
  int content = 0;
  if (ContentLengthOf(head, true, &content) == LengthState::kMalformed) return 0;
  if (content > 0 && v.size() - bodyStart < static_cast<std::size_t>(content)) return 0;
  Set(status, Contains(head, kOk) ? 200 : 400);
  // Left unchanged when there is no body, so a reused string keeps its earlier contents.
  if (content > 0) Set(body, std::string(v.substr(bodyStart, static_cast<std::size_t>(content))));
  return 1;
}

int CHttpProtocol::ParseRange(const char* text, int* hasRange, std::int64_t* first, std::int64_t* last) {
  string_view value;
  if (!HeaderValue(HeadOf(View(text)), "Range:", true, &value)) return 0;
  const std::size_t eq = value.find('=');
  if (eq == npos) return 0;
  string_view range = value.substr(eq + 1);
  // Drops anything from a second '=' on; without one, find gives npos and the range stays whole.
  range = range.substr(0, range.find('='));
  const std::size_t dash = range.find('-');
  std::int64_t a = 0, b = 0;
  // "bytes=100-199" gives 100 and 199. In "bytes=-500" the part before the dash is empty, so first
  // is 0 and last 500; "bytes=500-" gives 500 and 0.
  if (!ParseLeading(range.substr(0, dash), &a)) return 0;
  if (dash != npos) {
    string_view rest = range.substr(dash + 1);
    if (!ParseLeading(rest.substr(0, rest.find('-')), &b)) return 0;
  }
  Set(hasRange, 1);
  Set(first, a);
  Set(last, b);
  return 1;
}

int CHttpProtocol::ParseHost(const char* text, std::string* host, int* port) {
  string_view value;
  if (!HeaderValue(HeadOf(View(text)), "Host:", true, &value)) return 0;
  value = TrimBlanks(value);
  const std::size_t colon = value.find(':');
  // Exactly one colon separates a port. An IPv6 address such as "[::1]" has more, so it stays
  // whole and gets port 80.
  if (colon != npos && value.find(':', colon + 1) == npos) {
    int number = 0;
    // Parsed before host is stored, so a number that does not fit leaves both outputs alone.
    if (!ParseLeading(value.substr(colon + 1), &number)) return 0;
    Set(host, std::string(TrimBlanks(value.substr(0, colon))));
    Set(port, number);
  } else {
    Set(host, std::string(value));
    Set(port, 80);
  }
  return 1;
}

void CHttpProtocol::TrimSpace(std::string& text) {
  const string_view trimmed = TrimBlanks(text);
  // The view points into text itself, so a separate string is built before text is replaced.
  text = std::string(trimmed);
}

const char* CHttpProtocol::GetMimeType(const char* extension) {
  static constexpr struct {
    string_view extension;
    const char* type;
  } kTypes[] = {
      {"jpg", "image/jpeg"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/MP2T"},
      {"mp4", "video/mp4"},
  };
  for (const auto& t : kTypes) {
    // Expects the extension without its dot, in either case. Null becomes the empty text, matches
    // no entry and ends at the octet-stream default.
    if (compat::AsciiEqualNoCase(View(extension), t.extension)) return t.type;
  }
  return kOctetStream;
}

const char* CHttpProtocol::GetFileMimeType(const char* fileName) {
  if (fileName == nullptr) return kOctetStream;
  // The folder part is removed first, so a dot in "/a.d/name" is not taken for the start of an
  // extension.
  const std::string name = compat::BaseName(fileName);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return kOctetStream;
  // The temporary string lives until the call returns, and the result points to a constant, not
  // into it.
  return GetMimeType(name.substr(dot + 1, 31).c_str());
}

// --- Building ---

int CHttpProtocol::GetDateLine(char* out, int size) { return Emit(out, size, "%s", DateLine().c_str()); }

// Content-Length counts the whole body even when Emit has to cut the text, so out needs room for
// both head and body.
int CHttpProtocol::BuildResponse(char* out, int size, const char* status, const char* body) {
  const std::string date = DateLine();
  if (body == nullptr || *body == '\0') return Emit(out, size, kShortResponse, OrEmpty(status), date.c_str());
  return Emit(out, size, kHtmlResponse, OrEmpty(status), date.c_str(), static_cast<long>(std::strlen(body)), body);
}

int CHttpProtocol::MakePacket(char* out, int size, int statusCode, const char* body) {
  // Zero-filled, so it is a terminated text even if the conversion writes nothing; BuildResponse
  // then chooses the short form.
  char utf8[2448] = {};
  // A failed conversion is logged but does not stop the packet; whatever is in the buffer is sent
  // with the status.
  if (Acsii2Utf8(body, utf8, sizeof utf8) == 0)
    Log()->WriteLog(2, "CHttpProtocol::MakePacket(Acsii2Utf8(%s)Failed)", body ? body : "(null)");
  return BuildResponse(out, size, StatusText(statusCode), utf8);
}

int CHttpProtocol::MakeHtmlHead(int statusCode, long length, char* out, int size) {
  const std::string date = DateLine();
  // A length of 0 selects the short response, which has no Content-Length or Content-Type line.
  if (length == 0) return Emit(out, size, kShortResponse, StatusText(statusCode), date.c_str());
  return Emit(out, size, kHtmlHead, StatusText(statusCode), date.c_str(), length);
}

// The status is fixed at 200; an empty picture gets the short response, as in MakeHtmlHead.
int CHttpProtocol::MakeJpegHead(long length, char* out, int size) {
  const std::string date = DateLine();
  if (length == 0) return Emit(out, size, kShortResponse, kOk, date.c_str());
  return Emit(out, size, kJpegHead, kOk, date.c_str(), length);
}

int CHttpProtocol::BuildClientRequest(char* out, int size, int first, int second, const char* query,
                                      const char* body) {
  const std::string date = DateLine();
  // The choice of GET or POST depends on the body alone; the ids and the query are sent either
  // way.
  if (body == nullptr || *body == '\0') return Emit(out, size, kClientGet, first, second, OrEmpty(query), date.c_str());
  return Emit(out, size, kClientPost, first, second, OrEmpty(query), date.c_str(),
              static_cast<long>(std::strlen(body)), body);
}

int CHttpProtocol::BuildFileHead(char* out, int size, std::int64_t length, int isRange, std::int64_t first,
                                 std::int64_t last, std::int64_t total, const char* fileName) {
  const std::string date = DateLine();
  // A partial answer carries no file name, so fileName is not read here.
  if (isRange) return Emit(out, size, kFilePart, kPartial, first, last, total, date.c_str(), length);
  // The name goes into the header without quotes, so it is URL-encoded first.
  const std::string name = UrlEncode(OrEmpty(fileName));
  return Emit(out, size, kFileDownload, kOk, name.c_str(), date.c_str(), length);
}

int CHttpProtocol::BuildTypedFileHead(char* out, int size, std::int64_t length, int isRange, std::int64_t first,
                                      std::int64_t last, std::int64_t total, const char* downloadName,
                                      const char* typeFileName) {
  const std::string date = DateLine();
  // The type follows typeFileName, not the name offered for the download, so the two may differ.
  const char* type = GetFileMimeType(typeFileName);
  // A range wins over a download name. Otherwise a non-empty name makes the file an attachment,
  // and without one just its type and length are sent.
  if (isRange) return Emit(out, size, kTypedFilePart, kPartial, first, last, total, date.c_str(), length, type);
  if (downloadName != nullptr && *downloadName != '\0') {
    const std::string name = UrlEncode(downloadName);
    return Emit(out, size, kTypedFileDownload, kOk, name.c_str(), date.c_str(), length, type);
  }
  return Emit(out, size, kTypedFile, kOk, date.c_str(), length, type);
}
