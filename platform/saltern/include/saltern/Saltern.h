// libsaltern: a small pool of threads that calls the Run of every object added to it, again and
// again. The device library runs its media sessions on it.
//
// What callers may rely on:
// - one object's Run never runs on two threads at once;
// - a pass calls every object once, then the pool waits 10 ms, or less when SALTERN_AddTPThread
//   wakes it;
// - SALTERN_DelTPThread returns once the object's Run is not running and will not be called again;
//   called from inside that very Run it returns at once (the pool does not touch the object after
//   that Run has returned);
// - SALTERN_StopSaltern joins the pool's threads and forgets its objects.
#pragma once

#include <cstdint>

#include "compat/Platform.h"

// An object the pool runs. Run's result is not looked at.
class CSalternThreadBase {
 public:
  CSalternThreadBase() = default;
  virtual ~CSalternThreadBase() = default;
  CSalternThreadBase(const CSalternThreadBase&) = delete;
  CSalternThreadBase& operator=(const CSalternThreadBase&) = delete;

  virtual DWORD Run() = 0;

 protected:
  // Reserved; 0, and not used by the pool.
  DWORD reserved_[2] = {0, 0};
};

// A pool; null is no pool.
typedef void* SalternHandle;

OSTREL_API int WINAPI SALTERN_Initialize() noexcept;
// Stops every pool still running.
OSTREL_API int WINAPI SALTERN_UnInitialize() noexcept;
// A pool of threadCount threads (1 to 64), or null.
OSTREL_API SalternHandle WINAPI SALTERN_StartSaltern(int threadCount) noexcept;
// 0; 1 for a null or unknown handle. Not from one of the pool's own threads.
OSTREL_API int WINAPI SALTERN_StopSaltern(SalternHandle pool) noexcept;
// 0; 1 for a null or unknown handle, a null object or one that a pool runs already.
OSTREL_API int WINAPI SALTERN_AddTPThread(SalternHandle pool, CSalternThreadBase* object) noexcept;
// 0; 1 when no pool runs the object.
OSTREL_API int WINAPI SALTERN_DelTPThread(CSalternThreadBase* object) noexcept;
