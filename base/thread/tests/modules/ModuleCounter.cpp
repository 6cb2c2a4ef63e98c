/*
 * Counts its calls from 1 under a lock, in function-local statics.
 */
#include "ModuleCounter.h"

#include "base/MutexLock.h"

int BumpModuleCounter() {
  static CMutexLock lock;
  static int count = 0;
  CAutoLock guard(&lock);
  return ++count;
}
