// The JT/T 808 signalling parser: one per TCP connection whose first bytes begin with 0x7E. It cuts
// the stream into frames, registers, authenticates and deregisters the terminal, logs it in through
// the signalling server, answers every message with the reply the terminal expects, and hands the
// terminal's answers to the commands that wait for them.
//
// A parser is used by one pool thread at a time (its connection's receives), so its fields take no
// lock; the login records and their pending responses are shared and reached through their own
// reference-counted, locked operations.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat/Platform.h"
#include "protocols/Jt808Codec.h"
#include "protocols/Jt808Location.h"
#include "protocols/NetField.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

class ByteReader;
class CDeviceLogin;
class CDeviceEvents;
class LogWriter;

// The head handed with every answer to a waiting command. Fields an answer does not carry are 0.
#pragma pack(push, 1)
struct Jt808ReplyHead {
  std::uint16_t replySerial;  // the serial of the command answered
  std::uint16_t messageId;    // the id of the command answered
  std::uint8_t result;
  std::uint32_t mediaId;
  std::uint8_t lastPacket;  // 1 when the answer is complete
  std::uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(Jt808ReplyHead) == 14);
static_assert(offsetof(Jt808ReplyHead, messageId) == 2);
static_assert(offsetof(Jt808ReplyHead, result) == 4);
static_assert(offsetof(Jt808ReplyHead, mediaId) == 5);
static_assert(offsetof(Jt808ReplyHead, lastPacket) == 9);
static_assert(offsetof(Jt808ReplyHead, count) == 10);

// The multimedia information handed with every piece of media data: 8 bytes.
#pragma pack(push, 1)
struct Jt808MediaInfo {
  DWORD mediaId;
  BYTE mediaType;
  BYTE mediaFormat;
  BYTE eventCode;
  BYTE channel;  // the terminal's channel number minus 1
};
#pragma pack(pop)
static_assert(sizeof(Jt808MediaInfo) == 8);
static_assert(offsetof(Jt808MediaInfo, mediaType) == 4);
static_assert(offsetof(Jt808MediaInfo, mediaFormat) == 5);
static_assert(offsetof(Jt808MediaInfo, eventCode) == 6);
static_assert(offsetof(Jt808MediaInfo, channel) == 7);

// The key a JT/T 808 command's pending response is registered under: "serial" in response mode 1,
// else "serial_messageId". Logged at level 1 with the asker's address.
std::string JT808_GetCommonRespKey(int responseMode, WORD serial, WORD messageId, const void* asker, LogWriter* log);

// Message ids.
enum : WORD {
  kJt808TerminalAnswer = 0x0001,
  kJt808Position = 0x0200,
  kJt808PositionAnswer = 0x0201,
  kJt808EventReport = 0x0301,
  kJt808InfoDemand = 0x0303,
  kJt808VehicleCtrlAnswer = 0x0500,
  kJt808Waybill = 0x0701,
  kJt808DriverIdentity = 0x0702,
  kJt808DriverIdentityOut = 0x0703,
  kJt808BatchPosition = 0x0704,
  kJt808MediaEvent = 0x0800,
  kJt808MediaData = 0x0801,
  kJt808SnapshotAnswer = 0x0805,
  kJt808CompressedUpload = 0x0901,
  kJt808Heartbeat = 0x0002,
  kJt808Logout = 0x0003,
  kJt808Register = 0x0100,
  kJt808Authenticate = 0x0102,
  kJt808ParamsAnswer = 0x0104,
  kJt808QuestionAnswer = 0x0302,
  kJt808TachographUpload = 0x0700,
  kJt808MediaSearchAnswer = 0x0802,
  kJt808PassThrough = 0x0900,
  kJt808ResourceList = 0x1205,
  kJt808CommonReply = 0x8001,
  kJt808RegisterReply = 0x8100,
};

// The parser's row of the library's table.
extern const SignParserRow kJt808ParserRow;

class CSignParseJT808 : public CSignParseBase {
 public:
  static constexpr int kCodeLength = 14;  // the authentication code handed out at registration

  // `server`: the login service it logs terminals in through and reads 808config.ini from.
  CSignParseJT808(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);
  ~CSignParseJT808() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;
  void ReleaseBuffers() override;

  // One unescaped frame of the right length.
  void ProcessCommand(const BYTE* frame, int length, const Jt808Head& head, const sockaddr_in* from);
  // 1 when the login callback accepted the terminal, whose record is then bound to the connection.
  // A refusal binds nothing; the caller answers and closes.
  int DoDeviceLogin(const char* deviceId, const sockaddr_in* peer, int responseMode, const Jt808TerminalInfo& info);
  // 0x8001 answering `head`'s frame.
  void SendCommonReply(const Jt808Head& head, BYTE result);

  // The terminal's 808config.ini record: 1 and its terminal record, response mode, the constant
  // field and the authentication code (cut to codeSize - 1); 0 (logged) when missing or short.
  static int S_Get808TerminalInfo(CDeviceEvents& server, std::string_view deviceId, Jt808TerminalInfo* info,
                                  int* responseMode, int* flag, char* code, int codeSize, LogWriter* log = nullptr);
  // The login information of a terminal record: identity, factory code and channels from the
  // manufacturer, the plate and its colour.
  static void S_FillTerminalInfo(std::string_view deviceId, const Jt808TerminalInfo& info, DevLoginInfo* out,
                                 int responseMode);

  int GetResponseMode() const { return responseMode_; }
  // The terminal record of the login being made: kept whatever the application decides.
  void StampLogin(CDeviceLogin& record) override;
  int GetModelVariant() const { return modelVariant_; }
  WORD GetSerial() const { return serial_; }

 protected:
  // Sends one built frame to the terminal; false when it did not go. Without a connection nothing
  // goes (a parser fed by hand).
  virtual bool SendPacket(const BYTE* data, int length);

 private:
  void SendFrame(WORD messageId, std::string_view deviceId, const BYTE* body, int bodyLength);
  void DoRegister(const Jt808Head& head);
  // The check of 0x0102 (explicit) or of any other message from a terminal not logged in.
  bool DoAuthenticate(const Jt808Head& head, const sockaddr_in* from, bool explicitLogin);
  void DoLogout(const Jt808Head& head);
  // The connection's login record with one reference, or null.
  CDeviceLogin* BoundLogin();
  bool IsBoundTo(std::string_view deviceId);
  // An answer to a waiting command, with the sub-packet rules; `countBytes` 0, 2 or 4 follow the
  // reply serial in the first packet.
  void HandAnswer(CDeviceLogin* record, const Jt808Head& head, WORD answerId, int countBytes);
  // To the response waiting under the reply's key, if any; `commonResp` logs the general answer's line.
  void Deliver(CDeviceLogin* record, const Jt808ReplyHead& reply, const BYTE* data, int length,
               bool commonResp = false);
  void DoCommonResp(CDeviceLogin* record, const Jt808Head& head);
  void DoQuestionAnswer(CDeviceLogin* record, const Jt808Head& head);

  // ---- Positions, events, multimedia, pass-through ----
  // Location information with the time checks applied; false when shorter than the block.
  bool ReadState(CDeviceLogin* record, std::span<const BYTE> location, bool supplementary, VehicleState* state,
                 Jt808LocationExtras* extras);
  void CheckStateTime(CDeviceLogin* record, VehicleState* state, bool supplementary);
  // A new state goes through the alarm edges and to the position callbacks; a repeat is dropped.
  void ReportState(CDeviceLogin* record, VehicleState* state, const Jt808LocationExtras& extras);
  void DoPosition(CDeviceLogin* record, const Jt808Head& head);
  void DoLocationAnswer(CDeviceLogin* record, const Jt808Head& head, WORD answerId);
  void DoBatchPosition(CDeviceLogin* record, const Jt808Head& head);
  void RaiseAlarm(CDeviceLogin* record, DevAlarmRecord* alarm);
  void DoEventAlarm(CDeviceLogin* record, const Jt808Head& head);
  void DoDriverIdentity(CDeviceLogin* record, const Jt808Head& head);
  void ReadMediaInfo(ByteReader& r);
  void DoSnapshotAnswer(CDeviceLogin* record, const Jt808Head& head);
  void DoMediaData(CDeviceLogin* record, const Jt808Head& head);
  void DoPassThrough(CDeviceLogin* record, const Jt808Head& head);
  // Type 0xEB: an Rxv text packet inside, answered (141) in Rxv text inside 0x8900.
  void DoRxvPassThrough(CDeviceLogin* record, const Jt808Head& head);
  void OnRxvReadUploadFile(CDeviceLogin* record, const char* text, const NetFieldList& fields);

  CDeviceEvents& server_;
  sockaddr_in peer_{};
  WORD serial_ = 0;
  int responseMode_ = 1;
  int modelVariant_ = 1;
  Jt808TerminalInfo loginTerminal_{};  // of the login being made
  std::string registeredId_;  // the device id whose registration was accepted here
  std::string boundId_;       // without a connection: the device id logged in here
  bool foreignLogged_ = false;
  std::vector<BYTE> frame_;   // the frame being unescaped
  std::map<WORD, Jt808ReplyHead> savedHeads_;  // the first packet's head per answer id
  Jt808ReplyHead shotAnswer_{};                // the last answer to a camera shot; id 0 when none
  Jt808MediaInfo mediaInfo_{};                 // of the media being received
  DWORD currentMediaId_ = 0;
  VehicleState mediaState_{};                  // the state that goes with the media being received
};
