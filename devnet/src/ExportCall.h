// What every export that reaches the library's objects enters first: while a program's thread is
// inside the library it takes none of the process's asynchronous signals, which wait until the call
// returns. A program may end from its SIGTERM handler, and the exit's unload then stops the library's
// threads; one of them may need a lock that the interrupted call would hold for good, and the unload
// would wait for it for ever. The library's own threads block those signals for good, and the
// application's callbacks run on them: a call back into the library from one changes nothing, so it
// costs no more than the look at the callback mark.
#pragma once

#include <optional>

#include "compat/Sync.h"
#include "service/CallbackSlot.h"

class ExportCall {
 public:
  ExportCall() {
    if (!AppCallbackScope::Active()) held_.emplace();
  }
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;

 private:
  std::optional<compat::AsyncSignalsBlocked> held_;
};
