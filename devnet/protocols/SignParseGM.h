// The GOOME tracker protocol over TCP: binary packets 0x78 0x78, length byte, protocol number,
// content, serial, CRC-16/X-25 and 0x0D 0x0A. The login packet (0x01) logs the tracker in and is
// answered; every other packet only keeps the login alive.
//
// Packet: start (2), length byte n + 5 (1), protocol number (1), content (n), serial (2, big-endian),
// CRC of the bytes from the length byte to the serial (2, big-endian), end (2): length byte + 5 bytes.
#pragma once

#include <netinet/in.h>

#include <string>

#include "compat/Platform.h"
#include "service/SignConn.h"

class CDeviceEvents;
class LogWriter;

extern const SignParserRow kGmParserRow;

inline constexpr int kGmMinPacket = 10;  // a packet without content

// More than 3 bytes and the first two 0x78 0x78.
bool GM_IsHead(const BYTE* data, int length);
// The packet (of `length` bytes) traced; true when its start, end and CRC are right, with its
// protocol number and serial.
bool GM_CheckPacket(const BYTE* packet, int length, BYTE* protocol, WORD* serial);
// The packet with that content; its length (content + 10), or 0 when it does not fit in `capacity`
// or the content passes what the length byte can say.
int GM_BuildPacket(BYTE* buffer, int capacity, BYTE protocol, WORD serial, const BYTE* content, int contentLength);

class CSignParseGM : public CSignParseBase {
 public:
  // The device id is the login's terminal number in hexadecimal, without its first digit; kept to
  // what the login information holds.
  static constexpr std::size_t kMaxDeviceId = 31;

  CSignParseGM(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);
  ~CSignParseGM() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;

  WORD GetLastSerial() const { return serial_; }

 private:
  void Dispatch(BYTE protocol, WORD serial, const BYTE* content, int length, const sockaddr_in* from);
  void OnLogin(WORD serial, const BYTE* content, int length, const sockaddr_in* from);

  CDeviceEvents& server_;
  WORD serial_ = 0;
  CNetConnect* current_ = nullptr;  // the connection of the chunk being parsed
  bool foreignLogged_ = false;  // a message naming another device than the bound one was logged
};
