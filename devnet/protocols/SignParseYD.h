// The YD signalling parser. Over TCP a device speaks small binary packets (a head of five 32-bit
// little-endian words, then the payload): it logs in with a Base64 "id:x" text and is told where
// the media service is; heartbeats and alarms follow. Over UDP it sends "**dc" text positions,
// which log it in implicitly. One parser per TCP connection, and one that the login port's UDP
// socket shares (it keeps nothing between datagrams).
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "protocols/NetField.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CDeviceEvents;

// The parser's row of the library's table: TCP and the UDP text slot.
extern const SignParserRow kYdParserRow;

inline constexpr int YD_HEAD_LEN = 20;
// A larger payload length closes the connection: no YD packet is that long.
inline constexpr int YD_MAX_PAYLOAD = 4096;
inline constexpr int YD_MEDIA_NOTICE_LEN = 44;

struct YdHead {
  DWORD command;
  DWORD value1;
  DWORD value2;  // the result of a login answer: 0 accepted, 1 refused
  DWORD value3;
  DWORD length;  // of the payload
};
// The head at the start of the data; false with fewer than 20 bytes.
bool YD_ReadHead(const BYTE* data, int length, YdHead* head);
// A first packet of command 1 with values 1 and 2 zero, whole.
bool YD_IsSignalHead(const BYTE* data, int length);
// A packet of command 3, whole: a media connection's first.
bool YD_IsMediaHead(const BYTE* data, int length);
// The head and the payload; 20 + length, or 0 when it would pass the capacity.
int YD_BuildPacket(BYTE* out, int capacity, DWORD command, DWORD value1, DWORD value2, DWORD value3,
                   const BYTE* payload, int length);
// The login block of a YD device: device class 4, protocol type 8, 6 channels of kind 1.
DevLoginInfo YD_LoginInfo(std::string_view deviceId);

class CSignParseYD : public CSignParseBase {
 public:
  // `connection` null: the UDP text parser.
  CSignParseYD(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  // Whole packets; a partial one waits. A payload length above YD_MAX_PAYLOAD closes the connection.
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;
  void ProcessCommand(const YdHead& head, const BYTE* payload, int length, const sockaddr_in* from);

 private:
  void OnLogin(const BYTE* payload, int length, const sockaddr_in* from);
  void OnAlarm(const YdHead& head, CDeviceLogin* record);
  void OnTextPosition(const char* text, const NetFieldList& fields, const std::string& deviceId,
                      const sockaddr_in* from);
  bool Send(const void* data, int length);

  CDeviceEvents& server_;
  CNetConnect* connection_ = nullptr;  // TCP: the connection of the chunk being parsed
  bool foreignLogged_ = false;  // a message naming another device than the bound one was logged
};
