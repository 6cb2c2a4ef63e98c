#include "service/ResponseBase.h"

#include "service/CallbackSlot.h"

void CResponseBase::SetKey(std::string_view key, DWORD serial) {
  CAutoLock lock(&callbackLock_);
  key_.assign(key);
  serial_ = serial;
}

std::string CResponseBase::GetKey() const {
  CAutoLock lock(&callbackLock_);
  return key_;
}

void CResponseBase::SetCallback(Callback fn, void* user) {
  CAutoLock lock(&callbackLock_);
  callback_ = fn;
  user_ = user;
}

int CResponseBase::OnResponse(const BYTE* data, int length, const void* extra) {
  int result = 1;
  {
    CAutoLock lock(&callbackLock_);
    AppCallbackScope scope;
    if (callback_ != nullptr) result = callback_(data, length, extra, &result1_, &result2_, user_);
  }
  if (result != 0) replyEvent_.Set();
  return result;
}

int CResponseBase::GetResult1() const {
  CAutoLock lock(&callbackLock_);
  return result1_;
}

int CResponseBase::GetResult2() const {
  CAutoLock lock(&callbackLock_);
  return result2_;
}
