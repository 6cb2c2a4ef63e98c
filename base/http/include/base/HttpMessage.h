// Stateless helpers for a small HTTP/1.1 service and its client: recognising and measuring
// messages in a receive buffer, parsing requests, responses and a few headers, and building
// response heads and client requests into caller buffers.
//
// Texts are zero-terminated and only read up to their terminator, except where a length is
// given: ParseRequest and ParseHttpRequest read exactly `length` bytes and need no terminator.
// Header names are matched ASCII case-insensitively, and only inside the head (up to the first
// blank line, or the whole text while no blank line has arrived). Parsers return 0 for
// incomplete or malformed input and then write no output. Numbers are checked for overflow.
// Builders write at most size - 1 bytes and a terminator and return the length written.
#pragma once

#include <cstdint>
#include <string>

class LogWriter;

class CHttpProtocol {
 public:
  // Seconds since 1970-01-01 UTC; tests inject a fixed clock (null restores the system clock).
  using Clock = std::int64_t (*)();
  static void SetClock(Clock clock);
  // Where the one failure this unit logs goes; null restores the module's log writer.
  static void SetLogWriter(LogWriter* writer);

  // --- Recognising and measuring ---
  static bool IsGet(const char* text);   // starts with "GET", with case
  static bool IsPost(const char* text);  // starts with "POST", with case
  static bool IsRequest(const char* text);
  static bool HasHeaderEnd(const char* text);
  // 1 and the length of the head including its blank line; 0 without a blank line.
  static int GetHeaderLength(const char* text, int* length);
  // GetHeaderLength; *ok = the head holds "200 OK", *close = it holds "Connection: close".
  static int ParseResponseHead(const char* text, int* headLength, int* close, int* ok);
  // 2 chunked; 3 with a usable Content-Length (stored); 1 "Connection: close"; else 0. A
  // Content-Length that is not a number that fits counts as absent.
  static int GetBodyMode(const char* text, int* contentLength);
  static bool HasContentLength(const char* text);
  // The Content-Length value when it is all digits (blanks trimmed) and fits; else 0.
  static int GetContentLength(const char* text);
  static bool IsChunkEnd(const char* buffer, int length);
  // 0 without a blank line or with a malformed Content-Length; 1 without Content-Length; else
  // whether length covers head and body. The head is looked for in the first `length` bytes.
  static int IsMessageComplete(const char* text, int length);
  // As IsMessageComplete; with a Content-Length sets *bodyLength and *headLength, and *total
  // once the whole message is there.
  static int GetMessageSize(const char* text, int length, int* total, int* headLength, int* bodyLength);
  // Checks a request's Content-Length (searched with case) against the received body size.
  static int CheckContentLength(const char* method, const char* head, int size);
  static bool IsAllDigits(const char* text);  // the empty text too

  // --- Parsing ---
  // Request line, cookie and body of one request of `length` bytes. With a second blank line
  // inside the body, *body is the text before it and *data / *dataLength the bytes after it;
  // otherwise *body is the whole body and *data points at it. 0 when the request line has no
  // " HTTP/" after the method, the head is incomplete, or the body has not all arrived.
  static int ParseRequest(const char* text, int length, std::string* url, std::string* body, std::string* cookie,
                          const char** data, int* dataLength);
  // "/12/34" and "/12/34/file" give 12 and 34; both are -1 on failure. An empty URL gives 1.
  static int ParseUrlIds(const std::string& url, int* first, int* second);
  // Splits at the first '?' (query = after it, unchanged when there is none), takes a
  // "callback=" in the part before it and the ids of that part. Always 1.
  static int ParseUrl(const std::string& url, std::string* query, int* first, int* second, std::string* callback);
  // ParseRequest, then ParseUrl; *method 1 for GET (body emptied), else 2.
  static int ParseHttpRequest(const char* text, int length, int* method, int* first, int* second, std::string* url,
                              std::string* callback, std::string* query, std::string* body, std::string* cookie,
                              const char** data, int* dataLength);
  // *status 200 with "200 OK", else 400; *body the Content-Length bytes after the blank line.
  static int ParseResponse(const char* text, int* status, std::string* body);
  // "Range: bytes=first-last"; a missing side gives 0.
  static int ParseRange(const char* text, int* hasRange, std::int64_t* first, std::int64_t* last);
  // "Host: name:port" gives name and port; any other value is the host with port 80.
  static int ParseHost(const char* text, std::string* host, int* port);
  static void TrimSpace(std::string& text);  // blanks only
  static const char* GetMimeType(const char* extension);
  static const char* GetFileMimeType(const char* fileName);

  // --- Building ---
  // "Date: Tue, Mar 05 2024 10:20:30 GMT\r\n" of the clock, made per call.
  static int GetDateLine(char* out, int size);
  // The HTML response with a non-empty body, else the short response.
  static int BuildResponse(char* out, int size, const char* status, const char* body);
  // BuildResponse of the body in UTF-8 (at most 2447 bytes) with the status text of the code.
  static int MakePacket(char* out, int size, int statusCode, const char* body);
  static int MakeHtmlHead(int statusCode, long length, char* out, int size);
  static int MakeJpegHead(long length, char* out, int size);
  // The client POST with a non-empty body, else the client GET.
  static int BuildClientRequest(char* out, int size, int first, int second, const char* query, const char* body);
  static int BuildFileHead(char* out, int size, std::int64_t length, int isRange, std::int64_t first,
                           std::int64_t last, std::int64_t total, const char* fileName);
  static int BuildTypedFileHead(char* out, int size, std::int64_t length, int isRange, std::int64_t first,
                                std::int64_t last, std::int64_t total, const char* downloadName,
                                const char* typeFileName);
};
