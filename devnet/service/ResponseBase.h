// A reply that a command waits for: registered in the device's login record under a key made of
// serial and command, found there by the signalling parser that receives the reply, and handed to
// the request through its callback. The waiting thread blocks on the reply event.
//
// Lifetime: reference-counted (interlocked); the login record deletes it once nobody holds one.
// The callback runs under no lock that a caller of SetCallback or of the getters takes: it may call
// the application, which may call back into the library from there.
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
  // Told under the response's lock that a reply takes the callback, so the user is held from before
  // an unhook could return; the callback lets go of it as it returns. An owner that has unhooked its
  // responses and finds none of its holds left knows that no reply runs in it or will.
  using Hold = void (*)(void* user);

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

  // Once it returns no reply takes the earlier callback; one that took it already may still run.
  void SetCallback(Callback fn, void* user, Hold hold = nullptr);
  // A reply: 1, or the callback's result when one is set. A non-zero result signals the reply
  // event once the callback has returned.
  int OnResponse(const BYTE* data, int length, const void* extra);
  // Waits for a signalled reply (auto-reset); INFINITE waits for ever, 0 only tests.
  bool WaitReply(DWORD milliseconds) { return replyEvent_.Wait(milliseconds); }

  int GetResult1() const;
  int GetResult2() const;

 private:
  std::atomic<int> refCount_{0};
  std::atomic<DWORD> serial_{0};
  compat::Event replyEvent_{false, false};
  // Replies to one response are handled one at a time, in the order they came. Only replies take it.
  CMutexLock handling_;
  mutable CMutexLock lock_;  // the callback with its user value and hold, the key and the result words
  std::string key_;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
  Hold hold_ = nullptr;
  int result1_ = 0;
  int result2_ = 0;
};
