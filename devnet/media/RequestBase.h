// Set-up handles: a request builder for one logged-in device turns the application's commands into
// the device's own signalling messages and sends them over its bound connection. CRequestBase is
// the interface of every builder (one virtual slot per command, 26 where the device's protocol has
// no such command), the send modes, the pending response through which a signalling parser hands
// the device's reply back, and the reply buffer. CRequestString is the base of the comma-text
// builders: it frames a command with its own MakeCommand, registers the response under a text key,
// waits when asked to and checks the reply's result field.
//
// Threads: commands run on the application's thread (blocking up to the time-out in send mode 2);
// replies arrive on the pool's threads through CResponseBase::OnResponse, which runs DoResponse
// under no lock that a command or a close takes, as DoResponse may call the application, which may
// call any export from there; DoResponse takes the reply lock around what it keeps. A reply holds
// the handle while DoResponse runs. Unregistering clears the response's callback, so no DoResponse
// for a forgotten response starts afterwards, and outside the application's callbacks it then waits
// for those under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "compat/SystemTime.h"
#include "protocols/NetField.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CNetConnect;
class CResponseBase;
class CDeviceEvents;
class LogWriter;

// The local time of the time keys and of the commands' time fields; tests put a clock of their own.
using RequestClock = void (*)(SYSTEMTIME* out);

class CRequestBase {
 public:
  static constexpr BYTE kReadyState = 2;
  static constexpr int kDefaultTimeoutMs = 5000;
  static constexpr int kRegisterTries = 10;
  // A device's endless multi-packet answer must not take the process's memory with it.
  static constexpr int kMaxReply = 1 << 20;
  // How often a send-mode-2 wait looks whether the command's connection is still there and the
  // library not being unloaded.
  static constexpr int kLinkCheckMs = 50;

  // Result codes of the command slots.
  enum : int {
    kOk = 0,
    kDeclined = 1,  // or a reply that does not answer the command
    kNotReady = 2,
    kNotSent = 6,   // or no reply within the time-out
    kAwaited = 12,
    kDeviceError = 25,
    kNoSuchCommand = 26,
  };

  // `server` finds the device's bound connection; null: the library's own.
  CRequestBase(int protocolType, CDeviceEvents* server = nullptr, LogWriter* log = nullptr);
  // Releases the pending response, the login reference and the reply buffer.
  virtual ~CRequestBase();
  CRequestBase(const CRequestBase&) = delete;
  CRequestBase& operator=(const CRequestBase&) = delete;

  // What the open sets: the device id (63 characters kept), the login record with the one reference
  // the caller took (now this handle's), the send mode and time-out, and the ready state.
  void Setup(std::string_view deviceId, CDeviceLogin* record, int sendMode, int timeoutMs);

  // ---- Slots ----
  virtual int GetSetupResult(std::intptr_t* value1, int* value2);
  virtual int SendVideoRequire(const char* key, std::int8_t channel, std::int8_t stream, std::int8_t start,
                               std::int8_t value4, const char* address, WORD port);
  virtual int SendVoiceRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                               const char* address, WORD port);
  virtual int SendAudioRequire(const char* key, std::int8_t channel, std::int8_t start, std::int8_t value3,
                               const char* address, WORD port);
  virtual int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address,
                               WORD port, void* user, SetupSnapshotCB callback);
  virtual int SendGetParams(const char* key, const char* address, WORD port);
  virtual int SendSetParams(const char* key, int value, const char* address, const char* text, WORD port);
  // The export hands the arguments in another order: see ZORVNET_SendSearchFile.
  virtual int SendSearchFile(const char* key, int year, int month, int day, int startSecond, int endSecond,
                             int channel, int type, int subType, const char* address, WORD port, void* user,
                             SetupSearchCB callback);
  virtual int SendSearchFileEx(const char* key, int year, int month, int day, int startSecond, int endYear,
                               int endMonth, int endDay, int endSecond, int channel, int type, int subType,
                               const char* address, WORD port, void* user, SetupSearchCB callback);
  virtual int SendSearchLog(const char* key, int year, int month, int day, int kind, const char* address, WORD port);
  virtual int SendDownloadFile(const char* key, const char* fileName, int value3, int value4, const char* address,
                               WORD port);
  virtual int SendPlayback(const char* key, const char* fileName, int channel, int startOffset, int endOffset,
                           int flag, const char* address, WORD port);
  virtual int SendUpgradeRequire(const char* key, const char* text2, const char* text3, int value4, const char* text5,
                                 const char* address, WORD port);
  virtual int SendTransparentQuery(const char* key, int value2, const char* data, const char* address, WORD port);
  virtual int SendUploadFile(const char* key, const char* text2, int value3, const char* text4, int value5,
                             const char* text6, const char* address, WORD port);
  virtual int PtzControl(int channel, int command, int value3, int value4);
  virtual int FreePresetGet(int value, int* preset);
  virtual int SendText(const char* text);
  virtual int SendCtrl(int type, const char* text2, const char* text3);
  virtual int ReadDeviceStatus(DeviceStatusRecord* record);
  virtual int SetPositionInterval(int value1, int value2, int value3, int value4);
  virtual int SetMotionParam(int value, const int* params);
  virtual int ReadMotionParam(int value, int* params);
  virtual int TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out);
  virtual int GetVideoColor(int value, int* colours);
  virtual int SetVideoColor(int value, const int* colours);
  virtual int SendDispatchCommand(const ZorvDispatchRecord* record);
  virtual int SendTransPortData(int value, const BYTE* data, int length);
  virtual int ReadSeaShipStartPos(int* longitude, int* latitude);
  virtual int SetSeaShipStartPos(int longitude, int latitude);
  virtual int CallPhone(int flag, const char* phone);
  virtual int SendPlaybackCtrl(int channel, int command, int param, const char* text);
  virtual int SendNormalCmd(int command, const char* json);
  virtual int SendFileNotify();
  // The reply handler: the result words are the response's; extra is what the parser hands.
  virtual int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2);

  // ---- Services for the builders ----
  // A new response made pending. It is registered under the first free key of up to 10 tries, each
  // with a fresh serial: "%d" of the command (commandOnly), else "%d_%d" of (serial, command)
  // (useCommand), else "%d" of the serial. When all 10 are taken it stays unregistered (no reply
  // reaches it) and is freed by itself, never through the table entry that holds its key.
  CResponseBase* RegisterResponse(bool useCommand, int command, bool commandOnly);
  // Forgets the pending response: no callback from here on; out of the login record's table. Outside
  // the application's callbacks, it returns once no reply handler of the handle runs any more.
  void UnregisterResponse();
  // Appends to the reply buffer, growing it to the needed length rounded down to 4 plus 2048. Data
  // that would take the buffer past kMaxReply is dropped.
  void AppendReply(const BYTE* data, int length);
  // Drops the first `count` bytes, or everything when count is not below the length.
  void ConsumeReply(int count);

  // ---- What the handle holds (tests and the builders) ----
  const std::string& GetDeviceId() const { return deviceId_; }
  CDeviceLogin* GetLogin() const { return login_; }
  int GetSendMode() const { return sendMode_; }
  int GetTimeout() const { return timeoutMs_; }
  int GetProtocolType() const { return protocolType_; }
  int GetLastCommand() const { return lastCommand_; }
  bool HasPending() const { return pending_ != nullptr; }
  // The pending response's key; empty when none is pending.
  std::string GetPendingKey() const;
  int GetReplyLength();
  int GetReplyCapacity();
  std::string GetReplyText();
  void SetClock(RequestClock clock) { clock_ = clock; }
  // The callback of every response a handle registers: the user value's DoResponse.
  static int CALLBACK OnResponseThunk(const BYTE* data, int length, const void* extra, int* result1, int* result2,
                                      void* user);
  // Deletes the handle once no reply handler runs in it. On an application thread it waits for
  // those under way; inside an application callback (one of those handlers' own, or one that such a
  // handler may be waiting for) it leaves the delete to the last of them.
  static void Dispose(CRequestBase* request);
  // Closed from an application callback: no answer reaches the application from here on, and a call
  // waiting for one ends without it.
  void Abandon() { abandoned_ = true; }
  bool IsAbandoned() const { return abandoned_.load(); }

 protected:
  void LocalTime(SYSTEMTIME* out) const { clock_(out); }
  bool IsReady() const { return readyState_ == kReadyState; }
  CDeviceEvents& Server() const;
  LogWriter* Log() const;
  // Mode 3: whether the pending response's reply has come (sticky: the event is auto-reset).
  bool PendingReplied();
  // Send mode 2's wait for the answer: false at the time-out, for an abandoned handle, and as soon as
  // the device's connection is gone (reset, or replaced by a new login), which will never carry it.
  bool WaitAnswer(CResponseBase* response);
  // A new response's callback: the handle's reply handler.
  void HookResponse(CResponseBase* response);
  // The response made pending by the caller's own key choice (CRequestString's time keys).
  void SetPending(CResponseBase* response, bool registered);
  // GetSetupResult of the builders that never wait: 2 unless ready in send mode 3, 0 with nothing
  // pending or once the reply came, 12 before.
  int PendingSetupResult();
  // Sends a built message through an I/O buffer of its own to the device's connection: 1 sent, 0
  // not sent (no buffer or connection, or the send refused), -1 declined (longer than one buffer).
  int SendMessageBytes(const BYTE* message, int length);

  CMutexLock replyLock_;  // the reply buffer and what the builders keep of a reply
  std::unique_ptr<BYTE[]> reply_;
  int replyLength_ = 0;
  int replyCapacity_ = 0;
  std::atomic<int> lastCommand_{0};

 private:
  std::string deviceId_;
  BYTE readyState_ = 0;
  int sendMode_ = 1;
  int timeoutMs_ = kDefaultTimeoutMs;
  CDeviceLogin* login_ = nullptr;  // one reference held
  const int protocolType_;
  CDeviceEvents* const server_;
  LogWriter* const log_;
  RequestClock clock_ = &compat::GetLocalTime;
  // The responses' hold on the handle while a reply handler runs in it.
  static void HoldForReply(void* request);
  // The reply handler's return: the handle's last one deletes a handle that was disposed meanwhile.
  static void ReleaseReply(CRequestBase* request);
  void WaitReplies();

  CResponseBase* pending_ = nullptr;
  bool pendingRegistered_ = false;
  bool pendingReplied_ = false;
  // Reply handlers under way, with kDisposed once Dispose left the delete to the last of them. Waited
  // on by address: the last release may be the handle's last touch.
  static constexpr int kDisposed = 1 << 30;
  std::atomic<int> replies_{0};
  std::atomic<bool> abandoned_{false};
};

// A search answer's records go to the application one by one, and a callback may close the handle
// at any of them: the rest of the answer is then not the application's any more. Decoders take this
// pair in place of the application's own.
class SearchRecordsTo {
 public:
  SearchRecordsTo(const CRequestBase& request, SetupSearchCB callback, void* user)
      : request_(request), callback_(callback), user_(user) {}
  SetupSearchCB Function() const { return callback_ != nullptr ? &Call : nullptr; }
  void* User() { return this; }

 private:
  static void CALLBACK Call(const void* record, void* self) {
    auto* to = static_cast<SearchRecordsTo*>(self);
    if (!to->request_.IsAbandoned()) to->callback_(record, to->user_);
  }
  const CRequestBase& request_;
  const SetupSearchCB callback_;
  void* const user_;
};

class CRequestString : public CRequestBase {
 public:
  CRequestString(int protocolType, int resultIndex, CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestBase(protocolType, server, log), resultIndex_(resultIndex) {}

  // Copies the reply's field list (extra) and the reply up to its last field; 1.
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;
  // The framed command in `out` (capacity bytes) for the connection it goes on, which the caller holds
  // and whose send lock it holds; its length, or 0 when it does not fit.
  virtual int MakeCommand(CNetConnect& connection, BYTE* out, int capacity, int serial, int command,
                          const char* fields, int length, const SYSTEMTIME& time) = 0;
  // The device's code of the stored reply (its second-to-last field), mapped.
  virtual int GetResponseCode();

  // 1 when the command went out (and in send mode 2 a matching reply came); the code in *result.
  // Virtual: a builder that carries these texts inside its own protocol's messages sends them there.
  virtual int Send(int command, const char* fields, int length, int* result, bool timeKey);
  // Non-zero when the bound connection accepted the framed command.
  int SendCommand(int serial, int command, const char* fields, int length, const SYSTEMTIME& time);
  // 1 when the stored reply answers this command; *result 0, a mapped code, or 1 for no match.
  int CheckResponse(int command, int* result);

  static int MapDeviceCode(int code);
  int GetResultIndex() const { return resultIndex_; }

 protected:
  // The stored reply's text and fields, copied under the reply lock.
  void CopyReply(std::string* text, NetFieldList* fields);
  // GetSetupResult of the text builders: 2 outside send mode 3 or with nothing pending, 12 while
  // the reply is awaited, then CheckResponse of the last command.
  int PendingResult();

 private:
  const int resultIndex_;
  NetFieldList fields_;  // under replyLock_
};
