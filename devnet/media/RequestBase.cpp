/*
 * Carries a command's reply from the network thread back to the handle that sent the command, and
 * gives the text builders a complete send, wait and check on top of that. A response object is
 * hooked to the handle, entered in the login record under a key and made pending before the
 * message leaves. The reply then enters through a static thunk that runs the virtual DoResponse
 * and drops its hold on the handle. One atomic word holds both the count of running handlers and
 * the disposal mark, and the reply buffer is guarded by replyLock_. Setup must run before a
 * response is registered, as registration uses the login record without testing it.
 */
#include "media/RequestBase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "service/CallbackSlot.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/ResponseBase.h"
#include "service/Singleton.h"

namespace {

// commandOnly wins over useCommand. With serial 7 and command 30 the key is "30" for commandOnly,
// "7_30" for useCommand and "7" otherwise.
std::string ResponseKey(bool useCommand, int command, bool commandOnly, int serial) {
  char key[32];
  if (commandOnly)
    std::snprintf(key, sizeof key, "%d", command);
  else if (useCommand)
    std::snprintf(key, sizeof key, "%d_%d", serial, command);
  else
    std::snprintf(key, sizeof key, "%d", serial);
  return key;
}

}  // namespace

// ---- CRequestBase ----

CRequestBase::CRequestBase(int protocolType, CDeviceEvents* server, LogWriter* log)
    : protocolType_(protocolType), server_(server), log_(log) {}

CRequestBase::~CRequestBase() {
  // This must come before the login reference is dropped, because a registered response is taken
  // out through login_. Derived members are already gone here, so Dispose does the same step
  // earlier, while they still exist.
  UnregisterResponse();
  if (login_ != nullptr) login_->DelRef();
}

void CRequestBase::Setup(std::string_view deviceId, CDeviceLogin* record, int sendMode, int timeoutMs) {
  deviceId_.assign(deviceId.substr(0, 63));
  // The previous record's reference is given back, so the caller must bring a fresh one even for
  // the same record. A pending response is later removed through whatever login_ holds then, so
  // none may be pending when Setup is repeated.
  if (login_ != nullptr) login_->DelRef();
  login_ = record;
  sendMode_ = sendMode;
  timeoutMs_ = timeoutMs;
  readyState_ = kReadyState;
}

CDeviceEvents& CRequestBase::Server() const { return server_ != nullptr ? *server_ : *LibraryDeviceEvents(); }

LogWriter* CRequestBase::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

int CRequestBase::GetSetupResult(std::intptr_t*, int*) { return kNoSuchCommand; }
int CRequestBase::SendVideoRequire(const char*, std::int8_t, std::int8_t, std::int8_t, std::int8_t, const char*,
                                   WORD) {
  return kNoSuchCommand;
}
int CRequestBase::SendVoiceRequire(const char*, std::int8_t, std::int8_t, std::int8_t, const char*, WORD) {
  return kNoSuchCommand;
}
int CRequestBase::SendAudioRequire(const char*, std::int8_t, std::int8_t, std::int8_t, const char*, WORD) {
  return kNoSuchCommand;
}
int CRequestBase::SendSnapshotJPEG(const char*, std::int8_t, std::int8_t, const char*, WORD, void*, SetupSnapshotCB) {
  return kNoSuchCommand;
}
int CRequestBase::SendGetParams(const char*, const char*, WORD) { return kNoSuchCommand; }
int CRequestBase::SendSetParams(const char*, int, const char*, const char*, WORD) { return kNoSuchCommand; }
int CRequestBase::SendSearchFile(const char*, int, int, int, int, int, int, int, int, const char*, WORD, void*,
                                 SetupSearchCB) {
  return kNoSuchCommand;
}
int CRequestBase::SendSearchFileEx(const char*, int, int, int, int, int, int, int, int, int, int, int, const char*,
                                   WORD, void*, SetupSearchCB) {
  return kNoSuchCommand;
}
int CRequestBase::SendSearchLog(const char*, int, int, int, int, const char*, WORD) { return kNoSuchCommand; }
int CRequestBase::SendDownloadFile(const char*, const char*, int, int, const char*, WORD) { return kNoSuchCommand; }
int CRequestBase::SendPlayback(const char*, const char*, int, int, int, int, const char*, WORD) {
  return kNoSuchCommand;
}
int CRequestBase::SendUpgradeRequire(const char*, const char*, const char*, int, const char*, const char*, WORD) {
  return kNoSuchCommand;
}
int CRequestBase::SendTransparentQuery(const char*, int, const char*, const char*, WORD) { return kNoSuchCommand; }
int CRequestBase::SendUploadFile(const char*, const char*, int, const char*, int, const char*, const char*, WORD) {
  return kNoSuchCommand;
}
int CRequestBase::PtzControl(int, int, int, int) { return kNoSuchCommand; }
int CRequestBase::FreePresetGet(int, int*) { return kNoSuchCommand; }
int CRequestBase::SendText(const char*) { return kNoSuchCommand; }
int CRequestBase::SendCtrl(int, const char*, const char*) { return kNoSuchCommand; }
int CRequestBase::ReadDeviceStatus(DeviceStatusRecord*) { return kNoSuchCommand; }
int CRequestBase::SetPositionInterval(int, int, int, int) { return kNoSuchCommand; }
int CRequestBase::SetMotionParam(int, const int*) { return kNoSuchCommand; }
int CRequestBase::ReadMotionParam(int, int*) { return kNoSuchCommand; }
int CRequestBase::TransparentConfig(int, const ZorvDataBlock*, ZorvDataBlock*) { return kNoSuchCommand; }
int CRequestBase::GetVideoColor(int, int*) { return kNoSuchCommand; }
int CRequestBase::SetVideoColor(int, const int*) { return kNoSuchCommand; }
int CRequestBase::SendDispatchCommand(const ZorvDispatchRecord*) { return kNoSuchCommand; }
int CRequestBase::SendTransPortData(int, const BYTE*, int) { return kNoSuchCommand; }
int CRequestBase::ReadSeaShipStartPos(int*, int*) { return kNoSuchCommand; }
int CRequestBase::SetSeaShipStartPos(int, int) { return kNoSuchCommand; }
int CRequestBase::CallPhone(int, const char*) { return kNoSuchCommand; }
int CRequestBase::SendPlaybackCtrl(int, int, int, const char*) { return kNoSuchCommand; }
int CRequestBase::SendNormalCmd(int, const char*) { return kNoSuchCommand; }
int CRequestBase::SendFileNotify() { return kNoSuchCommand; }
// The default leaves both result words untouched and returns 1, the same value the thunk gives for
// an abandoned handle.
int CRequestBase::DoResponse(const BYTE*, int, const void*, int*, int*) { return 1; }

int CALLBACK CRequestBase::OnResponseThunk(const BYTE* data, int length, const void* extra, int* result1,
                                           int* result2, void* user) {
  auto* request = static_cast<CRequestBase*>(user);
  // A closed handle's answer only wakes the call that waits for it.
  const int result = request->abandoned_ ? 1 : request->DoResponse(data, length, extra, result1, result2);
  // Read again because DoResponse may have called the application, which may have closed the
  // handle meanwhile. It is copied before ReleaseReply, which may delete the request.
  const bool abandoned = request->abandoned_;
  ReleaseReply(request);
  return abandoned ? 1 : result;
}

void CRequestBase::HoldForReply(void* request) { ++static_cast<CRequestBase*>(request)->replies_; }

void CRequestBase::ReleaseReply(CRequestBase* request) {
  // fetch_sub returns the value before the subtraction, so kDisposed | 1 means this was the last
  // handler of a disposed handle. With two handlers running after Dispose, the first sees
  // kDisposed | 2 and only notifies; the second sees kDisposed | 1 and deletes.
  if (request->replies_.fetch_sub(1) == (kDisposed | 1)) {
    delete request;
    return;
  }
  request->replies_.notify_all();  // the address only (libstdc++ wakes by address without reading it)
}

void CRequestBase::WaitReplies() {
  // The mark is masked out so that only running handlers count. wait(n) blocks only while the word
  // still equals the n just read, so a release between the load and the wait is not missed.
  for (int n = replies_.load(); (n & ~kDisposed) != 0; n = replies_.load()) replies_.wait(n);
}

// The derived builders' members are what the handlers use: no handler may run once their destructors
// have begun. Past the mark the handle may be gone.
void CRequestBase::Dispose(CRequestBase* request) {
  if (request == nullptr) return;
  request->UnregisterResponse();
  // The old value decides who deletes. With no handler running it is done here; otherwise the last
  // ReleaseReply finds the mark and does it. Both sides change the same atomic word, so exactly
  // one of them deletes.
  if ((request->replies_.fetch_or(kDisposed) & ~kDisposed) == 0) delete request;
}

void CRequestBase::HookResponse(CResponseBase* response) {
  response->SetCallback(&OnResponseThunk, this, &HoldForReply);
}

void CRequestBase::SetPending(CResponseBase* response, bool registered) {
  // An earlier pending response is overwritten, not released, so UnregisterResponse has to come
  // first, as CRequestString::Send does.
  pending_ = response;
  pendingRegistered_ = registered;
  pendingReplied_ = false;
}

CResponseBase* CRequestBase::RegisterResponse(bool useCommand, int command, bool commandOnly) {
  auto* response = new CResponseBase;
  // The callback is in place before the key is: a reply can find the key at once.
  HookResponse(response);
  bool registered = false;
  for (int attempt = 0; attempt < kRegisterTries && !registered; ++attempt) {
    const WORD serial = login_->GetNextSerial();
    response->SetKey(ResponseKey(useCommand, command, commandOnly, serial), serial);
    registered = login_->AddResponse(response->GetKey(), response) != 0;
    // With a serial in the key, the next try uses a different one. With commandOnly the key stays
    // the same on each try, so the yield only gives its present holder time to leave the table.
    if (!registered) std::this_thread::yield();
  }
  if (!registered)
    Log()->WriteLog(1, "CRequestBase[%s]::RegisterResponse no free key after %d tries: %s", deviceId_.c_str(),
                    kRegisterTries, response->GetKey().c_str());
  // Even an unregistered response becomes pending, since UnregisterResponse is what frees it.
  SetPending(response, registered);
  return response;
}

void CRequestBase::UnregisterResponse() {
  if (pending_ == nullptr) return;
  CResponseBase* response = pending_;
  pending_ = nullptr;
  // Clearing the callback comes before the wait: once no new handler can start, the count can only
  // fall and the wait can end.
  response->SetCallback(nullptr, nullptr);
  // A handler under way may still use what the application handed the command, which a thread of the
  // application frees once this returns. A callback must not wait: the handler may be waiting for it.
  if (!AppCallbackScope::Active()) WaitReplies();
  if (pendingRegistered_)
    login_->RemoveResponse(response);
  else
    delete response;  // its key belongs to another response's entry
}

std::string CRequestBase::GetPendingKey() const { return pending_ != nullptr ? pending_->GetKey() : std::string(); }

bool CRequestBase::PendingReplied() {
  if (pending_ == nullptr) return false;
  if (!pendingReplied_ && pending_->WaitReply(0)) pendingReplied_ = true;
  return pendingReplied_;
}

bool CRequestBase::WaitAnswer(CResponseBase* response) {
  const auto timeout = static_cast<DWORD>(timeoutMs_);  // -1 is INFINITE
  CNetConnect* link = login_->GetConnection();
  if (link != nullptr && link->GetKind() != CNetConnect::kKindTcp) {
    link->DelRef();  // a datagram socket is shared and never goes away
    link = nullptr;
  }
  const auto start = std::chrono::steady_clock::now();
  bool replied = false;
  for (;;) {
    const auto waited = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // The elapsed time is capped at the time-out so the unsigned subtraction cannot wrap. With a
    // time-out of 120 ms the waits are about 50, 50 and 20 ms; the round that starts with 50 ms or
    // less left is the last. INFINITE never gets that low, so such a wait ends only by a reply, a
    // close or a lost connection.
    const DWORD left = timeout == INFINITE ? INFINITE : timeout - std::min(waited, timeout);
    replied = response->WaitReply(std::min<DWORD>(left, kLinkCheckMs));
    // A program that exits meanwhile: its unload waits for this call, which gives up rather than
    // hold the exit for the device.
    if (replied || abandoned_ || left <= kLinkCheckMs || LibraryCalls().IsClosed()) break;
    if (link != nullptr && link->IsReleased()) {
      replied = response->WaitReply(0);  // an answer that came just before the reset still counts
      if (!replied)
        Log()->WriteLog(1, "CRequestBase[%s]::WaitAnswer connection closed before the answer", deviceId_.c_str());
      break;
    }
  }
  // The reference was kept through the loop so that IsReleased could be asked on a closed
  // connection. The datagram branch has already given its own back and cleared the pointer.
  if (link != nullptr) link->DelRef();
  return replied && !abandoned_;
}

int CRequestBase::PendingSetupResult() {
  if (!IsReady() || sendMode_ != 3) return kNotReady;
  if (pending_ == nullptr) return kOk;
  return PendingReplied() ? kOk : kAwaited;
}

int CRequestBase::SendMessageBytes(const BYTE* message, int length) {
  // Empty input is declined with -1 like an oversized message, while a missing I/O buffer gives 0.
  if (message == nullptr || length <= 0) return -1;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
  if (length > buffer.capacity) {
    TARNEL_FreeNetIOBuffer(&buffer);
    return -1;
  }
  std::memcpy(buffer.data, message, static_cast<std::size_t>(length));
  buffer.length = static_cast<std::uint16_t>(length);
  // From here the buffer is left to Send2Device; it is not freed here whatever the result.
  return Server().Send2Device(login_, &buffer, protocolType_);
}

void CRequestBase::AppendReply(const BYTE* data, int length) {
  if (data == nullptr || length <= 0) return;
  CAutoLock lock(&replyLock_);
  // The room left is computed by subtraction because adding a huge length to replyLength_ could
  // overflow int. Data that does not fit is dropped whole, and the bytes already stored stay.
  if (length > kMaxReply - replyLength_) {
    DebugTrace("CRequestBase[%s]::AppendReply %d bytes dropped: the reply would pass %d bytes", deviceId_.c_str(),
               length, kMaxReply);
    return;
  }
  const int needed = replyLength_ + length;
  if (needed > replyCapacity_) {
    // For 1001 bytes into an empty buffer this gives 1000 + 2048 = 3048, so another 2047 bytes fit
    // before the next growth.
    const int capacity = (needed & ~3) + 2048;
    auto grown = std::make_unique<BYTE[]>(static_cast<std::size_t>(capacity));  // zeroed
    if (replyLength_ > 0) std::memcpy(grown.get(), reply_.get(), static_cast<std::size_t>(replyLength_));
    reply_ = std::move(grown);
    replyCapacity_ = capacity;
  }
  std::memcpy(reply_.get() + replyLength_, data, static_cast<std::size_t>(length));
  replyLength_ = needed;
}

void CRequestBase::ConsumeReply(int count) {
  CAutoLock lock(&replyLock_);
  if (count <= 0) return;
  if (count >= replyLength_) {
    replyLength_ = 0;
    return;
  }
  // The ranges may overlap, hence memmove. With 10 bytes stored and a count of 4, the last 6 move
  // to the front; the capacity stays for later appends.
  std::memmove(reply_.get(), reply_.get() + count, static_cast<std::size_t>(replyLength_ - count));
  replyLength_ -= count;
}

int CRequestBase::GetReplyLength() {
  CAutoLock lock(&replyLock_);
  return replyLength_;
}

int CRequestBase::GetReplyCapacity() {
  CAutoLock lock(&replyLock_);
  return replyCapacity_;
}

std::string CRequestBase::GetReplyText() {
  CAutoLock lock(&replyLock_);
  // The length is passed explicitly, so zero bytes inside the reply are kept.
  return replyLength_ > 0 ? std::string(reinterpret_cast<const char*>(reply_.get()), replyLength_) : std::string();
}

// ---- CRequestString ----

int CRequestString::MapDeviceCode(int code) {
  // The mapping is not in step with the codes: 3 gives 9, 6 gives 15, 7 gives 13 and 15 gives 24.
  // Anything outside 3 to 15, such as 0, becomes kDeviceError.
  static constexpr int kMap[] = {9, 10, 14, 15, 13, 17, 18, 19, 20, 21, 22, 23, 24};  // codes 3 to 15
  return code >= 3 && code <= 15 ? kMap[code - 3] : kDeviceError;
}

int CRequestString::DoResponse(const BYTE* data, int length, const void* extra, int*, int*) {
  const auto* fields = static_cast<const NetFieldList*>(extra);
  CAutoLock lock(&replyLock_);
  // Each reply replaces the one before. One without fields or data leaves the list empty, so
  // CheckResponse finds no answer in it.
  fields_.clear();
  int kept = 0;
  if (fields != nullptr && !fields->empty() && data != nullptr && length > 0) {
    // last is the index of a field's final byte, so + 2 keeps that byte and the one after it, if
    // the data has one. A final field ending at index 20 of a 40-byte reply keeps 22 bytes.
    kept = std::min(fields->back().last + 2, length);
    // Only fields that lie inside what is kept: a reader never passes the buffer.
    for (const NetField& f : *fields)
      if (f.last < kept) fields_.push_back(f);
  }
  kept = std::max(kept, 0);
  // The extra byte is zeroed by make_unique and not counted in replyLength_. It ends the text for
  // readers and makes the buffer non-null even for an empty reply.
  reply_ = std::make_unique<BYTE[]>(static_cast<std::size_t>(kept) + 1);
  if (kept > 0) std::memcpy(reply_.get(), data, static_cast<std::size_t>(kept));
  replyLength_ = kept;
  replyCapacity_ = kept + 1;
  return 1;
}

void CRequestString::CopyReply(std::string* text, NetFieldList* fields) {
  // Text and fields are copied under one lock hold, because the fields are offsets into exactly
  // this text.
  CAutoLock lock(&replyLock_);
  const char* bytes = replyLength_ > 0 ? reinterpret_cast<const char*>(reply_.get()) : "";
  text->assign(bytes, static_cast<std::size_t>(replyLength_));
  *fields = fields_;
}

int CRequestString::PendingResult() {
  if (!IsReady() || GetSendMode() != 3 || !HasPending()) return kNotReady;
  if (!PendingReplied()) return kAwaited;
  int result = kDeclined;
  // The return value is not needed: without a match the result is already kDeclined. The response
  // stays pending, so asking again checks the same stored reply.
  CheckResponse(lastCommand_, &result);
  return result;
}

int CRequestString::GetResponseCode() {
  // CheckResponse calls this with replyLock_ already held, so the lock must let the same thread
  // enter twice.
  CAutoLock lock(&replyLock_);
  const int count = static_cast<int>(fields_.size());
  const char* text = reinterpret_cast<const char*>(reply_.get());
  // With 5 fields, index 3 is read. Fewer than 2 fields count as code 0, which maps to
  // kDeviceError.
  return MapDeviceCode(count >= 2 ? NetGetFieldInt(text, fields_, count - 2) : 0);
}

// The return value tells whether the reply belongs to the command, and *result how the command
// fared. A matching reply that reports failure therefore returns 1 with a mapped code.
int CRequestString::CheckResponse(int command, int* result) {
  *result = kDeclined;
  CAutoLock lock(&replyLock_);
  const int count = static_cast<int>(fields_.size());
  // A reply without the result field three places on does not answer anything.
  if (count <= resultIndex_ + 3) return 0;
  const char* text = reinterpret_cast<const char*>(reply_.get());
  const NetField answered = fields_[static_cast<std::size_t>(resultIndex_)];
  if (answered.last < answered.first) return 0;
  // The field's first character is skipped and the digits after it are compared, so one character
  // followed by 30 answers command 30.
  if (NetGetDigits(text, answered.first + 1, answered.last) != command) return 0;
  *result = NetGetFieldInt(text, fields_, resultIndex_ + 3) != 0 ? kOk : GetResponseCode();
  return 1;
}

int CRequestString::SendCommand(int serial, int command, const char* fields, int length, const SYSTEMTIME& time) {
  CNetConnect* connection = Server().GetDeviceConn(GetLogin(), GetProtocolType());
  if (connection == nullptr) return 0;
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) {
    connection->DelRef();
    return 0;
  }
  int sent = 0;
  {
    // Framing and sending share one hold of the send lock, so commands leave on this connection in
    // the order in which they were framed.
    CAutoLock lock(&connection->GetSendLock());
    const int n = MakeCommand(*connection, reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, serial, command,
                              fields, length, time);
    if (n > 0) {
      buffer.length = static_cast<std::uint16_t>(n);
      const sockaddr_in peer = GetLogin()->GetPeerAddr();
      sent = connection->SendData(&buffer, &peer);
    } else {
      // Only a command that could not be framed has its buffer freed here; after SendData the
      // buffer is no longer touched.
      TARNEL_FreeNetIOBuffer(&buffer);
    }
  }
  // The reference is dropped after the inner block has ended, because the lock released there
  // belongs to the connection.
  connection->DelRef();
  return sent;
}

int CRequestString::Send(int command, const char* fields, int length, int* result, bool timeKey) {
  *result = kNotSent;
  SYSTEMTIME now{};
  LocalTime(&now);
  if (GetSendMode() == 1) {
    // Send mode 1 registers no response, so kOk here means only that the connection accepted the
    // command.
    if (SendCommand(GetLogin()->GetNextSerial(), command, fields, length, now) == 0) return 0;
    *result = kOk;
    return 1;
  }
  // A handle has one pending response at a time. Forgetting the former also keeps its late reply
  // from overwriting the stored answer to the new command.
  UnregisterResponse();
  auto* response = new CResponseBase;
  HookResponse(response);
  int serial = 0;
  for (int counter = 0;; counter = (counter + 1) % 10) {
    // The clock is read on each try, and the same reading goes to SendCommand, so the time in the
    // key and the time given to the command agree. Command 30 at 14:05:09 tries "30_140509_0",
    // then "30_140509_1" and so on.
    LocalTime(&now);
    serial = GetLogin()->GetNextSerial();
    char key[48];
    if (timeKey)
      std::snprintf(key, sizeof key, "%d_%02d%02d%02d_%d", command, now.wHour, now.wMinute, now.wSecond, counter);
    else
      std::snprintf(key, sizeof key, "%d_%d", serial, command);
    response->SetKey(key, static_cast<DWORD>(serial));
    if (GetLogin()->AddResponse(key, response) != 0) break;
    // After ten taken time keys the counter starts over, and a free key may have to wait for the
    // next second; the pause keeps this loop from spinning. Serial keys change on each try and
    // need none.
    if (timeKey) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The response is registered and pending before the send, since the reply may arrive before
  // SendCommand returns.
  SetPending(response, true);
  lastCommand_ = command;
  if (SendCommand(serial, command, fields, length, now) == 0) {
    UnregisterResponse();
    return 0;
  }
  if (GetSendMode() == 2) {
    const bool replied = WaitAnswer(response);
    // Unregistering before the check means no late reply can start replacing the stored one while
    // it is read. CheckResponse needs only the handle's own copy, not the response. After a
    // time-out *result is still kNotSent.
    UnregisterResponse();
    return replied ? CheckResponse(command, result) : 0;
  }
  *result = kOk;
  return 1;
}
