// The Unimv signalling parser, one per TCP connection that opens with "ANNOUNCE": RTSP-style text
// messages (a header block, then a body of "Content-Length:" bytes). The device registers first and
// is told where the media service is; alarm and GPS bodies and keepalives follow, each answered
// "RTSP/1.0 200 OK". Anything before the registration closes the connection.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "service/SignConn.h"

class CDeviceEvents;

// The parser's row of the library's table: TCP only.
extern const SignParserRow kUnimvParserRow;

// Bounds of one message: a header block without its end after this many bytes, or a larger body,
// closes the connection.
inline constexpr int UNIMV_MAX_HEADER = 4096;
inline constexpr int UNIMV_MAX_BODY = 65536;
inline constexpr int UNIMV_MAX_SESSION = 31;

// The data begins with "ANNOUNCE".
bool UNIMV_IsHead(const BYTE* data, int length);
// "RTSP/1.0 200 OK" with the CSeq and session, the content type and length when given, then the
// body; the length, or 0 when it would not fit the capacity.
int UNIMV_BuildResponse(std::string_view cseq, std::string_view session, std::string_view contentType, const BYTE* body,
                        int bodyLength, BYTE* out, int capacity);

class CSignParseUnimv : public CSignParseBase {
 public:
  CSignParseUnimv(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;

  bool IsRegistered() const { return !unregistered_; }
  const char* GetSessionText() const { return session_; }

 private:
  struct Message {
    std::string header;  // zero-terminated for the header reader
    std::string_view body;
    std::string cseq;
  };
  void Handle(const Message& m, const sockaddr_in* from);
  void OnRegister(const Message& m, const sockaddr_in* from);
  void OnAlarm(const Message& m);
  void OnGpsData(const Message& m);
  void OnKeepAlive(const Message& m);
  void SendResponse(const Message& m, std::string_view contentType = {}, std::string_view body = {});

  CDeviceEvents& server_;
  CNetConnect* connection_ = nullptr;  // the connection of the chunk being parsed
  char session_[UNIMV_MAX_SESSION + 1] = {};
  bool unregistered_ = true;
  bool foreignLogged_ = false;  // a message naming another device than the bound one was logged
};
