// The Rxv signalling parser: one per TCP connection that opens with "$$dc", "88dc" or "tqvt", and
// one that the login port's UDP socket shares among every device sending there. It cuts the bytes
// into text frames, logs devices in through the signalling server, keeps their login records
// current, turns reports into the application's callbacks, hands answers to the commands that wait
// for them and answers the device.
//
// A TCP parser is used by one pool thread at a time. The UDP parser runs on many at once: what a
// frame needs travels with it (RxvFrame), and the few flags the parser keeps are atomic.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "compat/Platform.h"
#include "protocols/NetField.h"
#include "protocols/RxvShared.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CNetConnect;
class CDeviceEvents;
class LogWriter;

// The parser's rows of the library's table: "$$dc" (also the UDP slot), "88dc" and "tqvt".
extern const SignParserRow kRxvParserRow;
extern const SignParserRow kRxvQdlParserRow;
extern const SignParserRow kRxvTqvtParserRow;

class CSignParseRxv : public CSignParseBase {
 public:
  static constexpr DWORD kKeepAliveMs = 10000;
  static constexpr DWORD kSerialCheckMs = 60000;  // "88dc"/"tqvt" without a passed serial check
  static constexpr int kLoginFields = 31;
  static constexpr int kTransparentMax = 1024;

  // `connection` null: the UDP parser. `variant`: the connection opened with "88dc" or "tqvt";
  // `qvtHead`: with "tqvt".
  CSignParseRxv(CSignConnTcp* connection, CDeviceEvents& server, bool variant = false, bool qvtHead = false,
                LogWriter* log = nullptr);
  ~CSignParseRxv() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;
  // Where every answer goes; the ciphered form enciphers first. True when sent.
  virtual bool SendIOBuffer2Device(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to,
                                   std::string_view deviceId);

  // RXV_GetNetworkInfo, which the JT/T 808 parser shares.
  static void GetNetworkInfo(const char* text, const NetFieldList& fields, int a, int b, signed char* netType,
                             char* name, int nameSize, DevLoginInfo* login, bool qvtOrder, LogWriter* log) {
    RXV_GetNetworkInfo(text, fields, a, b, netType, name, nameSize, login, qvtOrder, log);
  }

  int GetSerialCheckResult() const { return serialCheck_.load(); }
  bool IsLoginTried() const { return loginTried_.load() != 0; }

 protected:
  // A built frame into a pool buffer and on to SendIOBuffer2Device; skipped when the pool has none.
  virtual bool SendPacket(CNetConnect* connection, const sockaddr_in* to, std::string_view deviceId, const BYTE* data,
                          int length);
  // Splits and dispatches the frame at `position`; its device id, or empty when it is no frame.
  std::string HandleFrame(CNetConnect* connection, const char* text, int dataLength, int position, int end,
                          const sockaddr_in* from);
  // The connection of the chunk being parsed.
  CNetConnect* ChunkConnection() const { return connection_; }


 private:
  int ParseFirstQdl(const BYTE* data, int length, const sockaddr_in* from, std::string* deviceId);
  // Device alarms (201-350) and alarm information (502). `record`: the connection's bound record on
  // TCP, the dispatch's record for 502, else null (the UDP parser looks the device up itself).
  void DoDeviceAlarm(RxvFrame& frame, CDeviceLogin* record);
  // What the alarm command table gives: whether an alarm was made and the type of its begin form.
  struct AlarmRow {
    bool made = false;
    int base = 0;
  };
  AlarmRow ReadAlarmRow(RxvFrame& frame, CDeviceLogin* record, DevAlarmRecord* alarm);
  void DoAlarmFileUpload(DevAlarmRecord* alarm, RxvFrame& frame, std::string_view deviceId);
  void OnAlarmInformation(RxvFrame& frame, CDeviceLogin* record);
  void ReadOverSpeed(RxvFrame& frame, CDeviceLogin* record, DevAlarmRecord* alarm);
  void Dispatch(RxvFrame& frame);
  CDeviceLogin* BoundLogin();
  void Refuse(RxvFrame& frame);
  bool LoginAgain(RxvFrame& frame, CDeviceLogin* record);
  // The connection's saved login, from which an offline record is logged in again. `name`: 32 bytes.
  void KeepLogin(BYTE netType, const char* name, const DevLoginInfo& login);

  void OnDeviceLogin(RxvFrame& frame);
  void OnDeviceLoginShort(RxvFrame& frame);
  void OnDeviceLogout(RxvFrame& frame, CDeviceLogin* record);
  void OnCheckSerial(RxvFrame& frame, CDeviceLogin* record);
  void OnDeviceNotify(RxvFrame& frame, CDeviceLogin* record);
  void OnDeviceReadUploadFile(RxvFrame& frame, CDeviceLogin* record);
  void OnHardwareStatus(RxvFrame& frame, CDeviceLogin* record);
  void OnNetworkStatus(RxvFrame& frame, CDeviceLogin* record);
  void OnTransparentRaw(RxvFrame& frame, CDeviceLogin* record);
  void OnConfiguration(RxvFrame& frame, CDeviceLogin* record);
  void OnTransparentHex(RxvFrame& frame, CDeviceLogin* record);
  void OnResponse(RxvFrame& frame, CDeviceLogin* record);
  void DoVehicleState(RxvFrame& frame, CDeviceLogin* record);
  void SendAlarmSvrNotice(RxvFrame& frame, CDeviceLogin* record, bool dueTest);
  void SendKeepAlive(RxvFrame& frame, CDeviceLogin* record);
  // The platform reply with result digit 0 and `params`, to the record's peer (or the sender).
  void Reply(RxvFrame& frame, CDeviceLogin* record, std::string_view params);
  void ReplyBytes(RxvFrame& frame, const sockaddr_in* to, std::string_view deviceId, const BYTE* params, int length);
  // Bytes from `field`'s start to the frame's '#': what a count read from the frame may cover.
  int BytesFrom(const RxvFrame& frame, int field, int* start) const;

  CDeviceEvents& server_;
  const int variant_;
  const int qvtHead_;
  std::atomic<DWORD> startTick_;
  std::atomic<int> serialCheck_{0};
  std::atomic<int> loginTried_{0};
  CNetConnect* connection_ = nullptr;  // TCP: the connection of the chunk being parsed
  bool qdlFirst_;                      // "88dc": the first frame not yet whole
  std::vector<BYTE> first_;            // its bytes so far
  bool foreignLogged_ = false;
  bool savedLogin_ = false;  // a login accepted on this connection
};
