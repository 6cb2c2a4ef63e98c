// The RM signalling parser: one per TCP connection that opens with "99dc". It cuts the stream into
// frames and heartbeats, logs the device in, reports its states and alarms, hands answers to the
// commands waiting for them and answers the device. Used by one pool thread at a time.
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
class LogWriter;

extern const SignParserRow kRmParserRow;

// One received frame; the fields index into `text`, which holds the frame from its marker.
struct RmFrame {
  const sockaddr_in* from = nullptr;
  const char* text = nullptr;
  int length = 0;  // through the '#'
  NetFieldList fields;
  std::string deviceId;
  int number = 0;
};

class CSignParseRM : public CSignParseBase {
 public:
  static constexpr DWORD kHeartbeatMs = 30000;
  static constexpr int kAlarmFields = 37;
  static constexpr int kAlarmEndFields = 22;

  CSignParseRM(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);
  ~CSignParseRM() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;

 private:
  void Dispatch(RmFrame& frame);
  CDeviceLogin* BoundLogin();
  void OnDeviceLogin(RmFrame& frame);
  void OnResponse(RmFrame& frame, CDeviceLogin* record);
  void DoVehicleState(RmFrame& frame, CDeviceLogin* record);
  void DoDeviceAlarm(RmFrame& frame, CDeviceLogin* record);
  void DoAlarmEnd(RmFrame& frame, CDeviceLogin* record);
  void RaiseAlarm(CDeviceLogin* record, DevAlarmRecord* alarm);
  void SendHeartbeat(CDeviceLogin* record);
  // The platform reply with flag 0 and `values`, to the record's peer (or the sender).
  void Reply(RmFrame& frame, CDeviceLogin* record, std::string_view values);

  CDeviceEvents& server_;
  CNetConnect* connection_ = nullptr;  // of the chunk being parsed
  bool foreignLogged_ = false;  // a message naming another device than the bound one was logged
};
