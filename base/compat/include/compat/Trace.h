// Debugger trace output. Off by default; OSTREL_TRACE=stderr sends it to standard error,
// OSTREL_TRACE=<file> appends it to a file. Each line is one write, so threads never interleave.
#pragma once

namespace compat {

void OutputDebugString(const char* text);
void OutputDebugStringW(const char16_t* text);
bool TraceEnabled();
// Tests redirect the sink: "" turns it off, "stderr" or a path turns it on.
void SetTraceTarget(const char* target);

}  // namespace compat
