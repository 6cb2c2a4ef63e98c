// The set-up handle exports: a request builder for a logged-in device, chosen by its protocol, and
// the commands that forward to the builder's slots. Nothing is thrown across the boundary.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "ExportCall.h"
#include "base/Trace.h"
#include "compat/NeverDestroyed.h"
#include "media/MediaHanV.h"
#include "media/MediaParseYD.h"
#include "media/MediaRM.h"
#include "media/MediaUnimv.h"
#include "media/RequestJT808.h"
#include "media/RequestQVT.h"
#include "media/RequestVendor.h"
#include "service/CallbackSlot.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "zorvnet/ZorvNet.h"

namespace {

// The open handles and the calls in progress on each. A close waits for those calls (a send in mode
// 2 waits up to its time-out) before the handle goes, and a handle that is closed or closing is
// refused: the application's threads may share one handle. They take turns: a builder keeps one
// pending answer and one reply buffer, which a second command at the same time would take from the
// first.
//
// The application's callbacks run on the library's threads, which must not wait there for a call
// that may itself wait for the callback to return: inside one, a command on a busy handle is
// refused, and a close lets the handle's last call (or the last of its reply handlers) delete it.
class OpenHandles {
 public:
  // Runs before the open export writes the handle out, so no application thread can hold a handle
  // that is missing from the table. try_emplace builds the State in place because its mutex can be
  // neither copied nor moved.
  void Add(CRequestBase* request) {
    std::lock_guard<std::mutex> lock(lock_);
    handles_.try_emplace(request);
  }
  // The handle's turn lock, or null when the handle is not open.
  std::mutex* Enter(CRequestBase* request) {
    // Each non-null return must be paired with one Leave, made after the turn lock has been
    // released.
    std::lock_guard<std::mutex> lock(lock_);
    // The pointer serves only as a search key here and is not dereferenced, so a value that is not
    // in the table is refused without reading what it points at.
    const auto it = handles_.find(request);
    // Refusing once closing is set means the count can only fall from then on, which is what lets
    // a waiting Close finish.
    if (it == handles_.end() || it->second.closing) return nullptr;
    // Counted under the table lock before the turn is handed out. The count keeps the entry, and
    // so the mutex whose address is returned, in place until Leave; other insertions and erasures
    // do not move a std::map node.
    ++it->second.calls;
    return &it->second.turn;
  }
  // Ends what Enter began. The caller must not touch the request or its turn lock afterwards,
  // since both may be gone.
  void Leave(CRequestBase* request) {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      const auto it = handles_.find(request);
      // Only the call that brings the count to zero goes on. With two calls on a handle, the first
      // Leave takes 2 to 1 and returns here; the second takes 1 to 0 and does the wake-up.
      if (it == handles_.end() || --it->second.calls != 0) return;
      // One condition variable serves all handles, so every waiting Close is woken and checks its
      // own handle's count again; notify_one could wake the wrong one.
      idle_.notify_all();
      // Without the orphaned mark the entry stays: either the handle is still open, or a Close is
      // waiting and will erase it itself.
      last = it->second.orphaned;
      if (last) handles_.erase(it);
    }
    // Deleting after the table lock is released keeps the other handles usable meanwhile, and lets
    // the deletion take its time or come back into this table.
    if (last) CRequestBase::Dispose(request);
  }
  // Whether the handle was open; it is out of the table once its calls have returned, and deleted.
  bool Close(CRequestBase* request) {
    // A unique_lock, because the wait below has to release it and the deletion at the end must run
    // without it.
    std::unique_lock<std::mutex> lock(lock_);
    const auto it = handles_.find(request);
    // A second close of the same handle stops here, so exactly one closer goes on to arrange the
    // deletion.
    if (it == handles_.end() || it->second.closing) return false;
    // Set before any waiting; otherwise new commands could keep entering and the count might never
    // reach zero.
    it->second.closing = true;
    if (AppCallbackScope::Active()) {
      // Marks the builder before the count is looked at. A command already counted but still
      // waiting for its turn then finds IsAbandoned true in Forward and returns without running.
      request->Abandon();
      if (it->second.calls > 0) {
        // The deletion passes to the last Leave. The close reports success at once, although the
        // builder lives on until that call returns.
        it->second.orphaned = true;
        return true;
      }
    } else {
      // The iterator stays valid although the lock is released while waiting: other handles'
      // changes do not disturb it, closing turns away a second Close, and Leave erases only
      // orphaned entries.
      idle_.wait(lock, [&] { return it->second.calls == 0; });
    }
    // Erased while still locked and before the deletion, so no Enter can find a pointer to a
    // builder that is being deleted.
    handles_.erase(it);
    lock.unlock();
    CRequestBase::Dispose(request);
    return true;
  }

 private:
  // The counters are guarded by lock_, while turn is locked by Forward after Enter has released
  // lock_. Neither lock is held while the other is taken, so the two cannot deadlock each other.
  struct State {
    // Includes calls still waiting for their turn, not only the one that is running.
    int calls = 0;
    // Is not set back to false; a closing entry ends by being erased.
    bool closing = false;
    bool orphaned = false;  // closed from a callback while calls were in progress
    std::mutex turn;
  };
  std::mutex lock_;
  std::condition_variable idle_;
  // The map has to keep its nodes in place, since Enter hands out the address of a mutex inside
  // one. A container that moves its elements would not do.
  std::map<CRequestBase*, State> handles_;
};

// Never destroyed, as the session handles (SessionHandles.h).
OpenHandles& Handles() {
  // Built on the first use; C++ makes the initialisation of a function-local static thread-safe,
  // so two first calls at once still share one table.
  static compat::NeverDestroyed<OpenHandles> handles;
  return handles.get();
}

// The command's result, or the code of what went wrong on the way.
template <typename Fn>
int Forward(ZorvSetupHandle handle, Fn fn) noexcept {
  // Declared first, so it is destroyed last, after Leave and any deletion that Leave performs.
  const ExportCall call;
  if (!call) return ZORVNET_ERR_NOT_OFFERED;
  // The handle was stored from a CRequestBase pointer and has to be cast back to that same type,
  // not to a derived builder.
  auto* request = static_cast<CRequestBase*>(handle);
  // A null handle, an unknown one and one being closed all end in the same refusal code.
  std::mutex* turn = request != nullptr ? Handles().Enter(request) : nullptr;
  if (turn == nullptr) return ZORVNET_ERR_NOT_OFFERED;
  // This stands when a command inside a callback finds the handle busy, and when the slot throws
  // anything but bad_alloc.
  int result = ZORVNET_ERR_FAILED;
  try {
    // Deferred, because the thread decides below whether to wait or to try once. It is declared
    // inside the try block so that the turn is released before Leave, which may destroy the mutex.
    std::unique_lock<std::mutex> lock(*turn, std::defer_lock);
    if (!AppCallbackScope::Active())
      lock.lock();
    else if (!lock.try_lock())
      DebugTrace("ZORVNET set-up command refused inside a callback: the handle is busy");
    // A callback may have closed the handle while this call waited for its turn.
    if (lock.owns_lock()) result = request->IsAbandoned() ? ZORVNET_ERR_NOT_OFFERED : fn(request);
  } catch (const std::bad_alloc&) {
    // Only a failed allocation has a code of its own.
    result = ZORVNET_ERR_ALLOCATION;
  } catch (...) {
  }
  // Reached on every path after a successful Enter, as both handlers swallow the exception. An
  // early return above would leave the count raised and a later Close waiting for good.
  Handles().Leave(request);
  return result;
}

// The builder of a protocol; null for a protocol that has none here.
std::unique_ptr<CRequestBase> MakeBuilder(int protocolType) {
  // A new protocol needs its case here; until then the open export refuses its devices with
  // ZORVNET_ERR_NOT_OFFERED.
  switch (protocolType) {
    case ZORV_PROTOCOL_TYPE_RXV: return std::make_unique<CRequestRxv>();
    case ZORV_PROTOCOL_TYPE_JT808: return std::make_unique<CRequestJT808>();
    case ZORV_PROTOCOL_TYPE_RM: return std::make_unique<CRequestRM>();
    case ZORV_PROTOCOL_TYPE_QVT: return std::make_unique<CRequestQVT>();
    case ZORV_PROTOCOL_TYPE_TQ: return std::make_unique<CRequestTQ>();
    case ZORV_PROTOCOL_TYPE_HANV: return std::make_unique<CRequestHanV>();
    case ZORV_PROTOCOL_TYPE_YD: return std::make_unique<CRequestYD>();
    case ZORV_PROTOCOL_TYPE_UNIMV: return std::make_unique<CRequestUnimv>();
    case ZORV_PROTOCOL_TYPE_BSJ: return std::make_unique<CRequestBSJ>();
    default: return nullptr;
  }
}

}  // namespace

int WINAPI ZORVNET_OpenSetupDevClientMode(const char* deviceId, int sendMode, int timeoutMs,
                                          ZorvSetupHandle* handle) noexcept {
  // Both pointers are checked first, and the output handle is written only on success, so a failed
  // open leaves the caller's variable as it was.
  if (deviceId == nullptr || handle == nullptr) return ZORVNET_ERR_NOT_OFFERED;
  const ExportCall call;
  if (!call) return ZORVNET_ERR_NOT_OFFERED;
  // Declared outside the try block so that the handler can see whether a reference is still owed.
  CDeviceLogin* record = nullptr;
  try {
    // The record comes with a reference that this function must either give back with DelRef or
    // pass on to the builder.
    record = CSignalServ::GetInstance()->FindDeviceLogin(deviceId);
    if (record == nullptr) return ZORVNET_ERR_NOT_LOGGED_IN;
    std::unique_ptr<CRequestBase> builder = MakeBuilder(record->GetProtocolType());
    if (builder == nullptr) {
      // Setup has not run, so the builder does not hold the reference and it is given back here.
      record->DelRef();
      return ZORVNET_ERR_NOT_OFFERED;
    }
    builder->Setup(deviceId, record, sendMode, timeoutMs);
    // Without this, an exception from Add would release the reference a second time in the
    // handler, after the builder had already taken it over.
    record = nullptr;  // the reference is the handle's now
    // Listed while the unique_ptr still owns the builder: if the table cannot grow, the builder is
    // deleted during unwinding. Nothing after this line can throw.
    Handles().Add(builder.get());
    *handle = builder.release();
    return ZORVNET_OK;
  } catch (...) {
    if (record != nullptr) record->DelRef();
    // Running out of memory also gives this code here, unlike in Forward, which reports
    // ZORVNET_ERR_ALLOCATION.
    return ZORVNET_ERR_NOT_OFFERED;
  }
}

// Refuses every call; the arguments are ignored and the handle is not written.
int WINAPI ZORVNET_OpenSetupDevServerMode(const char*, int, const char*, const char*, int, int,
                                          ZorvSetupHandle*) noexcept {
  return ZORVNET_ERR_NOT_OFFERED;
}

// Does not go through Forward: a close counted as a call on the handle would wait for itself.
// Closing a null handle succeeds, whereas a command on one is refused.
int WINAPI ZORVNET_CloseSetup(ZorvSetupHandle handle) noexcept {
  auto* request = static_cast<CRequestBase*>(handle);
  if (request == nullptr) return ZORVNET_OK;
  const ExportCall call;
  if (!call) return ZORVNET_ERR_NOT_OFFERED;
  try {
    return Handles().Close(request) ? ZORVNET_OK : ZORVNET_ERR_NOT_OFFERED;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
}

int WINAPI ZORVNET_GetSetupResult(ZorvSetupHandle handle, std::intptr_t* value1, int* value2) noexcept {
  // The lambdas in these exports may capture by reference, since Forward runs them before it
  // returns.
  return Forward(handle, [&](CRequestBase* request) { return request->GetSetupResult(value1, value2); });
}

int WINAPI ZORVNET_SendVideoRequire(ZorvSetupHandle handle, const char* key, int channel, int stream, int start,
                                    int value4, const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    // The narrowing happens before the slot sees the values: a channel of 200 arrives as -56, and
    // a port of 65536 arrives as 0. Range checks must come before these casts.
    return request->SendVideoRequire(key, static_cast<std::int8_t>(channel), static_cast<std::int8_t>(stream),
                                     static_cast<std::int8_t>(start), static_cast<std::int8_t>(value4), address,
                                     static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendVoiceRequire(ZorvSetupHandle handle, const char* key, int channel, int start, int value3,
                                    const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendVoiceRequire(key, static_cast<std::int8_t>(channel), static_cast<std::int8_t>(start),
                                     static_cast<std::int8_t>(value3), address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendAudioRequire(ZorvSetupHandle handle, const char* key, int channel, int start, int value3,
                                    const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendAudioRequire(key, static_cast<std::int8_t>(channel), static_cast<std::int8_t>(start),
                                     static_cast<std::int8_t>(value3), address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendSnapshotJPEG(ZorvSetupHandle handle, const char* key, int channel, int resolution,
                                    const char* address, int port, void* user, SetupSnapshotCB fn) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    // The user pointer and callback go to the builder unread. If the callback issues a command on
    // this handle, it is tried once and not queued.
    return request->SendSnapshotJPEG(key, static_cast<std::int8_t>(channel), static_cast<std::int8_t>(resolution),
                                     address, static_cast<WORD>(port), user, fn);
  });
}

int WINAPI ZORVNET_SendGetParams(ZorvSetupHandle handle, const char* key, const char* address, int port) noexcept {
  return Forward(handle,
                 [&](CRequestBase* request) { return request->SendGetParams(key, address, static_cast<WORD>(port)); });
}

int WINAPI ZORVNET_SendSetParams(ZorvSetupHandle handle, const char* key, int value, const char* address,
                                 const char* text, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendSetParams(key, value, address, text, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendSearchFile(ZorvSetupHandle handle, const char* key, int year, int month, int day, int channel,
                                  int type, int subType, int startSecond, int endSecond, const char* address, int port,
                                  void* user, SetupSearchCB fn) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    // The order differs from the export's: the two seconds move ahead of channel, type and
    // subType. All are plain ints, so the compiler would not notice a swap.
    return request->SendSearchFile(key, year, month, day, startSecond, endSecond, channel, type, subType, address,
                                   static_cast<WORD>(port), user, fn);
  });
}

int WINAPI ZORVNET_SendSearchFileEx(ZorvSetupHandle handle, const char* key, int year, int month, int day,
                                    int startSecond, int endYear, int endMonth, int endDay, int endSecond, int channel,
                                    int type, int subType, const char* address, int port, void* user,
                                    SetupSearchCB fn) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    // Here the order matches the export's, and the end has a date of its own, so a range may run
    // past midnight.
    return request->SendSearchFileEx(key, year, month, day, startSecond, endYear, endMonth, endDay, endSecond,
                                     channel, type, subType, address, static_cast<WORD>(port), user, fn);
  });
}

int WINAPI ZORVNET_SendSearchLog(ZorvSetupHandle handle, const char* key, int year, int month, int day, int kind,
                                 const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendSearchLog(key, year, month, day, kind, address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendDownloadFile(ZorvSetupHandle handle, const char* key, const char* fileName, int value3,
                                    int value4, const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    // Only the port is narrowed; the other numbers reach the builder as full ints.
    return request->SendDownloadFile(key, fileName, value3, value4, address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendPlayback(ZorvSetupHandle handle, const char* key, const char* fileName, int channel,
                                int startOffset, int endOffset, int flag, const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendPlayback(key, fileName, channel, startOffset, endOffset, flag, address,
                                 static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendUpgradeRequire(ZorvSetupHandle handle, const char* key, const char* text2, const char* text3,
                                      int value4, const char* text5, const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendUpgradeRequire(key, text2, text3, value4, text5, address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendTransparentQuery(ZorvSetupHandle handle, const char* key, int value2, const char* data,
                                        const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendTransparentQuery(key, value2, data, address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_SendUploadFile(ZorvSetupHandle handle, const char* key, const char* text2, int value3,
                                  const char* text4, int value5, const char* text6, const char* address,
                                  int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    return request->SendUploadFile(key, text2, value3, text4, value5, text6, address, static_cast<WORD>(port));
  });
}

int WINAPI ZORVNET_PtzControl(ZorvSetupHandle handle, int channel, int command, int value3, int value4) noexcept {
  return Forward(handle,
                 [&](CRequestBase* request) { return request->PtzControl(channel, command, value3, value4); });
}

int WINAPI ZORVNET_FreePresetGet(ZorvSetupHandle handle, int value, int* preset) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->FreePresetGet(value, preset); });
}

int WINAPI ZORVNET_SendText(ZorvSetupHandle handle, const char* text) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SendText(text); });
}

int WINAPI ZORVNET_SendCtrl(ZorvSetupHandle handle, int type, const char* text2, const char* text3) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SendCtrl(type, text2, text3); });
}

int WINAPI ZORVNET_ReadDeviceStatus(ZorvSetupHandle handle, DeviceStatusRecord* record) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->ReadDeviceStatus(record); });
}

int WINAPI ZORVNET_SetPositionInterval(ZorvSetupHandle handle, int value1, int value2, int value3,
                                       int value4) noexcept {
  return Forward(handle,
                 [&](CRequestBase* request) { return request->SetPositionInterval(value1, value2, value3, value4); });
}

int WINAPI ZORVNET_SetMotionParam(ZorvSetupHandle handle, int value, const int* params) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SetMotionParam(value, params); });
}

int WINAPI ZORVNET_ReadMotionParam(ZorvSetupHandle handle, int value, int* params) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->ReadMotionParam(value, params); });
}

int WINAPI ZORVNET_TransparentConfig(ZorvSetupHandle handle, int value, const ZorvDataBlock* in,
                                     ZorvDataBlock* out) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->TransparentConfig(value, in, out); });
}

int WINAPI ZORVNET_GetVideoColor(ZorvSetupHandle handle, int value, int* colours) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->GetVideoColor(value, colours); });
}

int WINAPI ZORVNET_SetVideoColor(ZorvSetupHandle handle, int value, const int* colours) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SetVideoColor(value, colours); });
}

int WINAPI ZORVNET_SendDispatchCommand(ZorvSetupHandle handle, const ZorvDispatchRecord* record) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SendDispatchCommand(record); });
}

int WINAPI ZORVNET_SendTransPortData(ZorvSetupHandle handle, int value, const BYTE* data, int length) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SendTransPortData(value, data, length); });
}

int WINAPI ZORVNET_ReadSeaShipStartPos(ZorvSetupHandle handle, int* longitude, int* latitude) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->ReadSeaShipStartPos(longitude, latitude); });
}

int WINAPI ZORVNET_SetSeaShipStartPos(ZorvSetupHandle handle, const int* longitude, const int* latitude) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
    // The pointers are read here, so they are checked here. The test runs only once the handle is
    // accepted, so a bad handle with null pointers still gives the handle's code. The cast makes
    // both returns int, as a lambda with a deduced return type requires.
    if (longitude == nullptr || latitude == nullptr) return static_cast<int>(CRequestBase::kDeclined);
    return request->SetSeaShipStartPos(*longitude, *latitude);
  });
}

int WINAPI ZORVNET_CallPhone(ZorvSetupHandle handle, int flag, const char* phone) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->CallPhone(flag, phone); });
}

int WINAPI ZORVNET_SendPlaybackCtrl(ZorvSetupHandle handle, int channel, int command, int param,
                                    const char* text) noexcept {
  return Forward(handle,
                 [&](CRequestBase* request) { return request->SendPlaybackCtrl(channel, command, param, text); });
}

int WINAPI ZORVNET_SendNormalCmd(ZorvSetupHandle handle, int command, const char* json) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SendNormalCmd(command, json); });
}

int WINAPI ZORVNET_SendFileNotify(ZorvSetupHandle handle) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->SendFileNotify(); });
}
