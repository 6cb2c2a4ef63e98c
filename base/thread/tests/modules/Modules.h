/*
 * C-linkage functions through which the test reads two libraries' state.
 */
#pragma once

extern "C" {
const char* modA_ModuleName();
int modA_Counter();
const char* modB_ModuleName();
int modB_Counter();
}
