// The BSJ tracker protocol: binary packets that begin with "))" and end with 0x0D, over TCP and UDP.
//
// Packet: head 0x29 0x29, command, length L (big-endian: terminal id, payload, check byte and end
// byte), 4-byte terminal id, payload, check byte (exclusive-or of every byte before it), 0x0D; L + 5
// bytes in all.
//
// A TCP parser logs its tracker in from the first 0x80 packet and speaks for that tracker only. The
// UDP parser is shared by every tracker that sends to the login port: it keeps nothing of its own,
// handles and acknowledges packets of trackers logged in over TCP, from the host of their login.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

#include "compat/Platform.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CDeviceEvents;
class LogWriter;

// The parser's row of the library's table (TCP and the UDP slot).
extern const SignParserRow kBsjParserRow;

inline constexpr int kBsjHeadSize = 5;     // head, command, L
inline constexpr int kBsjMinLength = 6;    // L of a packet without payload
inline constexpr int kBsjMinPacket = 11;   // kBsjHeadSize + kBsjMinLength
inline constexpr int kBsjPayload = 9;      // payload offset
inline constexpr int kBsjAckSize = 10;
// The largest L a tracker sends: its packet fits the parser's receive buffer.
inline constexpr int kBsjMaxLength = CSignParseBase::kRecvBufferSize - kBsjHeadSize;

// True when "))" occurs anywhere in the bytes.
bool BSJ_IsHead(const BYTE* data, int length);

// How a packet is bounded: a TCP stream waits for the rest of a packet, and takes it only with its
// check byte right; a UDP datagram that ends in 0x0D before its L says is taken as ending there.
enum class BsjFraming { kStream, kDatagram };
// Looks for the first packet. True when one was found: *headPos, *packetL (as read, or shrunk to the
// datagram) and *consumed (up to its end). False: *consumed bytes may be dropped (garbage, or a
// head whose packet is broken), and a stream waits for more from *consumed on. A stream does not
// wait on an L over kBsjMaxLength, nor once a whole packet lies inside the bytes awaited.
bool BSJ_NetSearchOnePacket(const BYTE* data, int length, int* headPos, int* packetL, int* consumed,
                            BsjFraming framing = BsjFraming::kStream, LogWriter* log = nullptr);

// The packet of `command` with the payload and the 4-byte terminal id; its length (payload + 11), or
// 0 when it does not fit in `capacity` or L would pass 16 bits.
int BSJ_BuildPacket(BYTE* buffer, int capacity, BYTE command, const BYTE* payload, int payloadLength,
                    const BYTE* terminalId);
// The 10-byte acknowledgement of a packet; 10, or 0 when `capacity` is short.
int BSJ_BuildAck(BYTE* buffer, int capacity, BYTE command, BYTE firstPayloadByte, BYTE checkByte);

// The device id of a packed phone number: "%d%02d%02d%02d%02d" of 130 + the four top bits (byte 0's
// highest) and the four bytes without them.
std::string BSJ_DeviceId(const BYTE* terminalId);

// A position report read into a state (`full`: with mileage and status bytes 2 and 3); the robbery
// alarm flag goes to *robbery when given. `packet` holds at least 28 bytes, 33 when `full`.
void BSJ_ReadState(const BYTE* packet, bool full, VehicleState* state, int* robbery = nullptr);

class CSignParseBSJ : public CSignParseBase {
 public:
  // Payload bytes of a position without and with mileage and status bytes 2 and 3.
  static constexpr int kShortPosition = 19;
  static constexpr int kFullPosition = 24;

  // `connection` null: the UDP parser.
  CSignParseBSJ(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);
  ~CSignParseBSJ() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;

  // One packet of L; `deviceId` from its terminal id.
  void DoDeviceCommand(CNetConnect* connection, const sockaddr_in* from, const std::string& deviceId, BYTE command,
                       BYTE firstPayloadByte, const BYTE* packet, int packetL);

  bool IsWaitingLogin() const { return waitingLogin_.load() != 0; }
  // The terminal id of the login being made: the device id's own bytes, which every command carries.
  void StampLogin(CDeviceLogin& record) override;

 private:
  void OnLogin(CNetConnect* connection, const sockaddr_in* from, const std::string& deviceId, const BYTE* packet,
               int packetL);
  void OnPosition(CDeviceLogin* record, BYTE command, const BYTE* packet, int payload);
  void OnAlarm(CDeviceLogin* record, const BYTE* packet, int payload);
  void OnAnswer(CDeviceLogin* record, const BYTE* packet, int payload);
  void OnPicture(CDeviceLogin* record, const BYTE* packet, int packetL);
  void OnTransparent(CDeviceLogin* record, const BYTE* packet, int packetL);

  CDeviceEvents& server_;
  const bool tcp_;
  std::atomic<int> waitingLogin_{1};
  std::array<BYTE, 4> loginTerminal_{};  // of the login being made
  CNetConnect* current_ = nullptr;  // TCP: the connection of the chunk being parsed
  bool foreignLogged_ = false;
};
