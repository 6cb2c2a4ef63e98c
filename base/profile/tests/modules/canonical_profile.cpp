// The profile source of a canonical build: all that sets this module apart.
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kCanonicalProfile, nullptr);
