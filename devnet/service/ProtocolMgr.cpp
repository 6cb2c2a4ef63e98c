/*
 * Swaps and tests one atomic mask, so readers need no lock.
 */
#include "service/ProtocolMgr.h"

#include "base/LogWriter.h"
#include "service/Singleton.h"

CProtocolMgr& CProtocolMgr::GetInstance() { return LibraryInstance<CProtocolMgr>::Get(); }

void CProtocolMgr::SetProtocol(int mask) {
  mask_ = static_cast<std::uint32_t>(mask);
  (log_ != nullptr ? log_ : GetLogWriter())->WriteLog(1, "CProtocolMgr::SetProtocol %d", mask);
}

bool CProtocolMgr::IsEnabled(int type) const {
  // Checked before the shift, which is undefined for a negative type or one above 31.
  const bool known = (type >= 1 && type <= 10) || type == 16;
  return known && (mask_.load() & (1u << type)) != 0;
}
