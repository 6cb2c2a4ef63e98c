// The HanV recorder protocol over TCP: little-endian packets of a 32-bit command and a total length
// (head included); signalling packets carry the value 1 and a serial after those (a 12-byte head),
// media packets only the 8-byte head.
//
// The parser logs a recorder in and tells it so, answers its heartbeats, reports its positions at
// most every kReportPeriodMs, raises alarm events from the changed bits of its alarm payloads and
// hands its answers to the commands waiting for them, acknowledging each.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "compat/Platform.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CDeviceEvents;
class LogWriter;

extern const SignParserRow kHanvParserRow;

inline constexpr int kHanvSignalHead = 12;
inline constexpr int kHanvMediaHead = 8;
// No packet of a recorder is longer: a total beyond it is no packet of this protocol.
inline constexpr DWORD kHanvMaxTotal = 65536;

enum : DWORD {
  kHanvLogin = 0x20001001,
  kHanvLoginAnswer = 0x10002001,
  kHanvLoginAnswer2 = 0x10002041,
  kHanvHeartbeat = 0x1001,
  kHanvIgnored = 0x20000001,
  kHanvPosition = 0x20001011,
  kHanvAlarm = 0x20001021,
  kHanvAnswer = 0x20001031,
  kHanvAnswer2 = 0x20001032,
  kHanvAnswer3 = 0x20002001,
  kHanvAnswerTaken = 0x10003002,
  kHanvAnswerUnknown = 0x10003003,
  kHanvMediaFirst = 0x20001002,
};

// At least 12 bytes, the login command and the whole packet present.
bool HANV_IsSignalHead(const BYTE* data, int length);
// At least 8 bytes, the media connection's first command and the whole packet present.
bool HANV_IsMediaHead(const BYTE* data, int length);
// A signalling packet (total = payload + 12); its total, or 0 when it does not fit in `capacity`.
int HANV_BuildPacket(BYTE* buffer, int capacity, DWORD command, WORD serial, const BYTE* payload, int payloadLength);
// The 8-byte media head with total = payload + 8.
void HANV_MakeMediaHead(BYTE* buffer, DWORD command, DWORD payloadLength);

class CSignParseHanV : public CSignParseBase {
 public:
  static constexpr DWORD kReportPeriodMs = 5000;
  static constexpr int kAlarmBytes = 7;

  CSignParseHanV(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);
  ~CSignParseHanV() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;
  // One packet: `head` holds the 8-byte head, and the value and serial when the total reaches 12.
  void ProcessCommand(const BYTE* head, const BYTE* payload, int payloadLength, const sockaddr_in* from);

 private:
  void OnLogin(const BYTE* payload, int length, const sockaddr_in* from);
  void OnPosition(CDeviceLogin* record, const BYTE* payload, int length);
  void OnAlarm(CDeviceLogin* record, const BYTE* payload, int length);
  void OnAnswer(CDeviceLogin* record, DWORD command, const BYTE* payload, int length);
  void RaiseAlarm(CDeviceLogin* record, int type, int subValue, int beginType);
  // A signalling packet to the recorder; false when nothing went.
  bool Send(DWORD command, WORD serial, const BYTE* payload, int length);

  CDeviceEvents& server_;
  std::uint32_t reportTick_;
  BYTE lastAlarm_[kAlarmBytes] = {};
  bool alarmSeen_ = false;
  CNetConnect* current_ = nullptr;  // the connection of the chunk being parsed
  sockaddr_in peer_{};
  bool foreignLogged_ = false;  // a message naming another device than the bound one was logged
};
