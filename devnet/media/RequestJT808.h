// The request builder of JT/T 808 terminals.
//
// CRequestJT808 sends a terminal the JT/T 808 and JT/T 1078 downlink messages; a terminal of an
// Rxv-capable maker (factory codes 6, 21, 23, 26) receives the Rxv text instead, wrapped in a data
// pass-through downlink (0x8900, type byte 0xEB), and its answers are Rxv answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/RequestRxv.h"
#include "protocols/SignParseJT808.h"

// The terminal's answer decoders, free of any connection so a fuzzer can drive them.
// Resource records (a value, a name, two BCD times, an alarm mask, a size): each complete record as
// its search text; returns the bytes the complete records took, the rest waits for the next packet.
struct Jt808RecordContext {
  int searchChannel = 0;
  int channelCount = 0;
  int factoryCode = 0;
};
int JT808_DecodeResourceRecords(const BYTE* data, int length, const Jt808RecordContext& context,
                                const std::function<void(const std::string& text)>& onRecord);
// A vehicle-control answer: false when it holds no whole vehicle state; else *doorLocked.
bool JT808_ReadDoorState(const BYTE* data, int length, bool* doorLocked);

class CRequestJT808 : public CRequestRxv {
 public:
  static constexpr int kBodyMax = 1440;     // the pass-through body's buffer
  static constexpr int kAddressMax = 255;   // the one-byte length field
  static constexpr int kIOBufferSize = 2048;
  static constexpr int kJsonAreaSize = 2048;
  static constexpr int kBlockMax = 1024;    // the data of a block handed out
  static constexpr WORD kPassThrough = 0x8900;
  static constexpr WORD kRealTimeRequest = 0x9101;
  static constexpr WORD kRealTimeControl = 0x9102;
  static constexpr BYTE kRxvTextType = 0xEB;
  enum : WORD {
    kSetParams = 0x8103,
    kQueryAllParams = 0x8104,
    kTerminalControl = 0x8105,
    kQueryParams = 0x8106,
    kPositionQuery = 0x8201,
    kTextMessage = 0x8300,
    kQuestion = 0x8302,
    kCallBack = 0x8400,
    kVehicleControl = 0x8500,
    kTachograph = 0x8700,
    kCameraShot = 0x8801,
    kMediaSearch = 0x8802,
    kMediaUpload = 0x8803,
    kPlayback = 0x9201,
    kPlaybackControl = 0x9202,
    kResourceList = 0x9205,
  };

  explicit CRequestJT808(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestRxv(ZORV_PROTOCOL_TYPE_JT808, server, log) {}

  int GetSetupResult(std::intptr_t* value1, int* value2) override;
  int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                       std::int8_t value4, const char* address, WORD port) override;
  int SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                       const char* address, WORD port) override;
  int SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                       const char* address, WORD port) override;
  int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address, WORD port,
                       void* user, SetupSnapshotCB callback) override;
  int SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond, int channel,
                     int type, int subType, const char* address, WORD port, void* user,
                     SetupSearchCB callback) override;
  int SendSearchFileEx(const char* key, int year, int month, int day, int startSecond, int endYear, int endMonth,
                       int endDay, int endSecond, int channel, int type, int subType, const char* address, WORD port,
                       void* user, SetupSearchCB callback) override;
  int SendSearchLog(const char* key, int year, int month, int day, int kind, const char* address,
                    WORD port) override;
  int SendDownloadFile(const char* key, const char* fileName, int value3, int value4, const char* address,
                       WORD port) override;
  int SendPlayback(const char* key, const char* fileName, int channel, int startOffset, int endOffset, int flag,
                   const char* address, WORD port) override;
  int SendUpgradeRequire(const char* key, const char* text2, const char* text3, int value4, const char* text5,
                         const char* address, WORD port) override;
  int SendTransparentQuery(const char* key, int value2, const char* data, const char* address, WORD port) override;
  int SendUploadFile(const char* key, const char* text2, int value3, const char* text4, int value5,
                     const char* text6, const char* address, WORD port) override;
  int PtzControl(int channel, int command, int value3, int value4) override;
  int SendText(const char* text) override;
  int SendCtrl(int type, const char* text2, const char* text3) override;
  int ReadDeviceStatus(DeviceStatusRecord* record) override;
  int TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out) override;
  int SendTransPortData(int value, const BYTE* data, int length) override;
  int CallPhone(int flag, const char* phone) override;
  int SendPlaybackCtrl(int channel, int command, int param, const char* text) override;
  int SendNormalCmd(int command, const char* json) override;
  int SendFileNotify() override;
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;
  // Inside an Rxv-capable terminal's command the Rxv text goes out as pass-through; elsewhere as the
  // plain text the Rxv builder frames.
  int Send(int command, const char* fields, int length, int* result, bool timeKey) override;

 protected:
  // The Rxv commands reach an Rxv-capable terminal as pass-through; any other has none of them.
  int SendRxvCommand(int command, const std::string& fields) override {
    return IsRxvTerminal() ? SendRxv(command, fields) : kNoSuchCommand;
  }

 public:

  // Sends a message (or, with rxvText, an Rxv command as pass-through) in the handle's send mode:
  // 1 when it went out (and in mode 2 was answered with success); the result code in *result.
  int SendMessage(int id, const BYTE* body, int length, int* result, bool rxvText);
  // 1 sent, 0 not sent, -1 declined: the frame would not fit the header's body length or one I/O
  // buffer after escaping.
  int SendPacket(WORD serial, WORD id, const BYTE* body, int length);
  int SendRxvTransport2Device(WORD serial, int command, const char* fields, int length);

  // An Rxv-capable terminal, by the factory code of its login.
  bool IsRxvTerminal() const;
  // The answer's result as the slots give it: 0 and 4 → 0, 1 → 1, 2 → 2, 3 → 26, above → 25.
  static int MapHeadResult(int result);
  // The JSON text with the values of its secret keys masked, for trace lines; a text that is not
  // JSON is not shown at all.
  static std::string MaskedJson(const char* json);

 private:
  // 0x9101 (start) or 0x9102 (stop) for a real-time request.
  int RealTimeRequest(int start, int logicalChannel, int mediaType, const char* address, WORD port);
  // The built frame to the terminal's connection; the same verdicts as SendPacket.
  int SendFrame(WORD serial, WORD id, const BYTE* body, int length, const char* logLine);
  int SendRxv(int command, const std::string& fields);
  // A message with the result code of the slot.
  int SendBody(WORD id, const std::vector<BYTE>& body);
  // An Rxv-capable terminal's command through the Rxv builder's slot, as pass-through; 26 for others.
  template <typename Fn>
  int RxvOnly(Fn send);
  // 0x8104/0x8106 (value 0) or 0x8103 (value 1).
  int ParameterMessage(int value, const ZorvDataBlock* in, ZorvDataBlock* out);
  // The reply buffer as a block of at most kBlockMax bytes.
  void ReplyBlock(ZorvDataBlock* out);
  void DecodeRecords();

  // The pending command went out as Rxv text: its answer is an Rxv answer. Decided per command, not
  // once for good, so a JT/T 808 answer is never read as an Rxv field list.
  std::atomic<bool> pendingRxv_{false};
  Jt808ReplyHead replyHead_{};  // under replyLock_
  char jsonArea_[kJsonAreaSize] = {};  // under replyLock_
  std::atomic<bool> normalCmd_{false};
  std::atomic<int> expectedState_{0};
  // The latest snapshot's and search's callbacks, and the picture bytes handed on so far.
  std::atomic<DWORD> snapshotTotal_{0};
  SetupSnapshotCB snapshotCallback_ = nullptr;
  void* snapshotUser_ = nullptr;
  SetupSearchCB searchCallback_ = nullptr;
  void* searchUser_ = nullptr;
  int searchChannel_ = 0;
};
