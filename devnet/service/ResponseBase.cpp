/*
 * Passes each reply to the registered callback and then wakes the waiting thread; handling_ keeps
 * replies apart, while lock_ is dropped around the callback, which works on copies of the result
 * words.
 */
#include "service/ResponseBase.h"

#include "service/CallbackSlot.h"

void CResponseBase::SetKey(std::string_view key, DWORD serial) {
  CAutoLock lock(&lock_);
  key_.assign(key);
  serial_ = serial;
}

std::string CResponseBase::GetKey() const {
  CAutoLock lock(&lock_);
  return key_;
}

void CResponseBase::SetCallback(Callback fn, void* user, Hold hold) {
  CAutoLock lock(&lock_);
  callback_ = fn;
  user_ = user;
  hold_ = hold;
}

int CResponseBase::OnResponse(const BYTE* data, int length, const void* extra) {
  CAutoLock turn(&handling_);
  Callback fn = nullptr;
  void* user = nullptr;
  int result1 = 0;
  int result2 = 0;
  {
    CAutoLock lock(&lock_);
    fn = callback_;
    user = user_;
    if (fn != nullptr && hold_ != nullptr) hold_(user);
    result1 = result1_;
    result2 = result2_;
  }
  // Without a callback this stays 1, so the reply still wakes the waiter.
  int result = 1;
  if (fn != nullptr) {
    {
      AppCallbackScope scope;
      result = fn(data, length, extra, &result1, &result2, user);
    }
    // Stored before the event is set, so a thread woken by WaitReply reads this reply's results.
    CAutoLock lock(&lock_);
    result1_ = result1;
    result2_ = result2;
  }
  if (result != 0) replyEvent_.Set();
  return result;
}

int CResponseBase::GetResult1() const {
  CAutoLock lock(&lock_);
  return result1_;
}

int CResponseBase::GetResult2() const {
  CAutoLock lock(&lock_);
  return result2_;
}
