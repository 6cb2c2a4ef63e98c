// The load and unload notifications of a deliverable: one static object in its profile source file
// (OSTREL_MODULE), built when the module is loaded and destroyed when it is unloaded.
#pragma once

#include "base/LogWriter.h"
#include "base/ModuleProfile.h"
#include "compat/CodePage.h"
#include "compat/Trace.h"

class ModuleLifetime {
 public:
  using Hook = void (*)();
  // Creates the module's log writer and gives it the module name (null keeps the default).
  explicit ModuleLifetime(const char* logModuleName, Hook onLoad = nullptr, Hook onUnload = nullptr)
      : onUnload_(onUnload) {
    LogWriter* writer = GetLogWriter();
    if (logModuleName) writer->SetModuleName(logModuleName);
    if (onLoad) onLoad();
  }
  ~ModuleLifetime() {
    if (onUnload_) onUnload_();
    ReleaseLogWriter();
    // The code pages and the trace outlive every object, for threads the unload hook has just ended;
    // what they hold goes back now.
    compat::ReleaseCodePages();
    compat::SetTraceTarget("");
  }
  ModuleLifetime(const ModuleLifetime&) = delete;
  ModuleLifetime& operator=(const ModuleLifetime&) = delete;

 private:
  Hook onUnload_;
};
