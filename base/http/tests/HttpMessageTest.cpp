/*
 * Checks the static builders and parsers of CHttpProtocol against tables of literal bytes and
 * expected results. The clock and the log writer are set on the class itself, so the builder tests
 * share a fixture that installs both and takes them away again, while the recognising, measuring
 * and parsing tests need no setup. Many parser inputs are first copied into heap blocks of their
 * exact size, so that reading too far can be detected. Output variables usually start with a
 * marker such as -1 or "-", which shows whether a call wrote them or left them alone.
 */
#include "base/HttpMessage.h"

#include <gtest/gtest.h>

#include "base/LogWriter.h"
#include "support/TestDir.h"
#include "testsupport/DescriptorCheck.h"

#include <clocale>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace {

using std::string;

constexpr std::int64_t kNow = 1709629623;  // Tue, 05 Mar 2024 09:07:03 UTC
// The expected line puts the month before the day, unlike the usual HTTP date order; the golden
// strings rely on exactly these 37 bytes.
constexpr char kDate[] = "Date: Tue, Mar 05 2024 09:07:03 GMT\r\n";
// Ends with the blank line that closes a head, so whatever a table row appends after it is the
// body.
constexpr char kTail[] =
    "Version: Brevant Web 7.11.0.1 20170518\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: *\r\n\r\n";

// Every test of this program must leave the descriptors it found.
const auto* const kDescriptorCheck = ::testing::AddGlobalTestEnvironment(new testsupport::DescriptorCheck);

// A copy of the bytes in a heap block of exactly that size, so ASan sees any read past them.
struct Exact {
  // With terminate set, the block gets one extra byte for a NUL, for functions that take no
  // length. Without it, a function that looks for a NUL instead of obeying its length runs off the
  // block.
  explicit Exact(std::string_view s, bool terminate = false)
      : size(s.size()), bytes(new char[s.size() + (terminate ? 1 : 0)]) {
    std::memcpy(bytes.get(), s.data(), s.size());
    if (terminate) bytes[s.size()] = '\0';
  }
  const char* begin() const { return bytes.get(); }
  const char* end() const { return bytes.get() + size; }
  // Counts the copied bytes only, never the added NUL, so end() points at the NUL when there is
  // one.
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

// Builders run with a fixed clock under a decimal-comma locale, which must not show in the bytes.
// A log writer of the test's own in a temporary application folder.
LogWriterSetup TestLogSetup(const std::string& app) {
  LogWriterSetup setup;
  // Both folders point into the test's own directory, which is where LogText later looks for the
  // Log folder.
  setup.appFolder = setup.moduleFolder = app;
  setup.moduleFileName = "libx.so";
  setup.exeName = "prog";
  setup.moduleName = "libx";
  return setup;
}

// Installs the fixed clock, the test's log writer and a German locale before each builder test,
// and undoes all three afterwards. They are process-wide, so a setting left behind would change
// the results of later tests.
class HttpBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    CHttpProtocol::SetClock([] { return kNow; });
    CHttpProtocol::SetLogWriter(&log_);
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The name is copied at once because the next setlocale call may overwrite the storage behind
    // the returned pointer.
    oldLocale_ = old ? old : "C";
    // A failure here skips the test body, but gtest still runs TearDown, so oldLocale_ has to be
    // filled before this line.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all is needed";
  }
  void TearDown() override {
    std::setlocale(LC_ALL, oldLocale_.c_str());
    // The writer is detached before it is released, and it is destroyed only after TearDown, so
    // CHttpProtocol never keeps a pointer to a dead object.
    CHttpProtocol::SetLogWriter(nullptr);
    CHttpProtocol::SetClock(nullptr);
    log_.Release();
  }
  // Releases the writer before reading the file, so call it after the last message a test wants to
  // see. The result is empty unless the folder holds exactly one file, which makes a missing or a
  // second log file fail the caller's size check.
  std::string LogText() {
    log_.Release();
    const auto files = testsupport::ListFolder(app_ + "Log");
    return files.size() == 1 ? testsupport::ReadFile(app_ + "Log/" + files[0]) : std::string();
  }
  testsupport::TestDir dir_;
  // Members are built in declaration order and destroyed in reverse: the directory must exist
  // before app_ names a folder in it, and the writer must be gone before the directory is. Keep
  // dir_, app_ and log_ in this order.
  const std::string app_ = dir_.Sub("app");
  LogWriter log_{kCanonicalProfile, TestLogSetup(app_)};

 private:
  string oldLocale_;
};

// One builder call with its arguments fixed, reduced to a buffer and a size. The member is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct BuildCase {
  const char* name;
  int (*build)(char* out, int size);
  string want;
};

// Both GoldenBytes and CutsAtTheBufferSize walk this table, so a new row gets the exact-bytes
// check and the truncation check, and must stay below 1024 bytes to fit the first one's buffer.
// The rows also pin some mappings: packet code 404 is sent as 400 Bad Request, and a head for
// length 0 carries neither Content-Length nor Content-Type.
const BuildCase kBuildCases[] = {
    {"date line", [](char* o, int n) { return CHttpProtocol::GetDateLine(o, n); }, kDate},
    {"short response", [](char* o, int n) { return CHttpProtocol::BuildResponse(o, n, "200 OK", ""); },
     string("HTTP/1.1 200 OK\r\n") + kDate + kTail},
    {"short response null body",
     [](char* o, int n) { return CHttpProtocol::BuildResponse(o, n, "405 Method Not Allowed", nullptr); },
     string("HTTP/1.1 405 Method Not Allowed\r\n") + kDate + kTail},
    {"html response", [](char* o, int n) { return CHttpProtocol::BuildResponse(o, n, "200 OK", "<p>hi</p>"); },
     string("HTTP/1.1 200 OK\r\n") + kDate +
         "Content-Length: 9\r\nContent-Type: text/html;charset=utf-8\r\n" + kTail + "<p>hi</p>"},
    {"packet 404 is bad request", [](char* o, int n) { return CHttpProtocol::MakePacket(o, n, 404, "nope"); },
     string("HTTP/1.1 400 Bad Request\r\n") + kDate +
         "Content-Length: 4\r\nContent-Type: text/html;charset=utf-8\r\n" + kTail + "nope"},
    {"packet 405 empty body", [](char* o, int n) { return CHttpProtocol::MakePacket(o, n, 405, ""); },
     string("HTTP/1.1 405 Method Not Allowed\r\n") + kDate + kTail},
    {"html head", [](char* o, int n) { return CHttpProtocol::MakeHtmlHead(200, 1234567, o, n); },
     string("HTTP/1.1 200 OK\r\n") + kDate +
         "Content-Length: 1234567\r\nContent-Type: text/html;charset=utf-8\r\n" + kTail},
    {"html head of 0 is short", [](char* o, int n) { return CHttpProtocol::MakeHtmlHead(302, 0, o, n); },
     string("HTTP/1.1 400 Bad Request\r\n") + kDate + kTail},
    {"jpeg head", [](char* o, int n) { return CHttpProtocol::MakeJpegHead(5000, o, n); },
     string("HTTP/1.1 200 OK\r\n") + kDate +
         "Content-Length: 5000\r\nContent-Type: image/jpeg;charset=utf-8\r\n" + kTail},
    {"jpeg head of 0 is short", [](char* o, int n) { return CHttpProtocol::MakeJpegHead(0, o, n); },
     string("HTTP/1.1 200 OK\r\n") + kDate + kTail},
    {"client get", [](char* o, int n) { return CHttpProtocol::BuildClientRequest(o, n, 12, 34, "a=1&b=2", ""); },
     string("GET /12/34?a=1&b=2 HTTP/1.1 \r\n") + kDate +
         "Connection:Keep-Alive\r\nVersion: Corlith6.14.0.1 20130731\r\n\r\n"},
    {"client post", [](char* o, int n) { return CHttpProtocol::BuildClientRequest(o, n, -1, 7, "q", "{\"k\":1}"); },
     string("POST /-1/7?q HTTP/1.1 \r\n") + kDate +
         "Content-Length: 7\r\nContent-Type: text/html;charset=utf-8\r\nConnection:Keep-Alive\r\n"
         "Version: Corlith6.14.0.1 20130731\r\n\r\n{\"k\":1}"},
    {"file part",
     [](char* o, int n) {
       // The arguments after the size are content length, part flag, first byte, last byte, total
       // and download name. The range is inclusive: 9294967295 - 5000000000 + 1 = 4294967296. All
       // of these exceed 32 bits, so a narrowing anywhere would show. Flag 1 gives 206 with a
       // Content-Range and ignores the name; flag 0, as in the next row, gives 200 with the name
       // and ignores the range.
       return CHttpProtocol::BuildFileHead(o, n, 4294967296LL, 1, 5000000000LL, 9294967295LL, 9999999999LL, "x");
     },
     string("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5000000000-9294967295/9999999999\r\n") + kDate +
         "Content-Length: 4294967296\r\nContent-Type: application/octet-stream;charset=utf-8\r\n" + kTail},
    {"file download",
     [](char* o, int n) { return CHttpProtocol::BuildFileHead(o, n, 6000000000LL, 0, 1, 2, 3, "a b&c\r\n.avi"); },
     string("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Disposition: attachment;filename=a+b%26c%0D%0A.avi\r\n") +
         kDate + "Content-Length: 6000000000\r\nContent-Type: application/octet-stream;charset=utf-8\r\n" + kTail},
    {"typed file part",
     [](char* o, int n) { return CHttpProtocol::BuildTypedFileHead(o, n, 100, 1, 0, 99, 200, "dl.ts", "seg.TS"); },
     string("HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-99/200\r\n") + kDate +
         "Content-Length: 100\r\nContent-Type: video/MP2T\r\n" + kTail},
    {"typed file download",
     [](char* o, int n) { return CHttpProtocol::BuildTypedFileHead(o, n, 10, 0, 0, 0, 0, "my clip.mp4", "x.mp4"); },
     string("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Disposition: attachment;filename=my+clip.mp4\r\n") +
         kDate + "Content-Length: 10\r\nContent-Type: video/mp4\r\n" + kTail},
    {"typed file",
     [](char* o, int n) { return CHttpProtocol::BuildTypedFileHead(o, n, 3, 0, 0, 0, 0, "", "list.m3u8"); },
     string("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n") + kDate +
         "Content-Length: 3\r\nContent-Type: application/vnd.apple.mpegurl\r\n" + kTail},
};

TEST_F(HttpBuild, GoldenBytes) {
  for (const BuildCase& c : kBuildCases) {
    char out[1024];
    const int n = c.build(out, sizeof out);
    EXPECT_EQ(string(out), c.want) << c.name;
    // The returned length leaves out the terminating NUL.
    EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.name;
  }
}

// Every builder writes into an exact-size heap block: cut at size - 1, terminated, true length.
TEST_F(HttpBuild, CutsAtTheBufferSize) {
  for (const BuildCase& c : kBuildCases) {
    const int full = static_cast<int>(c.want.size());
    // For the 37-byte date line the sizes are 38, 37, 18 and 1, and the calls must return 37, 36,
    // 17 and 0. The first is the smallest buffer that holds everything; the last has room for the
    // terminator alone.
    for (int size : {full + 1, full, full / 2, 1}) {
      std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(size)]);
      const int n = c.build(out.get(), size);
      // Unlike snprintf, a builder reports the bytes it stored, not the bytes it needed, so a
      // result of size - 1 may mean a cut or an exact fit.
      EXPECT_EQ(n, std::min(full, size - 1)) << c.name << " size " << size;
      EXPECT_EQ(string(out.get()), c.want.substr(0, static_cast<std::size_t>(n))) << c.name << " size " << size;
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    // With no room at all not even a terminator may be written, which the check of untouched[0]
    // confirms.
    EXPECT_EQ(c.build(untouched, 0), 0) << c.name;
    EXPECT_EQ(c.build(untouched, -5), 0) << c.name;
    EXPECT_EQ(c.build(nullptr, 100), 0) << c.name;
    EXPECT_EQ(untouched[0], 'x') << c.name;
  }
}

// The cases cover the epoch, the leap day of a century year and the last second of a year. The
// fixture's German locale is active, so day and month names taken from the locale would fail the
// comparison.
TEST_F(HttpBuild, DateLineFollowsTheClockInEnglish) {
  struct Case {
    std::int64_t when;
    const char* want;
  } const cases[] = {
      {0, "Date: Thu, Jan 01 1970 00:00:00 GMT\r\n"},
      {951782400, "Date: Tue, Feb 29 2000 00:00:00 GMT\r\n"},
      {1735689599, "Date: Tue, Dec 31 2024 23:59:59 GMT\r\n"},
  };
  // The clock lambda captures nothing, so the value it reads needs static storage; an ordinary
  // local could not be used inside it.
  static std::int64_t when;
  CHttpProtocol::SetClock([] { return when; });
  for (const Case& c : cases) {
    when = c.when;
    char out[64];
    CHttpProtocol::GetDateLine(out, sizeof out);
    EXPECT_STREQ(out, c.want);
  }
}

TEST_F(HttpBuild, MakePacketLogsANullBodyAndCutsLongBodies) {
  // A null or empty body converts to nothing: both are logged at level 2, and the level filters.
  char out[4096];
  CHttpProtocol::MakePacket(out, sizeof out, 200, nullptr);
  EXPECT_EQ(string(out), string("HTTP/1.1 200 OK\r\n") + kDate + kTail);
  CHttpProtocol::MakePacket(out, sizeof out, 400, "");
  // A body that converts to something logs nothing, so this call must add no entry to the two
  // before it.
  CHttpProtocol::MakePacket(out, sizeof out, 200, "converted");
  // From level 3 on the level 2 message is dropped, so the null body in the next call leaves no
  // trace in the log.
  log_.SetLevel(3);
  CHttpProtocol::MakePacket(out, sizeof out, 200, nullptr);
  const string log = LogText();
  const string text[] = {"CHttpProtocol::MakePacket(Acsii2Utf8((null))Failed)\r\n",
                         "CHttpProtocol::MakePacket(Acsii2Utf8()Failed)\r\n"};
  // Each entry is a 24-byte prefix followed by its text. The exact total proves that two of the
  // four calls logged, and the offsets below skip one prefix for the first text and two prefixes
  // plus the first text for the second.
  ASSERT_EQ(log.size(), 2 * 24 + text[0].size() + text[1].size()) << log;
  EXPECT_EQ(log.substr(24, text[0].size()), text[0]);
  EXPECT_EQ(log.substr(2 * 24 + text[0].size()), text[1]);

  // The UTF-8 body goes through a 2448-byte buffer: at most 2447 bytes, never half a character.
  const string body = string(2446, 'a') + "\xE4\xB8\xAD";
  std::unique_ptr<char[]> big(new char[8192]);
  CHttpProtocol::MakePacket(big.get(), 8192, 200, body.c_str());
  // The body is 2446 letters plus one three-byte character, 2449 bytes in all. After the letters
  // only one of the 2447 usable bytes is left, so the whole character is dropped and the announced
  // length is 2446, not 2447.
  EXPECT_NE(string(big.get()).find("Content-Length: 2446\r\n"), string::npos);
  EXPECT_TRUE(string(big.get()).ends_with(string(kTail) + string(2446, 'a')));
}

TEST(HttpRecognise, MethodsHeadsAndChunks) {
  EXPECT_TRUE(CHttpProtocol::IsGet("GET / HTTP/1.1"));
  // Method names are matched with case, unlike the header names in the tests below.
  EXPECT_FALSE(CHttpProtocol::IsGet("get / HTTP/1.1"));
  EXPECT_TRUE(CHttpProtocol::IsPost("POST /"));
  EXPECT_FALSE(CHttpProtocol::IsPost("POS"));
  EXPECT_TRUE(CHttpProtocol::IsRequest("POST"));
  EXPECT_FALSE(CHttpProtocol::IsRequest("PUT /"));
  EXPECT_FALSE(CHttpProtocol::IsRequest(nullptr));
  EXPECT_TRUE(CHttpProtocol::HasHeaderEnd("a\r\n\r\nb"));
  EXPECT_FALSE(CHttpProtocol::HasHeaderEnd("a\r\n\r"));

  // The end mark is the five bytes of a zero chunk size and its blank line, found at the very end
  // of the given length. A blank line alone is too short, data in front is fine, and one byte
  // after it makes the answer false.
  EXPECT_FALSE(CHttpProtocol::IsChunkEnd("\r\n\r\n", 4));
  EXPECT_TRUE(CHttpProtocol::IsChunkEnd("0\r\n\r\n", 5));
  EXPECT_TRUE(CHttpProtocol::IsChunkEnd("abc\r\n0\r\n\r\n", 10));
  EXPECT_FALSE(CHttpProtocol::IsChunkEnd("0\r\n\r\nx", 6));
  EXPECT_FALSE(CHttpProtocol::IsChunkEnd(nullptr, 5));

  // Empty text passes because no character breaks the rule, so a caller that needs a number has to
  // check for emptiness itself.
  EXPECT_TRUE(CHttpProtocol::IsAllDigits(""));
  EXPECT_TRUE(CHttpProtocol::IsAllDigits("0123"));
  EXPECT_FALSE(CHttpProtocol::IsAllDigits("12 "));
  EXPECT_FALSE(CHttpProtocol::IsAllDigits("-1"));

  int length = -7;
  EXPECT_EQ(CHttpProtocol::GetHeaderLength("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", &length), 1);
  // The head length includes the blank line: 17 bytes of status line, 6 of "A: b" and 2 for the
  // empty line make 25.
  EXPECT_EQ(length, 25);
  length = -7;
  EXPECT_EQ(CHttpProtocol::GetHeaderLength("HTTP/1.1 200 OK\r\n", &length), 0);
  // Without a blank line the call fails and the output keeps its old value.
  EXPECT_EQ(length, -7);

  int head = 0, close = -1, ok = -1;
  EXPECT_EQ(CHttpProtocol::ParseResponseHead("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", &head, &close, &ok), 1);
  // 17 bytes of status line, 19 of the Connection header and 2 for the blank line.
  EXPECT_EQ(head, 38);
  EXPECT_EQ(close, 1);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(CHttpProtocol::ParseResponseHead("HTTP/1.1 404 Not Found\r\n\r\n200 OK Connection: close", &head, &close,
                                             &ok),
            1);
  EXPECT_EQ(close, 0) << "the body is not read as headers";
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(CHttpProtocol::ParseResponseHead("HTTP/1.1 200 OK\r\n", &head, &close, &ok), 0);
}

TEST(HttpMeasure, ContentLengthAndBodyMode) {
  struct Case {
    const char* text;
    // 0 stands for a missing, malformed, negative or overflowing length as well as a real zero, so
    // this value alone cannot tell them apart; the body mode can. The largest accepted value is
    // 2147483647, and one more is refused rather than wrapped.
    int contentLength;  // GetContentLength
    // 3 means a usable length, 2 chunked even with a length beside it, 1 Connection: close, and 0
    // none of these. An empty value counts as a usable 0, while "12abc" does not count, and the
    // row with -3 falls through to the close header.
    int mode;           // GetBodyMode
    int modeLength;     // its content length (-1: untouched)
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 42, 3, 42},
      {"HTTP/1.1 200 OK\r\ncontent-length:7\r\n\r\n", 7, 3, 7},
      {"HTTP/1.1 200 OK\r\nContent-Length:   12  \r\n\r\n", 12, 3, 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 0, 3, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 0, 0, -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\nConnection: close\r\n\r\n", 0, 1, -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", 2147483647, 3, 2147483647},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 0, 0, -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0, 0, -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", 0, 0, -1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 5, 2, -1},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, 1, -1},
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 9\r\n", 0, 0, -1},
      {"", 0, 0, -1},
  };
  for (const Case& c : cases) {
    const Exact text(c.text, true);
    EXPECT_EQ(CHttpProtocol::GetContentLength(text.begin()), c.contentLength) << c.text;
    int length = -1;
    EXPECT_EQ(CHttpProtocol::GetBodyMode(text.begin(), &length), c.mode) << c.text;
    EXPECT_EQ(length, c.modeLength) << c.text;
  }
  // Only the presence of the header name matters here, in any case and with any value, but the
  // search stops at the blank line.
  EXPECT_TRUE(CHttpProtocol::HasContentLength("A\r\nCONTENT-LENGTH: x"));
  EXPECT_FALSE(CHttpProtocol::HasContentLength("A\r\n\r\nContent-Length: 3"));
  EXPECT_EQ(CHttpProtocol::GetContentLength(nullptr), 0);
}

TEST(HttpMeasure, MessageCompleteAndSize) {
  const string head10 = "POST /1/2 HTTP/1.1\r\nContent-Length: 10\r\n\r\n";  // 42 bytes
  struct Case {
    string text;
    int complete;
    // The head and body sizes are written as soon as the head is whole and its length is valid,
    // the total only once the body has arrived too: the first row has 5 of 10 bytes and leaves the
    // total alone. A message without Content-Length is complete at its blank line, yet none of the
    // three is set. In the row with 2147483647, adding the 47-byte head would overflow an int, so
    // it must count as incomplete.
    int total, head, body;  // -1: untouched
  } const cases[] = {
      {head10 + "12345", 0, -1, 42, 10},
      {head10 + "1234567890", 1, 52, 42, 10},
      {head10 + "1234567890extra", 1, 52, 42, 10},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, -1, -1, -1},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, -1, -1, -1},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n1", 0, -1, -1, -1},
      {"POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n", 0, -1, 47, 2147483647},
      {"POST / HTTP/1.1\r\ncontent-length: 0\r\n\r\n", 1, 38, 38, 0},
  };
  for (const Case& c : cases) {
    const Exact text(c.text, true);
    const int length = static_cast<int>(c.text.size());
    EXPECT_EQ(CHttpProtocol::IsMessageComplete(text.begin(), length), c.complete) << c.text;
    int total = -1, head = -1, body = -1;
    // Both functions are held to the same column, so they have to agree on when a message is
    // whole.
    EXPECT_EQ(CHttpProtocol::GetMessageSize(text.begin(), length, &total, &head, &body), c.complete) << c.text;
    EXPECT_EQ(total, c.total) << c.text;
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
  // The length bounds the search even when the terminator lies further on.
  const string full = head10 + "1234567890";
  // The blank line starts at offset 38, so the first 30 bytes end inside the Content-Length
  // header.
  EXPECT_EQ(CHttpProtocol::IsMessageComplete(full.c_str(), 30), 0);
  EXPECT_EQ(CHttpProtocol::IsMessageComplete(full.c_str(), 0), 0);
  EXPECT_EQ(CHttpProtocol::IsMessageComplete(nullptr, 10), 0);
}

// A request passes when it has no Content-Length or a valid one, and fails when the value is
// malformed or too large for an int. The method must match as a whole word, so POSTX is refused. A
// declared length of 10 passes for POST even with a size of 3, so this is no test for a complete
// body.
TEST(HttpMeasure, CheckContentLength) {
  struct Case {
    const char* method;
    const char* head;
    int size;
    int want;
  } const cases[] = {
      {"GET", "GET / HTTP/1.1\r\n\r\n", 99, 1},
      {"GET", "GET / HTTP/1.1\r\ncontent-length: x\r\n\r\n", 99, 1},  // searched with case
      {"GET", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 99, 0},
      {"POST", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 99, 0},
      {"POST", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 3, 1},
      {"POSTX", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 3, 0},
      {"GET", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 10, 1},
      {"GET", "GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CHttpProtocol::CheckContentLength(c.method, c.head, c.size), c.want) << c.method << " " << c.head;
  }
}

// What ParseRequest produced, with the data range as offsets into the input.
struct Request {
  // The defaults double as markers for untouched outputs, so an empty {} in a table means the
  // request was refused and nothing was written.
  int result = 0;
  string url = "-", body = "-", cookie = "-";
  long dataOffset = -1;
  int dataLength = -1;
};

// Runs ParseRequest on an unterminated copy, so the length is the only bound it has. The data
// pointer it returns points into that copy, which dies with this function; that is why the
// position is kept as an offset.
Request ParseExact(std::string_view text) {
  const Exact in(text);
  Request r;
  const char* data = nullptr;
  r.result = CHttpProtocol::ParseRequest(in.begin(), static_cast<int>(in.size), &r.url, &r.body, &r.cookie, &data,
                                         &r.dataLength);
  if (data != nullptr) {
    EXPECT_GE(data, in.begin());
    EXPECT_LE(data + r.dataLength, in.end());
    r.dataOffset = data - in.begin();
  }
  return r;
}

// A blank line inside the body splits it: with length 11 the body is "abc" and the data is the 4
// bytes at 42 + 3 + 4 = 49. The split is searched only within the declared length, so with length
// 3 the same text gives no split, and the data range then covers the whole body.
TEST(HttpParse, ParseRequest) {
  struct Case {
    const char* name;
    // The length 4294967301 is 2^32 + 5. Cut to 32 bits it would be 5 and match "hello", so the
    // row proves that overflow is refused and not wrapped.
    string text;
    Request want;
  } const cases[] = {
      {"get", "GET /1/2?a=b HTTP/1.1\r\nHost: x\r\n\r\n", {1, "/1/2?a=b", "-", "-", -1, -1}},
      {"cookie untrimmed", "GET /a HTTP/1.1\r\ncookie: id=7; s=1\r\n\r\n", {1, "/a", "-", " id=7; s=1", -1, -1}},
      {"post body", "POST /3/4 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {1, "/3/4", "hello", "-", 41, 5}},
      {"post body then data",
       "POST /3/4 HTTP/1.1\r\nContent-Length: 11\r\n\r\nabc\r\n\r\nDATA",
       {1, "/3/4", "abc", "-", 49, 4}},
      {"blank line beyond the body is not a split",
       "POST /3/4 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc\r\n\r\nDATA",
       {1, "/3/4", "abc", "-", 41, 3}},
      {"zero length", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {1, "/x", "-", "-", -1, -1}},
      {"truncated body", "POST /3/4 HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello", {}},
      {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 4294967301\r\n\r\nhello", {}},
      {"inconsistent length", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", {}},
      {"no blank line", "GET /a HTTP/1.1\r\nHost: x\r\n", {}},
      {"no HTTP/", "GET /a\r\n\r\n", {}},
      {"HTTP/ without blank", "GET /aHTTP/1.1\r\n\r\n", {}},
      {"HTTP/ before the url", "GET HTTP/1.1\r\n\r\n", {}},
      {"too short for a method", " HTTP/", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const Request got = ParseExact(c.text);
    EXPECT_EQ(got.result, c.want.result) << c.name;
    EXPECT_EQ(got.url, c.want.url) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
    EXPECT_EQ(got.cookie, c.want.cookie) << c.name;
    EXPECT_EQ(got.dataOffset, c.want.dataOffset) << c.name;
    EXPECT_EQ(got.dataLength, c.want.dataLength) << c.name;
  }
}

// Every prefix of a request is incomplete; only the whole one parses.
TEST(HttpParse, EveryTruncationIsRefused) {
  // The declared 12 bytes are "b=1", a blank line and "bytes": 3 + 4 + 5. The blank line inside
  // the body makes sure that a prefix ending there is not taken for a whole request.
  const string full = "POST /9/8?callback=f HTTP/1.1\r\nCookie: c=1\r\nContent-Length: 12\r\n\r\nb=1\r\n\r\nbytes";
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(ParseExact(std::string_view(full).substr(0, n)).result, 0) << n;
  }
  const Request r = ParseExact(full);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.body, "b=1");
  EXPECT_EQ(r.dataLength, 5);
  EXPECT_EQ(full.substr(static_cast<std::size_t>(r.dataOffset)), "bytes");
}

TEST(HttpParse, UrlIds) {
  struct Case {
    const char* url;
    // Both ids are set or neither: "/12/x4" yields -1 for the first as well. An empty url succeeds
    // with both at -1, so the result alone does not prove that ids were found. Text before the
    // first slash and after a second slash that follows the ids is ignored.
    int result, first, second;
  } const cases[] = {
      {"/12/34", 1, 12, 34},      {"/12/34/file", 1, 12, 34}, {"", 1, -1, -1},
      {"/12/x4", 0, -1, -1},      {"/12", 0, -1, -1},         {"//34", 0, -1, -1},
      {"/12/", 0, -1, -1},        {"/-1/2", 0, -1, -1},       {"/2147483648/1", 0, -1, -1},
      {"x/0/2147483647", 1, 0, 2147483647},
  };
  for (const Case& c : cases) {
    // Starting at 5 shows that the -1 after a refusal is written by the call, unlike many other
    // parsers here, which leave their outputs alone on failure.
    int first = 5, second = 5;
    EXPECT_EQ(CHttpProtocol::ParseUrlIds(c.url, &first, &second), c.result) << c.url;
    EXPECT_EQ(first, c.first) << c.url;
    EXPECT_EQ(second, c.second) << c.url;
  }
}

TEST(HttpParse, UrlAndHttpRequest) {
  string query = "old", callback = "old";
  int first = 0, second = 0;
  EXPECT_EQ(CHttpProtocol::ParseUrl("/1/2?x=1&callback=no", &query, &first, &second, &callback), 1);
  EXPECT_EQ(query, "x=1&callback=no");
  EXPECT_EQ(callback, "old") << "only the part before '?' carries the callback";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(CHttpProtocol::ParseUrl("/5/6/callback=cb", &query, &first, &second, &callback), 1);
  EXPECT_EQ(callback, "cb");
  EXPECT_EQ(query, "x=1&callback=no") << "no '?' leaves the query";

  const string post = "POST /7/8?q=1 HTTP/1.1\r\nCookie: k\r\nContent-Length: 4\r\n\r\nbody";
  const Exact in(post);
  int method = 0;
  string url, body, cookie;
  const char* data = nullptr;
  int dataLength = 0;
  // ParseUrl leaves an old callback in place, but ParseHttpRequest has to clear it, so the
  // variable gets a value that must disappear.
  callback = "stale";
  ASSERT_EQ(CHttpProtocol::ParseHttpRequest(in.begin(), static_cast<int>(in.size), &method, &first, &second, &url,
                                            &callback, &query, &body, &cookie, &data, &dataLength),
            1);
  // Methods are numbered 1 for GET and 2 for POST.
  EXPECT_EQ(method, 2);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 8);
  EXPECT_EQ(url, "/7/8?q=1");
  EXPECT_EQ(callback, "");
  EXPECT_EQ(query, "q=1");
  EXPECT_EQ(body, "body");
  EXPECT_EQ(cookie, " k");
  // The body has no blank line inside, so the data is the whole 4-byte body, addressed in the
  // caller's buffer and not copied.
  EXPECT_EQ(data, in.begin() + post.size() - 4);

  // A GET may carry a body, but it is not handed out, and the body string left from the POST is
  // cleared. The path has no numbers, which ParseUrlIds would refuse; the request still succeeds
  // with both ids at -1.
  const string get = "GET /a/b HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy";
  const Exact g(get);
  ASSERT_EQ(CHttpProtocol::ParseHttpRequest(g.begin(), static_cast<int>(g.size), &method, &first, &second, &url,
                                            &callback, &query, &body, &cookie, &data, &dataLength),
            1);
  EXPECT_EQ(method, 1);
  EXPECT_EQ(body, "");
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);

  const Exact bad("GET /a/b HTTP/1.1\r\n");
  EXPECT_EQ(CHttpProtocol::ParseHttpRequest(bad.begin(), static_cast<int>(bad.size), &method, &first, &second, &url,
                                            &callback, &query, &body, &cookie, &data, &dataLength),
            0);
}

TEST(HttpParse, ParseResponse) {
  struct Case {
    const char* text;
    // The status is not the number on the wire: the 404 reply comes out as 400. A refused reply
    // leaves status and body untouched, and so does a missing Content-Length for the body. With a
    // length, the body is cut to it, so 3 of the 6 bytes in "abcdef" are kept.
    int result, status;
    const char* body;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 1, 200, "abc"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 1, 400, "no"},
      {"HTTP/1.1 200 OK\r\n\r\n", 1, 200, "-"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, -1, "-"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9x\r\n\r\nabc", 0, -1, "-"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 0, -1, "-"},
      {"\r\n\r\nHTTP/1.1 200 OK", 0, -1, "-"},
      {"200 OK\r\n\r\n", 0, -1, "-"},
  };
  for (const Case& c : cases) {
    const Exact in(c.text, true);
    int status = -1;
    string body = "-";
    EXPECT_EQ(CHttpProtocol::ParseResponse(in.begin(), &status, &body), c.result) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(HttpParse, RangeAndHost) {
  struct RangeCase {
    const char* text;
    int result;
    // An absent number reads as 0: "100-" gives 100 and 0, and "-500" gives 0 and 500. A last
    // value of 0 can therefore also mean an open end. The 5000000000 row needs the 64-bit type.
    std::int64_t first, last;
  } const ranges[] = {
      {"GET / HTTP/1.1\r\nRange: bytes=100-200\r\n\r\n", 1, 100, 200},
      {"GET / HTTP/1.1\r\nrange: bytes=100-\r\n\r\n", 1, 100, 0},
      {"GET / HTTP/1.1\r\nRange: bytes=-500\r\n\r\n", 1, 0, 500},
      {"GET / HTTP/1.1\r\nRange: bytes=5000000000\r\n\r\n", 1, 5000000000LL, 0},
      {"GET / HTTP/1.1\r\nRange: bytes 1-2\r\n\r\n", 0, -1, -1},
      {"GET / HTTP/1.1\r\nRange: bytes=1-2", 0, -1, -1},
      {"GET / HTTP/1.1\r\nRange: bytes=99999999999999999999-1\r\n\r\n", 0, -1, -1},
      {"GET / HTTP/1.1\r\n\r\nRange: bytes=1-2\r\n", 0, -1, -1},
  };
  for (const RangeCase& c : ranges) {
    int has = -1;
    std::int64_t first = -1, last = -1;
    EXPECT_EQ(CHttpProtocol::ParseRange(c.text, &has, &first, &last), c.result) << c.text;
    // The flag is set to 1 on success and not written at all otherwise, so callers have to
    // initialise it.
    EXPECT_EQ(has, c.result ? 1 : -1) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(last, c.last) << c.text;
  }

  struct HostCase {
    const char* text;
    int result;
    const char* host;
    // The port is 80 when the header names none. Text with more than one colon is taken as a bare
    // host, so "fe80::1:8080" stays whole. A port too large for an int, or a header line without
    // its line end, fails and leaves both outputs untouched.
    int port;
  } const hosts[] = {
      {"GET / HTTP/1.1\r\nHost: camera.local:8080\r\n\r\n", 1, "camera.local", 8080},
      {"GET / HTTP/1.1\r\nhost:   example  \r\n\r\n", 1, "example", 80},
      {"GET / HTTP/1.1\r\nHost: fe80::1:8080\r\n\r\n", 1, "fe80::1:8080", 80},
      {"GET / HTTP/1.1\r\nHost: a:99999999999\r\n\r\n", 0, "-", -1},
      {"GET / HTTP/1.1\r\nHost: a:8080", 0, "-", -1},
      {"GET / HTTP/1.1\r\n\r\n", 0, "-", -1},
  };
  for (const HostCase& c : hosts) {
    string host = "-";
    int port = -1;
    EXPECT_EQ(CHttpProtocol::ParseHost(c.text, &host, &port), c.result) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }

  string s = "  a b\t ";
  CHttpProtocol::TrimSpace(s);
  // Only spaces at the two ends go; the inner space stays, and so does the tab, which also ends
  // the trimming there.
  EXPECT_EQ(s, "a b\t");
}

// GetMimeType takes a bare extension in any case, and GetFileMimeType finds the extension in a
// path first. Whatever is unknown, empty or null falls back to application/octet-stream.
TEST(HttpParse, MimeTypes) {
  struct Case {
    const char* name;
    const char* type;
  } const cases[] = {
      {"JPG", "image/jpeg"},
      {"M3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/MP2T"},
      {"mp4", "video/mp4"},
      {"avi", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_STREQ(CHttpProtocol::GetMimeType(c.name), c.type) << c.name;
  EXPECT_STREQ(CHttpProtocol::GetMimeType(nullptr), "application/octet-stream");
  EXPECT_STREQ(CHttpProtocol::GetFileMimeType("/srv/pic.Jpg"), "image/jpeg");
  // The dot belongs to a folder name, so it must not be taken for the start of the file's
  // extension.
  EXPECT_STREQ(CHttpProtocol::GetFileMimeType("dir.ts/noext"), "application/octet-stream");
  EXPECT_STREQ(CHttpProtocol::GetFileMimeType(nullptr), "application/octet-stream");
}

}  // namespace
