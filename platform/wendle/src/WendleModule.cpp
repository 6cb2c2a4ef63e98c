// What sets this library's build of the base library apart: the canonical rules; its log files take the
// library's own file name.
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kCanonicalProfile, nullptr);
