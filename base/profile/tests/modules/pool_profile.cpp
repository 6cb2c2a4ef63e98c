// The profile source of a pool build: all that sets this module apart.
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kPoolProfile, "libtarnel");
