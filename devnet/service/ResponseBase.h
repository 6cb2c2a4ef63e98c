// A reply that a command waits for: registered in the device's login record under a key made of
// serial and command, found there by the signalling parser that receives the reply, and handed to
// the request through its callback. The waiting thread blocks on the reply event.
//
// Lifetime: reference-counted (interlocked); the login record deletes it once nobody holds one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "compat/Sync.h"

class CResponseBase {
 public:
  // The request's reply handler: its result is OnResponse's; it may write the two result words.
  using Callback = int (*)(const BYTE* data, int length, const void* extra, int* result1, int* result2, void* user);

  CResponseBase() = default;
  virtual ~CResponseBase() = default;
  CResponseBase(const CResponseBase&) = delete;
  CResponseBase& operator=(const CResponseBase&) = delete;

  int AddRef() { return ++refCount_; }
  int DelRef() { return --refCount_; }
  int GetRefCount() const { return refCount_.load(); }

  // Set after the key was taken in the record, while a reply may already be looking for it.
  void SetKey(std::string_view key, DWORD serial);
  std::string GetKey() const;
  DWORD GetSerial() const { return serial_.load(); }

  void SetCallback(Callback fn, void* user);
  // A reply: 1, or the callback's result when one is set. A non-zero result signals the reply
  // event, after the callback lock is released, so the woken thread can unregister at once.
  int OnResponse(const BYTE* data, int length, const void* extra);
  // Waits for a signalled reply (auto-reset); INFINITE waits for ever, 0 only tests.
  bool WaitReply(DWORD milliseconds) { return replyEvent_.Wait(milliseconds); }

  int GetResult1() const;
  int GetResult2() const;

 private:
  std::atomic<int> refCount_{0};
  std::atomic<DWORD> serial_{0};
  compat::Event replyEvent_{false, false};
  mutable CMutexLock callbackLock_;  // the callback, its user value, the key and the result words
  std::string key_;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
  int result1_ = 0;
  int result2_ = 0;
};
