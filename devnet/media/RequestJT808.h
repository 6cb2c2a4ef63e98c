// The request builders of the Rxv text commands and of JT/T 808 terminals.
//
// CRequestRxv holds the field texts that both builders print (508 video, 550 talkback, 551 audio)
// and frames a text command for a device without a ciphered link. CRequestJT808 sends a terminal
// the JT/T 808 and JT/T 1078 downlink messages; a terminal of an Rxv-capable maker (factory codes
// 6, 21, 23, 26) receives the Rxv text instead, wrapped in a data pass-through downlink (0x8900,
// type byte 0xEB), and its answers are Rxv answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "media/RequestBase.h"
#include "protocols/SignParseJT808.h"

class CRequestRxv : public CRequestString {
 public:
  static constexpr int kResultIndex = 24;
  static constexpr int kFieldTextMax = 259;  // slots 2 to 7
  enum : int { kCmdVideo = 508, kCmdVoice = 550, kCmdAudio = 551 };

  explicit CRequestRxv(int protocolType = ZORV_PROTOCOL_TYPE_RXV, CSignalServ* server = nullptr,
                       LogWriter* log = nullptr)
      : CRequestString(protocolType, kResultIndex, server, log) {}

  // A device with a ciphered link gets nothing framed here (0: not sent).
  int MakeCommand(BYTE* out, int capacity, int serial, int command, const char* fields, int length,
                  const SYSTEMTIME& time) override;
  // After a reply: CheckResponse of the last command.
  int GetSetupResult(std::intptr_t* value1, int* value2) override;

  // The field texts; false when the text would pass kFieldTextMax characters.
  static bool VideoFields(std::string* out, const char* key, std::int8_t channel, std::int8_t stream,
                          std::int8_t start, std::int8_t value4, const char* address, WORD port);
  static bool VoiceFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start,
                          std::int8_t value3, const char* address, WORD port);
  static bool AudioFields(std::string* out, const char* key, std::int8_t channel, std::int8_t start,
                          std::int8_t value3, const char* address, WORD port);
};

class CRequestJT808 : public CRequestRxv {
 public:
  static constexpr int kBodyMax = 1440;     // the pass-through body's buffer
  static constexpr int kAddressMax = 255;   // the one-byte length field
  static constexpr int kIOBufferSize = 2048;
  static constexpr WORD kPassThrough = 0x8900;
  static constexpr WORD kRealTimeRequest = 0x9101;
  static constexpr WORD kRealTimeControl = 0x9102;
  static constexpr BYTE kRxvTextType = 0xEB;

  explicit CRequestJT808(CSignalServ* server = nullptr, LogWriter* log = nullptr)
      : CRequestRxv(ZORV_PROTOCOL_TYPE_JT808, server, log) {}

  int GetSetupResult(std::intptr_t* value1, int* value2) override;
  int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                       std::int8_t value4, const char* address, WORD port) override;
  int SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                       const char* address, WORD port) override;
  int SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                       const char* address, WORD port) override;
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;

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

 private:
  // 0x9101 (start) or 0x9102 (stop) for a real-time request.
  int RealTimeRequest(int start, int logicalChannel, int mediaType, const char* address, WORD port);
  // The built frame to the terminal's connection; the same verdicts as SendPacket.
  int SendFrame(WORD serial, WORD id, const BYTE* body, int length, const char* logLine);
  int SendRxv(int command, const std::string& fields);

  // The pending command went out as Rxv text: its answer is an Rxv answer. Decided per command, not
  // once for good, so a JT/T 808 answer is never read as an Rxv field list.
  std::atomic<bool> pendingRxv_{false};
  Jt808ReplyHead replyHead_{};  // under replyLock_
};
