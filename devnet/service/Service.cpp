#include "service/Service.h"

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/NeverDestroyed.h"
#include "media/MediaRegRxv.h"
#include "service/CallbackSlot.h"
#include "service/Singleton.h"
#include "tarnel/Tarnel.h"

CService::CService() { InitPools(); }

CService* CService::GetInstance() { return &LibraryInstance<CService>::Get(); }

CService* CService::Existing() { return LibraryInstance<CService>::Existing(); }

namespace {

class ServiceRxvHost final : public CMediaRxvHost {
 public:
  void MediaService(const char* guid, int channel, int stream, char* deviceId) override {
    CService::GetInstance()->CBMediaService(guid, channel, stream, deviceId);
  }
  int MediaDownFile(const char* guid, DWORD value, const char* fileName, char* deviceId, int* result) override {
    return CService::GetInstance()->CBMediaDownFile(guid, value, fileName, deviceId, result);
  }
};

}  // namespace

// The media layer reaches the service's object through these, entered as the library (or a program
// linking the cores) is loaded. The build asks the linker for this symbol, so that they come along
// wherever the service does.
namespace {
bool EnterHosts() {
  // Never destroyed: media threads reach it until the library's unload, which an exit runs last.
  static compat::NeverDestroyed<ServiceRxvHost> rxv;
  SetLibraryMediaRxvHost(&rxv.get());
  SetLibraryMediaSessionHost([]() -> CMediaSessionHost* { return CService::GetInstance(); });
  return true;
}
}  // namespace
extern "C" const bool zorvnet_service_hosts_entered = EnterHosts();

bool CService::BeginChange(std::unique_lock<std::mutex>& lock) {
  // A start or stop under way joins the pools' threads, which run the application's callbacks: one
  // made from such a callback cannot wait for it.
  if (AppCallbackScope::Active()) return !changing_;
  poolIdle_.wait(lock, [this] { return !changing_; });
  return true;
}

void CService::EndChange() {
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    changing_ = false;
  }
  poolIdle_.notify_all();
}

int CService::InitPools() {
  std::unique_lock<std::mutex> lock(poolLock_);
  if (!BeginChange(lock) || poolsStarted_.load() != 0) return 0;
  SALTERN_Initialize();
  TARNEL_Initialize();
  if (TARNEL_StartTarnel(kPoolContextGrow, kPoolBufferGrow) != TARNEL_OK) return 0;
  poolsStarted_ = 1;
  return 1;
}

int CService::UnInitPools() {
  {
    std::unique_lock<std::mutex> lock(poolLock_);
    if (!BeginChange(lock) || poolsStarted_.load() == 0) return 0;
    changing_ = true;
  }
  // Outside the lock: the threads this joins may be in a callback that starts the media service.
  TARNEL_StopTarnel();
  TARNEL_UnInitialize();
  SALTERN_UnInitialize();
  poolsStarted_ = 0;
  EndChange();
  return 1;
}

int CService::StartMediaService(int port) {
  std::unique_lock<std::mutex> lock(poolLock_);
  if (!BeginChange(lock) || mediaServ_.Start(port) == 0) return 0;
  poolHandle_ = SALTERN_StartSaltern(kSessionThreads);
  return 1;
}

int CService::StopMediaService() {
  // The session pool's stop waits for its threads, and one of them may be waiting for the very
  // callback lock that the caller holds.
  if (AppCallbackScope::Active()) {
    DebugTrace("CService::StopMediaService refused inside a callback");
    return 0;
  }
  {
    std::unique_lock<std::mutex> lock(poolLock_);
    BeginChange(lock);
    changing_ = true;
  }
  // Outside the lock: the session threads this joins may be in a callback that starts the service.
  mediaServ_.Stop();
  SALTERN_StopSaltern(poolHandle_.exchange(nullptr));
  EndChange();
  return 1;
}

int CService::SetMediaServiceCB(void* user, MediaServiceCB fn) {
  mediaService_.Set(user, fn);
  return 1;
}

int CService::SetMediaDownFileCB(void* user, MediaDownFileCB fn) {
  mediaDownFile_.Set(user, fn);
  return 1;
}

void CService::CBMediaService(const char* sessionKey, int channel, int stream, char* deviceId) {
  mediaService_.Notify(sessionKey, channel, stream, deviceId);
}

int CService::CBMediaDownFile(const char* sessionKey, DWORD value, const char* fileName, char* deviceId,
                              int* result) {
  return mediaDownFile_.Call(0, sessionKey, value, fileName, deviceId, result);
}
