#include "service/Service.h"

#include "base/LogWriter.h"
#include "service/Singleton.h"
#include "tarnel/Tarnel.h"

CProtocolMgr& CProtocolMgr::GetInstance() { return LibraryInstance<CProtocolMgr>::Get(); }

void CProtocolMgr::SetProtocol(int mask) {
  mask_ = static_cast<std::uint32_t>(mask);
  (log_ != nullptr ? log_ : GetLogWriter())->WriteLog(1, "CProtocolMgr::SetProtocol %d", mask);
}

bool CProtocolMgr::IsEnabled(int type) const {
  const bool known = (type >= 1 && type <= 10) || type == 16;
  return known && (mask_.load() & (1u << type)) != 0;
}

CService::CService() { InitPools(); }

CService* CService::GetInstance() { return &LibraryInstance<CService>::Get(); }

CService* CService::Existing() { return LibraryInstance<CService>::Existing(); }

int CService::InitPools() {
  std::lock_guard<std::mutex> lock(poolLock_);
  if (poolsStarted_.load() != 0) return 0;
  TARNEL_Initialize();
  if (TARNEL_StartTarnel(kPoolContextGrow, kPoolBufferGrow) != TARNEL_OK) return 0;
  poolsStarted_ = 1;
  return 1;
}

int CService::UnInitPools() {
  std::lock_guard<std::mutex> lock(poolLock_);
  if (poolsStarted_.load() == 0) return 0;
  TARNEL_StopTarnel();
  TARNEL_UnInitialize();
  poolsStarted_ = 0;
  return 1;
}
