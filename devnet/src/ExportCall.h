// What every export that reaches the library's objects enters first.
//
// While a program's thread is inside the library it takes none of the process's asynchronous
// signals, which wait until the call returns. A program may end from its SIGTERM handler, and the
// exit's unload then stops the library's threads; one of them may need a lock that the interrupted
// call would hold for good, and the unload would wait for it for ever. The library's own threads
// block those signals for good, and the application's callbacks run on them: a call back into the
// library from one changes nothing, so it costs no more than the look at the callback mark.
//
// Another thread of the program takes such a signal at once, and its exit unloads the library
// while this call is under way: the call is counted in the library's gate, which the unload closes
// and waits on before it frees anything. A call that finds the gate closed must not touch the
// library: it answers the export's refusal.
#pragma once

#include <optional>

#include "compat/Sync.h"
#include "service/CallbackSlot.h"
#include "service/Singleton.h"

class ExportCall {
 public:
  ExportCall() {
    if (!AppCallbackScope::Active()) held_.emplace();
    entered_ = LibraryCalls().Enter();
  }
  ~ExportCall() {
    if (entered_) LibraryCalls().Leave();
  }
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;
  // False once the library is being unloaded.
  explicit operator bool() const { return entered_; }

 private:
  std::optional<compat::AsyncSignalsBlocked> held_;  // the call has left the gate before it goes
  bool entered_ = false;
};

// What ZORVNET_UnInitialize does, for the unload, whose closed gate the export no longer passes.
int StopLibrary() noexcept;
