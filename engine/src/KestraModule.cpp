// What sets this library's build of the base library apart: the canonical rules, and "libkestra" as the
// module name of its log files from the moment it is loaded.
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kCanonicalProfile, "libkestra");
