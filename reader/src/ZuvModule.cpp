// libbrinn_zuv's build of the base library: the canonical rules; it writes no log file.
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kCanonicalProfile, nullptr);
