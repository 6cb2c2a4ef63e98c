// The set-up handle exports: a request builder for a logged-in device, chosen by its protocol, and
// the commands that forward to the builder's slots. Nothing is thrown across the boundary.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "media/RequestJT808.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "zorvnet/ZorvNet.h"

namespace {

// The open handles and the calls in progress on each. A close waits for those calls (a send in mode
// 2 waits up to its time-out) before the handle goes, and a handle that is closed or closing is
// refused: the application's threads may share one handle.
class OpenHandles {
 public:
  void Add(CRequestBase* request) {
    std::lock_guard<std::mutex> lock(lock_);
    handles_[request] = State{};
  }
  bool Enter(CRequestBase* request) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = handles_.find(request);
    if (it == handles_.end() || it->second.closing) return false;
    ++it->second.calls;
    return true;
  }
  void Leave(CRequestBase* request) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = handles_.find(request);
    if (it != handles_.end() && --it->second.calls == 0) idle_.notify_all();
  }
  // Whether the handle was open; it is out of the table once its calls have returned.
  bool Remove(CRequestBase* request) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto it = handles_.find(request);
    if (it == handles_.end() || it->second.closing) return false;
    it->second.closing = true;
    idle_.wait(lock, [&] { return it->second.calls == 0; });
    handles_.erase(it);
    return true;
  }

 private:
  struct State {
    int calls = 0;
    bool closing = false;
  };
  std::mutex lock_;
  std::condition_variable idle_;
  std::map<CRequestBase*, State> handles_;
};

OpenHandles& Handles() {
  static OpenHandles handles;
  return handles;
}

// The command's result, or the code of what went wrong on the way.
template <typename Fn>
int Forward(ZorvSetupHandle handle, Fn fn) noexcept {
  auto* request = static_cast<CRequestBase*>(handle);
  if (request == nullptr || !Handles().Enter(request)) return ZORVNET_ERR_NOT_OFFERED;
  int result = ZORVNET_ERR_FAILED;
  try {
    result = fn(request);
  } catch (const std::bad_alloc&) {
    result = ZORVNET_ERR_ALLOCATION;
  } catch (...) {
  }
  Handles().Leave(request);
  return result;
}

// The builder of a protocol; null for a protocol that has none here.
std::unique_ptr<CRequestBase> MakeBuilder(int protocolType) {
  switch (protocolType) {
    case ZORV_PROTOCOL_TYPE_JT808: return std::make_unique<CRequestJT808>();
    default: return nullptr;
  }
}

}  // namespace

int WINAPI ZORVNET_OpenSetupDevClientMode(const char* deviceId, int sendMode, int timeoutMs,
                                          ZorvSetupHandle* handle) noexcept {
  if (deviceId == nullptr || handle == nullptr) return ZORVNET_ERR_NOT_OFFERED;
  CDeviceLogin* record = nullptr;
  try {
    record = CSignalServ::GetInstance()->FindDeviceLogin(deviceId);
    if (record == nullptr) return ZORVNET_ERR_NOT_LOGGED_IN;
    std::unique_ptr<CRequestBase> builder = MakeBuilder(record->GetProtocolType());
    if (builder == nullptr) {
      record->DelRef();
      return ZORVNET_ERR_NOT_OFFERED;
    }
    builder->Setup(deviceId, record, sendMode, timeoutMs);
    record = nullptr;  // the reference is the handle's now
    Handles().Add(builder.get());
    *handle = builder.release();
    return ZORVNET_OK;
  } catch (...) {
    if (record != nullptr) record->DelRef();
    return ZORVNET_ERR_NOT_OFFERED;
  }
}

int WINAPI ZORVNET_OpenSetupDevServerMode(const char*, int, const char*, const char*, int, int,
                                          ZorvSetupHandle*) noexcept {
  return ZORVNET_ERR_NOT_OFFERED;
}

int WINAPI ZORVNET_CloseSetup(ZorvSetupHandle handle) noexcept {
  auto* request = static_cast<CRequestBase*>(handle);
  if (request == nullptr) return ZORVNET_OK;
  try {
    if (!Handles().Remove(request)) return ZORVNET_ERR_NOT_OFFERED;
  } catch (...) {
    return ZORVNET_ERR_FAILED;
  }
  delete request;
  return ZORVNET_OK;
}

int WINAPI ZORVNET_GetSetupResult(ZorvSetupHandle handle, std::intptr_t* value1, int* value2) noexcept {
  return Forward(handle, [&](CRequestBase* request) { return request->GetSetupResult(value1, value2); });
}

int WINAPI ZORVNET_SendVideoRequire(ZorvSetupHandle handle, const char* key, int channel, int stream, int start,
                                    int value4, const char* address, int port) noexcept {
  return Forward(handle, [&](CRequestBase* request) {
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
