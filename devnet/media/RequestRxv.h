// The request builder of the Rxv recorders: every command becomes one 'C' text command whose fields
// the builder prints into a text that begins with ','; the device answers with a 'V' 100 message
// whose field 24 repeats the command, field 27 is its result and the data starts at field 28. A
// device with a ciphered link gets each command enciphered inside a "$#dc" frame.
//
// Every field text has a fixed room (the recorders' own buffers): arguments that would pass it, or
// a command whose frame would not fit one I/O buffer, are declined with 1 and nothing is sent;
// nothing is ever cut. The answers that carry data are decoded into the caller's memory in send
// mode 2, and into the handle's result area when GetSetupResult reports them in send mode 3.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/RequestBase.h"

class CRequestRxv : public CRequestString {
 public:
  static constexpr int kResultIndex = 24;
  static constexpr int kDataIndex = 28;
  // The rooms of the field texts, in characters.
  static constexpr int kFieldTextMax = 259;      // slots 2 to 7, 11 to 16 and 19
  static constexpr int kLongFieldTextMax = 511;  // slots 8 to 10, 22 and 27
  static constexpr int kConfigTextMax = 1199;    // slot 24
  static constexpr int kEscapeRoom = 1024;       // the escaped pass-through data
  static constexpr int kIOBufferSize = 2048;
  static constexpr int kResultArea = 1028;
  static constexpr int kMotionParams = 11;
  static constexpr int kColours = 5;
  static constexpr int kConfigMax = 1023;  // the most a configuration answer hands back
  enum : int {
    kCmdVideo = 508,
    kCmdVoice = 550,
    kCmdAudio = 551,
    kCmdSnapshot = 510,
    kCmdGetParams = 521,
    kCmdSetParams = 520,
    kCmdSearch = 701,
    kCmdSearchEx = 710,
    kCmdDownload = 702,
    kCmdPlayback = 703,
    kCmdUpgrade = 152,
    kCmdTransparentQuery = 704,
    kCmdUpload = 706,
    kCmdPtz = 1111,
    kCmdPreset = 1112,
    kCmdText = 151,
    kCmdCtrl = 150,
    kCmdStatus = 588,
    kCmdPositionInterval = 505,
    kCmdSetMotion = 511,
    kCmdReadMotion = 512,
    kCmdTransparentConfig = 517,
    kCmdGetColour = 723,
    kCmdSetColour = 722,
    kCmdDispatch = 531,
    kCmdTransportEscaped = 160,
    kCmdTransportRaw = 620,
    kCmdTransportHex = 600,
    kCmdReadSeaShip = 119,
    kCmdSetSeaShip = 120,
    kCmdFileNotify = 590,
  };

  explicit CRequestRxv(int protocolType = ZORV_PROTOCOL_TYPE_RXV, CDeviceEvents* server = nullptr,
                       LogWriter* log = nullptr)
      : CRequestString(protocolType, kResultIndex, server, log) {}

  // Plain: the text frame. On a ciphered connection: the text enciphered with that connection's own
  // context 8 bytes in, behind its "$#dc" head. Runs under the connection's send lock, which keeps the
  // cipher stream in wire order.
  int MakeCommand(CNetConnect& connection, BYTE* out, int capacity, int serial, int command, const char* fields,
                  int length, const SYSTEMTIME& time) override;
  // Mode 3, once the reply answers with success: the answer's data decoded into the result area,
  // whose address goes to *value1.
  int GetSetupResult(std::intptr_t* value1, int* value2) override;

  int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start, std::int8_t value4,
                       const char* address, WORD port) override;
  int SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3, const char* address,
                       WORD port) override;
  int SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3, const char* address,
                       WORD port) override;
  int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address, WORD port,
                       void* user, SetupSnapshotCB callback) override;
  int SendGetParams(const char* key, const char* address, WORD port) override;
  int SendSetParams(const char* key, int value, const char* address, const char* text, WORD port) override;
  int SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond, int channel,
                     int type, int subType, const char* address, WORD port, void* user,
                     SetupSearchCB callback) override;
  int SendSearchFileEx(const char* key, int year, int month, int day, int startSecond, int endYear, int endMonth,
                       int endDay, int endSecond, int channel, int type, int subType, const char* address, WORD port,
                       void* user, SetupSearchCB callback) override;
  int SendSearchLog(const char* key, int year, int month, int day, int kind, const char* address, WORD port) override;
  int SendDownloadFile(const char* key, const char* fileName, int value3, int value4, const char* address,
                       WORD port) override;
  int SendPlayback(const char* key, const char* fileName, int channel, int startOffset, int endOffset, int flag,
                   const char* address, WORD port) override;
  int SendUpgradeRequire(const char* key, const char* text2, const char* text3, int value4, const char* text5,
                         const char* address, WORD port) override;
  int SendTransparentQuery(const char* key, int value2, const char* data, const char* address, WORD port) override;
  int SendUploadFile(const char* key, const char* text2, int value3, const char* text4, int value5, const char* text6,
                     const char* address, WORD port) override;
  int PtzControl(int channel, int command, int value3, int value4) override;
  int FreePresetGet(int value, int* preset) override;
  int SendText(const char* text) override;
  int SendCtrl(int type, const char* text2, const char* text3) override;
  int ReadDeviceStatus(DeviceStatusRecord* record) override;
  int SetPositionInterval(int value1, int value2, int value3, int value4) override;
  int SetMotionParam(int value, const int* params) override;
  int ReadMotionParam(int value, int* params) override;
  int TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out) override;
  int GetVideoColor(int value, int* colours) override;
  int SetVideoColor(int value, const int* colours) override;
  int SendDispatchCommand(const ZorvDispatchRecord* record) override;
  int SendTransPortData(int value, const BYTE* data, int length) override;
  int ReadSeaShipStartPos(int* longitude, int* latitude) override;
  int SetSeaShipStartPos(int longitude, int latitude) override;
  int SendFileNotify() override;

  // ---- The field texts: false when the text would pass its room ----
  static bool VideoFields(std::string* out, const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                          std::int8_t value4, const char* address, WORD port);
  static bool VoiceFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                          const char* address, WORD port);
  static bool AudioFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                          const char* address, WORD port);
  // The search's file kind: types 2 and 1 by sub-type, 3 → 7; the extended search maps every other
  // type to 7, the plain one sends it unchanged.
  static int MapFileType(int type, int subType, bool extended);
  // The PTZ command as a device of the factory code reads it.
  static int MapPtzCommand(int factoryCode, int command);
  // The configuration block's field text, '%' made '?' in a block that is all text.
  static bool ConfigFields(std::string* out, int value, const ZorvDataBlock& in);
  // The pass-through data's command and field text for the factory code; `sequence` is taken only
  // by the forms that carry one. 0 when the data does not fit its room.
  static int TransportFields(std::string* out, int factoryCode, int value, const BYTE* data, int length, int sequence);

  // ---- The answers' data (fields from kDataIndex on); nothing is read past the reply ----
  static void DecodeMotion(const char* text, const NetFieldList& fields, int* params);
  static void DecodeColours(const char* text, const NetFieldList& fields, int* colours);
  // The length field and that many bytes from the start of the next field; an empty block when the
  // length passes kConfigMax or the bytes the reply holds.
  static void DecodeConfig(const char* text, int textLength, const NetFieldList& fields, ZorvDataBlock* out);
  static int DecodePreset(const char* text, const NetFieldList& fields);

  const BYTE* GetResultArea() const { return resultArea_; }

 protected:
  static const char* Text(const char* text) { return text != nullptr ? text : ""; }
  // printf into *out; false when the text would pass `max` characters.
  template <typename... Args>
  static bool Format(std::string* out, int max, const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0 || n > max) return false;
    out->resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(out->data(), out->size(), format, args...);
    out->resize(static_cast<std::size_t>(n));
    return true;
  }
  // Declines with 1 (and a log line) a field text that passed its room.
  int Decline(const char* operation);
  // The command in the handle's send mode: its result code; 1 when its frame would not fit one I/O
  // buffer (with the ciphered head).
  int SendRxv(int command, const std::string& fields, const char* operation);
  // A command whose field text was printed (fits: within its room): ready, then sent or declined.
  int SendFields(bool fits, int command, const std::string& fields, const char* operation);
  // Where a built command goes: the device's signalling connection in the handle's send mode; its
  // result code. A JT/T 808 terminal carries the text in its pass-through message instead.
  virtual int SendRxvCommand(int command, const std::string& fields);
  // A reading command: in send mode 2 an answer with success is decoded into `out`.
  int SendAndRead(int command, const std::string& fields, const char* operation, void* out);
  // After a mode 2 command answered with success: the reply's text and fields.
  bool TakeAnswer(std::string* text, NetFieldList* fields);
  int FactoryCode() const;
  // Whether the device's bound connection carries ciphered frames.
  bool IsCipheredLink();

 private:
  // The answer of `command` into `area` (kResultArea bytes); false for a command without data.
  bool DecodeInto(int command, BYTE* area);

  alignas(8) BYTE resultArea_[kResultArea] = {};
};
