// The qvt signalling parser: the one instance the login port's UDP socket hands every "%%dc"
// datagram to. It logs devices in, keeps their login records current, reports positions, logouts
// and alarms to the application, hands answers to the requests that wait for them and answers the
// device at the address it sent from.
//
// Datagrams arrive on several pool threads at once: the parser keeps nothing between them, what a
// device needs lives in its login record.
#pragma once

#include <netinet/in.h>

#include <string>

#include "compat/Platform.h"
#include "merrow/ZorvConvert.h"
#include "protocols/NetField.h"
#include "service/SignConn.h"

class CDeviceLogin;
class CDeviceEvents;

// The parser's row of the library's table: the UDP slot only.
extern const SignParserRow kQvtParserRow;

// The state fields of a position-bearing packet (4-14) into a zeroed state. `full`: also the map
// type and coordinates (8-10) and the I/O bits (14) that qvt sends and the YD text form does not.
void QVT_ReadState(const char* text, const NetFieldList& fields, VehicleState* state, bool full = true);

class CSignParseQvt : public CSignParseBase {
 public:
  static constexpr int kLoginFields = 18;
  static constexpr int kAlarmKeyField = 18;
  static constexpr int kAlarmTextMax = 263;

  explicit CSignParseQvt(CDeviceEvents& server, LogWriter* log = nullptr);

  // Every whole packet of the datagram; *deviceId receives the last device id read, under which
  // the UDP socket counts the datagram.
  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;

 private:
  struct Packet {
    CNetConnect* connection;
    const sockaddr_in* from;
    const char* text;
    NetFieldList fields;
    std::string deviceId;  // as a login record keeps it
    char letter = 0;
    int number = 0;
    int end = 0;  // the packet's '#', a position in `text`
  };
  void Dispatch(Packet& p);
  void OnLogin(Packet& p);
  void OnResponse(Packet& p, CDeviceLogin* record);
  void OnLogout(Packet& p, CDeviceLogin* record);
  void OnPosition(Packet& p, CDeviceLogin* record);
  void OnAlarm(Packet& p, CDeviceLogin* record);
  // The platform's reply (flag 0) with the payload text, to `to`.
  void Answer(Packet& p, const sockaddr_in* to, std::string_view deviceId, std::string_view payload);
  void Command(Packet& p, const sockaddr_in* to, int serial, int command);

  CDeviceEvents& server_;
};
